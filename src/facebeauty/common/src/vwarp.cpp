// Triangle-mesh warps: every destination triangle is mapped back to its source triangle and each
// pixel inside takes the bilinear sample of the source there.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "facebeauty/vseams.h"
#include "facebeauty/vwarp.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"

namespace {

// u weighs source vertex 1, v weighs vertex 2 and the remaining 1 - u - v weighs vertex 0. (sx,
// sy) is the position in source pixels.
struct Pos {
    float u, v, sx, sy;
};

// Barycentric weights of pixel (x, y) and the source position they select.
inline Pos sampleAt(const float* c, const float* s, float x, float y) {
    // c holds two rows of an affine map, u = c[0] x + c[1] y + c[2] and v = c[3] x + c[4] y +
    // c[5]; s holds the source vertices as x, y pairs. The scalar paths and the span ends all go
    // through this function, so they agree to the bit on a pixel's position.
    Pos p;
    p.u = fmaf(c[0], x, c[1] * y) + c[2];
    p.v = fmaf(c[3], x, c[4] * y) + c[5];
    const float w = (1.0f - p.u) - p.v;
    p.sx = fmaf(p.v, s[4], fmaf(w, s[0], p.u * s[2]));
    p.sy = fmaf(p.v, s[5], fmaf(w, s[1], p.u * s[3]));
    return p;
}

// The tolerance of 0.0001 keeps pixels that lie on an edge and miss it by rounding. u and v are
// each tested; the third weight is not.
inline bool probeInside(const Pos& p) {
    return p.u >= -0.0001f && p.u <= 1.0001f && p.v >= -0.0001f && p.v <= 1.0001f;
}

// Truncation toward zero lands inside [0, n) exactly when the value is in (-1, n).
inline bool truncInside(float f, int32_t n) { return f > -1.0f && f < static_cast<float>(n); }

// Truncates, so 254.9 gives 254. The negated comparison also sends NaN to 0, which keeps the
// integer conversion defined.
inline uint8_t toByte(float f) {
    if (!(f > 0.0f)) return 0;
    if (f >= 255.0f) return 255;
    return static_cast<uint8_t>(static_cast<int32_t>(f));
}

// When hi is below lo the result is lo, so an empty range such as [0, -1] gives 0.
inline int32_t clampI(int32_t v, int32_t lo, int32_t hi) { return std::max(lo, std::min(hi, v)); }

// Integer part of a position clamped to [lo, hi]; positions far outside clamp without overflow.
inline int32_t clampTrunc(float f, int32_t lo, int32_t hi) {
    // Written as a negation so that NaN takes this branch as well. With lo = 0, a position of -3.5
    // gives 0.
    if (!(f > static_cast<float>(lo))) return lo;
    if (f >= static_cast<float>(hi)) return hi;
    return static_cast<int32_t>(f);
}

// Bilinear sample of bpp interleaved bytes at (sx, sy) whose integer parts are (ix, iy).
inline void bilinear(const uint8_t* src, int32_t stride, int32_t ix, int32_t iy, float sx, float sy, int32_t bpp,
                     uint8_t* out) {
    // Reads the pixel to the right and the row below, so ix must be at most w - 2 and iy at most h
    // - 2. With bytes 100 and 200 side by side and sx = 3.25, fx is 0.25 and the row gives 125. A
    // position between -1 and 0 has ix = 0 and a negative fraction; toByte then bounds the
    // extrapolated value.
    const float fx = sx - static_cast<float>(ix);
    const float fy = sy - static_cast<float>(iy);
    const uint8_t* r0 = src + static_cast<int64_t>(iy) * stride + static_cast<int64_t>(ix) * bpp;
    const uint8_t* r1 = r0 + stride;
    for (int32_t ch = 0; ch < bpp; ++ch) {
        const float top = fmaf(static_cast<float>(r0[ch]), 1.0f - fx, fx * static_cast<float>(r0[bpp + ch]));
        const float bottom = fmaf(static_cast<float>(r1[ch]), 1.0f - fx, fx * static_cast<float>(r1[bpp + ch]));
        out[ch] = toByte(fmaf(top, 1.0f - fy, fy * bottom));
    }
}

// The sample rule of the scalar span at one pixel: skipped outside the source, nearest on its last
// row or column, bilinear elsewhere. False when skipped.
inline bool samplePixel(const Pos& p, const uint8_t* src, int32_t stride, int32_t w, int32_t h, int32_t bpp,
                        uint8_t* out) {
    // A skipped pixel leaves out untouched, so the destination keeps what it held. The test runs
    // before the casts below, which are defined only for values that fit an integer.
    if (!truncInside(p.sx, w) || !truncInside(p.sy, h)) return false;
    const int32_t ix = static_cast<int32_t>(p.sx), iy = static_cast<int32_t>(p.sy);
    // The last column and row have no right or lower neighbour to blend with, so the pixel is
    // copied whole.
    if (ix == w - 1 || iy == h - 1) {
        memcpy(out, src + static_cast<int64_t>(iy) * stride + static_cast<int64_t>(ix) * bpp, static_cast<size_t>(bpp));
        return true;
    }
    bilinear(src, stride, ix, iy, p.sx, p.sy, bpp, out);
    return true;
}

// The same with the integer parts clamped into the source instead of skipping.
inline void samplePixelClamped(const Pos& p, const uint8_t* src, int32_t stride, int32_t w, int32_t h, int32_t bpp,
                               uint8_t* out) {
    // Writes a pixel for any position, so callers use it only where they have already decided that
    // the pixel belongs to the span.
    const int32_t ix = clampTrunc(p.sx, 0, w - 1), iy = clampTrunc(p.sy, 0, h - 1);
    if (ix == w - 1 || iy == h - 1) {
        memcpy(out, src + static_cast<int64_t>(iy) * stride + static_cast<int64_t>(ix) * bpp, static_cast<size_t>(bpp));
        return;
    }
    bilinear(src, stride, ix, iy, p.sx, p.sy, bpp, out);
}

// Asks for a margin of one source pixel on each side: ix in [1, w - 2] and iy in [1, h - 2].
// Positions change linearly along a row, so when both ends of a span pass, the columns between
// them lie inside too, and the margin absorbs the rounding of the block kernels.
inline bool interiorPos(const Pos& p, int32_t w, int32_t h) {
    if (!truncInside(p.sx, w) || !truncInside(p.sy, h)) return false;
    const int32_t ix = static_cast<int32_t>(p.sx), iy = static_cast<int32_t>(p.sy);
    return ix >= 1 && ix < w - 1 && iy >= 1 && iy < h - 1;
}

// Q12 fixed point of a position or step.
inline int32_t q12(float f) { return static_cast<int32_t>(std::trunc(static_cast<double>(f * 4096.0f) + 0.5)); }

// Per-column source steps of a span.
inline void columnSteps(const float* c, const float* s, float* dsx, float* dsy) {
    *dsx = c[0] * s[2] + c[3] * s[4] - (c[0] + c[3]) * s[0];
    *dsy = c[0] * s[3] + c[3] * s[5] - (c[0] + c[3]) * s[1];
}

// The fixed-point kernels address rows with 16-bit strides and coordinates.
inline bool fitsFixedPoint(int32_t stride, int32_t w, int32_t h) {
    // A negative stride fails here as well and sends the span to the scalar path. grayBlock_C and
    // chromaBlock_C cast the stride to int16_t, which keeps its value only below 32768.
    return stride >= 0 && stride < 32768 && w < 32768 && h < 32768;
}

// Chroma coefficients: a0, a1, a3, a4 doubled; the source triangle halved.
void chromaSetup(const float* c, const float* s, float* cc, float* sc) {
    // Chroma column cx stands for luma column 2 * cx, so the coefficients that multiply x and y
    // double while the constants stay. Luma (10, 6) and chroma (5, 3) thus get the same weights,
    // and halving the source vertices turns the result into chroma pixels.
    cc[0] = 2.0f * c[0];
    cc[1] = 2.0f * c[1];
    cc[2] = c[2];
    cc[3] = 2.0f * c[3];
    cc[4] = 2.0f * c[4];
    cc[5] = c[5];
    for (int i = 0; i < 6; ++i) sc[i] = s[i] * 0.5f;
}

// ---- block kernels of the span interiors. _C defines the result; _NEON gives the same bytes.

// Eight gray columns in Q12: column k of the block sits at (P + k * qdx, Q + k * qdy). Integer
// parts are clamped to [0, maxX] x [0, maxY]; weights are the fraction's top seven bits.
void grayBlock_C(const uint8_t* src, int32_t stride, int32_t maxX, int32_t maxY, int32_t P, int32_t Q, int32_t qdx,
                 int32_t qdy, uint8_t* out) {
    // With P = 13312 and no step, px >> 12 is 3 and the fraction 1024 >> 5 gives wx = 32, a
    // quarter of 128.
    for (int32_t k = 0; k < 8; ++k) {
        const int32_t px = P + k * qdx, py = Q + k * qdy;
        const int32_t ix = clampI(px >> 12, 0, maxX), iy = clampI(py >> 12, 0, maxY);
        // The weight comes from the unclamped position. The arithmetic shift rounds down, so px =
        // -100 gives -1 as integer part and (4096 - 100) >> 5 = 124 as weight, while ix is clamped
        // to 0.
        const int32_t wx = (px - (px >> 12) * 4096) >> 5, wy = (py - (py >> 12) * 4096) >> 5;
        const uint8_t* r0 = src + iy * static_cast<int16_t>(stride) + ix;
        const uint8_t* r1 = r0 + stride;
        // Each row is cut back to a byte before the vertical blend; the NEON kernel narrows at the
        // same point, and moving the shift would change the bytes. 100 and 200 with wx = 32 give
        // (9600 + 6400) >> 7 = 125.
        const uint8_t top = static_cast<uint8_t>((r0[0] * (128 - wx) + r0[1] * wx) >> 7);
        const uint8_t bottom = static_cast<uint8_t>((r1[0] * (128 - wx) + r1[1] * wx) >> 7);
        out[k] = static_cast<uint8_t>(std::min((top * (128 - wy) + bottom * wy) >> 7, 255));
    }
}

// Lane k holds P + k * step.
inline void laneRamp(int32_t P, int32_t step, int32x4_t* lo, int32x4_t* hi) {
    // Positions are multiplied out from the lane number, not added up, which matches P + k * step
    // in the C kernels exactly.
    static const int32_t kLanes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const int32x4_t base = vdupq_n_s32(P), vs = vdupq_n_s32(step);
    *lo = vmlaq_s32(base, vld1q_s32(kLanes), vs);
    *hi = vmlaq_s32(base, vld1q_s32(kLanes + 4), vs);
}

// The shift comes before the clamp, so a negative position rounds down to -1 or less and then
// clamps to 0.
inline int32x4_t clampedInt(int32x4_t p, int32x4_t hi) {
    return vminq_s32(vmaxq_s32(vshrq_n_s32(p, 12), vdupq_n_s32(0)), hi);
}

// Seven-bit weights of eight Q12 positions: (p - (p >> 12) * 4096) >> 5 is p & 4095 >> 5.
inline uint8x8_t weights7(int32x4_t lo, int32x4_t hi) {
    // Masking works for negative positions too: in two's complement the low twelve bits are the
    // distance above the rounded-down integer, which is what the C kernels compute.
    const int32x4_t m = vdupq_n_s32(4095);
    const uint16x4_t a = vmovn_u32(vreinterpretq_u32_s32(vshrq_n_s32(vandq_s32(lo, m), 5)));
    const uint16x4_t b = vmovn_u32(vreinterpretq_u32_s32(vshrq_n_s32(vandq_s32(hi, m), 5)));
    return vmovn_u16(vcombine_u16(a, b));
}

// Follows grayBlock_C step by step: offsets and weights from the Q12 ramps, then a horizontal
// blend per row narrowed to bytes, then the vertical blend. A change to the rounding in one of the
// two has to be made in the other.
void grayBlock_NEON(const uint8_t* src, int32_t stride, int32_t maxX, int32_t maxY, int32_t P, int32_t Q, int32_t qdx,
                    int32_t qdy, uint8_t* out) {
    int32x4_t px0, px1, py0, py1;
    laneRamp(P, qdx, &px0, &px1);
    laneRamp(Q, qdy, &py0, &py1);
    const int32x4_t mx = vdupq_n_s32(maxX), my = vdupq_n_s32(maxY), vs = vdupq_n_s32(stride);
    int32_t off[8];
    vst1q_s32(off, vmlaq_s32(clampedInt(px0, mx), clampedInt(py0, my), vs));
    vst1q_s32(off + 4, vmlaq_s32(clampedInt(px1, mx), clampedInt(py1, my), vs));
    // Gather the 2 x 2 neighbourhood of each lane as p00 p01 p10 p11, then split it by position:
    // a byte shuffle per four lanes and a word zip give p00 | p01 and p10 | p11.
    uint8_t quad[32];
    // Lanes can point anywhere in the source, so each is fetched on its own. The two-byte copies
    // have no alignment requirement, and clamping to maxX and maxY keeps the second byte and the
    // lower row inside the source.
    for (int32_t k = 0; k < 8; ++k) {
        memcpy(quad + 4 * k, src + off[k], 2);
        memcpy(quad + 4 * k + 2, src + off[k] + stride, 2);
    }
    // Indexes 0, 4, 8, 12 collect p00 of four lanes, 1, 5, 9, 13 their p01, and the rest p10 and
    // p11, so each 32-bit word holds one corner.
    static const uint8_t kSplit[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    const uint8x16_t split = vld1q_u8(kSplit);
    // The zip interleaves words of both halves: the first result is p00 of lanes 0 to 7 followed
    // by p01 of lanes 0 to 7, the second the same for p10 and p11.
    const uint32x4x2_t z = vzipq_u32(vreinterpretq_u32_u8(vqtbl1q_u8(vld1q_u8(quad), split)),
                                     vreinterpretq_u32_u8(vqtbl1q_u8(vld1q_u8(quad + 16), split)));
    const uint8x16_t upper = vreinterpretq_u8_u32(z.val[0]), lower = vreinterpretq_u8_u32(z.val[1]);
    const uint8x8_t wx = weights7(px0, px1), wy = weights7(py0, py1);
    const uint8x8_t k128 = vdup_n_u8(128);
    // Weights run from 0 to 127, so their complements run from 1 to 128 and fit a byte. A blend
    // reaches at most 255 * 128 = 32640, inside the 16-bit lanes.
    const uint8x8_t iwx = vsub_u8(k128, wx), iwy = vsub_u8(k128, wy);
    const uint8x8_t top = vshrn_n_u16(vmlal_u8(vmull_u8(vget_low_u8(upper), iwx), vget_high_u8(upper), wx), 7);
    const uint8x8_t bottom = vshrn_n_u16(vmlal_u8(vmull_u8(vget_low_u8(lower), iwx), vget_high_u8(lower), wx), 7);
    vst1_u8(out, vqshrn_n_u16(vmlal_u8(vmull_u8(top, iwy), bottom, wy), 7));
}

// Four 4-byte pixels in single precision at the positions (sx[k], sy[k]); integer parts clamped
// to [0, maxX] x [0, maxY].
void quadBlock_C(const uint8_t* src, int32_t stride, int32_t maxX, int32_t maxY, const float* sx, const float* sy,
                 uint8_t* out) {
    // Uses separate multiplies and adds, not fmaf as the scalar bilinear does, because the NEON
    // kernel does the same and the two must round alike.
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t ix = clampTrunc(sx[k], 0, maxX), iy = clampTrunc(sy[k], 0, maxY);
        // The fraction is taken from the clamped integer part, so a position slightly outside the
        // range extrapolates from the nearest valid cell.
        const float fx = sx[k] - static_cast<float>(ix), fy = sy[k] - static_cast<float>(iy);
        const uint8_t* r0 = src + static_cast<int64_t>(iy) * stride + static_cast<int64_t>(ix) * 4;
        const uint8_t* r1 = r0 + stride;
        uint8_t* o = out + 4 * k;
        for (int ch = 0; ch < 4; ++ch) {
            const float top = static_cast<float>(r0[ch]) * (1.0f - fx) + static_cast<float>(r0[4 + ch]) * fx;
            const float bottom = static_cast<float>(r1[ch]) * (1.0f - fx) + static_cast<float>(r1[4 + ch]) * fx;
            o[ch] = toByte(top * (1.0f - fy) + bottom * fy);
        }
    }
}

// Bytes widened to float; the signed conversion is exact for them and cheaper without NEON.
inline float32x4_t lowF(uint16x8_t v) { return vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(v)))); }
// The high half of an eight-byte load is the right neighbour pixel, the low half the pixel itself.
inline float32x4_t highF(uint16x8_t v) { return vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(v)))); }

