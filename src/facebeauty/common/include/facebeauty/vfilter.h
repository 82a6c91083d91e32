// Guided filters of the toolkit (coefficients at a reduced resolution, applied at full size) and
// the byte median.
#pragma once

#include <cstdint>

#include "facebeauty/vmask.h"
#include "vimage.h"

// Self-guided filter of the 8-bit plane 0 of plane into out's plane 0; geo gives the size.
int VGuidedfilter_U8Blk(const VImage* geo, const VImage* plane, VImage* out, int32_t radius, int32_t scale, float eps);

// Modes: 2 self-guided; 1 separate gray guide in floating point; any other value a separate gray
// guide in fixed point. A first or second image outside {8, 9, 17, 18, 25} selects the colour
// guide (first image B8G8R8, R8G8B8, B8G8R8A8, R8G8B8A8 or A8R8G8B8).
// radius: window side in full-resolution pixels; scale: sub-sampling; eps for data in 0..1.
// 0; -1 working memory (self-guided and colour guide); 3 a scale below 1, a window below one
// reduced pixel, a window wider than half the reduced block, or a failed reduction; 4 formats not
// served; 5 working memory of the separate-guide variants or of the enlargement.
int vmoxGuidedfilter_U8Blk(const VImage* geo, const VImage* plane, VImage* out, int32_t radius, int32_t scale,
                           int32_t mode, float eps);

// The value of rank count / 2 (lower middle); 0 for null data or count below 2.
uint32_t VGetMedian_U8(const uint8_t* data, int64_t count);

// Self-guided filter of a float plane at 1 / scale resolution. weight and rect (left, top, right,
// bottom) together blend the result into out under the 8-bit mask; out is written only at the end.
// 0; 2 sizes differ, or a window wider than half the reduced plane or below one reduced sample;
// 3 and -1 from the 3 x 3 mean; 4 a plane without data; -2 memory.
int VGuidedfilter_F32Blk(void* mem, const VMaskF32* plane, const VMaskF32* second, const VMask* weight,
                         const int32_t* rect, VMaskF32* out, int32_t radius, int32_t scale, float eps);
int vmoxGuidedfilter_F32Blk(void* mem, const VMaskF32* plane, const VMaskF32* second, const VMask* weight,
                            const int32_t* rect, VMaskF32* out, int32_t radius, int32_t scale, float eps);
