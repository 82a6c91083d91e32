/*
 * Opens an OpenCL driver at run time, keeps its entry points in a table of function pointers, and
 * defines the OpenCL C functions as thin calls through that table. The list ZB_OPENCL_SLOTS is
 * expanded with a different macro for each job, so names, loading, clearing and lookup all follow
 * one list. The first call to getInstance, often made by a forwarder, tries the candidate
 * libraries in order. A forwarder whose slot is empty reports kMissingEntryPoint rather than
 * calling through null, so callers see a missing driver or function as an ordinary OpenCL error.
 */
#include "runtime/opencl_symbols.h"

#include <dlfcn.h>

#include "kel/kel_debugger.h"

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

namespace ubo {

namespace {

// Holds the names in the order of the list, while slot() goes by the index written in each entry.
// The indexes must therefore count up from 0 in list order, or slotName(i) and slot(i) would speak
// of different functions.
const char* const kSlotNames[] = {
#define ZB_OPENCL_SLOT_NAME(index, name, required) #name,
    ZB_OPENCL_SLOTS(ZB_OPENCL_SLOT_NAME)
#undef ZB_OPENCL_SLOT_NAME
};
// Catches an entry added to or removed from the list while kSlotCount stays the same. It compares
// only the count, so two swapped indexes would pass.
static_assert(sizeof(kSlotNames) / sizeof(kSlotNames[0]) == OpenclSymbols::kSlotCount, "slot count");

}  // namespace

// The table is built on the first call, once even when several threads arrive together. A static
// object that releases OpenCL objects at exit has to call this during its own construction, so
// that the table is destroyed after it.
OpenclSymbols& OpenclSymbols::getInstance() {
    static OpenclSymbols instance;
    return instance;
}

// Order is priority, as the constructor stops at the first library that loads. Names without a
// slash go through the dynamic linker's search path; the full paths after them are tried only when
// that search yields no usable library.
const std::vector<std::string>& OpenclSymbols::defaultCandidates() {
    static const std::vector<std::string> candidates = {
        "libOpenCL.so",
        "libGLES_mali.so",
        "libmali.so",
        "/system/vendor/lib64/libOpenCL.so",
        "/system/lib64/libOpenCL.so",
        "/system/vendor/lib64/egl/libGLES_mali.so",
        "/system/lib64/egl/libGLES_mali.so",
    };
    return candidates;
}

OpenclSymbols::OpenclSymbols() : OpenclSymbols(defaultCandidates()) {}

// Throws nothing when every candidate fails: loaded is simply not set, and users such as the
// OpenclContext constructor test it. If the first path is missing, the second lacks a required
// function and the third is complete, the third is used and the rest are never opened.
OpenclSymbols::OpenclSymbols(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        // A library that lacks a required function leaves the slots empty again, so pointers from
        // two drivers are never mixed.
        if (load(path)) {
            loaded = true;
            break;
        }
    }
}

OpenclSymbols::~OpenclSymbols() {
    // Objects released later in process exit find empty slots. The library itself stays
    // mapped until the process ends: the driver's own threads and exit handlers still run its
    // code, and leak reports can still name it.
    clearSlots();
    // Lowered together with the slots, so that the flag doesn't claim entry points that are gone.
    loaded = false;
}

// Sets the slots to null and nothing more: the library, handle and loaded are left to the caller.
// Both a failed load and the destructor use it.
void OpenclSymbols::clearSlots() {
#define ZB_OPENCL_SLOT_CLEAR(index, name, required) name = nullptr;
    ZB_OPENCL_SLOTS(ZB_OPENCL_SLOT_CLEAR)
#undef ZB_OPENCL_SLOT_CLEAR
}