// One pixel, its four channels in the lanes; truncation with saturation to a byte.
inline uint16x4_t quadPixel(const uint8_t* r0, int32_t stride, float fx, float fy) {
    // One eight-byte load covers the pixel and its right neighbour, so the column must be at most
    // w - 2.
    const uint16x8_t a = vmovl_u8(vld1_u8(r0));
    const uint16x8_t b = vmovl_u8(vld1_u8(r0 + stride));
    const float32x4_t vfx = vdupq_n_f32(fx), vfy = vdupq_n_f32(fy);
    const float32x4_t one = vdupq_n_f32(1.0f);
    const float32x4_t ifx = vsubq_f32(one, vfx), ify = vsubq_f32(one, vfy);
    const float32x4_t top = vaddq_f32(vmulq_f32(lowF(a), ifx), vmulq_f32(highF(a), vfx));
    const float32x4_t bottom = vaddq_f32(vmulq_f32(lowF(b), ifx), vmulq_f32(highF(b), vfx));
    const float32x4_t v = vaddq_f32(vmulq_f32(top, ify), vmulq_f32(bottom, vfy));
    // The conversion truncates toward zero and the narrowing turns negative values into 0. Values
    // above 255 survive here and are cut by the second narrowing in quadBlock_NEON; together they
    // act as toByte does.
    return vqmovun_s32(vcvtq_s32_f32(v));
}

