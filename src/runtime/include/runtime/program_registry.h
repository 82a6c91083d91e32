// Kernel sources built into the library and the process-wide registry of program binaries.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ubo {

// A set of OpenCL programs: name -> source text, in name order, and a 64-character lowercase
// hexadecimal tag that changes whenever any text changes.
struct ProgramSources {
    std::map<std::string, std::string> sources;
    std::string hash;
};

// The programs of src/imgops/kernels/*.cl (the common prelude in front of each text), embedded
// and hashed at build time.
const ProgramSources& builtinProgramSources();
inline const std::map<std::string, std::string>& kernelSources() { return builtinProgramSources().sources; }
inline const std::string& kernelSourcesHash() { return builtinProgramSources().hash; }

using ProgramBinary = std::vector<uint8_t>;

// Binaries of every program for the current device, shared by every OpenclContext of the
// process and outliving them.
class ProgramRegistry {
public:
    static ProgramRegistry& instance();

    // Adds the pair unless the name is present; true when added.
    bool insertBinary(const std::string& name, const ProgramBinary& binary);

    // Forgets every binary: the next context setup loads the cache file or compiles again.
    void reset();
    // The program set that is loaded or compiled; null means the built-in one. Resets.
    void setSources(const ProgramSources* sources);
    const ProgramSources& sources() const;

    std::atomic<bool> built{false};
    std::mutex mutex;
    std::map<std::string, ProgramBinary> binaries;

    // Where the binaries came from: compiled in this process (a binary the driver rejects is
    // then an error), or read from the cache file in cacheDir (rebuilt once and rewritten).
    bool fromSources = false;
    std::string cacheDir;

private:
    ProgramRegistry() = default;
    const ProgramSources* sources_ = nullptr;
};

// The cache file "zamu_bilta_kernels.bin": header of 144 bytes, then one entry per program.
constexpr const char* kProgramCacheFileName = "zamu_bilta_kernels.bin";
constexpr size_t kProgramCacheHeaderSize = 144;
constexpr size_t kProgramCacheNameSize = 64;

// The whole file: body hash, sources hash, device key, count and the entries in name order.
std::vector<uint8_t> encodeProgramCache(const std::string& sourcesHash, uint64_t deviceKey,
                                        const std::map<std::string, ProgramBinary>& binaries);

// Outcome of reading the bytes of a cache file, in the order the checks run.
enum class ProgramCacheRead { kOk, kShort, kHash, kSources, kDeviceKey, kOverrun, kDuplicate };

// Reads the entries of file into binaries (cleared first) after checking the header against the
// program set's hash and the device key. An entry running past the end of the file clears
// binaries again; a repeated name stops the walk with the entries before it kept and the name in
// *duplicate. Never reads outside file.
ProgramCacheRead decodeProgramCache(const std::vector<uint8_t>& file, const std::string& sourcesHash,
                                    uint64_t deviceKey, std::map<std::string, ProgramBinary>* binaries,
                                    std::string* duplicate);

}  // namespace ubo
