// BT.601 full-range conversions between NV12/NV21 and R8G8B8 in 16-bit fixed point.
// Samples are pre-shifted, multiplied by 15-bit coefficients and shifted back by 15; the final
// shift by 6 rounds half up. The vector path gives the same bytes as the scalar one.
#define MOX_LOG_SRC "src/moxBase/mox_color_base"

#include "mox/mox_color_base.h"

#include "mox/mox.h"
#include "mox/mox_cpu.h"
#include "mox/mox_image.h"
#include "mox/mox_neon.h"

namespace {

inline uint8_t clampU8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// One pixel of YUV into R, G, B.
inline void yuvToRgbPixel(int32_t y, int32_t u, int32_t v, uint8_t* rgb) {
    const int32_t y6 = y << 6;
    const int32_t r = y6 + (((v << 7) * 22970) >> 15) - 11485;
    const int32_t g = y6 - (((u << 5) * 22553) >> 15) - (((v << 6) * 23400) >> 15) + 8669;
    const int32_t b = y6 + (((u << 7) * 29032) >> 15) - 14516;
    rgb[0] = clampU8((r + 32) >> 6);
    rgb[1] = clampU8((g + 32) >> 6);
    rgb[2] = clampU8((b + 32) >> 6);
}

inline uint8_t rgbToY(int32_t r, int32_t g, int32_t b) {
    return static_cast<uint8_t>(
        ((((r << 5) * 19595) >> 15) + (((g << 6) * 19234) >> 15) + (((b << 3) * 29884) >> 15) + 32) >> 6);
}

inline int32_t rgbToV(int32_t r, int32_t g, int32_t b) {
    const int32_t v = (r << 5) - (((g << 5) * 27439) >> 15) - (((b << 3) * 21312) >> 15) + 8192;
    const int32_t q = (v + 32) >> 6;
    return q > 255 ? 255 : q;
}

inline int32_t rgbToU(int32_t r, int32_t g, int32_t b) {
    const int32_t u = (b << 5) - (((g << 5) * 21712) >> 15) - (((r << 4) * 22111) >> 15) + 8192;
    const int32_t q = (u + 32) >> 6;
    return q > 255 ? 255 : q;
}

// Pixels [x0, width) of one row pair; vOffset is the byte of V inside a chroma pair.
void yuvToRgbRowPair_C(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* rgb0,
                       uint8_t* rgb1, int32_t x0, int32_t width, int vOffset) {
    for (int32_t x = x0; x + 1 < width; x += 2) {
        const int32_t v = uv[x + vOffset];
        const int32_t u = uv[x + 1 - vOffset];
        yuvToRgbPixel(y0[x], u, v, rgb0 + 3 * x);
        yuvToRgbPixel(y0[x + 1], u, v, rgb0 + 3 * x + 3);
        yuvToRgbPixel(y1[x], u, v, rgb1 + 3 * x);
        yuvToRgbPixel(y1[x + 1], u, v, rgb1 + 3 * x + 3);
    }
}

void rgbToNv21RowPair_C(const uint8_t* rgb0, const uint8_t* rgb1, uint8_t* y0, uint8_t* y1,
                        uint8_t* vu, int32_t x0, int32_t width) {
    for (int32_t x = x0; x + 1 < width; x += 2) {
        int32_t vSum = 0;
        int32_t uSum = 0;
        for (int k = 0; k < 2; ++k) {
            const uint8_t* p = rgb0 + 3 * (x + k);
            const uint8_t* q = rgb1 + 3 * (x + k);
            y0[x + k] = rgbToY(p[0], p[1], p[2]);
            y1[x + k] = rgbToY(q[0], q[1], q[2]);
            vSum += rgbToV(p[0], p[1], p[2]) + rgbToV(q[0], q[1], q[2]);
            uSum += rgbToU(p[0], p[1], p[2]) + rgbToU(q[0], q[1], q[2]);
        }
        vu[x] = static_cast<uint8_t>((vSum + 2) >> 2);
        vu[x + 1] = static_cast<uint8_t>((uSum + 2) >> 2);
    }
}

// ---- Vector path ----
// Every kernel works in 16-bit lanes that hold one 8-bit sample each: a row of 16 pixels read as
// 8 lanes splits into the even pixels (low bytes) and the odd pixels (high bytes), which line up
// with the 8 chroma pairs of the block row. Structured loads and stores and the doubling
// multiply are used on AArch64 only, where they are single instructions; SIMDe emulates them
// lane by lane, so elsewhere table lookups and 16-bit products take their place.

// Kernels are inlined into their row loops so that constants and shuffle tables stay in registers.
#define MOX_KERNEL inline __attribute__((always_inline))

#if !defined(__aarch64__)
// GCC expands a product by a constant vector into a chain of shifts and additions that costs more
// than the one multiply it replaces; an empty asm hides the constant's value.
inline uint16x8_t keepAsMultiplier(uint16x8_t k) {
#if defined(__x86_64__) || defined(__i386__)
    __asm__("" : "+x"(k));
#endif  // defined(__x86_64__) || defined(__i386__)
    return k;
}

// C / 2^K in lowest terms: the odd part of C over what is left of the power of two.
struct Q15Fraction {
    int num;
    int shift;
};

constexpr Q15Fraction reduceQ15(int c, int k) {
    while (k > 0 && (c & 1) == 0) {
        c >>= 1;
        --k;
    }
    return {c, k};
}
#endif  // !defined(__aarch64__)

// floor(((x << S) * C) / 32768) for x in 0..255 in 16-bit lanes: one product term of the formulas.
template <int S, int C>
inline uint16x8_t q15Term(uint16x8_t x) {
    static_assert(S >= 1 && S <= 7 && C > 0 && C < 32768, "pre-shifted sample and coefficient stay below 2^15");
#if defined(__aarch64__)
    // The doubling high half of (x << S) * C is exactly that product shifted by 15; it never saturates.
    return vreinterpretq_u16_s16(vqdmulhq_n_s16(vreinterpretq_s16_u16(vshlq_n_u16(x, S)), static_cast<int16_t>(C)));
#else
    // Elsewhere the doubling multiply is emulated lane by lane; 16-bit products give the same
    // floor. With C / 2^(15 - S) = c / 2^k in lowest terms and c = hi * 2^k + lo,
    // x * c / 2^k = x * hi + x * lo / 2^k, which takes one product below 2^16 when lo is small.
    // Otherwise, with c = hi * 256 + lo, x * c / 2^k = (x * hi + x * lo / 256) / 2^(k - 8); flooring
    // the inner sum first changes nothing.
    constexpr Q15Fraction f = reduceQ15(C, 15 - S);
    static_assert(f.shift >= 8 || (f.num & ((1 << f.shift) - 1)) * 255 < 65536, "one of the two forms applies");
    if constexpr ((f.num & ((1 << f.shift) - 1)) * 255 < 65536) {
        constexpr int lo = f.num & ((1 << f.shift) - 1);
        constexpr int hi = f.num >> f.shift;
        static_assert(lo > 0 && f.shift > 0 && 255 * hi + 255 < 65536, "a product term with a fraction");
        const uint16x8_t t = vshrq_n_u16(vmulq_u16(x, keepAsMultiplier(vdupq_n_u16(lo))), f.shift);
        return vmlaq_u16(t, x, keepAsMultiplier(vdupq_n_u16(hi)));
    } else {
        constexpr int lo = f.num & 255;
        constexpr int hi = f.num >> 8;
        const uint16x8_t t = vmlaq_u16(vshrq_n_u16(vmulq_u16(x, keepAsMultiplier(vdupq_n_u16(lo))), 8), x,
                                       keepAsMultiplier(vdupq_n_u16(hi)));
        if constexpr (f.shift == 8) {
            return t;
        } else {
            return vshrq_n_u16(t, f.shift - 8);
        }
    }
#endif  // defined(__aarch64__)
}

// Low bytes and high bytes of 16-bit lanes: the even and the odd pixels of a 16-pixel run.
inline uint16x8_t lowBytes(uint8x16_t v) { return vandq_u16(vreinterpretq_u16_u8(v), vdupq_n_u16(0xFF)); }
inline uint16x8_t highBytes(uint8x16_t v) { return vshrq_n_u16(vreinterpretq_u16_u8(v), 8); }
// Back to bytes in pixel order; both inputs hold values up to 255.
inline uint8x16_t joinBytes(uint16x8_t even, uint16x8_t odd) {
    return vreinterpretq_u8_u16(vorrq_u16(even, vshlq_n_u16(odd, 8)));
}
// One value per chroma pair copied to both pixels of the pair.
inline uint8x16_t spreadPairs(uint16x8_t t) { return vreinterpretq_u8_u16(vmulq_n_u16(t, 0x0101)); }

#if !defined(__aarch64__)
// Byte positions for moving 16 packed R8G8B8 pixels to and from three planes with table lookups;
// 0xFF marks a byte taken from another vector (a lookup out of range gives zero).
struct RgbTables {
    uint8_t load[3][3][16];   // [channel][source vector][pixel]
    uint8_t store[3][3][16];  // [output vector][channel][byte]
};

constexpr RgbTables makeRgbTables() {
    RgbTables t{};
    for (int c = 0; c < 3; ++c) {
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 16; ++i) {
                const int from = 3 * i + c - 16 * j;  // pixel i's channel c inside source vector j
                t.load[c][j][i] = static_cast<uint8_t>(from >= 0 && from < 16 ? from : 0xFF);
                const int at = 16 * j + i;  // output byte at is channel at % 3 of pixel at / 3
                t.store[j][c][i] = static_cast<uint8_t>(at % 3 == c ? at / 3 : 0xFF);
            }
        }
    }
    return t;
}

