// Helpers shared by the per-face stages: step names and their failure logs, OpenCL image sizes,
// share-buffer images, the net geometry of a model record, tensor rows and binding, the luma
// re-resize, colour fix and read-back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "imgops/bilta_img_ops_opencl.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/bilta_utils.h"
#include "runtime/kel_image_ops.h"
#include "runtime/opencl_symbols.h"

namespace facestage {

inline std::string stepName(const char* step, const FaceItem& face) {
    return std::string(step) + "_" + std::to_string(face.index);
}

// The scope trace of a release step, or none when its name cannot be made: the release steps
// also run in the clean-up of a frame that an exhausted heap ended, and must release all the same.
class ReleaseTrace {
public:
    ReleaseTrace(const char* step, const FaceItem& face) {
        try {
            trace_.emplace(stepName(step, face));
        } catch (const std::bad_alloc&) {
            BLOGW("%s face[%d] runs without its trace: out of memory", step, face.index);
        }
    }

private:
    std::optional<kel::ScopeTrace> trace_;
};

// A step that finds an earlier failure of its stage: logs the field and returns its code.
inline int preFailed(const FaceItem& face, const char* field, int code) {
    BLOGE("face[%d] pre-processing failed, %s %d", face.index, field, code);
    return code;
}

// A failed operation of a step: the code into res (when given), logged and returned.
inline int stepFailed(const FaceItem& face, const char* what, int code, StageCode* res) {
    if (res) *res = code;
    BLOGE("%s face[%d] failed! ret %d", what, face.index, code);
    return code;
}

inline cl_command_queue queueOf() { return ubo::OpenclContext::getInstance(std::string())->getQueue()(); }

// Waits for everything on the context's queue: called before freeing images that queued work
// may still read or write. A failed wait is logged; the release goes on.
inline cl_int waitQueue() {
    const cl_int ret = clFinish(queueOf());
    if (ret != CL_SUCCESS) BLOGE("clFinish failed! ret %d", ret);
    return ret;
}

inline int32_t clWidth(const cl::Image2D& image) {
    size_t v = 0;
    clGetImageInfo(image(), CL_IMAGE_WIDTH, sizeof(v), &v, nullptr);
    return static_cast<int32_t>(v);
}

inline int32_t clHeight(const cl::Image2D& image) {
    size_t v = 0;
    clGetImageInfo(image(), CL_IMAGE_HEIGHT, sizeof(v), &v, nullptr);
    return static_cast<int32_t>(v);
}

inline std::shared_ptr<cl::Image2D> rwImage(int32_t w, int32_t h, cl_channel_order order,
                                            cl_channel_type type = CL_UNORM_INT8) {
    return createCLImage2D(static_cast<size_t>(w), static_cast<size_t>(h), order, type, CL_MEM_READ_WRITE, 0,
                           nullptr);
}

// Planes 0 and 1 of an NV12/NV21 view as OpenCL images over its own memory.
inline void planeViews(const VImage& view, cl_mem_flags flags, std::shared_ptr<cl::Image2D>* y,
                       std::shared_ptr<cl::Image2D>* uv) {
    *y = createCLImage2D(view.width, view.height, CL_R, CL_UNORM_INT8, flags | CL_MEM_USE_HOST_PTR, view.stride[0],
                         view.data[0]);
    *uv = createCLImage2D(view.width / 2, view.height / 2, CL_RG, CL_UNORM_INT8, flags | CL_MEM_USE_HOST_PTR,
                          view.stride[1], view.data[1]);
}

inline bool isAllocated(const IonImage& image) { return image.ion.ion_hostptr != nullptr; }

inline int freeImage(IonImage& image) {
    const int ret = ubo::freeION(&image.img, &image.ion);
    image.cl.reset();
    return ret;
}

inline int mallocImage(IonImage& image, int32_t w, int32_t h, uint32_t format, int32_t described, const char* tag) {
    const cl_channel_type type = format == kVIFormatRF32GF32BF32 ? CL_FLOAT : CL_UNSIGNED_INT8;
    return ubo::mallocION(static_cast<uint32_t>(w), static_cast<uint32_t>(h), format, CL_MEM_READ_WRITE, CL_R, type,
                          &image.img, &image.ion, &image.cl, tag, described);
}

// A grey mask whose unbuilt bytes read 0.
inline int mallocMask(IonImage& mask, int32_t w, int32_t h, const char* tag) {
    const int ret = mallocImage(mask, w, h, kVIFormatGray, -1, tag);
    if (ret == 0) std::memset(mask.img.data[0], 0, static_cast<size_t>(mask.img.stride[0]) * mask.img.height);
    return ret;
}

// The gain-map stage's five CPU images; an image never made is left as it is.
inline void deleteGainmapImages(kel::MemAlloctor* allocator, FaceItem& face) {
    for (VImage* img : {&face.gainmapFaceMask, &face.gainmapBlendMask, &face.gainmapFaceIn, &face.gainmapFaceBlur,
                        &face.gainmapFaceRotated}) {
        deleteImg(allocator, img);
    }
}

// Input and output sizes of a model record; paddings count as max(p, 0).
struct Geometry {
    int32_t W, H, inW;     // input buffer, described input width
    int32_t OW, OH, outW;  // output buffer, described output width
};

inline Geometry geometryOf(const ModelConfig& c) {
    Geometry g{};
    g.W = c.width;
    g.H = c.height;
    g.inW = c.width - std::max(c.inRPadding, 0);
    g.OW = c.outWidth >= 1 ? c.outWidth : c.width;
    g.OH = c.outHeight >= 1 ? c.outHeight : c.height;
    g.outW = g.OW - std::max(c.outRPadding, 0);
    return g;
}

inline bool quarterTurn(int32_t rotation) { return rotation == 90 || rotation == 270; }

// Packed RGB in the net's orientation to the YUV planes y and uv (width x height) of the
// frame's: converted, then turned by 360 - rotation when rotation is not 0; the codes ORed.
inline int rgbToFrameYuv(const cl::Image2D& rgb, int32_t rotation, int format, int32_t width, int32_t height,
                         cl::Image2D& y, cl::Image2D& uv) {
    if (rotation == 0) return ubo::rgb2yuvCL(rgb, y, uv, width, height, format, 0, 0);
    const int32_t tw = quarterTurn(rotation) ? height : width;
    const int32_t th = quarterTurn(rotation) ? width : height;
    const std::shared_ptr<cl::Image2D> turnedY = rwImage(tw, th, CL_R);
    const std::shared_ptr<cl::Image2D> turnedUV = rwImage(tw / 2, th / 2, CL_RG);
    int ret = ubo::rgb2yuvCL(rgb, *turnedY, *turnedUV, tw, th, format, 0, 0);
    ret |= ubo::rotateYUVRestrictAngleCL(*turnedY, *turnedUV, y, uv, width, height, 360 - rotation, 0, 0);
    return ret;
}

// The box on the destination: inside it, not empty, corners even.
inline bool boxInside(const int32_t box[4], const VImage& frame) {
    if (box[0] < 0 || box[1] < 0 || box[2] <= box[0] || box[3] <= box[1]) return false;
    if (box[2] > static_cast<int32_t>(frame.width) || box[3] > static_cast<int32_t>(frame.height)) return false;
    for (int i = 0; i < 4; ++i) {
        if (box[i] % 2 != 0) return false;
    }
    return true;
}

// The runner reads dense tensor rows: each of the n tensors must have the row pitch of the image
// of widths[i] pixels in format bound to it (share-buffer rows are rounded up to 64 pixels). 8 with
// a log naming nid and both sizes.
int checkTensorRows(const FaceItem& face, int32_t nid, const kel::ZDNNBuff* const tensors[], const int32_t widths[],
                    int n, uint32_t format);

// A bound tensor must fit the image it is bound to.
inline bool tensorFits(const kel::ZDNNBuff& t, const IonImage& image) {
    return int64_t(t.len) <= int64_t(image.img.stride[0]) * image.img.height;
}

// The bytes of one tensor row (width, padding included, times channels and element size).
inline int64_t tensorRowBytes(const kel::ZDNNBuff& b) {
    const int64_t rows = int64_t(b.n) * b.h;
    return rows > 0 ? int64_t(b.len) / rows : 0;
}

// The row pitch of a share-buffer image: the width rounded up to 64 pixels.
inline int64_t rowPitch(int32_t width, uint32_t format) {
    const int64_t bpp = format == kVIFormatRF32GF32BF32 ? 12 : (format == kVIFormatGray ? 1 : 3);
    return (int64_t(width) + 63) / 64 * 64 * bpp;
}

// src (a luma image) Lanczos-resized from its own size to w x h into a new image at *out.
inline int reresizeLuma(const cl::Image2D& src, int32_t w, int32_t h, std::shared_ptr<cl::Image2D>* out) {
    const int32_t srcW = clWidth(src);
    const int32_t srcH = clHeight(src);
    std::shared_ptr<cl::Image2D> tmp = rwImage(w, srcH, CL_R);
    *out = rwImage(w, h, CL_R);
    return ubo::resizeGrayUNormLanczosCL(src, *tmp, **out, srcW, srcH, w, h);
}

// The model's first input and output tensors onto in and out; false, nothing bound, when either
// is missing or does not fit its image.
inline bool bindInOut(NetModel& model, const IonImage& in, const IonImage& out) {
    std::vector<kel::ZDNNBuff>& ins = model.getIBuffs();
    std::vector<kel::ZDNNBuff>& outs = model.getOBuffs();
    if (ins.empty() || outs.empty() || !tensorFits(ins[0], in) || !tensorFits(outs[0], out)) return false;
    ins[0].fd = in.ion.ion_filedesc;
    ins[0].buff = in.ion.ion_hostptr;
    outs[0].fd = out.ion.ion_filedesc;
    outs[0].buff = out.ion.ion_hostptr;
    return true;
}

// Colour fix of image (RGB, width x height) against reference: 1 adain, 2 wavelet, 3 UV. A
// reference of another size (a net whose output size differs from its input) is resampled to the
// image's first. Returns that resize's code; the fix itself reports nothing.
inline int colourFix(int32_t mode, const char* prefix, cl::Image2D& image, const cl::Image2D& reference, int width,
                     int height, int format) {
    if (mode < 1 || mode > 3) return BILTA_OK;
    std::shared_ptr<cl::Image2D> sized;
    const int32_t refW = clWidth(reference) / 3, refH = clHeight(reference);
    if (refW != width || refH != height) {
        sized = rwImage(3 * width, height, CL_R, CL_UNSIGNED_INT8);
        const int ret = ubo::resizeRGBBilinearCL(reference, *sized, refW, refH, width, height);
        if (ret != BILTA_OK) {
            BLOGE("resizeRGBBilinearCL failed! ret %d", ret);
            return ret;
        }
    }
    const cl::Image2D& ref = sized ? *sized : reference;
    switch (mode) {
        case 1:
            BLOGD("%scolorFix adain", prefix);
            ubo::adainColorFixCL(image, ref, width, height);
            break;
        case 2:
            BLOGD("%scolorFix wavelet", prefix);
            ubo::WaveletCL(image, ref, width, height);
            break;
        default:
            BLOGD("%scolorFix UV", prefix);
            convertRgbYuvCL(image, ref, width, height, format);
            break;
    }
    return BILTA_OK;
}

// outY and outUV into planes 0 and 1 of the destination crop.
inline void readBack(const cl::Image2D& outY, const cl::Image2D& outUV, const VImage& crop) {
    kel::ScopeTrace trace("enqueueReadImage");
    ubo::OpenclContext* ctx = ubo::OpenclContext::getInstance(std::string());
    cl_command_queue queue = ctx->getQueue()();
    const size_t origin[3] = {0, 0, 0};
    const size_t regionY[3] = {crop.width, crop.height, 1};
    const size_t regionUV[3] = {static_cast<size_t>(crop.width / 2) * ctx->twoChannelScale(), crop.height / 2, 1};
    clEnqueueReadImage(queue, outY(), CL_FALSE, origin, regionY, crop.stride[0], 0, crop.data[0], 0, nullptr,
                       nullptr);
    clEnqueueReadImage(queue, outUV(), CL_TRUE, origin, regionUV, crop.stride[1], 0, crop.data[1], 0, nullptr,
                       nullptr);
}

// With dumps on, a luma and chroma pair of w x h read into an image of the frame's format and
// dumped under name.
inline void dumpPlanes(BiltaAlgo& algo, const std::string& name, const cl::Image2D& y, const cl::Image2D& uv,
                       int32_t w, int32_t h) {
    if (!algo.dumpEnabled()) return;
    ImageBuffer cpu(algo.memAllocator(), w, h, algo.srcImage().format);
    const VImage img = cpu.image();
    readBack(y, uv, img);
    algo.dumpImage(name, img, false);
}

}  // namespace facestage
