// The process-wide OpenCL environment: device, context, queue, programs, launches and memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/opencl_symbols.h"  // before CLHPP: the extension declarations

#include <CL/opencl.hpp>

namespace ubo {

// Folder of the program cache files (a build setting).
constexpr const char* kProgramCacheDir = ZB_PROGRAM_CACHE_DIR;

// Whether a platform without a GPU device may fall back to its first device of any type.
#ifdef ZB_OPENCL_ANY_DEVICE
constexpr bool kAcceptAnyDevice = true;
#else
constexpr bool kAcceptAnyDevice = false;
#endif

enum GpuType : int32_t { kGpuAdreno = 0, kGpuMali = 1, kGpuOther = 2 };

struct OpenclDeviceInfo {
    int32_t gpuType = kGpuOther;
    bool fp16 = false;
    uint32_t maxComputeUnits = 0;
    std::vector<size_t> maxWorkItemSizes;
    size_t maxImage2DWidth = 0;
    size_t maxImage2DHeight = 0;
    std::string name;
    std::string vendor;
    std::string version;
    std::string driverVersion;
    std::string extensions;
    uint64_t deviceKey = 0;
    // A CPU device (the fallback): no vendor paths, host-pointer ION images.
    bool cpuDevice = false;
    // CL_RG 8-bit images exist; otherwise two-channel images are CL_R images twice as wide.
    bool rgImages = true;
};

// 0 when the name contains "Adreno", else 1 when it contains "Mali", else 2 (case-sensitive).
int32_t gpuTypeFromName(const std::string& name);

// std::hash<std::string> as libc++ computes it on 64-bit targets (its CityHash64 variant), so
// that every build gives the same key for the same device and driver.
uint64_t libcxxStringHash(const void* data, size_t length);
uint64_t computeDeviceKey(const std::string& name, const std::string& vendor, const std::string& version,
                          const std::string& driverVersion);

// Context properties for the platform: the platform pair, the low-priority hint when the
// extensions offer it, and the closing 0.
std::vector<cl_context_properties> makeContextProperties(cl_platform_id platform,
                                                         const std::string& extensions);

// Whether the context can make 8-bit CL_RG images (probed with a 2 x 2 image).
bool supportsTwoChannelImages(cl_context context);

class OpenclContext {
public:
    static OpenclContext* getInstance(const std::string& cacheDir);
    static void release();

    OpenclContext();
    ~OpenclContext();
    OpenclContext(const OpenclContext&) = delete;
    OpenclContext& operator=(const OpenclContext&) = delete;

    void init(const std::string& cacheDir);
    void queryDeviceInfos();

    // The first GPU device of the platform; with acceptAnyType and no GPU device, the first
    // device of any type. Throws "Failed to get OPENCL devices" when there is none.
    static cl::Device selectDevice(const cl::Platform& platform, bool acceptAnyType);

    const OpenclDeviceInfo& device_info() const { return deviceInfo; }
    cl::Device& getDevice() { return *device; }
    cl::Context& getContext() { return *context; }
    cl::CommandQueue& getQueue() { return *queue; }
    const std::string& getBuildOptions() const { return buildOptions; }
    // Columns of a two-channel (CL_RG) image per pixel pair: 1, or 2 where it is a CL_R image.
    size_t twoChannelScale() const { return deviceInfo.rgImages ? 1 : 2; }

    // Program cache.
    bool buildPrograms(const std::string& cacheDir);
    bool loadProgramCache(const std::string& cacheDir);
    bool buildProgramsFromSources();
    void saveProgramCache(const std::string& cacheDir);
    cl::Kernel createKernel(const std::string& programName, const std::string& kernelName);
    cl::Program createProgram(const std::string& programName);

    // Launch and memory objects.
    void enqueueKernel2D(cl::Kernel& kernel, const std::vector<int>& globalSize, const std::vector<int>& localSize,
                         cl::Event* event);
    std::shared_ptr<cl::Buffer> allocateBuffer(size_t size, cl_mem_flags flags, void* hostPtr);
    std::shared_ptr<cl::Buffer> wrapBuffer(cl_mem mem);
    std::shared_ptr<cl::Image2D> allocateImage2D(size_t width, size_t height, cl_channel_order order,
                                                 cl_channel_type type, cl_mem_flags flags, int rowPitch,
                                                 void* hostPtr);
    std::shared_ptr<cl::Image2D> Buffer2Image2D(size_t width, size_t height, cl_channel_order order,
                                                cl_channel_type type, int rowPitch, const cl::Buffer& source);

private:
    // Maps a CL_RG request onto a CL_R image of twice the width where CL_RG is missing.
    void mapTwoChannel(size_t* width, cl_channel_order* order) const;
    bool probeTwoChannelImages();
    bool tryProgramFromBinary(const std::string& programName, const std::vector<uint8_t>& binary,
                              cl::Program* program, std::string* failure);

    std::unique_ptr<cl::Device> device;
    std::unique_ptr<cl::Context> context;
    std::unique_ptr<cl::CommandQueue> queue;
    OpenclDeviceInfo deviceInfo;
    std::string buildOptions;
    std::map<std::string, cl::Program> programs;
};

}  // namespace ubo