constexpr RgbTables kRgbTables = makeRgbTables();

// The lookup tables are compile-time constants, so the range fix-up of the emulated lookup folds away.
MOX_KERNEL uint8x16_t gather3(uint8x16_t a, uint8x16_t b, uint8x16_t c, const uint8_t (&idx)[3][16]) {
    return vorrq_u8(vorrq_u8(vqtbl1q_u8(a, vld1q_u8(idx[0])), vqtbl1q_u8(b, vld1q_u8(idx[1]))),
                    vqtbl1q_u8(c, vld1q_u8(idx[2])));
}
#endif  // !defined(__aarch64__)

MOX_KERNEL uint8x16x3_t loadRgb16(const uint8_t* p) {
#if defined(__aarch64__)
    return vld3q_u8(p);
#else
    // The structured load is emulated byte by byte; three table lookups per plane do the same.
    const uint8x16_t a = vld1q_u8(p);
    const uint8x16_t b = vld1q_u8(p + 16);
    const uint8x16_t c = vld1q_u8(p + 32);
    uint8x16x3_t r;
    r.val[0] = gather3(a, b, c, kRgbTables.load[0]);
    r.val[1] = gather3(a, b, c, kRgbTables.load[1]);
    r.val[2] = gather3(a, b, c, kRgbTables.load[2]);
    return r;
#endif  // defined(__aarch64__)
}

