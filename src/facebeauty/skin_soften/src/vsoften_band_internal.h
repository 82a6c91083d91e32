// Helpers shared by the band pipeline's files.
#pragma once

#include <cstdint>

#include "facebeauty/vmask.h"

// VSplitUV over a frame of frameRows chroma rows: rows beyond either edge are mirrored.
int VSplitUVRows(void* mem, const uint8_t* chroma, int32_t pitch, const int32_t* pyPad, const int32_t* outRect,
                 const int32_t* uvIn, VMask* first, VMask* second, int32_t frameRows);
