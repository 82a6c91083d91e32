/* HSV skin-colour engine: the parameter record and the opaque handle. */
#ifndef ZAMU_TORV_H
#define ZAMU_TORV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One engine per stream. */
typedef struct TORV_Handle TORV_Handle;

/* Twelve 32-bit fields filled by the caller. */
typedef struct TORV_Param {
    int32_t i32Enable;     /* 1 */
    int32_t i32Mode;       /* 0; colour mode of the skin-soften mask stage */
    float f32TargetH;      /* 0.52, hue with the +0.5 offset */
    float f32TargetS;      /* 0.21 */
    float f32TargetV;      /* 0.85 */
    int32_t i32LevelH;     /* 100, percent of the hue move */
    int32_t i32LevelS;     /* 100 */
    int32_t i32LevelV;     /* 100 */
    int32_t i32Skin;       /* 50, contrast of V on skin (capture) */
    int32_t i32BackG;      /* 50, contrast of V elsewhere (capture) */
    int32_t i32Reserved;   /* not read */
    int32_t i32AreaWeight; /* 0; 1 weights the strengths by the face area */
} TORV_Param;

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(TORV_Param) == 12 * 4, "TORV_Param layout");
static_assert(offsetof(TORV_Param, i32Mode) == 4, "TORV_Param layout");
static_assert(offsetof(TORV_Param, i32AreaWeight) == 11 * 4, "TORV_Param layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(TORV_Param) == 12 * 4, "TORV_Param layout");
_Static_assert(offsetof(TORV_Param, i32Mode) == 4, "TORV_Param layout");
_Static_assert(offsetof(TORV_Param, i32AreaWeight) == 11 * 4, "TORV_Param layout");
#endif

#endif