MOX_KERNEL void storeRgb16(uint8_t* p, uint8x16_t r, uint8x16_t g, uint8x16_t b) {
#if defined(__aarch64__)
    uint8x16x3_t v;
    v.val[0] = r;
    v.val[1] = g;
    v.val[2] = b;
    vst3q_u8(p, v);
#else
    vst1q_u8(p, gather3(r, g, b, kRgbTables.store[0]));
    vst1q_u8(p + 16, gather3(r, g, b, kRgbTables.store[1]));
    vst1q_u8(p + 32, gather3(r, g, b, kRgbTables.store[2]));
#endif  // defined(__aarch64__)
}

// Per-pixel chroma of 16 pixels as two byte offsets per channel: the channel is
// clamp(Y + add - sub), where only one of add and sub is non-zero.
struct ChromaOffsets {
    uint8x16_t addR, subR, addG, subG, addB, subB;
};

// With the luma term a multiple of 64, (64 Y + t + 32) >> 6 = Y + floor((t + 32) / 64); that
// floor is split into its positive part and the positive part of its negation, each below 256.
// For r, t + 32 = tVR - 11453; for b, tUB - 14484; for g, 8701 - (tUG + tVG).
MOX_KERNEL ChromaOffsets chromaOffsets(uint16x8_t u, uint16x8_t v) {
    const uint16x8_t tVR = q15Term<7, 22970>(v);
    const uint16x8_t tUG = q15Term<5, 22553>(u);
    const uint16x8_t tVG = q15Term<6, 23400>(v);
    const uint16x8_t tUB = q15Term<7, 29032>(u);
    const uint16x8_t gSum = vaddq_u16(tUG, tVG);
    ChromaOffsets o;
    // floor(d / 64) for d >= 0 is d >> 6; -floor(d / 64) for d < 0 is (-d + 63) >> 6.
    o.addR = spreadPairs(vshrq_n_u16(vqsubq_u16(tVR, vdupq_n_u16(11453)), 6));
    o.subR = spreadPairs(vshrq_n_u16(vqsubq_u16(vdupq_n_u16(11453 + 63), tVR), 6));
    o.addG = spreadPairs(vshrq_n_u16(vqsubq_u16(vdupq_n_u16(8701), gSum), 6));
    o.subG = spreadPairs(vshrq_n_u16(vqsubq_u16(gSum, vdupq_n_u16(8701 - 63)), 6));
    o.addB = spreadPairs(vshrq_n_u16(vqsubq_u16(tUB, vdupq_n_u16(14484)), 6));
    o.subB = spreadPairs(vshrq_n_u16(vqsubq_u16(vdupq_n_u16(14484 + 63), tUB), 6));
    return o;
}

