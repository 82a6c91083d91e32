// State of the Lab skin-colour engine behind TORVLAB_Handle, read by the skin-soften engine.
#pragma once

#include <cstdint>

#include "facebeauty/vfacedetect.h"
#include "facebeauty/vmask.h"
#include "torvlab.h"
#include "vimage.h"

// Analysis result of one face.
struct TORVLAB_FaceStat {
    float f32StrengthLow;
    float f32StrengthHigh;
    float f32TargetA;
    float f32TargetB;
    float f32ColorStrength;
    float f32MedianL;
    float f32TargetL;
    float f32MedianA;
    float f32MedianB;
    float f32SpareLevel;
    float f32FlareLevel[3];
    int64_t i64LLow01;
    int64_t i64LLow5;
    int64_t i64LHigh5;
    int64_t i64LHigh05;
    int64_t i64HistL[101];
    int64_t i64HistChroma[101];
    int64_t i64SingleFace;
};

// Instance segments of the apply steps.
struct TORVLAB_InsSeg {
    int64_t i64Count;
};

// Apply masks A and B, the template outline, the pre-step flag, the instance record, the L templates
// and i32InsSegNum are written by no call of this engine; the skin-soften mask stage sets
// pInsLTempl, pWorkMask and pApplyMaskB.
struct TORVLAB_Handle {
    int64_t i64IsPreview;
    VMask* pApplyMaskA;
    FaceOutlines* pTemplOutline;
    int64_t i64PreStep;
    TORVLAB_Param* pParam;  // preview only
    TORVLAB_InsSeg* pInsSeg;
    VImage* pLTempl;
    VMask mskSkinSeg;  // 320 x 320
    VMask* pApplyMaskB;
    VMask* pWorkMask;
    int32_t i32InsSegNum;
    float* pFaceWeights;  // four floats
    VImage* pInsLTempl;
    int64_t i64LightLevel[4];
    int64_t i64ToneLevel;
    int64_t i64FullToneLevel[4];
    TORVLAB_FaceStat* pFaceStat;  // 1 (preview) or 8 (capture)
    int64_t i64FrameCount;
    int64_t i64RampCount;
    float f32Ramp;
    float f32AreaWeight;
    // Colour mode seen by the skin-soften mask stage: refreshed there from pParam->i32Mode, reset to
    // 0 once it has made its colour skin mask.
    int32_t i32Mode;
    // Records behind pParam and pFaceStat (preview 1 and 1, capture 0 and 8); the apply steps
    // clamp their face count to them.
    int32_t i32ParamNum;
    int32_t i32StatNum;
};
