// Row kernels of the resizes. The _C functions define the results; the _NEON functions give
// the same bits with vector blocks, an overlapped last block and the scalar code for rows
// narrower than one block.
#include "mox/mox_resize_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"

namespace {

// Each public kernel asks this on each call and then runs its _NEON or its _C variant. A change to
// one variant has to be made in the other, or results would depend on the processor.
inline bool useNeon() { return moxTestCpuFlag(kMoxCpuHasNeon); }

// Runs block(i) over [0, n) in steps of B with an overlapped last block; rows narrower than
// one block go to tail(begin, end).
template <int B, typename Block, typename Tail>
inline void runBlocks(int n, Block block, Tail tail) {
    // With n = 20 and B = 8 the blocks start at 0, 8 and 12, so columns 12 to 15 are computed
    // twice. That works because a block's output depends on the source alone. A block that read
    // its own output, as in a resize in place, would give different results. With n = 0 the tail
    // gets an empty range.
    if (n < B) {
        tail(0, n);
        return;
    }
    int i = 0;
    for (; i + B <= n; i += B) block(i);
    if (i < n) block(n - B);
}

// The mean is rounded half up, which is what the vector instruction vrhadd computes, so scalar and
// vector cascades of means agree bit for bit.
inline int avgU(int x, int y) { return (x + y + 1) >> 1; }

// Interleaving loads and stores through zips and unzips of whole registers, which map to
// single shuffles on every target (the structure loads do not).
inline void store2x16(uint8_t* p, uint8x16_t a, uint8x16_t b) {
    // Writes 32 bytes in the order a0 b0 a1 b1 and so on, the first eight pairs and then the last
    // eight.
    vst1q_u8(p, vzip1q_u8(a, b));
    vst1q_u8(p + 16, vzip2q_u8(a, b));
}
inline void store2x8(uint8_t* p, uint8x8_t a, uint8x8_t b) { vst1q_u8(p, vcombine_u8(vzip1_u8(a, b), vzip2_u8(a, b))); }

// (s + 2) >> 2 of 16-bit sums as ((s >> 1) + 1) >> 1: the same value through a plain shift and a
// rounding halving add, which every target has as one instruction.
inline uint8x8_t round4(uint16x8_t s) { return vmovn_u16(vrhaddq_u16(vshrq_n_u16(s, 1), vdupq_n_u16(0))); }

// Narrowing steps on whole registers. AArch64 has rounding shift-narrows into either half of a
// register; SIMDe emulates those lane by lane, so there the same values come from plain adds and
// shifts and one even- or odd-byte unzip of two registers (a mask or shift and one pack on x86).

// (s + 2) >> 2 of two registers of 16-bit sums (each below 65534), as 16 bytes.
inline uint8x16_t round4x16(uint16x8_t lo, uint16x8_t hi) {
#if defined(__aarch64__)
    // Sums of four bytes are at most 1020, and (1020 + 2) >> 2 is 255, so the narrowing loses
    // nothing for the callers here.
    return vrshrn_high_n_u16(vrshrn_n_u16(lo, 2), hi, 2);
#else
    const uint16x8_t two = vdupq_n_u16(2);
    // After the shift the result sits in the low byte of each lane, and taking the even bytes of
    // both registers collects all 16 results at once.
    return vuzp1q_u8(vreinterpretq_u8_u16(vshrq_n_u16(vaddq_u16(lo, two), 2)),
                     vreinterpretq_u8_u16(vshrq_n_u16(vaddq_u16(hi, two), 2)));
#endif  // defined(__aarch64__)
}

// The high bytes of the 16-bit lanes of two registers, as 16 bytes: x >> 8 narrowed.
inline uint8x16_t highBytes(uint16x8_t lo, uint16x8_t hi) {
    // The odd bytes are the high halves of the lanes, so a lane of 0x1234 gives 0x12.
    return vuzp2q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Linear table

namespace {
// For each destination column this stores two source indices and the weight of the second in
// 256ths, with pixel centres aligned. Both index lists are non-decreasing, which the vector
// lookups of moxResizeLerpRowU8_NEON depend on.
inline void fillLinerTableRange(uint16_t* fraction, uint16_t* first, uint16_t* second, int S, int D, float r,
                                int begin, int end) {
    const float last = (float)(S - 1);
    for (int i = begin; i < end; ++i) {
        // With S = 3 and D = 6 the ratio is 0.5. Column 1 gives c = 0.75 and p = 0.25, so indices
        // 0 and 1 with weight 64. Column 0 gives p = −0.25, where both indices are 0 and the
        // weight does not matter. Column 5 clamps its second index to 2 in the same way.
        const float c = r * ((float)i + 0.5f);
        const float p = c - 0.5f;
        const int f0 = (int)std::max(p, 0.0f);
        const int f1 = (int)std::min(c + 0.5f, last);
        fraction[i] = (uint16_t)(int)std::fabs((p - (float)f0) * 256.0f);
        first[i] = (uint16_t)f0;
        second[i] = (uint16_t)f1;
    }
    (void)D;
}
}  // namespace

void moxResizeFillLinerTable_C(uint16_t* fraction, uint16_t* first, uint16_t* second, int S, int D) {
    // The check must come before the division by D.
    if (D < 1) return;
    fillLinerTableRange(fraction, first, second, S, D, (float)S / (float)D, 0, D);
}

void moxResizeFillLinerTable_NEON(uint16_t* fraction, uint16_t* first, uint16_t* second, int S, int D) {
    if (D < 1) return;
    const float r = (float)S / (float)D;
    const float32x4_t vr = vdupq_n_f32(r);
    const float32x4_t half = vdupq_n_f32(0.5f);
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const float32x4_t last = vdupq_n_f32((float)(S - 1));
    const float32x4_t k256 = vdupq_n_f32(256.0f);
    const uint32_t base[4] = {0, 1, 2, 3};
    const uint32x4_t vbase = vld1q_u32(base);
    // Computes four table entries with the float steps of the scalar code in a matching order, so
    // that the truncations fall on the same values. The position is clamped to zero before it is
    // converted, because the conversion is to unsigned.
    auto four = [&](int i, uint16x4_t* fr, uint16x4_t* f0, uint16x4_t* f1) {
        const uint32x4_t idx = vaddq_u32(vbase, vdupq_n_u32((uint32_t)i));
        const float32x4_t c = vmulq_f32(vr, vaddq_f32(vcvtq_f32_u32(idx), half));
        const float32x4_t p = vsubq_f32(c, half);
        const uint32x4_t a = vcvtq_u32_f32(vmaxq_f32(p, zero));
        const uint32x4_t b = vcvtq_u32_f32(vminq_f32(vaddq_f32(c, half), last));
        const uint32x4_t w = vcvtq_u32_f32(vabsq_f32(vmulq_f32(vsubq_f32(p, vcvtq_f32_u32(a)), k256)));
        *fr = vmovn_u32(w);
        *f0 = vmovn_u32(a);
        *f1 = vmovn_u32(b);
    };
    // Eight entries are built from two groups of four. The overlapped last block simply stores the
    // same entries again, as each depends only on its own index.
    runBlocks<8>(
        D,
        [&](int i) {
            uint16x4_t w0, a0, b0, w1, a1, b1;
            four(i, &w0, &a0, &b0);
            four(i + 4, &w1, &a1, &b1);
            vst1q_u16(fraction + i, vcombine_u16(w0, w1));
            vst1q_u16(first + i, vcombine_u16(a0, a1));
            vst1q_u16(second + i, vcombine_u16(b0, b1));
        },
        [&](int b, int e) { fillLinerTableRange(fraction, first, second, S, D, r, b, e); });
}

void moxResizeFillLinerTable(uint16_t* fraction, uint16_t* first, uint16_t* second, int S, int D) {
    if (useNeon()) {
        moxResizeFillLinerTable_NEON(fraction, first, second, S, D);
    } else {
        moxResizeFillLinerTable_C(fraction, first, second, S, D);
    }
}

// ---------------------------------------------------------------------------------------------
// Row blends

namespace {
inline void blendU8Range(const uint16_t* a, const uint16_t* b, uint8_t* dst, int f, int begin, int end) {
    // Cells are samples times 256 and the weights add up to 256, so the sum carries 16 fraction
    // bits. Cells of 25600 and 51200, that is 100 and 200, with f = 64 give 8192000, which is 125
    // after the shift. The largest sum is 255·65536, so neither the rounding constant nor the
    // 32-bit type overflows.
    for (int i = begin; i < end; ++i) {
        dst[i] = (uint8_t)(((uint32_t)a[i] * (uint32_t)(256 - f) + (uint32_t)b[i] * (uint32_t)f + 32768u) >> 16);
    }
}
inline void blendU8TruncRange(const uint16_t* a, const uint16_t* b, uint8_t* dst, int f, int begin, int end) {
    // The same blend without the rounding constant, so 125.5 becomes 125 where the rounding
    // version gives 126. The base resizes use this one, and the two are not interchangeable.
    for (int i = begin; i < end; ++i) {
        dst[i] = (uint8_t)(((uint32_t)a[i] * (uint32_t)(256 - f) + (uint32_t)b[i] * (uint32_t)f) >> 16);
    }
}
inline void blendU16Range(const uint32_t* a, const uint32_t* b, uint16_t* dst, int f, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        // For cells up to 65535·256 the result already fits in 16 bits. The clamp takes effect for
        // larger cells and corresponds to the saturating narrow in the vector code.
        const uint64_t x = (uint64_t)a[i] * (uint64_t)(256 - f) + (uint64_t)b[i] * (uint64_t)f;
        dst[i] = (uint16_t)std::min<uint64_t>((x + 32768u) >> 16, 65535u);
    }
}
inline void blendS16Range(const int32_t* a, const int32_t* b, int16_t* dst, int f, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        const int64_t x = (int64_t)a[i] * (256 - f) + (int64_t)b[i] * f;
        // Negative sums are rounded by magnitude, so halves move away from zero on both sides:
        // 98304 is 1.5 and becomes 2, and −98304 becomes −2. A plain shift with the constant added
        // would give −1.
        const int64_t r = x > 0 ? (x + 32768) >> 16 : -((32768 - x) >> 16);
        dst[i] = (int16_t)std::min<int64_t>(std::max<int64_t>(r, -32768), 32767);
    }
}
inline void blend12Range(const uint32_t* a, const uint32_t* b, uint8_t* dst, int w, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        // Both passes use 12-bit weights, so the sum has 24 fraction bits. It peaks at
        // 255·4096·4096, which still fits in an unsigned 32-bit value, and the shift drops the
        // fraction without rounding.
        dst[i] = (uint8_t)((a[i] * (uint32_t)(4096 - w) + b[i] * (uint32_t)w) >> 24);
    }
}

#if defined(__aarch64__)
// Long multiplies: (A·(256 − f) + B·f) in 32 bits, shifted and narrowed.
template <bool kRound>
inline uint8x8_t blendU8x8(uint16x8_t a, uint16x8_t b, uint16x4_t wa, uint16x4_t wb) {
    // The low and high four lanes are widened separately. A weighted sum of valid cells is at most
    // 65280·256, far inside 32 bits, and after the shift by 16 it is at most 255, so the final
    // narrowing drops only zero bits.
    uint32x4_t lo = vmlal_u16(vmull_u16(vget_low_u16(a), wa), vget_low_u16(b), wb);
    uint32x4_t hi = vmlal_u16(vmull_u16(vget_high_u16(a), wa), vget_high_u16(b), wb);
    if (kRound) return vmovn_u16(vcombine_u16(vrshrn_n_u32(lo, 16), vrshrn_n_u32(hi, 16)));
    return vmovn_u16(vcombine_u16(vshrn_n_u32(lo, 16), vshrn_n_u32(hi, 16)));
}

template <bool kRound>
void blendU8Neon(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f) {
    const uint16x4_t wa = vdup_n_u16((uint16_t)(256 - f));
    const uint16x4_t wb = vdup_n_u16((uint16_t)f);
    auto block8 = [&](int i) {
        vst1_u8(dst + i, blendU8x8<kRound>(vld1q_u16(a + i), vld1q_u16(b + i), wa, wb));
    };
    // Three levels cover a row: blocks of 16, blocks of 8 for counts from 8 to 15, and scalar code
    // below 8.
    runBlocks<16>(
        count,
        [&](int i) {
            const uint8x8_t lo = blendU8x8<kRound>(vld1q_u16(a + i), vld1q_u16(b + i), wa, wb);
            const uint8x8_t hi = blendU8x8<kRound>(vld1q_u16(a + i + 8), vld1q_u16(b + i + 8), wa, wb);
            vst1q_u8(dst + i, vcombine_u8(lo, hi));
        },
        [&](int, int n) {
            // This tail runs only when the whole row is shorter than 16, so it starts at column 0
            // and its first argument can be ignored. For a count of 11 the blocks of eight start
            // at 0 and 3.
            runBlocks<8>(n, block8, [&](int bb, int e) {
                if (kRound) {
                    blendU8Range(a, b, dst, f, bb, e);
                } else {
                    blendU8TruncRange(a, b, dst, f, bb, e);
                }
            });
        });
}
#else
// 16-bit lanes only (SIMDe widens 64-bit halves lane by lane). With A = 256·Ah + Al and B likewise,
// H = Ah·(256 − f) + Bh·f and L = Al·(256 − f) + Bl·f both stay below 65281, and
// A·(256 − f) + B·f = 256·H + L, so its bits 16 and up are those of H + (L >> 8) from bit 8 up: the
// low byte of L can neither carry into bit 16 nor, with the rounding constant 32768 = 128·256,
// change the result. The sum wraps only for cells above 255·256, and then the stored byte still
// equals the scalar code's.
template <bool kRound>
inline uint16x8_t blendU8x8(uint16x8_t a, uint16x8_t b, uint16x8_t wa, uint16x8_t wb) {
    const uint16x8_t m = vdupq_n_u16(255);
    // With cells of 25600 and 51200 and f = 64, the high bytes 100 and 200 give h = 100·192 +
    // 200·64 = 32000, and l is 0. Adding 128 gives 32128, whose high byte is 125, the same as the
    // 32-bit formula.
    const uint16x8_t h = vmlaq_u16(vmulq_u16(vshrq_n_u16(a, 8), wa), vshrq_n_u16(b, 8), wb);
    const uint16x8_t l = vmlaq_u16(vmulq_u16(vandq_u16(a, m), wa), vandq_u16(b, m), wb);
    const uint16x8_t x = vsraq_n_u16(h, l, 8);
    return kRound ? vaddq_u16(x, vdupq_n_u16(128)) : x;
}

