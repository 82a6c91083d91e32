// Row-block helpers of the toolkit's vector bodies.
#pragma once

#include <cstdint>

#include "mox/mox_neon.h"

namespace fbtk {

// Calls block(i) for i = 0, N, 2N, ... and once more at count - N, so that whole blocks of N
// cover every unit below count; the last block may overlap the one before it. count >= N.
template <int N, typename F>
inline void forBlocks(int32_t count, F block) {
    for (int32_t i = 0;; i += N) {
        if (i > count - N) i = count - N;
        block(i);
        if (i == count - N) break;
    }
}

template <typename F>
inline void forBlocks8(int32_t count, F block) {
    forBlocks<8>(count, block);
}

// Interleaved loads and stores of 2 or 4 byte lanes: the structure instructions on AArch64;
// elsewhere zips and unzips, which SIMDe maps to byte shuffles (its structure loads and stores
// go byte by byte).
inline uint8x8x2_t load2x8(const uint8_t* p) {
#if defined(__aarch64__)
    return vld2_u8(p);
#else
    const uint8x16_t q = vld1q_u8(p);
    uint8x8x2_t r;
    r.val[0] = vget_low_u8(vuzp1q_u8(q, q));
    r.val[1] = vget_low_u8(vuzp2q_u8(q, q));
    return r;
#endif  // defined(__aarch64__)
}

inline uint8x8x4_t load4x8(const uint8_t* p) {
#if defined(__aarch64__)
    return vld4_u8(p);
#else
    const uint8x16_t q0 = vld1q_u8(p), q1 = vld1q_u8(p + 16);
    const uint8x16_t even = vuzp1q_u8(q0, q1), odd = vuzp2q_u8(q0, q1);
    uint8x8x4_t r;
    r.val[0] = vget_low_u8(vuzp1q_u8(even, even));
    r.val[1] = vget_low_u8(vuzp1q_u8(odd, odd));
    r.val[2] = vget_low_u8(vuzp2q_u8(even, even));
    r.val[3] = vget_low_u8(vuzp2q_u8(odd, odd));
    return r;
#endif  // defined(__aarch64__)
}

inline uint8x16x2_t load2x16(const uint8_t* p) {
#if defined(__aarch64__)
    return vld2q_u8(p);
#else
    const uint8x16_t q0 = vld1q_u8(p), q1 = vld1q_u8(p + 16);
    uint8x16x2_t r;
    r.val[0] = vuzp1q_u8(q0, q1);
    r.val[1] = vuzp2q_u8(q0, q1);
    return r;
#endif  // defined(__aarch64__)
}

inline void store4x8(uint8_t* p, uint8x8x4_t v) {
#if defined(__aarch64__)
    vst4_u8(p, v);
#else
    const uint8x16_t ac = vzip1q_u8(vcombine_u8(v.val[0], v.val[0]), vcombine_u8(v.val[2], v.val[2]));
    const uint8x16_t bd = vzip1q_u8(vcombine_u8(v.val[1], v.val[1]), vcombine_u8(v.val[3], v.val[3]));
    vst1q_u8(p, vzip1q_u8(ac, bd));
    vst1q_u8(p + 16, vzip2q_u8(ac, bd));
#endif  // defined(__aarch64__)
}

inline void store2x16(uint8_t* p, uint8x16x2_t v) {
#if defined(__aarch64__)
    vst2q_u8(p, v);
#else
    vst1q_u8(p, vzip1q_u8(v.val[0], v.val[1]));
    vst1q_u8(p + 16, vzip2q_u8(v.val[0], v.val[1]));
#endif  // defined(__aarch64__)
}

// Round half away from zero, clamped to 0..255, of four non-negative floats below 2^23 (larger
// values and negatives clamp; the result of NaN is 0 as on the scalar path).
inline uint16x4_t roundClamp4(float32x4_t v) {
    v = vminq_f32(vmaxq_f32(v, vdupq_n_f32(0.0f)), vdupq_n_f32(256.0f));
    const uint32x4_t t = vcvtq_u32_f32(v);
    const uint32x4_t up = vcgeq_f32(vsubq_f32(v, vcvtq_f32_u32(t)), vdupq_n_f32(0.5f));
    return vqmovn_u32(vsubq_u32(t, up));  // the mask is all ones (-1) where the fraction is at least 0.5
}

// The scalar store rule trunc(clamp(double(v) + 0.5, 0, 255)) of four floats.
inline int32x4_t storeRule4(float32x4_t v) {
    v = vminq_f32(vmaxq_f32(v, vdupq_n_f32(-1.0f)), vdupq_n_f32(256.0f));
    const int32x4_t t = vcvtq_s32_f32(v);
    const uint32x4_t up = vcgeq_f32(vsubq_f32(v, vcvtq_f32_s32(t)), vdupq_n_f32(0.5f));
    return vsubq_s32(t, vreinterpretq_s32_u32(up));
}

// Eight bytes s[idx[k]] for nondecreasing indices below n, by one table lookup inside a window of
// 16 or 32 bytes that lies within s[0 .. n - 1]. False (nothing written) when no window fits.
inline bool gather8(const uint8_t* s, int32_t n, const uint16_t* idx, uint8_t* out) {
    const int32_t first = idx[0], span = idx[7] - first;
    if (span < 16 && n >= 16) {
        const int32_t base = first < n - 16 ? first : n - 16;
        const uint8x8_t i8 = vmovn_u16(vsubq_u16(vld1q_u16(idx), vdupq_n_u16(static_cast<uint16_t>(base))));
        vst1_u8(out, vqtbl1_u8(vld1q_u8(s + base), i8));
        return true;
    }
    if (span < 32 && n >= 32) {
        const int32_t base = first < n - 32 ? first : n - 32;
        const uint8x8_t i8 = vmovn_u16(vsubq_u16(vld1q_u16(idx), vdupq_n_u16(static_cast<uint16_t>(base))));
        uint8x16x2_t t;
        t.val[0] = vld1q_u8(s + base);
        t.val[1] = vld1q_u8(s + base + 16);
        vst1_u8(out, vqtbl2_u8(t, i8));
        return true;
    }
    return false;
}

}  // namespace fbtk