MOX_KERNEL void yuvToRgb16_NEON(const uint8_t* yRow, uint8_t* rgb, const ChromaOffsets& o) {
    const uint8x16_t y = vld1q_u8(yRow);
    storeRgb16(rgb, vqsubq_u8(vqaddq_u8(y, o.addR), o.subR), vqsubq_u8(vqaddq_u8(y, o.addG), o.subG),
               vqsubq_u8(vqaddq_u8(y, o.addB), o.subB));
}

// 16 pixels of both rows at column x (even).
template <int VOffset>
MOX_KERNEL void yuvToRgbBlock_NEON(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* rgb0,
                                   uint8_t* rgb1, int32_t x) {
    const uint8x16_t c = vld1q_u8(uv + x);
    // NV21 pairs are (V, U), NV12 pairs (U, V): the first byte is the low byte of a lane.
    const ChromaOffsets o =
        VOffset == 0 ? chromaOffsets(highBytes(c), lowBytes(c)) : chromaOffsets(lowBytes(c), highBytes(c));
    yuvToRgb16_NEON(y0 + x, rgb0 + 3 * x, o);
    yuvToRgb16_NEON(y1 + x, rgb1 + 3 * x, o);
}

// Whole row pairs of at least 16 pixels; a width that is no multiple of 16 ends with a block
// that overlaps the previous one and rewrites the same bytes. Returns the first column left to
// the scalar path.
template <int VOffset>
int32_t yuvToRgbRowPair_NEON(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* rgb0,
                             uint8_t* rgb1, int32_t width) {
    if (width < 16) {
        return 0;
    }
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        yuvToRgbBlock_NEON<VOffset>(y0, y1, uv, rgb0, rgb1, x);
    }
    if (x + 1 < width) {
        yuvToRgbBlock_NEON<VOffset>(y0, y1, uv, rgb0, rgb1, (width - 16) & ~1);
    }
    return width;
}

struct Yuv8 {
    uint16x8_t y;
    uint16x8_t v;
    uint16x8_t u;
};