// Integer parts and fractions are computed four at a time, then each pixel is blended on its own
// with its four channels as lanes.
void quadBlock_NEON(const uint8_t* src, int32_t stride, int32_t maxX, int32_t maxY, const float* sx, const float* sy,
                    uint8_t* out) {
    const float32x4_t vx = vld1q_f32(sx), vy = vld1q_f32(sy);
    const int32x4_t zero = vdupq_n_s32(0);
    // Truncation saturates and maps NaN to 0, so max / min give the clamped integer part.
    const int32x4_t ix = vminq_s32(vmaxq_s32(vcvtq_s32_f32(vx), zero), vdupq_n_s32(maxX));
    const int32x4_t iy = vminq_s32(vmaxq_s32(vcvtq_s32_f32(vy), zero), vdupq_n_s32(maxY));
    float fx[4], fy[4];
    int32_t cx[4], cy[4];
    // Subtracting the clamped integer part, not the raw truncation, keeps the fractions equal to
    // those of quadBlock_C.
    vst1q_f32(fx, vsubq_f32(vx, vcvtq_f32_s32(ix)));
    vst1q_f32(fy, vsubq_f32(vy, vcvtq_f32_s32(iy)));
    vst1q_s32(cx, ix);
    vst1q_s32(cy, iy);
    uint16x4_t px[4];
    for (int32_t k = 0; k < 4; ++k) {
        const uint8_t* r0 = src + static_cast<int64_t>(cy[k]) * stride + static_cast<int64_t>(cx[k]) * 4;
        px[k] = quadPixel(r0, stride, fx[k], fy[k]);
    }
    // Saturates to 255, the upper half of the byte clamp begun in quadPixel.
    const uint8x8_t lo = vqmovn_u16(vcombine_u16(px[0], px[1]));
    const uint8x8_t hi = vqmovn_u16(vcombine_u16(px[2], px[3]));
    vst1q_u8(out, vcombine_u8(lo, hi));
}

// Four interleaved chroma pairs in Q12 (pair k at (P + k * qdx, Q + k * qdy)), one shift at the end.
void chromaBlock_C(const uint8_t* src, int32_t stride, int32_t maxX, int32_t maxY, int32_t P, int32_t Q, int32_t qdx,
                   int32_t qdy, uint8_t* out) {
    // Steps of P and Q count chroma columns, and one position serves both bytes of a pair.
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t px = P + k * qdx, py = Q + k * qdy;
        const int32_t ix = clampI(px >> 12, 0, maxX), iy = clampI(py >> 12, 0, maxY);
        const int32_t wx = (px - (px >> 12) * 4096) >> 5, wy = (py - (py >> 12) * 4096) >> 5;
        // A pair takes two bytes, hence 2 * ix here and the offset 2 + b for the right neighbour
        // below.
        const uint8_t* r0 = src + iy * static_cast<int16_t>(stride) + 2 * ix;
        const uint8_t* r1 = r0 + stride;
        for (int b = 0; b < 2; ++b) {
            // The row blends keep their full precision, unlike in grayBlock_C. The largest final
            // sum is 255 * 128 * 128 = 4177920, which shifted by 14 gives 255.
            const int32_t top = r0[b] * (128 - wx) + r0[2 + b] * wx;
            const int32_t bottom = r1[b] * (128 - wx) + r1[2 + b] * wx;
            out[2 * k + b] = static_cast<uint8_t>(std::min((top * (128 - wy) + bottom * wy) >> 14, 255));
        }
    }
}

// Seven-bit weights of four Q12 positions, each repeated for the two bytes of its pair.
inline uint8x8_t pairWeights7(int32x4_t p) {
    // Weights are at most 127, so the copy shifted up by 8 lands in the high byte without touching
    // the low one; both bytes of a pair then share one weight.
    const uint16x4_t w = vmovn_u32(vreinterpretq_u32_s32(vshrq_n_s32(vandq_s32(p, vdupq_n_s32(4095)), 5)));
    return vreinterpret_u8_u16(vorr_u16(w, vshl_n_u16(w, 8)));
}

// Gives the result of chromaBlock_C: the horizontal blends stay in 16 bits, the vertical ones go
// to 32 bits, and the one narrowing shift is the final 14.
void chromaBlock_NEON(const uint8_t* src, int32_t stride, int32_t maxX, int32_t maxY, int32_t P, int32_t Q,
                      int32_t qdx, int32_t qdy, uint8_t* out) {
    int32x4_t px, py, unused;
    laneRamp(P, qdx, &px, &unused);
    laneRamp(Q, qdy, &py, &unused);
    const int32x4_t ix = clampedInt(px, vdupq_n_s32(maxX)), iy = clampedInt(py, vdupq_n_s32(maxY));
    int32_t off[4];
    // Byte offset of each pair: two bytes per column plus the row times the stride.
    vst1q_s32(off, vmlaq_s32(vaddq_s32(ix, ix), iy, vdupq_n_s32(stride)));
    // Pairs (p00, p01) of the upper row and (p10, p11) of the lower row of each lane.
    uint8_t upper[16], lower[16];
    // Four bytes hold the pair at ix and its right neighbour, so ix + 1 must exist; the callers
    // pass cw - 2 as maxX for that.
    for (int32_t k = 0; k < 4; ++k) {
        memcpy(upper + 4 * k, src + off[k], 4);
        memcpy(lower + 4 * k, src + off[k] + stride, 4);
    }
    // Left pairs to the low half, right pairs to the high half.
    static const uint8_t kSplit[16] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};
    const uint8x16_t split = vld1q_u8(kSplit);
    const uint8x16_t u = vqtbl1q_u8(vld1q_u8(upper), split), l = vqtbl1q_u8(vld1q_u8(lower), split);
    const uint8x8_t wx = pairWeights7(px), iwx = vsub_u8(vdup_n_u8(128), wx);
    const uint16x8_t top = vmlal_u8(vmull_u8(vget_low_u8(u), iwx), vget_high_u8(u), wx);
    const uint16x8_t bottom = vmlal_u8(vmull_u8(vget_low_u8(l), iwx), vget_high_u8(l), wx);
    // The row blends reach 32640, so the vertical weights are widened to 16 bits and the products
    // below to 32.
    const uint16x8_t wy = vmovl_u8(pairWeights7(py)), iwy = vsubq_u16(vdupq_n_u16(128), wy);
    const uint32x4_t lo = vmlal_u16(vmull_u16(vget_low_u16(top), vget_low_u16(iwy)), vget_low_u16(bottom),
                                    vget_low_u16(wy));
    const uint32x4_t hi = vmlal_u16(vmull_u16(vget_high_u16(top), vget_high_u16(iwy)), vget_high_u16(bottom),
                                    vget_high_u16(wy));
    vst1_u8(out, vqmovn_u16(vcombine_u16(vshrn_n_u32(lo, 14), vshrn_n_u32(hi, 14))));
}

}  // namespace

// The general span: every pixel from xl to xr inclusive is computed from scratch, and nothing is
// drawn when xl > xr. The faster spans fall back to it. The destination row and columns are not
// checked, so the caller must have clamped them.
void WarpSect_line(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri, const uint8_t* src,
                   int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t srcW, int32_t srcH, int32_t bpp) {
    uint8_t* row = dst + static_cast<int64_t>(y) * dstStride;
    for (int32_t x = xl; x <= xr; ++x) {
        const Pos p = sampleAt(coef, srcTri, static_cast<float>(x), static_cast<float>(y));
        samplePixel(p, src, srcStride, srcW, srcH, bpp, row + static_cast<int64_t>(x) * bpp);
    }
}

