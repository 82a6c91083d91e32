/* Lab skin-colour engine: the parameter record and the opaque handle. */
#ifndef ZAMU_TORVLAB_H
#define ZAMU_TORVLAB_H

#include <stddef.h>
#include <stdint.h>

#include "face_outlines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One engine per stream. */
typedef struct TORVLAB_Handle TORVLAB_Handle;

/* Twelve 32-bit fields filled by the caller; the analysis works on a copy with the f32 fields x 100. */
typedef struct TORVLAB_Param {
    int32_t i32Enable;        /* 1 */
    int32_t i32Mode;          /* 1; colour mode read by the skin-soften mask stage */
    float f32HueTarget;       /* 0.42, hundreds of degrees */
    float f32ChromaTarget;    /* 0.27 */
    float f32LCeiling;        /* 0.85 */
    int32_t i32ColorLevel;    /* 100 */
    int32_t i32ConsistLevel;  /* 100 */
    int32_t i32LightLevel;    /* 100 */
    int32_t i32SpareLevel0;   /* 100, carried and smoothed */
    int32_t i32SpareLevel1;   /* 50, carried and smoothed */
    int32_t i32ContrastLevel; /* 75 */
    int32_t i32AreaWeight;    /* 0 */
} TORVLAB_Param;

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(TORVLAB_Param) == 12 * 4, "TORVLAB_Param layout");
static_assert(offsetof(TORVLAB_Param, i32Mode) == 4, "TORVLAB_Param layout");
static_assert(offsetof(TORVLAB_Param, i32ContrastLevel) == 10 * 4, "TORVLAB_Param layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(TORVLAB_Param) == 12 * 4, "TORVLAB_Param layout");
_Static_assert(offsetof(TORVLAB_Param, i32Mode) == 4, "TORVLAB_Param layout");
_Static_assert(offsetof(TORVLAB_Param, i32ContrastLevel) == 10 * 4, "TORVLAB_Param layout");
#endif

#endif