template <bool kRound>
void blendU8Neon(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f) {
    const uint16x8_t wa = vdupq_n_u16((uint16_t)(256 - f));
    const uint16x8_t wb = vdupq_n_u16((uint16_t)f);
    runBlocks<16>(
        count,
        [&](int i) {
            const uint16x8_t lo = blendU8x8<kRound>(vld1q_u16(a + i), vld1q_u16(b + i), wa, wb);
            const uint16x8_t hi = blendU8x8<kRound>(vld1q_u16(a + i + 8), vld1q_u16(b + i + 8), wa, wb);
            // The blended value is in the upper byte of each lane, so taking the high bytes
            // replaces a shift by 8 and a narrowing.
            vst1q_u8(dst + i, highBytes(lo, hi));
        },
        [&](int, int n) {
            runBlocks<8>(
                n,
                [&](int i) {
                    // A single register of results is passed as both halves, and the lower eight
                    // bytes are kept.
                    const uint16x8_t v = blendU8x8<kRound>(vld1q_u16(a + i), vld1q_u16(b + i), wa, wb);
                    vst1_u8(dst + i, vget_low_u8(highBytes(v, v)));
                },
                [&](int bb, int e) {
                    if (kRound) {
                        blendU8Range(a, b, dst, f, bb, e);
                    } else {
                        blendU8TruncRange(a, b, dst, f, bb, e);
                    }
                });
        });
}
#endif  // defined(__aarch64__)
}  // namespace

void moxResizeBlendRowsU8_C(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f) {
    blendU8Range(a, b, dst, f, 0, count);
}
void moxResizeBlendRowsU8_NEON(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f) {
    blendU8Neon<true>(a, b, dst, count, f);
}
// Picks the variant at run time. The blend expects a and b to hold count cells each, already
// resized along x, and f in the range 0 to 256 as the weight of row b.
void moxResizeBlendRowsU8(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f) {
    if (useNeon()) {
        moxResizeBlendRowsU8_NEON(a, b, dst, count, f);
    } else {
        moxResizeBlendRowsU8_C(a, b, dst, count, f);
    }
}

void moxResizeBlendRowsU8Trunc_C(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f) {
    blendU8TruncRange(a, b, dst, f, 0, count);
}
void moxResizeBlendRowsU8Trunc_NEON(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f) {
    blendU8Neon<false>(a, b, dst, count, f);
}
// The same arguments as moxResizeBlendRowsU8, but the result is cut off instead of rounded.
// BaseRows::produce relies on this form.
void moxResizeBlendRowsU8Trunc(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f) {
    if (useNeon()) {
        moxResizeBlendRowsU8Trunc_NEON(a, b, dst, count, f);
    } else {
        moxResizeBlendRowsU8Trunc_C(a, b, dst, count, f);
    }
}

void moxResizeBlendRowsU16_C(const uint32_t* a, const uint32_t* b, uint16_t* dst, int count, int f) {
    blendU16Range(a, b, dst, f, 0, count);
}
void moxResizeBlendRowsU16_NEON(const uint32_t* a, const uint32_t* b, uint16_t* dst, int count, int f) {
    const uint32x2_t wa = vdup_n_u32((uint32_t)(256 - f));
    const uint32x2_t wb = vdup_n_u32((uint32_t)f);
    auto four = [&](int i) {
        const uint32x4_t va = vld1q_u32(a + i);
        const uint32x4_t vb = vld1q_u32(b + i);
        // The 32-bit cells times a weight need 64-bit lanes, so a register is processed in two
        // halves. After the rounding shift by 16 the value fits in 32 bits, and vqmovn then clamps
        // it to 65535 like the scalar code.
        const uint64x2_t lo = vmlal_u32(vmull_u32(vget_low_u32(va), wa), vget_low_u32(vb), wb);
        const uint64x2_t hi = vmlal_u32(vmull_u32(vget_high_u32(va), wa), vget_high_u32(vb), wb);
        return vqmovn_u32(vcombine_u32(vrshrn_n_u64(lo, 16), vrshrn_n_u64(hi, 16)));
    };
    runBlocks<8>(
        count, [&](int i) { vst1q_u16(dst + i, vcombine_u16(four(i), four(i + 4))); },
        [&](int, int n) {
            // Rows of 4 to 7 samples take half-size blocks, the last one overlapping, and shorter
            // rows are done by the scalar code.
            runBlocks<4>(n, [&](int i) { vst1_u16(dst + i, four(i)); },
                         [&](int bb, int e) { blendU16Range(a, b, dst, f, bb, e); });
        });
}
void moxResizeBlendRowsU16(const uint32_t* a, const uint32_t* b, uint16_t* dst, int count, int f) {
    if (useNeon()) {
        moxResizeBlendRowsU16_NEON(a, b, dst, count, f);
    } else {
        moxResizeBlendRowsU16_C(a, b, dst, count, f);
    }
}

void moxResizeBlendRowsS16_C(const int32_t* a, const int32_t* b, int16_t* dst, int count, int f) {
    blendS16Range(a, b, dst, f, 0, count);
}
void moxResizeBlendRowsS16_NEON(const int32_t* a, const int32_t* b, int16_t* dst, int count, int f) {
    // Halves away from zero: the magnitude is rounded half up and the sign put back. The
    // weighted sum of valid cells (at most 2^23 in magnitude) fits in 32 bits.
    const int32x4_t wa = vdupq_n_s32(256 - f);
    const int32x4_t wb = vdupq_n_s32(f);
    auto four = [&](int i) {
        const int32x4_t x = vmlaq_s32(vmulq_s32(vld1q_s32(a + i), wa), vld1q_s32(b + i), wb);
        // The most negative sum is −32768·65536, or −2^31. vabsq leaves its bit pattern unchanged,
        // and read as unsigned it is 2^31, the right magnitude. It rounds to 32768, which as a
        // signed lane is −32768, and the negation below leaves that value alone.
        const uint32x4_t mag = vreinterpretq_u32_s32(vabsq_s32(x));
        const int16x4_t r = vreinterpret_s16_u16(vrshrn_n_u32(mag, 16));
        const uint16x4_t neg = vmovn_u32(vcltq_s32(x, vdupq_n_s32(0)));
        // The comparison mask, narrowed to 16 bits, selects the negated result in the lanes whose
        // sum was below zero.
        return vbsl_s16(neg, vneg_s16(r), r);
    };
    runBlocks<8>(
        count, [&](int i) { vst1q_s16(dst + i, vcombine_s16(four(i), four(i + 4))); },
        [&](int, int n) {
            runBlocks<4>(n, [&](int i) { vst1_s16(dst + i, four(i)); },
                         [&](int bb, int e) { blendS16Range(a, b, dst, f, bb, e); });
        });
}
void moxResizeBlendRowsS16(const int32_t* a, const int32_t* b, int16_t* dst, int count, int f) {
    if (useNeon()) {
        moxResizeBlendRowsS16_NEON(a, b, dst, count, f);
    } else {
        moxResizeBlendRowsS16_C(a, b, dst, count, f);
    }
}

void moxResizeLerpRow12(const uint8_t* src, uint32_t* out, int count, const uint16_t* first,
                        const uint16_t* second, const uint16_t* weight, int shift) {
    // The weights are fractions of 1 << shift. With shift 12, samples 100 and 200 and weight 1024
    // give 512000, that is 125·4096. moxResizeBlendRows12 shifts by 24 in total, so cells meant
    // for it must be made with shift 12.
    const uint32_t one = 1u << shift;
    for (int i = 0; i < count; ++i) {
        out[i] = (one - weight[i]) * src[first[i]] + (uint32_t)weight[i] * src[second[i]];
    }
}

void moxResizeBlendRows12_C(const uint32_t* a, const uint32_t* b, uint8_t* dst, int count, int w) {
    blend12Range(a, b, dst, w, 0, count);
}
void moxResizeBlendRows12_NEON(const uint32_t* a, const uint32_t* b, uint8_t* dst, int count, int w) {
    // Products reach 255·4096·4096: widened to 64 bits so no lane arithmetic wraps.
    const uint32x2_t wa = vdup_n_u32((uint32_t)(4096 - w));
    const uint32x2_t wb = vdup_n_u32((uint32_t)w);
    auto four = [&](int i) {
        // The 64-bit sums are shifted down by 24 at once, which leaves at most 255 for valid
        // cells, so the two plain narrowings that follow keep the whole value.
        const uint32x4_t va = vld1q_u32(a + i), vb = vld1q_u32(b + i);
        const uint64x2_t lo = vmlal_u32(vmull_u32(vget_low_u32(va), wa), vget_low_u32(vb), wb);
        const uint64x2_t hi = vmlal_u32(vmull_u32(vget_high_u32(va), wa), vget_high_u32(vb), wb);
        return vmovn_u32(vcombine_u32(vshrn_n_u64(lo, 24), vshrn_n_u64(hi, 24)));
    };
    runBlocks<8>(
        count, [&](int i) { vst1_u8(dst + i, vmovn_u16(vcombine_u16(four(i), four(i + 4)))); },
        [&](int bb, int e) { blend12Range(a, b, dst, w, bb, e); });
}
void moxResizeBlendRows12(const uint32_t* a, const uint32_t* b, uint8_t* dst, int count, int w) {
    if (useNeon()) {
        moxResizeBlendRows12_NEON(a, b, dst, count, w);
    } else {
        moxResizeBlendRows12_C(a, b, dst, count, w);
    }
}

namespace {
inline void lerpU8Range(const uint8_t* src, uint16_t* cells, int channels, const uint16_t* first,
                        const uint16_t* second, const uint16_t* fraction, int begin, int end) {
    // A cell is (256 − w)·a + w·b, at most 255·256 = 65280, so it fits in 16 bits. Samples 100 and
    // 200 with w = 64 give 32000, which is 125·256. The single-channel case has its own loop,
    // without the index multiplication and inner loop.
    if (channels == 1) {
        for (int x = begin; x < end; ++x) {
            const uint32_t w = fraction[x];
            cells[x] = (uint16_t)((256u - w) * src[first[x]] + w * src[second[x]]);
        }
        return;
    }
    for (int x = begin; x < end; ++x) {
        const uint32_t w = fraction[x];
        // The tables count pixels, so the index is multiplied by the number of channels and one
        // weight serves all channels of a pixel.
        const uint8_t* pa = src + first[x] * channels;
        const uint8_t* pb = src + second[x] * channels;
        uint16_t* c = cells + x * channels;
        for (int k = 0; k < channels; ++k) c[k] = (uint16_t)((256u - w) * pa[k] + w * pb[k]);
    }
}

// Byte table lookups over a window of N source bytes.
template <int N>
inline uint8x16_t lookup(const uint8_t* p, uint8x16_t idx);
template <>
inline uint8x16_t lookup<16>(const uint8_t* p, uint8x16_t idx) {
    // The table instructions return 0 for an index outside the window. lerp8 uses this to clear
    // the upper byte of each lane, so a replacement that wraps or keeps old bytes would break it.
    return vqtbl1q_u8(vld1q_u8(p), idx);
}
template <>
inline uint8x16_t lookup<32>(const uint8_t* p, uint8x16_t idx) {
    uint8x16x2_t t;
    t.val[0] = vld1q_u8(p);
    t.val[1] = vld1q_u8(p + 16);
    return vqtbl2q_u8(t, idx);
}
template <>
inline uint8x16_t lookup<64>(const uint8_t* p, uint8x16_t idx) {
    uint8x16x4_t t;
    t.val[0] = vld1q_u8(p);
    t.val[1] = vld1q_u8(p + 16);
    t.val[2] = vld1q_u8(p + 32);
    t.val[3] = vld1q_u8(p + 48);
    return vqtbl4q_u8(t, idx);
}

// Eight cells of one channel whose source samples lie in the window of N bytes at src + base.
// Each 16-bit lane looks up the byte pair (index − base, 0xFF): the second index is out of every
// table, so the sample lands zero-extended in its lane. The cell (256 − w)·a + w·b is computed as
// (a << 8) + w·(b − a) modulo 2^16, which is exact because the true value fits in 16 bits.
template <int N>
inline uint16x8_t lerp8(const uint8_t* src, int base, uint16x8_t first, uint16x8_t second, uint16x8_t w) {
    // Adding this constant to an index leaves index − base in the low byte and 0xFF in the high
    // byte. With base 100 and index 107 the lane becomes 0xFF07. The caller guarantees that index
    // − base lies from 0 to N − 1, so nothing carries or borrows between the two bytes.
    const uint16x8_t k = vdupq_n_u16((uint16_t)(0xFF00 - base));
    const uint8_t* p = src + base;
    const uint16x8_t a = vreinterpretq_u16_u8(lookup<N>(p, vreinterpretq_u8_u16(vaddq_u16(first, k))));
    const uint16x8_t b = vreinterpretq_u16_u8(lookup<N>(p, vreinterpretq_u8_u16(vaddq_u16(second, k))));
    // When b is smaller than a the difference wraps, and the sum wraps back: a = 200, b = 100 and
    // w = 64 give 51200 − 6400 = 44800, which is 175·256.
    return vmlaq_u16(vshlq_n_u16(a, 8), w, vsubq_u16(b, a));
}
}  // namespace

void moxResizeLerpRowU8_C(const uint8_t* src, uint16_t* cells, int dstWidth, int channels, const uint16_t* first,
                          const uint16_t* second, const uint16_t* fraction) {
    lerpU8Range(src, cells, channels, first, second, fraction, 0, dstWidth);
}

