// Image helpers shared by the per-frame driver and the per-face stages.
#include <cmath>

#include "algo/bilta_algo.h"
#include "imgops/bilta_img_ops_opencl.h"
#include "kel/kel_debugger.h"

// Helpers that place, convert and allocate images for the frame and face stages. The crop copies
// no pixels: it offsets plane pointers and borrows the source's strides, so the view stays usable
// only while the source memory lives. The float conversion works row by row on the CPU, while the
// colour step runs on OpenCL images that it obtains through the allocation wrapper in between.
// None of the void functions reports failure to its caller; an unsupported crop format or a failed
// OpenCL conversion is just logged.
void cropImageView(const VImage& src, VImage& view, const int32_t rect[4]) {
    view.format = src.format;
    const int64_t left = rect[0];
    const int64_t top = rect[1];
    switch (src.format) {
        case kVIFormatNV12:
        case kVIFormatNV21:
            // Left and top must be even for the 4:2:0 formats, or luma and chroma drift apart.
            // With left 64, top 32 and both strides 1920, luma starts at 32 * 1920 + 64 = 61504
            // and chroma at 16 * 1920 + 64 = 30784.
            view.data[0] = src.data[0] + top * src.stride[0] + left;
            // One U,V pair per two luma columns: the byte offset of an even column is the column.
            view.data[1] = src.data[1] + (top / 2) * src.stride[1] + left;
            view.stride[0] = src.stride[0];
            view.stride[1] = src.stride[1];
            break;
        case kVIFormatR8G8B8:
            view.data[0] = src.data[0] + top * src.stride[0] + 3 * left;
            view.stride[0] = src.stride[0];
            break;
        case kVIFormatGray:
            view.data[0] = src.data[0] + top * src.stride[0] + left;
            view.stride[0] = src.stride[0];
            break;
        default:
            BLOGE("srcImg.format(%d) == dstImg.format(%d) but do not support", static_cast<int>(src.format),
                  static_cast<int>(src.format));
            return;
    }
    view.width = static_cast<uint32_t>(rect[2] - rect[0]);
    view.height = static_cast<uint32_t>(rect[3] - rect[1]);
}

void rgbFloatToU8(const VImage& src, VImage& dst) {
    const uint32_t values = src.width * 3;
    for (uint32_t y = 0; y < src.height; ++y) {
        // Strides count bytes, so the row address is formed on the byte pointer before the cast to
        // float.
        const float* in = reinterpret_cast<const float*>(src.data[0] + static_cast<int64_t>(y) * src.stride[0]);
        uint8_t* out = dst.data[0] + static_cast<int64_t>(y) * dst.stride[0];
        for (uint32_t x = 0; x < values; ++x) {
            // Maps -1..1 onto 0..255 and truncates: -1 gives 0, 0 gives 127, 1 gives 255.
            const float v = (in[x] + 1.f) * 127.5f;
            // NaN fails both comparisons and lands on 0.
            out[x] = v >= 255.f ? 255 : (v > 0.f ? static_cast<uint8_t>(v) : 0);
        }
    }
}

std::shared_ptr<cl::Image2D> createCLImage2D(size_t width, size_t height, cl_channel_order order,
                                             cl_channel_type type, cl_mem_flags flags, int rowPitch, void* hostPtr) {
    // The context exists once the algorithm is created, so the cache folder is not needed here.
    ubo::OpenclContext* context = ubo::OpenclContext::getInstance(std::string());
    return context->allocateImage2D(width, height, order, type, flags, rowPitch, hostPtr);
}

// Keeps the luma of image and takes the chroma of reference, writing the result back into image.
// If either forward conversion fails, the function returns before that write.
void convertRgbYuvCL(cl::Image2D& image, const cl::Image2D& reference, int width, int height, int format) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    std::shared_ptr<cl::Image2D> y1 = createCLImage2D(w, h, CL_R, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    std::shared_ptr<cl::Image2D> y2 = createCLImage2D(w, h, CL_R, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    // Chroma has half the luma size on both axes, with U and V as the two channels of one texel.
    std::shared_ptr<cl::Image2D> uv1 = createCLImage2D(w / 2, h / 2, CL_RG, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    std::shared_ptr<cl::Image2D> uv2 = createCLImage2D(w / 2, h / 2, CL_RG, CL_UNORM_INT8, CL_MEM_READ_WRITE, 0, nullptr);

    const int ret1 = ubo::rgb2yuvCL(image, *y1, *uv1, width, height, format, 0, 0);
    const int ret2 = ubo::rgb2yuvCL(reference, *y2, *uv2, width, height, format, 0, 0);
    if (ret1 != 0 || ret2 != 0) {
        BLOGE("rgb2yuvCL failed! ret %d", ret1 | ret2);
        return;
    }
    const int ret = ubo::yuv2rgbCL(*y1, *uv2, image, width, height, format);
    if (ret != 0) BLOGE("yuv2rgbCL failed! ret %d", ret);
}
