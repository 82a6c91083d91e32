// Running window sums shared by the box blurs, the mask expansion and the guided filter's box means.
//
// A window row A of W + 2r + 1 cells holds, for the rows of the current vertical window, the sum
// of the prefix sums of each row extended by r border samples on both sides; A[0] stays 0. The
// sum of the (2r+1) x (2r+1) window centred on column x is then A[x + 2r + 1] - A[x]. Integer
// cells wrap modulo 2^32: only differences are read, and the callers keep every window sum below
// 2^31. A row enters or leaves the window through one pass over the prefix sums of a difference.
#pragma once

#include <climits>
#include <cstdint>

#include "mox/mox_cpu.h"
#include "mox/mox_filter_seams.h"
#include "mox/mox_mem.h"
#include "mox/mox_neon.h"

namespace mox {

// A guarded block for a filter's work memory; null when it cannot be had (or a test says so).
inline void* filterAlloc(int64_t bytes) {
    if (moxFilterAllocationFails() || bytes < 1 || bytes > INT32_MAX - 64) {
        return nullptr;
    }
    return moxMallocGuarded(static_cast<int32_t>(bytes));
}

namespace window {

// Rows seen by the window: a sample loader over one source row (columns 0..W-1).
struct U8Row {
    const uint8_t* p;
    uint32_t get(int32_t i) const { return p[i]; }
    void load8(int32_t i, uint32x4_t* lo, uint32x4_t* hi) const {
        const uint16x8_t w = vmovl_u8(vld1_u8(p + i));
        *lo = vmovl_u16(vget_low_u16(w));
        *hi = vmovl_u16(vget_high_u16(w));
    }
};

struct U16Row {
    const uint16_t* p;
    uint32_t get(int32_t i) const { return p[i]; }
    void load8(int32_t i, uint32x4_t* lo, uint32x4_t* hi) const {
        const uint16x8_t w = vld1q_u16(p + i);
        *lo = vmovl_u16(vget_low_u16(w));
        *hi = vmovl_u16(vget_high_u16(w));
    }
};

struct S16Row {
    const int16_t* p;
    uint32_t get(int32_t i) const { return static_cast<uint32_t>(static_cast<int32_t>(p[i])); }
    void load8(int32_t i, uint32x4_t* lo, uint32x4_t* hi) const {
        const int16x8_t w = vld1q_s16(p + i);
        *lo = vreinterpretq_u32_s32(vmovl_s16(vget_low_s16(w)));
        *hi = vreinterpretq_u32_s32(vmovl_s16(vget_high_s16(w)));
    }
};

// Products of two 8-bit rows.
struct ProductRow {
    const uint8_t* a;
    const uint8_t* b;
    uint32_t get(int32_t i) const { return static_cast<uint32_t>(a[i]) * b[i]; }
    void load8(int32_t i, uint32x4_t* lo, uint32x4_t* hi) const {
        const uint16x8_t w = vmull_u8(vld1_u8(a + i), vld1_u8(b + i));
        *lo = vmovl_u16(vget_low_u16(w));
        *hi = vmovl_u16(vget_high_u16(w));
    }
};

// 1 where the sample equals the value, else 0.
struct MatchRow {
    const uint8_t* p;
    uint8_t value;
    uint32_t get(int32_t i) const { return p[i] == value ? 1u : 0u; }
    void load8(int32_t i, uint32x4_t* lo, uint32x4_t* hi) const {
        const uint8x8_t m = vshr_n_u8(vceq_u8(vld1_u8(p + i), vdup_n_u8(value)), 7);
        const uint16x8_t w = vmovl_u8(m);
        *lo = vmovl_u16(vget_low_u16(w));
        *hi = vmovl_u16(vget_high_u16(w));
    }
};

struct F32Row {
    const float* p;
    float get(int32_t i) const { return p[i]; }
};

// Column i of the extended row (j = i + r): mirror repeats no edge sample, replicate repeats it.
inline int32_t borderColumn(int32_t i, int32_t width, bool mirror) {
    if (i < 0) {
        return mirror ? -i : 0;
    }
    if (i >= width) {
        return mirror ? 2 * (width - 1) - i : width - 1;
    }
    return i;
}

// Running prefix of four lanes on top of s.
inline uint32x4_t prefix4(uint32x4_t x, uint32_t s) {
    const uint32x4_t z = vdupq_n_u32(0);
    x = vaddq_u32(x, vextq_u32(z, x, 3));
    x = vaddq_u32(x, vextq_u32(z, x, 2));
    return vaddq_u32(x, vdupq_n_u32(s));
}

// Adds the prefix sums of (enter - leave) over the extended rows into A (leave may be absent).
template <class Row, bool HasLeave>
void addPrefix(uint32_t* A, const Row& enter, const Row* leave, int32_t width, int32_t r, bool mirror) {
    uint32_t s = 0;
    auto sample = [&](int32_t j) {
        const int32_t c = borderColumn(j - r, width, mirror);
        if constexpr (HasLeave) {
            return enter.get(c) - leave->get(c);
        } else {
            return enter.get(c);
        }
    };
    int32_t j = 0;
    for (; j < r; ++j) {
        s += sample(j);
        A[j + 1] += s;
    }
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        for (; j + 8 <= r + width; j += 8) {
            uint32x4_t lo;
            uint32x4_t hi;
            enter.load8(j - r, &lo, &hi);
            if constexpr (HasLeave) {
                uint32x4_t llo;
                uint32x4_t lhi;
                leave->load8(j - r, &llo, &lhi);
                lo = vsubq_u32(lo, llo);
                hi = vsubq_u32(hi, lhi);
            }
            lo = prefix4(lo, s);
            s = vgetq_lane_u32(lo, 3);
            hi = prefix4(hi, s);
            s = vgetq_lane_u32(hi, 3);
            vst1q_u32(A + j + 1, vaddq_u32(vld1q_u32(A + j + 1), lo));
            vst1q_u32(A + j + 5, vaddq_u32(vld1q_u32(A + j + 5), hi));
        }
    }  // NEON middle segment
    for (; j < width + 2 * r; ++j) {
        s += sample(j);
        A[j + 1] += s;
    }
}

template <class Row>
inline void addRow(uint32_t* A, const Row& row, int32_t width, int32_t r, bool mirror) {
    addPrefix<Row, false>(A, row, nullptr, width, r, mirror);
}

template <class Row>
inline void slideRow(uint32_t* A, const Row& enter, const Row& leave, int32_t width, int32_t r, bool mirror) {
    addPrefix<Row, true>(A, enter, &leave, width, r, mirror);
}

// Single-precision window rows: the same scheme, scalar, additions in column order.
inline void addRowF(float* A, const F32Row& row, int32_t width, int32_t r, bool mirror) {
    float s = 0.f;
    for (int32_t j = 0; j < width + 2 * r; ++j) {
        s += row.get(borderColumn(j - r, width, mirror));
        A[j + 1] += s;
    }
}

inline void slideRowF(float* A, const F32Row& enter, const F32Row& leave, int32_t width, int32_t r, bool mirror) {
    float s = 0.f;
    for (int32_t j = 0; j < width + 2 * r; ++j) {
        const int32_t c = borderColumn(j - r, width, mirror);
        s += enter.get(c) - leave.get(c);
        A[j + 1] += s;
    }
}

// Vertical border rules for the rows of the window.
enum class RowRule {
    kReplicate,      // row -k is row 0, row H-1+k is row H-1
    kMirror,         // row -k is row k, row H-1+k is row H-1-k
    kMirrorRepeatBottom,  // row -k is row k, row H-1+k is row H-k (the edge row repeats below)
};

inline int32_t borderRow(int32_t i, int32_t height, RowRule rule) {
    if (i < 0) {
        return rule == RowRule::kReplicate ? 0 : -i;
    }
    if (i >= height) {
        switch (rule) {
            case RowRule::kReplicate:
                return height - 1;
            case RowRule::kMirror:
                return 2 * (height - 1) - i;
            case RowRule::kMirrorRepeatBottom:
                return 2 * height - 1 - i;
        }
    }
    return i;
}

// Runs the window over destination rows [rowStart, rowEnd): rowAt(i) gives the loader of source
// row i (already mapped), out(y, A) writes destination row y from the window row.
template <class RowAt, class Out>
void runRows(uint32_t* A, int32_t width, int32_t height, int32_t r, int32_t rowStart, int32_t rowEnd, bool colMirror,
             RowRule rule, RowAt rowAt, Out out) {
    for (int32_t k = 0; k < width + 2 * r + 1; ++k) {
        A[k] = 0;
    }
    for (int32_t i = rowStart - r; i <= rowStart + r; ++i) {
        addRow(A, rowAt(borderRow(i, height, rule)), width, r, colMirror);
    }
    for (int32_t y = rowStart; y < rowEnd; ++y) {
        if (y > rowStart) {
            slideRow(A, rowAt(borderRow(y + r, height, rule)), rowAt(borderRow(y - r - 1, height, rule)), width, r,
                     colMirror);
        }
        out(y, A);
    }
}

// Means of the window sums d = A[x + n] - A[x] with m = floor(2^31 / n^2): (d*m + 2^30) >> 31.
inline uint32_t windowSum(const uint32_t* A, int32_t x, int32_t n) { return A[x + n] - A[x]; }

inline uint32x4_t roundedMeanU32(uint32x4_t d, uint32_t m) {
    const uint32x2_t lo = vrshrn_n_u64(vmull_n_u32(vget_low_u32(d), m), 31);
    const uint32x2_t hi = vrshrn_n_u64(vmull_n_u32(vget_high_u32(d), m), 31);
    return vcombine_u32(lo, hi);
}

inline int32x4_t roundedMeanS32(int32x4_t d, int32_t m) {
    const int32x2_t lo = vrshrn_n_s64(vmull_n_s32(vget_low_s32(d), m), 31);
    const int32x2_t hi = vrshrn_n_s64(vmull_n_s32(vget_high_s32(d), m), 31);
    return vcombine_s32(lo, hi);
}

// Non-negative sums (Gray, GrayU16): min(maxValue, (d*m + 2^30) >> 31).
template <typename T>
void meanRowUnsigned(const uint32_t* A, T* dst, int32_t width, int32_t n, uint32_t m) {
    int32_t x = 0;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        for (; x + 8 <= width; x += 8) {
            const uint32x4_t lo = roundedMeanU32(vsubq_u32(vld1q_u32(A + x + n), vld1q_u32(A + x)), m);
            const uint32x4_t hi = roundedMeanU32(vsubq_u32(vld1q_u32(A + x + 4 + n), vld1q_u32(A + x + 4)), m);
            const uint16x8_t w = vcombine_u16(vqmovn_u32(lo), vqmovn_u32(hi));
            if constexpr (sizeof(T) == 1) {
                vst1_u8(dst + x, vqmovn_u16(w));
            } else {
                vst1q_u16(dst + x, w);
            }
        }
    }  // NEON
    const uint64_t maxValue = sizeof(T) == 1 ? 255u : 65535u;
    for (; x < width; ++x) {
        const uint64_t v = (static_cast<uint64_t>(windowSum(A, x, n)) * m + (1ull << 30)) >> 31;
        dst[x] = static_cast<T>(v > maxValue ? maxValue : v);
    }
}