void moxResizeLerpRowU8_NEON(const uint8_t* src, uint16_t* cells, int dstWidth, int channels,
                             const uint16_t* first, const uint16_t* second, const uint16_t* fraction) {
    // The vector path handles one channel and needs at least eight columns, because its last group
    // starts at dstWidth − 8.
    if (channels != 1 || dstWidth < 8) {
        lerpU8Range(src, cells, channels, first, second, fraction, 0, dstWidth);
        return;
    }
    // The indices grow with x, so the last second index bounds every read, and a group of eight
    // cells reads from first[x] to second[x + 7]. Windows are moved left where they would pass
    // the end of the row; groups spanning more than 64 bytes stay scalar.
    const int rowEnd = second[dstWidth - 1] + 1;
    auto group = [&](int x) {
        const int lo = first[x], hi = second[x + 7];
        const uint16x8_t fa = vld1q_u16(first + x), fb = vld1q_u16(second + x), w = vld1q_u16(fraction + x);
        // The smallest window that covers the group is tried first. With rowEnd 100 and a group
        // reading samples 90 to 97, the base moves left from 90 to 84 and the highest offset is
        // 13, so 16 bytes suffice. On rows shorter than the window the base is negative and this
        // size is skipped.
        int base = std::min(lo, rowEnd - 16);
        if (base >= 0 && hi - base < 16) {
            vst1q_u16(cells + x, lerp8<16>(src, base, fa, fb, w));
            return;
        }
        base = std::min(lo, rowEnd - 32);
        if (base >= 0 && hi - base < 32) {
            vst1q_u16(cells + x, lerp8<32>(src, base, fa, fb, w));
            return;
        }
        // The widest lookup covers 64 bytes. A group of eight columns that spreads further, as in
        // a strong reduction, goes to the scalar call below and gives the same cells.
        base = std::min(lo, rowEnd - 64);
        if (base >= 0 && hi - base < 64) {
            vst1q_u16(cells + x, lerp8<64>(src, base, fa, fb, w));
            return;
        }
        lerpU8Range(src, cells, 1, first, second, fraction, x, x + 8);
    };
    // One call site keeps the group inlined: the last group overlaps the one before it.
    for (int x = 0;; x += 8) {
        // For a width of 20 the groups start at 0, 8 and 12. The clamp makes the last group end
        // exactly at the row end, and the loop stops once that group is done.
        x = std::min(x, dstWidth - 8);
        group(x);
        if (x == dstWidth - 8) break;
    }
}

void moxResizeLerpRowU8(const uint8_t* src, uint16_t* cells, int dstWidth, int channels, const uint16_t* first,
                        const uint16_t* second, const uint16_t* fraction) {
    if (useNeon()) {
        moxResizeLerpRowU8_NEON(src, cells, dstWidth, channels, first, second, fraction);
    } else {
        moxResizeLerpRowU8_C(src, cells, dstWidth, channels, first, second, fraction);
    }
}

namespace {
inline void gatherU16Range(const uint16_t* src, uint16_t* out, const uint16_t* idx, int begin, int end) {
    for (int x = begin; x < end; ++x) out[x] = src[idx[x]];
}

// Eight samples from the window of N bytes at sample base: lane k looks up the byte pair
// (2·(idx − base), 2·(idx − base) + 1), that is (idx − base)·514 + 256 as one 16-bit lane.
template <int N>
inline uint16x8_t gather8(const uint16_t* src, int base, uint16x8_t idx) {
    // A lane becomes (idx − base)·514 + 256 modulo 2^16. For an offset of 3 samples this is 1798,
    // or 0x0706, so the low byte selects byte 6 and the high byte selects byte 7, the two bytes of
    // sample 3. Wrapping in the constant cancels out in the sum.
    const uint16x8_t k = vdupq_n_u16((uint16_t)(256 - 514 * base));
    const uint8x16_t bytes = vreinterpretq_u8_u16(vmlaq_n_u16(k, idx, 514));
    return vreinterpretq_u16_u8(lookup<N>(reinterpret_cast<const uint8_t*>(src + base), bytes));
}
}  // namespace

void moxResizeGatherU16_C(const uint16_t* src, int srcLen, uint16_t* out, const uint16_t* idx, int n) {
    (void)srcLen;
    // The scalar copy follows the indices one by one and needs no row length. The parameter is
    // there so that both variants share one signature.
    gatherU16Range(src, out, idx, 0, n);
}

void moxResizeGatherU16_NEON(const uint16_t* src, int srcLen, uint16_t* out, const uint16_t* idx, int n) {
    // The indices must not decrease along the row, because a group's first and last index are
    // taken as its smallest and largest. srcLen has to be the real number of samples, as it alone
    // keeps the window loads inside the row.
    if (n < 8) {
        gatherU16Range(src, out, idx, 0, n);
        return;
    }
    // A group of eight reads samples idx[x] … idx[x + 7]; windows of 8, 16 or 32 samples are moved
    // left where they would pass the end of the row, wider groups stay scalar.
    auto group = [&](int x) {
        const int lo = idx[x], hi = idx[x + 7];
        const uint16x8_t v = vld1q_u16(idx + x);
        // Window sizes are counted in samples here, so 8, 16 and 32 samples match lookups of 16,
        // 32 and 64 bytes. The base is moved left near the end of the row exactly as in the 8-bit
        // interpolation.
        int base = std::min(lo, srcLen - 8);
        if (base >= 0 && hi - base < 8) {
            vst1q_u16(out + x, gather8<16>(src, base, v));
            return;
        }
        base = std::min(lo, srcLen - 16);
        if (base >= 0 && hi - base < 16) {
            vst1q_u16(out + x, gather8<32>(src, base, v));
            return;
        }
        base = std::min(lo, srcLen - 32);
        if (base >= 0 && hi - base < 32) {
            vst1q_u16(out + x, gather8<64>(src, base, v));
            return;
        }
        gatherU16Range(src, out, idx, x, x + 8);
    };
    for (int x = 0;; x += 8) {
        x = std::min(x, n - 8);
        group(x);
        if (x == n - 8) break;
    }
}

void moxResizeGatherU16(const uint16_t* src, int srcLen, uint16_t* out, const uint16_t* idx, int n) {
    if (useNeon()) {
        moxResizeGatherU16_NEON(src, srcLen, out, idx, n);
    } else {
        moxResizeGatherU16_C(src, srcLen, out, idx, n);
    }
}

// ---------------------------------------------------------------------------------------------
// Exact 2:1

namespace {
template <typename T, typename Sum>
inline void down2Range(const T* s0, const T* s1, T* d, int ch, int begin, int end) {
    // Each output is the rounded mean of a 2×2 block, per channel. Sum has to be wider than T for
    // 16-bit samples. For signed samples the shift rounds halves upwards: a sum of −6, or −1.5,
    // gives −1, as the vector rounding shift does.
    for (int x = begin; x < end; ++x) {
        for (int k = 0; k < ch; ++k) {
            const Sum s = (Sum)s0[2 * x * ch + k] + s0[(2 * x + 1) * ch + k] + s1[2 * x * ch + k] +
                          s1[(2 * x + 1) * ch + k];
            d[x * ch + k] = (T)((s + 2) >> 2);
        }
    }
}
template <typename T, typename Sum>
void down2C(const T* src, T* dst, int rows, int dstWidth, int srcStride, int dstStride, int ch) {
    for (int r = 0; r < rows; ++r) {
        // Strides count elements of T and not bytes, which matters for the 16-bit types. Each
        // output row uses two source rows, so 2·rows source rows must be present, and src and dst
        // both point at the first row of the range.
        const T* s0 = src + (2 * r) * (ptrdiff_t)srcStride;
        down2Range<T, Sum>(s0, s0 + srcStride, dst + r * (ptrdiff_t)dstStride, ch, 0, dstWidth);
    }
}
}  // namespace

void moxResizeDown2U8C1_C(const uint8_t* src, uint8_t* dst, int rows, int dstWidth, int srcStride, int dstStride) {
    down2C<uint8_t, int>(src, dst, rows, dstWidth, srcStride, dstStride, 1);
}
void moxResizeDown2U8C1_NEON(const uint8_t* src, uint8_t* dst, int rows, int dstWidth, int srcStride,
                             int dstStride) {
    for (int r = 0; r < rows; ++r) {
        const uint8_t* s0 = src + (2 * r) * (ptrdiff_t)srcStride;
        const uint8_t* s1 = s0 + srcStride;
        uint8_t* d = dst + r * (ptrdiff_t)dstStride;
        // Pairwise sums of the upper row, the lower row's added on: the 2×2 sums of eight outputs.
        auto sums = [&](int x) { return vpadalq_u8(vpaddlq_u8(vld1q_u8(s0 + 2 * x)), vld1q_u8(s1 + 2 * x)); };
        // A block of 32 outputs takes 64 source bytes from each of the two rows, in four calls of
        // sums that cover eight outputs each. Rows of 8 to 31 outputs use the smaller block, and
        // narrower ones are scalar.
        runBlocks<32>(
            dstWidth,
            [&](int x) {
                const uint8x16_t lo = round4x16(sums(x), sums(x + 8));
                const uint8x16_t hi = round4x16(sums(x + 16), sums(x + 24));
                vst1q_u8(d + x, lo);
                vst1q_u8(d + x + 16, hi);
            },
            [&](int, int n) {
                runBlocks<8>(n, [&](int x) { vst1_u8(d + x, round4(sums(x))); },
                             [&](int b, int e) { down2Range<uint8_t, int>(s0, s1, d, 1, b, e); });
            });
    }
}
void moxResizeDown2U8C1(const uint8_t* src, uint8_t* dst, int rows, int dstWidth, int srcStride, int dstStride) {
    if (useNeon()) {
        moxResizeDown2U8C1_NEON(src, dst, rows, dstWidth, srcStride, dstStride);
    } else {
        moxResizeDown2U8C1_C(src, dst, rows, dstWidth, srcStride, dstStride);
    }
}

void moxResizeDown2U16C1_C(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride,
                           int dstStride) {
    down2C<uint16_t, uint32_t>(src, dst, rows, dstWidth, srcStride, dstStride, 1);
}
void moxResizeDown2U16C1_NEON(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride,
                              int dstStride) {
    for (int r = 0; r < rows; ++r) {
        const uint16_t* s0 = src + (2 * r) * (ptrdiff_t)srcStride;
        const uint16_t* s1 = s0 + srcStride;
        uint16_t* d = dst + r * (ptrdiff_t)dstStride;
        auto four = [&](int x) {
            // Four samples can add up to 262140, so the pairwise additions widen to 32 bits before
            // the two rows are added. The rounding shift brings the mean back into 16 bits.
            const uint32x4_t s = vaddq_u32(vpaddlq_u16(vld1q_u16(s0 + 2 * x)), vpaddlq_u16(vld1q_u16(s1 + 2 * x)));
            return vrshrn_n_u32(s, 2);
        };
        runBlocks<8>(
            dstWidth, [&](int x) { vst1q_u16(d + x, vcombine_u16(four(x), four(x + 4))); },
            [&](int b, int e) { down2Range<uint16_t, uint32_t>(s0, s1, d, 1, b, e); });
    }
}
void moxResizeDown2U16C1(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride,
                         int dstStride) {
    if (useNeon()) {
        moxResizeDown2U16C1_NEON(src, dst, rows, dstWidth, srcStride, dstStride);
    } else {
        moxResizeDown2U16C1_C(src, dst, rows, dstWidth, srcStride, dstStride);
    }
}

void moxResizeDown2S16C1_C(const int16_t* src, int16_t* dst, int rows, int dstWidth, int srcStride,
                           int dstStride) {
    down2C<int16_t, int32_t>(src, dst, rows, dstWidth, srcStride, dstStride, 1);
}
void moxResizeDown2S16C1_NEON(const int16_t* src, int16_t* dst, int rows, int dstWidth, int srcStride,
                              int dstStride) {
    for (int r = 0; r < rows; ++r) {
        const int16_t* s0 = src + (2 * r) * (ptrdiff_t)srcStride;
        const int16_t* s1 = s0 + srcStride;
        int16_t* d = dst + r * (ptrdiff_t)dstStride;
        auto four = [&](int x) {
            const int32x4_t s = vaddq_s32(vpaddlq_s16(vld1q_s16(s0 + 2 * x)), vpaddlq_s16(vld1q_s16(s1 + 2 * x)));
            // The signed rounding shift adds 2 and shifts arithmetically, the same rule as the
            // scalar code, so negative halves also go towards plus infinity. This differs from
            // moxResizeBlendRowsS16, which rounds halves away from zero.
            return vrshrn_n_s32(s, 2);
        };
        runBlocks<8>(
            dstWidth, [&](int x) { vst1q_s16(d + x, vcombine_s16(four(x), four(x + 4))); },
            [&](int b, int e) { down2Range<int16_t, int32_t>(s0, s1, d, 1, b, e); });
    }
}
void moxResizeDown2S16C1(const int16_t* src, int16_t* dst, int rows, int dstWidth, int srcStride,
                         int dstStride) {
    if (useNeon()) {
        moxResizeDown2S16C1_NEON(src, dst, rows, dstWidth, srcStride, dstStride);
    } else {
        moxResizeDown2S16C1_C(src, dst, rows, dstWidth, srcStride, dstStride);
    }
}

