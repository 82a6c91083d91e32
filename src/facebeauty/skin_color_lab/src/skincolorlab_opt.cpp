// The apply steps of the Lab engine on float L*, a*, b* planes: L contrast and spreading, lightness
// shaping through the warped L templates and tone curves, and the a*/b* move toward the targets.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "skin_color_lab/skincolorlab.h"

namespace {

// Applies the Lab changes in place to three float planes of equal size. Each of the three entry
// points checks its arguments, returns V_OK early when its settings ask for nothing, and works out
// its windows, curves or tables once per call. Masks and templates have sizes of their own; Axis
// finds the row and columnTable stores the column positions. Rows then run eight pixels at a time
// through the NEON bodies, and scalar bodies take the remaining columns, or whole rows without the
// CPU flag. Scalar and vector bodies mirror each other, so a change to one belongs in both.
constexpr int32_t kLabFaces = 4;
// Both sizes hold one entry beyond the last index, 255 or 100, so that interpolation can read
// entry j + 1 without a test.
constexpr int32_t kTableAB = 257, kTableC = 102;
constexpr float kInv255 = 1.0f / 255.0f, kInv6400 = 1.0f / 6400.0f;

// Built from the rules: W1 rises over 12..32, W2 falls over 74..84.
struct WeightTables {
    // Entry 101 exists for the interpolation at L = 100, which reads the entry after it.
    float w1[102], w2[102];
    WeightTables() {
        for (int32_t L = 0; L < 102; ++L) {
            const float l = static_cast<float>(L);
            // W1 is (l - 11) / 22 on its ramp, so L = 22 gives 0.5. W2 falls in two slopes that
            // meet at 80: 0.75 there, 0.625 at 82 and 0.5 from 84 on. weight1x4 and weight2x4
            // repeat these rules and must be changed along with them.
            w1[L] = L <= 11 ? 0.0f : (L <= 32 ? (l - 11.0f) / 22.0f : 1.0f);
            w2[L] = L <= 73 ? 1.0f
                            : (L <= 80 ? 1.0f - (l - 73.0f) / 28.0f : (L < 84 ? 0.75f - (l - 80.0f) * 0.0625f : 0.5f));
        }
    }
};
const WeightTables kWeights;

inline float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Table at x = 0..101 by trunc(x) with linear interpolation to the next entry.
inline float lerpTable(const float* t, float x) {
    // j stops at 100 so that j + 1 is still inside the 102 entries. The fraction is taken from x
    // itself, so x = 101 gives exactly the last entry.
    const int32_t j = std::min(std::max(static_cast<int32_t>(x), 0), 100);
    return t[j] + (x - static_cast<float>(j)) * (t[j + 1] - t[j]);
}

// The loops use the size of L for all three planes, so a* and b* have to match it. Reads the plane
// headers, hence planesNull has to pass first.
bool planesBad(const VMaskF32* L, const VMaskF32* a, const VMaskF32* b) {
    return L->width < 1 || L->height < 1 || a->width != L->width || a->height != L->height ||
           b->width != L->width || b->height != L->height;
}

bool planesNull(const VMaskF32* L, const VMaskF32* a, const VMaskF32* b) {
    return L == nullptr || a == nullptr || b == nullptr || L->data == nullptr || a->data == nullptr ||
           b->data == nullptr;
}

// Only x1 > x0 and y1 >= y0 from a non-negative corner keep mask indices in range.
bool rectBad(const int32_t* r) { return r != nullptr && (r[2] <= r[0] || r[3] < r[1] || r[0] < 0 || r[1] < 0); }

inline bool maskBad(const VMask* m) { return m->width < 1 || m->height < 1; }

// Column or row positions of a plane in a mask or template of side n: min(((o + i) r) >> 15, n - 1).
struct Axis {
    // o is the offset of the plane's first pixel, r the ratio with 15 fraction bits and n the
    // side. A side of 64 under a plane of 256 gives r = 8192, and position 255 lands on 63. The
    // min holds back positions past the end.
    int64_t o, r, n;
    int64_t at(int64_t i) const { return std::min(((o + i) * r) >> 15, n - 1); }
};
// The mapping of one mask (w x h) for planes of pw x ph: without rect the ratios of each axis; with
// rect a single ratio (single) or one per axis.
void axes(int32_t w, int32_t h, int32_t pw, int32_t ph, const int32_t* rect, bool single, Axis* ax, Axis* ay) {
    // The plane covers the whole mask, so each axis is scaled by its own pair of sides.
    if (rect == nullptr) {
        *ax = {0, (int64_t{w} << 15) / pw, w};
        *ay = {0, (int64_t{h} << 15) / ph, h};
        return;
    }
    // dx is a divisor, so rectBad must have passed. It lets y1 == y0 through, which is why the row
    // ratio falls back to dx when dy is below 1. With single set, rows take the column ratio and
    // the mask keeps its aspect.
    const int64_t dx = rect[2] - rect[0], dy = rect[3] - rect[1];
    const int64_t rx = (int64_t{w} << 15) / dx;
    *ax = {rect[0], rx, w};
    *ay = {rect[1], single || dy < 1 ? (int64_t{h} << 15) / dx : (int64_t{h} << 15) / dy, h};
    if (single) ay->r = rx;
}

// Faces in use: at least 1, at most kLabFaces, and no more than there are parameter and statistic
// records. Three segments with two parameter records give 2. Face indices read from masks are
// capped with this count.
int32_t faceCount(const TORVLAB_Handle* h) {
    int32_t F = std::min(std::max(h->i32InsSegNum, 1), kLabFaces);
    return std::max(std::min(F, std::min(h->i32ParamNum, h->i32StatNum)), 1);
}

// A column index table of a mask axis for every plane column, 16-bit like the vector loads.
int16_t* columnTable(const Axis& ax, int32_t width, int64_t scale) {
    // Eight extra entries repeat the last column. A scaled position has to fit 16 bits, which with
    // scale 3 allows templates up to 10923 columns. The caller releases the table; null means that
    // the allocation failed.
    int16_t* t = static_cast<int16_t*>(VMemAlloc(nullptr, static_cast<int64_t>(width + 8) * sizeof(int16_t)));
    if (t == nullptr) return nullptr;
    for (int32_t x = 0; x < width; ++x) t[x] = static_cast<int16_t>(ax.at(x) * scale);
    for (int32_t x = width; x < width + 8; ++x) t[x] = t[width - 1];
    return t;
}

}  // namespace

// Hands out the shared table of 102 entries, W1 for 1 and W2 for anything else. It is static
// storage, so the caller must not free it.
const float* _GetLabWeightTable(int32_t which) { return which == 1 ? kWeights.w1 : kWeights.w2; }

// The loops' gathers are written out: eight loads each, no loop around them.
void _GatherU8x8(const int16_t idx[8], const uint8_t* row, uint8_t out[8]) {
#pragma GCC unroll 8
    for (int32_t k = 0; k < 8; ++k) out[k] = row[idx[k]];
}

// idx holds byte offsets, already multiplied by 3, and not pixel numbers.
void _GatherU8x3x8(const int16_t idx[8], const uint8_t* row, uint8_t out0[8], uint8_t out1[8], uint8_t out2[8]) {
#pragma GCC unroll 8
    for (int32_t k = 0; k < 8; ++k) {
        const uint8_t* p = row + idx[k];
        out0[k] = p[0];
        out1[k] = p[1];
        out2[k] = p[2];
    }
}

namespace {

// row[idx[k]] for eight nondecreasing column indices of a row of n bytes: one load and a byte
// shuffle where the eight lie in a window of eight bytes inside the row, the gather otherwise.
inline void gatherWindow8(const int16_t idx[8], const uint8_t* row, int32_t n, uint8_t out[8]) {
    // The indices do not decrease, so the first is the smallest and the last the largest; these
    // two settle whether the window fits.
    const int32_t base = idx[0];
    // The second test keeps the eight-byte load inside the row. In a row of 64 bytes a base of 60
    // would read up to 68, so those pixels take the gather.
    if (idx[7] - base < 8 && base + 8 <= n) {
        // The offsets from base are 0..7 here, which is what the one-register byte lookup can
        // address. Columns 10, 10, 11, 11, 12, 12, 13, 13 become 0, 0, 1, 1, 2, 2, 3, 3.
        const uint8x8_t off = vmovn_u16(vreinterpretq_u16_s16(vsubq_s16(vld1q_s16(idx), vdupq_n_s16(static_cast<int16_t>(base)))));
        vst1_u8(out, vtbl1_u8(vld1_u8(row + base), off));
    } else {
        _GatherU8x8(idx, row, out);
    }
}

// The second and third bytes of eight 3-byte pixels at byte offsets idx[k] (3 x nondecreasing
// columns) of a row of n pixels, through a window of eight pixels where they fit.
inline void gatherWindow3x8(const int16_t idx[8], const uint8_t* row, int32_t n, uint8_t out1[8], uint8_t out2[8]) {
    const int32_t base = idx[0];
    // Counted in bytes: a span below 24 keeps the last pixel within the eight that vld3 loads, and
    // the row ends at 3 * n.
    if (idx[7] - base < 24 && base + 24 <= 3 * n) {
        // (3 k 11) >> 5 = k for k < 32.
        const uint16x8_t d = vreinterpretq_u16_s16(vsubq_s16(vld1q_s16(idx), vdupq_n_s16(static_cast<int16_t>(base))));
        const uint8x8_t off = vmovn_u16(vshrq_n_u16(vmulq_n_u16(d, 11), 5));
        const uint8x8x3_t px = vld3_u8(row + base);
        vst1_u8(out1, vtbl1_u8(px.val[1], off));
        vst1_u8(out2, vtbl1_u8(px.val[2], off));
    } else {
        // The first byte of each pixel is fetched by the shared gather but not handed on.
        uint8_t out0[8];
        _GatherU8x3x8(idx, row, out0, out1, out2);
    }
}

// Entries p[k][0] and p[k][1] of four lanes as two vectors.
inline void pairs4(const float* p0, const float* p1, const float* p2, const float* p3, float32x4_t* lo,
                   float32x4_t* hi) {
    // Each load takes two neighbouring floats, so an index must leave one more entry behind it.
    // The unzip then separates first and second entries: lo gets p0[0], p1[0], p2[0], p3[0] and hi
    // gets the four that follow them.
    const float32x4_t q01 = vcombine_f32(vld1_f32(p0), vld1_f32(p1));
    const float32x4_t q23 = vcombine_f32(vld1_f32(p2), vld1_f32(p3));
    *lo = vuzp1q_f32(q01, q23);
    *hi = vuzp2q_f32(q01, q23);
}

}  // namespace