// Draws the first column with clamping, then blocks of eight in fixed point, then the remaining
// columns with the scalar rule. WarpSect_line_gray and WarpSect_line_nv_neon call it after
// checking that the span ends lie well inside the source.
void WarpSect_line_gray_neon(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri,
                             const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t srcW,
                             int32_t srcH, int32_t bpp) {
    // Fewer than 12 pixels, or sizes beyond 16 bits, go to the scalar span, where bpp sets the
    // pixel size; the code below assumes one byte.
    if (xr - xl <= 10 || !fitsFixedPoint(srcStride, srcW, srcH)) {
        WarpSect_line(y, xl, xr, coef, srcTri, src, srcStride, dst, dstStride, srcW, srcH, bpp);
        return;
    }
    uint8_t* row = dst + static_cast<int64_t>(y) * dstStride;
    const float fy = static_cast<float>(y);
    const Pos first = sampleAt(coef, srcTri, static_cast<float>(xl), fy);
    samplePixelClamped(first, src, srcStride, srcW, srcH, 1, row + xl);
    float dsx, dsy;
    columnSteps(coef, srcTri, &dsx, &dsy);
    // The blocks start one column after the first. With first.sx = 10 and a step of 0.5, px0 is
    // 43008 and qdx is 2048, so k = 2 gives 47104, which is 11.5 pixels.
    const int32_t px0 = q12(first.sx + dsx), py0 = q12(first.sy + dsy);
    const int32_t qdx = q12(dsx), qdy = q12(dsy);
    int32_t x = xl + 1;
    int32_t k = 0;
    // Blocks of eight columns: Q12 positions, 7-bit weights.
    const auto block = moxTestCpuFlag(kMoxCpuHasNeon) ? grayBlock_NEON : grayBlock_C;
    // Stops short of xr so that the last column always reaches the tail with its edge test. For xl
    // = 0 and xr = 20 the blocks cover columns 1 to 8 and 9 to 16, and the tail draws 17 to 20.
    for (; x + 7 <= xr - 1; x += 8, k += 8) {
        // Each block starts from px0 + k * qdx, so the rounding of the step is scaled by the
        // column and does not depend on how the span is split. The limits srcW - 2 and srcH - 2
        // leave room for the right and lower neighbours.
        block(src, srcStride, srcW - 2, srcH - 2, px0 + k * qdx, py0 + k * qdy, qdx, qdy, row + x);
    }
    for (; x <= xr; ++x) {
        const Pos p = sampleAt(coef, srcTri, static_cast<float>(x), fy);
        // Rounding can put the right end of the span just outside the triangle; such a pixel is
        // left to the neighbouring triangle.
        if (x == xr && !probeInside(p)) continue;
        if (!truncInside(p.sx, srcW) || !truncInside(p.sy, srcH)) {
            BLOGE("warp sample outside the source: row %d, column %d", static_cast<int32_t>(p.sy),
                  static_cast<int32_t>(p.sx));
            continue;
        }
        const int32_t ix = static_cast<int32_t>(p.sx), iy = static_cast<int32_t>(p.sy);
        // A sample on the border is logged but still drawn, by copying the nearest pixel.
        if (ix == srcW - 1 || iy == srcH - 1) BLOGE("warp sample on the source border: row %d, column %d", iy, ix);
        samplePixel(p, src, srcStride, srcW, srcH, 1, row + x);
    }
}

// Decides between the block span and the scalar span. The scalar one skips samples outside the
// source, while the block one clamps them, so the block one is chosen only when both ends are well
// inside.
void WarpSect_line_gray(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri,
                        const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t srcW,
                        int32_t srcH, int32_t bpp) {
    // One or two pixels leave no inner column to probe at both ends.
    if (xr - xl <= 1) {
        WarpSect_line(y, xl, xr, coef, srcTri, src, srcStride, dst, dstStride, srcW, srcH, bpp);
        return;
    }
    const float fy = static_cast<float>(y);
    Pos l = sampleAt(coef, srcTri, static_cast<float>(xl), fy);
    // An end column may lie outside the triangle through rounding, and its position then says
    // little about the span, so the next column inward is tested instead.
    if (!probeInside(l)) l = sampleAt(coef, srcTri, static_cast<float>(xl + 1), fy);
    Pos r = sampleAt(coef, srcTri, static_cast<float>(xr), fy);
    if (!probeInside(r)) r = sampleAt(coef, srcTri, static_cast<float>(xr - 1), fy);
    if (interiorPos(l, srcW, srcH) && interiorPos(r, srcW, srcH)) {
        WarpSect_line_gray_neon(y, xl, xr, coef, srcTri, src, srcStride, dst, dstStride, srcW, srcH, bpp);
    } else {
        WarpSect_line(y, xl, xr, coef, srcTri, src, srcStride, dst, dstStride, srcW, srcH, bpp);
    }
}

// Same choice as in WarpSect_line_gray, with float blocks of four pixels. Unlike the gray span it
// leaves out the left column when that lies outside the triangle.
void WarpSect_line_4ch_neon(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri,
                            const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t srcW,
                            int32_t srcH, int32_t bpp) {
    if (xr - xl <= 1) {
        WarpSect_line(y, xl, xr, coef, srcTri, src, srcStride, dst, dstStride, srcW, srcH, bpp);
        return;
    }
    const float fy = static_cast<float>(y);
    const Pos atL = sampleAt(coef, srcTri, static_cast<float>(xl), fy);
    const bool lIn = probeInside(atL);
    const Pos l = lIn ? atL : sampleAt(coef, srcTri, static_cast<float>(xl + 1), fy);
    const Pos atR = sampleAt(coef, srcTri, static_cast<float>(xr), fy);
    const bool rIn = probeInside(atR);
    const Pos r = rIn ? atR : sampleAt(coef, srcTri, static_cast<float>(xr - 1), fy);
    // The block path needs at least seven pixels: one at the left end, a block of four, and the
    // tail.
    if (!(interiorPos(l, srcW, srcH) && interiorPos(r, srcW, srcH) && xr - xl >= 6)) {
        WarpSect_line(y, xl, xr, coef, srcTri, src, srcStride, dst, dstStride, srcW, srcH, bpp);
        return;
    }
    uint8_t* row = dst + static_cast<int64_t>(y) * dstStride;
    if (lIn) samplePixelClamped(atL, src, srcStride, srcW, srcH, 4, row + static_cast<int64_t>(xl) * 4);
    float dsx, dsy;
    columnSteps(coef, srcTri, &dsx, &dsy);
    float sx, sy;
    // Either way (sx, sy) ends up as the position of column xl + 1: one step beyond the left end,
    // or the probe already taken at xl + 1.
    if (lIn) {
        sx = atL.sx + dsx;
        sy = atL.sy + dsy;
    } else {
        sx = l.sx;
        sy = l.sy;
    }
    int32_t x = xl + 1;
    // Blocks of four pixels in single precision, positions accumulated column by column.
    const auto block = moxTestCpuFlag(kMoxCpuHasNeon) ? quadBlock_NEON : quadBlock_C;
    // For xl = 0 and xr = 6 one block covers columns 1 to 4 and the tail draws 5 and 6.
    for (; x + 3 <= xr - 1; x += 4) {
        float bx[4], by[4];
        for (int32_t lane = 0; lane < 4; ++lane) {
            // The running sums carry on from block to block, so the bytes depend on this order of
            // additions; recomputing a position per block would change the rounding.
            bx[lane] = sx;
            by[lane] = sy;
            sx += dsx;
            sy += dsy;
        }
        block(src, srcStride, srcW - 2, srcH - 2, bx, by, row + static_cast<int64_t>(x) * 4);
    }
    for (; x <= xr; ++x) {
        // The tail goes back to the coefficients, so it does not inherit the rounding gathered in
        // the running sums.
        const Pos p = sampleAt(coef, srcTri, static_cast<float>(x), fy);
        if (x == xr && !rIn) continue;
        samplePixel(p, src, srcStride, srcW, srcH, 4, row + static_cast<int64_t>(x) * 4);
    }
}

namespace {

// One chroma pair of chroma row cy at chroma column cx, f32 rule of the scalar span.
inline void chromaPair(const float* cc, const float* sc, int32_t cx, int32_t cy, const VImage* src, VImage* dst) {
    // Chroma planes have half the size in each direction. cc and sc must come from chromaSetup,
    // since positions here count chroma pixels. A pair whose sample falls outside the source keeps
    // its old bytes.
    const int32_t cw = static_cast<int32_t>(src->width) / 2, ch = static_cast<int32_t>(src->height) / 2;
    const Pos p = sampleAt(cc, sc, static_cast<float>(cx), static_cast<float>(cy));
    uint8_t* o = dst->data[1] + static_cast<int64_t>(cy) * dst->stride[1] + 2 * static_cast<int64_t>(cx);
    samplePixel(p, src->data[1], src->stride[1], cw, ch, 2, o);
}

// Compares the luma and chroma strides within each image, not one image with the other. Where they
// differ the chroma spans return without drawing.
inline bool stridesMatch(const VImage* a, const VImage* b) {
    return a->stride[0] == a->stride[1] && b->stride[0] == b->stride[1];
}

}  // namespace

