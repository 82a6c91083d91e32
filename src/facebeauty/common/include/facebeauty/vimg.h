// Image records of the toolkit: creation, views, copies, conversions, resize and rebuild.
#pragma once

#include <atomic>
#include <cstdint>

#include "facebeauty/vcommon.h"
#include "facebeauty/vmask.h"
#include "vimage.h"

// NV21 layout with signed 16-bit samples; pitches count samples.
constexpr uint32_t kVIFormatNV21S16 = 22400;

// left, top inclusive; right, bottom exclusive.
struct VRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// ---- records (vimg.cpp)
int VImgCreate(void* mem, VImage* img, int32_t width, int32_t height, uint32_t format);
int VImgFree(void* mem, VImage* img);
int VImgCopy(const VImage* src, VImage* dst);
int VImgSetValue(VImage* img, uint8_t value);
// Views share the source's memory; an unserved format gives an all-zero view.
VImage VImgGetROI(const VImage* src, const VRect* rect);
VImage VImgGetOffset(const VImage* src, int32_t x, int32_t y);
VImage VMaskToImg(const VMask* mask);

// ---- colour conversions (vimg_convert.cpp)
int VImgConvert(const VImage* src, VImage* dst);
// Channel order B, G, R; full-range YUV with chroma on 128; results unrounded.
void VRgb2YuvPix(float* y, float* u, float* v, float b, float g, float r);
void VYuv2RgbPix(float* b, float* g, float* r, float y, float u, float v);
// Hue stored as hue / 360 + offset, wrapped into 0..1.
void VRgb2HsvPix(float* h, float* s, float* v, float b, float g, float r, float offset);
void VHsv2RgbPix(float* b, float* g, float* r, float h, float s, float v, float offset);
void VRgb2XyzPix(float* x, float* y, float* z, float r, float g, float b);
void VXyz2LabPix(float* l, float* a, float* b, float x, float y, float z, float wx, float wy, float wz);
// hsv: three floats per pixel (H, S, V), rows packed.
int VImgNV21ToHSV(const VImage* src, float* hsv);
int VImgHSVToNV21(const float* hsv, VImage* dst);
int VImgNV21ToHSV_neon(const VImage* src, float* hsv);
int VImgHSVToNV21_neon(const float* hsv, VImage* dst);

// ---- resize front end (vimg_neon.cpp). Mode 0 nearest, 1 bilinear.
int VImgResize(void* mem, const VImage* src, VImage* dst, int32_t mode);
int VImgResizeNearestNV21(const VImage* src, VImage* dst);

// ---- rebuild (vimg_rebuild.cpp)
// Shared by the stripes of one frame: flags[index] is set once a stripe has read its rows.
struct VRebuildBand {
    std::atomic<int64_t>* flags;
    int64_t index;
    int64_t count;
};
// How long an in-place stripe waits for a neighbour before giving up (2 returned, nothing written).
constexpr int32_t kVRebuildWaitMs = 2000;

int VImgRebuild(void* mem, const VImage* full, const VImage* low, const VImage* lowDone, int32_t r0,
                int32_t mode, VImage* out, VRebuildBand* band);
int VImgDiffS16(const VImage* full, const VImage* up, VImage* diff);
int VImgAddS16(const VImage* up, const VImage* diff, VImage* out);
