// Test doubles over the OpenCL entry-point table and the kernel map: a kernel taken out for a
// while (its launcher then fails after the work queued before it), and a spy that counts the
// host-memory images released while kernels or copies may still be queued.
#pragma once

#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "kel/kel_debugger.h"
#include "runtime/kernel_map.h"
#include "runtime/opencl_symbols.h"

namespace zbtest {

// Takes a kernel out of the map for the life of the object.
class KernelOut {
public:
    explicit KernelOut(const std::string& name) : name_(name) {
        std::lock_guard<std::mutex> lock(ubo::getKernelMapMutex());
        kernel_ = ubo::getKernelMap().at(name);
        ubo::getKernelMap().erase(name);
    }
    ~KernelOut() {
        std::lock_guard<std::mutex> lock(ubo::getKernelMapMutex());
        ubo::getKernelMap()[name_] = kernel_;
    }
    KernelOut(const KernelOut&) = delete;
    KernelOut& operator=(const KernelOut&) = delete;

private:
    std::string name_;
    cl::Kernel kernel_;
};

// While alive: an enqueued kernel or copy marks the queue busy, a finish or a blocking read
// clears it (and logs "queue spy: finish"); a memory object over host memory (a share buffer or a frame plane) released while
// the queue is busy counts as unsafe. busyAtStart: work queued before the
// spy may still run. One spy at a time.
class QueueSpy {
public:
    explicit QueueSpy(bool busyAtStart = false) {
        ubo::OpenclSymbols& t = ubo::OpenclSymbols::getInstance();
        saved() = t;
        busy() = busyAtStart;
        unsafe() = 0;
        finished() = 0;
        t.clEnqueueNDRangeKernel = &kernel;
        t.clEnqueueCopyImage = &copy;
        t.clEnqueueReadImage = &read;
        t.clFinish = &finish;
        t.clReleaseMemObject = &release;
    }
    ~QueueSpy() {
        ubo::OpenclSymbols& t = ubo::OpenclSymbols::getInstance();
        t.clEnqueueNDRangeKernel = saved().clEnqueueNDRangeKernel;
        t.clEnqueueCopyImage = saved().clEnqueueCopyImage;
        t.clEnqueueReadImage = saved().clEnqueueReadImage;
        t.clFinish = saved().clFinish;
        t.clReleaseMemObject = saved().clReleaseMemObject;
    }
    QueueSpy(const QueueSpy&) = delete;
    QueueSpy& operator=(const QueueSpy&) = delete;

    int unsafeReleases() const { return unsafe(); }
    int finishes() const { return finished(); }

private:
    struct Table {
        decltype(&::clEnqueueNDRangeKernel) clEnqueueNDRangeKernel;
        decltype(&::clEnqueueCopyImage) clEnqueueCopyImage;
        decltype(&::clEnqueueReadImage) clEnqueueReadImage;
        decltype(&::clFinish) clFinish;
        decltype(&::clReleaseMemObject) clReleaseMemObject;
        Table& operator=(const ubo::OpenclSymbols& t) {
            clEnqueueNDRangeKernel = t.clEnqueueNDRangeKernel;
            clEnqueueCopyImage = t.clEnqueueCopyImage;
            clEnqueueReadImage = t.clEnqueueReadImage;
            clFinish = t.clFinish;
            clReleaseMemObject = t.clReleaseMemObject;
            return *this;
        }
    };
    static Table& saved() {
        static Table t{};
        return t;
    }
    static std::atomic<bool>& busy() {
        static std::atomic<bool> b{false};
        return b;
    }
    static std::atomic<int>& finished() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int>& unsafe() {
        static std::atomic<int> n{0};
        return n;
    }
    static cl_int CL_API_CALL kernel(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t* offset,
                                     const size_t* global, const size_t* local, cl_uint n, const cl_event* wait,
                                     cl_event* event) {
        const cl_int r = saved().clEnqueueNDRangeKernel(q, k, dims, offset, global, local, n, wait, event);
        if (r == CL_SUCCESS) busy() = true;
        return r;
    }
    static cl_int CL_API_CALL copy(cl_command_queue q, cl_mem src, cl_mem dst, const size_t* so, const size_t* dor,
                                   const size_t* region, cl_uint n, const cl_event* wait, cl_event* event) {
        const cl_int r = saved().clEnqueueCopyImage(q, src, dst, so, dor, region, n, wait, event);
        if (r == CL_SUCCESS) busy() = true;
        return r;
    }
    static cl_int CL_API_CALL read(cl_command_queue q, cl_mem image, cl_bool blocking, const size_t* origin,
                                   const size_t* region, size_t rowPitch, size_t slicePitch, void* ptr, cl_uint n,
                                   const cl_event* wait, cl_event* event) {
        const cl_int r =
            saved().clEnqueueReadImage(q, image, blocking, origin, region, rowPitch, slicePitch, ptr, n, wait, event);
        if (r == CL_SUCCESS && blocking) busy() = false;
        return r;
    }
    static cl_int CL_API_CALL finish(cl_command_queue q) {
        const cl_int r = saved().clFinish(q);
        ++finished();
        BLOGE("queue spy: finish");
        if (r == CL_SUCCESS) busy() = false;
        return r;
    }
    static cl_int CL_API_CALL release(cl_mem mem) {
        void* host = nullptr;
        ubo::OpenclSymbols::getInstance().clGetMemObjectInfo(mem, CL_MEM_HOST_PTR, sizeof(host), &host, nullptr);
        if (host != nullptr && busy()) ++unsafe();
        return saved().clReleaseMemObject(mem);
    }
};

// While alive: the float arguments bound to the kernel named name, by index, as last set.
class KernelArgSpy {
public:
    explicit KernelArgSpy(const std::string& name) {
        ubo::OpenclSymbols& t = ubo::OpenclSymbols::getInstance();
        saved() = t.clSetKernelArg;
        kernelName() = name;
        values().clear();
        t.clSetKernelArg = &setArg;
    }
    ~KernelArgSpy() { ubo::OpenclSymbols::getInstance().clSetKernelArg = saved(); }
    KernelArgSpy(const KernelArgSpy&) = delete;
    KernelArgSpy& operator=(const KernelArgSpy&) = delete;

    // NaN when the argument was never set as a float.
    float floatArg(cl_uint index) const {
        std::lock_guard<std::mutex> lock(mutex());
        const auto it = values().find(index);
        return it == values().end() ? std::numeric_limits<float>::quiet_NaN() : it->second;
    }

private:
    static decltype(&::clSetKernelArg)& saved() {
        static decltype(&::clSetKernelArg) fn = nullptr;
        return fn;
    }
    static std::string& kernelName() {
        static std::string n;
        return n;
    }
    static std::map<cl_uint, float>& values() {
        static std::map<cl_uint, float> v;
        return v;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static cl_int CL_API_CALL setArg(cl_kernel k, cl_uint index, size_t size, const void* value) {
        if (size == sizeof(float) && value != nullptr) {
            char name[64] = {};
            ubo::OpenclSymbols::getInstance().clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name,
                                                              nullptr);
            if (kernelName() == name) {
                float f = 0;
                std::memcpy(&f, value, sizeof(f));
                std::lock_guard<std::mutex> lock(mutex());
                values()[index] = f;
            }
        }
        return saved()(k, index, size, value);
    }
};

}  // namespace zbtest
