// Mask expansion: grows the regions of one value of an 8-bit mask by a square window.
#pragma once

#include <cstdint>

#include "vimage.h"

// Every destination sample of rows [rowStart, rowEnd) becomes a when its (2r+1) x (2r+1) window
// (edges replicated) holds a source sample equal to a, else b. 3 bad argument (also a destination
// sharing the source's plane), 4 unsupported size or radius, 5 out of memory.
int moxImgExpandV2Rows(const VImage* src, VImage* dst, int32_t radius, int32_t a, int32_t b, int32_t rowStart,
                       int32_t rowEnd);
// The whole image; 3 for a null record.
int moxImgExpandV2(const VImage* src, VImage* dst, int32_t radius, int32_t a, int32_t b);