void moxResizeDown2U16C4_C(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride,
                           int dstStride) {
    // With four channels dstWidth still counts pixels while the strides count samples, so a row
    // needs a stride of at least four times its width.
    down2C<uint16_t, uint32_t>(src, dst, rows, dstWidth, srcStride, dstStride, 4);
}
void moxResizeDown2U16C4_NEON(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride,
                              int dstStride) {
    for (int r = 0; r < rows; ++r) {
        const uint16_t* s0 = src + (2 * r) * (ptrdiff_t)srcStride;
        const uint16_t* s1 = s0 + srcStride;
        uint16_t* d = dst + r * (ptrdiff_t)dstStride;
        auto pixel = [&](int x) {
            const uint16x8_t a = vld1q_u16(s0 + 8 * x);
            const uint16x8_t b = vld1q_u16(s1 + 8 * x);
            // One register holds two neighbouring pixels of four channels. Adding its low and high
            // halves sums them channel by channel, and the second row is added in the same layout.
            const uint32x4_t s = vaddq_u32(vaddl_u16(vget_low_u16(a), vget_high_u16(a)),
                                           vaddl_u16(vget_low_u16(b), vget_high_u16(b)));
            return vrshrn_n_u32(s, 2);
        };
        // A block writes two pixels, so the vector path needs just two destination columns. For an
        // odd width the last block overlaps the previous one by a pixel.
        runBlocks<2>(
            dstWidth, [&](int x) { vst1q_u16(d + 4 * x, vcombine_u16(pixel(x), pixel(x + 1))); },
            [&](int b, int e) { down2Range<uint16_t, uint32_t>(s0, s1, d, 4, b, e); });
    }
}
void moxResizeDown2U16C4(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride,
                         int dstStride) {
    if (useNeon()) {
        moxResizeDown2U16C4_NEON(src, dst, rows, dstWidth, srcStride, dstStride);
    } else {
        moxResizeDown2U16C4_C(src, dst, rows, dstWidth, srcStride, dstStride);
    }
}

// ---------------------------------------------------------------------------------------------
// Exact 4:1, middle 2×2 of every block

namespace {
inline void down4MidRange(const uint8_t* sa, const uint8_t* sb, uint8_t* d, int srcWidth, int begin, int end) {
    for (int c = begin; c < end; ++c) {
        // Only the middle two columns and rows of each 4×4 block count, and the mean is cut off,
        // not rounded: samples 10, 11, 12 and 14 add up to 47 and give 11. This differs from the
        // rounded 2:1 kernels and from moxResizeDown4Gray, which uses all 16 samples.
        const int x1 = 4 * c + 1;
        const int x2 = std::min(4 * c + 2, srcWidth - 1);
        d[c] = (uint8_t)((sa[x1] + sa[x2] + sb[x1] + sb[x2]) >> 2);
    }
}
inline void down4MidGrayC(uint8_t* dst, const uint8_t* src, int srcWidth, int srcHeight, int srcStride,
                          int dstStride, int rowStart, int rowEnd) {
    uint8_t* d = dst;
    for (int r = rowStart; r < rowEnd; ++r, d += dstStride) {
        // The source rows come from the absolute row r, so src must point at row 0 of the plane
        // while dst points at the output for rowStart. Row numbers pass through 16 bits, so they
        // have to stay below 65536. The second row is clamped to the last row of the plane.
        const uint16_t a = (uint16_t)(4 * r + 1);
        const uint16_t b = (uint16_t)std::min(4 * r + 2, srcHeight - 1);
        down4MidRange(src + a * (ptrdiff_t)srcStride, src + b * (ptrdiff_t)srcStride, d, srcWidth, 0,
                      srcWidth / 4);
    }
}
inline void down4MidGrayNeon(uint8_t* dst, const uint8_t* src, int srcWidth, int srcHeight, int srcStride,
                             int dstStride, int rowStart, int rowEnd) {
    const int dw = srcWidth / 4;
    uint8_t* d = dst;
    for (int r = rowStart; r < rowEnd; ++r, d += dstStride) {
        const uint16_t a = (uint16_t)(4 * r + 1);
        const uint16_t b = (uint16_t)std::min(4 * r + 2, srcHeight - 1);
        const uint8_t* sa = src + a * (ptrdiff_t)srcStride;
        const uint8_t* sb = src + b * (ptrdiff_t)srcStride;
        // Bytes 4c+1 of eight blocks, then bytes 4c+2, gathered from 32 bytes of a row.
        static const uint8_t kMid[16] = {1, 5, 9, 13, 17, 21, 25, 29, 2, 6, 10, 14, 18, 22, 26, 30};
        const uint8x16_t idx = vld1q_u8(kMid);
        auto mid = [&](const uint8_t* row) {
            uint8x16x2_t t;
            t.val[0] = vld1q_u8(row);
            t.val[1] = vld1q_u8(row + 16);
            // The lookup puts the eight left samples in the low half and the eight right samples
            // in the high half, so one widening addition yields the horizontal sums of eight
            // blocks.
            const uint8x16_t g = vqtbl2q_u8(t, idx);
            return vaddl_u8(vget_low_u8(g), vget_high_u8(g));
        };
        runBlocks<8>(
            dw,
            [&](int c) {
                // A block of eight outputs reads 32 bytes from column 4c. The last one starts at
                // dw − 8 and so ends at column 4·dw, which is not past the row width.
                const uint16x8_t s = vaddq_u16(mid(sa + 4 * c), mid(sb + 4 * c));
                // The shift truncates like the scalar code. Four bytes give at most 1020 >> 2 =
                // 255, so the saturation has no effect on the value.
                vst1_u8(d + c, vqshrn_n_u16(s, 2));
            },
            [&](int bb, int e) { down4MidRange(sa, sb, d, srcWidth, bb, e); });
    }
}
}  // namespace

void moxResizeDown4U8C1_C(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int srcStride,
                          int dstStride, int rowStart, int rowEnd) {
    // Runs the same worker as moxResizeDown4MidGray_C. The two entry points differ only in the
    // order of their pointer arguments, source first here.
    down4MidGrayC(dst, src, srcWidth, srcHeight, srcStride, dstStride, rowStart, rowEnd);
}
void moxResizeDown4U8C1_NEON(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int srcStride,
                             int dstStride, int rowStart, int rowEnd) {
    down4MidGrayNeon(dst, src, srcWidth, srcHeight, srcStride, dstStride, rowStart, rowEnd);
}
void moxResizeDown4U8C1(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int srcStride,
                        int dstStride, int rowStart, int rowEnd) {
    // Takes the source first, unlike moxResizeDown4MidGray, and otherwise follows the same rule:
    // src is the start of the plane and dst is the row for rowStart.
    if (useNeon()) {
        moxResizeDown4U8C1_NEON(src, dst, srcWidth, srcHeight, srcStride, dstStride, rowStart, rowEnd);
    } else {
        moxResizeDown4U8C1_C(src, dst, srcWidth, srcHeight, srcStride, dstStride, rowStart, rowEnd);
    }
}

void moxResizeDown4MidGray_C(uint8_t* dst, const uint8_t* src, int srcWidth, int srcHeight, int srcStride,
                             int dstStride, int rowStart, int rowEnd) {
    down4MidGrayC(dst, src, srcWidth, srcHeight, srcStride, dstStride, rowStart, rowEnd);
}
void moxResizeDown4MidGray_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int srcHeight, int srcStride,
                                int dstStride, int rowStart, int rowEnd) {
    down4MidGrayNeon(dst, src, srcWidth, srcHeight, srcStride, dstStride, rowStart, rowEnd);
}
void moxResizeDown4MidGray(uint8_t* dst, const uint8_t* src, int srcWidth, int srcHeight, int srcStride,
                           int dstStride, int rowStart, int rowEnd) {
    if (useNeon()) {
        moxResizeDown4MidGray_NEON(dst, src, srcWidth, srcHeight, srcStride, dstStride, rowStart, rowEnd);
    } else {
        moxResizeDown4MidGray_C(dst, src, srcWidth, srcHeight, srcStride, dstStride, rowStart, rowEnd);
    }
}

namespace {
inline void down4MidUVRange(const uint8_t* sa, const uint8_t* sb, uint8_t* d, int begin, int end) {
    for (int c = begin; c < end; ++c) {
        for (int k = 0; k < 2; ++k) {
            // A group of four pairs takes eight bytes, so pairs 1 and 2 start at bytes 2 and 4,
            // and k selects the channel. For c = 1 and k = 1 the columns read are bytes 11 and 13
            // in both rows. The mean is truncated, as for Gray.
            d[2 * c + k] = (uint8_t)((sa[8 * c + 2 + k] + sa[8 * c + 4 + k] + sb[8 * c + 2 + k] + sb[8 * c + 4 + k]) >> 2);
        }
    }
}
}  // namespace

void moxResizeDown4MidUV_C(uint8_t* dst, const uint8_t* src, int srcPairs, int srcHeight, int srcStride,
                           int dstStride, int rowStart, int rowEnd) {
    uint8_t* d = dst;
    for (int r = rowStart; r < rowEnd; ++r, d += dstStride) {
        const uint16_t a = (uint16_t)(4 * r + 1);
        const uint16_t b = (uint16_t)std::min(4 * r + 2, srcHeight - 1);
        // The width counts pairs, so srcPairs / 4 is the number of output pairs and each output
        // row gets twice that many bytes.
        down4MidUVRange(src + a * (ptrdiff_t)srcStride, src + b * (ptrdiff_t)srcStride, d, 0, srcPairs / 4);
    }
}
void moxResizeDown4MidUV_NEON(uint8_t* dst, const uint8_t* src, int srcPairs, int srcHeight, int srcStride,
                              int dstStride, int rowStart, int rowEnd) {
    uint8_t* d = dst;
    for (int r = rowStart; r < rowEnd; ++r, d += dstStride) {
        const uint16_t a = (uint16_t)(4 * r + 1);
        const uint16_t b = (uint16_t)std::min(4 * r + 2, srcHeight - 1);
        const uint8_t* sa = src + a * (ptrdiff_t)srcStride;
        const uint8_t* sb = src + b * (ptrdiff_t)srcStride;
        // The middle pairs 4c+1 of four groups, then the pairs 4c+2, gathered from 32 bytes.
        static const uint8_t kMidPairs[16] = {2, 3, 10, 11, 18, 19, 26, 27, 4, 5, 12, 13, 20, 21, 28, 29};
        const uint8x16_t idx = vld1q_u8(kMidPairs);
        auto mid = [&](const uint8_t* row) {
            uint8x16x2_t t;
            t.val[0] = vld1q_u8(row);
            t.val[1] = vld1q_u8(row + 16);
            const uint8x16_t g = vqtbl2q_u8(t, idx);
            return vaddl_u8(vget_low_u8(g), vget_high_u8(g));
        };
        runBlocks<4>(
            srcPairs / 4,
            [&](int c) {
                // Each row contributes four output pairs from 32 bytes. The lookup keeps U and V
                // alternating in both halves, so the sums are already in output order and need no
                // interleaving.
                const uint16x8_t s = vaddq_u16(mid(sa + 8 * c), mid(sb + 8 * c));
                vst1_u8(d + 2 * c, vqshrn_n_u16(s, 2));
            },
            [&](int bb, int e) { down4MidUVRange(sa, sb, d, bb, e); });
    }
}
void moxResizeDown4MidUV(uint8_t* dst, const uint8_t* src, int srcPairs, int srcHeight, int srcStride,
                         int dstStride, int rowStart, int rowEnd) {
    if (useNeon()) {
        moxResizeDown4MidUV_NEON(dst, src, srcPairs, srcHeight, srcStride, dstStride, rowStart, rowEnd);
    } else {
        moxResizeDown4MidUV_C(dst, src, srcPairs, srcHeight, srcStride, dstStride, rowStart, rowEnd);
    }
}

namespace {
inline void down4U16C4Range(const uint16_t* sa, const uint16_t* sb, uint16_t* d, int begin, int end) {
    for (int c = begin; c < end; ++c) {
        for (int k = 0; k < 4; ++k) {
            // Unlike the 8-bit middle kernels this one rounds. Four samples of 65535 give (262140
            // + 2) >> 2 = 65535, so the clamp does not change a result and merely matches the
            // saturating narrow of the vector code.
            const uint32_t s = (uint32_t)sa[(4 * c + 1) * 4 + k] + sa[(4 * c + 2) * 4 + k] + sb[(4 * c + 1) * 4 + k] +
                               sb[(4 * c + 2) * 4 + k];
            d[4 * c + k] = (uint16_t)std::min<uint32_t>((s + 2) >> 2, 65535u);
        }
    }
}
}  // namespace

void moxResizeDown4U16C4_C(const uint16_t* src, uint16_t* dst, int srcWidth, int srcStride, int dstStride,
                           int rowStart, int rowEnd) {
    uint16_t* d = dst;
    for (int r = rowStart; r < rowEnd; ++r, d += dstStride) {
        const uint16_t a = (uint16_t)(4 * r + 1);
        // The second row is not clamped here, so the source needs at least 4·rowEnd − 1 rows.
        const uint16_t b = (uint16_t)(4 * r + 2);
        down4U16C4Range(src + a * (ptrdiff_t)srcStride, src + b * (ptrdiff_t)srcStride, d, 0, srcWidth / 4);
    }
}
void moxResizeDown4U16C4_NEON(const uint16_t* src, uint16_t* dst, int srcWidth, int srcStride, int dstStride,
                              int rowStart, int rowEnd) {
    uint16_t* d = dst;
    for (int r = rowStart; r < rowEnd; ++r, d += dstStride) {
        const uint16_t a = (uint16_t)(4 * r + 1);
        const uint16_t b = (uint16_t)(4 * r + 2);
        const uint16_t* sa = src + a * (ptrdiff_t)srcStride;
        const uint16_t* sb = src + b * (ptrdiff_t)srcStride;
        // Source pixels 4c+1 and 4c+2 are the eight samples from (4c+1)·4.
        for (int c = 0; c < srcWidth / 4; ++c) {
            // One load covers both middle pixels with their four channels. Each output pixel is
            // computed on its own, so a width of any size works without a block tail.
            const uint16x8_t va = vld1q_u16(sa + (4 * c + 1) * 4);
            const uint16x8_t vb = vld1q_u16(sb + (4 * c + 1) * 4);
            const uint32x4_t s = vaddq_u32(vaddl_u16(vget_low_u16(va), vget_high_u16(va)),
                                           vaddl_u16(vget_low_u16(vb), vget_high_u16(vb)));
            vst1_u16(d + 4 * c, vqrshrn_n_u32(s, 2));
        }
    }
}
void moxResizeDown4U16C4(const uint16_t* src, uint16_t* dst, int srcWidth, int srcStride, int dstStride,
                         int rowStart, int rowEnd) {
    if (useNeon()) {
        moxResizeDown4U16C4_NEON(src, dst, srcWidth, srcStride, dstStride, rowStart, rowEnd);
    } else {
        moxResizeDown4U16C4_C(src, dst, srcWidth, srcStride, dstStride, rowStart, rowEnd);
    }
}

