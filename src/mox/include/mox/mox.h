// Public entry points of the image library. Each forwards its arguments unchanged to the
// library's implementation and returns its status; the rest of the system calls only these.
#pragma once

#include <cstdint>

#include "mox/mox_image.h"

class MultiThreadPool;

// Resizes (memCtx may be null): whole image, destination rows [rowStart, rowEnd), nearest.
int zamuResizeBilinear(const VImage* src, VImage* dst, void* memCtx);
int zamuResizeBilinearRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx);
int zamuResizeNearest(const VImage* src, VImage* dst, void* memCtx);

// Box blurs: V1 of a whole image; V2 of a whole image or of rows, flag choosing the border.
int zamuBoxBlurGrayV1(const VImage* src, VImage* dst, int32_t radius);
int zamuBoxBlurGrayV2(const VImage* src, VImage* dst, int32_t radius, int32_t flag);
int zamuBoxBlurGrayRowsV2(const VImage* src, VImage* dst, int32_t radius, int32_t rowStart, int32_t rowEnd,
                          int32_t flag);

// Mask expansion: a is the spreading value, b the background value.
int zamuImgExpandV2(const VImage* src, VImage* dst, int32_t radius, int32_t a, int32_t b);

// 5x5 Gaussian filter.
int zamuFilterGaussian5x5(const VImage* src, VImage* dst);

// Colour conversions of destination rows [rowStart, rowEnd).
int zamuRGBToNV21Rows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int zamuNV21ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int zamuNV12ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);

// Rotations by quarter turns; the NV rotation runs on the listed cores when a list is given.
int zamuRotateYRestrictAngle(const VImage* src, VImage* dst, int32_t angle);
int zamuRotateNV21orNV12RestrictAngle(const VImage* src, VImage* dst, int32_t angle, const uint8_t* coreList,
                                      uint32_t coreLen);

// Guided filter (pool and memCtx may be null).
int zamuGuidedfilterV1(MultiThreadPool* pool, const VImage* guide, const VImage* input, VImage* output,
                       int32_t radius, int32_t scale, int32_t mode, void* memCtx, float eps);
