// Records of the skin-soften engine: its parameters (one read-only default in the library, a private
// copy adapted to each frame) and the per-call engine context.
#pragma once

#include <cstdint>

#include "facebeauty/vfacedetect.h"
#include "facebeauty/vmask.h"
#include "facebeauty/vtaskpool.h"
#include "skin_color/torv_handle.h"
#include "skin_color_lab/torvlab_handle.h"

// Entries of the per-level tables; entry i is pyramid level i (0 = full resolution).
constexpr int32_t kSoftenLevelNum = 20;
constexpr int32_t kSoftenFaceNum = 8;

struct SkinSoftenParam {
    int32_t lCurrentPyNum;   // pyramid levels (adapted to the frame)
    int32_t lTaskNum;        // horizontal bands of the CPU path (adapted)
    int32_t lDetailEnhance;  // percent
    int32_t lumaWeightCurve[256];
    int32_t filterType[kSoftenLevelNum];
    int32_t softenLevel[kSoftenLevelNum];
    int32_t sharpenLevel[kSoftenLevelNum];
    int32_t nlWeight[kSoftenLevelNum];
    int32_t cfLevel[kSoftenLevelNum];
    int32_t nlRadius[kSoftenLevelNum];
    int32_t guideLevel[kSoftenLevelNum];
    int32_t guideRadius[kSoftenLevelNum];
    int32_t deColorBlockRadius[kSoftenLevelNum];
    int32_t deColorBlockLevel[kSoftenLevelNum];
    int32_t textureLevel[kSoftenLevelNum];
    uint32_t u32SharpenMode;
    int32_t lWorkFormat;
    int64_t bEnableMask;
    int64_t bMultiFaceTempl;
    int64_t bSingleFaceWeight;
    int64_t bValidDeCoarseTex;
    int64_t bValidDeBlackHead;
    int64_t bSkinSegDone;
    int64_t bUseSkinSegPost;
    int64_t bEnableDeColorBlock;
    int64_t bEnableAddTexture;
    int64_t bEnableGPU;
    int64_t bEnableDiffFace;
    int32_t levelSoften[kSoftenFaceNum];
    TORV_Handle* hSkinColor;
    TORVLAB_Handle* hSkinColorLab;
    int64_t bEnableSkinColor;
    int32_t rtABSTexure[4];  // left, top, right, bottom in frame pixels
    float cfCurveUp[256];
    float cfCurveDown[256];
};

// The built-in default record.
extern const SkinSoftenParam kSkinSoftenDefaultParam;

struct SkinSoftenEngine {
    void* pColorHsvCtx;
    float* pColorLabCtx;
    VMask* pmskSegConsistency;
    VMask* pmskBayesConsistency;
    const VMask* pmskSkinWithoutFace;
    SkinSoftenParam* pParam;
    void* hMemory;  // memory manager of every allocation; null: the C heap
    VTaskPool* pTaskPool;
    const FaceOutlines* pOutlines;
    const int32_t* pGlassOutlines;  // per face: two lens values, then 12 + 12 points
    int64_t bEnableSkinSeg;
    const VMask* pmskSkinSeg;
    const VMask* pmskSkinSegForPost;
    VMask* pmskSkin;
    VMask* pmskLSkin;
    VMask* pmskSkinQ;
    VMask* pmskCF;
    VMask* pmskColor;
    VMask* pmskDecolor;
    VMask* pmskDetailWeight;
    VMask* pmskSharpen;
    VMask* pmskBrighten;
    const VMask* pmskSpotProtect;
    VMask* pmskBH;
    int64_t lMinBandRows;
    int64_t lPadRadius;
};

// Copies src into dst and adapts dst to a width x height frame, its faces and the pool.
// 0; -1 null src or dst; 2 width or height 0.
int VAdjustSoftenParam(void* mem, const VTaskPool* pool, const SkinSoftenParam* src, const FaceOutlines* outlines,
                       uint32_t width, uint32_t height, SkinSoftenParam* dst);

// With mask dumps on (bit 3 of the dump level): "<dump path>/<name>_<w>x<h>.gray", pitch x height bytes.
void VDumpMask(const char* name, const VMask* mask);