// ---------------------------------------------------------------------------------------------
// Exact 2x

void moxResizeUp2RowU8(const uint8_t* s, uint8_t* out, int W) {
    // The first and last outputs copy the edge samples, since they lie outside the outermost
    // sample centres. With W = 1 both outputs are the single sample.
    out[0] = s[0];
    for (int i = 0; i + 1 < W; ++i) {
        // The 3:1 weights are built from two rounded means, which rounds up more often than a
        // direct formula. Samples 10 and 20 give m = 15 and outputs 13 and 18. Samples 0 and 1
        // give 1 for the first output, although the exact value is 0.25.
        const int m = avgU(s[i], s[i + 1]);
        out[2 * i + 1] = (uint8_t)avgU(s[i], m);
        out[2 * i + 2] = (uint8_t)avgU(m, s[i + 1]);
    }
    out[2 * W - 1] = s[W - 1];
}

namespace {
// Columns 2i+1, 2i+2 for i in [begin, end) of the two rows between source rows A and B.
inline void up2U8RowsRange(const uint8_t* A, const uint8_t* B, uint8_t* dA, uint8_t* dB, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        // First the row values at a quarter and three quarters are formed in A and B, then they
        // are mixed vertically by the same double mean, with the nearer row counted three times.
        // The order of the means fixes the rounding, so it has to match the vector blocks.
        const int ma = avgU(A[i], A[i + 1]);
        const int mb = avgU(B[i], B[i + 1]);
        const int na = avgU(A[i], ma), fa = avgU(ma, A[i + 1]);
        const int nb = avgU(B[i], mb), fb = avgU(mb, B[i + 1]);
        dA[2 * i + 1] = (uint8_t)avgU(na, avgU(na, nb));
        dA[2 * i + 2] = (uint8_t)avgU(fa, avgU(fa, fb));
        dB[2 * i + 1] = (uint8_t)avgU(nb, avgU(nb, na));
        dB[2 * i + 2] = (uint8_t)avgU(fb, avgU(fb, fa));
    }
}
inline void up2U8Edges(const uint8_t* A, const uint8_t* B, uint8_t* dA, uint8_t* dB, int W) {
    // The outer columns have no second neighbour along x and are copied from the nearer row
    // without a vertical blend.
    dA[0] = A[0];
    dB[0] = B[0];
    dA[2 * W - 1] = A[W - 1];
    dB[2 * W - 1] = B[W - 1];
}
}  // namespace

void moxResizeUp2U8C1Rows_C(const uint8_t* src, uint8_t* dst, int W, int count, int srcStride, int dstStride) {
    for (int j = 0; j < count; ++j) {
        // The first source row used is the one above src, and the first row written is the one
        // above dst. Callers must therefore start at source row 1 or lower in the frame, as
        // moxResizeUp2Gray does. Step j writes rows 2j − 1 and 2j.
        const uint8_t* A = src + (j - 1) * (ptrdiff_t)srcStride;
        const uint8_t* B = A + srcStride;
        uint8_t* dB = dst + 2 * j * (ptrdiff_t)dstStride;
        uint8_t* dA = dB - dstStride;
        up2U8Edges(A, B, dA, dB, W);
        up2U8RowsRange(A, B, dA, dB, 0, W - 1);
    }
}
void moxResizeUp2U8C1Rows_NEON(const uint8_t* src, uint8_t* dst, int W, int count, int srcStride,
                               int dstStride) {
    for (int j = 0; j < count; ++j) {
        const uint8_t* A = src + (j - 1) * (ptrdiff_t)srcStride;
        const uint8_t* B = A + srcStride;
        uint8_t* dB = dst + 2 * j * (ptrdiff_t)dstStride;
        uint8_t* dA = dB - dstStride;
        up2U8Edges(A, B, dA, dB, W);
        auto block16 = [&](int i) {
            const uint8x16_t a0 = vld1q_u8(A + i), a1 = vld1q_u8(A + i + 1);
            const uint8x16_t b0 = vld1q_u8(B + i), b1 = vld1q_u8(B + i + 1);
            const uint8x16_t ma = vrhaddq_u8(a0, a1), mb = vrhaddq_u8(b0, b1);
            const uint8x16_t na = vrhaddq_u8(a0, ma), fa = vrhaddq_u8(ma, a1);
            const uint8x16_t nb = vrhaddq_u8(b0, mb), fb = vrhaddq_u8(mb, b1);
            // The rounded mean is symmetric, so one vertical mean per column serves both output
            // rows and is computed once.
            const uint8x16_t tn = vrhaddq_u8(na, nb), tf = vrhaddq_u8(fa, fb);
            // The quarter and three-quarter values are interleaved from column 2i + 1 onwards,
            // because column 0 was already written as an edge.
            store2x16(dA + 2 * i + 1, vrhaddq_u8(na, tn), vrhaddq_u8(fa, tf));
            store2x16(dB + 2 * i + 1, vrhaddq_u8(nb, tn), vrhaddq_u8(fb, tf));
        };
        auto block8 = [&](int i) {
            const uint8x8_t a0 = vld1_u8(A + i), a1 = vld1_u8(A + i + 1);
            const uint8x8_t b0 = vld1_u8(B + i), b1 = vld1_u8(B + i + 1);
            const uint8x8_t ma = vrhadd_u8(a0, a1), mb = vrhadd_u8(b0, b1);
            const uint8x8_t na = vrhadd_u8(a0, ma), fa = vrhadd_u8(ma, a1);
            const uint8x8_t nb = vrhadd_u8(b0, mb), fb = vrhadd_u8(mb, b1);
            const uint8x8_t tn = vrhadd_u8(na, nb), tf = vrhadd_u8(fa, fb);
            store2x8(dA + 2 * i + 1, vrhadd_u8(na, tn), vrhadd_u8(fa, tf));
            store2x8(dB + 2 * i + 1, vrhadd_u8(nb, tn), vrhadd_u8(fb, tf));
        };
        // W − 1 column pairs; a block of n pairs reads n + 1 samples.
        runBlocks<16>(W - 1, block16, [&](int, int n) {
            runBlocks<8>(n, block8, [&](int b, int e) { up2U8RowsRange(A, B, dA, dB, b, e); });
        });
    }
}
void moxResizeUp2U8C1Rows(const uint8_t* src, uint8_t* dst, int W, int count, int srcStride, int dstStride) {
    if (useNeon()) {
        moxResizeUp2U8C1Rows_NEON(src, dst, W, count, srcStride, dstStride);
    } else {
        moxResizeUp2U8C1Rows_C(src, dst, W, count, srcStride, dstStride);
    }
}

namespace {
// The sum is formed in unsigned 32 bits, so two samples of 65535 plus the rounding 1 do not
// overflow.
inline int avgU32(uint32_t x, uint32_t y) { return (int)((x + y + 1) >> 1); }

// One output row of the 16-bit 2x: X the nearer source row, Y the other.
inline void up2U16Range(const uint16_t* X, const uint16_t* Y, uint16_t* d, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        // X supplies the weight of three quarters and Y the remaining quarter. If both are the
        // same row, the vertical means change nothing and the result is a purely horizontal
        // interpolation, which is how the frame's top and bottom rows are made.
        const int mx = avgU32(X[i], X[i + 1]);
        const int my = avgU32(Y[i], Y[i + 1]);
        const int nx = avgU32(X[i], mx), fx = avgU32(mx, X[i + 1]);
        const int ny = avgU32(Y[i], my), fy = avgU32(my, Y[i + 1]);
        d[2 * i + 1] = (uint16_t)avgU32(nx, avgU32(nx, ny));
        d[2 * i + 2] = (uint16_t)avgU32(fx, avgU32(fx, fy));
    }
}
inline void up2U16RowNeon(const uint16_t* X, const uint16_t* Y, uint16_t* d, int W) {
    runBlocks<8>(
        W - 1,
        [&](int i) {
            // A block of eight column pairs reads nine samples of each row. Running over W − 1
            // pairs keeps the load at i + 1 inside the row.
            const uint16x8_t x0 = vld1q_u16(X + i), x1 = vld1q_u16(X + i + 1);
            const uint16x8_t y0 = vld1q_u16(Y + i), y1 = vld1q_u16(Y + i + 1);
            const uint16x8_t mx = vrhaddq_u16(x0, x1), my = vrhaddq_u16(y0, y1);
            const uint16x8_t nx = vrhaddq_u16(x0, mx), fx = vrhaddq_u16(mx, x1);
            const uint16x8_t ny = vrhaddq_u16(y0, my), fy = vrhaddq_u16(my, y1);
            uint16x8x2_t o;
            o.val[0] = vrhaddq_u16(nx, vrhaddq_u16(nx, ny));
            o.val[1] = vrhaddq_u16(fx, vrhaddq_u16(fx, fy));
            vst2q_u16(d + 2 * i + 1, o);
        },
        [&](int b, int e) { up2U16Range(X, Y, d, b, e); });
}
}  // namespace

void moxResizeUp2U16C1Row_C(const uint16_t* src, uint16_t* dst, int W, int srcStride, int dstStride, bool top,
                            bool bottom) {
    const uint16_t* C = src;
    // Here a source row yields its own two output rows, 2k blended with the row above and 2k + 1
    // with the row below. This differs from the 8-bit version, whose rows lie between two source
    // rows and reach above dst. At the frame edges the missing neighbour is replaced by the row
    // itself.
    const uint16_t* P = top ? C : C - srcStride;
    const uint16_t* N = bottom ? C : C + srcStride;
    uint16_t* d0 = dst;
    uint16_t* d1 = dst + dstStride;
    d0[0] = C[0];
    d1[0] = N[0];
    d0[2 * W - 1] = C[W - 1];
    d1[2 * W - 1] = N[W - 1];
    up2U16Range(C, P, d0, 0, W - 1);
    up2U16Range(C, N, d1, 0, W - 1);
}
void moxResizeUp2U16C1Row_NEON(const uint16_t* src, uint16_t* dst, int W, int srcStride, int dstStride,
                               bool top, bool bottom) {
    const uint16_t* C = src;
    const uint16_t* P = top ? C : C - srcStride;
    const uint16_t* N = bottom ? C : C + srcStride;
    uint16_t* d0 = dst;
    uint16_t* d1 = dst + dstStride;
    d0[0] = C[0];
    d1[0] = N[0];
    d0[2 * W - 1] = C[W - 1];
    d1[2 * W - 1] = N[W - 1];
    // The pointers X and Y are the current row and one neighbour, so both output rows come from
    // the same routine.
    up2U16RowNeon(C, P, d0, W);
    up2U16RowNeon(C, N, d1, W);
}

namespace {
inline void up2U16C4Range(const uint16_t* C, const uint16_t* Y, uint16_t* d, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        for (int k = 0; k < 4; ++k) {
            const uint32_t c0 = C[4 * i + k], c1 = C[4 * (i + 1) + k];
            const uint32_t y0 = Y[4 * i + k], y1 = Y[4 * (i + 1) + k];
            // The weights 9, 3, 3 and 1 out of 16 are applied in one step with a single rounding,
            // unlike the cascaded means of the one-channel version. For c0 = 10, c1 = 20, y0 = 30
            // and y1 = 40 the first value is 288 >> 4 = 18 and the second is 368 >> 4 = 23.
            const uint32_t near = (3 * (3 * c0 + c1) + 3 * y0 + y1 + 8) >> 4;
            const uint32_t far = (3 * (3 * c1 + c0) + y0 + 3 * y1 + 8) >> 4;
            d[4 * (2 * i + 1) + k] = (uint16_t)std::min<uint32_t>(near, 65535u);
            d[4 * (2 * i + 2) + k] = (uint16_t)std::min<uint32_t>(far, 65535u);
        }
    }
}
inline void up2U16C4EdgePixels(const uint16_t* C, const uint16_t* Y, uint16_t* d, int W) {
    for (int k = 0; k < 4; ++k) {
        // Edge pixels have no horizontal partner but are still blended 3:1 between the rows. At
        // the top and bottom of the frame Y equals C and the formula returns C unchanged.
        d[k] = (uint16_t)std::min<uint32_t>((3u * C[k] + Y[k] + 2) >> 2, 65535u);
        const int l = 4 * (W - 1) + k;
        d[4 * (2 * W - 1) + k] = (uint16_t)std::min<uint32_t>((3u * C[l] + Y[l] + 2) >> 2, 65535u);
    }
}
inline void up2U16C4RowNeon(const uint16_t* C, const uint16_t* Y, uint16_t* d, int W) {
    for (int i = 0; i + 1 < W; ++i) {
        const uint32x4_t c0 = vmovl_u16(vld1_u16(C + 4 * i)), c1 = vmovl_u16(vld1_u16(C + 4 * i + 4));
        const uint32x4_t y0 = vmovl_u16(vld1_u16(Y + 4 * i)), y1 = vmovl_u16(vld1_u16(Y + 4 * i + 4));
        // The largest sum is 16·65535, so 32-bit lanes are ample. The two results form
        // neighbouring pixels, and one store of eight samples writes both.
        uint32x4_t near = vmlaq_n_u32(vmulq_n_u32(c0, 9), c1, 3);
        near = vaddq_u32(vmlaq_n_u32(near, y0, 3), y1);
        uint32x4_t far = vmlaq_n_u32(vmulq_n_u32(c1, 9), c0, 3);
        far = vaddq_u32(vmlaq_n_u32(far, y1, 3), y0);
        vst1q_u16(d + 4 * (2 * i + 1), vcombine_u16(vqrshrn_n_u32(near, 4), vqrshrn_n_u32(far, 4)));
    }
}
}  // namespace

