// The mask stage of the skin-soften engine and its steps: face templates warped onto the faces,
// glasses and hair removal, the colour, brighten and face-difference masks, and the texture masks.
// Every mask the stage makes has the size of the coarsest pyramid level.
#pragma once

#include <cstdint>

#include "facebeauty/vfacedetect.h"
#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "skin_soften/moxcss_param.h"

// ---- mask stage (vsoften_mask.cpp)
constexpr int32_t kSoftenMaskNum = 14;
constexpr int32_t kSoftenWarpImgNum = 4;
constexpr int32_t kSoftenMaskTaskNum = 4;

struct MaskTask {
    SkinSoftenEngine* pEngine;
    TORVLAB_Handle* hSkinColorLab;
    const VImage* pImage;
    VMask* pmsk[10];
    VImage* pImgWarp;
    int32_t lColorMode;
    VMask* pmskExtra[2];
    int64_t lTaskIndex;
    int64_t lResult;
};

// Makes the frame's masks into masks[14] (zeroed by the caller) and points the engine at them.
// 0 or the bitwise or of the task results; -1 null arguments; -5 the mask switch off.
int VGetCurrentMask_MultiThread(SkinSoftenEngine* engine, const VImage* in, VMask* masks, VImage* imgs);
// Task body over a MaskTask array; the status goes to the task's lResult.
int _GetCurrentMask_Single(void* tasks, uint32_t index, uint32_t reserved);
// out = min(trunc(a * b / 255), 255); nothing for null data or sizes that differ.
void VMaskMulNorm(const VMask* a, const VMask* b, VMask* out);

// ---- face templates (vsoften_templ.cpp)
// The built-in template mask as a format-9 image view.
VImage VTemplImage(const uint8_t* data);
// Warps the template onto one face (n 95 or 103 points); out is made here, box gets the face box
// (left, top, right, bottom) in the frame of the face points.
int createWarpFaceMask(void* mem, const VImage* templ, const int32_t* templPts, const int32_t* facePts, int32_t n,
                       uint8_t background, VMask* out, int32_t* box, float left, float right, float top, float bottom);
// Merges the template warped onto every valid face into dst (mode 1 max, 2 min, 3 copy).
int createFuseMask(void* mem, const VMask* src, const VImage* templ, VMask* dst, const int32_t* points,
                   const float* perFace, int32_t stride, int32_t faceCount, int32_t pointsPerFace, int32_t frameWidth,
                   int32_t frameHeight, uint8_t background, int32_t mode, float left, float right, float top,
                   float bottom);
int VUpdateSkinMask(void* mem, VMask* mask, const FaceOutlines* outlines, int32_t width, int32_t height,
                    const SkinSoftenParam* param);
int VUpdateLowFreqSkinMask(void* mem, VMask* mask, const FaceOutlines* outlines, int32_t width, int32_t height,
                           const SkinSoftenParam* param);
int VUpdateSkinQualityMask(void* mem, VMask* mask, const FaceOutlines* outlines, const int32_t* glasses,
                           int32_t width, int32_t height, SkinSoftenParam* param);
int VUpdateBlackHeadMask(void* mem, VMask* mask, const FaceOutlines* outlines, const int32_t* glasses,
                         int32_t width, int32_t height, SkinSoftenParam* param);
int VUpdateCFMask(void* mem, VMask* mask, const FaceOutlines* outlines, int32_t width, int32_t height);
int VUpdateDetailWeightMask(void* mem, VMask* mask, const FaceOutlines* outlines, int32_t width, int32_t height);
// out = min(a, b); -1 null, -5 sizes differ.
int VMaskMin(const VMask* a, const VMask* b, VMask* out);
// 0 usable; 2 too few points, null, empty size, a point outside, zero x or y sum; 3 value below 0.5.
int VCheckFacePts(const int32_t* points, int32_t minCount, int32_t count, int32_t width, int32_t height,
                  float value);

// ---- glasses and hair (vsoften_glass.cpp)
// Glasses outlines: per face two lens values, then 12 points of the left and 12 of the right lens.
constexpr int32_t kGlassFaceValues = 50;
int _removeGlassByOutline(void* mem, VMask* mask, int32_t width, int32_t height, const int32_t* glasses,
                          int32_t faceCount);
int _removeGlassByBlur(void* mem, VMask* mask, const VImage* image, const int32_t* glasses, int32_t faceCount);
int _removeHairByDiff(void* mem, VMask* mask, const VImage* image, const FaceOutlines* outlines);
int _GetEdgeBlk(void* mem, const VMask* src, VMask* dst);
// mode 1 grows the points away from c by 1 / k, mode 0 moves them k / 256 toward c.
int VScaleLensPts(const int32_t* pts, const int32_t* c, int32_t width, int32_t height, int32_t k, int32_t mode,
                  int32_t* out);
int _drawCloseGraphByPoint(void* mem, VMask* mask, const int32_t* pts);
int VFillLensRing(void* mem, VMask* mask, const int32_t* inner, const int32_t* outer);

// ---- colour, brighten and face-difference masks (vsoften_color.cpp)
int _VUpdateSkinSegPostMask(void* mem, const VImage* frame, const FaceOutlines* outlines, const VMask* in,
                            VMask* out);
int _VGetSkinColorMsk(SkinSoftenEngine* engine, const VImage* frame, const VMask* in, int32_t mode, VMask* color,
                      VMask* colorProY);
void _VGetSkinDecolorMsk(SkinSoftenEngine* engine, const VImage* frame, const VMask* in, VMask* out);
int _VAdjustMskByLumin(void* mem, const VImage* frame, const VMask* in, const int32_t* curve, VMask* out);
void _VUpdateBrightenMsk(const VMask* skin, const FaceOutlines* outlines, int32_t width, int32_t height, VMask* out);
int VBrightenDisc(VMask* disc);
void VAddDiscAt(const VMask* disc, const int32_t* centre, VMask* out);
void _GenDiffFaceMsk(void* mem, VMask* out, const FaceOutlines* outlines, int32_t width, int32_t height,
                     const SkinSoftenParam* param);

// ---- texture and edge protection (vsoften_texture.cpp)
int VUpdataMskByLight(void* mem, const VImage* frame, VMask* mask);
// rect: left, top, right, bottom (exclusive) of the level, or null for the whole level.
int VCreateEdgeProtect_U8(void* mem, const VMask* level, const int32_t* rect, VMask* out);
// Rectangles: left, top, right, bottom (exclusive). The level's bytes are signed residuals.
int VAddTexture(void* mem, const int32_t* texRect, int32_t margin, const VMask* detail, const int32_t* absRect,
                const int32_t* levelRect, const VMask* edge, VMask* level, float grain, float enhance);
// Seed of VAddTexture's generator: (seconds & 255) of every call unless a fixed seed is set
// (tests); a negative value returns to the clock.
void VAddTextureSetSeed(int32_t seed);
