// Colour blotches of the skin on the chroma levels: the HSV and Lab steps, the flare correction, their
// conversions and tables, and the hooks into the skin-colour engines.
#pragma once

#include <cstdint>

#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "skin_soften/moxcss_param.h"

// ---- HSV colour blocks and flare (vsoften_colorblk.cpp)
// Rectangles: the level's valid area, the chroma level's input area, the band's neighbour flags and
// the absolute area of the level. Works in place on y, u, v; y2, u2, v2 must hold data.
int proColorBlock_neon(void* mem, VMask* y, VMask* u, VMask* v, const VMask* color, const VMask* decolor,
                       const VMask* skinWithoutFace, void* hsvCtx, const int32_t* valid, const int32_t* uvIn,
                       const int32_t* pyPad, const int32_t* absValid, const SkinSoftenParam* param, int32_t level,
                       const VMask* y2, const VMask* u2, const VMask* v2);
// Format-19 view of the level rectangle grown by radius rows toward neighbour bands; extra grows
// alongside.
int _VGetYUVBlk(const VMask* y, const VMask* u, const VMask* v, const int32_t* rect, const int32_t* pyPad,
                int32_t radius, VImage* view, int32_t* extra);
int _VYUV2HSV_neon(const VImage* view, VMaskF32* h, VMaskF32* s, VMaskF32* v);
int _VHSV2YUV_neon(const VMaskF32* h, const VMaskF32* s, const VMaskF32* v, VImage* view);
int _VProHSData(void* mem, const VMask* weight, const int32_t* rect, const VMaskF32* h, const VMaskF32* s,
                int32_t radius, int32_t level, VMaskF32* outH, VMaskF32* outS);
int _VBlendColorBlk_neon(const VImage* processed, const VImage* unprocessed, const VMask* weight,
                         const int32_t* rect, VImage* out);
// Flare levels 0..127 per channel; others give 3.
int VProFlare(const VImage* src, VImage* dst, float levelR, float levelG, float levelB);
// Whether a flare level names a row of the table: truncated toward zero it is 0..127 (both roads).
inline bool flareLevelUsable(float level) { return level > -1.0f && level < 128.0f; }

// ---- Lab colour blocks (vsoften_lab.cpp)
int proColorBlockLab_opt(void* mem, VMask* y, VMask* u, VMask* v, const VMask* color, const VMask* decolor,
                         const VMask* skinWithoutFace, const float* labCtx, const int32_t* valid, const int32_t* uvIn,
                         const int32_t* pyPad, const int32_t* absValid, const SkinSoftenParam* param, int32_t level,
                         const VMask* y2, const VMask* u2, const VMask* v2, const VMask* brighten);
// The colour-decolour weight W = trunc(color x decolor / 255), pixel by pixel, into a new mask
// of the colour mask's size (each mask read through its own pitch). 0; -1 null; 2 the masks
// differ in size; the mask creation's code.
int VColorDecolorWeight(void* mem, const VMask* color, const VMask* decolor, VMask* weight);
int yuv2lab_neon(const VImage* view, VMaskF32* L, VMaskF32* a, VMaskF32* b);
int lab2yuv_neon(const VMaskF32* L, const VMaskF32* a, const VMaskF32* b, VImage* view);
int _VProABData(void* mem, const VMask* weight, const int32_t* rect, const VMaskF32* a, const VMaskF32* b,
                int32_t radius, int32_t level, VMaskF32* outA, VMaskF32* outB);
int _VProLABData(void* mem, const VMask* weight, const int32_t* rect, const VMaskF32* L, const VMaskF32* a,
                 const VMaskF32* b, int32_t radius, int32_t level, VMaskF32* outL, VMaskF32* outA, VMaskF32* outB);

// Transfer tables, built once on first use.
constexpr int32_t kRgbLinTableSize = 9601;
constexpr int32_t kLabFTableSize = 58983;
constexpr int32_t kRgbGammaTableSize = 32768;
constexpr int32_t kLabShiftWeightSize = 32768;
const float* kRgbLinTable();
const float* kLabFTable();
const float* kRgbGammaTable();
const float* kLabShiftWeight();

// ---- skin-colour hooks (vsoften_skincolor.cpp)
// rect: the block's rectangle scaled to skinWithoutFace.
int VProSkinColor_neon(void* mem, TORV_Handle* handle, const VMask* yPlane, const VMask* skinWithoutFace,
                       void* hsvCtx, const VMaskF32* inH, const VMaskF32* inS, const VMaskF32* inV, VMaskF32* outH,
                       VMaskF32* outS, VMaskF32* outV, const int32_t* rect);
int VProSkinColorLab_opt(void* mem, TORVLAB_Handle* handle, const VMask* skinWithoutFace, const float* labCtx,
                         const int32_t* rect, VMaskF32* L, VMaskF32* a, VMaskF32* b, const VMask* brighten);
// labCtx: pivot lightness, lightness lift, a shift, b shift.
int _VSkinColorLabTune(void* mem, VMaskF32* L, VMaskF32* a, VMaskF32* b, const VMask* mask, const float* labCtx,
                       const int32_t* rect);
int _VSkinColorLabTune_neon(void* mem, VMaskF32* L, VMaskF32* a, VMaskF32* b, const VMask* mask, const float* labCtx,
                            const int32_t* rect);
int _VSkinColorLabTune2x_neon(void* mem, VMaskF32* L, VMaskF32* a, VMaskF32* b, const VMask* mask,
                              const float* labCtx, const int32_t* rect);
// Three planes into (H, S, V) triplets, rows packed, and back.
int _VMergeHSV(const VMaskF32* h, const VMaskF32* s, const VMaskF32* v, float* hsv);
int _VSplitHSV(const float* hsv, VMaskF32* h, VMaskF32* s, VMaskF32* v);
