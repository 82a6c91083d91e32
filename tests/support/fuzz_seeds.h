// Seed writing of the libFuzzer targets: "-zb_write_seeds=<dir>" among the arguments asks a target
// to write its seed files into dir and exit.
#pragma once

#include <cstring>
#include <string>

namespace zbtest {

// The folder named by -zb_write_seeds=, or empty when the flag is absent.
inline std::string seedFolderArgument(int argc, char** argv) {
    const char kFlag[] = "-zb_write_seeds=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kFlag, sizeof(kFlag) - 1) == 0) return argv[i] + sizeof(kFlag) - 1;
    }
    return std::string();
}

}  // namespace zbtest
