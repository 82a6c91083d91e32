// Helpers of the libFuzzer targets: invariant checks, and seed writing ("-zb_write_seeds=<dir>"
// among the arguments asks a target to write its seed files into dir and exit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kel/kel_debugger.h"

namespace zbfuzz {

// Reads fields from the front of the input; past its end every field is zero.
struct Reader {
    const uint8_t* p;
    size_t n;
    template <typename T>
    T get() {
        T v;
        std::memset(&v, 0, sizeof(v));
        const size_t k = n < sizeof(T) ? n : sizeof(T);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

// Every log line is formatted (so its arguments are exercised) and then dropped.
inline void quietLogs() {
    kel::Debugger* dbg = kel::Default::getDebugger();
    dbg->logLevel = 6;
    dbg->setLogSink([](int, const char*, const char*, void*) {}, nullptr);
}

// Aborts with the invariant's name, so that libFuzzer keeps the input.
inline void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// When -zb_write_seeds=<dir> is among the arguments: write(dir), then exit.
inline void writeSeedsIfAsked(int argc, char** argv, void (*write)(const std::string& dir)) {
    const char kFlag[] = "-zb_write_seeds=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kFlag, sizeof(kFlag) - 1) == 0) {
            write(argv[i] + sizeof(kFlag) - 1);
            std::exit(0);
        }
    }
}

}  // namespace zbfuzz
