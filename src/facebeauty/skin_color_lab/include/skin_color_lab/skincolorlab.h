// Steps of the Lab skin-colour engine behind the exported calls: analysis, template warps, strength
// rules and the apply steps reached from the skin-soften engine.
#pragma once

#include <cstdint>

#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "skin_color_lab/torvlab_handle.h"

#define TORVLAB_HIDDEN __attribute__((visibility("hidden")))

constexpr float kLabWhiteX = 95.05f, kLabWhiteY = 100.0f, kLabWhiteZ = 108.9f;
constexpr int32_t kLabMaxFaces = 8, kLabMaxPoints = 120, kLabMaxValues = 20;
// Points per face that the face-skin template can be warped onto.
constexpr int32_t kLabTemplMinPoints = 95, kLabTemplMaxPoints = 199;

// Boxes x0, y0, x1, y1 (inclusive) and their count.
struct TorvlabRects {
    const int32_t* boxes;
    int32_t count;
};

// ---- analysis (skincolorlab.cpp)
int GetParamLAB_YUV(void* mem, const VImage* image, const VMask* mask, uint32_t histY[256], uint64_t* count,
                    TORVLAB_FaceStat* stat);
// Steps of the sampling grid: the even part of side / 150 from 300 pixels on, else 1.
int32_t _LabSampleStep(int32_t side);
int _GetHistLab_YUV(const VImage* image, const VMask* mask, int32_t xstep, int32_t ystep, uint32_t histY[256],
                    uint32_t histU[256], uint32_t histV[256], uint64_t* count, TORVLAB_FaceStat* stat);
int _GetMedianLab(const uint32_t histY[256], const uint32_t histU[256], const uint32_t histV[256], uint64_t count,
                  float ratio, TORVLAB_FaceStat* stat);
int _GetLStrength(TORVLAB_FaceStat* stat);
int _CommitFaceStat(TORVLAB_Handle* h, const TORVLAB_FaceStat* stat, const int64_t lightLevels[4], int64_t toneLevel,
                    const float faceWeights[3], float w);
// Full-range YUV pixel to L*, a*, b* against the engine's white point.
void _LabYuv2Lab(float y, float u, float v, float* l, float* a, float* b);

// ---- template warps (skincolorlab.cpp, mask_update.cpp)
// heap: the plain allocator (free with VLabFreeHeap) instead of VMemAlloc(mem).
int _GetOutline98pt(void* mem, const FaceOutlines* in, FaceOutlines* out, bool heap = false);
void* VLabAllocHeap(int64_t bytes);
void VLabFreeHeap(void* p);
int UpdateMaskForCalc98pt(VMask* mask, const FaceOutlines* outlines);
int _CheckOutlineForMask(const int32_t* points, int32_t minCount, int32_t n, int32_t width, int32_t height,
                         float confidence);
int _UpdateMaskByRects(VMask* mask, const TorvlabRects* rects);
int CreateWarpSkinColorLabTempl(void* mem, void* threadArg, const VImage* templ, const int32_t* templPts,
                                const int32_t* facePts, int32_t n, int16_t fill, VImage* out, int32_t box[4],
                                float mLeft, float mRight, float mTop, float mBottom);
TORVLAB_HIDDEN int TORVLAB_GetWarpLTemplFaces(void* mem, void* threadArg, const VImage* frame, const FaceOutlines* faces,
                                              const FaceOutlines* templOutline, int64_t scaleX, int64_t scaleY,
                                              const VMask* mask, int64_t templCount, const float* faceWeights,
                                              const VImage* templates, VImage* outputs);
int _IsInvalidOutline(void* mem, const int32_t* points, int64_t n);
int _PasteWarpLTempl(const VImage* warped, const VMask* mask, int64_t faceIndex, const int32_t origin[2], int64_t x0,
                     int64_t x1, int64_t y0, int64_t y1, VImage* out, float weight);
// One face of 95 points; the points come from VMemAlloc(nullptr).
int _LoadTemplOutlineLab(FaceOutlines* out);

// ---- strength rules and targets (skincolorlab_calc.cpp)
int64_t _GetLightLevel(int64_t level);
int64_t _GetToneLevel(int64_t level);
void _GetAdaptionZoomForY(const VImage* image, const FaceOutlines* outlines, const VMask* mask, int32_t faceCount,
                          const uint32_t histY[256], uint64_t count, int64_t isPreview, float faceWeights[3],
                          float* zoomY);
void _GetZoomByHist(int64_t mean, int64_t lo, int64_t hi, int64_t range, float* X4, float* X5, float* X6,
                    int32_t mode);
int _GetHistPercentile(const uint32_t hist[256], uint64_t count, int64_t* lo, int64_t* hi, float pLo, float pHi);
int _GetHistMean(const uint32_t hist[256], int64_t* mean);
int _GetHistY(const VImage* image, const VMask* mask, int32_t xstep, int32_t ystep, uint32_t hist[256],
              uint64_t* count);
void _LimitByLCeiling(const TORVLAB_Param* param, const TORVLAB_FaceStat* stat, int64_t toneLevel,
                      float faceWeights[3], float* zoomY);
void _GetFaceEntropyWeight(const VImage* frame, const VMask* mask, const FaceOutlines* outlines, float* w);
int _GetToneCurveL(const TORVLAB_FaceStat* stat, int64_t level, float* y, float x);
int _GetTargetAB(TORVLAB_FaceStat* stat, const TORVLAB_Param* param);
int _CheckFaceStat(const TORVLAB_FaceStat* stat);

// ---- apply steps (skincolorlab_opt.cpp). Planes: L* 0..100, a*, b* -128..127 of rect (x0, y0, x1, y1).
TORVLAB_HIDDEN int TORVLAB_PrepareTuneL(TORVLAB_Handle* h, VMaskF32* L, VMaskF32* a, VMaskF32* b,
                                        const int32_t rect[4], const VMask* mask);
TORVLAB_HIDDEN int TORVLAB_ImgTuneLMultifaces_opt(TORVLAB_Handle* h, VMaskF32* L, VMaskF32* a, VMaskF32* b,
                                                  int64_t instance, const int32_t* rect);
TORVLAB_HIDDEN int TORVLAB_ImgTuneL_opt(TORVLAB_Handle* h, VMaskF32* L, VMaskF32* a, VMaskF32* b,
                                        const int32_t* rect);
float _TuneLWindow(int32_t Llo, int32_t Lhi, float L, float a, float b, float level, float coverage, float medianL);
void _TuneChromaWindow(int32_t Clo, int32_t Chi, float* a, float* b, float level);
void _GetLHistRange(const int64_t hist[101], int32_t* lo, int32_t* hi);
void _GetChromaHistFWHM(const int64_t hist[101], int32_t* lo, int32_t* hi);
// row[idx[k]] for eight column indices; out receives the bytes.
void _GatherU8x8(const int16_t idx[8], const uint8_t* row, uint8_t out[8]);
// The three bytes at row + idx[k] (byte offsets), returned as three lanes of eight.
void _GatherU8x3x8(const int16_t idx[8], const uint8_t* row, uint8_t out0[8], uint8_t out1[8], uint8_t out2[8]);
// The built-in L weight tables of 102 entries: which 1 (W1) or 2 (W2).
const float* _GetLabWeightTable(int32_t which);
