// Program binaries: the process-wide registry, the cache file, and programs and kernels made
// from the binaries.
#include <cstring>

#include "kel/kel_debugger.h"
#include "runtime/cache_file.h"
#include "runtime/exception.h"
#include "runtime/opencl_context.h"
#include "runtime/program_registry.h"
#include "runtime/sha3.h"

namespace ubo {

namespace {

// Shifts put the low byte first, so the file does not depend on the host's byte order: 0x0201
// becomes 01 02 and six zero bytes. getU64 is the exact inverse and has to change with it.
void putU64(std::vector<uint8_t>* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t getU64(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

// A fixed-size text field, zero-padded (or cut) to size bytes.
void putField(std::vector<uint8_t>* out, const std::string& text, size_t size) {
    for (size_t i = 0; i < size; ++i) out->push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

// Far above the programs of this library; a longer file is not read.
constexpr size_t kProgramCacheMaxBytes = 256u << 20;

std::string cachePath(const std::string& cacheDir) { return cacheDir + "/" + kProgramCacheFileName; }

// Called after a failed build to add the driver's text to the log or the exception. The status of
// the query is not checked, so the text may be empty.
std::string buildLog(const cl::Program& program, const cl::Device& device) {
    std::string log;
    program.getBuildInfo(device, CL_PROGRAM_BUILD_LOG, &log);
    return log;
}

}  // namespace

// The function-local static is constructed on the first call, and the language makes that happen
// once even when several threads arrive together.
ProgramRegistry& ProgramRegistry::instance() {
    static ProgramRegistry registry;
    return registry;
}

// emplace keeps an entry that is already there, so a second binary under the same name is refused
// with false instead of replacing the first.
bool ProgramRegistry::insertBinary(const std::string& name, const ProgramBinary& binary) {
    return binaries.emplace(name, binary).second;
}

// Returns the registry to its unbuilt state, so the next buildPrograms loads or compiles again.
// The selected sources stay. It locks the mutex itself, so a caller must not already hold it.
void ProgramRegistry::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    binaries.clear();
    built = false;
    fromSources = false;
    cacheDir.clear();
}

// The reset comes first because binaries made from the previous sources must not be served for the
// new ones. Only the pointer is kept, so the object has to outlive its use here; null selects the
// built-in sources.
void ProgramRegistry::setSources(const ProgramSources* sources) {
    reset();
    sources_ = sources;
}

const ProgramSources& ProgramRegistry::sources() const { return sources_ ? *sources_ : builtinProgramSources(); }

// Layout: 64 hex digits of the body hash, 64 of the sources hash, the device key at offset 128,
// the entry count at 136, then the entries from 144, which kProgramCacheHeaderSize has to match.
// Each entry is an 8-byte size, a name field of kProgramCacheNameSize bytes and the binary itself.
// Names are cut to that field, so two names that differ only beyond it would come back as a
// duplicate. decodeProgramCache reads the same offsets, so both change together.
std::vector<uint8_t> encodeProgramCache(const std::string& sourcesHash, uint64_t deviceKey,
                                        const std::map<std::string, ProgramBinary>& binaries) {
    std::vector<uint8_t> file(64, 0);
    putField(&file, sourcesHash, 64);
    putU64(&file, deviceKey);
    putU64(&file, binaries.size());
    for (const auto& entry : binaries) {
        putU64(&file, entry.second.size());
        putField(&file, entry.first, kProgramCacheNameSize);
        file.insert(file.end(), entry.second.begin(), entry.second.end());
    }
    SHA3 hasher(256);
    // The hash covers everything after its own 64 bytes, so it can be taken only once the last
    // entry is appended. SHA3-256 gives 32 bytes, which are 64 hex digits and exactly fill the
    // zeros reserved at the front.
    const std::string bodyHash = sha3_256Hex(hasher, file.data() + 64, file.size() - 64);
    std::memcpy(file.data(), bodyHash.data(), 64);
    return file;
}

// Tries the cache file first and compiles only if that fails. The mutex stays locked throughout,
// and the helpers called here rely on that instead of locking it themselves. An empty cacheDir
// means neither reading nor writing a file, and a failed write does not fail the build.
bool OpenclContext::buildPrograms(const std::string& cacheDir) {
    ProgramRegistry& registry = ProgramRegistry::instance();
    if (registry.built) return true;
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Another thread may have finished the build while this one waited for the mutex, so the flag
    // is tested again.
    if (registry.built) return true;
    // Kept for createProgram, which rewrites the file in this directory if the driver later
    // refuses a cached binary.
    registry.cacheDir = cacheDir;
    if (!cacheDir.empty() && loadProgramCache(cacheDir)) return true;
    if (!buildProgramsFromSources()) return false;
    if (!cacheDir.empty()) saveProgramCache(cacheDir);
    return registry.built;
}

// Checks run from the general to the specific: length, body hash, sources, device key, then the
// entries. The length test has to come first because the later ones read at fixed offsets in the
// header. After kShort, kHash, kSources, kDeviceKey or kOverrun the map is empty; after kDuplicate
// it still holds the entries read so far.
ProgramCacheRead decodeProgramCache(const std::vector<uint8_t>& file, const std::string& sourcesHash,
                                    uint64_t deviceKey, std::map<std::string, ProgramBinary>* binaries,
                                    std::string* duplicate) {
    binaries->clear();
    if (file.size() < kProgramCacheHeaderSize) return ProgramCacheRead::kShort;
    SHA3 hasher(256);
    const std::string bodyHash = sha3_256Hex(hasher, file.data() + 64, file.size() - 64);
    if (std::memcmp(bodyHash.data(), file.data(), 64) != 0) return ProgramCacheRead::kHash;
    // The size test keeps memcmp from reading past a sourcesHash that is not 64 characters long;
    // such a hash counts as a mismatch.
    if (sourcesHash.size() != 64 || std::memcmp(sourcesHash.data(), file.data() + 64, 64) != 0) {
        return ProgramCacheRead::kSources;
    }
    if (getU64(file.data() + 128) != deviceKey) return ProgramCacheRead::kDeviceKey;
    const uint64_t count = getU64(file.data() + 136);
    size_t pos = kProgramCacheHeaderSize;
    for (uint64_t i = 0; i < count; ++i) {
        // Entries must lie inside the file; one that runs past its end makes the file corrupt.
        if (file.size() - pos < 8 + kProgramCacheNameSize) {
            binaries->clear();
            return ProgramCacheRead::kOverrun;
        }
        const uint64_t size = getU64(file.data() + pos);
        pos += 8;
        const char* nameField = reinterpret_cast<const char*>(file.data() + pos);
        // strnlen stops at the zero padding, or at the field's end when a name fills it completely
        // and has no terminator.
        const std::string name(nameField, strnlen(nameField, kProgramCacheNameSize));
        pos += kProgramCacheNameSize;
        // Compared with the bytes left rather than as pos + size, which could wrap for a huge size
        // and pass. With 100 bytes left, a size of 101 is an overrun and 100 is accepted.
        if (size > file.size() - pos) {
            binaries->clear();
            return ProgramCacheRead::kOverrun;
        }
        const auto first = file.begin() + static_cast<std::ptrdiff_t>(pos);
        pos += static_cast<size_t>(size);
        if (!binaries->emplace(name, ProgramBinary(first, file.begin() + static_cast<std::ptrdiff_t>(pos))).second) {
            *duplicate = name;
            return ProgramCacheRead::kDuplicate;
        }
    }
    return ProgramCacheRead::kOk;
}

// Expects the registry mutex to be held. Entries are decoded straight into the registry, and every
// result but kOk returns false with built unset, which sends buildPrograms on to compile; that
// step clears the map again, including what a duplicate left behind.
bool OpenclContext::loadProgramCache(const std::string& cacheDir) {
    ProgramRegistry& registry = ProgramRegistry::instance();
    registry.binaries.clear();
    const std::string path = cachePath(cacheDir);

    std::string bytes;
    if (readCacheFile(path, kProgramCacheMaxBytes, &bytes) != CacheFileRead::kOk) {
        BLOGD("Trying to compile from sources, and write to %s.", path.c_str());
        return false;
    }
    const std::vector<uint8_t> file(bytes.begin(), bytes.end());
    std::string duplicate;
    switch (decodeProgramCache(file, registry.sources().hash, deviceInfo.deviceKey, &registry.binaries, &duplicate)) {
        case ProgramCacheRead::kOk:
            // Marks the binaries as coming from the file, which allows createProgram one
            // recompilation if the driver refuses one of them.
            registry.fromSources = false;
            registry.built = true;
            return true;
        case ProgramCacheRead::kShort:
        case ProgramCacheRead::kOverrun:
            BLOGD("Need to recompile, because of reading file with illeagal size %s", path.c_str());
            return false;
        case ProgramCacheRead::kHash:
            BLOGD("Need to recompile, because of reading file with illeagal hash %s", path.c_str());
            return false;
        case ProgramCacheRead::kSources:
            BLOGD("Need to recompile, because of reading file with old sources %s", path.c_str());
            return false;
        case ProgramCacheRead::kDeviceKey:
            BLOGD("Binary key does not match, Need to recompile.");
            return false;
        case ProgramCacheRead::kDuplicate:
            BLOGD("Failed to insert program binariy %s", duplicate.c_str());
            return false;
    }
    return false;
}

// Expects the registry mutex to be held. built is cleared at the start and set only after the last
// program, so a failure midway leaves the registry unbuilt even though some binaries are already
// in the map.
bool OpenclContext::buildProgramsFromSources() {
    ProgramRegistry& registry = ProgramRegistry::instance();
    registry.binaries.clear();
    registry.built = false;
    for (const auto& entry : registry.sources().sources) {
        const std::string& name = entry.first;
        cl_int err = CL_SUCCESS;
        // The false argument keeps the constructor from building, so the build below can pass
        // buildOptions and report its own log.
        cl::Program program(*context, entry.second, false, &err);
        if (err != CL_SUCCESS) {
            BLOGE("Failed to create program from source: %s", name.c_str());
            return false;
        }
        err = program.build(std::vector<cl::Device>{*device}, buildOptions.c_str());
        if (err != CL_SUCCESS) {
            BLOGE("Failed to build program %s", name.c_str());
            BLOGE("build log: %s", buildLog(program, *device).c_str());
            return false;
        }
        // The kernels are created only to prove that the driver can make them from this program,
        // and are released at once; createKernel makes the ones in use.
        std::vector<cl::Kernel> kernels;
        if (program.createKernels(&kernels) != CL_SUCCESS) {
            BLOGE("Failed to create kernel %s", name.c_str());
            return false;
        }
        kernels.clear();
        std::vector<std::vector<unsigned char>> binaries;
        if (program.getInfo(CL_PROGRAM_BINARIES, &binaries) != CL_SUCCESS || binaries.empty()) {
            BLOGE("Failed to get program binarie %s", name.c_str());
            return false;
        }
        // OpenCL returns one binary for each device of the program, and the first is the one
        // stored.
        if (!registry.insertBinary(name, binaries.front())) {
            BLOGE("Failed to save program binarie %s", name.c_str());
            return false;
        }
    }
    registry.fromSources = true;
    registry.built = true;
    return true;
}

// Expects the registry mutex to be held, since it reads the binaries. A failed write only costs a
// warning: the programs in memory stay usable and the next start compiles again.
void OpenclContext::saveProgramCache(const std::string& cacheDir) {
    ProgramRegistry& registry = ProgramRegistry::instance();
    const std::vector<uint8_t> file = encodeProgramCache(registry.sources().hash, deviceInfo.deviceKey,
                                                         registry.binaries);
    const std::string path = cachePath(cacheDir);
    if (!writeCacheFile(path, file.data(), file.size())) {
        BLOGW("Failed to open %s. Cannot write program files", path.c_str());
    }
}

// Each program is built at most once per context while it stays in programs: createProgram adds it
// there on first use, and later kernels share it. Throws if the program or the kernel cannot be
// made.
cl::Kernel OpenclContext::createKernel(const std::string& programName, const std::string& kernelName) {
    auto found = programs.find(programName);
    cl::Program program = found != programs.end() ? found->second : createProgram(programName);
    cl_int err = CL_SUCCESS;
    cl::Kernel kernel(program, kernelName.c_str(), &err);
    if (err != CL_SUCCESS) UBO_THROW(concatStr("Failed to create kernel ", kernelName, ", program ", programName));
    return kernel;
}

// Reports failure through the return value and the text instead of throwing, so that createProgram
// can retry with a fresh binary.
bool OpenclContext::tryProgramFromBinary(const std::string& programName, const std::vector<uint8_t>& binary,
                                         cl::Program* program, std::string* failure) {
    const size_t length = binary.size();
    const unsigned char* bytes = binary.data();
    cl_int binaryStatus = CL_SUCCESS;
    cl_int err = CL_SUCCESS;
    cl_device_id id = (*device)();
    cl_program made =
        clCreateProgramWithBinary((*context)(), 1, &id, &length, &bytes, &binaryStatus, &err);
    if (err != CL_SUCCESS || !made) {
        if (made) clReleaseProgram(made);
        *failure = concatStr("Failed to create program from binary, name: \n", programName);
        return false;
    }
    *program = cl::Program(made);
    // OpenCL requires a build even for a program made from a binary before kernels can be created
    // from it. The options are the same as in the build from sources.
    if (program->build(std::vector<cl::Device>{*device}, buildOptions.c_str()) != CL_SUCCESS) {
        *failure = concatStr("Failed to build program binary ", programName, ", build log: ",
                             buildLog(*program, *device));
        return false;
    }
    return true;
}

cl::Program OpenclContext::createProgram(const std::string& programName) {
    ProgramRegistry& registry = ProgramRegistry::instance();
    ProgramBinary binary;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.binaries.find(programName);
        if (found == registry.binaries.end()) UBO_THROW(concatStr("Failed to find program binary ", programName));
        // Copied under the lock because a rebuild on another thread may clear the map, while the
        // driver works on the binary after the lock is released.
        binary = found->second;
    }

    cl::Program program;
    std::string failure;
    if (!tryProgramFromBinary(programName, binary, &program, &failure)) {
        // A binary from the cache file that this driver refuses: compile every program once,
        // rewrite the file, and take the fresh binary. A freshly compiled one failing is final.
        bool rebuilt = false;
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            // A successful rebuild sets fromSources, so a later refusal goes straight to the throw
            // below instead of compiling everything again.
            if (!registry.fromSources) {
                BLOGW("program %s: the driver rejects the cached binary, compiling every program from sources",
                      programName.c_str());
                if (buildProgramsFromSources()) {
                    if (!registry.cacheDir.empty()) saveProgramCache(registry.cacheDir);
                    auto found = registry.binaries.find(programName);
                    if (found != registry.binaries.end()) {
                        binary = found->second;
                        rebuilt = true;
                    }
                }
            }
        }
        // Without a rebuild the text of the first attempt is thrown; after one, the second attempt
        // has replaced it.
        if (!rebuilt || !tryProgramFromBinary(programName, binary, &program, &failure)) {
            UBO_THROW(failure);
        }
    }
    if (!programs.emplace(programName, program).second) UBO_THROW(concatStr("Failed to save cl::Program ", programName));
    return program;
}

}  // namespace ubo
