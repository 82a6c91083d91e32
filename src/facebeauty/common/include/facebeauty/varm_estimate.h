// The AArch64 single-precision reciprocal estimate (FRECPE) and step (FRECPS), reproduced bit
// for bit so that x86 builds give the same results as the phone. Default rounding, no flush to
// zero, as Linux and Android run AArch64 user code.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "mox/mox_neon.h"

namespace fbtk {

inline uint32_t floatBits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
inline float bitsFloat(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// FRECPE of one float.
inline float armRecipEstimate(float x) {
    const uint32_t in = floatBits(x);
    const uint32_t sign = in & 0x80000000u;
    int32_t exp = static_cast<int32_t>((in >> 23) & 0xff);
    uint64_t frac = static_cast<uint64_t>(in & 0x7fffff) << 29;  // 52-bit fraction
    if (exp == 0xff) {
        if (frac != 0) return bitsFloat(in | 0x00400000u);  // quiet NaN
        return bitsFloat(sign);                               // 1/inf = 0
    }
    if (exp == 0 && frac == 0) return bitsFloat(sign | 0x7f800000u);
    // Magnitudes below 2^-128 overflow to infinity.
    if (exp == 0 && (frac >> 50) == 0) return bitsFloat(sign | 0x7f800000u);
    if (exp == 0) {
        if (((frac >> 51) & 1) == 0) {
            exp = -1;
            frac = (frac << 2) & ((1ull << 52) - 1);
        } else {
            frac = (frac << 1) & ((1ull << 52) - 1);
        }
    }
    const uint32_t scaled = 0x100u | static_cast<uint32_t>((frac >> 44) & 0xff);
    int32_t resultExp = 253 - exp;
    // Estimate in 256..511 for the fixed-point input in 0.5 .. 1.
    const uint32_t a = scaled * 2 + 1;
    const uint32_t b = (1u << 19) / a;
    const uint32_t est = (b + 1) / 2;
    uint64_t rfrac = static_cast<uint64_t>(est & 0xff) << 44;
    if (resultExp == 0) {
        rfrac = (1ull << 51) | (rfrac >> 1);
    } else if (resultExp == -1) {
        rfrac = (1ull << 50) | (rfrac >> 2);
        resultExp = 0;
    }
    return bitsFloat(sign | (static_cast<uint32_t>(resultExp) << 23) | static_cast<uint32_t>(rfrac >> 29));
}

// FRECPS: 2 - a * b with a single rounding; infinity times zero gives 2.
inline float armRecipStep(float a, float b) {
    if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) return 2.0f;
    return std::fma(-a, b, 2.0f);
}

inline float32x4_t vrecpeqArm(float32x4_t v) {
#if defined(__aarch64__)
    return vrecpeq_f32(v);
#else
    float t[4];
    vst1q_f32(t, v);
    for (float& f : t) f = armRecipEstimate(f);
    return vld1q_f32(t);
#endif  // defined(__aarch64__)
}

inline float32x4_t vrecpsqArm(float32x4_t a, float32x4_t b) {
#if defined(__aarch64__)
    return vrecpsq_f32(a, b);
#else
    float ta[4], tb[4];
    vst1q_f32(ta, a);
    vst1q_f32(tb, b);
    for (int i = 0; i < 4; ++i) ta[i] = armRecipStep(ta[i], tb[i]);
    return vld1q_f32(ta);
#endif  // defined(__aarch64__)
}

}  // namespace fbtk