// Draws just the chroma of one luma row, one pair for every second column counted from xl. For xl
// = 5 and xr = 9 the columns 5, 7 and 9 give the pairs 2, 3 and 4.
void WarpSect_line_uv(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri, const VImage* src,
                      VImage* pimgRlt) {
    if (!stridesMatch(src, pimgRlt)) return;
    float cc[6], sc[6];
    chromaSetup(coef, srcTri, cc, sc);
    for (int32_t x = xl; x <= xr; x += 2) chromaPair(cc, sc, x / 2, y / 2, src, pimgRlt);
}

// Scalar span for interleaved chroma: each luma pixel is sampled and every second one from xl also
// writes its chroma pair. Both luma rows of a chroma row write it, so the row drawn last decides
// the result.
void WarpSect_line_nv(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri, const VImage* src,
                      VImage* pimgRlt) {
    if (!stridesMatch(src, pimgRlt)) return;
    const int32_t rw = static_cast<int32_t>(pimgRlt->width), rh = static_cast<int32_t>(pimgRlt->height);
    if (y < 0 || xl < 0 || y >= rh || xr >= rw) {
        // A row outside the result is not drawn.
        BLOGE("y=%d, pimgRlt->i32Height=%d, l=%d, r=%d, pimgRlt->i32Width=%d", y, rh, xl, xr, rw);
        return;
    }
    const int32_t sw = static_cast<int32_t>(src->width), sh = static_cast<int32_t>(src->height);
    float cc[6], sc[6];
    chromaSetup(coef, srcTri, cc, sc);
    uint8_t* row = pimgRlt->data[0] + static_cast<int64_t>(y) * pimgRlt->stride[0];
    for (int32_t x = xl; x <= xr; ++x) {
        const Pos p = sampleAt(coef, srcTri, static_cast<float>(x), static_cast<float>(y));
        const bool taken = samplePixel(p, src->data[0], src->stride[0], sw, sh, 1, row + x);
        // The pair is tied to the luma sample: where that was skipped for lying outside the
        // source, the chroma stays as it was too.
        if (taken && ((x - xl) & 1) == 0) chromaPair(cc, sc, x / 2, y / 2, src, pimgRlt);
    }
}

// Draws luma with the gray block span and chroma with its own blocks. It falls back in two steps:
// to WarpSect_line_nv for the whole row when luma does not qualify, and to WarpSect_line_uv when
// just the chroma ends are too near the border.
void WarpSect_line_nv_neon(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri,
                           const VImage* src, VImage* pimgRlt) {
    const int32_t sw = static_cast<int32_t>(src->width), sh = static_cast<int32_t>(src->height);
    const float fy = static_cast<float>(y);
    const Pos l = sampleAt(coef, srcTri, static_cast<float>(xl), fy);
    const Pos r = sampleAt(coef, srcTri, static_cast<float>(xr), fy);
    const int32_t rw = static_cast<int32_t>(pimgRlt->width), rh = static_cast<int32_t>(pimgRlt->height);
    const bool rowInside = y >= 0 && xl >= 0 && y < rh && xr < rw;
    // Here the ends are tested as they are, without moving inward, because the first luma column
    // is drawn unconditionally.
    if (!(xr - xl > 10 && rowInside && interiorPos(l, sw, sh) && interiorPos(r, sw, sh) &&
          fitsFixedPoint(src->stride[0], sw, sh) && fitsFixedPoint(src->stride[1], sw, sh))) {
        WarpSect_line_nv(y, xl, xr, coef, srcTri, src, pimgRlt);
        return;
    }
    WarpSect_line_gray_neon(y, xl, xr, coef, srcTri, src->data[0], src->stride[0], pimgRlt->data[0],
                            pimgRlt->stride[0], sw, sh, 1);
    if ((y & 1) == 0) return;  // the odd row below writes this chroma row
    const int32_t cw = sw / 2, ch = sh / 2;
    float cc[6], sc[6];
    chromaSetup(coef, srcTri, cc, sc);
    const int32_t cy = y / 2;
    // The ends are probed again in chroma coordinates, since halving can bring a position that is
    // interior in luma close to the chroma border.
    const Pos cl = sampleAt(cc, sc, static_cast<float>(xl / 2), static_cast<float>(cy));
    const Pos cr = sampleAt(cc, sc, static_cast<float>(xr / 2), static_cast<float>(cy));
    auto chromaInterior = [&](const Pos& p) {
        if (!truncInside(p.sx, cw) || !truncInside(p.sy, ch)) return false;
        const int32_t ix = static_cast<int32_t>(p.sx), iy = static_cast<int32_t>(p.sy);
        // The right margin is one pair wider than the others: ix may be at most cw - 3.
        return iy >= 1 && iy < ch - 1 && ix >= 1 && ix < cw - 2;
    };
    if (!chromaInterior(cl) || !chromaInterior(cr)) {
        WarpSect_line_uv(y, xl, xr, coef, srcTri, src, pimgRlt);
        return;
    }
    if (!stridesMatch(src, pimgRlt)) return;
    const uint8_t* sp = src->data[1];
    const int32_t ss = src->stride[1];
    uint8_t* drow = pimgRlt->data[1] + static_cast<int64_t>(cy) * pimgRlt->stride[1];
    {
        // First chroma column: f32 with clamped integer parts.
        const int32_t ix = clampTrunc(cl.sx, 0, cw - 2), iy = clampTrunc(cl.sy, 0, ch - 2);
        // Limits of cw - 2 and ch - 2 leave a right and a lower neighbour for the blend.
        bilinear(sp, ss, ix, iy, cl.sx, cl.sy, 2, drow + 2 * static_cast<int64_t>(xl / 2));
    }
    float dsx, dsy;
    columnSteps(cc, sc, &dsx, &dsy);
    const int32_t px0 = q12(cl.sx + dsx), py0 = q12(cl.sy + dsy);
    const int32_t qdx = q12(dsx), qdy = q12(dsy);
    // x counts luma columns and decides where the loops end, while cx counts the chroma columns
    // written; both start one pair after the first.
    int32_t x = xl + 2;
    int32_t k = 0;
    int32_t cx = xl / 2 + 1;
    // Blocks of eight luma columns (four chroma pairs) in Q12, one shift at the end.
    const auto block = moxTestCpuFlag(kMoxCpuHasNeon) ? chromaBlock_NEON : chromaBlock_C;
    // For xl = 4 and xr = 20 one block covers the pairs 3 to 6, and the tail draws 7 to 10 at x =
    // 14, 16, 18 and 20.
    for (; x + 7 <= xr - 1; x += 8, k += 4, cx += 4) {
        block(sp, ss, cw - 2, ch - 2, px0 + k * qdx, py0 + k * qdy, qdx, qdy, drow + 2 * static_cast<int64_t>(cx));
    }
    for (; x <= xr; x += 2) {
        const int32_t c = x / 2;
        const Pos p = sampleAt(cc, sc, static_cast<float>(c), static_cast<float>(cy));
        // The end pair is drawn only if it belongs to the triangle; inner pairs need no such test.
        if ((c == xl / 2 || c == xr / 2) && !probeInside(p)) continue;
        samplePixel(p, sp, ss, cw, ch, 2, drow + 2 * static_cast<int64_t>(c));
    }
}

