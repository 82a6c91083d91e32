// OpenCL entry points taken from the vendor's library at run time.
//
// The library never links an OpenCL library: the clXxx functions that it (and the CLHPP wrapper
// objects) call are defined in opencl_symbols.cpp as forwarders through this table. A forwarder
// whose slot is empty returns kMissingEntryPoint (or null with that code in errcode_ret) instead
// of calling through a null pointer.
#pragma once

#include <CL/cl.h>
#include <CL/cl_ext.h>

#include <cstddef>
#include <string>
#include <vector>

extern "C" {
// Qualcomm performance hint (cl_qcom_perf_hint); not in the Khronos headers.
typedef cl_uint cl_perf_hint_qcom;
CL_API_ENTRY cl_int CL_API_CALL clSetPerfHintQCOM(cl_context context, cl_perf_hint_qcom perf_hint);
}

namespace ubo {

// Returned by a forwarder whose entry point the loaded library did not provide.
constexpr cl_int kMissingEntryPoint = CL_INVALID_OPERATION;

// Slot list: index, name, required. The order is the table's order.
#define ZB_OPENCL_SLOTS(X)                    \
    X(0, clReleaseDevice, true)               \
    X(1, clReleaseContext, true)              \
    X(2, clReleaseCommandQueue, true)         \
    X(3, clCreateImage, true)                 \
    X(4, clReleaseMemObject, true)            \
    X(5, clRetainDevice, true)                \
    X(6, clGetDeviceInfo, true)               \
    X(7, clCreateContext, true)               \
    X(8, clCreateCommandQueue, true)          \
    X(9, clGetPlatformIDs, true)              \
    X(10, clGetDeviceIDs, true)               \
    X(11, clReleaseProgram, true)             \
    X(12, clGetProgramBuildInfo, true)        \
    X(13, clGetKernelWorkGroupInfo, true)     \
    X(14, clEnqueueNDRangeKernel, true)       \
    X(15, clWaitForEvents, true)              \
    X(16, clReleaseEvent, true)               \
    X(17, clCreateProgramWithSource, true)    \
    X(18, clBuildProgram, true)               \
    X(19, clCreateProgramWithBinary, true)    \
    X(20, clRetainProgram, true)              \
    X(21, clCreateKernel, true)               \
    X(22, clReleaseKernel, true)              \
    X(23, clCreateBuffer, true)               \
    X(24, clGetProgramInfo, true)             \
    X(25, clSetKernelArg, true)               \
    X(26, clEnqueueReadBuffer, true)          \
    X(27, clEnqueueWriteBuffer, true)         \
    X(28, clRetainKernel, true)               \
    X(29, clGetEventProfilingInfo, true)      \
    X(30, clFinish, true)                     \
    X(31, clCreateKernelsInProgram, true)     \
    X(32, clFlush, true)                      \
    X(33, clEnqueueMapImage, true)            \
    X(34, clEnqueueUnmapMemObject, true)      \
    X(35, clEnqueueMapBuffer, true)           \
    X(36, clEnqueueReadImage, true)           \
    X(37, clEnqueueWriteImage, true)          \
    X(38, clSetPerfHintQCOM, false)           \
    X(39, clCreateCommandQueueWithProperties, true) \
    X(40, clGetImageInfo, true)               \
    X(41, clImportMemoryARM, false)           \
    X(42, clRetainMemObject, true)            \
    X(43, clGetKernelInfo, true)              \
    X(44, clGetEventInfo, true)               \
    X(45, clEnqueueCopyImage, true)           \
    X(46, clGetMemObjectInfo, true)

class OpenclSymbols {
public:
    static constexpr size_t kSlotCount = 47;

    // The process-wide table over the system's candidate list, made on first use. The loaded
    // library is never closed; at exit the slots are emptied.
    static OpenclSymbols& getInstance();
    // The system's candidate libraries, in the order they are tried.
    static const std::vector<std::string>& defaultCandidates();

    OpenclSymbols();
    // A table over another candidate list (the first library that provides every required
    // entry point wins).
    explicit OpenclSymbols(const std::vector<std::string>& candidates);
    ~OpenclSymbols();
    OpenclSymbols(const OpenclSymbols&) = delete;
    OpenclSymbols& operator=(const OpenclSymbols&) = delete;

    // One attempt with one library; on failure every slot and the handle are cleared.
    bool load(const std::string& path);

    // Address held by slot index (null when empty or out of range).
    const void* slot(size_t index) const;
    static const char* slotName(size_t index);

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#define ZB_OPENCL_SLOT_FIELD(index, name, required) decltype(&::name) name = nullptr;
    ZB_OPENCL_SLOTS(ZB_OPENCL_SLOT_FIELD)
#undef ZB_OPENCL_SLOT_FIELD
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

    void* handle = nullptr;
    bool loaded = false;

private:
    void clearSlots();
};

}  // namespace ubo
