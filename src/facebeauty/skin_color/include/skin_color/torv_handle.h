// State of the HSV skin-colour engine behind TORV_Handle, read by the skin-soften engine.
#pragma once

#include <cstdint>

#include "facebeauty/vfacedetect.h"
#include "facebeauty/vmask.h"
#include "facebeauty/vtaskpool.h"
#include "torv.h"

// Statistics and strengths of the last analysis.
struct TORV_SkinStat {
    float f32OffsetH;  // 0.04
    float f32OffsetS;  // 0.11
    float f32OffsetV;  // 0.14; the analysis works with V minus this offset
    float f32FracPale;
    float f32FracHueLow;
    float f32FracHueHigh;
    float f32FracSatHigh;
    float f32SkinArea;
    float f32YRange;
    float f32MaxH;
    float f32MaxS;
    float f32MaxV;
    float f32MinH;
    float f32MinS;
    float f32MinV;
    int64_t i64StrengthH;
    int64_t i64StrengthS;
    int64_t i64StrengthV;
    float f32Ramp;
};

struct TORV_Handle {
    int64_t i64MaskConsistency;
    TORV_Param* pParam;  // preview: own copy; capture: the caller's record
    VMask mskSkinSeg;    // 200 x 200
    FaceOutlines outlines;
    int32_t* pOutlineSpare;
    float f32SkinH;
    float f32SkinS;
    float f32SkinV;
    VMask mskWork;
    uint8_t u8YClipLow;
    uint8_t u8YClipHigh;
    TORV_SkinStat stat;
    float f32FlareStrength;
    float f32FlareLevel[3];
    VTaskPool* pPool;
    int64_t i64IsPreview;
    int64_t i64FrameCount;
    float f32LumaWeight;
    int64_t i64RampCount;
    // Colour mode seen by the skin-soften mask stage: refreshed there from pParam->i32Mode, reset to
    // 0 once it has made its colour skin mask. The parameter record is never written.
    int32_t i32Mode;
};

// Settings of the by-mask consistency step of the skin-soften colour hook.
struct ColorHsvCtx {
    float f32Reserved[3];
    float f32PivotH;
    float f32PivotS;
    float f32PivotV;
    float f32DeltaH;
    float f32DeltaS;
    float f32DeltaV;
    int64_t i64LevelH;  // 50 = the full move
    int64_t i64LevelS;
    int64_t i64LevelV;
};

// The two apply steps on interleaved float H, S, V (rows packed, hue with the +0.5 offset).
// Evens out the skin colour inside a weight mask sampled bilinearly; 2 on null arguments, empty
// sizes or a mask narrower than 2 columns; 0 at once when no move is asked; -2 memory.
int VSkinConsistencyByMask_neon(void* mem, float* hsv, int64_t width, int64_t height, const VMask* mask,
                                const ColorHsvCtx* ctx);
// Moves the skin toward param's targets from the analysed (Ha, Sa, Va) with the strengths of stat.
// luma (an NV21 luma plane of the image's size) and mask are optional.
int VSkinColorAdjust_HSV(float* hsv, int64_t width, int64_t height, const VMask* luma, const VMask* mask,
                         const TORV_SkinStat* stat, const TORV_Param* param, float Ha, float Sa, float Va);
