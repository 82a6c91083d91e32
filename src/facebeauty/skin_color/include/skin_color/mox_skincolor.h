// Steps of the HSV skin-colour engine behind the exported calls: analysis, strength rules, the
// per-pixel moves and the capture stripes.
#pragma once

#include <atomic>
#include <cstdint>

#include "facebeauty/vimg.h"
#include "skin_color/torv_handle.h"

// ---- analysis
// False when a point of the outlines lies more than a frame's width or height outside the frame
// (the masks warped onto the outlines are sized by their points); true for null or empty outlines.
bool _OutlinesNearFrame(const FaceOutlines* outlines, int64_t width, int64_t height);
int _WipeOffFiveOrgan(VMask* mask, const FaceOutlines* outlines, int64_t isPreview);
int _CalcSkinStat_HSV(const VImage* img, const VMask* mask, const FaceOutlines* outlines, int64_t isPreview,
                      uint32_t* medianYUV, TORV_SkinStat* stat, float* hueWeight, float targetH, float targetS);
void _GetYRange(const uint32_t hist[256], int64_t n, uint8_t* low, uint8_t* high);
int VGetHist_NV21(const VImage* img, int64_t step, uint32_t hist[256]);
void VGetHistClipRange(const uint32_t hist[256], int64_t width, int64_t height, uint8_t out[2]);

// ---- strength rules
void _CalcAdjustStrength(const TORV_Handle* h, const TORV_SkinStat* stat, float* sH, float* sS, float* sV);
float _GetFacePosWeight(int64_t width, int64_t height, const FaceOutlines* outlines);
// knots: upper, middle, lower knot, then the values at them.
float _GetFaceAreaWeight(int64_t width, int64_t height, const FaceOutlines* outlines, const float knots[6]);
void _GetLumaWeight(const VImage* img, const VMask* mask, const FaceOutlines* outlines, float* sH, float* sS,
                    float* sV, float* weight, float dVe);
extern const float kTorvFaceAreaKnots[6];

// ---- per-pixel moves
int VSkinConsistency_F32_neon(float* hsv, int64_t width, int64_t height, const VMask* luma, const VMask* mask,
                              const TORV_SkinStat* stat, float Ha, float Sa, float Va, float kH, float kS, float kV,
                              float dH, float dS, float dV);
int VContrastV_HSV(float* hsv, int64_t width, int64_t height, const VMask* mask, const uint8_t clip[2],
                   int32_t levelBackG, int32_t levelSkin);
// The same moves on rows [rowStart, rowEnd) of a width x height frame; hsvRows holds those rows only.
int VSkinConsistencyRows_F32(float* hsvRows, int64_t width, int64_t height, int64_t rowStart, int64_t rowEnd,
                             const VMask* luma, const VMask* mask, const TORV_SkinStat* stat, float Ha, float Sa,
                             float Va, float kH, float kS, float kV, float dH, float dS, float dV);
int VContrastVRows_HSV(float* hsvRows, int64_t width, int64_t height, int64_t rowStart, int64_t rowEnd,
                       const VMask* mask, const uint8_t clip[2], int32_t levelBackG, int32_t levelSkin);

// ---- capture stripes
constexpr int32_t kTorvStripeNum = 4;
struct TorvStripeTask {
    void* mem;
    const VImage* imgIn;
    VImage* imgOut;
    int32_t x0, y0, x1, y1;
    const VMask* mskWork;
    const TORV_SkinStat* stat;
    const uint8_t* clip;  // low, high
    const TORV_Param* param;
    float f32SkinH, f32SkinS;
    float f32SkinV;
    VRebuildBand band;
    int64_t result;
};
// Rows [y0, y1) of the four stripes of a capture frame of the given height.
void _StripeRows(int32_t height, int32_t rows[kTorvStripeNum][2]);
void _Pyramid_HSV(TorvStripeTask* tasks, int32_t index);
