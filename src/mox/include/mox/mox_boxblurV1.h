// Box blurs V1 (Gray, GrayS16, GrayU16, replicated edges) and V2 (Gray, GrayS16, GrayU16,
// GrayFLOAT, mirrored or replicated edges) over destination row ranges.
#pragma once

#include <cstdint>

#include "vimage.h"

// V1 of destination rows [rowStart, rowEnd). 3 bad argument, 4 unsupported, 5 out of memory.
int moxBoxBlurGrayRowsV1(const VImage* src, VImage* dst, int32_t radius, int32_t rowStart, int32_t rowEnd);
// V2 of destination rows [rowStart, rowEnd); the low byte of flag: 1 replicates the edges, 0 mirrors them.
int moxBoxBlurGrayRowsV2(const VImage* src, VImage* dst, int32_t radius, int32_t rowStart, int32_t rowEnd,
                         int32_t flag);
