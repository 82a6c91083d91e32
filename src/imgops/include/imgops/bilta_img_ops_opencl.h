// OpenCL launchers of the image operations: one free function per kernel (or fixed sequence of
// kernels) of the seven built-in programs, run on the queue of the OpenCL context singleton.
//
// Every launcher looks its kernel up in the kernel map under the launch lock, binds its
// arguments, enqueues a 2-D range with work groups of 32 x 32 and returns 0. A missing kernel
// gives 6 with the "can not find kernel name" line; a failed argument bind, enqueue or wait
// gives kLaunchFailed with a line naming the call and its OpenCL code. Launchers that wait
// call clFinish before they release the lock.
//
// Image kinds: packed RGB is a CL_R CL_UNSIGNED_INT8 image three entries wide per pixel
// (packed float RGB the same with CL_HALF_FLOAT); masks are CL_R CL_UNSIGNED_INT8; luma
// planes CL_R CL_UNORM_INT8; chroma planes two-channel CL_UNORM_INT8 images (CL_RG, or a
// CL_R image twice as wide where the device lacks CL_RG), w/2 x h/2 for 4:2:0, w x h for 4:4:4.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/opencl_context.h"

namespace ubo {

constexpr int kLaunchOk = 0;
constexpr int kLaunchBadArgument = 3;
constexpr int kLaunchMissingKernel = 6;
// An argument bind, enqueue or clFinish refused by the driver.
constexpr int kLaunchFailed = 6;

// The crop being blended by the region blends, passed to the kernels as one int8.
struct BlendRegion {
    int32_t width;      // crop size, also the launch size
    int32_t height;
    int32_t widthBig;   // whole frame
    int32_t heightBig;
    int32_t left;       // the crop box in the frame
    int32_t right;
    int32_t top;
    int32_t bottom;
};

// Weights of the face blend: per rate, s0 hd, s1 des, s2 ref, s3 ref100. rate0 applies inside
// the five-sense mask, rate1 the face-skin mask, rate3 the silkworm mask, rate4 the face-hair
// mask and rate2 everywhere else.
struct FaceBlendRates {
    cl_float4 rate0;
    cl_float4 rate1;
    cl_float4 rate2;
    cl_float4 rate3;
    cl_float4 rate4;
};

// One kernel of the built-in programs.
struct BuiltinKernel {
    const char* program;
    const char* kernel;
};

// The 47 kernels that the algorithm makes, by program, in creation order.
const std::vector<BuiltinKernel>& builtinKernels();

// Makes every kernel of builtinKernels() on ctx into the kernel map under its name; a name
// already present is logged ("kernel exist") and kept. 0, or 6 when an insertion is refused.
// OpenclContext::createKernel failures throw ubo::Error; the kernels made so far stay.
int createBuiltinKernels(OpenclContext* ctx);

// Blends ("blend" and "convert" programs).
int faceBlendCL(cl::Image2D& dst, const cl::Image2D& hd, const cl::Image2D& des, const cl::Image2D& ref,
                const cl::Image2D& ref100, const cl::Image2D& fiveSense, const cl::Image2D& faceSkin,
                const cl::Image2D& silkworm, const cl::Image2D& faceHair, int width, int height,
                const cl_float4& rate0, const cl_float4& rate1, const cl_float4& rate2, const cl_float4& rate3,
                const cl_float4& rate4);
// Writes skinY/skinUV; a rate of 0 or below blends without feathering.
int skinBlendWithFaceCL(cl::Image2D& skinY, cl::Image2D& skinUV, const cl::Image2D& srcY, const cl::Image2D& srcUV,
                        const cl::Image2D& softenY, const cl::Image2D& softenUV, const cl::Image2D& mask, int width,
                        int height, int widthBig, int heightBig, int left, int right, int top, int bottom, int rate);
// Writes srcY/srcUV.
int hairBlendCL(cl::Image2D& srcY, cl::Image2D& srcUV, const cl::Image2D& hairY, const cl::Image2D& hairUV,
                const cl::Image2D& mask, int width, int height, int widthBig, int heightBig, int left, int right,
                int top, int bottom, int rate);
// Writes srcY.
int bodyBlendCL(cl::Image2D& srcY, const cl::Image2D& bodyY, const cl::Image2D& mask, int width, int height,
                int widthBig, int heightBig, int left, int right, int top, int bottom, int rate);
int faceBlendHDCL(cl::Image2D& dst, const cl::Image2D& hd0, const cl::Image2D& hd1, const cl::Image2D& mask, int width,
                  int height);
// dst and out may be the same image.
int moleAreaDespotBlendCL(const cl::Image2D& dst, const cl::Image2D& des, const cl::Image2D& moleMask,
                          cl::Image2D& out, int width, int height, float globalRatio);
int getBodyNetInCL(const cl::Image2D& src, const cl::Image2D& mask, cl::Image2D& dst, int width, int height);

// Resizes and rotations ("resize" and "rotate" programs).
int resizeYUVBilinearCL(const cl::Image2D& srcY, const cl::Image2D& srcUV, cl::Image2D& dstY, cl::Image2D& dstUV,
                        int srcW, int srcH, int dstW, int dstH);
int resizeNV212YUV444BilinearCL(const cl::Image2D& srcY, const cl::Image2D& srcUV, cl::Image2D& dstY,
                                cl::Image2D& dstUV444, int srcW, int srcH, int dstW, int dstH);
int resizeGrayBilinearCL(const cl::Image2D& src, cl::Image2D& dst, int srcW, int srcH, int dstW, int dstH);
int resizeRGBBilinearCL(const cl::Image2D& src, cl::Image2D& dst, int srcW, int srcH, int dstW, int dstH);
// tmpY/tmpUV444 are dstW x srcH.
int resizeNV212YUV444LanczosCL(const cl::Image2D& srcY, const cl::Image2D& srcUV, cl::Image2D& tmpY,
                               cl::Image2D& tmpUV444, cl::Image2D& dstY, cl::Image2D& dstUV444, int srcW, int srcH,
                               int dstW, int dstH);
// tmp is dstW x srcH in each of these.
int resizeRGBLanczosCL(const cl::Image2D& src, cl::Image2D& tmp, cl::Image2D& dst, int srcW, int srcH, int dstW,
                       int dstH);
int resizeRUInt82GrayUNormLanczosCL(const cl::Image2D& src, cl::Image2D& tmp, cl::Image2D& dst, int srcW, int srcH,
                                    int dstW, int dstH);
int resizeGrayUNormLanczosCL(const cl::Image2D& src, cl::Image2D& tmp, cl::Image2D& dst, int srcW, int srcH,
                             int dstW, int dstH);
// angle 90/-270, 180/-180 or 270/-90, else 3; (outW, outH) is the rotated size.
int rotateYUVRestrictAngleCL(const cl::Image2D& srcY, const cl::Image2D& srcUV, cl::Image2D& dstY,
                             cl::Image2D& dstUV, int outW, int outH, int angle, int dstOffsetX, int dstOffsetY);
int rotateYUV444RestrictAngleCL(const cl::Image2D& srcY, const cl::Image2D& srcUV444, cl::Image2D& dstY,
                                cl::Image2D& dstUV444, int outW, int outH, int angle, int dstOffsetX,
                                int dstOffsetY);
int rotateGrayRestrictAngleCL(const cl::Image2D& src, cl::Image2D& dst, int outW, int outH, int angle,
                              int dstOffsetX, int dstOffsetY);

// Colour conversions ("convert" program); format 17 NV12 or 18 NV21, else 3.
int yuv2rgbCL(const cl::Image2D& srcY, const cl::Image2D& srcUV, cl::Image2D& dst, int width, int height,
              int format);
int yuv4442rgbCL(const cl::Image2D& srcY, const cl::Image2D& srcUV444, cl::Image2D& dst, int width, int height,
                 int format);
// width and height of the 4:2:0 chroma plane written.
int yuv4442yuv420CL(const cl::Image2D& srcUV444, cl::Image2D& dstUV, int width, int height);
// The RGB image lands at luma position (2 dstOffsetX, 2 dstOffsetY).
int rgb2yuvCL(const cl::Image2D& src, cl::Image2D& dstY, cl::Image2D& dstUV, int width, int height, int format,
              int dstOffsetX, int dstOffsetY);
int rgb8882rgbF32CL(const cl::Image2D& src, cl::Image2D& dst, int width, int height);
int rgbF322rgb888CL(const cl::Image2D& src, cl::Image2D& dst, int width, int height);

// Detail, normalisation and wavelet ("detail", "addNormlization", "wavelet" programs).
int addDetailCL(const cl::Image2D& src, const cl::Image2D& resized, const cl::Image2D& mask, cl::Image2D& dst,
                int width, int height, int resizedWidth, int resizedHeight);
int addDetailLanczosCL(const cl::Image2D& src, const cl::Image2D& reresized, const cl::Image2D& mask,
                       cl::Image2D& dst, int width, int height);
// image takes the reference's per-channel mean and deviation, in place; does not wait.
int adainColorFixCL(cl::Image2D& image, const cl::Image2D& reference, int width, int height);
int imageNormalizationCL(cl::Image2D& image, const cl::Image2D& srcIn, int width, int height, float scale,
                         float zeroPoint);
// image becomes its own high band plus the reference's low band, in place.
int WaveletCL(cl::Image2D& image, const cl::Image2D& reference, int width, int height);

}  // namespace ubo