// ================================================================ L contrast and spreading

void _GetLHistRange(const int64_t hist[101], int32_t* lo, int32_t* hi) {
    int64_t sum = 0;
    for (int32_t i = 0; i < 101; ++i) sum += hist[i];
    // The threshold is the average bin, rounded down. The range runs from the first to the last
    // bin above it, and gaps in between do not matter.
    const int64_t th = sum / 101;
    int32_t l = -1, h = -1;
    for (int32_t i = 0; i < 101; ++i) {
        if (hist[i] > th) {
            if (l < 0) l = i;
            h = i;
        }
    }
    // No bin above average, or just one, gives no usable range, so the full 0..100 is reported. An
    // empty histogram ends here too.
    if (l < 0 || l >= h) {
        l = 0;
        h = 100;
    }
    *lo = l;
    *hi = h;
}

void _GetChromaHistFWHM(const int64_t hist[101], int32_t* lo, int32_t* hi) {
    // The peak is searched from bin 2 up, so near-neutral pixels in bins 0 and 1 cannot become the
    // peak. Of equal peaks the lowest wins.
    int32_t peak = 2;
    for (int32_t i = 3; i <= 100; ++i) {
        if (hist[i] > hist[peak]) peak = i;
    }
    // The walks stop at the first bin below half the peak on each side, so the reported ends lie
    // just outside the half-height region. A peak of 41 uses 20. Without such a bin the end stays
    // at 100 or 0, which is also the outcome of an empty histogram.
    const int64_t half = hist[peak] / 2;
    int32_t h = 100;
    for (int32_t i = peak; i <= 100; ++i) {
        if (hist[i] < half) {
            h = i;
            break;
        }
    }
    int32_t l = 0;
    for (int32_t i = peak; i >= 0; --i) {
        if (hist[i] < half) {
            l = i;
            break;
        }
    }
    *lo = l;
    *hi = h;
}

namespace {

// The lightness window of _TuneLWindow, fixed for one call.
struct LWindow {
    // With on false the other fields are zero and must not be used; applyLWindow then returns L
    // unchanged.
    bool on;
    // s..e is the source window and A..B the target it is stretched to, with slope as the ratio of
    // their widths.
    float s, e, A, B, slope, lo, hi;  // lo, hi: max(s, 0), min(e, 100)
};

LWindow lWindow(int32_t Llo, int32_t Lhi, float level, float coverage, float medianL) {
    LWindow w{};
    w.on = Llo < Lhi;
    if (!w.on) return w;
    const int32_t m = static_cast<int32_t>(medianL + 0.5f);
    // The most that each end may be moved out. The coverage factor falls from 1.5 at 0.1 to 1 at
    // 0.15 and beyond, so at level 1 g lies between 4 and 6; coverage 0.12 gives 5.2.
    const float g = 4.0f * level * (coverage < 0.1f ? 1.5f : (0.25f - std::min(coverage, 0.15f)) / 0.1f);
    const bool outside = m < Llo || m > Lhi;
    // The distance to the nearer end makes the window symmetric about the median. When the median
    // lies outside, d is not used and the window is 0..100.
    const int32_t d = std::min(m - Llo, Lhi - m);
    w.s = outside ? 0.0f : static_cast<float>(m - d);
    w.e = outside ? 100.0f : static_cast<float>(m + d);
    // The dark end moves only for Llo above 40 and the bright end only for Lhi below 87. With Llo
    // = 50, Lhi = 70, median 58 and g = 4, the source 50..66 becomes 46..70 and the slope 24 / 16
    // = 1.5.
    w.A = std::max(w.s - (Llo < 40 ? 0.0f : std::min(static_cast<float>(Llo - 40), g)), 0.0f);
    w.B = std::min(w.e + (Lhi < 88 ? std::min(static_cast<float>(87 - Lhi), g) : 0.0f), 100.0f);
    if (w.A > w.B) w.A = w.B = (w.A + w.B) / 2.0f;
    // A median exactly on Llo or Lhi gives a window of width 0; the lower bound of 1 keeps the
    // division defined.
    w.slope = (w.B - w.A) / std::max(w.e - w.s, 1.0f);
    w.lo = std::max(w.s, 0.0f);
    w.hi = std::min(w.e, 100.0f);
    return w;
}

// C: the chroma sqrt(a^2 + b^2) of the pixel.
inline float applyLWindow(const LWindow& w, float L, float C) {
    if (!w.on) return L;
    // A fifth of the chroma is added before the window and taken off after it, so colourful pixels
    // are placed as if they were lighter. With the window 50..66 to 46..70, L = 60 and C = 10 give
    // x = 62, y = 64 and a result of 62.
    const float x = L + 0.2f * C;
    float y;
    if (x >= w.lo && x < w.hi) {
        y = w.A + (x - w.s) * w.slope;
    } else if (x >= w.hi) {
        // Outside the window the pixel is shifted by as much as the nearer end moved, so tones
        // beyond it keep their spacing.
        y = x + w.B - w.e;
    } else {
        y = x - (w.s - w.A);
    }
    return clampf(y - 0.2f * C, 0.0f, 100.0f);
}

// The chroma window of _TuneChromaWindow, fixed for one call.
struct CWindow {
    bool on;
    float P0, P1, slope, offset;
};

// Widens the chroma range by up to 0.5 at each end, in proportion to level. Level 0 leaves the
// ends in place and gives slope 1.
CWindow cWindow(int32_t Clo, int32_t Chi, float level) {
    CWindow w{};
    w.on = Chi > Clo;
    if (!w.on) return w;
    const float cl = static_cast<float>(Clo), ch = static_cast<float>(Chi);
    float lo = cl, hi = ch;
    if (level > 1.0f) {
        lo = cl - 0.5f;
        hi = ch + 0.5f;
    } else if (level > 0.0f) {
        lo = cl - 0.5f * level;
        hi = ch + 0.5f * level;
    }
    lo = std::max(lo, 0.0f);
    hi = std::min(hi, 100.0f);
    if (lo > hi) lo = hi = (lo + hi) / 2.0f;
    w.slope = (hi - lo) / (ch - cl);
    // The stretch reaches a tenth of the range past both ends, within 0..100. Clo = 10, Chi = 20
    // and level 1 give P0 = 9, P1 = 21 and slope 1.1.
    const float pad = (ch - cl) / 10.0f;
    w.P0 = std::max(cl - pad, 0.0f);
    w.P1 = std::min(ch + pad, 100.0f);
    // Chosen so that Clo lands on the widened lower end. In the example it is 9 + 1.1 - 9.5 = 0.6,
    // and a chroma of 20 then becomes 9 + 12.1 - 0.6 = 20.5.
    w.offset = w.P0 + (cl - w.P0) * w.slope - lo;
    return w;
}

// The factor C' / (C + 0.000001) that moves a*, b* to the new chroma, in double precision.
inline double chromaFactor(const CWindow& w, float C) {
    float Cn;
    if (C >= w.P1) {
        // The middle line's value at P1, continued with slope 1, so no step appears there. The
        // branch below P0 joins in the same way.
        Cn = C + (w.P1 - w.P0) * (w.slope - 1.0f) - w.offset;
    } else if (C >= w.P0) {
        Cn = w.P0 + (C - w.P0) * w.slope - w.offset;
    } else {
        Cn = C - w.offset;
    }
    // The addend keeps a grey pixel with C = 0 from dividing by zero. Clamping first stops a
    // negative new chroma from turning the hue around.
    return static_cast<double>(clampf(Cn, 0.0f, 100.0f)) / (C + 0.000001);
}

}  // namespace

// One-pixel form that builds the window on each call. The plane pass builds it once and calls
// applyLWindow itself.
float _TuneLWindow(int32_t Llo, int32_t Lhi, float L, float a, float b, float level, float coverage, float medianL) {
    return applyLWindow(lWindow(Llo, Lhi, level, coverage, medianL), L, sqrtf(a * a + b * b));
}

// Both components take the same factor, so the chroma changes and the hue stays.
void _TuneChromaWindow(int32_t Clo, int32_t Chi, float* a, float* b, float level) {
    const CWindow w = cWindow(Clo, Chi, level);
    if (!w.on) return;
    const double k = chromaFactor(w, std::fabs(sqrtf(*a * *a + *b * *b)));
    *a = static_cast<float>(*a * k);
    *b = static_cast<float>(*b * k);
}

