// Coarse features of the skin: the curve builders, the capture of one level, the coarse-texture
// mask, the light points and the light-curve pass with its mask-weighted window means.
#pragma once

#include <cstdint>

#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"

// ---- capture and curve builders (vsoften_cf.cpp)
// n control points (x, y) into a 256-entry curve. 0; -2 memory; 2 fewer than 2 points.
int SkinSoften_CF_Ext_TableByCtrl_Capture(void* mem, const int32_t* points, int64_t n, float* table);
// The non-rising S-curve indexed by a difference offset by 128.
int SkinSoften_CF_SCurveTable(uint8_t* table);
// Adds the prefix sums of one row padded by radius copies of its end pixels to sums[1..width + 2r].
void SkinSoften_CF_RowPrefixAdd(uint32_t* sums, const uint8_t* row, int32_t width, int64_t radius);
// Mean of the (2r + 1)^2 window with replicated borders. 0; -1 null; 2 sizes; -2 no scratch.
int SkinSoften_CF_BoxSmooth(const VMask* src, VMask* dst, int32_t radius);
int SkinSoften_CF_ApplyCapture(VMask* level, const VMask* detail, const float* gainScaled, const float* offsetScaled,
                               const VMask* guide);
// Evens out the relief of one level in place; the level is written last.
int SkinSoften_CF_Ext_Blk_Capture_neon(void* mem, VMask* level, int64_t radius, int64_t strength,
                                       const uint8_t* detailMap, const float* gain, const float* offset,
                                       const VMask* guide, float sigmaScale);

// ---- coarse-texture mask (vsoften_cf.cpp)
int createCoarseExpTable(uint8_t* table, uint8_t centre, uint8_t width);
// Rectangles: the band's area in the level, its neighbour flags, its absolute area (left, top, right,
// bottom). out without data is made here at the level's size.
int createSkinCoarseTextureMask(void* mem, VMask* level, const VMask* skin, const VMask* quality, const int32_t* valid,
                                const int32_t* pad, const int32_t* abs, uint64_t blendStrength, uint64_t expCentre,
                                const int32_t* lumaWeight, VMask* out);

// ---- light points and the light curve (vsoften_light.cpp)
int GenLightPoint_blk(void* mem, const VMask* luma, const VMask* cfMask, uint32_t* up, uint32_t* down, float a,
                      float b, float c, float d);
int GenLightPoint_Img(void* mem, const VImage* image, const VMask* cfMask, uint32_t* up, uint32_t* down, float a,
                      float b, float c, float d);
int _VBlkErode(void* mem, const VMask* src, VMask* dst, int64_t radius);
int _VGenCFMsk(void* mem, const VMask* level, const VMask* guide, const uint8_t* sTable, VMask* dark, VMask* light);
int _VGenCFMsk_fast(void* mem, const VMask* level, const VMask* guide, const uint8_t* sTable, VMask* dark,
                    VMask* light);
int _VCFCurveBlend(const VMask* level, const VMask* lightSmooth, const VMask* darkSmooth, const VMask* guide,
                   const float* upCurve, const float* downCurve, const VMask* dark, const VMask* light, VMask* dst,
                   uint32_t strength);
int _VCFCurveBlend_fast(const VMask* level, const VMask* lightSmooth, const VMask* darkSmooth, const VMask* guide,
                        const float* upCurve, const float* downCurve, const VMask* dark, const VMask* light,
                        VMask* dst, uint32_t strength);
// band: left, top, right, bottom of the level in the frame's level rows (only top and bottom read).
int CFLightCurvePorcess_opt(void* mem, VMask* level, const VMask* cfMask, const int32_t* band, const uint8_t* sTable,
                            const float* upCurve, const float* downCurve, uint32_t strength);

// ---- mask-weighted window means (vsoften_light.cpp)
// Mode 0 light (neighbours not brighter), 1 dark (not darker), 2 weighted mean; others do nothing.
int _SmoothWithMsk(void* mem, const VMask* src, VMask* dst, const VMask* weights, const VMask* guide, uint32_t mode);
int _SmoothWithMsk_Stand(void* mem, const VMask* src, VMask* dst, const VMask* weights, const VMask* guide);
int _SmoothWithMsk_Stand_fast(void* mem, const VMask* src, VMask* dst, const VMask* weights, const VMask* guide);
int _SmoothWithMsk_DarkAndLight(void* mem, const VMask* src, VMask* dst, const VMask* weights, const VMask* guide,
                                uint32_t mode);
int _SmoothWithMsk_DarkAndLight_fast(void* mem, const VMask* src, VMask* dst, const VMask* weights,
                                     const VMask* guide, uint32_t mode);
void _SumWinWithMsk(const VMask* src, const VMask* weights, int32_t x, int32_t y, uint8_t centre, uint32_t mode,
                    uint32_t* sum, uint32_t* count);
int _VIntegralMsk(const VMask* mask, uint32_t* table, int64_t stride);