void moxResizeUp2U16C4Row_C(const uint16_t* src, uint16_t* dst, int W, int srcStride, int dstStride, bool top,
                            bool bottom) {
    const uint16_t* C = src;
    const uint16_t* P = top ? C : C - srcStride;
    const uint16_t* N = bottom ? C : C + srcStride;
    up2U16C4EdgePixels(C, P, dst, W);
    up2U16C4EdgePixels(C, N, dst + dstStride, W);
    up2U16C4Range(C, P, dst, 0, W - 1);
    up2U16C4Range(C, N, dst + dstStride, 0, W - 1);
}
void moxResizeUp2U16C4Row_NEON(const uint16_t* src, uint16_t* dst, int W, int srcStride, int dstStride,
                               bool top, bool bottom) {
    const uint16_t* C = src;
    const uint16_t* P = top ? C : C - srcStride;
    const uint16_t* N = bottom ? C : C + srcStride;
    up2U16C4EdgePixels(C, P, dst, W);
    up2U16C4EdgePixels(C, N, dst + dstStride, W);
    up2U16C4RowNeon(C, P, dst, W);
    up2U16C4RowNeon(C, N, dst + dstStride, W);
}

namespace {
using Up2U16RowFn = void (*)(const uint16_t*, uint16_t*, int, int, int, bool, bool);
void up2U16Band(Up2U16RowFn row, const uint16_t* src, uint16_t* dst, int dstWidth, int dstHeight, int srcStride,
                int dstStride, int rowStart, int rowEnd) {
    // src and dst both point at the start of the band, while rowStart, rowEnd and dstHeight serve
    // to find the frame edges. Each step writes two rows, so the range must be even in length and
    // start on an even row. With dstHeight 8 and a band from 4 to 8, the bottom flag is set at i =
    // 2.
    const int W = dstWidth / 2;
    for (int i = 0; i < rowEnd - rowStart; i += 2) {
        const bool top = rowStart == 0 && i == 0;
        const bool bottom = rowEnd == dstHeight && i == dstHeight - rowStart - 2;
        row(src + (i / 2) * (ptrdiff_t)srcStride, dst + i * (ptrdiff_t)dstStride, W, srcStride, dstStride, top,
            bottom);
    }
}
}  // namespace

void moxResizeUp2U16C1(const uint16_t* src, uint16_t* dst, int dstWidth, int dstHeight, int srcStride,
                       int dstStride, int rowStart, int rowEnd) {
    // The row function is chosen once for the band, so the processor flag is not read again for
    // each row.
    up2U16Band(useNeon() ? moxResizeUp2U16C1Row_NEON : moxResizeUp2U16C1Row_C, src, dst, dstWidth, dstHeight,
               srcStride, dstStride, rowStart, rowEnd);
}
void moxResizeUp2U16C4(const uint16_t* src, uint16_t* dst, int dstWidth, int dstHeight, int srcStride,
                       int dstStride, int rowStart, int rowEnd) {
    up2U16Band(useNeon() ? moxResizeUp2U16C4Row_NEON : moxResizeUp2U16C4Row_C, src, dst, dstWidth, dstHeight,
               srcStride, dstStride, rowStart, rowEnd);
}

// ---------------------------------------------------------------------------------------------
// Exact 4x

namespace {
// Weights in eighths of the nearer left or upper sample at the four positions between two source
// samples. The other sample gets the rest up to 8.
const int kUp4W[4] = {7, 5, 3, 1};

// Samples 0 and 80 give 10, 30, 50 and 70 for t from 0 to 3.
inline int up4h(const uint8_t* X, int i, int t) { return (kUp4W[t] * X[i] + (8 - kUp4W[t]) * X[i + 1] + 4) >> 3; }

// Columns 4i+2 … 4i+5 of rows 4k+2 … 4k+5 for i in [begin, end).
inline void up4U8PairRange(const uint8_t* A, const uint8_t* B, uint8_t* d, int dstStride, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        for (int t = 0; t < 4; ++t) {
            // The horizontal values are rounded to whole samples before the vertical blend. The
            // vector block narrows at the same point, and keeping more bits in just one of them
            // would make the results differ.
            const int ha = up4h(A, i, t), hb = up4h(B, i, t);
            for (int j = 0; j < 4; ++j) {
                const int v = (kUp4W[j] * ha + (8 - kUp4W[j]) * hb + 4) >> 3;
                d[j * (ptrdiff_t)dstStride + 4 * i + 2 + t] = (uint8_t)std::min(v, 255);
            }
        }
    }
}
// Columns 0, 1 and 4W−2, 4W−1 of rows 4k+2 … 4k+5: the edge samples blended vertically.
inline void up4U8PairEdges(const uint8_t* A, const uint8_t* B, uint8_t* d, int W, int dstStride) {
    for (int j = 0; j < 4; ++j) {
        uint8_t* row = d + j * (ptrdiff_t)dstStride;
        // The factors 7 − 2j and 2j + 1 run through 7, 5, 3, 1 and 1, 3, 5, 7, the same vertical
        // weights as inside the row.
        const uint8_t l = (uint8_t)((4 + (7 - 2 * j) * A[0] + (2 * j + 1) * B[0]) / 8);
        const uint8_t r = (uint8_t)((4 + (7 - 2 * j) * A[W - 1] + (2 * j + 1) * B[W - 1]) / 8);
        // The two outer columns on each side lie beyond the last sample centre and share one
        // value.
        row[0] = row[1] = l;
        row[4 * W - 2] = row[4 * W - 1] = r;
    }
}
}  // namespace

void moxResizeUp4RowU8(const uint8_t* s, uint8_t* out, int W) {
    // Two columns at each end repeat the edge sample, and the W − 1 gaps between samples give four
    // columns each, which adds up to 4·W.
    out[0] = out[1] = s[0];
    for (int i = 0; i + 1 < W; ++i) {
        for (int t = 0; t < 4; ++t) out[4 * i + 2 + t] = (uint8_t)up4h(s, i, t);
    }
    out[4 * W - 2] = out[4 * W - 1] = s[W - 1];
}

void moxResizeUp4U8C1RowPair_C(const uint8_t* src, uint8_t* dst, int k, int W, int srcStride, int dstStride,
                               int channels) {
    (void)channels;
    // src and dst are the starts of the band, and k selects the gap between source rows k and k +
    // 1. Row k + 1 has to exist, so the last row of a frame needs separate handling by the caller.
    // The rows written are 4k + 2 to 4k + 5.
    const uint8_t* A = src + k * (ptrdiff_t)srcStride;
    const uint8_t* B = A + srcStride;
    uint8_t* d = dst + (4 * k + 2) * (ptrdiff_t)dstStride;
    up4U8PairEdges(A, B, d, W, dstStride);
    up4U8PairRange(A, B, d, dstStride, 0, W - 1);
}
void moxResizeUp4U8C1RowPair_NEON(const uint8_t* src, uint8_t* dst, int k, int W, int srcStride, int dstStride,
                                  int channels) {
    (void)channels;
    const uint8_t* A = src + k * (ptrdiff_t)srcStride;
    const uint8_t* B = A + srcStride;
    uint8_t* d = dst + (4 * k + 2) * (ptrdiff_t)dstStride;
    up4U8PairEdges(A, B, d, W, dstStride);
    runBlocks<8>(
        W - 1,
        [&](int i) {
            const uint8x8_t a0 = vld1_u8(A + i), a1 = vld1_u8(A + i + 1);
            const uint8x8_t b0 = vld1_u8(B + i), b1 = vld1_u8(B + i + 1);
            uint8x8_t ha[4], hb[4];
            for (int t = 0; t < 4; ++t) {
                const uint8x8_t w = vdup_n_u8((uint8_t)kUp4W[t]);
                const uint8x8_t v = vdup_n_u8((uint8_t)(8 - kUp4W[t]));
                // The weighted sums reach at most 255·8 = 2040, so 16-bit lanes are enough.
                // Narrowing back to bytes here reproduces the intermediate rounding of up4h.
                ha[t] = vrshrn_n_u16(vmlal_u8(vmull_u8(a0, w), a1, v), 3);
                hb[t] = vrshrn_n_u16(vmlal_u8(vmull_u8(b0, w), b1, v), 3);
            }
            for (int j = 0; j < 4; ++j) {
                const uint8x8_t w = vdup_n_u8((uint8_t)kUp4W[j]);
                const uint8x8_t v = vdup_n_u8((uint8_t)(8 - kUp4W[j]));
                uint8x8x4_t o;
                for (int t = 0; t < 4; ++t) o.val[t] = vqrshrn_n_u16(vmlal_u8(vmull_u8(ha[t], w), hb[t], v), 3);
                // The structure store interleaves the four positions, so eight gaps become 32
                // consecutive columns from 4i + 2 on.
                vst4_u8(d + j * (ptrdiff_t)dstStride + 4 * i + 2, o);
            }
        },
        [&](int b, int e) { up4U8PairRange(A, B, d, dstStride, b, e); });
}
void moxResizeUp4U8C1RowPair(const uint8_t* src, uint8_t* dst, int k, int W, int srcStride, int dstStride,
                             int channels) {
    if (useNeon()) {
        moxResizeUp4U8C1RowPair_NEON(src, dst, k, W, srcStride, dstStride, channels);
    } else {
        moxResizeUp4U8C1RowPair_C(src, dst, k, W, srcStride, dstStride, channels);
    }
}

namespace {
// 16-bit 4x: horizontal then vertical, each (sum + 4) >> 3 saturated to the sample type.
template <typename T>
inline int32_t sat16(int64_t v) {
    // The bounds follow the signedness of T. Since the weights add up to 8, the rounded means stay
    // between their inputs, and the clamp simply keeps the scalar code parallel to the saturating
    // vector narrows.
    const int64_t lo = std::is_signed<T>::value ? -32768 : 0;
    const int64_t hi = std::is_signed<T>::value ? 32767 : 65535;
    return (int32_t)std::min(std::max(v, lo), hi);
}
// Horizontal value of destination column x = 4i + j; the neighbours of the edges repeat them.
template <typename T>
inline int64_t up4H16(const T* X, int W, int x) {
    // Each source sample covers four columns. The first two lean towards the left neighbour and
    // the last two towards the right one, with weights 5:3, 7:1, 7:1 and 5:3. For c = 80 and a
    // left neighbour of 0 the first two columns are 50 and 70.
    const int i = x >> 2, j = x & 3;
    const int64_t c = X[i];
    const int64_t l = X[i > 0 ? i - 1 : 0];
    const int64_t r = X[i + 1 < W ? i + 1 : W - 1];
    switch (j) {
        case 0: return sat16<T>((5 * c + 3 * l + 4) >> 3);
        case 1: return sat16<T>((7 * c + l + 4) >> 3);
        case 2: return sat16<T>((7 * c + r + 4) >> 3);
        default: return sat16<T>((5 * c + 3 * r + 4) >> 3);
    }
}
template <typename T>
void up4Row16C(const T* prev, const T* cur, const T* next, T* dst, int W, int dstStride, bool top, bool bottom) {
    // Rows with fewer than eight source samples are left unwritten in both variants, so callers
    // have to send wider ones.
    if (W < 8) return;
    const T* P = top ? cur : prev;
    const T* N = bottom ? cur : next;
    for (int x = 0; x < 4 * W; ++x) {
        // The three source rows are interpolated along x first, and the results are then mixed
        // vertically with the weights used along x. The first two output rows use the row above
        // and the last two use the row below.
        const int64_t c = up4H16<T>(cur, W, x), p = up4H16<T>(P, W, x), n = up4H16<T>(N, W, x);
        dst[x] = (T)sat16<T>((5 * c + 3 * p + 4) >> 3);
        dst[dstStride + x] = (T)sat16<T>((7 * c + p + 4) >> 3);
        dst[2 * dstStride + x] = (T)sat16<T>((7 * c + n + 4) >> 3);
        dst[3 * dstStride + x] = (T)sat16<T>((5 * c + 3 * n + 4) >> 3);
    }
}

// Gathers the unsigned 16-bit operations that up4Row16Neon needs, so that one template serves both
// sample types. Up4S16Ops has to offer the same set of names.
struct Up4U16Ops {
    using T = uint16_t;
    using V = uint16x4_t;
    static V load(const T* p) { return vld1_u16(p); }
    static V dup(T v) { return vdup_n_u16(v); }
    // ext1 gives a1 a2 a3 b0, the samples one place to the right, and ext3 gives a3 b0 b1 b2, the
    // samples one place to the left.
    static V ext1(V a, V b) { return vext_u16(a, b, 1); }
    static V ext3(V a, V b) { return vext_u16(a, b, 3); }
    // (x·a + y·b + 4) >> 3, saturated.
    static V mix(V x, int a, V y, int b) {
        return vqrshrn_n_u32(vmlal_u16(vmull_u16(x, vdup_n_u16((T)a)), y, vdup_n_u16((T)b)), 3);
    }
    static void store4(T* p, V a, V b, V c, V d) {
        uint16x4x4_t o;
        o.val[0] = a;
        o.val[1] = b;
        o.val[2] = c;
        o.val[3] = d;
        vst4_u16(p, o);
    }
};
// The signed counterpart, with signed widening products and a signed saturating narrow. Using the
// unsigned versions on negative samples would give wrong products.
struct Up4S16Ops {
    using T = int16_t;
    using V = int16x4_t;
    static V load(const T* p) { return vld1_s16(p); }
    static V dup(T v) { return vdup_n_s16(v); }
    static V ext1(V a, V b) { return vext_s16(a, b, 1); }
    static V ext3(V a, V b) { return vext_s16(a, b, 3); }
    static V mix(V x, int a, V y, int b) {
        return vqrshrn_n_s32(vmlal_s16(vmull_s16(x, vdup_n_s16((T)a)), y, vdup_n_s16((T)b)), 3);
    }
    static void store4(T* p, V a, V b, V c, V d) {
        int16x4x4_t o;
        o.val[0] = a;
        o.val[1] = b;
        o.val[2] = c;
        o.val[3] = d;
        vst4_s16(p, o);
    }
};

template <typename Ops>
void up4Row16Neon(const typename Ops::T* prev, const typename Ops::T* cur, const typename Ops::T* next,
                  typename Ops::T* dst, int W, int dstStride, bool top, bool bottom) {
    using T = typename Ops::T;
    using V = typename Ops::V;
    if (W < 8) return;
    // At the frame edges the current row stands in for the missing neighbour, so the prev or next
    // pointer is not read there.
    const T* rows[3] = {top ? cur : prev, cur, bottom ? cur : next};
    auto block = [&](int i0) {
        V h[3][4];
        for (int r = 0; r < 3; ++r) {
            const T* X = rows[r];
            const V c = Ops::load(X + i0);
            // The first block cannot load from X − 1, so its left neighbours are built as X0 X0 X1
            // X2.
            const V l = i0 == 0 ? Ops::ext3(Ops::dup(X[0]), c) : Ops::load(X + i0 - 1);
            // A block that ends at the row end would read one sample too far, so its right
            // neighbours are shifted in from the block, with the last sample repeated. This also
            // covers the overlapped last block, which starts at W − 4.
            const V rr = i0 + 4 >= W ? Ops::ext1(c, Ops::dup(X[W - 1])) : Ops::load(X + i0 + 1);
            // h holds the four horizontal positions for each of the three rows. The stores below
            // combine the middle row with the upper one for two output rows and with the lower one
            // for the other two.
            h[r][0] = Ops::mix(c, 5, l, 3);
            h[r][1] = Ops::mix(c, 7, l, 1);
            h[r][2] = Ops::mix(c, 7, rr, 1);
            h[r][3] = Ops::mix(c, 5, rr, 3);
        }
        T* d = dst + 4 * i0;
        Ops::store4(d, Ops::mix(h[1][0], 5, h[0][0], 3), Ops::mix(h[1][1], 5, h[0][1], 3),
                    Ops::mix(h[1][2], 5, h[0][2], 3), Ops::mix(h[1][3], 5, h[0][3], 3));
        d += dstStride;
        Ops::store4(d, Ops::mix(h[1][0], 7, h[0][0], 1), Ops::mix(h[1][1], 7, h[0][1], 1),
                    Ops::mix(h[1][2], 7, h[0][2], 1), Ops::mix(h[1][3], 7, h[0][3], 1));
        d += dstStride;
        Ops::store4(d, Ops::mix(h[1][0], 7, h[2][0], 1), Ops::mix(h[1][1], 7, h[2][1], 1),
                    Ops::mix(h[1][2], 7, h[2][2], 1), Ops::mix(h[1][3], 7, h[2][3], 1));
        d += dstStride;
        Ops::store4(d, Ops::mix(h[1][0], 5, h[2][0], 3), Ops::mix(h[1][1], 5, h[2][1], 3),
                    Ops::mix(h[1][2], 5, h[2][2], 3), Ops::mix(h[1][3], 5, h[2][3], 3));
    };
    // The width is at least eight here, so the tail for rows below four samples is not reached and
    // can be empty.
    runBlocks<4>(W, block, [](int, int) {});
}

template <typename T, typename RowFn>
void up4Band16(RowFn row, const T* src, T* dst, int dstWidth, int dstHeight, int srcStride, int dstStride,
               int rowStart, int rowEnd) {
    const int W = dstWidth / 4;
    T* d = dst;
    for (int r = rowStart; r < rowEnd; r += 4, d += 4 * (ptrdiff_t)dstStride) {
        // The source row comes from the absolute row r, so src must point at row 0 of the plane
        // while dst points at the band's first output row. This differs from up2U16Band, where
        // both pointers start at the band. rowStart has to be a multiple of four, since each step
        // writes the four rows of source row k.
        const int k = r / 4;
        const bool top = r == 0;
        const bool bottom = r == dstHeight - 4;
        const T* cur = src + k * (ptrdiff_t)srcStride;
        const T* prev = top ? cur : cur - srcStride;
        const T* next = bottom ? cur : cur + srcStride;
        row(prev, cur, next, d, W, dstStride, top, bottom);
    }
}
}  // namespace

