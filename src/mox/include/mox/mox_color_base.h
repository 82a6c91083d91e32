// Row-range conversions between 4:2:0 semi-planar frames and packed R8G8B8 (BT.601 full range).
#pragma once

#include <cstdint>

#include "vimage.h"

// Luma rows [rowStart, rowEnd) of the frame, handled in whole row pairs (bounds rounded down to even).
int moxNV21ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int moxNV12ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int moxRGBToNV21Rows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