namespace {

// Groups the formats by how their bytes are sampled, not by what the channels mean.
enum SpanClass { kSpanNone, kSpan3, kSpan4, kSpanGray, kSpanYv12, kSpanNv };

SpanClass spanClass(uint32_t format) {
    switch (format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            return kSpan3;
        case kVIFormatB8G8R8A8:
            return kSpan4;
        case kVIFormatGray:
            return kSpanGray;
        case kVIFormatYV12:
            return kSpanYv12;
        case kVIFormatNV12:
        // NV12 and NV21 differ in the order of the two chroma bytes, and the spans move a pair as
        // a whole, so one class serves both.
        case kVIFormatNV21:
            return kSpanNv;
        default:
            // Format 19 keeps three full planes, which no span of this warp serves.
            return kSpanNone;
    }
}

// xl and xr must already lie inside the result. src and dst share one format, checked in
// warpTriangleRows, so one class describes both images.
void drawSpan(SpanClass cls, int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri,
              const VImage* src, VImage* dst) {
    const int32_t sw = static_cast<int32_t>(src->width), sh = static_cast<int32_t>(src->height);
    switch (cls) {
        case kSpan3:
            WarpSect_line(y, xl, xr, coef, srcTri, src->data[0], src->stride[0], dst->data[0], dst->stride[0], sw, sh,
                          3);
            break;
        case kSpan4:
            WarpSect_line_4ch_neon(y, xl, xr, coef, srcTri, src->data[0], src->stride[0], dst->data[0],
                                   dst->stride[0], sw, sh, 4);
            break;
        case kSpanGray:
            WarpSect_line_gray(y, xl, xr, coef, srcTri, src->data[0], src->stride[0], dst->data[0], dst->stride[0],
                               sw, sh, 1);
            break;
        case kSpanYv12: {
            WarpSect_line_gray(y, xl, xr, coef, srcTri, src->data[0], src->stride[0], dst->data[0], dst->stride[0],
                               sw, sh, 1);
            float cc[6], sc[6];
            chromaSetup(coef, srcTri, cc, sc);
            // Each chroma plane is drawn as a gray image of half size. Two luma rows map to the
            // same chroma row, so it is written twice, and both rows must belong to the same task.
            for (int p = 1; p <= 2; ++p) {
                WarpSect_line_gray(y >> 1, xl >> 1, xr >> 1, cc, sc, src->data[p], src->stride[p], dst->data[p],
                                   dst->stride[p], sw >> 1, sh >> 1, 1);
            }
            break;
        }
        case kSpanNv:
            WarpSect_line_nv_neon(y, xl, xr, coef, srcTri, src, dst);
            break;
        case kSpanNone:
            break;
    }
}

inline bool roundVertex(float f, int32_t limit, int32_t* out) {
    // Rounds to the nearest pixel and rejects what falls outside. With limit 100, 99.4 gives 99
    // and 99.5 is refused; -0.7 becomes -0.2 and is taken as 0, and NaN is refused.
    const float r = f + 0.5f;
    if (!truncInside(r, limit)) return false;
    *out = static_cast<int32_t>(r);
    return true;
}

// One triangle, drawing only the result rows in [y0, y1). The checks do not depend on the rows, so
// every row band of a triangle fails or passes alike, and a row is drawn exactly as in the full pass.
int warpTriangleRows(const float* srcTri, const float* dstTri, const VImage* src, VImage* result, int32_t y0,
                     int32_t y1) {
    if (srcTri == nullptr || dstTri == nullptr || src == nullptr || result == nullptr) return V_ERR_NULL;
    const SpanClass cls = spanClass(src->format);
    if (src->format != result->format || cls == kSpanNone) return V_ERR_PARAM;
    const int32_t W = static_cast<int32_t>(result->width), H = static_cast<int32_t>(result->height);
    int32_t X[3], Y[3];
    // One vertex outside the result refuses the whole triangle before anything is drawn; there is
    // no clipping.
    for (int i = 0; i < 3; ++i) {
        if (!roundVertex(dstTri[2 * i], W, &X[i]) || !roundVertex(dstTri[2 * i + 1], H, &Y[i])) return V_ERR_PARAM;
    }
    // Twice the signed area, in 64 bits. The vertices (0, 0), (10, 0), (0, 10) give -100, and
    // coef[0] becomes -10 / -100 = 0.1, so u reaches 1 at x = 10. The sign cancels in the
    // division, so either winding works.
    const int64_t D = static_cast<int64_t>(X[1]) * Y[0] - static_cast<int64_t>(X[1]) * Y[2] +
                      static_cast<int64_t>(X[0]) * Y[2] + static_cast<int64_t>(X[2]) * Y[1] -
                      static_cast<int64_t>(X[0]) * Y[1] - static_cast<int64_t>(X[2]) * Y[0];
    if (D == 0) return V_OK;  // no area
    int32_t order[3] = {0, 1, 2};
    // Sorts the vertices into top, middle and bottom. Breaking ties by X makes the top vertex the
    // left one when the top edge is flat, which the call for that row relies on. The coefficients
    // keep the original vertex order, so they still match srcTri.
    std::sort(order, order + 3, [&](int32_t a, int32_t b) { return Y[a] != Y[b] ? Y[a] < Y[b] : X[a] < X[b]; });
    const int32_t tx = X[order[0]], ty = Y[order[0]];
    const int32_t mx = X[order[1]], my = Y[order[1]];
    const int32_t bx = X[order[2]], by = Y[order[2]];
    if (by < y0 || ty >= y1) return V_OK;  // no row in the band
    const float fd = static_cast<float>(D);
    const float coef[6] = {
        static_cast<float>(Y[0] - Y[2]) / fd,
        static_cast<float>(X[2] - X[0]) / fd,
        static_cast<float>(static_cast<int64_t>(X[0]) * Y[2] - static_cast<int64_t>(X[2]) * Y[0]) / fd,
        static_cast<float>(Y[1] - Y[0]) / fd,
        static_cast<float>(X[0] - X[1]) / fd,
        static_cast<float>(static_cast<int64_t>(X[1]) * Y[0] - static_cast<int64_t>(X[0]) * Y[1]) / fd,
    };
    auto draw = [&](int32_t y, int32_t xl, int32_t xr) {
        if (y >= y0 && y < y1) drawSpan(cls, y, xl, xr, coef, srcTri, src, result);
    };
    // The left end is truncated and the right end rounded, so edges at 3.7 and 7.6 give columns 3
    // to 8. Spans may therefore overlap those of a neighbour by a pixel, and the triangle drawn
    // later wins there.
    auto span = [&](int32_t y, float l, float r) {
        draw(y, clampI(static_cast<int32_t>(l), 0, W - 1), clampI(static_cast<int32_t>(r + 0.5f), 0, W - 1));
    };
    if (my == ty) {
        draw(ty, clampI(tx, 0, W - 1), clampI(mx, 0, W - 1));
    } else {
        // Both edges leave the top vertex, so the smaller slope is the left edge. Neither divisor
        // is 0, because by >= my > ty here.
        const float kM = static_cast<float>(mx - tx) / static_cast<float>(my - ty);
        const float kB = static_cast<float>(bx - tx) / static_cast<float>(by - ty);
        const float kL = std::min(kM, kB), kR = std::max(kM, kB);
        float xL = static_cast<float>(tx), xR = static_cast<float>(tx);
        // Starts at the top vertex even when the band begins lower: draw ignores the rows above
        // y0, but the running sums must pass through them to match the single-thread pass bit for
        // bit. The row my is left to the lower half.
        for (int32_t y = ty; y < my && y < H && y < y1; ++y) {
            span(y, xL, xR);
            xL += kL;
            xR += kR;
        }
    }
    if (by != my) {
        const float k1 = static_cast<float>(bx - mx) / static_cast<float>(by - my);
        const float k2 = static_cast<float>(bx - tx) / static_cast<float>(by - ty);
        // This half walks up from the bottom vertex and subtracts the slopes, so the larger slope
        // is the left edge. From x = 10 with slopes 1 and -1, the next row up spans 9 to 11.
        const float kL = std::max(k1, k2), kR = std::min(k1, k2);
        float xL = static_cast<float>(bx), xR = static_cast<float>(bx);
        for (int32_t y = by; y >= my && y >= 0 && y >= y0; --y) {
            span(y, xL, xR);
            xL -= kL;
            xR -= kR;
        }
    } else if (ty == by) {
        draw(my, clampI(mx, 0, W - 1), clampI(bx, 0, W - 1));
    }
    return V_OK;
}

// The list in order, each triangle drawn over the rows [y0, y1) only; stops at the first failure.
int warpSeriesRows(const int32_t* srcPts, const int32_t* dstPts, const int32_t* tris, int64_t triangleCount,
                   const VImage* src, VImage* result, int32_t y0, int32_t y1) {
    // tris holds three point indexes per triangle and points are x, y pairs. Indexes are used
    // without a range check. The order matters, since a later triangle overwrites an earlier one
    // where they meet.
    for (int64_t i = 0; i < triangleCount; ++i) {
        float s[6], d[6];
        for (int k = 0; k < 3; ++k) {
            const int32_t idx = tris[3 * i + k];
            s[2 * k] = static_cast<float>(srcPts[2 * idx]);
            s[2 * k + 1] = static_cast<float>(srcPts[2 * idx + 1]);
            d[2 * k] = static_cast<float>(dstPts[2 * idx]);
            d[2 * k + 1] = static_cast<float>(dstPts[2 * idx + 1]);
        }
        const int res = warpTriangleRows(s, d, src, result, y0, y1);
        // Triangles drawn before the failing one stay in the result.
        if (res != V_OK) return res;
    }
    return V_OK;
}

}  // namespace