void moxResizeUp4U16C1Row_C(const uint16_t* prev, const uint16_t* cur, const uint16_t* next, uint16_t* dst, int W,
                            int dstStride, bool top, bool bottom) {
    up4Row16C<uint16_t>(prev, cur, next, dst, W, dstStride, top, bottom);
}
void moxResizeUp4U16C1Row_NEON(const uint16_t* prev, const uint16_t* cur, const uint16_t* next, uint16_t* dst,
                               int W, int dstStride, bool top, bool bottom) {
    up4Row16Neon<Up4U16Ops>(prev, cur, next, dst, W, dstStride, top, bottom);
}
void moxResizeUp4S16C1Row_C(const int16_t* prev, const int16_t* cur, const int16_t* next, int16_t* dst, int W,
                            int dstStride, bool top, bool bottom) {
    up4Row16C<int16_t>(prev, cur, next, dst, W, dstStride, top, bottom);
}
void moxResizeUp4S16C1Row_NEON(const int16_t* prev, const int16_t* cur, const int16_t* next, int16_t* dst, int W,
                               int dstStride, bool top, bool bottom) {
    up4Row16Neon<Up4S16Ops>(prev, cur, next, dst, W, dstStride, top, bottom);
}
void moxResizeUp4U16C1(const uint16_t* src, uint16_t* dst, int dstWidth, int dstHeight, int srcStride,
                       int dstStride, int rowStart, int rowEnd) {
    // The row functions get prev, cur and next as separate pointers, and up4Band16 keeps those
    // inside the plane by repeating the edge rows.
    up4Band16<uint16_t>(useNeon() ? moxResizeUp4U16C1Row_NEON : moxResizeUp4U16C1Row_C, src, dst, dstWidth,
                        dstHeight, srcStride, dstStride, rowStart, rowEnd);
}
void moxResizeUp4S16C1(const int16_t* src, int16_t* dst, int dstWidth, int dstHeight, int srcStride,
                       int dstStride, int rowStart, int rowEnd) {
    up4Band16<int16_t>(useNeon() ? moxResizeUp4S16C1Row_NEON : moxResizeUp4S16C1Row_C, src, dst, dstWidth,
                       dstHeight, srcStride, dstStride, rowStart, rowEnd);
}

// ---------------------------------------------------------------------------------------------
// 8-bit planes and NV chroma

void moxResizeDown2Gray(uint8_t* dst, const uint8_t* src, int W, int srcRows, int srcStride, int dstStride) {
    // Fewer than two source rows make no output row. An odd last row or column is ignored by the
    // halving, and src and dst both point at the start of the range.
    if (srcRows < 2) return;
    moxResizeDown2U8C1(src, dst, srcRows / 2, W / 2, srcStride, dstStride);
}

namespace {
inline int q2x2(const uint8_t* s0, const uint8_t* s1, int x, int step) {
    // Rounded mean of a 2×2 block. A step of 1 reads a plane, and a step of 2 stays within one
    // channel of interleaved pairs.
    return (s0[x] + s0[x + step] + s1[x] + s1[x + step] + 2) >> 2;
}
// Output sample c of a 4:1 two-level mean; step is the distance between samples of one channel.
inline uint8_t down4TwoLevel(const uint8_t* const* s, int x, int step) {
    // The 4×4 block is reduced in two rounded steps, first its quadrants and then their mean,
    // which can differ from a direct mean of 16 samples. Quadrant sums of 2, 2, 0 and 0 give means
    // 1, 1, 0 and 0 and a result of 1, although the true mean is 0.25.
    const int q1 = q2x2(s[0], s[1], x, step);
    const int q2 = q2x2(s[0], s[1], x + 2 * step, step);
    const int q3 = q2x2(s[2], s[3], x, step);
    const int q4 = q2x2(s[2], s[3], x + 2 * step, step);
    return (uint8_t)((q1 + q2 + q3 + q4 + 2) >> 2);
}
}  // namespace

void moxResizeDown4Gray_C(uint8_t* dst, const uint8_t* src, int W, int srcRows, int srcStride, int dstStride) {
    for (int r = 0; r < srcRows / 4; ++r) {
        const uint8_t* s[4];
        // Four row pointers are set up per output row. Source rows left over after the last full
        // group of four are not used.
        for (int k = 0; k < 4; ++k) s[k] = src + (4 * r + k) * (ptrdiff_t)srcStride;
        uint8_t* d = dst + r * (ptrdiff_t)dstStride;
        for (int c = 0; c < W / 4; ++c) d[c] = down4TwoLevel(s, 4 * c, 1);
    }
}
void moxResizeDown4Gray_NEON(uint8_t* dst, const uint8_t* src, int W, int srcRows, int srcStride, int dstStride) {
    for (int r = 0; r < srcRows / 4; ++r) {
        const uint8_t* s[4];
        for (int k = 0; k < 4; ++k) s[k] = src + (4 * r + k) * (ptrdiff_t)srcStride;
        uint8_t* d = dst + r * (ptrdiff_t)dstStride;
        auto quads = [&](const uint8_t* s0, const uint8_t* s1, int x) {
            // Pairwise sums of two rows, shifted with rounding, give the eight quadrant means of
            // 16 columns. They are narrowed to bytes before the second step so that the rounding
            // matches q2x2.
            const uint8x8_t lo = vrshrn_n_u16(vaddq_u16(vpaddlq_u8(vld1q_u8(s0 + x)), vpaddlq_u8(vld1q_u8(s1 + x))), 2);
            const uint8x8_t hi =
                vrshrn_n_u16(vaddq_u16(vpaddlq_u8(vld1q_u8(s0 + x + 16)), vpaddlq_u8(vld1q_u8(s1 + x + 16))), 2);
            return vcombine_u8(lo, hi);
        };
        runBlocks<8>(
            W / 4,
            [&](int c) {
                const uint8x16_t qt = quads(s[0], s[1], 4 * c);
                const uint8x16_t qb = quads(s[2], s[3], 4 * c);
                // Adding neighbouring quadrants of the upper and lower halves gives the
                // four-quadrant sums, and the second rounding shift ends the two-level mean for
                // eight outputs.
                vst1_u8(d + c, vrshrn_n_u16(vaddq_u16(vpaddlq_u8(qt), vpaddlq_u8(qb)), 2));
            },
            [&](int b, int e) {
                for (int c = b; c < e; ++c) d[c] = down4TwoLevel(s, 4 * c, 1);
            });
    }
}
void moxResizeDown4Gray(uint8_t* dst, const uint8_t* src, int W, int srcRows, int srcStride, int dstStride) {
    if (useNeon()) {
        moxResizeDown4Gray_NEON(dst, src, W, srcRows, srcStride, dstStride);
    } else {
        moxResizeDown4Gray_C(dst, src, W, srcRows, srcStride, dstStride);
    }
}

namespace {
// Output byte b of a 2:1 chroma row: pair b/2, channel b&1.
inline void down2UVRange(const uint8_t* s0, const uint8_t* s1, uint8_t* d, int begin, int end) {
    for (int b = begin; b < end; ++b) {
        // Output byte 5 is channel 1 of pair 2, so x is 9 and the block uses bytes 9 and 11 of
        // both rows.
        const int x = 4 * (b >> 1) + (b & 1);
        d[b] = (uint8_t)q2x2(s0, s1, x, 2);
    }
}
}  // namespace

void moxResizeDown2UV_C(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride, int dstStride) {
    for (int r = 0; r < srcRows / 2; ++r) {
        const uint8_t* s0 = src + 2 * r * (ptrdiff_t)srcStride;
        // rowBytes counts source bytes, and a chroma row shrinks to half as many. The loop runs
        // over bytes, so a lone last byte is produced as well.
        down2UVRange(s0, s0 + srcStride, dst + r * (ptrdiff_t)dstStride, 0, rowBytes / 2);
    }
}
void moxResizeDown2UV_NEON(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride,
                           int dstStride) {
    const int outBytes = rowBytes / 2;
    for (int r = 0; r < srcRows / 2; ++r) {
        const uint8_t* s0 = src + 2 * r * (ptrdiff_t)srcStride;
        const uint8_t* s1 = s0 + srcStride;
        uint8_t* d = dst + r * (ptrdiff_t)dstStride;
        // Eight output pairs (16 bytes) from sixteen source pairs of each row. Within every four
        // bytes U0 V0 U1 V1 a table lookup puts U0 U1 V0 V1, whose pairwise sums are U0 + U1 and
        // V0 + V1 in the order of the output bytes.
        static const uint8_t kPairs[16] = {0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15};
        const uint8x16_t idx = vld1q_u8(kPairs);
        auto sums = [&](int o) {  // output bytes o … o+7 from source bytes 2o … 2o+15
            // After the shuffle, neighbouring bytes belong to the same channel, so the pairwise
            // addition does not mix U with V. The second row is shuffled alike and added on top.
            const uint16x8_t t = vpaddlq_u8(vqtbl1q_u8(vld1q_u8(s0 + 2 * o), idx));
            return vpadalq_u8(t, vqtbl1q_u8(vld1q_u8(s1 + 2 * o), idx));
        };
        auto eightPairs = [&](int b, int e) {
            // The inner loop counts from 0, so b is added back to each position. A block of eight
            // pairs stores 16 bytes, made of two groups of sums that are eight output bytes apart.
            runBlocks<8>(
                e - b, [&](int j) { vst1q_u8(d + 2 * (b + j), round4x16(sums(2 * (b + j)), sums(2 * (b + j) + 8))); },
                [&](int tb, int te) { down2UVRange(s0, s1, d, 2 * (b + tb), 2 * (b + te)); });
        };
#if defined(__aarch64__)
        // Sixteen output pairs from 32 source pairs of each row: structure loads split U from V,
        // a structure store interleaves them again.
        runBlocks<16>(
            outBytes / 2,
            [&](int j) {
                const uint8_t* p = s0 + 4 * j;
                const uint8_t* q = s1 + 4 * j;
                const uint8x16x2_t lo0 = vld2q_u8(p);
                const uint8x16x2_t lo1 = vld2q_u8(q);
                const uint8x16x2_t hi0 = vld2q_u8(p + 32);
                const uint8x16x2_t hi1 = vld2q_u8(q + 32);
                uint8x16x2_t out;
                for (int k = 0; k < 2; ++k) {
                    // Sums are formed per channel for 32 source pairs and narrowed to 16 means
                    // with the shared rounding helper.
                    out.val[k] = round4x16(vpadalq_u8(vpaddlq_u8(lo0.val[k]), lo1.val[k]),
                                           vpadalq_u8(vpaddlq_u8(hi0.val[k]), hi1.val[k]));
                }
                vst2q_u8(d + 2 * j, out);
            },
            eightPairs);
#else
        eightPairs(0, outBytes / 2);
#endif  // defined(__aarch64__)
        // The blocks count whole pairs, so an odd number of output bytes leaves one over. It is
        // done here to match the byte loop of moxResizeDown2UV_C.
        if (outBytes & 1) down2UVRange(s0, s1, d, outBytes - 1, outBytes);
    }
}
void moxResizeDown2UV(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride, int dstStride) {
    if (useNeon()) {
        moxResizeDown2UV_NEON(dst, src, rowBytes, srcRows, srcStride, dstStride);
    } else {
        moxResizeDown2UV_C(dst, src, rowBytes, srcRows, srcStride, dstStride);
    }
}

