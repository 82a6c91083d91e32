// The skin-soften OpenCL wrapper and its program cache file.
#include "skin_soften/cl_wrapper.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

#include "binary_accessor.pb.h"
#include "runtime/cache_file.h"
#include "runtime/opencl_context.h"
#include "runtime/sha3.h"
#include "ss_cl_log.h"

// ---- SHA3-512

void sha3Reset(Sha3State* state, size_t digestLength) {
    std::memset(state->lanes, 0, sizeof(state->lanes));
    state->pos = 0;
    // The state holds 200 bytes and twice the digest length is kept out of the input, so a 64-byte
    // digest leaves a rate of 72. sha3Finish works the digest length back out of this field, (200
    // - 72) / 2 = 64, so it must not change in between.
    state->rate = 200 - 2 * digestLength;
}

namespace {

inline void xorByte(Sha3State* state, size_t index, uint8_t byte) {
    // Lanes are filled lowest byte first by shifting, so the result does not depend on the host's
    // byte order: byte 10 lands in bits 16 to 23 of lane 1.
    state->lanes[index / 8] ^= static_cast<uint64_t>(byte) << (8 * (index % 8));
}

}  // namespace

void sha3Absorb(Sha3State* state, const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        xorByte(state, state->pos++, p[i]);
        // A full block is permuted at once, so pos is below rate on every return and sha3Finish
        // has room for its padding. Input split over several calls gives the same digest as one
        // joined call.
        if (state->pos == state->rate) {
            ubo::keccakF1600(state->lanes);
            state->pos = 0;
        }
    }
}

void sha3Finish(uint8_t* digest, Sha3State* state) {
    // The padding starts right after the last input byte and ends in the last byte of the block.
    // With pos at rate - 1 both fall on one byte, which XOR turns into 0x86.
    xorByte(state, state->pos, 0x06);
    xorByte(state, state->rate - 1, 0x80);
    ubo::keccakF1600(state->lanes);
    const size_t digestLength = (200 - state->rate) / 2;
    // One permutation yields enough output because the digest is shorter than the rate (64 against
    // 72). The state is spent afterwards and needs sha3Reset before another message.
    for (size_t i = 0; i < digestLength; ++i) digest[i] = static_cast<uint8_t>(state->lanes[i / 8] >> (8 * (i % 8)));
}

void sha3Digest(const void* bytes, size_t length, uint8_t* digest, size_t digestLength) {
    Sha3State state;
    sha3Reset(&state, digestLength);
    sha3Absorb(&state, bytes, length);
    sha3Finish(digest, &state);
}

