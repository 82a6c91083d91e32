// ION images: a share buffer seen by the CPU as a VImage and by OpenCL as a 2-D image, and the
// cache maintenance around CPU access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/opencl_context.h"
#include "vimage.h"

namespace ubo {

// Makes one share buffer for a R8G8B8, Gray or RF32GF32BF32 image of width x height (rows of
// width rounded up to 64 pixels), fills out, ion and *clImage. reportedWidth -1: width.
// Returns 0; 4 for another format or GPU; 5 when no buffer; the allocator's code when it
// refuses. OpenCL failures throw ubo::Error. On every failure the buffer is released again
// and out and ion are left cleared.
int mallocION(uint32_t width, uint32_t height, uint32_t format, cl_mem_flags flags, cl_channel_order order,
              cl_channel_type type, VImage* out, cl_mem_ion_host_ptr* ion, std::shared_ptr<cl::Image2D>* clImage,
              const std::string& tag, int reportedWidth = -1);
// The same on the given context as if its device were described by info.
int mallocIONOn(OpenclContext& context, const OpenclDeviceInfo& info, uint32_t width, uint32_t height,
                uint32_t format, cl_mem_flags flags, cl_channel_order order, cl_channel_type type, VImage* out,
                cl_mem_ion_host_ptr* ion, std::shared_ptr<cl::Image2D>* clImage, const std::string& tag,
                int reportedWidth = -1);

// Releases the buffer when ion holds an address, zeroing img and the address; else 0.
int freeION(VImage* img, cl_mem_ion_host_ptr* ion);

// Cache maintenance; only a Mali GPU needs it, elsewhere 0 at once.
int syncCPU2DDR(int fd);  // after CPU writes that the device reads
int syncDDR2CPU(int fd);  // before CPU reads of what the device wrote
int syncCPU2DDROn(int32_t gpuType, int fd);
int syncDDR2CPUOn(int32_t gpuType, int fd);

bool stringEquals(const std::string& a, const char* b);

// A u64 word and an owned byte array, both zero when made.
struct ArrayHolder {
    ArrayHolder() = default;
    ~ArrayHolder() { delete[] data; }
    ArrayHolder(const ArrayHolder&) = delete;
    ArrayHolder& operator=(const ArrayHolder&) = delete;

    uint64_t value = 0;
    uint8_t* data = nullptr;
};

}  // namespace ubo
