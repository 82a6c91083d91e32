/*
 * Creates an OpenCL image and a CPU view over one share buffer, so both sides work on the same
 * memory without a copy. mallocIONOn sizes and allocates the buffer through IonHelper, describes
 * it in a VImage, then picks the way to attach it to OpenCL by device type. The
 * cl_mem_ion_host_ptr keeps the descriptor and address that freeION later needs, on every device.
 * Between CPU and GPU use, callers run the sync functions, which act on Mali only.
 */
#include "runtime/bilta_utils.h"

#include <climits>
#include <cstring>

#include "kel/kel_debugger.h"
#include "runtime/IonHelper.h"
#include "runtime/exception.h"

namespace ubo {

namespace {

constexpr cl_mem_flags kQcomHostPtrFlags = CL_MEM_USE_HOST_PTR | CL_MEM_EXT_HOST_PTR_QCOM;  // 0x20000008

// Gives the buffer back and clears everything mallocION filled, so freeION finds nothing.
void dropION(int* fd, void** address, VImage* out, cl_mem_ion_host_ptr* ion,
             std::shared_ptr<cl::Image2D>* clImage) {
    // Must come before the clearing, since it needs both values. Its result is dropped because the
    // callers are already reporting a failure.
    IonHelper::getInstance().release(fd, address);
    *fd = -1;
    *address = nullptr;
    std::memset(out, 0, sizeof(*out));
    std::memset(ion, 0, sizeof(*ion));
    clImage->reset();
}

}  // namespace

bool stringEquals(const std::string& a, const char* b) {
    // Lengths are compared first, so a prefix never matches and memcmp stays inside both strings.
    const size_t length = std::strlen(b);
    return a.size() == length && std::memcmp(a.data(), b, length) == 0;
}

int mallocION(uint32_t width, uint32_t height, uint32_t format, cl_mem_flags flags, cl_channel_order order,
              cl_channel_type type, VImage* out, cl_mem_ion_host_ptr* ion, std::shared_ptr<cl::Image2D>* clImage,
              const std::string& tag, int reportedWidth) {
    OpenclContext* context = OpenclContext::getInstance("");
    return mallocIONOn(*context, context->device_info(), width, height, format, flags, order, type, out, ion,
                       clImage, tag, reportedWidth);
}

// Returns 0, 4 for an unsupported format or device, 5 for a size over INT_MAX or a null address,
// or the allocator's code. Failures while attaching to OpenCL are thrown, after the buffer has
// been given back. Errors found before the VImage is filled leave the outputs untouched.
int mallocIONOn(OpenclContext& context, const OpenclDeviceInfo& info, uint32_t width, uint32_t height,
                uint32_t format, cl_mem_flags flags, cl_channel_order order, cl_channel_type type, VImage* out,
                cl_mem_ion_host_ptr* ion, std::shared_ptr<cl::Image2D>* clImage, const std::string& tag,
                int reportedWidth) {
    // Rows are padded to a multiple of 64 pixels: width 100 gives 163 / 64 * 64 = 128, hence a
    // stride of 384 bytes for R8G8B8. Widening first keeps the + 63 from wrapping.
    const uint64_t aligned = (static_cast<uint64_t>(width) + 63) / 64 * 64;
    // -1 means report the real width. Another value changes only the width in the VImage and the
    // cl image; stride and buffer size still follow width.
    const uint64_t imageWidthPixels = reportedWidth == -1 ? width : static_cast<uint32_t>(reportedWidth);
    uint64_t bytesPerPixel = 0;
    uint64_t channels = 0;
    switch (format) {
        case kVIFormatR8G8B8:
            bytesPerPixel = 3;
            channels = 3;
            break;
        case kVIFormatGray:
            bytesPerPixel = 1;
            channels = 1;
            break;
        case kVIFormatRF32GF32BF32:
            bytesPerPixel = 12;
            channels = 3;
            break;
        default:
            BLOGE("unsupported image format! format 0x%x", format);
            return 4;
    }
    const uint64_t stride = aligned * bytesPerPixel;
    const uint64_t size = stride * height;
    if (size > static_cast<uint64_t>(INT_MAX)) {
        // The share-buffer call takes an int size.
        BLOGE("allocate ion buffer failed! Maybe no memory!");
        return 5;
    }

    int fd = -1;
    void* address = nullptr;
    const int ret = IonHelper::getInstance().allocate(static_cast<int>(size), &fd, &address, tag);
    if (ret != 0) {
        BLOGE("allocate ion buffer failed! ret %d", ret);
        return ret;
    }
    if (!address) {
        BLOGE("allocate ion buffer failed! Maybe no memory!");
        return 5;
    }

    std::memset(out, 0, sizeof(*out));
    out->format = format;
    out->width = static_cast<uint32_t>(imageWidthPixels);
    out->height = height;
    out->data[0] = static_cast<uint8_t*>(address);
    out->stride[0] = static_cast<int32_t>(stride);
    // The image is counted in channel values, not pixels: 100 pixels of R8G8B8 become 300 columns,
    // while the VImage still reports 100.
    const size_t imageWidth = static_cast<size_t>(imageWidthPixels * channels);
    const int rowPitch = static_cast<int>(stride);

    try {
        if (info.cpuDevice) {
            // No images over buffers here: the image is made over the mapping itself.
            *ion = cl_mem_ion_host_ptr{};
            // freeION needs these two fields, so they are filled even though this path does not
            // pass ion to OpenCL.
            ion->ion_filedesc = fd;
            ion->ion_hostptr = address;
            *clImage = context.allocateImage2D(imageWidth, height, order, type, flags | CL_MEM_USE_HOST_PTR,
                                               rowPitch, address);
            return 0;
        }
        std::shared_ptr<cl::Buffer> buffer;
        if (info.gpuType == kGpuAdreno) {
            *ion = cl_mem_ion_host_ptr{};
            // Here ion does double duty: it is the host pointer argument that describes the buffer
            // to the driver, and the record freeION uses.
            ion->ext_host_ptr.allocation_type = CL_MEM_ION_HOST_PTR_QCOM;
            ion->ext_host_ptr.host_cache_policy = CL_MEM_HOST_IOCOHERENT_QCOM;
            ion->ion_filedesc = fd;
            ion->ion_hostptr = address;
            buffer = context.allocateBuffer(static_cast<size_t>(size), flags | kQcomHostPtrFlags, ion);
        } else if (info.gpuType == kGpuMali) {
            *ion = cl_mem_ion_host_ptr{};
            ion->ion_filedesc = fd;
            ion->ion_hostptr = address;
            // The list ends with 0. The import takes the address of the descriptor, not the mapped
            // address.
            const cl_import_properties_arm properties[] = {CL_IMPORT_TYPE_ARM, CL_IMPORT_TYPE_DMA_BUF_ARM, 0};
            cl_int err = CL_SUCCESS;
            cl_mem imported = clImportMemoryARM(context.getContext()(), flags, properties, &fd,
                                                static_cast<size_t>(size), &err);
            // clImportMemoryARM is an optional entry point: without it the forwarder returns null
            // with CL_INVALID_OPERATION in err, which ends up here as an exception.
            if (err != CL_SUCCESS || !imported) {
                if (imported) clReleaseMemObject(imported);
                dropION(&fd, &address, out, ion, clImage);
                UBO_THROW(concatStr("clImportMemoryARM failed, err ", err));
            }
            buffer = context.wrapBuffer(imported);
        } else if (stringEquals(info.vendor, "Intel(R) Corporation")) {
            buffer = context.allocateBuffer(static_cast<size_t>(size), flags | CL_MEM_USE_HOST_PTR, address);
        } else {
            BLOGE("unsupported opencl DeviceType!");
            dropION(&fd, &address, out, ion, clImage);
            return 4;
        }
        *clImage = context.Buffer2Image2D(imageWidth, height, order, type, rowPitch, *buffer);
        // The Adreno and Mali branches have filled ion already; this covers the host pointer
        // branch.
        if (info.gpuType != kGpuAdreno && info.gpuType != kGpuMali) {
            *ion = cl_mem_ion_host_ptr{};
            ion->ion_filedesc = fd;
            ion->ion_hostptr = address;
        }
        return 0;
    } catch (...) {
        // A null address means the Mali branch has already given the buffer back, so it is not
        // released twice.
        if (address) dropION(&fd, &address, out, ion, clImage);
        throw;
    }
}

// A null ion_hostptr marks an empty record, which makes a repeated call return 0. Both records are
// cleared even when the release fails, so its code cannot be used to retry. The cl image is left
// to its owner.
int freeION(VImage* img, cl_mem_ion_host_ptr* ion) {
    if (!ion->ion_hostptr) return 0;
    const int ret = IonHelper::getInstance().release(&ion->ion_filedesc, &ion->ion_hostptr);
    std::memset(img, 0, sizeof(*img));
    ion->ion_hostptr = nullptr;
    return ret;
}

// Ends the CPU access period, so it belongs after CPU writes and before the GPU reads. Other GPU
// types return 0 without a call.
int syncCPU2DDROn(int32_t gpuType, int fd) {
    if (gpuType != kGpuMali) return 0;
    const int ret = IonHelper::getInstance().cpuSyncEnd(&fd);
    if (ret != 0) BLOGE("syncCPU2DDR failed! ret %d", ret);
    return ret;
}

// The counterpart, run before the CPU reads what the GPU wrote; it starts the period that
// syncCPU2DDROn ends.
int syncDDR2CPUOn(int32_t gpuType, int fd) {
    if (gpuType != kGpuMali) return 0;
    const int ret = IonHelper::getInstance().cpuSyncStart(&fd);
    if (ret != 0) BLOGE("syncDDR2CPU failed! ret %d", ret);
    return ret;
}

int syncCPU2DDR(int fd) { return syncCPU2DDROn(OpenclContext::getInstance("")->device_info().gpuType, fd); }

int syncDDR2CPU(int fd) { return syncDDR2CPUOn(OpenclContext::getInstance("")->device_info().gpuType, fd); }

}  // namespace ubo
