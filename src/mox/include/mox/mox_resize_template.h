// Generic bilinear and nearest-neighbour resizes of one plane, one instance per sample type.
// Rows are destination rows [rowStart, rowEnd); only plane 0 and stride[0] of the images are used.
#pragma once

#include <cstdint>

#include "vimage.h"

// Bilinear with pixel-centre alignment and 8-bit weights; exact 1:1, 2:1, 4:1, 1:2 and 1:4
// take their fixed-ratio steps. channels is 1, 3 or 4 (else 4); 3 for a missing plane, 5 when
// the tables or row buffers cannot be taken (nothing is written then).
int moxResizeBilinearGenericU8(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd,
                               int32_t channels);
int moxResizeBilinearGenericS16(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd,
                                int32_t channels);
int moxResizeBilinearGenericU16(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd,
                                int32_t channels);
int moxResizeBilinearGenericS32(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd,
                                int32_t channels);
int moxResizeBilinearGenericU32(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd,
                                int32_t channels);

// Nearest neighbour by the bilinear table (the higher index wins at exact halves); samples of
// 1, 2 or 4 bytes. 3 for a missing plane, 5 when the table or row buffers cannot be taken.
int moxResizeTypeNearestU8(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int moxResizeTypeNearestS16(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int moxResizeTypeNearestU16(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int moxResizeTypeNearestU32(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