namespace {

// What the two passes of TORVLAB_PrepareTuneL share for one call.
struct ContrastPass {
    LWindow lw;
    CWindow cw;
    float L0, Lm, g, level;
};

// Two steps in a fixed order: the power curve under m1, then the two windows under m2, which read
// the values the first step has just written. A mask value of 0 skips its step, clamping included.
inline void contrastPixel(const ContrastPass& c, float m1, float m2, float* pl, float* pa, float* pb) {
    if (m1 > 0.0f) {
        const float l = *pl;
        float ln = l;
        // The exponent is at most 1, so tones between L0 and Lm are lifted while both ends stay.
        // L0 = 20, Lm = 60 and g = 0.8 take 40 to about 43. The test Lm > L0 also protects the
        // division.
        if (c.Lm > c.L0 && l >= c.L0 && l <= c.Lm) ln = c.L0 + (c.Lm - c.L0) * powf((l - c.L0) / (c.Lm - c.L0), c.g);
        *pl = l * (1.0f - m1 * kInv255) + ln * m1 * kInv255;
        *pa = clampf(*pa, -128.0f, 127.0f);
        *pb = clampf(*pb, -128.0f, 127.0f);
    }
    if (m2 > 0.0f) {
        const float l = *pl, av = *pa, bv = *pb;
        const float C = sqrtf(av * av + bv * bv);
        const float ln = applyLWindow(c.lw, l, C);
        float an = av, bn = bv;
        if (c.cw.on) {
            const double k = chromaFactor(c.cw, C);
            an = static_cast<float>(av * k);
            bn = static_cast<float>(bv * k);
        }
        // A parabola in the new lightness weights the L change: 0 at black, 0.49 at 40, a peak of
        // 0.65 at 80 and 0.61 at 100. The a* and b* changes use the mask weight alone.
        const float k = 0.65f * (ln * 0.025f - ln * ln * kInv6400);
        const float w2 = m2 * kInv255;
        *pl = l * (1.0f - k * w2) + ln * k * w2;
        *pa = clampf(av * (1.0f - w2) + an * w2, -128.0f, 127.0f);
        *pb = clampf(bv * (1.0f - w2) + bn * w2, -128.0f, 127.0f);
    }
}

inline float32x4_t vclamp(float32x4_t v, float lo, float hi) {
    const float32x4_t l = vdupq_n_f32(lo), h = vdupq_n_f32(hi);
    // Compare and select reproduces what std::max and std::min do in clampf, also for NaN and
    // signed zero, where the NEON min and max instructions may differ.
    v = vbslq_f32(vcltq_f32(v, l), l, v);
    return vbslq_f32(vcltq_f32(h, v), h, v);
}

// Four bytes as four u32 and four f32 lanes.
inline uint32x4_t u8x4(const uint8_t* p) {
    // Copies exactly four bytes, so the call never reads past the four that it was given.
    uint32_t four;
    memcpy(&four, p, 4);
    return vmovl_u16(vget_low_u16(vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(four)))));
}
inline float32x4_t u8x4f(const uint8_t* p) { return vcvtq_f32_u32(u8x4(p)); }

// chromaFactor on four lanes, applied to a*, b* in double precision as the scalar code does.
inline void chromaMove4(const CWindow& w, float32x4_t C, float32x4_t* a, float32x4_t* b) {
    // The three branches of chromaFactor are worked out for every lane and the selects below pick
    // one, testing P1 before P0 as the scalar code does.
    const float32x4_t above = vsubq_f32(vaddq_f32(C, vdupq_n_f32((w.P1 - w.P0) * (w.slope - 1.0f))),
                                        vdupq_n_f32(w.offset));
    const float32x4_t inside = vsubq_f32(
        vaddq_f32(vdupq_n_f32(w.P0), vmulq_f32(vsubq_f32(C, vdupq_n_f32(w.P0)), vdupq_n_f32(w.slope))),
        vdupq_n_f32(w.offset));
    const float32x4_t below = vsubq_f32(C, vdupq_n_f32(w.offset));
    const float32x4_t Cn = vclamp(vbslq_f32(vcgeq_f32(C, vdupq_n_f32(w.P1)), above,
                                            vbslq_f32(vcgeq_f32(C, vdupq_n_f32(w.P0)), inside, below)),
                                  0.0f, 100.0f);
    const float64x2_t eps = vdupq_n_f64(0.000001);
    // A double vector holds two lanes, so the factor is made in two halves, and scale applies each
    // to its half.
    const float64x2_t k0 = vdivq_f64(vcvt_f64_f32(vget_low_f32(Cn)), vaddq_f64(vcvt_f64_f32(vget_low_f32(C)), eps));
    const float64x2_t k1 =
        vdivq_f64(vcvt_f64_f32(vget_high_f32(Cn)), vaddq_f64(vcvt_f64_f32(vget_high_f32(C)), eps));
    auto scale = [&](float32x4_t v) {
        return vcombine_f32(vcvt_f32_f64(vmulq_f64(vcvt_f64_f32(vget_low_f32(v)), k0)),
                            vcvt_f32_f64(vmulq_f64(vcvt_f64_f32(vget_high_f32(v)), k1)));
    };
    *a = scale(*a);
    *b = scale(*b);
}

// t^g on four lanes for t in 0..1 and g in (0, 1]: 2^(g log2 t) with log2 from the atanh series of
// the mantissa and 2^x from its Taylor polynomial around the nearest integer; relative error near
// 1e-7 (contrastPixel uses powf, so the two bodies differ in the last bits of L*).
inline float32x4_t powUnit4(float32x4_t t, float g) {
    // Lanes at or below 0 are replaced by 0 at the end. Until then they carry FLT_MIN, so the bit
    // operations meet a normal number.
    const uint32x4_t positive = vcgtq_f32(t, vdupq_n_f32(0.0f));
    const float32x4_t tp = vmaxq_f32(t, vdupq_n_f32(FLT_MIN));
    // t = m 2^e with m in [sqrt(1/2), sqrt(2)).
    const int32x4_t bits = vreinterpretq_s32_f32(tp);
    // Takes the exponent out of the float's bits; the next step puts the exponent of 1 in its
    // place, leaving m in 1..2. t = 0.25 gives e = -2 and m = 1.
    int32x4_t e = vsubq_s32(vshrq_n_s32(bits, 23), vdupq_n_s32(127));
    float32x4_t m = vreinterpretq_f32_s32(vorrq_s32(vandq_s32(bits, vdupq_n_s32(0x007fffff)), vdupq_n_s32(0x3f800000)));
    // Halving mantissas above sqrt(2) and raising e by one keeps m close to 1. Then z stays below
    // about 0.172 in size and five terms of the series are enough.
    const uint32x4_t big = vcgtq_f32(m, vdupq_n_f32(1.41421356f));
    m = vbslq_f32(big, vmulq_f32(m, vdupq_n_f32(0.5f)), m);
    e = vsubq_s32(e, vreinterpretq_s32_u32(big));  // a mask is -1
    const float32x4_t one = vdupq_n_f32(1.0f);
    const float32x4_t z = vdivq_f32(vsubq_f32(m, one), vaddq_f32(m, one));
    const float32x4_t z2 = vmulq_f32(z, z);
    float32x4_t series = vdupq_n_f32(1.0f / 9.0f);
    series = vaddq_f32(vmulq_f32(series, z2), vdupq_n_f32(1.0f / 7.0f));
    series = vaddq_f32(vmulq_f32(series, z2), vdupq_n_f32(1.0f / 5.0f));
    series = vaddq_f32(vmulq_f32(series, z2), vdupq_n_f32(1.0f / 3.0f));
    series = vaddq_f32(vmulq_f32(series, z2), one);
    // log2 t = e + 2 z series / ln 2.
    const float32x4_t lg = vaddq_f32(vcvtq_f32_s32(e), vmulq_f32(vmulq_f32(z, series), vdupq_n_f32(2.88539008f)));
    // Held at -126 so that n + 127 below is at least 1 and the scale remains a normal float.
    const float32x4_t y = vmaxq_f32(vmulq_f32(lg, vdupq_n_f32(g)), vdupq_n_f32(-126.0f));
    // 2^y = 2^n 2^f, n the nearest integer, |f| <= 1/2.
    const float32x4_t n = vrndnq_f32(y);
    const float32x4_t f = vmulq_f32(vsubq_f32(y, n), vdupq_n_f32(0.69314718f));
    // The Taylor polynomial of e^f up to the seventh power, evaluated from the highest term down.
    float32x4_t p = vdupq_n_f32(1.0f / 5040.0f);
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(1.0f / 720.0f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(1.0f / 120.0f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(1.0f / 24.0f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(1.0f / 6.0f));
    p = vaddq_f32(vmulq_f32(p, f), vdupq_n_f32(0.5f));
    p = vaddq_f32(vmulq_f32(p, f), one);
    p = vaddq_f32(vmulq_f32(p, f), one);
    // Builds 2^n by writing n + 127 into the exponent bits. For t = 0.25 and g = 0.5, y = -1, the
    // polynomial gives 1 and the scale 0.5.
    const float32x4_t scale = vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(vcvtq_s32_f32(n), vdupq_n_s32(127)), 23));
    return vbslq_f32(positive, vmulq_f32(p, scale), vdupq_n_f32(0.0f));
}