namespace {
inline void down4UVRange(const uint8_t* const* s, uint8_t* d, int begin, int end) {
    // Four source pairs take eight bytes, so output byte 5 starts at source byte 17. The step of 2
    // keeps the two-level mean within one channel.
    for (int b = begin; b < end; ++b) d[b] = down4TwoLevel(s, 8 * (b >> 1) + (b & 1), 2);
}
}  // namespace

void moxResizeDown4UV_C(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride, int dstStride) {
    for (int r = 0; r < srcRows / 4; ++r) {
        const uint8_t* s[4];
        for (int k = 0; k < 4; ++k) s[k] = src + (4 * r + k) * (ptrdiff_t)srcStride;
        down4UVRange(s, dst + r * (ptrdiff_t)dstStride, 0, rowBytes / 4);
    }
}
void moxResizeDown4UV_NEON(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride,
                           int dstStride) {
    const int outBytes = rowBytes / 4;
    for (int r = 0; r < srcRows / 4; ++r) {
        const uint8_t* s[4];
        for (int k = 0; k < 4; ++k) s[k] = src + (4 * r + k) * (ptrdiff_t)srcStride;
        uint8_t* d = dst + r * (ptrdiff_t)dstStride;
        // Quadrant means of one channel over 32 source pairs: 16 two-pair groups.
        auto quads = [&](const uint8x16x2_t& a0, const uint8x16x2_t& a1, const uint8x16x2_t& b0,
                         const uint8x16x2_t& b1, int ch) {
            // Adds two rows of one channel pair by pair and rounds, giving quadrant means as
            // bytes, the first level of down4TwoLevel.
            const uint8x8_t lo = vrshrn_n_u16(vaddq_u16(vpaddlq_u8(a0.val[ch]), vpaddlq_u8(b0.val[ch])), 2);
            const uint8x8_t hi = vrshrn_n_u16(vaddq_u16(vpaddlq_u8(a1.val[ch]), vpaddlq_u8(b1.val[ch])), 2);
            return vcombine_u8(lo, hi);
        };
        runBlocks<8>(
            outBytes / 2,
            [&](int j) {
                uint8x16x2_t v[4][2];
                for (int k = 0; k < 4; ++k) {
                    // Eight output pairs need 32 source pairs, or 64 bytes, from each of four
                    // rows. The structure loads separate U from V, so both channels can go through
                    // the same code.
                    v[k][0] = vld2q_u8(s[k] + 8 * j);
                    v[k][1] = vld2q_u8(s[k] + 8 * j + 32);
                }
                uint8x8x2_t o;
                for (int ch = 0; ch < 2; ++ch) {
                    const uint8x16_t qt = quads(v[0][0], v[0][1], v[1][0], v[1][1], ch);
                    const uint8x16_t qb = quads(v[2][0], v[2][1], v[3][0], v[3][1], ch);
                    o.val[ch] = vrshrn_n_u16(vaddq_u16(vpaddlq_u8(qt), vpaddlq_u8(qb)), 2);
                }
                vst2_u8(d + 2 * j, o);
            },
            [&](int b, int e) { down4UVRange(s, d, 2 * b, 2 * e); });
        // A lone last byte is not part of a whole pair, so the scalar code adds it after the
        // blocks.
        if (outBytes & 1) down4UVRange(s, d, outBytes - 1, outBytes);
    }
}
void moxResizeDown4UV(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride, int dstStride) {
    if (useNeon()) {
        moxResizeDown4UV_NEON(dst, src, rowBytes, srcRows, srcStride, dstStride);
    } else {
        moxResizeDown4UV_C(dst, src, rowBytes, srcRows, srcStride, dstStride);
    }
}

void moxResizeUp2Gray(uint8_t* dst, const uint8_t* src, int W, int n, int srcStride, int dstStride, bool top,
                      bool bottom) {
    if (n < 1) return;
    // The first output row of the frame lies above the first source centre and is therefore
    // interpolated along x alone.
    if (top) moxResizeUp2RowU8(src, dst, W);
    // At the top, source row 0 is finished apart from its part in the pair with row 1, so the
    // pairs begin at source row 1. A whole frame with n = 3 gets row 0 here, rows 1 to 4 from two
    // pairs, and row 5 from the bottom case. Away from the top the pairs begin at src itself and
    // also write the row before dst.
    const int t = top ? 1 : 0;
    if (n - t > 0) {
        moxResizeUp2U8C1Rows(src + t * (ptrdiff_t)srcStride, dst + 2 * t * (ptrdiff_t)dstStride, W, n - t, srcStride,
                             dstStride);
    }
    if (bottom) {
        // The last output row has no source row below it. When the band is not the bottom one,
        // this row is left for the next band, which writes it as the row before its own start.
        moxResizeUp2RowU8(src + (n - 1) * (ptrdiff_t)srcStride, dst + (2 * n - 1) * (ptrdiff_t)dstStride, W);
    }
}

void moxResizeUp4Gray(const uint8_t* src, uint8_t* dst, int W, int n, int srcStride, int dstStride, int rows,
                      bool top, bool bottom) {
    (void)rows;
    if (n < 1) return;
    if (top) {
        moxResizeUp4RowU8(src, dst, W);
        // Output rows 0 and 1 both lie above the first source centre, so they are the same and the
        // second is a copy.
        std::copy(dst, dst + 4 * W, dst + dstStride);
    }
    // There is one group per gap between source rows. In a band that is not the last, the final
    // gap uses source row n and writes rows up to 4n + 1, and the next band leaves its first two
    // rows out in return. For a whole frame with n = 2, rows 0 and 1, 2 to 5, and 6 and 7 come
    // from the three parts.
    const int groups = n - (bottom ? 1 : 0);
    for (int j = 0; j < groups; ++j) moxResizeUp4U8C1RowPair(src, dst, j, W, srcStride, dstStride, 1);
    if (bottom) {
        uint8_t* d = dst + (4 * n - 2) * (ptrdiff_t)dstStride;
        moxResizeUp4RowU8(src + (n - 1) * (ptrdiff_t)srcStride, d, W);
        std::copy(d, d + 4 * W, d + dstStride);
    }
}

namespace {
// Rows 2k−1 (X = A, Y = B) or 2k (X = B, Y = A) of the exact-weight 2x: columns 2i+1, 2i+2.
inline void up2PlaneRange(const uint8_t* X, const uint8_t* Y, uint8_t* d, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        // Exact 9:3:3:1 weights with one rounding, so results can differ by a step from the
        // cascaded means used for Gray planes. Samples of 0 and 1 in two equal rows give (4 + 8)
        // >> 4 = 0 here, where the cascade gives 1.
        d[2 * i + 1] = (uint8_t)((3 * (3 * X[i] + X[i + 1]) + 3 * Y[i] + Y[i + 1] + 8) >> 4);
        d[2 * i + 2] = (uint8_t)((3 * (3 * X[i + 1] + X[i]) + Y[i] + 3 * Y[i + 1] + 8) >> 4);
    }
}
inline void up2PlaneRowNeon(const uint8_t* X, const uint8_t* Y, uint8_t* d, int W) {
    const uint8x8_t k9 = vdup_n_u8(9), k3 = vdup_n_u8(3);
    runBlocks<8>(
        W - 1,
        [&](int i) {
            const uint8x8_t x0 = vld1_u8(X + i), x1 = vld1_u8(X + i + 1);
            const uint8x8_t y0 = vld1_u8(Y + i), y1 = vld1_u8(Y + i + 1);
            uint16x8_t near = vmlal_u8(vmull_u8(x0, k9), x1, k3);
            // The largest weighted sum is 16·255 = 4080, so 16-bit lanes do not overflow, and the
            // rounding shift by 4 fits the result into a byte.
            near = vaddw_u8(vmlal_u8(near, y0, k3), y1);
            uint16x8_t far = vmlal_u8(vmull_u8(x1, k9), x0, k3);
            far = vaddw_u8(vmlal_u8(far, y1, k3), y0);
            store2x8(d + 2 * i + 1, vrshrn_n_u16(near, 4), vrshrn_n_u16(far, 4));
        },
        [&](int b, int e) { up2PlaneRange(X, Y, d, b, e); });
}
template <bool kNeon>
void up2PlaneRows(uint8_t* dst, const uint8_t* src, int W, int srcStride, int dstStride, bool top, bool bottom) {
    // One source row is handled per call. At the top it gives output row 0 alone, and otherwise
    // the two rows between it and the row above, which are dst − dstStride and dst. The
    // destination therefore needs room before dst unless top is set.
    if (top) {
        moxResizeUp2RowU8(src, dst, W);
    } else {
        const uint8_t* A = src - srcStride;
        const uint8_t* B = src;
        uint8_t* dA = dst - dstStride;
        uint8_t* dB = dst;
        // The outer columns take the edge sample of the nearer row, without a vertical blend.
        dA[0] = A[0];
        dA[2 * W - 1] = A[W - 1];
        dB[0] = B[0];
        dB[2 * W - 1] = B[W - 1];
        if (kNeon) {
            // Swapping the two source rows swaps which one gets the larger weight, so the same
            // routine makes both output rows.
            up2PlaneRowNeon(A, B, dA, W);
            up2PlaneRowNeon(B, A, dB, W);
        } else {
            up2PlaneRange(A, B, dA, 0, W - 1);
            up2PlaneRange(B, A, dB, 0, W - 1);
        }
    }
    // The bottom adds the row after dst. With top and bottom both set, as for a single-row plane,
    // the call writes dst and the row after it with equal contents.
    if (bottom) moxResizeUp2RowU8(src, dst + dstStride, W);
}
}  // namespace

void moxResizeUp2PlaneRows_C(uint8_t* dst, const uint8_t* src, int W, int srcStride, int dstStride, bool top,
                             bool bottom) {
    up2PlaneRows<false>(dst, src, W, srcStride, dstStride, top, bottom);
}
void moxResizeUp2PlaneRows_NEON(uint8_t* dst, const uint8_t* src, int W, int srcStride, int dstStride, bool top,
                                bool bottom) {
    up2PlaneRows<true>(dst, src, W, srcStride, dstStride, top, bottom);
}
void moxResizeUp2PlaneRows(uint8_t* dst, const uint8_t* src, int W, int srcStride, int dstStride, bool top,
                           bool bottom) {
    // UpScale2UV_NEON_POS calls this for each channel and source row, with dst set to the middle
    // of a three-row buffer.
    if (useNeon()) {
        moxResizeUp2PlaneRows_NEON(dst, src, W, srcStride, dstStride, top, bottom);
    } else {
        moxResizeUp2PlaneRows_C(dst, src, W, srcStride, dstStride, top, bottom);
    }
}

namespace {
inline void splitRange(const uint8_t* uv, uint8_t* u, uint8_t* v, int b, int e) {
    for (int i = b; i < e; ++i) {
        // The first byte of each pair goes to u and the second to v. With the opposite chroma
        // order the two planes just trade roles, which does no harm as long as moxMergeUVRow gets
        // them in the same order.
        u[i] = uv[2 * i];
        v[i] = uv[2 * i + 1];
    }
}
inline void mergeRange(const uint8_t* u, const uint8_t* v, uint8_t* uv, int b, int e) {
    for (int i = b; i < e; ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
    }
}
}  // namespace

void moxSplitUVRow_C(const uint8_t* uv, uint8_t* u, uint8_t* v, int n) { splitRange(uv, u, v, 0, n); }
void moxSplitUVRow_NEON(const uint8_t* uv, uint8_t* u, uint8_t* v, int n) {
    runBlocks<16>(
        n,
        [&](int i) {
            const uint8x16_t a = vld1q_u8(uv + 2 * i), b = vld1q_u8(uv + 2 * i + 16);
            // Even bytes of the 32 loaded form one plane and odd bytes the other. A count of n
            // means n pairs, so 2·n bytes are read.
            vst1q_u8(u + i, vuzp1q_u8(a, b));
            vst1q_u8(v + i, vuzp2q_u8(a, b));
        },
        [&](int b, int e) { splitRange(uv, u, v, b, e); });
}
void moxSplitUVRow(const uint8_t* uv, uint8_t* u, uint8_t* v, int n) {
    if (useNeon()) {
        moxSplitUVRow_NEON(uv, u, v, n);
    } else {
        moxSplitUVRow_C(uv, u, v, n);
    }
}
void moxMergeUVRow_C(const uint8_t* u, const uint8_t* v, uint8_t* uv, int n) { mergeRange(u, v, uv, 0, n); }
void moxMergeUVRow_NEON(const uint8_t* u, const uint8_t* v, uint8_t* uv, int n) {
    runBlocks<16>(
        n,
        [&](int i) {
            // The zipped store is the inverse of the split, so splitting and merging with the same
            // n restores the original bytes. Rows below 16 pairs use the scalar loop.
            store2x16(uv + 2 * i, vld1q_u8(u + i), vld1q_u8(v + i));
        },
        [&](int b, int e) { mergeRange(u, v, uv, b, e); });
}
void moxMergeUVRow(const uint8_t* u, const uint8_t* v, uint8_t* uv, int n) {
    if (useNeon()) {
        moxMergeUVRow_NEON(u, v, uv, n);
    } else {
        moxMergeUVRow_C(u, v, uv, n);
    }
}
