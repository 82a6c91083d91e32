// Skin-probability masks from a table over quantised luma and chroma.
#pragma once

#include <cstdint>

#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"

// 16 x 128 x 128 entries, probability x 255, index (Y >> 4) * 16384 + (U >> 1) * 128 + (V >> 1).
constexpr int32_t kVSkinBayesTableSize = 16 * 128 * 128;
const uint8_t* VSkinBayesTable();

// NV21 or YV12 image, brought to the mask's size by nearest samples when it differs.
int VSkinMask_Bayes_YUV(void* mem, const VImage* image, VMask* mask);
// Any convertible format: converted to NV21 first (an odd last row or column of the mask stays 0).
int VSkinMask_Bayes_RGB(void* mem, const VImage* image, VMask* mask);