// contrastPixel on four pixels, the same operations in the same order, but for t^g (powUnit4).
void contrastPixels4(const ContrastPass& c, const uint8_t m1b[4], const uint8_t m2b[4], float* pl, float* pa,
                     float* pb) {
    const float32x4_t m1 = u8x4f(m1b), m2 = u8x4f(m2b), zero = vdupq_n_f32(0.0f), one = vdupq_n_f32(1.0f);
    const float32x4_t inv255 = vdupq_n_f32(kInv255);
    float32x4_t l = vld1q_f32(pl), av = vld1q_f32(pa), bv = vld1q_f32(pb);
    const uint32x4_t on1 = vcgtq_f32(m1, zero);
    // If no lane has a mask value the step is skipped, which spares the power function. With mixed
    // lanes all are computed and the selects keep the others as they were.
    if (vmaxvq_u32(on1) != 0) {
        float32x4_t ln = l;
        if (c.Lm > c.L0) {
            const float32x4_t L0 = vdupq_n_f32(c.L0), Lm = vdupq_n_f32(c.Lm), span = vdupq_n_f32(c.Lm - c.L0);
            const uint32x4_t inside = vandq_u32(vcgeq_f32(l, L0), vcleq_f32(l, Lm));
            // Lanes outside L0..Lm also pass through the power function, but the select throws
            // their result away.
            const float32x4_t t = vdivq_f32(vsubq_f32(l, L0), span);
            ln = vbslq_f32(inside, vaddq_f32(L0, vmulq_f32(span, powUnit4(t, c.g))), l);
        }
        const float32x4_t nl = vaddq_f32(vmulq_f32(l, vsubq_f32(one, vmulq_f32(m1, inv255))),
                                         vmulq_f32(vmulq_f32(ln, m1), inv255));
        l = vbslq_f32(on1, nl, l);
        av = vbslq_f32(on1, vclamp(av, -128.0f, 127.0f), av);
        bv = vbslq_f32(on1, vclamp(bv, -128.0f, 127.0f), bv);
    }
    const uint32x4_t on2 = vcgtq_f32(m2, zero);
    if (vmaxvq_u32(on2) != 0) {
        // Taken after the first step has clamped a* and b*, as in the scalar body; moving it up
        // would change the chroma.
        const float32x4_t C = vsqrtq_f32(vaddq_f32(vmulq_f32(av, av), vmulq_f32(bv, bv)));
        float32x4_t ln = l;
        const LWindow& w = c.lw;
        if (w.on) {
            const float32x4_t pC = vmulq_f32(vdupq_n_f32(0.2f), C);
            const float32x4_t x = vaddq_f32(l, pC);
            const uint32x4_t in = vandq_u32(vcgeq_f32(x, vdupq_n_f32(w.lo)), vcltq_f32(x, vdupq_n_f32(w.hi)));
            const uint32x4_t above = vcgeq_f32(x, vdupq_n_f32(w.hi));
            const float32x4_t y1 = vaddq_f32(vdupq_n_f32(w.A), vmulq_f32(vsubq_f32(x, vdupq_n_f32(w.s)), vdupq_n_f32(w.slope)));
            const float32x4_t y2 = vsubq_f32(vaddq_f32(x, vdupq_n_f32(w.B)), vdupq_n_f32(w.e));
            const float32x4_t y3 = vsubq_f32(x, vdupq_n_f32(w.s - w.A));
            ln = vclamp(vsubq_f32(vbslq_f32(in, y1, vbslq_f32(above, y2, y3)), pC), 0.0f, 100.0f);
        }
        float32x4_t an = av, bn = bv;
        if (c.cw.on) chromaMove4(c.cw, C, &an, &bn);
        const float32x4_t k = vmulq_f32(vdupq_n_f32(0.65f), vsubq_f32(vmulq_f32(ln, vdupq_n_f32(0.025f)),
                                                                       vmulq_f32(vmulq_f32(ln, ln), vdupq_n_f32(kInv6400))));
        const float32x4_t w2 = vmulq_f32(m2, inv255);
        const float32x4_t kw = vmulq_f32(k, w2);
        const float32x4_t nl = vaddq_f32(vmulq_f32(l, vsubq_f32(one, kw)), vmulq_f32(vmulq_f32(ln, k), w2));
        const float32x4_t na =
            vclamp(vaddq_f32(vmulq_f32(av, vsubq_f32(one, w2)), vmulq_f32(an, w2)), -128.0f, 127.0f);
        const float32x4_t nb =
            vclamp(vaddq_f32(vmulq_f32(bv, vsubq_f32(one, w2)), vmulq_f32(bn, w2)), -128.0f, 127.0f);
        l = vbslq_f32(on2, nl, l);
        av = vbslq_f32(on2, na, av);
        bv = vbslq_f32(on2, nb, bv);
    }
    vst1q_f32(pl, l);
    vst1q_f32(pa, av);
    vst1q_f32(pb, bv);
}

}  // namespace

// Stretches lightness and chroma contrast of the planes for a single face. Unlike in the other two
// entry points, rect is mandatory. Settings and statistics come from the first record of each
// array.
int TORVLAB_PrepareTuneL(TORVLAB_Handle* h, VMaskF32* L, VMaskF32* a, VMaskF32* b, const int32_t rect[4],
                         const VMask* mask) {
    int res = V_OK;
    if (h == nullptr || planesNull(L, a, b) || rect == nullptr || mask == nullptr || mask->data == nullptr ||
        h->pParam == nullptr || h->pFaceStat == nullptr || h->pWorkMask == nullptr || h->pWorkMask->data == nullptr) {
        res = V_ERR_NULL;
    } else if (planesBad(L, a, b) || maskBad(mask) || maskBad(h->pWorkMask) || rectBad(rect)) {
        res = V_ERR_PARAM;
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_PrepareTuneL", res);
        return res;
    }
    const TORVLAB_FaceStat* s = h->pFaceStat;
    if (h->pParam->i32Enable != 1 || h->pParam->i32ContrastLevel == 0 || s->i64SingleFace == 0) return V_OK;
    // The smoothing works on copies, so the record's histograms stay as measured.
    int64_t hl[101], hc[101];
    memcpy(hl, s->i64HistL, sizeof(hl));
    memcpy(hc, s->i64HistChroma, sizeof(hc));
    for (int64_t* hist : {hl, hc}) {
        for (int32_t pass = 0; pass < 2; ++pass) {
            int64_t prev[101];
            memcpy(prev, hist, sizeof(prev));
            // Each pass averages five neighbours from prev, so bins already smoothed do not feed
            // the next ones. The first and last two bins lack neighbours and keep their values.
            for (int32_t i = 2; i <= 98; ++i) {
                hist[i] = (prev[i - 2] + prev[i - 1] + prev[i] + prev[i + 1] + prev[i + 2]) / 5;
            }
        }
    }
    int32_t Llo, Lhi, Clo, Chi;
    _GetLHistRange(hl, &Llo, &Lhi);
    _GetChromaHistFWHM(hc, &Clo, &Chi);
    const float level = clampf(static_cast<float>(h->pParam->i32ContrastLevel) / 100.0f, 0.0f, 1.0f);
    // The narrower the lightness range, the stronger the curve. A range of 20 at level 1 gives v =
    // 0.6, which the bound cuts to 0.5, so g = 1 / 1.5; from 50 on g is 1 and the curve does
    // nothing.
    const float v = std::max(1.0f - static_cast<float>(Lhi - Llo) / 50.0f, 0.0f) * level;
    const float g = 1.0f / (1.0f + std::min(v, 0.5f));
    const VMask* wm = h->pWorkMask;
    int64_t nz = 0;
    for (int32_t y = 0; y < wm->height; ++y) {
        const uint8_t* r = wm->data + static_cast<int64_t>(y) * wm->pitch;
        for (int32_t x = 0; x < wm->width; ++x) nz += r[x] != 0;
    }
    // The share of work mask pixels that are not zero; lWindow widens less when it is large.
    const float coverage = static_cast<float>(nz) / static_cast<float>(int64_t{wm->height} * wm->width);
    Axis wx, wy, gx, gy;
    axes(wm->width, wm->height, L->width, L->height, rect, true, &wx, &wy);
    // The second mask borrows the work mask's ratio and is bounded by its own sides, so both are
    // read at the same scale.
    gx = {rect[0], wx.r, mask->width};
    gy = {rect[1], wx.r, mask->height};
    int16_t* cg = columnTable(gx, L->width, 1);
    int16_t* cw = columnTable(wx, L->width, 1);
    if (cg == nullptr || cw == nullptr) {
        VLOG_ALLOC(L->width);
        VMemFree(nullptr, cg);
        VMemFree(nullptr, cw);
        return V_ERR_NOMEM;
    }
    ContrastPass cp;
    cp.lw = lWindow(Llo, Lhi, level, coverage, s->f32MedianL);
    cp.cw = cWindow(Clo, Chi, level);
    // The power curve starts ten levels below the measured range, and never below 0.
    cp.L0 = static_cast<float>(std::max(Llo, 10) - 10);
    cp.Lm = static_cast<float>(static_cast<int32_t>(s->f32MedianL));
    cp.g = g;
    cp.level = level;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < L->height; ++y) {
        // The pitch of a float plane counts floats, that of a mask counts bytes.
        float* pl = L->data + static_cast<int64_t>(y) * L->pitch;
        float* pa = a->data + static_cast<int64_t>(y) * a->pitch;
        float* pb = b->data + static_cast<int64_t>(y) * b->pitch;
        const uint8_t* r1 = mask->data + gy.at(y) * mask->pitch;
        const uint8_t* r2 = wm->data + wy.at(y) * wm->pitch;
        int32_t x = 0;
        if (neon) {
            // Only full groups of eight run here; x carries on into the scalar loop for the rest.
            for (; x + 8 <= L->width; x += 8) {
                uint8_t m1[8], m2[8];
                gatherWindow8(cg + x, r1, mask->width, m1);
                gatherWindow8(cw + x, r2, wm->width, m2);
                contrastPixels4(cp, m1, m2, pl + x, pa + x, pb + x);
                contrastPixels4(cp, m1 + 4, m2 + 4, pl + x + 4, pa + x + 4, pb + x + 4);
            }
        }
        for (; x < L->width; ++x) contrastPixel(cp, r1[cg[x]], r2[cw[x]], pl + x, pa + x, pb + x);
    }
    VMemFree(nullptr, cg);
    VMemFree(nullptr, cw);
    return V_OK;
}