int WarpInTriangle(void* mem, const float* srcTri, const float* dstTri, const VImage* src, VImage* result) {
    (void)mem;
    // The widest row range switches the band filter off, so the whole triangle is drawn.
    return warpTriangleRows(srcTri, dstTri, src, result, INT32_MIN, INT32_MAX);
}

int WarpInTriSeries_SingleThread(void* mem, const int32_t* srcPts, const int32_t* dstPts, const int32_t* tris,
                                 int64_t triangleCount, const VImage* src, VImage* result) {
    (void)mem;
    // The lists are not tested for null here; they must be valid whenever triangleCount is above
    // 0. A null image is reported by the first triangle.
    const int res = warpSeriesRows(srcPts, dstPts, tris, triangleCount, src, result, INT32_MIN, INT32_MAX);
    if (res != V_OK) VLOG_FAIL_NAME("WarpInTriSeries_SingleThread", res);
    return res;
}

namespace {

// Twice the signed area, whose sign gives the winding. Computed in 32 bits, so coordinate
// differences may reach 32767: 2 * 32767 * 32767 = 2147352578 still fits.
inline int32_t crossOf(const int32_t* pts, const int32_t* t) {
    const int32_t* p0 = pts + 2 * t[0];
    const int32_t* p1 = pts + 2 * t[1];
    const int32_t* p2 = pts + 2 * t[2];
    return (p1[0] - p0[0]) * (p2[1] - p0[1]) - (p2[0] - p0[0]) * (p1[1] - p0[1]);
}

// One task draws the whole list over its own band of result rows, so every output byte has one
// writer and the bytes come out as in the single-thread pass.
struct WarpTask {
    const int32_t* srcPts;
    const int32_t* dstPts;
    const int32_t* tris;
    int64_t count;
    const VImage* src;
    VImage* result;
    // Half-open range: row y1 belongs to the next band.
    int32_t y0, y1;
    // Written by the thread that runs the task and read once that task has been waited for.
    int status;
};

void runWarpTask(void* arg) {
    WarpTask* t = static_cast<WarpTask*>(arg);
    t->status = warpSeriesRows(t->srcPts, t->dstPts, t->tris, t->count, t->src, t->result, t->y0, t->y1);
}

void* allocCounted(void* mem, int64_t bytes) {
    return VMemAlloc(mem, bytes);
}

}  // namespace

// Splits the result into four bands of rows with about equal drawing work, gives each band to a
// task and waits for all four. Each task walks the full triangle list, so the drawing order within
// a row is the same as with one thread.
int WarpInTriSeries_MultiThreads(void* mem, moxThreadPool* pool, const int32_t* srcPts, const int32_t* dstPts,
                                 int64_t pointCount, const int32_t* tris, int64_t triangleCount, const VImage* src,
                                 VImage* result) {
    (void)pointCount;
    if (src == nullptr || result == nullptr || srcPts == nullptr || dstPts == nullptr || tris == nullptr) {
        return V_ERR_NULL;
    }
    // Warping in place is refused: a band would read source rows that another band is overwriting.
    if (src->data[0] == result->data[0]) {
        VLOG_FAIL_NAME("WarpInTriSeries_MultiThreads", V_ERR_NULL);
        return V_ERR_NULL;
    }
    const int32_t H = static_cast<int32_t>(result->height);
    // Destination area spread over the rows each triangle spans (a difference array over the rows).
    int64_t* rows = (triangleCount >= 1 && H >= 0)
                        ? static_cast<int64_t*>(allocCounted(mem, (static_cast<int64_t>(H) + 2) * 8))
                        : nullptr;
    if (rows == nullptr) {
        VLOG_ALLOC(triangleCount);
        return V_ERR_NOMEM;
    }
    memset(rows, 0, (static_cast<size_t>(H) + 2) * 8);
    for (int64_t i = 0; i < triangleCount; ++i) {
        const int32_t* t = tris + 3 * i;
        int32_t lo = INT32_MAX, hi = INT32_MIN;
        for (int k = 0; k < 3; ++k) {
            lo = std::min(lo, dstPts[2 * t[k] + 1]);
            hi = std::max(hi, dstPts[2 * t[k] + 1]);
        }
        // Clamped so that a triangle reaching outside the result still indexes the row array;
        // refusing it is left to the drawing.
        lo = clampI(lo, 0, H - 1);
        hi = clampI(hi, 0, H - 1);
        const int64_t c = crossOf(dstPts, t);
        // A triangle of cross value 100 over rows 0 to 10 adds 100 / 11 = 9 per row. The minimum
        // of 1 keeps thin triangles from counting as free.
        const int64_t perRow = std::max<int64_t>(1, (c < 0 ? -c : c) / (hi - lo + 1));
        // Adds the weight at the first row and takes it off after the last; the running sum below
        // turns this into a weight per row. The array has H + 2 entries because hi + 1 can equal
        // H, or 1 when H is 0.
        rows[lo] += perRow;
        rows[hi + 1] -= perRow;
    }
    int64_t total = 0, level = 0;
    for (int32_t y = 0; y < H; ++y) {
        level += rows[y];
        rows[y] = level;
        total += level;
    }
    // Band k ends at the first even row where the running weight reaches k quarters of the total;
    // even bounds keep both luma rows of a chroma row in one band.
    int32_t bounds[5] = {0, 0, 0, 0, H};
    int64_t sum = 0;
    int32_t y = 0;
    for (int k = 1; k < 4; ++k) {
        // With 8 rows of weight 10 the total is 80 and the targets are 20, 40 and 60, so the
        // bounds become 2, 4 and 6. When the weight sits in few rows, bounds can coincide and a
        // band is empty, which its task handles by drawing nothing.
        const int64_t target = total / 4 * k;
        while (y < H && (sum < target || (y & 1) != 0)) sum += rows[y++];
        bounds[k] = y;
    }
    VMemFree(mem, rows);
    moxThreadPool* own = nullptr;
    if (pool == nullptr) {
        // Without a pool a temporary one with four threads is made. Should that fail, pool stays
        // null and the four bands run one after the other below.
        own = moxThreadPoolCreateDefault(nullptr, 4);
        pool = own;
    }
    WarpTask tasks[4];
    int32_t ids[4];
    for (int t = 0; t < 4; ++t) {
        tasks[t] = {srcPts, dstPts, tris, triangleCount, src, result, bounds[t], bounds[t + 1], V_OK};
        ids[t] = pool != nullptr ? moxThreadPoolSubmit(pool, runWarpTask, &tasks[t]) : -1;
        // A task the pool cannot take runs here; it writes only its own rows.
        if (ids[t] < 0) runWarpTask(&tasks[t]);
    }
    // Every submitted task must be waited for, failed or not, because the tasks point into this
    // stack frame.
    for (int t = 0; t < 4; ++t) {
        if (ids[t] >= 0) moxThreadPoolWait(pool, ids[t]);
    }
    if (own != nullptr) moxThreadPoolDestroy(own);
    // The first failing band supplies the status; the checks do not depend on the rows, so the
    // other bands report the same.
    for (const WarpTask& t : tasks) {
        if (t.status != V_OK) {
            VLOG_FAIL_NAME("WarpInTriSeries_MultiThreads", t.status);
            return t.status;
        }
    }
    return V_OK;
}

