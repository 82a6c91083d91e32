// NEON intrinsics: the real header on AArch64, SIMDe's portable implementation elsewhere.
#pragma once

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>

// Shims for intrinsics this SIMDe lacks; each gives the AArch64 instruction's exact result.
#if !defined(vdivq_f32)
// Lane-wise IEEE division, correctly rounded like FDIV.
static inline float32x4_t moxShimDivqF32(float32x4_t a, float32x4_t b) {
    float x[4];
    float y[4];
    vst1q_f32(x, a);
    vst1q_f32(y, b);
    for (int i = 0; i < 4; ++i) {
        x[i] = x[i] / y[i];
    }
    return vld1q_f32(x);
}
#define vdivq_f32 moxShimDivqF32
#endif  // !defined(vdivq_f32)
#endif  // defined(__aarch64__)
