/*
 * Runs the image kernels on the GPU through one shared map from kernel name to kernel object.
 * createBuiltinKernels must fill the map first; a launcher whose kernel is absent returns
 * kLaunchMissingKernel. Each launcher lists its arguments in the kernel's parameter order and goes
 * through runKernelLocked, which binds, enqueues and, if asked, waits. Arguments are state of the
 * shared kernel object, so the map mutex is held from lookup to enqueue. Launchers that do not
 * wait return once the work is queued, so kLaunchOk from them does not mean that the output is
 * ready.
 */
#include "imgops/bilta_img_ops_opencl.h"

#include <memory>
#include <mutex>

#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/exception.h"
#include "runtime/kernel_map.h"
#include "vimage.h"

namespace ubo {

namespace {

// One kernel argument as clSetKernelArg takes it: images and buffers as their handle.
struct KernelArg {
    // The constructors are implicit so that launchers can pass plain brace lists. Only addresses
    // are stored: the image, buffer or number must live until clSetKernelArg has copied it, which
    // holds for parameters, locals and temporaries of the launching expression.
    KernelArg(const cl::Image2D& image) : size(sizeof(cl_mem)), value(&image()) {}
    KernelArg(const cl::Buffer& buffer) : size(sizeof(cl_mem)), value(&buffer()) {}
    KernelArg(const int& v) : size(sizeof(cl_int)), value(&v) {}
    KernelArg(const float& v) : size(sizeof(cl_float)), value(&v) {}
    KernelArg(const cl_float4& v) : size(sizeof(cl_float4)), value(&v) {}
    KernelArg(const cl_int8& v) : size(sizeof(cl_int8)), value(&v) {}

