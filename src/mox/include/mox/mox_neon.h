// NEON intrinsics: the real header on AArch64, SIMDe's portable implementation elsewhere.
#pragma once

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>

// Shims for intrinsics this SIMDe lacks; each gives the AArch64 instruction's exact result. With
// SSE the packed IEEE division and square root round exactly like the scalar ones.
#if !defined(vdivq_f32)
// Lane-wise IEEE division, correctly rounded like FDIV.
static inline float32x4_t moxShimDivqF32(float32x4_t a, float32x4_t b) {
#if defined(SIMDE_X86_SSE_NATIVE)
    return simde_float32x4_from_m128(_mm_div_ps(simde_float32x4_to_m128(a), simde_float32x4_to_m128(b)));
#else
    float x[4];
    float y[4];
    vst1q_f32(x, a);
    vst1q_f32(y, b);
    for (int i = 0; i < 4; ++i) {
        x[i] = x[i] / y[i];
    }
    return vld1q_f32(x);
#endif  // defined(SIMDE_X86_SSE_NATIVE)
}
#define vdivq_f32 moxShimDivqF32
#endif  // !defined(vdivq_f32)

#if !defined(vdivq_f64)
// Lane-wise IEEE division of doubles.
static inline float64x2_t moxShimDivqF64(float64x2_t a, float64x2_t b) {
#if defined(SIMDE_X86_SSE2_NATIVE)
    return simde_float64x2_from_m128d(_mm_div_pd(simde_float64x2_to_m128d(a), simde_float64x2_to_m128d(b)));
#else
    double x[2];
    double y[2];
    vst1q_f64(x, a);
    vst1q_f64(y, b);
    for (int i = 0; i < 2; ++i) {
        x[i] = x[i] / y[i];
    }
    return vld1q_f64(x);
#endif  // defined(SIMDE_X86_SSE2_NATIVE)
}
#define vdivq_f64 moxShimDivqF64
#endif  // !defined(vdivq_f64)

#if !defined(vsqrtq_f32)
// Lane-wise IEEE square root, correctly rounded like FSQRT.
static inline float32x4_t moxShimSqrtqF32(float32x4_t v) {
#if defined(SIMDE_X86_SSE_NATIVE)
    return simde_float32x4_from_m128(_mm_sqrt_ps(simde_float32x4_to_m128(v)));
#else
    float x[4];
    vst1q_f32(x, v);
    for (int i = 0; i < 4; ++i) {
        x[i] = __builtin_sqrtf(x[i]);
    }
    return vld1q_f32(x);
#endif  // defined(SIMDE_X86_SSE_NATIVE)
}
#define vsqrtq_f32 moxShimSqrtqF32
#endif  // !defined(vsqrtq_f32)
#endif  // defined(__aarch64__)