// ================================================================ lightness shaping

namespace {

// The template blend of one pixel: c blend value, s template weight, q lightness level.
inline float templBlend(float L, uint8_t c, uint8_t s, float q) {
    // Lightness is taken to 0..1 and the blend value c decides the direction: below 128 darkens,
    // from 128 on lightens. Near black and white both terms fade out, because x - x * x and
    // sqrt(x) - x approach 0 there.
    const float x = L / 100.0f;
    const float w1 = lerpTable(kWeights.w1, L);
    float y;
    if (c < 128) {
        const float B = (255.0f / 128.0f) * (x - x * x);
        // c - 128 is negative, so this lowers y. L = 50 with c = 0 gives y of about 64, a
        // lightness near 25.
        y = 255.0f * x + 2.0f * (static_cast<float>(c) - 128.0f) * B * B;
    } else {
        const float r = sqrtf(x) - x;
        const float A = (2.0f * static_cast<float>(c) - 255.0f) * r;
        // W2 weakens the lift for bright pixels. L = 25 with c = 255 has r = 0.25 and A = 63.75,
        // so y = 63.75 + 0.25 * 256 = 127.75, a lightness near 50.
        y = 255.0f * x + r * (2.0f * (2.0f * lerpTable(kWeights.w2, L) * A + 128.0f) - 255.0f);
    }
    const float Ln = y * 100.0f / 255.0f;
    // How much of the blend is taken: a template weight of 255 at level 16 gives 0.16 times W1. W1
    // is 0 up to 11, so the darkest pixels stay as they are.
    const float omega = std::min(w1 * static_cast<float>(s) * q / (255.0f * 100.0f), 1.0f);
    return clampf(L + omega * (Ln - L), 0.0f, 100.0f);
}

}  // namespace

namespace {

struct ShapeCtx {
    // last switches on the tone curves and the level per face; before it only the template blend
    // runs, with q.
    bool last, withTempl;
    float q;           // lightness level of the instance (instances before the last)
    const float* qf;   // per face (last instance)
    // F curves of kTableC entries, one after the other; null unless last is set.
    const float* tables;
    int32_t F;
};

// One pixel of the lightness shaping: c, s the template's blend and weight, fa the apply-mask-A byte,
// wb the apply-mask-B value.
inline float shapePixel(const ShapeCtx& c, uint8_t cb, uint8_t sw, uint8_t fa, uint8_t wb, float l) {
    if (!c.last) return sw > 0 ? templBlend(l, cb, sw, c.q) : l;
    // The top two bits of the mask A byte are the face number, capped to the faces in use. Byte
    // 130 gives 2, and with two faces 1.
    const int32_t f = std::min(fa >> 6, c.F - 1);
    if (c.withTempl && sw > 0) l = templBlend(l, cb, sw, c.qf[f]);
    const float wB = wb;
    // The tone curve reads the lightness after the template blend, so this order must stay. Mask B
    // fades it in: 0 skips it and 255 takes the curve's value alone.
    if (wB > 0.0f) {
        const float* tf = c.tables + f * kTableC;
        const int32_t j = std::min(std::max(static_cast<int32_t>(l), 0), 100);
        const float u = std::min(l - static_cast<float>(j), 1.0f);
        const float T = tf[j] + u * (tf[j + 1] - tf[j]);
        l = l * (1.0f - wB * kInv255) + T * wB * kInv255;
    }
    return clampf(l, 0.0f, 100.0f);
}

inline float32x4_t vminf(float32x4_t v, float32x4_t hi) { return vbslq_f32(vcltq_f32(hi, v), hi, v); }

// Lanewise table at trunc(L) clamped to 0..100: the entries j and j + 1 of one table per lane.
inline void tablePairs(const float* const t[4], float32x4_t L, float32x4_t* lo, float32x4_t* hi, float32x4_t* j) {
    // Clamping to 100 makes the pair of entries 100 and 101 the last one that can be read.
    const int32x4_t ji = vminq_s32(vmaxq_s32(vcvtq_s32_f32(L), vdupq_n_s32(0)), vdupq_n_s32(100));
    pairs4(t[0] + vgetq_lane_s32(ji, 0), t[1] + vgetq_lane_s32(ji, 1), t[2] + vgetq_lane_s32(ji, 2),
           t[3] + vgetq_lane_s32(ji, 3), lo, hi);
    *j = vcvtq_f32_s32(ji);
}

// W1 and W2 at integer positions l (0..101) on four lanes, as WeightTables builds them.
inline float32x4_t weight1x4(float32x4_t l) {
    const float32x4_t rise = vdivq_f32(vsubq_f32(l, vdupq_n_f32(11.0f)), vdupq_n_f32(22.0f));
    // The later select overrides the earlier one, so the tests run from the top of the range down.
    // weight2x4 is built the same way.
    const float32x4_t r = vbslq_f32(vcleq_f32(l, vdupq_n_f32(32.0f)), rise, vdupq_n_f32(1.0f));
    return vbslq_f32(vcleq_f32(l, vdupq_n_f32(11.0f)), vdupq_n_f32(0.0f), r);
}
inline float32x4_t weight2x4(float32x4_t l) {
    const float32x4_t fall = vsubq_f32(vdupq_n_f32(1.0f), vdivq_f32(vsubq_f32(l, vdupq_n_f32(73.0f)), vdupq_n_f32(28.0f)));
    const float32x4_t steep =
        vsubq_f32(vdupq_n_f32(0.75f), vmulq_f32(vsubq_f32(l, vdupq_n_f32(80.0f)), vdupq_n_f32(0.0625f)));
    float32x4_t r = vbslq_f32(vcltq_f32(l, vdupq_n_f32(84.0f)), steep, vdupq_n_f32(0.5f));
    r = vbslq_f32(vcleq_f32(l, vdupq_n_f32(80.0f)), fall, r);
    return vbslq_f32(vcleq_f32(l, vdupq_n_f32(73.0f)), vdupq_n_f32(1.0f), r);
}
inline float32x4_t lerpRule(float32x4_t a0, float32x4_t a1, float32x4_t L, float32x4_t j) {
    return vaddq_f32(a0, vmulq_f32(vsubq_f32(L, j), vsubq_f32(a1, a0)));
}

// templBlend on four lanes, the same operations in the same order.
float32x4_t templBlend4(float32x4_t L, const uint8_t c8[4], const uint8_t s8[4], float32x4_t q) {
    const float32x4_t c = u8x4f(c8), s = u8x4f(s8);
    const float32x4_t x = vdivq_f32(L, vdupq_n_f32(100.0f));
    // The weight tables' entries j and j + 1 worked out by their rules (the same operations as the
    // tables' own), then interpolated as lerpTable does.
    const int32x4_t ji = vminq_s32(vmaxq_s32(vcvtq_s32_f32(L), vdupq_n_s32(0)), vdupq_n_s32(100));
    const float32x4_t j = vcvtq_f32_s32(ji), j1 = vcvtq_f32_s32(vaddq_s32(ji, vdupq_n_s32(1)));
    const float32x4_t w1 = lerpRule(weight1x4(j), weight1x4(j1), L, j);
    const float32x4_t w2 = lerpRule(weight2x4(j), weight2x4(j1), L, j);
    const float32x4_t k255 = vdupq_n_f32(255.0f);
    // Both halves of the blend are worked out for all lanes, and the test c < 128 picks one
    // further down.
    const float32x4_t B = vmulq_f32(vdupq_n_f32(255.0f / 128.0f), vsubq_f32(x, vmulq_f32(x, x)));
    const float32x4_t yLow = vaddq_f32(vmulq_f32(k255, x),
                                       vmulq_f32(vmulq_f32(vmulq_f32(vdupq_n_f32(2.0f), vsubq_f32(c, vdupq_n_f32(128.0f))), B), B));
    const float32x4_t r = vsubq_f32(vsqrtq_f32(x), x);
    const float32x4_t A = vmulq_f32(vsubq_f32(vmulq_f32(vdupq_n_f32(2.0f), c), k255), r);
    const float32x4_t inner = vaddq_f32(vmulq_f32(vmulq_f32(vdupq_n_f32(2.0f), w2), A), vdupq_n_f32(128.0f));
    const float32x4_t yHigh =
        vaddq_f32(vmulq_f32(k255, x), vmulq_f32(r, vsubq_f32(vmulq_f32(vdupq_n_f32(2.0f), inner), k255)));
    const float32x4_t y = vbslq_f32(vcltq_f32(c, vdupq_n_f32(128.0f)), yLow, yHigh);
    const float32x4_t Ln = vdivq_f32(vmulq_f32(y, vdupq_n_f32(100.0f)), k255);
    const float32x4_t omega =
        vminf(vdivq_f32(vmulq_f32(vmulq_f32(w1, s), q), vdupq_n_f32(255.0f * 100.0f)), vdupq_n_f32(1.0f));
    return vclamp(vaddq_f32(L, vmulq_f32(omega, vsubq_f32(Ln, L))), 0.0f, 100.0f);
}

void shapePixels4(const ShapeCtx& c, const uint8_t c8[4], const uint8_t s8[4], const uint8_t a8[4],
                  const uint8_t b8[4], float* pl) {
    float32x4_t l = vld1q_f32(pl);
    const uint32x4_t blend = vcgtq_u32(u8x4(s8), vdupq_n_u32(0));
    // Lanes of template weight 0 keep l: with none blended the blend is not worked out.
    const bool anyBlend = vmaxvq_u32(blend) != 0;
    // Before the last instance there are no curves to apply, so with no lane to blend the pixels
    // are not even written.
    if (!c.last) {
        if (anyBlend) vst1q_f32(pl, vbslq_f32(blend, templBlend4(l, c8, s8, vdupq_n_f32(c.q)), l));
        return;
    }
    float32x4_t qv;
    const float* tf[4] = {c.tables, c.tables, c.tables, c.tables};
    // With one face a8 is not read, and the caller leaves it unfilled in that case. Reading it
    // here would use undefined bytes.
    if (c.F == 1) {
        qv = vdupq_n_f32(c.qf[0]);
    } else {
        // Lanes may belong to different faces, so each collects its own level and the start of its
        // own curve.
        float q4[4];
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t f = std::min(a8[k] >> 6, c.F - 1);
            q4[k] = c.qf[f];
            tf[k] = c.tables + f * kTableC;
        }
        qv = vld1q_f32(q4);
    }
    if (c.withTempl && anyBlend) l = vbslq_f32(blend, templBlend4(l, c8, s8, qv), l);
    const float32x4_t wB = u8x4f(b8);
    float32x4_t t0, t1, j;
    tablePairs(tf, l, &t0, &t1, &j);
    const float32x4_t u = vminf(vsubq_f32(l, j), vdupq_n_f32(1.0f));
    const float32x4_t T = vaddq_f32(t0, vmulq_f32(u, vsubq_f32(t1, t0)));
    const float32x4_t inv = vdupq_n_f32(kInv255);
    const float32x4_t nl = vaddq_f32(vmulq_f32(l, vsubq_f32(vdupq_n_f32(1.0f), vmulq_f32(wB, inv))),
                                     vmulq_f32(vmulq_f32(T, wB), inv));
    l = vbslq_f32(vcgtq_f32(wB, vdupq_n_f32(0.0f)), nl, l);
    // The clamp applies to every lane, including those that neither mask touched, as at the end of
    // shapePixel.
    vst1q_f32(pl, vclamp(l, 0.0f, 100.0f));
}

}  // namespace