std::string sha3_512Raw(const void* bytes, size_t length) {
    uint8_t digest[64];
    sha3Digest(bytes, length, digest, sizeof(digest));
    // The digest is raw bytes, not hex, and may contain zeros, hence the explicit length.
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

int32_t parseClVersion(const char* text) {
    int major = -1;
    int minor = -1;
    // Text after the numbers is ignored: "OpenCL 1.2 x" gives 120 and "OpenCL 3.0" gives 300. Null
    // or any other form gives 0.
    if (!text || std::sscanf(text, "OpenCL %d.%d", &major, &minor) != 2) return 0;
    // Single digits keep the encoding unique; a minor of 10 would otherwise make 1.10 come out as
    // 200, the value of 2.0.
    if (major < 0 || major > 9 || minor < 0 || minor > 9) return 0;
    return major * 100 + minor * 10;
}

// ---- cache message

namespace {

std::string sourcesDigest(const char* const* sources, int32_t count) {
    Sha3State state;
    sha3Reset(&state, 64);
    // The strings are hashed as one text, without terminators or separators, so only the joined
    // source matters and not how it is split.
    for (int32_t i = 0; i < count; ++i) sha3Absorb(&state, sources[i], std::strlen(sources[i]));
    uint8_t digest[64];
    sha3Finish(digest, &state);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string rawDigest(const std::string& bytes) { return sha3_512Raw(bytes.data(), bytes.size()); }

}  // namespace

// Builds the cache record that acceptSoftenBinary checks field by field, so a change to what is
// hashed here must be made there too. Sources and options must be real strings, since strlen reads
// them; no options means an empty string.
std::string encodeSoftenBinary(const std::string& binary, const std::string& deviceIdentity,
                               const char* const* sources, int32_t count, const char* options) {
    BinaryAccessor::CLProgramBinary message;
    message.set_version(1);
    message.set_sources_hash(sourcesDigest(sources, count));
    message.set_options_hash(sha3_512Raw(options, std::strlen(options)));
    BinaryAccessor::CLDeviceBinary* entry = message.add_devices();
    entry->set_device_hash(rawDigest(deviceIdentity));
    entry->set_binary(binary);
    entry->set_binary_hash(rawDigest(binary));
    std::string out;
    // An empty result marks the failure, and saveBinary then writes nothing.
    if (!message.SerializeToString(&out)) out.clear();
    return out;
}

// Returns the stored binary only if format version, build options, sources, device and payload
// hash all match. Any mismatch gives an empty string, so the caller sees one kind of miss whatever
// the cause.
std::string acceptSoftenBinary(const std::string& file, const std::string& deviceIdentity,
                               const char* const* sources, int32_t count, const char* options) {
    if (deviceIdentity.empty() || file.empty()) return std::string();
    BinaryAccessor::CLProgramBinary message;
    // The size is tested first, so an oversized file never reaches the parser.
    if (file.size() > kSoftenBinaryMaxBytes || !message.ParseFromString(file)) {
        CLW_LOGE("Failed to parse binary!\n");
        return std::string();
    }
    if (message.version() != 1 || message.devices_size() != 1) return std::string();
    if (message.options_hash() != sha3_512Raw(options, std::strlen(options))) return std::string();
    if (message.sources_hash() != sourcesDigest(sources, count)) return std::string();
    BinaryAccessor::CLDeviceBinary* entry = message.mutable_devices(0);
    if (entry->device_hash() != rawDigest(deviceIdentity)) return std::string();
    // Recomputed over the payload itself, this finds a binary damaged in the file although its
    // header fields still match.
    if (entry->binary_hash() != rawDigest(entry->binary())) return std::string();
    // The serialisation runtime stays up: a save may follow in this process.
    std::string binary;
    // The message is dropped on return, so swapping takes the payload out without copying it.
    binary.swap(*entry->mutable_binary());
    return binary;
}

// ---- device strings

std::string getDeviceInfoString(const cl_wrapper* wrapper, cl_device_info parameter) {
    size_t size = 0;
    if (!wrapper || clGetDeviceInfo(wrapper->device, parameter, 0, nullptr, &size) != CL_SUCCESS || size == 0) {
        return std::string();
    }
    // OpenCL counts the terminating zero in the size, so the returned string ends with a '\0' that
    // belongs to its length. deviceIdentity hashes these bytes, so trimming them would invalidate
    // existing cache files.
    std::string value(size, '\0');
    if (clGetDeviceInfo(wrapper->device, parameter, size, &value[0], nullptr) != CL_SUCCESS) return std::string();
    return value;
}

bool deviceInfoContains(const cl_wrapper* wrapper, cl_device_info parameter, const char* text) {
    const std::string value = getDeviceInfoString(wrapper, parameter);
    if (value.empty()) return false;
    // Without a text to look for, the question is only whether the device answers the query with
    // something.
    if (!text || !*text) return true;
    return value.find(text) != std::string::npos;
}

// ---- cl_wrapper

cl_wrapper::cl_wrapper()
    : platform(nullptr), device(nullptr), context(nullptr), queue(nullptr), version(0) {
    // Setup runs platform, device, context, queue and stops at the first failure, leaving the
    // later handles null. There is no exception or status, so a user has to test the handles.
    cl_int err = clGetPlatformIDs(1, &platform, nullptr);
    if (err != CL_SUCCESS) {
        platform = nullptr;
        CLW_LOGE("Error %d with clGetPlatformIDs.\n", err);
        return;
    }
    err = clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 1, &device, nullptr);
    // The second try takes the first device of any type, and only where kAcceptAnyDevice permits
    // it.
    if (err != CL_SUCCESS && ubo::kAcceptAnyDevice) {
        err = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
        if (err == CL_SUCCESS) CLW_LOGI("no GPU device on the platform, using its first device of any type\n");
    }
    if (err != CL_SUCCESS) {
        device = nullptr;
        CLW_LOGE("Error %d with clGetDeviceIDs.\n", err);
        return;
    }
    const cl_device_info shown[4] = {CL_DEVICE_VENDOR, CL_DEVICE_NAME, CL_DEVICE_VERSION, CL_DRIVER_VERSION};
    for (cl_device_info parameter : shown) ssClReport(4, "cl_wrapper", getDeviceInfoString(this, parameter).c_str());

    version = parseClVersion(getDeviceInfoString(this, CL_DEVICE_VERSION).c_str());
    // Has to be filled before the context is made, because hasExtension searches this string to
    // choose the context properties.
    extensions = getDeviceInfoString(this, CL_DEVICE_EXTENSIONS);

    cl_context_properties withHint[3] = {0x40C9, 0x40CC, 0};
    cl_context_properties plain[1] = {0};
    // The lists are name and value pairs closed by 0. The hint goes only to devices that list the
    // extension, as clCreateContext refuses properties it does not know.
    const cl_context_properties* properties = hasExtension("cl_qcom_priority_hint") ? withHint : plain;
    context = clCreateContext(properties, 1, &device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS || !context) {
        context = nullptr;
        CLW_LOGE("Error %d with clCreateContext.\n", err);
        return;
    }
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    queue = clCreateCommandQueue(context, device, 0, &err);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    if (err != CL_SUCCESS || !queue) {
        queue = nullptr;
        CLW_LOGE("Error %d with clCreateCommandQueue.\n", err);
        // The context goes too when the queue fails, so after construction a context that is not
        // null implies a usable queue.
        clReleaseContext(context);
        context = nullptr;
    }
}

cl_wrapper::~cl_wrapper() {
    // Either handle can be null after a failed construction. The platform and the root device are
    // not owned and need no release.
    if (queue) clReleaseCommandQueue(queue);
    if (context) clReleaseContext(context);
    CLW_LOGI("OpenCL terminated!\n");
}

bool cl_wrapper::hasExtension(const std::string& name) const {
    // An empty name counts as present, whatever the device lists.
    return name.empty() || extensions.find(name) != std::string::npos;
}

cl_command_queue cl_wrapper::createQueue() const {
    // Unlike the wrapper's own queue, this one records profiling times. The spare zeros close the
    // list: it ends at entry 2 without the priority pair and at entry 4 with it. The caller owns
    // the queue, which is null on failure.
    cl_queue_properties properties[5] = {CL_QUEUE_PROPERTIES, CL_QUEUE_PROFILING_ENABLE, 0, 0, 0};
    if (hasExtension("cl_khr_priority_hints")) {
        properties[2] = 0x1096;  // CL_QUEUE_PRIORITY_KHR
        properties[3] = 4;       // CL_QUEUE_PRIORITY_LOW_KHR
    }
    return clCreateCommandQueueWithProperties(context, device, properties, nullptr);
}

std::vector<cl_kernel> cl_wrapper::createKernels(cl_program program) const {
    size_t count = 0;
    // The program must already be built for its kernels to be counted. Failure and a program
    // without kernels both give an empty vector; otherwise the caller releases each kernel.
    if (clGetProgramInfo(program, CL_PROGRAM_NUM_KERNELS, sizeof(count), &count, nullptr) != CL_SUCCESS ||
        count == 0) {
        return {};
    }
    std::vector<cl_kernel> kernels(count, nullptr);
    if (clCreateKernelsInProgram(program, static_cast<cl_uint>(count), kernels.data(), nullptr) != CL_SUCCESS) {
        return {};
    }
    return kernels;
}

namespace {

// Builds program for the device; prints the failure and its log and releases the program.
cl_program buildOrRelease(cl_program program, cl_device_id device, const char* options) {
    const cl_int err = clBuildProgram(program, 1, &device, options, nullptr, nullptr);
    if (err == CL_SUCCESS) return program;
    CLW_LOGE("Error %d with clBuildProgram.\n", err);
    size_t size = 0;
    // The first query gets only the log's size and the second its text; status carries the failure
    // of either one to the message below.
    cl_int status = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    if (status == CL_SUCCESS) {
        std::string log(size, '\0');
        status = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr);
        if (status == CL_SUCCESS) CLW_LOGE("Build error:\n%s\n", log.c_str());
    }
    if (status != CL_SUCCESS) CLW_LOGE("Error %d with clGetProgramBuildInfo.\n", status);
    // On failure the program is consumed here, so both build functions can return this result
    // directly without leaking it.
    clReleaseProgram(program);
    return nullptr;
}

}  // namespace