// 8 pixels in 16-bit lanes.
MOX_KERNEL Yuv8 rgbToYuv8_NEON(uint16x8_t r, uint16x8_t g, uint16x8_t b) {
    // (The intrinsics may be macros: template arguments stay outside their argument lists.)
    const uint16x8_t yR = q15Term<5, 19595>(r);
    const uint16x8_t yG = q15Term<6, 19234>(g);
    const uint16x8_t yB = q15Term<3, 29884>(b);
    const uint16x8_t vG = q15Term<5, 27439>(g);
    const uint16x8_t vB = q15Term<3, 21312>(b);
    const uint16x8_t uG = q15Term<5, 21712>(g);
    const uint16x8_t uR = q15Term<4, 22111>(r);
    Yuv8 o;
    o.y = vshrq_n_u16(vaddq_u16(vaddq_u16(yR, yG), vaddq_u16(yB, vdupq_n_u16(32))), 6);
    // The +32 of the rounding joins the 8192 bias; the totals stay positive, so plain subtractions do.
    const uint16x8_t bias = vdupq_n_u16(8192 + 32);
    const uint16x8_t v = vsubq_u16(vsubq_u16(vaddq_u16(vshlq_n_u16(r, 5), bias), vG), vB);
    const uint16x8_t u = vsubq_u16(vsubq_u16(vaddq_u16(vshlq_n_u16(b, 5), bias), uG), uR);
    const uint16x8_t top = vdupq_n_u16(255);
    o.v = vminq_u16(vshrq_n_u16(v, 6), top);
    o.u = vminq_u16(vshrq_n_u16(u, 6), top);
    return o;
}

struct RgbBlockRow {
    Yuv8 even;
    Yuv8 odd;
};

// 16 pixels of one row: luma stored, per-pixel chroma returned.
MOX_KERNEL RgbBlockRow rgbToYuv16_NEON(const uint8_t* rgb, uint8_t* yRow) {
    const uint8x16x3_t p = loadRgb16(rgb);
    RgbBlockRow o;
    o.even = rgbToYuv8_NEON(lowBytes(p.val[0]), lowBytes(p.val[1]), lowBytes(p.val[2]));
    o.odd = rgbToYuv8_NEON(highBytes(p.val[0]), highBytes(p.val[1]), highBytes(p.val[2]));
    vst1q_u8(yRow, joinBytes(o.even.y, o.odd.y));
    return o;
}

MOX_KERNEL void rgbToNv21Block_NEON(const uint8_t* rgb0, const uint8_t* rgb1, uint8_t* y0, uint8_t* y1, uint8_t* vu,
                                    int32_t x) {
    const RgbBlockRow a = rgbToYuv16_NEON(rgb0 + 3 * x, y0 + x);
    const RgbBlockRow b = rgbToYuv16_NEON(rgb1 + 3 * x, y1 + x);
    // Four-pixel block sums, then (sum + 2) >> 2; V goes first in the pair.
    const uint16x8_t two = vdupq_n_u16(2);
    const uint16x8_t vSum = vaddq_u16(vaddq_u16(a.even.v, a.odd.v), vaddq_u16(vaddq_u16(b.even.v, b.odd.v), two));
    const uint16x8_t uSum = vaddq_u16(vaddq_u16(a.even.u, a.odd.u), vaddq_u16(vaddq_u16(b.even.u, b.odd.u), two));
    vst1q_u8(vu + x, joinBytes(vshrq_n_u16(vSum, 2), vshrq_n_u16(uSum, 2)));
}

int32_t rgbToNv21RowPair_NEON(const uint8_t* rgb0, const uint8_t* rgb1, uint8_t* y0, uint8_t* y1, uint8_t* vu,
                              int32_t width) {
    if (width < 16) {
        return 0;
    }
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        rgbToNv21Block_NEON(rgb0, rgb1, y0, y1, vu, x);
    }
    if (x + 1 < width) {
        rgbToNv21Block_NEON(rgb0, rgb1, y0, y1, vu, (width - 16) & ~1);
    }
    return width;
}

