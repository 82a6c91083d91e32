// Guided filter: the front end, the sub-sampled fixed-point filter (optionally on a pool), the
// single-thread floating-point filter and the row kernels they are built from.
//
// Fixed point: means of 8-bit samples and of their products are stored x128; the coefficient a
// x2048 and b x16, both signed 16-bit.
#pragma once

#include <cstdint>

#include "vimage.h"

class MultiThreadPool;

// Front end. mode low byte: 0 fast variant 0, 1 single-thread float filter, 2 variant 1 (self
// guided), 3 variant 2 (input at the sub-sampled size); bit 8 dithers the fast variants. eps is
// scaled by 255^2. Status 0, 3, 4, 5, or -1 for a scale below 2.
int moxGuidedfilterV1(MultiThreadPool* pool, const VImage* guide, const VImage* input, VImage* output,
                      int32_t radius, int32_t scale, int32_t mode, void* memCtx, float eps);

// The sub-sampled fixed-point filter; epsScaled = eps x 65025. Returns the first failing status.
int moxGuidedfilterFast(MultiThreadPool* pool, const VImage* guide, const VImage* input, VImage* output,
                        int32_t radius, int32_t scale, int32_t variant, int32_t dither, void* memCtx,
                        float epsScaled);

// The single-thread floating-point filter on raw 8-bit planes; 0, or 5 without memory.
int moxGuidedFilterSingleThread(const uint8_t* guide, const uint8_t* input, uint8_t* output, int32_t width,
                                int32_t height, int32_t guideStride, int32_t inputStride, int32_t outputStride,
                                int32_t radius, int32_t scale, float epsScaled);

// ---- Row kernels ----

// 2^21 read-only bytes 0..127, each value equally often, in a fixed pseudo-random order.
const uint8_t* moxGuidedDitherTable();
constexpr int32_t kMoxGuidedDitherTableSize = 1 << 21;

// acc[0] = 0; acc[k] += sum of the first k samples of row mirrored by r on each side (no edge repeat).
void rowBoxSumMirror(uint32_t* acc, const uint8_t* row, int32_t width, int32_t r);

// Box mean x128 of a Gray image into a GrayU16 image over rows [rowStart, rowEnd); mirrored
// columns, rows reflected without the edge above and with it below. 0, 3, 4 or 5.
int moxGuidedFilterBoxMean(const VImage* src, VImage* dst, int32_t r, int32_t rowStart, int32_t rowEnd);
// Box mean x128 of src1*src2 (Gray) into a 4-byte gray image (format 23). 0, 3, 4 or 5.
int moxGuidedBoxSumProduct(const VImage* src1, const VImage* src2, VImage* dst, int32_t r, int32_t rowStart,
                           int32_t rowEnd);

// Per-pixel coefficients of rows [rowStart, rowEnd), columns [0, width). Variant 1 reads meanI and
// corrII for meanP and corrIp. A denominator below 1 (eps of 0 or below) is taken as 1.
void moxGuidedCovariance(const VImage* meanI, const VImage* corrII, const VImage* meanP, const VImage* corrIp,
                         VImage* aOut, VImage* bOut, int32_t width, int32_t variant, int32_t rowStart,
                         int32_t rowEnd, float epsScaled);

// Output rule over one row: q = (b*2048 + a*I*16 + t) >> 15 clamped to 0..255, t = 16384, or
// 256 x the dither table at (y*W) mod (2^21 - W) + x.
void moxGuidedApplyRow(const int16_t* a, const int16_t* b, const uint8_t* guide, uint8_t* out, int32_t width,
                       int32_t y, int32_t dither);

// Fused x4 upscale of the sub-sampled rows [rowStart, rowEnd) of meanA and meanB into the W x 4
// buffers (2 writable samples beyond each end of every row) and the output rule on rows 4y..4y+3.
void moxGuidedUpScaleApply(const VImage* meanA, const VImage* meanB, VImage* bufA, VImage* bufB,
                           const uint8_t* guide, uint8_t* output, int32_t sh, int32_t sw, int32_t width,
                           int32_t guideStride, int32_t outputStride, int32_t dither, int32_t rowStart,
                           int32_t rowEnd);
