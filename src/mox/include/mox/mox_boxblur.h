// Box blur V1 of 8-bit gray planes: replicated edges, one running window row per call.
#pragma once

#include <cstdint>

#include "vimage.h"

// Destination rows [rowStart, rowEnd) of a Gray image into a Gray image of the same size.
// 3 bad argument, 4 unsupported size or radius, 5 out of memory.
int moxBoxBlurGrayU8(const VImage* src, VImage* dst, int32_t radius, int32_t rowStart, int32_t rowEnd);