    size_t size;
    const void* value;
};

// Work-group size of all the launches here. adainColorFixCL also uses it as the global size, which
// makes a single group.
const std::vector<int> kLocal32x32 = {32, 32};

// Looks the kernel up, binds args in order, enqueues and optionally waits. The caller holds
// the kernel map mutex; line is the launcher's line for the missing-kernel message.
int runKernelLocked(const char* name, int line, const std::vector<int>& global, const std::vector<int>& local,
                    bool finish, const std::vector<KernelArg>& args) {
    KernelMap& map = getKernelMap();
    auto found = map.find(name);
    // The names are plain string keys, so a launcher's spelling that differs from the one in
    // builtinKernels ends here.
    if (found == map.end()) {
        kel::Default::logger(6, "KEL_BILTA", "[%s:%d] can not find kernel name: %s, line: %d",
                             kel::fileBaseName(__FILE__), line, name, line);
        return kLaunchMissingKernel;
    }
    cl::Kernel kernel = found->second;  // retained until the end of the launch
    cl_uint index = 0;
    // The index follows the list order, so reordering a launcher's list rebinds the kernel's
    // parameters. After a failure nothing is enqueued, and the next launch sets its arguments
    // again from index 0.
    for (const KernelArg& arg : args) {
        const cl_int err = clSetKernelArg(kernel(), index, arg.size, arg.value);
        if (err != CL_SUCCESS) {
            BLOGE("clSetKernelArg failed, kernel %s arg %u err %d, line: %d", name, index, err, line);
            return kLaunchFailed;
        }
        ++index;
    }
    OpenclContext* ctx = OpenclContext::getInstance("");
    // Turns the runtime's Error exception into a return code, so callers have one way to see a
    // failed launch.
    try {
        ctx->enqueueKernel2D(kernel, global, local, nullptr);
    } catch (const Error& e) {
        BLOGE("kernel %s not enqueued, line: %d: %s", name, line, e.what());
        return kLaunchFailed;
    }
    // clFinish waits for the whole queue, not just this kernel. The caller's mutex stays locked
    // meanwhile, so other launches wait as well.
    if (finish) {
        const cl_int err = clFinish(ctx->getQueue()());
        if (err != CL_SUCCESS) {
            BLOGE("clFinish after kernel %s failed, err %d, line: %d", name, err, line);
            return kLaunchFailed;
        }
    }
    return kLaunchOk;
}

// One launch of the launch frame: sizes first, then the lock from lookup to enqueue (and wait).
int launchKernel(const char* name, int line, int gx, int gy, bool finish, const std::vector<KernelArg>& args) {
    const std::vector<int> global = {gx, gy};
    const std::vector<int> local = kLocal32x32;
    std::lock_guard<std::mutex> lock(getKernelMapMutex());
    return runKernelLocked(name, line, global, local, finish, args);
}

// Packs eight integers into one int8 argument. The kernels read them by position, so the order
// here is part of their interface.
cl_int8 makeRegion(int width, int height, int widthBig, int heightBig, int left, int right, int top, int bottom) {
    cl_int8 region;
    region.s[0] = width;
    region.s[1] = height;
    region.s[2] = widthBig;
    region.s[3] = heightBig;
    region.s[4] = left;
    region.s[5] = right;
    region.s[6] = top;
    region.s[7] = bottom;
    return region;
}

bool isNv12OrNv21(int format) { return format == kVIFormatNV12 || format == kVIFormatNV21; }

// Quarter turns of the rotation launchers; kernels are named in this order.
enum Turn { kTurnInvalid = -1, kTurn90 = 0, kTurn180 = 1, kTurn270 = 2 };

// Maps equal turns to one value, so -270 is the same as 90 and -90 the same as 270. The result
// indexes the launchers' name arrays; any other angle, 0 and 360 included, is invalid.
Turn turnOf(int angle) {
    switch (angle) {
        case 90:
        case -270:
            return kTurn90;
        case 180:
        case -180:
            return kTurn180;
        case 270:
        case -90:
            return kTurn270;
        default:
            return kTurnInvalid;
    }
}

// The images, then (outW) for a quarter turn clockwise, (outW, outH) for a half turn, (outH)
// for a quarter turn counter-clockwise, then the offsets.
int rotateImages(const char* const kernels[3], Turn turn, int line, const std::vector<KernelArg>& images, int outW,
                 int outH, int dstOffsetX, int dstOffsetY) {
    const std::vector<int> global = {outW, outH};
    const std::vector<int> local = kLocal32x32;
    // Copies the list to append to it; the entries still point at the caller's images. The sizes
    // and offsets added below are this function's own parameters, which live until the launch
    // returns.
    std::vector<KernelArg> args(images);
    if (turn != kTurn270) args.emplace_back(outW);
    if (turn != kTurn90) args.emplace_back(outH);
    args.emplace_back(dstOffsetX);
    args.emplace_back(dstOffsetY);
    std::lock_guard<std::mutex> lock(getKernelMapMutex());
    // turn must be valid, as kTurnInvalid would index before the array; each rotation launcher
    // checks it first.
    return runKernelLocked(kernels[turn], line, global, local, false, args);
}

}  // namespace

// Pairs of program and kernel name. The table is a local static, built once on first use with
// initialisation that C++ makes thread-safe, and the returned reference stays valid until the
// program ends.
const std::vector<BuiltinKernel>& builtinKernels() {
    static const std::vector<BuiltinKernel> kernels = {
        {"resize", "resizeNV21"},
        {"resize", "resizeNV212YUV444"},
        {"resize", "resizeGray"},
        {"resize", "resizeRGB"},
        {"resize", "resizeLanczosNV21CL"},
        {"resize", "lanczosHorizontalGrayUNorm"},
        {"resize", "lanczosVerticalGrayUNorm"},
        {"resize", "lanczosHorizontalRUint82GrayUNorm"},
        {"resize", "lanczosHorizontal"},
        {"resize", "lanczosVertical"},
        {"resize", "lanczosHorizontalUNormYUV4202YUV444"},
        {"resize", "lanczosVerticalUNormYUV4202YUV444"},
        {"rotate", "rotate_yuv_90"},
        {"rotate", "rotate_yuv_180"},
        {"rotate", "rotate_yuv_270"},
        {"rotate", "rotate_yuv444_90"},
        {"rotate", "rotate_yuv444_180"},
        {"rotate", "rotate_yuv444_270"},
        {"rotate", "rotate_gray_90"},
        {"rotate", "rotate_gray_180"},
        {"rotate", "rotate_gray_270"},
        {"convert", "yuv2rgbNV21"},
        {"convert", "yuv2rgbNV12"},
        {"convert", "yuv4442yuv420"},
        {"convert", "yuv4442rgbNV21"},
        {"convert", "yuv4442rgbNV12"},
        {"convert", "rgb2yuvNV21"},
        {"convert", "rgb2yuvNV12"},
        {"convert", "rgb8882rgbF32"},
        {"convert", "rgbF322rgb888"},
        {"convert", "getBodyNetIn"},
        {"blend", "faceBlend"},
        {"blend", "struBlend"},
        {"blend", "skinBlend"},
        {"blend", "faceBlendHD"},
        {"blend", "hairBlend"},
        {"blend", "bodyBlend"},
        {"blend", "moleAreaDespotBlend"},
        {"detail", "addDetail"},
        {"detail", "addDetailLanczos"},
        {"addNormlization", "calcMeanAndVar"},
        {"addNormlization", "addNormlization"},
        {"addNormlization", "imageNormalization"},
        {"wavelet", "waveletBlurAddSub_C3"},
        {"wavelet", "waveletBlurAddSubHigh0_C3"},
        {"wavelet", "waveletBlurAddSubHigh1_C3"},
        {"wavelet", "waveletAdd_C3"},
    };
    return kernels;
}

// Can be called again: kernels already in the map are kept and only absent ones are created.
// Returns 0, or 6 when an insertion is refused. The lock covers the whole loop, so launches wait
// until the set is complete.
int createBuiltinKernels(OpenclContext* ctx) {
    std::lock_guard<std::mutex> lock(getKernelMapMutex());
    KernelMap& map = getKernelMap();
    for (const BuiltinKernel& entry : builtinKernels()) {
        if (map.find(entry.kernel) != map.end()) {
            BLOGD("kernel exist: %s", entry.kernel);
            continue;
        }
        cl::Kernel kernel = ctx->createKernel(entry.program, entry.kernel);
        // The lookup above ran under the same lock, so the key is expected to be new here.
        const auto result = map.emplace(entry.kernel, kernel);
        if (!result.second) {
            BLOGE("createKernel failed, line: %d, result.second: %d", __LINE__, 0);
            return 6;
        }
    }
    return 0;
}

// ---- Blends ----

int faceBlendCL(cl::Image2D& dst, const cl::Image2D& hd, const cl::Image2D& des, const cl::Image2D& ref,
                const cl::Image2D& ref100, const cl::Image2D& fiveSense, const cl::Image2D& faceSkin,
                const cl::Image2D& silkworm, const cl::Image2D& faceHair, int width, int height,
                const cl_float4& rate0, const cl_float4& rate1, const cl_float4& rate2, const cl_float4& rate3,
                const cl_float4& rate4) {
    return launchKernel("faceBlend", __LINE__, width, height, false,
                        {hd, des, ref, ref100, fiveSense, faceSkin, silkworm, faceHair, dst, rate0, rate1, rate2,
                         rate3, rate4});
}

// Updates the skin planes in place. They are bound at 0 and 1 and again at 7 and 8, since an
// OpenCL image parameter is usually either read-only or write-only. Waits for the result.
int skinBlendWithFaceCL(cl::Image2D& skinY, cl::Image2D& skinUV, const cl::Image2D& srcY, const cl::Image2D& srcUV,
                        const cl::Image2D& softenY, const cl::Image2D& softenUV, const cl::Image2D& mask, int width,
                        int height, int widthBig, int heightBig, int left, int right, int top, int bottom,
                        int rate) {
    kel::ScopeTrace trace("skinBlend");
    const cl_int8 region = makeRegion(width, height, widthBig, heightBig, left, right, top, bottom);
    return launchKernel("skinBlend", __LINE__, width, height, true,
                        {skinY, skinUV, srcY, srcUV, softenY, softenUV, mask, skinY, skinUV, region, rate});
}

// Works in place like skinBlendWithFaceCL, with the source planes at 0 and 1 and again at 5 and 6,
// but returns without waiting.
int hairBlendCL(cl::Image2D& srcY, cl::Image2D& srcUV, const cl::Image2D& hairY, const cl::Image2D& hairUV,
                const cl::Image2D& mask, int width, int height, int widthBig, int heightBig, int left, int right,
                int top, int bottom, int rate) {
    const cl_int8 region = makeRegion(width, height, widthBig, heightBig, left, right, top, bottom);
    return launchKernel("hairBlend", __LINE__, width, height, false,
                        {srcY, srcUV, hairY, hairUV, mask, srcY, srcUV, region, rate});
}

// Blends the Y plane alone, bound at 0 and again at 3; no chroma image is passed.
int bodyBlendCL(cl::Image2D& srcY, const cl::Image2D& bodyY, const cl::Image2D& mask, int width, int height,
                int widthBig, int heightBig, int left, int right, int top, int bottom, int rate) {
    const cl_int8 region = makeRegion(width, height, widthBig, heightBig, left, right, top, bottom);
    return launchKernel("bodyBlend", __LINE__, width, height, false, {srcY, bodyY, mask, srcY, region, rate});
}

int faceBlendHDCL(cl::Image2D& dst, const cl::Image2D& hd0, const cl::Image2D& hd1, const cl::Image2D& mask, int width,
                  int height) {
    kel::ScopeTrace trace("faceBlendHDCL");
    return launchKernel("faceBlendHD", __LINE__, width, height, true, {hd0, hd1, mask, dst});
}

// Here dst is an input despite its name, and the result goes to out.
int moleAreaDespotBlendCL(const cl::Image2D& dst, const cl::Image2D& des, const cl::Image2D& moleMask,
                          cl::Image2D& out, int width, int height, float globalRatio) {
    kel::ScopeTrace trace("moleAreaDespotBlendCL");
    return launchKernel("moleAreaDespotBlend", __LINE__, width, height, true, {dst, des, moleMask, out, globalRatio});
}

int getBodyNetInCL(const cl::Image2D& src, const cl::Image2D& mask, cl::Image2D& dst, int width, int height) {
    return launchKernel("getBodyNetIn", __LINE__, width, height, false, {src, mask, dst});
}

// ---- Resizes and rotations ----

int resizeYUVBilinearCL(const cl::Image2D& srcY, const cl::Image2D& srcUV, cl::Image2D& dstY, cl::Image2D& dstUV,
                        int srcW, int srcH, int dstW, int dstH) {
    // Source pixels per output pixel: 1920 to 960 gives 2.0. The output size must not be zero.
    const float factorX = static_cast<float>(srcW) / static_cast<float>(dstW);
    const float factorY = static_cast<float>(srcH) / static_cast<float>(dstH);
    return launchKernel("resizeNV21", __LINE__, dstW, dstH, false, {srcY, srcUV, dstY, dstUV, factorX, factorY});
}

// Passes the four sizes as integers where resizeYUVBilinearCL passes two ratios, so the two
// kernels' argument lists are not interchangeable.
int resizeNV212YUV444BilinearCL(const cl::Image2D& srcY, const cl::Image2D& srcUV, cl::Image2D& dstY,
                                cl::Image2D& dstUV444, int srcW, int srcH, int dstW, int dstH) {
    return launchKernel("resizeNV212YUV444", __LINE__, dstW, dstH, false,
                        {srcY, srcUV, dstY, dstUV444, srcW, srcH, dstW, dstH});
}

int resizeGrayBilinearCL(const cl::Image2D& src, cl::Image2D& dst, int srcW, int srcH, int dstW, int dstH) {
    const float factorX = static_cast<float>(srcW) / static_cast<float>(dstW);
    const float factorY = static_cast<float>(srcH) / static_cast<float>(dstH);
    return launchKernel("resizeGray", __LINE__, dstW, dstH, false, {src, dst, factorX, factorY});
}

// The global size counts whole pixels, unlike the 3 * width of the float conversions further down.
int resizeRGBBilinearCL(const cl::Image2D& src, cl::Image2D& dst, int srcW, int srcH, int dstW, int dstH) {
    return launchKernel("resizeRGB", __LINE__, dstW, dstH, false, {src, dst, srcW, srcH, dstW, dstH});
}

// Resizes in two passes, first the width and then the height. For 1920x1080 to 960x540 the first
// covers 960x1080 and the second 960x540, so the temporary images need dstW columns and srcH rows.
int resizeNV212YUV444LanczosCL(const cl::Image2D& srcY, const cl::Image2D& srcUV, cl::Image2D& tmpY,
                               cl::Image2D& tmpUV444, cl::Image2D& dstY, cl::Image2D& dstUV444, int srcW, int srcH,
                               int dstW, int dstH) {
    const int ret = launchKernel("lanczosHorizontalUNormYUV4202YUV444", __LINE__, dstW, srcH, true,
                                 {srcY, srcUV, tmpY, tmpUV444, srcW, dstW});
    // Without the horizontal result the temporaries hold nothing usable, so the vertical pass is
    // not started.
    if (ret != kLaunchOk) return ret;
    return launchKernel("lanczosVerticalUNormYUV4202YUV444", __LINE__, dstW, dstH, true,
                        {tmpY, tmpUV444, dstY, dstUV444, srcH, dstH});
}

int resizeRGBLanczosCL(const cl::Image2D& src, cl::Image2D& tmp, cl::Image2D& dst, int srcW, int srcH, int dstW,
                       int dstH) {
    kel::ScopeTrace trace("resizeRGBLanczosCL");
    {
        kel::ScopeTrace pass("lanczosHorizontal");
        const int ret = launchKernel("lanczosHorizontal", __LINE__, dstW, srcH, true, {src, tmp, srcW, dstW});
        if (ret != kLaunchOk) return ret;
    }
    kel::ScopeTrace pass("lanczosVertical");
    return launchKernel("lanczosVertical", __LINE__, dstW, dstH, true, {tmp, dst, srcH, dstH});
}

// Only the horizontal kernel differs from resizeGrayUNormLanczosCL; the vertical one is shared
// because tmp has the same kind of content by then. Neither pass waits, so both are merely queued
// on return.
int resizeRUInt82GrayUNormLanczosCL(const cl::Image2D& src, cl::Image2D& tmp, cl::Image2D& dst, int srcW, int srcH,
                                    int dstW, int dstH) {
    const int ret =
        launchKernel("lanczosHorizontalRUint82GrayUNorm", __LINE__, dstW, srcH, false, {src, tmp, srcW, dstW});
    if (ret != kLaunchOk) return ret;
    return launchKernel("lanczosVerticalGrayUNorm", __LINE__, dstW, dstH, false, {tmp, dst, srcH, dstH});
}

// Same two passes and the same tmp size, dstW by srcH, but each launch waits, so dst is complete
// when this returns kLaunchOk.
int resizeGrayUNormLanczosCL(const cl::Image2D& src, cl::Image2D& tmp, cl::Image2D& dst, int srcW, int srcH,
                             int dstW, int dstH) {
    kel::ScopeTrace trace("resizeGrayUNormLanczosCL");
    {
        kel::ScopeTrace pass("lanczosHorizontalGrayUNorm");
        const int ret =
            launchKernel("lanczosHorizontalGrayUNorm", __LINE__, dstW, srcH, true, {src, tmp, srcW, dstW});
        if (ret != kLaunchOk) return ret;
    }
    kel::ScopeTrace pass("lanczosVerticalGrayUNorm");
    return launchKernel("lanczosVerticalGrayUNorm", __LINE__, dstW, dstH, true, {tmp, dst, srcH, dstH});
}

int rotateYUVRestrictAngleCL(const cl::Image2D& srcY, const cl::Image2D& srcUV, cl::Image2D& dstY,
                             cl::Image2D& dstUV, int outW, int outH, int angle, int dstOffsetX, int dstOffsetY) {
    static const char* const kernels[3] = {"rotate_yuv_90", "rotate_yuv_180", "rotate_yuv_270"};
    // The angle is resolved before any launch, since the result picks the kernel name. An angle of
    // -90 selects rotate_yuv_270, which takes the four images, outH and the two offsets.
    const Turn turn = turnOf(angle);
    BILTA_CHECK_RET(turn != kTurnInvalid, kLaunchBadArgument);
    return rotateImages(kernels, turn, __LINE__, {srcY, srcUV, dstY, dstUV}, outW, outH, dstOffsetX, dstOffsetY);
}

// Same argument rules as rotateYUVRestrictAngleCL; only the kernels differ, being the ones for
// chroma stored at full resolution.
int rotateYUV444RestrictAngleCL(const cl::Image2D& srcY, const cl::Image2D& srcUV444, cl::Image2D& dstY,
                                cl::Image2D& dstUV444, int outW, int outH, int angle, int dstOffsetX,
                                int dstOffsetY) {
    static const char* const kernels[3] = {"rotate_yuv444_90", "rotate_yuv444_180", "rotate_yuv444_270"};
    const Turn turn = turnOf(angle);
    BILTA_CHECK_RET(turn != kTurnInvalid, kLaunchBadArgument);
    return rotateImages(kernels, turn, __LINE__, {srcY, srcUV444, dstY, dstUV444}, outW, outH, dstOffsetX,
                        dstOffsetY);
}

// With two images instead of four, the size arguments start at index 2 rather than 4.
int rotateGrayRestrictAngleCL(const cl::Image2D& src, cl::Image2D& dst, int outW, int outH, int angle,
                              int dstOffsetX, int dstOffsetY) {
    static const char* const kernels[3] = {"rotate_gray_90", "rotate_gray_180", "rotate_gray_270"};
    const Turn turn = turnOf(angle);
    BILTA_CHECK_RET(turn != kTurnInvalid, kLaunchBadArgument);
    return rotateImages(kernels, turn, __LINE__, {src, dst}, outW, outH, dstOffsetX, dstOffsetY);
}

// ---- Colour conversions ----

int yuv2rgbCL(const cl::Image2D& srcY, const cl::Image2D& srcUV, cl::Image2D& dst, int width, int height,
              int format) {
    // The check comes first because the choice below is two-way and would treat any other format
    // as NV21.
    BILTA_CHECK_RET(isNv12OrNv21(format), kLaunchBadArgument);
    const char* kernel = format == kVIFormatNV12 ? "yuv2rgbNV12" : "yuv2rgbNV21";
    // One work item covers two columns and two rows: 1920x1080 launches 960x540. The halving is
    // exact only for even sizes.
    return launchKernel(kernel, __LINE__, width / 2, height / 2, false, {srcY, srcUV, dst});
}

int yuv4442rgbCL(const cl::Image2D& srcY, const cl::Image2D& srcUV444, cl::Image2D& dst, int width, int height,
                 int format) {
    BILTA_CHECK_RET(isNv12OrNv21(format), kLaunchBadArgument);
    const char* kernel = format == kVIFormatNV12 ? "yuv4442rgbNV12" : "yuv4442rgbNV21";
    // The chroma has full resolution here, so there is one work item per pixel and no halving.
    return launchKernel(kernel, __LINE__, width, height, false, {srcY, srcUV444, dst});
}

// width and height go to the launch as they are; unlike yuv2rgbCL, nothing is halved here, so the
// caller gives the grid the kernel is to run on.
int yuv4442yuv420CL(const cl::Image2D& srcUV444, cl::Image2D& dstUV, int width, int height) {
    return launchKernel("yuv4442yuv420", __LINE__, width, height, false, {srcUV444, dstUV});
}

int rgb2yuvCL(const cl::Image2D& src, cl::Image2D& dstY, cl::Image2D& dstUV, int width, int height, int format,
              int dstOffsetX, int dstOffsetY) {
    BILTA_CHECK_RET(isNv12OrNv21(format), kLaunchBadArgument);
    const char* kernel = format == kVIFormatNV12 ? "rgb2yuvNV12" : "rgb2yuvNV21";
    // Runs on the same halved grid as yuv2rgbCL; the offsets are handed to the kernel unchanged.
    return launchKernel(kernel, __LINE__, width / 2, height / 2, false, {src, dstY, dstUV, dstOffsetX, dstOffsetY});
}

int rgb8882rgbF32CL(const cl::Image2D& src, cl::Image2D& dst, int width, int height) {
    // One work item per colour value rather than per pixel: a width of 640 launches 1920 columns.
    return launchKernel("rgb8882rgbF32", __LINE__, 3 * width, height, false, {src, dst});
}

// The reverse of rgb8882rgbF32CL on the same grid of 3 * width, but it waits, so dst can be read
// on return.
int rgbF322rgb888CL(const cl::Image2D& src, cl::Image2D& dst, int width, int height) {
    return launchKernel("rgbF322rgb888", __LINE__, 3 * width, height, true, {src, dst});
}

// ---- Detail, normalisation and wavelet ----

int addDetailCL(const cl::Image2D& src, const cl::Image2D& resized, const cl::Image2D& mask, cl::Image2D& dst,
                int width, int height, int resizedWidth, int resizedHeight) {
    // The ratio leads from an output pixel to the resized image: a resized width of 512 for an
    // output of 1024 gives 0.5. dst is bound twice, at 3 and 4.
    const float factorX = static_cast<float>(resizedWidth) / static_cast<float>(width);
    const float factorY = static_cast<float>(resizedHeight) / static_cast<float>(height);
    return launchKernel("addDetail", __LINE__, width, height, false,
                        {src, resized, mask, dst, dst, factorX, factorY});
}

// Takes no ratios, in contrast to addDetailCL, and waits for the result. dst is again bound at 3
// and 4.
int addDetailLanczosCL(const cl::Image2D& src, const cl::Image2D& reresized, const cl::Image2D& mask,
                       cl::Image2D& dst, int width, int height) {
    kel::ScopeTrace trace("addDetailLanczos");
    return launchKernel("addDetailLanczos", __LINE__, width, height, true, {src, reresized, mask, dst, dst});
}

// Computes mean and deviation of both images into four small buffers, then hands them to a pass
// that rewrites image in place. That last pass is only queued on return.
int adainColorFixCL(cl::Image2D& image, const cl::Image2D& reference, int width, int height) {
    OpenclContext* ctx = OpenclContext::getInstance("");
    // Three floats per statistic, one for each colour channel.
    const size_t statBytes = 3 * sizeof(float);
    std::shared_ptr<cl::Buffer> imageMean = ctx->allocateBuffer(statBytes, CL_MEM_READ_WRITE, nullptr);
    std::shared_ptr<cl::Buffer> imageStd = ctx->allocateBuffer(statBytes, CL_MEM_READ_WRITE, nullptr);
    std::shared_ptr<cl::Buffer> referenceMean = ctx->allocateBuffer(statBytes, CL_MEM_READ_WRITE, nullptr);
    std::shared_ptr<cl::Buffer> referenceStd = ctx->allocateBuffer(statBytes, CL_MEM_READ_WRITE, nullptr);

    // Both statistics passes in one work group each, under one lock: the second rebinds the
    // arguments of the same kernel object.
    const std::vector<int> group = kLocal32x32;
    int ret = kLaunchOk;
    {
        // launchKernel would lock this mutex a second time, so the passes call runKernelLocked
        // directly. The block ends before addNormlization is launched, because launchKernel takes
        // the lock itself.
        std::lock_guard<std::mutex> lock(getKernelMapMutex());
        ret = runKernelLocked("calcMeanAndVar", __LINE__, group, group, false,
                              {image, *imageMean, *imageStd, width, height});
        if (ret == kLaunchOk) {
            ret = runKernelLocked("calcMeanAndVar", __LINE__, group, group, false,
                                  {reference, *referenceMean, *referenceStd, width, height});
        }
    }
    if (ret != kLaunchOk) return ret;
    // Binds image as both the first and second argument, then the image's own statistics before
    // the reference's. Swapping the pairs would reverse the direction of the correction.
    return launchKernel("addNormlization", __LINE__, width, height, false,
                        {image, image, *imageMean, *imageStd, *referenceMean, *referenceStd});
}

// The grid has one work item per colour value, as in rgb8882rgbF32CL. srcIn is bound once and
// image twice, at 1 and 2.
int imageNormalizationCL(cl::Image2D& image, const cl::Image2D& srcIn, int width, int height, float scale,
                         float zeroPoint) {
    return launchKernel("imageNormalization", __LINE__, 3 * width, height, false,
                        {srcIn, image, image, scale, zeroPoint});
}

// Combines the fine detail of image with the coarse colour of reference and stores the sum in
// image. Each launch waits, because the next one reads what it wrote. image is bound as the output
// only in the last launch, after both decompositions have succeeded.
int WaveletCL(cl::Image2D& image, const cl::Image2D& reference, int width, int height) {
    kel::ScopeTrace trace("WaveletCL");
    OpenclContext* ctx = OpenclContext::getInstance("");
    // The work images keep the three colour values of a pixel in three single-channel columns.
    const size_t columns = 3 * static_cast<size_t>(width);
    const size_t rows = static_cast<size_t>(height);
    // The detail sum is made of differences, which can be negative and exceed a byte, hence signed
    // 32-bit texels where the blurred images use 8 bits.
    std::shared_ptr<cl::Image2D> band =
        ctx->allocateImage2D(columns, rows, CL_R, CL_SIGNED_INT32, CL_MEM_READ_WRITE, 0, nullptr);
    std::shared_ptr<cl::Image2D> a =
        ctx->allocateImage2D(columns, rows, CL_R, CL_UNSIGNED_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    std::shared_ptr<cl::Image2D> b =
        ctx->allocateImage2D(columns, rows, CL_R, CL_UNSIGNED_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    std::shared_ptr<cl::Image2D> c =
        ctx->allocateImage2D(columns, rows, CL_R, CL_UNSIGNED_INT8, CL_MEM_READ_WRITE, 0, nullptr);
    std::shared_ptr<cl::Image2D> d =
        ctx->allocateImage2D(columns, rows, CL_R, CL_UNSIGNED_INT8, CL_MEM_READ_WRITE, 0, nullptr);

    // Borrowed pointers for one blur pass; the shared pointers above keep the images alive while
    // the passes run.
    struct Level {
        const cl::Image2D* src;
        const cl::Image2D* dst;
        int radius;
    };

    // The reference's fifth low band, ping-ponging between C and D; it ends in C.
    int referenceRet = kLaunchOk;
    {
        kel::ScopeTrace decomposition("waveletDecomposition");
        // The radius doubles from 1 to 16 and each pass reads the previous output. The final
        // launch is fixed to c, so an even number of passes would leave the result in d instead.
        const Level levels[] = {{&reference, c.get(), 1}, {c.get(), d.get(), 2}, {d.get(), c.get(), 4},
                                {c.get(), d.get(), 8},    {d.get(), c.get(), 16}};
        for (const Level& level : levels) {
            kel::ScopeTrace step("waveletBlurAddSub_C3");
            referenceRet = launchKernel("waveletBlurAddSub_C3", __LINE__, width, height, true,
                                        {*level.src, *level.dst, width, height, level.radius});
            if (referenceRet != kLaunchOk) break;
        }
    }

    // The image's high band, summed into T over the five levels.
    int imageRet = kLaunchOk;
    {
        kel::ScopeTrace decomposition("waveletDecomposition");
        {
            kel::ScopeTrace step("waveletBlurAddSubHigh0_C3");
            // Must come first: it takes band once, to start the sum, while the passes below take
            // it twice, to read and to update it.
            imageRet = launchKernel("waveletBlurAddSubHigh0_C3", __LINE__, width, height, true,
                                    {image, *a, *band, width, height, 1});
        }
        const Level levels[] = {
            {a.get(), b.get(), 2}, {b.get(), a.get(), 4}, {a.get(), b.get(), 8}, {b.get(), a.get(), 16}};
        for (const Level& level : levels) {
            // Tested at the top of the loop so that a failure of the first pass also skips all the
            // remaining ones.
            if (imageRet != kLaunchOk) break;
            kel::ScopeTrace step("waveletBlurAddSubHigh1_C3");
            imageRet = launchKernel("waveletBlurAddSubHigh1_C3", __LINE__, width, height, true,
                                    {*level.src, *level.dst, *band, *band, width, height, level.radius});
        }
    }

    if (referenceRet != kLaunchOk || imageRet != kLaunchOk) {
        // When both parts failed, the reference's code is the one reported.
        const int ret = referenceRet != kLaunchOk ? referenceRet : imageRet;
        BLOGE("waveletDecomposition failed! ret %d", ret);
        return ret;
    }
    kel::ScopeTrace step("waveletAdd_C3");
    return launchKernel("waveletAdd_C3", __LINE__, width, height, true, {*band, *c, image});
}

}  // namespace ubo