// Either fills the table from one library and returns true, or returns false with no library kept
// open by this call. It doesn't touch loaded; the constructor sets that from the result.
bool OpenclSymbols::load(const std::string& path) {
    // RTLD_NOW resolves the library's undefined functions here, so a driver with a missing
    // dependency is turned down now and the next candidate gets its turn, instead of failing at a
    // later call.
    void* lib = dlopen(path.c_str(), RTLD_NOW);
    if (!lib) {
        BLOGD("Failed to dlopen %s", path.c_str());
        return false;
    }
// Looks up one function by its own name and stores it with the slot's type. An optional function
// that is missing leaves a null slot and loading goes on. A missing required one ends load()
// through the return inside the macro. The slots are cleared then because the entries before it
// already point into the library that was just closed: if the tenth entry fails, nine earlier ones
// may hold such pointers.
#define ZB_OPENCL_SLOT_LOAD(index, name, required)                        \
    name = reinterpret_cast<decltype(name)>(dlsym(lib, #name));           \
    if (!name && required) {                                              \
        BLOGD("Failed to load symbol %s", #name);                         \
        dlclose(lib);                                                     \
        handle = nullptr;                                                 \
        clearSlots();                                                     \
        return false;                                                     \
    }
    // Expands to one lookup per list entry, in list order. The handle is stored after the last of
    // them, so it is set only for a library that has passed all required lookups.
    ZB_OPENCL_SLOTS(ZB_OPENCL_SLOT_LOAD)
#undef ZB_OPENCL_SLOT_LOAD
    handle = lib;
    return true;
}

// Gives the address held for a list index. Null has two meanings: the index is not in the list, or
// the function wasn't loaded. slotName tells them apart, as it returns null only for an index out
// of range.
const void* OpenclSymbols::slot(size_t index) const {
    switch (index) {
// The case labels come from the list, so two entries with the same index fail to compile.
#define ZB_OPENCL_SLOT_CASE(idx, name, required) \
    case idx:                                    \
        return reinterpret_cast<const void*>(name);
        ZB_OPENCL_SLOTS(ZB_OPENCL_SLOT_CASE)
#undef ZB_OPENCL_SLOT_CASE
        default:
            return nullptr;
    }
}

// The index is unsigned, so one comparison covers the whole range. The names are string literals
// and stay valid for the life of the process, also after the table is destroyed.
const char* OpenclSymbols::slotName(size_t index) {
    return index < kSlotCount ? kSlotNames[index] : nullptr;
}

}  // namespace ubo

// Forwarders. Hidden like every other symbol of the library, so the CLHPP objects compiled into
// it reach these and never a system OpenCL library.

#define ZB_FORWARD_STATUS(name, params, args)                      \
    CL_API_ENTRY cl_int CL_API_CALL name params {                  \
        auto fn = ::ubo::OpenclSymbols::getInstance().name;        \
        return fn ? fn args : ::ubo::kMissingEntryPoint;           \
    }

// For entry points that return an object and report through their last argument errcode_ret.
#define ZB_FORWARD_OBJECT(type, name, params, args)                \
    CL_API_ENTRY type CL_API_CALL name params {                    \
        auto fn = ::ubo::OpenclSymbols::getInstance().name;        \
        if (fn) return fn args;                                    \
        if (errcode_ret) *errcode_ret = ::ubo::kMissingEntryPoint; \
        return nullptr;                                            \
    }

extern "C" {

// Each entry gives the signature from the OpenCL headers and then the same parameters in the same
// order as call arguments. The name must also be a slot in the table, or the macro won't compile.
// With an empty slot, clReleaseMemObject returns kMissingEntryPoint, while clCreateImage returns
// null and writes that code through errcode_ret if the caller passed one. The object form uses
// errcode_ret by name, so the last parameter has to be called that. It also serves
// clEnqueueMapImage, whose result is a plain pointer. The slot is copied to a local first, so the
// test and the call use the same pointer.
ZB_FORWARD_STATUS(clReleaseDevice, (cl_device_id device), (device))
ZB_FORWARD_STATUS(clReleaseContext, (cl_context context), (context))
ZB_FORWARD_STATUS(clReleaseCommandQueue, (cl_command_queue command_queue), (command_queue))
ZB_FORWARD_OBJECT(cl_mem, clCreateImage,
                  (cl_context context, cl_mem_flags flags, const cl_image_format* image_format,
                   const cl_image_desc* image_desc, void* host_ptr, cl_int* errcode_ret),
                  (context, flags, image_format, image_desc, host_ptr, errcode_ret))
ZB_FORWARD_STATUS(clReleaseMemObject, (cl_mem memobj), (memobj))
ZB_FORWARD_STATUS(clRetainDevice, (cl_device_id device), (device))
ZB_FORWARD_STATUS(clGetDeviceInfo,
                  (cl_device_id device, cl_device_info param_name, size_t param_value_size,
                   void* param_value, size_t* param_value_size_ret),
                  (device, param_name, param_value_size, param_value, param_value_size_ret))
ZB_FORWARD_OBJECT(cl_context, clCreateContext,
                  (const cl_context_properties* properties, cl_uint num_devices,
                   const cl_device_id* devices,
                   void(CL_CALLBACK* pfn_notify)(const char* errinfo, const void* private_info,
                                                 size_t cb, void* user_data),
                   void* user_data, cl_int* errcode_ret),
                  (properties, num_devices, devices, pfn_notify, user_data, errcode_ret))
ZB_FORWARD_OBJECT(cl_command_queue, clCreateCommandQueue,
                  (cl_context context, cl_device_id device, cl_command_queue_properties properties,
                   cl_int* errcode_ret),
                  (context, device, properties, errcode_ret))
ZB_FORWARD_STATUS(clGetPlatformIDs,
                  (cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms),
                  (num_entries, platforms, num_platforms))
ZB_FORWARD_STATUS(clGetDeviceIDs,
                  (cl_platform_id platform, cl_device_type device_type, cl_uint num_entries,
                   cl_device_id* devices, cl_uint* num_devices),
                  (platform, device_type, num_entries, devices, num_devices))
ZB_FORWARD_STATUS(clReleaseProgram, (cl_program program), (program))
ZB_FORWARD_STATUS(clGetProgramBuildInfo,
                  (cl_program program, cl_device_id device, cl_program_build_info param_name,
                   size_t param_value_size, void* param_value, size_t* param_value_size_ret),
                  (program, device, param_name, param_value_size, param_value, param_value_size_ret))
ZB_FORWARD_STATUS(clGetKernelWorkGroupInfo,
                  (cl_kernel kernel, cl_device_id device, cl_kernel_work_group_info param_name,
                   size_t param_value_size, void* param_value, size_t* param_value_size_ret),
                  (kernel, device, param_name, param_value_size, param_value, param_value_size_ret))
ZB_FORWARD_STATUS(clEnqueueNDRangeKernel,
                  (cl_command_queue command_queue, cl_kernel kernel, cl_uint work_dim,
                   const size_t* global_work_offset, const size_t* global_work_size,
                   const size_t* local_work_size, cl_uint num_events_in_wait_list,
                   const cl_event* event_wait_list, cl_event* event),
                  (command_queue, kernel, work_dim, global_work_offset, global_work_size,
                   local_work_size, num_events_in_wait_list, event_wait_list, event))
ZB_FORWARD_STATUS(clWaitForEvents, (cl_uint num_events, const cl_event* event_list),
                  (num_events, event_list))
ZB_FORWARD_STATUS(clReleaseEvent, (cl_event event), (event))
ZB_FORWARD_OBJECT(cl_program, clCreateProgramWithSource,
                  (cl_context context, cl_uint count, const char** strings, const size_t* lengths,
                   cl_int* errcode_ret),
                  (context, count, strings, lengths, errcode_ret))
ZB_FORWARD_STATUS(clBuildProgram,
                  (cl_program program, cl_uint num_devices, const cl_device_id* device_list,
                   const char* options,
                   void(CL_CALLBACK* pfn_notify)(cl_program program, void* user_data),
                   void* user_data),
                  (program, num_devices, device_list, options, pfn_notify, user_data))
ZB_FORWARD_OBJECT(cl_program, clCreateProgramWithBinary,
                  (cl_context context, cl_uint num_devices, const cl_device_id* device_list,
                   const size_t* lengths, const unsigned char** binaries, cl_int* binary_status,
                   cl_int* errcode_ret),
                  (context, num_devices, device_list, lengths, binaries, binary_status,
                   errcode_ret))
ZB_FORWARD_STATUS(clRetainProgram, (cl_program program), (program))
ZB_FORWARD_OBJECT(cl_kernel, clCreateKernel,
                  (cl_program program, const char* kernel_name, cl_int* errcode_ret),
                  (program, kernel_name, errcode_ret))
ZB_FORWARD_STATUS(clReleaseKernel, (cl_kernel kernel), (kernel))
ZB_FORWARD_OBJECT(cl_mem, clCreateBuffer,
                  (cl_context context, cl_mem_flags flags, size_t size, void* host_ptr,
                   cl_int* errcode_ret),
                  (context, flags, size, host_ptr, errcode_ret))
ZB_FORWARD_STATUS(clGetProgramInfo,
                  (cl_program program, cl_program_info param_name, size_t param_value_size,
                   void* param_value, size_t* param_value_size_ret),
                  (program, param_name, param_value_size, param_value, param_value_size_ret))
ZB_FORWARD_STATUS(clSetKernelArg,
                  (cl_kernel kernel, cl_uint arg_index, size_t arg_size, const void* arg_value),
                  (kernel, arg_index, arg_size, arg_value))
ZB_FORWARD_STATUS(clRetainKernel, (cl_kernel kernel), (kernel))
ZB_FORWARD_STATUS(clGetEventProfilingInfo,
                  (cl_event event, cl_profiling_info param_name, size_t param_value_size,
                   void* param_value, size_t* param_value_size_ret),
                  (event, param_name, param_value_size, param_value, param_value_size_ret))
ZB_FORWARD_STATUS(clFinish, (cl_command_queue command_queue), (command_queue))
ZB_FORWARD_STATUS(clCreateKernelsInProgram,
                  (cl_program program, cl_uint num_kernels, cl_kernel* kernels,
                   cl_uint* num_kernels_ret),
                  (program, num_kernels, kernels, num_kernels_ret))
ZB_FORWARD_STATUS(clFlush, (cl_command_queue command_queue), (command_queue))
ZB_FORWARD_OBJECT(void*, clEnqueueMapImage,
                  (cl_command_queue command_queue, cl_mem image, cl_bool blocking_map,
                   cl_map_flags map_flags, const size_t* origin, const size_t* region,
                   size_t* image_row_pitch, size_t* image_slice_pitch,
                   cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                   cl_event* event, cl_int* errcode_ret),
                  (command_queue, image, blocking_map, map_flags, origin, region, image_row_pitch,
                   image_slice_pitch, num_events_in_wait_list, event_wait_list, event,
                   errcode_ret))
ZB_FORWARD_STATUS(clEnqueueUnmapMemObject,
                  (cl_command_queue command_queue, cl_mem memobj, void* mapped_ptr,
                   cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                   cl_event* event),
                  (command_queue, memobj, mapped_ptr, num_events_in_wait_list, event_wait_list,
                   event))
ZB_FORWARD_STATUS(clEnqueueReadImage,
                  (cl_command_queue command_queue, cl_mem image, cl_bool blocking_read,
                   const size_t* origin, const size_t* region, size_t row_pitch,
                   size_t slice_pitch, void* ptr, cl_uint num_events_in_wait_list,
                   const cl_event* event_wait_list, cl_event* event),
                  (command_queue, image, blocking_read, origin, region, row_pitch, slice_pitch,
                   ptr, num_events_in_wait_list, event_wait_list, event))
ZB_FORWARD_STATUS(clSetPerfHintQCOM, (cl_context context, cl_perf_hint_qcom perf_hint),
                  (context, perf_hint))
ZB_FORWARD_OBJECT(cl_command_queue, clCreateCommandQueueWithProperties,
                  (cl_context context, cl_device_id device, const cl_queue_properties* properties,
                   cl_int* errcode_ret),
                  (context, device, properties, errcode_ret))
ZB_FORWARD_STATUS(clGetImageInfo,
                  (cl_mem image, cl_image_info param_name, size_t param_value_size,
                   void* param_value, size_t* param_value_size_ret),
                  (image, param_name, param_value_size, param_value, param_value_size_ret))
ZB_FORWARD_OBJECT(cl_mem, clImportMemoryARM,
                  (cl_context context, cl_mem_flags flags,
                   const cl_import_properties_arm* properties, void* memory, size_t size,
                   cl_int* errcode_ret),
                  (context, flags, properties, memory, size, errcode_ret))
ZB_FORWARD_STATUS(clRetainMemObject, (cl_mem memobj), (memobj))
ZB_FORWARD_STATUS(clGetKernelInfo,
                  (cl_kernel kernel, cl_kernel_info param_name, size_t param_value_size,
                   void* param_value, size_t* param_value_size_ret),
                  (kernel, param_name, param_value_size, param_value, param_value_size_ret))
ZB_FORWARD_STATUS(clGetEventInfo,
                  (cl_event event, cl_event_info param_name, size_t param_value_size,
                   void* param_value, size_t* param_value_size_ret),
                  (event, param_name, param_value_size, param_value, param_value_size_ret))
ZB_FORWARD_STATUS(clEnqueueCopyImage,
                  (cl_command_queue command_queue, cl_mem src_image, cl_mem dst_image,
                   const size_t* src_origin, const size_t* dst_origin, const size_t* region,
                   cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                   cl_event* event),
                  (command_queue, src_image, dst_image, src_origin, dst_origin, region,
                   num_events_in_wait_list, event_wait_list, event))

}  // extern "C"