// Signed sums, floor rounding of (d*m + 2^30) >> 31, saturated to 16 bits.
inline void meanRowS16Floor(const uint32_t* A, int16_t* dst, int32_t width, int32_t n, uint32_t m) {
    int32_t x = 0;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        for (; x + 8 <= width; x += 8) {
            const int32x4_t lo = roundedMeanS32(
                vreinterpretq_s32_u32(vsubq_u32(vld1q_u32(A + x + n), vld1q_u32(A + x))), static_cast<int32_t>(m));
            const int32x4_t hi = roundedMeanS32(
                vreinterpretq_s32_u32(vsubq_u32(vld1q_u32(A + x + 4 + n), vld1q_u32(A + x + 4))),
                static_cast<int32_t>(m));
            vst1q_s16(dst + x, vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi)));
        }
    }  // NEON
    for (; x < width; ++x) {
        const int64_t d = static_cast<int32_t>(windowSum(A, x, n));
        int64_t v = (d * static_cast<int64_t>(m) + (1ll << 30)) >> 31;
        v = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
        dst[x] = static_cast<int16_t>(v);
    }
}

// Signed sums, magnitude rounded and the sign put back.
inline void meanRowS16Symmetric(const uint32_t* A, int16_t* dst, int32_t width, int32_t n, uint32_t m) {
    int32_t x = 0;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        for (; x + 8 <= width; x += 8) {
            int32x4_t out[2];
            for (int h = 0; h < 2; ++h) {
                const int32x4_t d =
                    vreinterpretq_s32_u32(vsubq_u32(vld1q_u32(A + x + 4 * h + n), vld1q_u32(A + x + 4 * h)));
                const int32x4_t mag = vreinterpretq_s32_u32(roundedMeanU32(vreinterpretq_u32_s32(vabsq_s32(d)), m));
                out[h] = vbslq_s32(vcltq_s32(d, vdupq_n_s32(0)), vnegq_s32(mag), mag);
            }
            vst1q_s16(dst + x, vcombine_s16(vqmovn_s32(out[0]), vqmovn_s32(out[1])));
        }
    }  // NEON
    for (; x < width; ++x) {
        const int64_t d = static_cast<int32_t>(windowSum(A, x, n));
        const int64_t mag = static_cast<int64_t>(
            (static_cast<uint64_t>(d < 0 ? -d : d) * m + (1ull << 30)) >> 31);
        const int64_t v = d < 0 ? -mag : mag;
        dst[x] = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
    }
}

inline void meanRowF32(const float* A, float* dst, int32_t width, int32_t n, float q) {
    int32_t x = 0;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        for (; x + 4 <= width; x += 4) {
            vst1q_f32(dst + x, vmulq_n_f32(vsubq_f32(vld1q_f32(A + x + n), vld1q_f32(A + x)), q));
        }
    }  // NEON
    for (; x < width; ++x) {
        dst[x] = (A[x + n] - A[x]) * q;
    }
}

}  // namespace window
}  // namespace mox