cl_program cl_wrapper::buildFromSource(const char* const* sources, uint32_t count, const char* options) const {
    cl_int err = CL_SUCCESS;
    // The null length array tells OpenCL that each source ends with a zero byte.
    cl_program program = clCreateProgramWithSource(context, count, const_cast<const char**>(sources), nullptr, &err);
    if (err != CL_SUCCESS || !program) {
        CLW_LOGE("Error %d with clCreateProgramWithSource.\n", err);
        return nullptr;
    }
    return buildOrRelease(program, device, options);
}

cl_program cl_wrapper::buildFromBinary(const uint8_t* binary, size_t size) const {
    cl_int err = CL_SUCCESS;
    cl_program program = clCreateProgramWithBinary(context, 1, &device, &size, &binary, nullptr, &err);
    if (err != CL_SUCCESS || !program) {
        CLW_LOGE("Error %d with clCreateProgramWithBinary.\n", err);
        return nullptr;
    }
    // A program loaded from a binary still has to be built before kernels can be made from it.
    return buildOrRelease(program, device, nullptr);
}

std::string cl_wrapper::deviceIdentity() const {
    std::string identity;
    const cl_device_info parts[4] = {CL_DEVICE_VENDOR, CL_DEVICE_NAME, CL_DEVICE_VERSION, CL_DRIVER_VERSION};
    // The driver version is part of the identity, so a driver update makes acceptSoftenBinary
    // refuse the old file. A string that cannot be read adds nothing; if all four fail, the
    // identity is empty and the cache is neither read nor written.
    for (cl_device_info parameter : parts) identity += getDeviceInfoString(this, parameter);
    return identity;
}

