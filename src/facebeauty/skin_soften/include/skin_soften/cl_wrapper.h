// OpenCL support of the skin-soften GPU road: platform, device, context and default queue,
// program builds, the program cache file, and the SHA3-512 digests that guard it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/opencl_symbols.h"

// ---- SHA3-512 with raw 64-byte output
struct Sha3State {
    uint64_t lanes[25];
    size_t pos;
    size_t rate;
};

void sha3Reset(Sha3State* state, size_t digestLength);
void sha3Absorb(Sha3State* state, const void* bytes, size_t length);
// Pads, permutes and writes the digest (2 x (200 - rate) / 2 bytes, 64 for SHA3-512).
void sha3Finish(uint8_t* digest, Sha3State* state);
void sha3Digest(const void* bytes, size_t length, uint8_t* digest, size_t digestLength);
// The 64-byte digest as a string of raw bytes.
std::string sha3_512Raw(const void* bytes, size_t length);

// major x 100 + minor x 10 of "OpenCL <major>.<minor>..." when both are 0..9; else 0.
int32_t parseClVersion(const char* text);

// Cache file name, in ubo::kProgramCacheDir.
constexpr const char* kSoftenBinaryFileName = "facebeauty_cl_binary.bin";
// A larger cache file is not read.
constexpr size_t kSoftenBinaryMaxBytes = 64u << 20;

// The cache message for binary (layout: version 1, sources and options digests, one device entry
// with the device digest, the binary and its digest). Empty when it cannot be serialised.
std::string encodeSoftenBinary(const std::string& binary, const std::string& deviceIdentity,
                               const char* const* sources, int32_t count, const char* options);
// The binary of a cache message, when every digest matches; empty otherwise.
std::string acceptSoftenBinary(const std::string& file, const std::string& deviceIdentity,
                               const char* const* sources, int32_t count, const char* options);

class cl_wrapper {
public:
    cl_wrapper();
    ~cl_wrapper();
    cl_wrapper(const cl_wrapper&) = delete;
    cl_wrapper& operator=(const cl_wrapper&) = delete;

    bool hasExtension(const std::string& name) const;
    // A profiling queue on the context, at low priority where the device offers it; the caller
    // owns it. Null on failure.
    cl_command_queue createQueue() const;
    // Every kernel of the program in the runtime's order; empty on any failure.
    std::vector<cl_kernel> createKernels(cl_program program) const;
    cl_program buildFromSource(const char* const* sources, uint32_t count, const char* options) const;
    cl_program buildFromBinary(const uint8_t* binary, size_t size) const;

    // The cached binary for this device, sources and options; empty when there is none to use.
    std::string loadBinary(const char* const* sources, int32_t count, const char* options, const char* path) const;
    // Writes the cache file for a program built for this device alone.
    void saveBinary(cl_program program, const char* const* sources, int32_t count, const char* options,
                    const char* path) const;

    // Vendor, name, version and driver strings, each with its terminating NUL; empty when the
    // device returns nothing.
    std::string deviceIdentity() const;

    cl_platform_id platform;
    cl_device_id device;
    cl_context context;
    cl_command_queue queue;
    int32_t version;
    std::string extensions;
};

// The value of a CL_DEVICE_* string query, its terminating NUL included; empty on failure.
std::string getDeviceInfoString(const cl_wrapper* wrapper, cl_device_info parameter);
// False for an empty device string, true for an empty text, else whether text occurs in it.
bool deviceInfoContains(const cl_wrapper* wrapper, cl_device_info parameter, const char* text);
