// Detail boost of one signed 8-bit pyramid level.
#pragma once

#include <cstdint>

#include "facebeauty/vmask.h"

// rect and maskRect: x0, y0, x1, y1 (x1, y1 exclusive); pad: entries 1 and 3 extend the rows by
// margin above and below. A mask value of 255 keeps the detail, 0 applies the full gain.
int VPySharpen(void* mem, const int8_t* src, int8_t* dst, int32_t pitch, const uint32_t* rect, const VMask* mask,
               const uint32_t* maskRect, const int32_t* pad, uint32_t margin, int32_t strength);
