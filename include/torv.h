/* HSV skin-colour engine: analyse the skin of a frame's faces and move it toward target hue,
 * saturation and value. One handle per stream, used by one thread at a time.
 *
 * Calling order: TORV_Create, TORV_GetDefaultParam; per frame TORV_SetPreviewParam (preview),
 * optionally TORV_GetSkinSegMask, TORV_Preprocess, TORV_RunSkinColor, optionally
 * TORV_GetOutputParam; finally TORV_Release.
 *
 * Status codes: 0 success; -1 null argument or plane; 2 bad size, missing input or a TORV_Param field
 * outside its range (the call then changes nothing); 3 more than 120 outline points per face; -2 no
 * memory; -4 wrong format; -100 no skin sample.
 *
 * Outline points lie within a frame's width and height of the frame (x in -width..2 width - 1, y
 * likewise); the analysis and the segmentation mask refuse others with 2. */
#ifndef ZAMU_TORV_H
#define ZAMU_TORV_H

#include <stddef.h>
#include <stdint.h>

#include "face_outlines.h"
#include "vimage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TORV_API __attribute__((visibility("default")))

/* One engine per stream. */
typedef struct TORV_Handle TORV_Handle;

/* Twelve 32-bit fields filled by the caller. The targets are finite and 0..1, the five levels 0..100;
 * TORV_SetPreviewParam, TORV_RunSkinColor and TORV_Preprocess (with the record a capture handle
 * keeps) refuse any other value with 2. The other fields take any value. */
typedef struct TORV_Param {
    int32_t i32Enable;     /* 1; preview: 0 skips the analysis */
    int32_t i32Mode;       /* 0; colour mode of the skin-soften mask stage */
    float f32TargetH;      /* 0.52, hue / 360 with the +0.5 offset, 0..1 */
    float f32TargetS;      /* 0.21, 0..1 */
    float f32TargetV;      /* 0.85, 0..1 */
    int32_t i32LevelH;     /* 100, percent of the hue move, 0..100 */
    int32_t i32LevelS;     /* 100, 0..100 */
    int32_t i32LevelV;     /* 100, 0..100 */
    int32_t i32Skin;       /* 50, contrast of V on skin, 0..100 (capture) */
    int32_t i32BackG;      /* 50, contrast of V elsewhere, 0..100 (capture) */
    int32_t i32Reserved;   /* not read */
    int32_t i32AreaWeight; /* 0; 1 weights the strengths by the face area */
} TORV_Param;

/* 31 fields of 32 bits: the last analysis and the parameters with the effective levels. */
typedef struct TORV_OutputParam {
    float f32SkinH;
    float f32SkinS;
    float f32SkinV;
    float f32OffsetH;
    float f32OffsetS;
    float f32OffsetV;
    float f32Ramp;
    int32_t i32YClipLow;
    int32_t i32YClipHigh;
    float f32FracPale;
    float f32FracHueLow;
    float f32FracHueHigh;
    float f32FracSatHigh;
    float f32MaxH;
    float f32MaxS;
    float f32MaxV;
    float f32MinH;
    float f32MinS;
    float f32MinV;
    TORV_Param param; /* the levels hold the effective levels of the last analysis */
} TORV_OutputParam;

typedef struct TORV_Version {
    int32_t i32Major;
    int32_t i32Minor;
    int32_t i32Revision;
    int32_t i32Build;
    const char* pVersion; /* "MOX_SkinColor_2.0.8" */
    const char* pDate;    /* build date, "Mmm dd yyyy" */
} TORV_Version;

TORV_API const TORV_Version* TORV_GetVersion(void);
/* isPreview non-zero: preview (stored as 1), else capture. *out is null when the handle cannot be
 * allocated (-2); when only the preview parameter copy fails, *out holds a handle to release (-2). */
TORV_API int32_t TORV_Create(TORV_Handle** out, int32_t isPreview);
TORV_API int32_t TORV_Release(TORV_Handle* handle);
TORV_API int32_t TORV_GetDefaultParam(TORV_Handle* handle, TORV_Param* out);
/* Preview: smooths the record into the handle's copy once a frame has been analysed. */
TORV_API int32_t TORV_SetPreviewParam(TORV_Handle* handle, const TORV_Param* param);
/* -1 in capture before the first TORV_RunSkinColor. */
TORV_API int32_t TORV_GetOutputParam(TORV_Handle* handle, TORV_OutputParam* out);
/* No segmentation model is bundled: the 200 x 200 mask is all zero. *out (format 0, plane 0 the
 * mask, stride 0 its pitch) stays valid until the next call or TORV_Release. */
TORV_API int32_t TORV_GetSkinSegMask(TORV_Handle* handle, const VImage* img, const FaceOutlines* outlines,
                                     VImage* out);
/* Analysis of one frame; pmskFace is an optional 8-bit face mask (plane 0, stride 0). */
TORV_API int32_t TORV_Preprocess(TORV_Handle* handle, const VImage* img, const FaceOutlines* outlines,
                                 const VImage* pmskFace);
/* NV21 frames of one size, possibly the same. A capture handle keeps the param pointer of its first
 * call and reads it in later analyses: the record must outlive the handle's use of it. */
TORV_API int32_t TORV_RunSkinColor(TORV_Handle* handle, const VImage* imgIn, VImage* imgOut, TORV_Param* param);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(TORV_Param) == 12 * 4, "TORV_Param layout");
static_assert(offsetof(TORV_Param, i32Mode) == 4, "TORV_Param layout");
static_assert(offsetof(TORV_Param, i32AreaWeight) == 11 * 4, "TORV_Param layout");
static_assert(sizeof(TORV_OutputParam) == 31 * 4, "TORV_OutputParam layout");
static_assert(offsetof(TORV_OutputParam, i32YClipLow) == 7 * 4, "TORV_OutputParam layout");
static_assert(offsetof(TORV_OutputParam, param) == 19 * 4, "TORV_OutputParam layout");
static_assert(offsetof(TORV_Version, pVersion) == 16, "TORV_Version layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(TORV_Param) == 12 * 4, "TORV_Param layout");
_Static_assert(offsetof(TORV_Param, i32Mode) == 4, "TORV_Param layout");
_Static_assert(offsetof(TORV_Param, i32AreaWeight) == 11 * 4, "TORV_Param layout");
_Static_assert(sizeof(TORV_OutputParam) == 31 * 4, "TORV_OutputParam layout");
_Static_assert(offsetof(TORV_OutputParam, i32YClipLow) == 7 * 4, "TORV_OutputParam layout");
_Static_assert(offsetof(TORV_OutputParam, param) == 19 * 4, "TORV_OutputParam layout");
_Static_assert(offsetof(TORV_Version, pVersion) == 16, "TORV_Version layout");
#endif

#endif
