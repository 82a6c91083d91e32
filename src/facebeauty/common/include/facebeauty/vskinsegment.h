// Skin segmentation around the main face: the rotation that makes the face upright, the upright
// 320 x 320 model input, the segmentation mask turned back into the frame; image and mask turns;
// and the combined skin mask built from a segmentation mask and the face outlines.
#pragma once

#include <cstdint>

#include "facebeauty/vfacedetect.h"
#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"

// Rotation codes: 0 upright, 1 turn 90 degrees clockwise, 2 turn 90 degrees counter-clockwise,
// 3 upside down (rows reversed).
constexpr int32_t kVSegSize = 320;

int VSegRot_BasedOutlineAndAngle(void* mem, const VImage* frame, VMask* mask, const FaceOutlines* outlines,
                                 int32_t angle);
// -1 missing data, -5 not 95 or 103 points per face, 2 points outside the frame or zero sums,
// 3 main face's value below 0.3 (code set to 0); 0 with the code.
int _GetRotByOutline(const FaceOutlines* outlines, int32_t width, int32_t height, int32_t* code);
// 0 for 0, 90, 180, 270 degrees; 2 for any other angle (code untouched).
int _GetRotByAngle(int32_t angle, int32_t* code);
// Formats 1, 2 (packed), 18 (NV21) and 20 (YV12); codes 1, 2, 3. -1 missing image, -4 formats
// differ, 2 another format or code, sizes that do not fit, or a missing plane.
int VImgRotate(const VImage* src, VImage* dst, int32_t code);
// Turns the segmentation mask back by the code and fits it into out (nearest resize when sizes differ).
void VGetSegRotMsk(void* mem, const VMask* seg, int32_t code, VMask* out);

// Mask turns of bpp bytes per pixel; 0, or -5 when the destination size does not match.
int VMaskTurnCCW(const uint8_t* src, int32_t srcPitch, int32_t sw, int32_t sh, uint8_t* dst, int32_t dstPitch,
                 int32_t dw, int32_t dh, int32_t bpp);
int VMaskTurnCW(const uint8_t* src, int32_t srcPitch, int32_t sw, int32_t sh, uint8_t* dst, int32_t dstPitch,
                int32_t dw, int32_t dh, int32_t bpp);
int VMaskReverseRows(const uint8_t* src, int32_t srcPitch, int32_t sw, int32_t sh, uint8_t* dst, int32_t dstPitch,
                     int32_t dw, int32_t dh, int32_t bpp);

// Skin mask of the frame's faces from the segmentation mask (out has seg's size; at most 20 faces,
// each with at least 19 outline points). 0; -1 missing data; 2 empty sizes, mismatched output,
// fewer than 19 points per face, an undrawable contour or no seed; -2 memory.
int VCombineSkinMsk(void* mem, const VMask* seg, const VImage* frame, const FaceOutlines* outlines, VMask* out);
// Closed face contour through 19 control points, drawn with value inside rect (x0, y0, x1, y1).
int _DrawCloseCurvesByPoint(void* mem, const int32_t* points, const int32_t* rect, int32_t value, VMask* mask);
// Colour-table skin mask of rect written into mask where it is still 0; image has mask's size.
int _GetTableSkinMsk(void* mem, const int32_t* rect, const VImage* image, VMask* mask);