// Called once per template instance. Earlier calls only blend their template; the call for the
// last instance also runs the tone curves, so it has to come last. a* and b* are checked but not
// changed.
int TORVLAB_ImgTuneLMultifaces_opt(TORVLAB_Handle* h, VMaskF32* L, VMaskF32* a, VMaskF32* b, int64_t instance,
                                   const int32_t* rect) {
    int res = V_OK;
    if (h == nullptr || planesNull(L, a, b) || h->pInsLTempl == nullptr || h->pApplyMaskB == nullptr ||
        h->pFaceStat == nullptr || h->pInsSeg == nullptr || h->pParam == nullptr || h->pApplyMaskA == nullptr ||
        h->pApplyMaskA->data == nullptr || h->pApplyMaskB->data == nullptr) {
        res = V_ERR_NULL;
    } else if (instance < 0 || instance >= kLabFaces || h->pInsSeg->i64Count < 1 || planesBad(L, a, b) ||
               maskBad(h->pApplyMaskA) || maskBad(h->pApplyMaskB) || rectBad(rect)) {
        res = V_ERR_PARAM;
    } else if (h->pInsLTempl[instance].data[0] == nullptr) {
        res = V_ERR_NULL;
    } else if (h->pInsLTempl[instance].width < 1 || h->pInsLTempl[instance].height < 1) {
        res = V_ERR_PARAM;
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_ImgTuneLMultifaces_opt", res);
        return res;
    }
    const int32_t F = faceCount(h);
    BLOGI("%s i32InsSegNum = %d", "TORVLAB_ImgTuneLMultifaces_opt", F);
    if (h->pParam->i32Enable != 1) return V_OK;
    // The ramp scales the level and the cast drops the fraction: a ramp of 0.5 and level 15 give
    // 7.
    const int64_t q = static_cast<int64_t>(h->f32Ramp * static_cast<float>(h->i64LightLevel[instance]));
    const int64_t t = static_cast<int64_t>(h->f32Ramp * static_cast<float>(h->i64ToneLevel));
    if (q < 0 || q > 100 || t < 0 || t > 100) {
        VLOG_FAIL_NAME("TORVLAB_ImgTuneLMultifaces_opt", V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    if (q == 0 && t == 0) return V_OK;
    const VImage* tp = &h->pInsLTempl[instance];
    // Only the three-byte format carries a blend value and a weight, in its second and third byte.
    // With any other format the template is ignored.
    const bool withTempl = tp->format == kVIFormatB8G8R8;
    const bool last = instance + 1 >= h->pInsSeg->i64Count;
    if (!last && !withTempl) return V_OK;
    float* tables = nullptr;
    if (last) {
        // All faces are checked before anything is allocated, so this exit has nothing to release.
        for (int32_t f = 0; f < F; ++f) {
            const TORVLAB_FaceStat* s = &h->pFaceStat[f];
            if (s->i64LHigh05 <= s->i64LLow01 || s->i64LLow5 > s->i64LHigh05) {
                VLOG_FAIL_NAME("TORVLAB_ImgTuneLMultifaces_opt", V_ERR_PARAM);
                return V_ERR_PARAM;
            }
        }
        tables = static_cast<float*>(VMemAlloc(nullptr, kLabFaces * kTableC * sizeof(float)));
        if (tables == nullptr) {
            VLOG_ALLOC(kLabFaces * kTableC);
            return V_ERR_NOMEM;
        }
        for (int32_t f = 0; f < F; ++f) {
            float* tf = tables + f * kTableC;
            // A negative level leaves the curve at y = l. So does one above 100, because
            // _GetToneCurveL rejects it and y keeps its preset.
            const int64_t T = h->i64FullToneLevel[f];
            for (int32_t l = 0; l <= 100; ++l) {
                float y = static_cast<float>(l);
                if (T >= 0) _GetToneCurveL(&h->pFaceStat[f], T, &y, static_cast<float>(l));
                tf[l] = std::max(y, 0.0f);
            }
            // The partner of entry 100 in the interpolation.
            tf[101] = 100.0f;
        }
    }
    const VMask* mA = h->pApplyMaskA;
    const VMask* mB = h->pApplyMaskB;
    Axis tx, ty, ax, ay, bx, by;
    // The template keeps one ratio for both axes, while the two apply masks are scaled along each
    // axis on its own.
    axes(static_cast<int32_t>(tp->width), static_cast<int32_t>(tp->height), L->width, L->height, rect, true, &tx, &ty);
    axes(mA->width, mA->height, L->width, L->height, rect, false, &ax, &ay);
    axes(mB->width, mB->height, L->width, L->height, rect, false, &bx, &by);
    // Direct indexing: the template as wide as the planes and mask B half as wide.
    const bool direct = rect == nullptr && static_cast<int32_t>(tp->width) == L->width && mB->width * 2 == L->width;
    // Scale 3 turns columns into byte offsets, as the three-byte gather expects.
    int16_t* ct = direct ? nullptr : columnTable(tx, L->width, 3);
    int16_t* ca = columnTable(ax, L->width, 1);
    int16_t* cb = direct ? nullptr : columnTable(bx, L->width, 1);
    // In the direct case ct and cb are null on purpose, so their null counts as a failure only
    // without it.
    if ((!direct && (ct == nullptr || cb == nullptr)) || ca == nullptr) {
        VLOG_ALLOC(L->width);
        VMemFree(nullptr, ct);
        VMemFree(nullptr, ca);
        VMemFree(nullptr, cb);
        VMemFree(nullptr, tables);
        return V_ERR_NOMEM;
    }
    float qf[kLabFaces];
    // Filled for all kLabFaces entries, since the last instance picks the level by the pixel's
    // face and not by the instance.
    for (int32_t f = 0; f < kLabFaces; ++f) {
        qf[f] = static_cast<float>(static_cast<int64_t>(h->f32Ramp * static_cast<float>(h->i64LightLevel[f])));
    }
    const ShapeCtx ctx = {last, withTempl, static_cast<float>(q), qf, tables, F};
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < L->height; ++y) {
        float* pl = L->data + static_cast<int64_t>(y) * L->pitch;
        const uint8_t* rt = tp->data[0] + ty.at(y) * tp->stride[0];
        const uint8_t* ra = mA->data + ay.at(y) * mA->pitch;
        const uint8_t* rb = mB->data + by.at(y) * mB->pitch;
        int32_t x = 0;
        if (neon) {
            for (; x + 8 <= L->width; x += 8) {
                uint8_t c8[8], s8[8], a8[8], b8[8];
                if (direct) {
                    const uint8x8x3_t px = vld3_u8(rt + 3 * x);
                    vst1_u8(c8, px.val[1]);
                    vst1_u8(s8, px.val[2]);
                    uint32_t four;
                    memcpy(&four, rb + x / 2, 4);
                    // Mask B is half as wide, so four bytes serve eight pixels. Zipping the bytes
                    // with themselves gives b0, b0, b1, b1 and so on, the same as rb[x / 2] in the
                    // scalar loop.
                    const uint8x8_t h = vreinterpret_u8_u32(vdup_n_u32(four));
                    vst1_u8(b8, vzip1_u8(h, h));
                } else {
                    gatherWindow3x8(ct + x, rt, static_cast<int32_t>(tp->width), c8, s8);
                    gatherWindow8(cb + x, rb, mB->width, b8);
                }
                // One face: every lane reads face 0's curve and level.
                if (F > 1) gatherWindow8(ca + x, ra, mA->width, a8);
                shapePixels4(ctx, c8, s8, a8, b8, pl + x);
                shapePixels4(ctx, c8 + 4, s8 + 4, a8 + 4, b8 + 4, pl + x + 4);
            }
        }
        for (; x < L->width; ++x) {
            const uint8_t* tpx = rt + (direct ? 3 * x : ct[x]);
            pl[x] = shapePixel(ctx, tpx[1], tpx[2], ra[ca[x]], rb[direct ? x / 2 : cb[x]], pl[x]);
        }
    }
    VMemFree(nullptr, ct);
    VMemFree(nullptr, ca);
    VMemFree(nullptr, cb);
    VMemFree(nullptr, tables);
    return V_OK;
}

// ================================================================ a*/b* move

namespace {

// A and B give the shifted a* and b* for a whole input value plus 128. C holds pairs, the
// reference a* at 2 * L and b* at 2 * L + 1, so one load fetches both.
struct ColourTables {
    float A[kTableAB], B[kTableAB], C[kTableC * 2];
};
static_assert(sizeof(ColourTables) * kLabFaces == 11488, "colour tables of four faces");
// The share of the distance to the reference that is kept: beta at the inner edge, growing by
// alpha per unit of distance.
struct Pull {
    float alpha, beta;
};

void buildColourTables(const TORVLAB_Handle* h, int32_t f, ColourTables* t, Pull* pull) {
    const TORVLAB_FaceStat* s = &h->pFaceStat[f];
    const TORVLAB_Param* p = &h->pParam[f];
    // The full move from the median to the target, scaled by the colour strength. The reference
    // colour a1, b1 uses all of it, while the table shift is scaled by the ramp as well.
    const float da = (s->f32TargetA - s->f32MedianA) * s->f32ColorStrength;
    const float db = (s->f32TargetB - s->f32MedianB) * s->f32ColorStrength;
    const float a1 = s->f32MedianA + da, b1 = s->f32MedianB + db;
    const double C1 = std::fabs(std::sqrt(static_cast<double>(a1) * a1 + static_cast<double>(b1) * b1));
    const float sa = da * h->f32Ramp, sb = db * h->f32Ramp;
    auto shift = [](float* tab, float sh) {
        // The shift fades out near neutral, within three times its size: 0 stays 0, so grey is not
        // tinted. With a shift of 4 and x = 6, r is 12 and the result 6 + 4 * 0.78 = 9.13. A zero
        // shift gives r = 0 and never reaches the division.
        const float r = 3.0f * std::fabs(sh);
        for (int32_t i = 0; i < 256; ++i) {
            const float x = static_cast<float>(i - 128), ax = std::fabs(x);
            tab[i] = ax < r ? x + sh * (1.0f - powf(1.0f - ax / r, 2.2f)) : x + sh;
        }
        // Exists so that the read of entry i + 1 stays inside the table for i = 255.
        tab[256] = 0.0f;
    };
    shift(t->A, sa);
    shift(t->B, sb);
    const double tL = s->f32TargetL;
    // r is negative for targets below 150, so above the bend chroma falls as L rises and would
    // reach 0 at L = 150. Cm is the chroma at the bend, 70 below the target, where both lines
    // meet.
    const double r = (tL - 150.0) / (C1 + 0.000001);
    const double Cm = C1 - 70.0 / r;
    for (int32_t L = 0; L <= 100; ++L) {
        // With tL = 80 and C1 = 35, r is -2: L = 100 gives 25, the bend at L = 10 gives 70, and L
        // = 0 gives about 65.6. Below the bend the line heads for 0 at L = -150.
        const double chroma = L >= tL - 70.0 ? C1 + (L - tL) / r : Cm + (L - (tL - 70.0)) * Cm / (tL + 80.0);
        const double k = std::max(chroma, 0.0) / (C1 + 0.000001);
        t->C[2 * L] = static_cast<float>(a1 * k);
        t->C[2 * L + 1] = static_cast<float>(b1 * k);
    }
    t->C[202] = t->C[203] = 0.0f;
    pull->beta = 1.0f - static_cast<float>(p->i32ConsistLevel) / 100.0f;
    // Chosen so that the kept share is exactly 1 at distance 2, since beta + alpha * 1.9 = 1. The
    // pull therefore ends there without a step.
    pull->alpha = (1.0f - pull->beta) / 1.9f;
}

// Table of a* or b* at v: index floor(v) + 128 clamped to 0..255, interpolated toward the next entry.
inline float abTable(const float* t, float v) {
    // floorf and not truncation, so that negative values get the entry below them: -0.5 uses entry
    // 127 and a fraction of 0.5.
    const float fl = floorf(v);
    const int32_t i = std::min(std::max(static_cast<int32_t>(fl) + 128, 0), 255);
    return t[i] + (v - fl) * (t[i + 1] - t[i]);
}

inline void colourPixel(const ColourTables& t, const Pull& pull, float m, float L, float* pa, float* pb) {
    // Shifts the colour by the tables first, then pulls the shifted colour toward the reference
    // for its lightness, and blends by the mask last.
    float aT = abTable(t.A, *pa), bT = abTable(t.B, *pb);
    const int32_t j = std::min(std::max(static_cast<int32_t>(L), 0), 100);
    const float u = L - static_cast<float>(static_cast<int32_t>(L));
    const float ca = t.C[2 * j] + u * (t.C[2 * j + 2] - t.C[2 * j]);
    const float cb = t.C[2 * j + 1] + u * (t.C[2 * j + 3] - t.C[2 * j + 1]);
    const float da = aT - ca, db = bT - cb;
    // A weighted distance in which a* counts more than b*, with a mixed term. A difference of 10
    // in a* alone gives sqrt(0.5316) = 0.73.
    const float dist = sqrtf(0.005316f * da * da + 0.00371f * da * db + 0.001997f * db * db);
    if (dist > 0.1f && dist < 2.0f) {
        // ca1, cb1 is the point on the way to the pixel at distance 0.1 from the reference. Only
        // the part beyond it shrinks. At consistency level 100 and distance 0.73, omega is about
        // 0.33; at level 0 it is 1 and nothing is pulled.
        const float step = 0.1f / dist;
        const float ca1 = ca + da * step, cb1 = cb + db * step;
        const float omega = pull.beta + pull.alpha * (dist - 0.1f);
        aT = ca1 + omega * (aT - ca1);
        bT = cb1 + omega * (bT - cb1);
    }
    *pa = clampf(*pa + (m * kInv255) * (aT - *pa), -128.0f, 127.0f);
    *pb = clampf(*pb + (m * kInv255) * (bT - *pb), -128.0f, 127.0f);
}

// Four pixels of colourPixel at once, the same operations in the same order; lanes whose mask value
// is 0 keep their colour. t: tables of each lane's face, beta, alpha: its pull.
void colourPixels4(const ColourTables* const t[4], float32x4_t beta, float32x4_t alpha, const uint8_t m8[4],
                   const float* pl, float* pa, float* pb) {
    const float32x4_t va = vld1q_f32(pa), vb = vld1q_f32(pb), vL = vld1q_f32(pl);
    // Rounds toward minus infinity, like floorf in abTable.
    const float32x4_t fa = vrndmq_f32(va), fb = vrndmq_f32(vb);
    const int32x4_t lo = vdupq_n_s32(0);
    const int32x4_t ia = vminq_s32(vmaxq_s32(vaddq_s32(vcvtq_s32_f32(fa), vdupq_n_s32(128)), lo), vdupq_n_s32(255));
    const int32x4_t ib = vminq_s32(vmaxq_s32(vaddq_s32(vcvtq_s32_f32(fb), vdupq_n_s32(128)), lo), vdupq_n_s32(255));
    const int32x4_t tL = vcvtq_s32_f32(vL);
    // Doubled because C holds two floats per lightness.
    const int32x4_t jl = vshlq_n_s32(vminq_s32(vmaxq_s32(tL, lo), vdupq_n_s32(100)), 1);
    float32x4_t a0, a1, b0, b1, c0, c1, d0, d1;
    pairs4(t[0]->A + vgetq_lane_s32(ia, 0), t[1]->A + vgetq_lane_s32(ia, 1), t[2]->A + vgetq_lane_s32(ia, 2),
           t[3]->A + vgetq_lane_s32(ia, 3), &a0, &a1);
    pairs4(t[0]->B + vgetq_lane_s32(ib, 0), t[1]->B + vgetq_lane_s32(ib, 1), t[2]->B + vgetq_lane_s32(ib, 2),
           t[3]->B + vgetq_lane_s32(ib, 3), &b0, &b1);
    // C at 2j, 2j + 1 (a*, b* at j) and 2j + 2, 2j + 3 (at j + 1).
    const float* q0 = t[0]->C + vgetq_lane_s32(jl, 0);
    const float* q1 = t[1]->C + vgetq_lane_s32(jl, 1);
    const float* q2 = t[2]->C + vgetq_lane_s32(jl, 2);
    const float* q3 = t[3]->C + vgetq_lane_s32(jl, 3);
    pairs4(q0, q1, q2, q3, &c0, &d0);
    pairs4(q0 + 2, q1 + 2, q2 + 2, q3 + 2, &c1, &d1);
    float32x4_t aT = vaddq_f32(a0, vmulq_f32(vsubq_f32(va, fa), vsubq_f32(a1, a0)));
    float32x4_t bT = vaddq_f32(b0, vmulq_f32(vsubq_f32(vb, fb), vsubq_f32(b1, b0)));
    const float32x4_t u = vsubq_f32(vL, vcvtq_f32_s32(tL));
    const float32x4_t ca = vaddq_f32(c0, vmulq_f32(u, vsubq_f32(c1, c0)));
    const float32x4_t cb = vaddq_f32(d0, vmulq_f32(u, vsubq_f32(d1, d0)));
    const float32x4_t da = vsubq_f32(aT, ca), db = vsubq_f32(bT, cb);
    const float32x4_t q = vaddq_f32(vaddq_f32(vmulq_f32(vmulq_f32(vdupq_n_f32(0.005316f), da), da),
                                              vmulq_f32(vmulq_f32(vdupq_n_f32(0.00371f), da), db)),
                                    vmulq_f32(vmulq_f32(vdupq_n_f32(0.001997f), db), db));
    const float32x4_t dist = vsqrtq_f32(q);
    const uint32x4_t near = vandq_u32(vcgtq_f32(dist, vdupq_n_f32(0.1f)), vcltq_f32(dist, vdupq_n_f32(2.0f)));
    const float32x4_t tenth = vdupq_n_f32(0.1f);
    // A lane at distance 0 divides by zero here. Its result is dropped by the selects, as near is
    // false for it.
    const float32x4_t step = vdivq_f32(tenth, dist);
    const float32x4_t ca1 = vaddq_f32(ca, vmulq_f32(da, step));
    const float32x4_t cb1 = vaddq_f32(cb, vmulq_f32(db, step));
    const float32x4_t omega = vaddq_f32(beta, vmulq_f32(alpha, vsubq_f32(dist, tenth)));
    aT = vbslq_f32(near, vaddq_f32(ca1, vmulq_f32(omega, vsubq_f32(aT, ca1))), aT);
    bT = vbslq_f32(near, vaddq_f32(cb1, vmulq_f32(omega, vsubq_f32(bT, cb1))), bT);
    const float32x4_t vm = u8x4f(m8);
    const float32x4_t w = vmulq_f32(vm, vdupq_n_f32(kInv255));
    const float32x4_t lo128 = vdupq_n_f32(-128.0f), hi127 = vdupq_n_f32(127.0f);
    auto clamp = [&](float32x4_t v) {
        v = vbslq_f32(vcltq_f32(v, lo128), lo128, v);
        return vbslq_f32(vcltq_f32(hi127, v), hi127, v);
    };
    // Lanes with mask 0 are written back bit for bit, without the clamp, just as the scalar loop
    // skips them.
    const uint32x4_t on = vcgtq_f32(vm, vdupq_n_f32(0.0f));
    vst1q_f32(pa, vbslq_f32(on, clamp(vaddq_f32(va, vmulq_f32(w, vsubq_f32(aT, va)))), va));
    vst1q_f32(pb, vbslq_f32(on, clamp(vaddq_f32(vb, vmulq_f32(w, vsubq_f32(bT, vb)))), vb));
}

}  // namespace

// Moves a* and b* toward each face's target and reads L only for the reference colour. Mask A is
// needed only when more than one face is in use.
int TORVLAB_ImgTuneL_opt(TORVLAB_Handle* h, VMaskF32* L, VMaskF32* a, VMaskF32* b, const int32_t* rect) {
    int res = V_OK;
    // Worked out before the null checks because they depend on it, hence the separate value for a
    // null handle.
    const int32_t F = h != nullptr ? faceCount(h) : 1;
    if (h == nullptr || planesNull(L, a, b) || h->pParam == nullptr || h->pFaceStat == nullptr ||
        h->pWorkMask == nullptr || h->pWorkMask->data == nullptr ||
        (F > 1 && (h->pApplyMaskA == nullptr || h->pApplyMaskA->data == nullptr))) {
        res = V_ERR_NULL;
    } else if (planesBad(L, a, b) || maskBad(h->pWorkMask) || (F > 1 && maskBad(h->pApplyMaskA)) || rectBad(rect)) {
        res = V_ERR_PARAM;
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("TORVLAB_ImgTuneL_opt", res);
        return res;
    }
    if (h->pParam->i32Enable != 1) return V_OK;
    bool any = false;
    // One face with a colour or consistency level is enough to run the pass for all.
    for (int32_t f = 0; f < F; ++f) any = any || h->pParam[f].i32ColorLevel != 0 || h->pParam[f].i32ConsistLevel != 0;
    if (!any) return V_OK;
    ColourTables* t = static_cast<ColourTables*>(VMemAlloc(nullptr, kLabFaces * sizeof(ColourTables)));
    if (t == nullptr) {
        VLOG_ALLOC(kLabFaces * sizeof(ColourTables) / sizeof(float));
        return V_ERR_NOMEM;
    }
    const VMask* wm = h->pWorkMask;
    Axis wx, wy, ax{0, 0, 1}, ay{0, 0, 1};
    axes(wm->width, wm->height, L->width, L->height, rect, true, &wx, &wy);
    const VMask* mA = F > 1 ? h->pApplyMaskA : nullptr;
    if (mA != nullptr) axes(mA->width, mA->height, L->width, L->height, rect, false, &ax, &ay);
    int16_t* cw = columnTable(wx, L->width, 1);
    int16_t* ca = mA != nullptr ? columnTable(ax, L->width, 1) : nullptr;
    if (cw == nullptr || (mA != nullptr && ca == nullptr)) {
        VLOG_ALLOC(L->width);
        VMemFree(nullptr, t);
        VMemFree(nullptr, cw);
        VMemFree(nullptr, ca);
        return V_ERR_NOMEM;
    }
    Pull pull[kLabFaces];
    for (int32_t f = 0; f < F; ++f) buildColourTables(h, f, &t[f], &pull[f]);
    // With a single face every lane points to the first table set, which spares the lookup per
    // lane.
    const ColourTables* const one[4] = {t, t, t, t};
    const float32x4_t beta0 = vdupq_n_f32(pull[0].beta), alpha0 = vdupq_n_f32(pull[0].alpha);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < L->height; ++y) {
        const float* pl = L->data + static_cast<int64_t>(y) * L->pitch;
        float* pa = a->data + static_cast<int64_t>(y) * a->pitch;
        float* pb = b->data + static_cast<int64_t>(y) * b->pitch;
        const uint8_t* rw = wm->data + wy.at(y) * wm->pitch;
        const uint8_t* ra = mA != nullptr ? mA->data + ay.at(y) * mA->pitch : nullptr;
        int32_t x = 0;
        if (neon) {
            for (; x + 8 <= L->width; x += 8) {
                uint8_t m8[8], a8[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                gatherWindow8(cw + x, rw, wm->width, m8);
                // Looks at eight mask bytes as one word, so stretches outside the mask cost a
                // single test.
                uint64_t any;
                memcpy(&any, m8, 8);
                if (any == 0) continue;  // mask 0 keeps every colour
                if (ra == nullptr) {
                    // One face: its tables and pull in every lane.
                    colourPixels4(one, beta0, alpha0, m8, pl + x, pa + x, pb + x);
                    colourPixels4(one, beta0, alpha0, m8 + 4, pl + x + 4, pa + x + 4, pb + x + 4);
                    continue;
                }
                gatherWindow8(ca + x, ra, mA->width, a8);
                for (int32_t half = 0; half < 8; half += 4) {
                    const ColourTables* tk[4];
                    float be[4], al[4];
                    for (int32_t k = 0; k < 4; ++k) {
                        // The same face rule as in the scalar loop. Tables and pull have to come
                        // from the same index.
                        const int32_t f = std::min(a8[half + k] >> 6, F - 1);
                        tk[k] = &t[f];
                        be[k] = pull[f].beta;
                        al[k] = pull[f].alpha;
                    }
                    colourPixels4(tk, vld1q_f32(be), vld1q_f32(al), m8 + half, pl + x + half, pa + x + half,
                                  pb + x + half);
                }
            }
        }
        for (; x < L->width; ++x) {
            const uint8_t m = rw[cw[x]];
            if (m == 0) continue;
            // Without mask A there is only face 0.
            const int32_t f = ra != nullptr ? std::min(ra[ca[x]] >> 6, F - 1) : 0;
            colourPixel(t[f], pull[f], m, pl[x], &pa[x], &pb[x]);
        }
    }
    VMemFree(nullptr, t);
    VMemFree(nullptr, cw);
    VMemFree(nullptr, ca);
    return V_OK;
}
