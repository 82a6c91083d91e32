// libFuzzer target: the reader of the program-cache file on arbitrary bytes. The header of an input
// is made to agree with itself (body hash, program-set hash and device key taken as the reader
// expects them), so that the entry walk sees every input; inputs below the header size exercise
// the size check.
// With -zb_write_seeds=<dir> it writes its seed files there (files as the context writes them)
// and exits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "runtime/program_registry.h"
#include "runtime/sha3.h"

namespace {

using zbfuzz::require;

using ubo::ProgramBinary;
using ubo::ProgramCacheRead;

uint64_t readU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void writeSeeds(const std::string& dir) {
    const std::string hash(64, 'a');
    std::vector<std::map<std::string, ProgramBinary>> sets(4);
    sets[1]["blend"] = ProgramBinary{1, 2, 3};
    sets[2]["addNormlization"] = ProgramBinary(40, 7);
    sets[2]["resize"] = ProgramBinary{};
    sets[2]["wavelet"] = ProgramBinary(300, 0xee);
    sets[3][std::string(64, 'n')] = ProgramBinary{9};
    for (size_t i = 0; i < sets.size(); ++i) {
        const std::vector<uint8_t> file = ubo::encodeProgramCache(hash, 0x1122334455667788ULL + i, sets[i]);
        std::ofstream out(dir + "/cache_" + std::to_string(i) + ".bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    zbfuzz::writeSeedsIfAsked(*argc, *argv, &writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    std::string sourcesHash(64, 'a');
    uint64_t deviceKey = 0;
    if (file.size() >= ubo::kProgramCacheHeaderSize) {
        ubo::SHA3 hasher(256);
        const std::string body = ubo::sha3_256Hex(hasher, file.data() + 64, file.size() - 64);
        std::memcpy(file.data(), body.data(), 64);
        sourcesHash.assign(reinterpret_cast<const char*>(file.data() + 64), 64);
        deviceKey = readU64(file.data() + 128);
    }
    std::map<std::string, ProgramBinary> binaries;
    std::string duplicate;
    const ProgramCacheRead got = ubo::decodeProgramCache(file, sourcesHash, deviceKey, &binaries, &duplicate);
    if (file.size() < ubo::kProgramCacheHeaderSize) {
        require(got == ProgramCacheRead::kShort && binaries.empty(), "short file");
        return 0;
    }
    require(got == ProgramCacheRead::kOk || got == ProgramCacheRead::kOverrun || got == ProgramCacheRead::kDuplicate,
            "a consistent header passes its checks");
    size_t bytes = ubo::kProgramCacheHeaderSize;
    for (const auto& e : binaries) {
        require(e.first.size() <= ubo::kProgramCacheNameSize, "name length");
        bytes += 8 + ubo::kProgramCacheNameSize + e.second.size();
    }
    require(bytes <= file.size(), "entries inside the file");
    if (got == ProgramCacheRead::kOverrun) require(binaries.empty(), "an overrun keeps nothing");
    if (got == ProgramCacheRead::kDuplicate) require(binaries.count(duplicate) == 1, "the repeated name was kept once");
    if (got == ProgramCacheRead::kOk) {
        // What was read writes back to a file that reads the same.
        const std::vector<uint8_t> again = ubo::encodeProgramCache(sourcesHash, deviceKey, binaries);
        std::map<std::string, ProgramBinary> reread;
        require(ubo::decodeProgramCache(again, sourcesHash, deviceKey, &reread, &duplicate) == ProgramCacheRead::kOk,
                "rewritten file reads");
        require(reread == binaries, "rewritten file reads the same");
    }
    return 0;
}