void convertYuvToRgb(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd, int vOffset) {
    const int32_t width = static_cast<int32_t>(src->width);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = rowStart & ~1; y < (rowEnd & ~1); y += 2) {
        const uint8_t* y0 = src->data[0] + static_cast<intptr_t>(y) * src->stride[0];
        const uint8_t* y1 = y0 + src->stride[0];
        const uint8_t* uv = src->data[1] + static_cast<intptr_t>(y / 2) * src->stride[1];
        uint8_t* rgb0 = dst->data[0] + static_cast<intptr_t>(y) * dst->stride[0];
        uint8_t* rgb1 = rgb0 + dst->stride[0];
        int32_t x0 = 0;
        if (neon) {
            x0 = vOffset == 0 ? yuvToRgbRowPair_NEON<0>(y0, y1, uv, rgb0, rgb1, width)
                              : yuvToRgbRowPair_NEON<1>(y0, y1, uv, rgb0, rgb1, width);
        }
        yuvToRgbRowPair_C(y0, y1, uv, rgb0, rgb1, x0, width, vOffset);
    }
}

bool sameSizeAtLeast2(const VImage* a, const VImage* b) {
    return a->width == b->width && a->width >= 2 && a->height == b->height && a->height >= 2;
}

}  // namespace

int moxNV21ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxCheckRowRange(static_cast<int32_t>(src->height), rowStart, rowEnd));
    if (src->format != kVIFormatNV21 || dst->format != kVIFormatR8G8B8 || !sameSizeAtLeast2(src, dst) ||
        rowStart < 0 || rowStart >= rowEnd || rowEnd > static_cast<int32_t>(dst->height)) {
        return MOX_ERR_PARAM;
    }
    convertYuvToRgb(src, dst, rowStart, rowEnd, 0);
    return MOX_OK;
}

int moxNV12ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    if (src == nullptr || dst == nullptr) {
        return MOX_ERR_PARAM;
    }
    if (src->format != kVIFormatNV12 || dst->format != kVIFormatR8G8B8 || !sameSizeAtLeast2(src, dst) ||
        (src->width & 1u) != 0 || (src->height & 1u) != 0) {
        return MOX_ERR_PARAM;
    }
    const int32_t first = rowStart & ~1;
    const int32_t end = rowEnd & ~1;
    if (first < 0 || first >= end || end > static_cast<int32_t>(src->height)) {
        return MOX_ERR_PARAM;
    }
    convertYuvToRgb(src, dst, rowStart, rowEnd, 1);
    return MOX_OK;
}

int moxRGBToNV21Rows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    MOX_RETURN_IF_FAIL(moxCheckRowRange(static_cast<int32_t>(dst->height), rowStart, rowEnd));
    if (dst->format != kVIFormatNV21 || src->format != kVIFormatR8G8B8 || !sameSizeAtLeast2(src, dst) ||
        (dst->width & 1u) != 0 || (dst->height & 1u) != 0 || rowStart < 0) {
        return MOX_ERR_PARAM;
    }
    const int32_t first = rowStart & ~1;
    const int32_t end = rowEnd & ~1;
    if (first >= end || end > static_cast<int32_t>(dst->height)) {
        return MOX_ERR_PARAM;
    }
    const int32_t width = static_cast<int32_t>(src->width);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = first; y < end; y += 2) {
        const uint8_t* rgb0 = src->data[0] + static_cast<intptr_t>(y) * src->stride[0];
        const uint8_t* rgb1 = rgb0 + src->stride[0];
        uint8_t* y0 = dst->data[0] + static_cast<intptr_t>(y) * dst->stride[0];
        uint8_t* y1 = y0 + dst->stride[0];
        uint8_t* vu = dst->data[1] + static_cast<intptr_t>(y / 2) * dst->stride[1];
        const int32_t x0 = neon ? rgbToNv21RowPair_NEON(rgb0, rgb1, y0, y1, vu, width) : 0;
        rgbToNv21RowPair_C(rgb0, rgb1, y0, y1, vu, x0, width);
    }
    return MOX_OK;
}

int zamuRGBToNV21Rows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxRGBToNV21Rows(src, dst, rowStart, rowEnd);
}

int zamuNV21ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxNV21ToRGBRows(src, dst, rowStart, rowEnd);
}

int zamuNV12ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxNV12ToRGBRows(src, dst, rowStart, rowEnd);
}
