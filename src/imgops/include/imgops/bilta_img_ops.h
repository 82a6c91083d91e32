// CPU image operations of the portrait pipeline: resizes, copies and colour conversions, the
// mask drawing primitives, the per-face blend-mask builders, the mole mask, the face skin gain,
// sharpening, the gain-map mask and blend, and a few numeric helpers.
// Every operation returns an int status, 0 on success, unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/face_item.h"
#include "config/bilta_cnf.h"
#include "kel/zdnn_helper.h"
#include "vimage.h"

// ---- Whole-image operations --------------------------------------------------------------------

// Bilinear resize into the destination's size and format, tiles of 8 rows on the thread pool.
// The first failing tile's code, 0 when every tile succeeded.
int resizeBilinear(const VImage& src, const VImage& dst);
// Copy of an NV12/NV21 frame into one of the same format and size: 0, 8 (mismatch or missing
// plane), 4 (another format).
int yuvCopy(const VImage& src, const VImage& dst);
// The plane copy of yuvCopy, without checks.
void copyYuvPlanes(const VImage& src, const VImage& dst);
// R8G8B8 into NV12/NV21 of the same size: 0, 3 (invalid images, odd NV12 size) or the rows' codes.
int rgb2yuv(const VImage& rgb, const VImage& yuv);
// NV12/NV21 into R8G8B8 of the same size: 0, 3, or the first failing row tile's code.
int yuv2rgb(const VImage& yuv, const VImage& rgb);

// ---- Mask drawing primitives (Gray masks) --------------------------------------------------------

// Integer box (left, top, right, bottom) of n float (x, y) pairs, grown by margin and widened to
// multiples of align about its centre.
void getPointsBox(int32_t n, const float* points, int32_t margin, int32_t align, int32_t box[4]);
// Even-odd scan-line fill of the polygon (points minus the offset); the whole image is rewritten.
void fillPolygon(const VImage& img, int32_t n, const float* points, int32_t offsetX, int32_t offsetY);
// Largest dilation radius: the configuration's radii are bounded to it when the file is read.
constexpr int32_t kMaxDilateRadius = 256;
// Grey-level dilation under an elliptic element of radii rx, ry (1 to kMaxDilateRadius): 0, 3, or 5.
int dilate(const VImage& dst, const VImage& src, int32_t rx, int32_t ry);
// Draws the polygon, dilated by (rx, ry) when both are at least 1, with val into dst inside the
// clip rectangle (left, top, right, bottom); with an exclusion mask only where it is 0. Only the part
// of the points' box within the radii of the clip rectangle is drawn, so the work is bounded by the
// clip rectangle whatever the points.
int holeDigging(const VImage& dst, const float clip[4], int32_t n, const float* points, int32_t val, int32_t rx,
                int32_t ry);
int holeDigging(const VImage& dst, const float clip[4], int32_t n, const float* points, int32_t val, int32_t rx,
                int32_t ry, const VImage& exclusion);
// The box of src (clipped to src), turned by angle (0, 90, 180, 270), resized into dst.
// 3 for a box empty after clipping or another angle.
int cropRotateAndResize(const VImage& dst, const VImage& src, const int32_t box[4], int32_t angle);
// Box blur of a Gray or R8G8B8 image into one of the same format and size: 0, 3, 4, 5 or the blur's code.
int boxBlur(const VImage& src, const VImage& dst, int32_t radius);

// ---- Per-face blend masks ------------------------------------------------------------------------
// refW x refH is the frame size of the face record's coordinates; the frame-level masks (portrait,
// skin, hair) share one size. Each builder writes the face record's own images.

int calcFaceBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                      const VImage& hairMask, const FaceMaskConfig* config, const float* minScore, int32_t algoMode);
int calcStruBlendMask(FaceItem& face, int32_t refW, int32_t refH, const StruMaskConfig* config,
                      const float* minScore);
int calcFaceGainMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask);

// Region-weight masks: seven values in the order of RegionWeightIndex.
int calcFaceRegionMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                       const VImage& hairMask, const int32_t vals[REGION_WEIGHT_NUM], const VImage& out,
                       int32_t angle);
int calcSkinBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                      const VImage& hairMask);
int calcHDBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                    const VImage& hairMask);
int calcHDSkinBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask,
                        const VImage& skinMask, const VImage& hairMask);
// Detail form: detailMask and detailSRMask, each when its weight table is in use.
int calcDetailMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                   const VImage& hairMask);
// Super-resolution fusion form: SRFusionMask, the skin mask as exclusion mask.
int calcDetailMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                   const VImage& hairMask, const VImage& exclusion);
int calcSharpenMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                    const VImage& hairMask);

int calcBodyBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& skinMask,
                      const VImage& hairMask);
int calcHairBlendMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask, const VImage& hairMask);
// Clears the glasses region of the face in skinMask (rewritten in place).
int calcGlassesHoleMask(FaceItem& face, int32_t refW, int32_t refH, const VImage& portMask,
                        const VImage& unrefinedSkinMask, const VImage& hairMask, const VImage& skinMask);

// Mole mask from the mole network's nine output buffers and its data block of dataBytes bytes
// (offset tables A0..A3, then anchor tables B0..B3, f32). 3 for buffers or a data block that do
// not fit together.
int calcMoleBlendMask(FaceItem& face, const std::vector<kel::ZDNNBuff>& buffs, const void* data, size_t dataBytes,
                      const MoleMaskConfig* config, int32_t algoMode, int32_t smallFaceAreaThresh);

// ---- Blends, sharpening, gain map ----------------------------------------------------------------

// Adds gains[c][k] * mask / 255 to channel c of image k, in place. gains: rgains[4], ggains[4],
// bgains[4]. Always 0.
int faceBlendCPU(const VImage& img0, const VImage& img1, const VImage& img2, const VImage& img3,
                 const VImage& mask, const int32_t gains[12]);

// Unsharp mask of plane 0 of image, in place, weighted by the mask: 0, 3, 5 or the filter's code.
int weightSharpen(VImage* image, const VImage* mask, float weight);
// d = clamp((1 + k) a - k b) over height x stride bytes of a (the three share one stride).
void unsharpStep(const VImage& a, const VImage& b, const VImage& d, float k);

int calcGainmapBlendMask(const VImage& a, const VImage& b, const VImage& mask, float strength);
void adsDiff(const VImage& a, const VImage& b, const VImage& dst);
void minMaxGray(const VImage& img, uint8_t* minVal, uint8_t* maxVal);
// Two-mask mix of source and second into dst: 0, or 3 for images of different sizes.
int gainmapBlend(const VImage& dst, const VImage& src, const VImage& second, const VImage& mask1,
                 const VImage& mask2);

// ---- Numeric helpers -----------------------------------------------------------------------------

// Variance of the 4-neighbour Laplacian of the image's luma resized to w x h. On failure the
// value is 3.0 (invalid image or grid), 5.0 (no memory) or the resize code; *status (when given)
// is 0 for a measured value and the failure's code otherwise.
float calcLaplacianVar(const VImage& img, int32_t w, int32_t h, int32_t* status = nullptr);
void depthToDistance(const VImage& depth, const VImage& dist, float fb);
void quantizeU16(const float* src, uint16_t* dst, int32_t n, int32_t zeroPoint, float scale);
void dequantizeU16(const uint16_t* src, float* dst, int32_t n, int32_t zeroPoint, float scale);