namespace {

// Removes the temporaries "<path>.tmp<pid>" that writers which died before their rename left.
void removeStaleTemporaries(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The root slash is kept: "/a/b.bin" gives folder "/a", "/b.bin" gives "/" and a bare "b.bin"
    // gives ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + (slash == 0 ? 1 : 0));
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        // Nine digits at most, up to 999999999, fit a 32-bit pid, so neither stol nor the cast can
        // overflow.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t writer = static_cast<pid_t>(std::stol(digits));
        // Pid 0 must not reach kill, where it means the caller's whole process group.
        if (writer == getpid() || writer <= 0) continue;
        // Signal 0 sends nothing and only probes. Only ESRCH proves the writer gone; a refusal for
        // lack of permission means it still exists.
        if (kill(writer, 0) == 0 || errno != ESRCH) continue;  // still running: its file
        std::remove((folder + "/" + name).c_str());
    }
    closedir(dir);
}

}  // namespace

std::string cl_wrapper::loadBinary(const char* const* sources, int32_t count, const char* options,
                                   const char* path) const {
    const std::string identity = deviceIdentity();
    if (identity.empty()) return std::string();
    std::string bytes;
    switch (ubo::readCacheFile(path, kSoftenBinaryMaxBytes, &bytes)) {
        case ubo::CacheFileRead::kOk:
            break;
        case ubo::CacheFileRead::kUnreadable:
            return std::string();
        case ubo::CacheFileRead::kTooLarge:  // refused unread
            CLW_LOGE("Failed to parse binary!\n");
            return std::string();
    }
    return acceptSoftenBinary(bytes, identity, sources, count, options);
}

void cl_wrapper::saveBinary(cl_program program, const char* const* sources, int32_t count, const char* options,
                            const char* path) const {
    const std::string identity = deviceIdentity();
    if (identity.empty()) return;
    cl_uint devices = 0;
    if (clGetProgramInfo(program, CL_PROGRAM_NUM_DEVICES, sizeof(devices), &devices, nullptr) != CL_SUCCESS ||
        devices != 1) {
        return;
    }
    // The record is stamped with this wrapper's identity, so a program built for another device
    // must not be stored under it.
    cl_device_id programDevice = nullptr;
    if (clGetProgramInfo(program, CL_PROGRAM_DEVICES, sizeof(programDevice), &programDevice, nullptr) !=
            CL_SUCCESS ||
        programDevice != device) {
        return;
    }
    // One size_t is enough because the program was just shown to have exactly one device. Size 0
    // means the driver offers no binary.
    size_t size = 0;
    if (clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr) != CL_SUCCESS ||
        size == 0) {
        return;
    }
    std::string binary(size, '\0');
    unsigned char* target = reinterpret_cast<unsigned char*>(&binary[0]);
    // This query fills an array of pointers, one per device, so the size passed is that of the
    // pointer while the driver writes the binary through it.
    if (clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(target), &target, nullptr) != CL_SUCCESS) return;
    const std::string bytes = encodeSoftenBinary(binary, identity, sources, count, options);
    if (bytes.empty()) return;

    // Written beside the file and renamed over it: a reader never sees half a file.
    removeStaleTemporaries(path);
    // The pid keeps processes from writing to each other's temporary. removeStaleTemporaries
    // parses this same ".tmp" plus digits form, so both must change together.
    const std::string temporary = std::string(path) + ".tmp" + std::to_string(static_cast<long>(getpid()));
    // Opened without blocking: a FIFO or a device at that name fails the save instead of holding it
    // (and is left for the clean-up of stale temporaries); a half-written file is removed.
    if (!ubo::writeCacheFile(temporary, bytes.data(), bytes.size())) {
        CLW_LOGE("Error: failed to open %s\n", path);
        struct stat st {};
        if (lstat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(temporary.c_str());
        return;
    }
    // If the rename fails, the previous cache file stays in place and only the temporary goes.
    if (std::rename(temporary.c_str(), path) != 0) std::remove(temporary.c_str());
}
