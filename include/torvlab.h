/* Lab skin-colour engine: analyse the skin of a frame's faces in CIE Lab (lightness spread, median
 * colour, targets). One handle per stream, used by one thread at a time.
 *
 * Calling order: TORVLAB_Create, TORVLAB_GetDefaultParam; per frame TORVLAB_SetPreviewParam
 * (preview), optionally TORVLAB_GetSkinSegMask, TORVLAB_Preprocess, TORVLAB_GetOutputParam; finally
 * TORVLAB_Release. Capture handles analyse with the defaults.
 *
 * Status codes: 0 success; -1 null argument, plane or handle part; 2 bad size, empty or missing
 * input, level out of range, or a TORVLAB_Param field outside its range (the call then changes
 * nothing); 3 more than 120 outline points per face; -2 no memory; -4 wrong format.
 *
 * Outline points lie within a frame's width and height of the frame (x in -width..2 width - 1, y
 * likewise); the analysis and the segmentation mask refuse others with 2. */
#ifndef ZAMU_TORVLAB_H
#define ZAMU_TORVLAB_H

#include <stddef.h>
#include <stdint.h>

#include "face_outlines.h"
#include "vimage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TORVLAB_API __attribute__((visibility("default")))

/* One engine per stream. */
typedef struct TORVLAB_Handle TORVLAB_Handle;

/* Twelve 32-bit fields filled by the caller; the analysis works on a copy with the f32 fields x 100.
 * The f32 fields are finite and inside the ranges below, the six levels 0..100; TORVLAB_SetPreviewParam
 * refuses any other value with 2. i32Enable, i32Mode and i32AreaWeight take any value. */
typedef struct TORVLAB_Param {
    int32_t i32Enable;        /* 1 */
    int32_t i32Mode;          /* 1; colour mode read by the skin-soften mask stage */
    float f32HueTarget;       /* 0.42, hundreds of degrees, 0..3.6 */
    float f32ChromaTarget;    /* 0.27, 0..1 */
    float f32LCeiling;        /* 0.85, 0..1 */
    int32_t i32ColorLevel;    /* 100, 0..100 */
    int32_t i32ConsistLevel;  /* 100, 0..100 */
    int32_t i32LightLevel;    /* 100, 0..100 */
    int32_t i32SpareLevel0;   /* 100, carried and smoothed, 0..100 */
    int32_t i32SpareLevel1;   /* 50, carried and smoothed, 0..100 */
    int32_t i32ContrastLevel; /* 75, 0..100 */
    int32_t i32AreaWeight;    /* 0 */
} TORVLAB_Param;

/* The last analysis of the first face, in natural C layout. */
typedef struct TORVLAB_OutputParam {
    float f32ShiftA;      /* (target a - median a) x colour strength */
    float f32ShiftB;
    float f32StrengthLow;
    float f32StrengthHigh;
    int32_t i32LLow01;    /* L below which 0.1 % of the skin lies */
    int32_t i32LHigh05;   /* L above which 0.5 % lies */
    int32_t i32FullToneLevel;
    float f32Ramp;
    float f32TargetA;
    float f32TargetB;
    float f32TargetL;
    uint32_t u32HistL[101];
    uint32_t u32HistChroma[101];
    int64_t i64SingleFace;
    TORVLAB_Param param;  /* preview: the smoothed copy; capture: the defaults it analyses with */
} TORVLAB_OutputParam;

/* Instance boxes, the optional input of TORVLAB_Preprocess. */
typedef struct TORVLAB_InsSegBoxes {
    int32_t* boxes;   /* x0, y0, x1, y1 per box, inclusive, frame pixels */
    int32_t count;
    int32_t* values;  /* one per box */
} TORVLAB_InsSegBoxes;

TORVLAB_API int32_t TORVLAB_Create(TORVLAB_Handle** handle, int32_t isPreview);
TORVLAB_API int32_t TORVLAB_Release(TORVLAB_Handle* handle);
TORVLAB_API int32_t TORVLAB_GetDefaultParam(TORVLAB_Handle* handle, TORVLAB_Param* param);
/* Preview only; after the first analysis the copy is low-passed toward param. */
TORVLAB_API int32_t TORVLAB_SetPreviewParam(TORVLAB_Handle* handle, const TORVLAB_Param* param);
/* 320 x 320 Gray mask owned by the handle, valid until the next call or TORVLAB_Release. */
TORVLAB_API int32_t TORVLAB_GetSkinSegMask(TORVLAB_Handle* handle, const VImage* image, const FaceOutlines* outlines,
                                           VImage* mask);
/* outlines, pmskFace and boxes may be null. */
TORVLAB_API int32_t TORVLAB_Preprocess(TORVLAB_Handle* handle, const VImage* image, const FaceOutlines* outlines,
                                       const VImage* pmskFace, const TORVLAB_InsSegBoxes* boxes);
TORVLAB_API int32_t TORVLAB_GetOutputParam(TORVLAB_Handle* handle, TORVLAB_OutputParam* out);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(TORVLAB_Param) == 12 * 4, "TORVLAB_Param layout");
static_assert(offsetof(TORVLAB_Param, i32Mode) == 4, "TORVLAB_Param layout");
static_assert(offsetof(TORVLAB_Param, i32ContrastLevel) == 10 * 4, "TORVLAB_Param layout");
static_assert(offsetof(TORVLAB_OutputParam, u32HistL) == 44, "TORVLAB_OutputParam layout");
static_assert(offsetof(TORVLAB_OutputParam, i64SingleFace) == 856, "TORVLAB_OutputParam layout");
static_assert(sizeof(TORVLAB_OutputParam) == 912, "TORVLAB_OutputParam layout");
static_assert(sizeof(TORVLAB_InsSegBoxes) == 3 * sizeof(void*), "TORVLAB_InsSegBoxes layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(TORVLAB_Param) == 12 * 4, "TORVLAB_Param layout");
_Static_assert(offsetof(TORVLAB_Param, i32Mode) == 4, "TORVLAB_Param layout");
_Static_assert(offsetof(TORVLAB_Param, i32ContrastLevel) == 10 * 4, "TORVLAB_Param layout");
_Static_assert(offsetof(TORVLAB_OutputParam, u32HistL) == 44, "TORVLAB_OutputParam layout");
_Static_assert(offsetof(TORVLAB_OutputParam, i64SingleFace) == 856, "TORVLAB_OutputParam layout");
_Static_assert(sizeof(TORVLAB_OutputParam) == 912, "TORVLAB_OutputParam layout");
_Static_assert(sizeof(TORVLAB_InsSegBoxes) == 3 * sizeof(void*), "TORVLAB_InsSegBoxes layout");
#endif

#endif