// Works on its own copy of the triangle list, so the caller's list stays as it was while triangles
// are filtered out. The copy is freed on both the success and the failure path after the warp.
int WarpInTriSeries(void* mem, moxThreadPool* pool, const int32_t* srcPts, const int32_t* dstPts, int64_t pointCount,
                    const int32_t* tris, int64_t triangleCount, const VImage* src, VImage* result, bool dropUnmoved,
                    bool dropFlipped) {
    if (src == nullptr || result == nullptr || srcPts == nullptr || dstPts == nullptr) return V_ERR_NULL;
    int32_t* list = (triangleCount >= 1 && tris != nullptr)
                        ? static_cast<int32_t*>(allocCounted(mem, triangleCount * 12))
                        : nullptr;
    if (list == nullptr) {
        VLOG_ALLOC(3 * triangleCount);
        return V_ERR_NOMEM;
    }
    memcpy(list, tris, static_cast<size_t>(triangleCount) * 12);
    int64_t n = triangleCount;
    auto removeAt = [&](int64_t i) {
        // Closes the gap and keeps the order of the rest, since the order decides which triangle
        // ends up on top.
        memmove(list + 3 * i, list + 3 * (i + 1), static_cast<size_t>(n - i - 1) * 12);
        --n;
    };
    // An unmoved triangle is left out, not copied, so its pixels in the result stay as they were
    // before the call. With different image sizes the filter is off.
    if (dropUnmoved && src->width == result->width && src->height == result->height) {
        // Runs from the end so that a removal shifts only entries already examined.
        for (int64_t i = n - 1; i >= 0; --i) {
            bool same = true;
            for (int k = 0; k < 3 && same; ++k) {
                const int32_t idx = list[3 * i + k];
                same = srcPts[2 * idx] == dstPts[2 * idx] && srcPts[2 * idx + 1] == dstPts[2 * idx + 1];
            }
            if (same) removeAt(i);
        }
    }
    if (dropFlipped) {
        for (int64_t i = n - 1; i >= 0; --i) {
            // The product is positive only when both triangles wind the same way. Values of 100
            // and -80 give -8000 and the triangle goes; one without area on either side gives 0
            // and goes too. One factor is widened first so that the product is formed in 64 bits.
            const int64_t prod = static_cast<int64_t>(crossOf(dstPts, list + 3 * i)) * crossOf(srcPts, list + 3 * i);
            if (prod <= 0) removeAt(i);
        }
    }
    int res = V_OK;
    // When the filters leave nothing, the result is untouched and the call succeeds.
    if (n > 0) {
        res = pool != nullptr
                  ? WarpInTriSeries_MultiThreads(mem, pool, srcPts, dstPts, pointCount, list, n, src, result)
                  : WarpInTriSeries_SingleThread(mem, srcPts, dstPts, list, n, src, result);
        if (res != V_OK) VLOG_FAIL_NAME("WarpInTriSeries", res);
    }
    VMemFree(mem, list);
    return res;
}

namespace {

// Needs n >= 1, because the first point seeds all four limits; both callers reject smaller counts
// first.
void boundingBox(const int32_t* pts, int64_t n, int32_t* minX, int32_t* minY, int32_t* maxX, int32_t* maxY) {
    *minX = *maxX = pts[0];
    *minY = *maxY = pts[1];
    for (int64_t i = 1; i < n; ++i) {
        *minX = std::min(*minX, pts[2 * i]);
        *maxX = std::max(*maxX, pts[2 * i]);
        *minY = std::min(*minY, pts[2 * i + 1]);
        *maxY = std::max(*maxY, pts[2 * i + 1]);
    }
}

// Sets rowBytes of each row, so the padding up to the stride keeps its content.
void fillPlane(uint8_t* p, int32_t stride, int32_t rowBytes, int32_t rows, uint8_t v) {
    for (int32_t y = 0; y < rows; ++y) memset(p + static_cast<int64_t>(y) * stride, v, static_cast<size_t>(rowBytes));
}

// The fill of a created result; Gray and YV12 are filled here as well.
void fillResult(VImage* img, uint8_t v) {
    const int32_t w = static_cast<int32_t>(img->width), h = static_cast<int32_t>(img->height);
    switch (img->format) {
        case kVIFormatGray:
            fillPlane(img->data[0], img->stride[0], w, h, v);
            break;
        case kVIFormatYV12:
            fillPlane(img->data[0], img->stride[0], w, h, v);
            // The chroma planes get the same byte as luma.
            fillPlane(img->data[1], img->stride[1], w / 2, h / 2, v);
            fillPlane(img->data[2], img->stride[2], w / 2, h / 2, v);
            break;
        default:
            VImgSetValue(img, v);
            break;
    }
}

// Copy of the destination points, shifted to the origin when one is asked for.
int32_t* shiftedCopy(void* mem, const int32_t* pts, int64_t n, int32_t ox, int32_t oy, int32_t* origin) {
    // Returns null for fewer than one point or a failed allocation; otherwise the caller frees the
    // copy. Eight bytes hold one x, y pair.
    int32_t* copy = n >= 1 ? static_cast<int32_t*>(allocCounted(mem, n * 8)) : nullptr;
    if (copy == nullptr) return nullptr;
    memcpy(copy, pts, static_cast<size_t>(n) * 8);
    // With no origin requested the points are copied unshifted, while the result is still sized to
    // their box. A used vertex that then lies outside it makes the warp return V_ERR_PARAM.
    if (origin != nullptr) {
        origin[0] = ox;
        origin[1] = oy;
        for (int64_t i = 0; i < n; ++i) {
            copy[2 * i] -= ox;
            copy[2 * i + 1] -= oy;
        }
    }
    return copy;
}

}  // namespace

// Sizes the result to the bounding box of the destination points, fills it, moves the points to
// its origin and warps into it. origin receives the box corner, with which the caller can place
// the result.
int CreateWarpedImgByTriSeries(void* mem, moxThreadPool* pool, const int32_t* srcPts, const int32_t* dstPts,
                               int64_t pointCount, const int32_t* tris, int64_t triangleCount, const VImage* src,
                               uint8_t fill, VImage* result, int32_t* origin) {
    if (srcPts == nullptr || dstPts == nullptr || src == nullptr || result == nullptr) return V_ERR_NULL;
    if (pointCount < 1) {
        VLOG_ALLOC(pointCount);
        return V_ERR_NOMEM;
    }
    int32_t minX, minY, maxX, maxY;
    boundingBox(dstPts, pointCount, &minX, &minY, &maxX, &maxY);
    // Origin and size are even so that chroma pairs stay aligned with luma. Points from x = 5 to
    // 12 give ox = 4 and w = 2 * (7 - 2) = 10, which covers columns 4 to 13.
    const int32_t ox = 2 * (minX / 2), oy = 2 * (minY / 2);
    const int32_t w = 2 * ((maxX + 2) / 2 - minX / 2), h = 2 * ((maxY + 2) / 2 - minY / 2);
    int res = VImgCreate(mem, result, w, h, src->format);
    if (res != V_OK) {
        VLOG_FAIL_NAME("CreateWarpedImgByTriSeries", res);
        return res;
    }
    // From here on a failure returns with result still allocated, so the caller releases it in
    // that case too.
    fillResult(result, fill);
    int32_t* copy = shiftedCopy(mem, dstPts, pointCount, ox, oy, origin);
    if (copy == nullptr) {
        VLOG_ALLOC(pointCount);
        return V_ERR_NOMEM;
    }
    res = WarpInTriSeries(mem, pool, srcPts, copy, pointCount, tris, triangleCount, src, result, true, true);
    if (res != V_OK) VLOG_FAIL_NAME("CreateWarpedImgByTriSeries", res);
    VMemFree(mem, copy);
    return res;
}

// The mask counterpart of CreateWarpedImgByTriSeries, with the source and result masks wrapped as
// images for the warp.
int CreateWarpedMaskByTriSeries(void* mem, moxThreadPool* pool, const int32_t* srcPts, const int32_t* dstPts,
                                int64_t pointCount, const int32_t* tris, int64_t triangleCount, const VMask* src,
                                uint8_t fill, VMask* result, int32_t* origin) {
    if (srcPts == nullptr || dstPts == nullptr || src == nullptr || result == nullptr) return V_ERR_NULL;
    if (pointCount < 1) {
        VLOG_ALLOC(pointCount);
        return V_ERR_NOMEM;
    }
    int32_t minX, minY, maxX, maxY;
    boundingBox(dstPts, pointCount, &minX, &minY, &maxX, &maxY);
    // A mask has no chroma to align, so the box is used exactly: x from 5 to 12 gives a width of
    // 8.
    int res = VMaskCreate(mem, result, maxX - minX + 1, maxY - minY + 1);
    if (res != V_OK) {
        VLOG_FAIL_NAME("CreateWarpedMaskByTriSeries", res);
        return res;
    }
    // Fills whole rows up to the pitch, padding included.
    memset(result->data, fill, static_cast<size_t>(result->pitch) * static_cast<size_t>(result->height));
    int32_t* copy = shiftedCopy(mem, dstPts, pointCount, minX, minY, origin);
    if (copy == nullptr) {
        VLOG_ALLOC(pointCount);
        return V_ERR_NOMEM;
    }
    const VImage s = VMaskToImg(src);
    VImage r = VMaskToImg(result);
    if (pool != nullptr) {
        // Unmoved triangles are kept here, since the fresh mask holds nothing but the fill value
        // and needs their pixels drawn. This path also drops flipped triangles, while the
        // single-thread call below draws the list as given.
        res = WarpInTriSeries(mem, pool, srcPts, copy, pointCount, tris, triangleCount, &s, &r, false, true);
    } else {
        res = WarpInTriSeries_SingleThread(mem, srcPts, copy, tris, triangleCount, &s, &r);
    }
    if (res != V_OK) VLOG_FAIL_NAME("CreateWarpedMaskByTriSeries", res);
    VMemFree(mem, copy);
    return res;
}
