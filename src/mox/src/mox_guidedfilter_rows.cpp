// Row kernels of the guided filter: box means with mirrored borders, coefficients, the output rule
// with its dither table, and the fused x4 upscale.
#define MOX_LOG_SRC "src/imgproc/mox_guidedfilter"

#include <vector>

#include "mox/mox_guidedfilter.h"
#include "mox/mox_image.h"
#include "mox_window_sum.h"

namespace {

using mox::window::ProductRow;
using mox::window::RowRule;
using mox::window::U8Row;

// Fixed pseudo-random order: every value 0..127 exactly 2^14 times, shuffled with a seeded
// splitmix64 stream, so the table is the same in every process and build.
std::vector<uint8_t> makeDitherTable() {
    std::vector<uint8_t> t(kMoxGuidedDitherTableSize);
    for (int32_t i = 0; i < kMoxGuidedDitherTableSize; ++i) {
        // The size is a multiple of 128, so the low seven bits give equal counts; the shuffle
        // below only swaps entries and keeps them equal.
        t[i] = static_cast<uint8_t>(i & 127);
    }
    uint64_t state = 0x6d6f78676669ull;
    auto next = [&state]() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    // Fisher-Yates from the top down: j is drawn from 0..i, both included. The number and order of
    // the draws fix the table, so changing either changes every dithered image.
    for (int32_t i = kMoxGuidedDitherTableSize - 1; i > 0; --i) {
        const int32_t j = static_cast<int32_t>(next() % static_cast<uint64_t>(i + 1));
        std::swap(t[i], t[j]);
    }
    return t;
}

// Strides are in bytes, so the offset is added before the cast to T. T carries the const for rows
// that are only read.
template <typename T>
T* rowOf(const VImage* img, int32_t y) {
    return reinterpret_cast<T*>(img->data[0] + static_cast<intptr_t>(y) * img->stride[0]);
}

// floor(2^22 / n^2).
uint32_t boxReciprocal(int32_t r) {
    // A window sum times this value, shifted right by 15, is the mean with 7 fractional bits (22 -
    // 15). For r = 1 it is 4194304 / 9 = 466033; nine samples of 255 sum to 2295 and give 32640 =
    // 255 * 128.
    const uint64_t n = 2 * static_cast<uint64_t>(r) + 1;
    return static_cast<uint32_t>((uint64_t{1} << 22) / (n * n));
}

// Window sums of samples up to maxSample must stay below 2^32 to be read back exactly.
bool windowFits(int32_t r, int64_t maxSample) {
    // For products of two bytes (maxSample 65025) the largest side is 257, since 257 * 257 * 65025
    // = 4294836225 is just below 2^32; so r may reach 128 there.
    const int64_t n = 2 * static_cast<int64_t>(r) + 1;
    return n * n * maxSample < (int64_t{1} << 32);
}

// Shared size rules of both box means.
bool boxSizeOk(const VImage* src, int32_t r, int32_t rowStart, int32_t rowEnd) {
    // Widened to 64 bits so that a huge r cannot overflow before it is rejected. The row range
    // must hold more rows than the window: r = 4 has side 9 and needs at least 10 rows.
    const int64_t side = 2 * static_cast<int64_t>(r) + 1;
    return r >= 0 && src->width >= 32 && rowEnd - rowStart > side && static_cast<int64_t>(src->width) >= side &&
           src->height >= 24;
}

// dst = (S*d + 2^14) >> 15 of the window sums of one row.
void meanRowU16(const uint32_t* acc, uint16_t* dst, int32_t width, int32_t n, uint32_t d) {
    // acc[x + n] - acc[x] is the window sum of pixel x; unsigned subtraction gives it even if the
    // running values have wrapped. For byte samples S * d is at most 255 * 2^22, so the 32-bit
    // products of the vector path do not overflow.
    int32_t x = 0;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        for (; x + 8 <= width; x += 8) {
            const uint32x4_t lo = vsubq_u32(vld1q_u32(acc + x + n), vld1q_u32(acc + x));
            const uint32x4_t hi = vsubq_u32(vld1q_u32(acc + x + 4 + n), vld1q_u32(acc + x + 4));
            vst1q_u16(dst + x, vcombine_u16(vqmovn_u32(vrshrq_n_u32(vmulq_n_u32(lo, d), 15)),
                                            vqmovn_u32(vrshrq_n_u32(vmulq_n_u32(hi, d), 15))));
        }
    }  // NEON
    for (; x < width; ++x) {
        const uint64_t v = (static_cast<uint64_t>(acc[x + n] - acc[x]) * d + 16384) >> 15;
        dst[x] = static_cast<uint16_t>(v > 65535 ? 65535 : v);
    }
}

// dst = (S*(d << 7) + 2^21) >> 22, the same value as (S*d + 2^14) >> 15, in 64-bit products.
void meanRowU32(const uint32_t* acc, uint32_t* dst, int32_t width, int32_t n, uint32_t d) {
    // Sums of byte products times d can reach 65025 * 2^22, beyond 32 bits, hence the widening
    // multiply. The shifted result is at most 65025 * 128 and fits the 32-bit lane again.
    int32_t x = 0;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        for (; x + 4 <= width; x += 4) {
            const uint32x4_t s = vsubq_u32(vld1q_u32(acc + x + n), vld1q_u32(acc + x));
            const uint32x2_t lo = vrshrn_n_u64(vmull_n_u32(vget_low_u32(s), d), 15);
            const uint32x2_t hi = vrshrn_n_u64(vmull_n_u32(vget_high_u32(s), d), 15);
            vst1q_u32(dst + x, vcombine_u32(lo, hi));
        }
    }  // NEON
    const uint64_t d7 = static_cast<uint64_t>(d) << 7;
    for (; x < width; ++x) {
        dst[x] = static_cast<uint32_t>((static_cast<uint64_t>(acc[x + n] - acc[x]) * d7 + (1u << 21)) >> 22);
    }
}

// Clamps before the cast, because converting a float outside the integer range is undefined. The
// cast truncates toward zero, as vcvtq_s32_f32 does, so rounding is left to the 0.5 the callers
// add.
inline int16_t saturate16(float v) {
    v = v < -32768.f ? -32768.f : (v > 32767.f ? 32767.f : v);
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

// One pixel of the coefficients; the same float operations as the 4-lane path.
inline void coefficients(int32_t mI, int32_t mP, int32_t cII, int32_t cIp, float epsTerm, int16_t* aOut,
                         int16_t* bOut) {
    // Means carry 7 fractional bits and their product 14; the rounded shift by 7 brings it back to
    // the scale of cII. A mean of 100 is 12800, and 12800 * 12800 >> 7 = 1280000 = 10000 * 128.
    const int32_t var = cII - ((mI * mI + 64) >> 7);
    const int32_t cov = cIp - ((mI * mP + 64) >> 7);
    float den = epsTerm + static_cast<float>(var);
    // Written as a negation so that NaN also ends up as 1.
    if (!(den >= 1.f)) {
        den = 1.f;
    }
    // a is stored in 1/2048 and b in 1/16 units. A flat guide has cov = 0, so a = 0, and an input
    // mean of 100 (mP = 12800) gives b = 12800 * 2048 / 16384 = 1600 = 100 * 16.
    const float a = static_cast<float>(cov) * 2048.f / den;
    const float b = (static_cast<float>(mP) * 2048.f - a * static_cast<float>(mI)) * (1.f / 16384.f);
    *aOut = saturate16(a + 0.5f);
    *bOut = saturate16(b + 0.5f);
}

// Four-lane form of saturate16: clamp first, then truncate, so the narrowing move cannot drop
// significant bits.
inline int16x4_t saturate16x4(float32x4_t v) {
    v = vminq_f32(vmaxq_f32(v, vdupq_n_f32(-32768.f)), vdupq_n_f32(32767.f));
    return vmovn_s32(vcvtq_s32_f32(v));
}

inline uint8_t applyOne(int32_t a, int32_t b, int32_t i, int32_t t) {
    // Both terms are brought to 15 fractional bits: b from 4 by 2048, a from 11 by 16. With a =
    // 2048 (1.0), b = 0 and i = 100 the sum is 3276800 and the shift gives 100. t is the rounding
    // term at the same scale, 16384 being one half.
    const int32_t q = (b * 2048 + (a * i) * 16 + t) >> 15;
    return static_cast<uint8_t>(q < 0 ? 0 : (q > 255 ? 255 : q));
}

// (v >> 3) + ((v >> 2) & 1): division by 8 rounding half up, saturated to 16 bits.
inline int32_t round8(int32_t v) {
    // 12 gives 1 + 1 = 2 and 11 gives 1. Halves go up for negative values too: -12 gives -2 + 1 =
    // -1.
    const int32_t r = (v >> 3) + ((v >> 2) & 1);
    return r < -32768 ? -32768 : (r > 32767 ? 32767 : r);
}

// Horizontal x4 sample of output column X (-2 .. 4*sw+1) of a sub-sampled row.
inline int32_t horizontalX4(const int16_t* s, int32_t sw, int32_t X) {
    static const int32_t kLeft[4] = {7, 5, 3, 1};
    // Weights are eighths between samples j - 1 and j. Column 2 has j = 1 and q = 0, so it takes
    // 7/8 of sample 0 and 1/8 of sample 1; column 5 takes 1/8 and 7/8. The offset of 2 keeps the
    // shifted value non-negative from X = -2 on.
    const int32_t j = (X + 2) >> 2;
    const int32_t q = (X + 2) & 3;
    // At both ends the missing neighbour is replaced by the edge sample, so the outer columns
    // repeat it.
    const int32_t left = s[j - 1 < 0 ? 0 : j - 1];
    const int32_t right = s[j > sw - 1 ? sw - 1 : j];
    return round8(kLeft[q] * left + (8 - kLeft[q]) * right);
}

}  // namespace

// Built on the first call; the language makes concurrent first callers wait for that one
// construction. The vector is never changed afterwards, so the pointer stays valid for later rows.
const uint8_t* moxGuidedDitherTable() {
    static const std::vector<uint8_t> table = makeDitherTable();
    return table.data();
}

// Window 0 is read as acc[n] - acc[0], so the base entry is set to zero before the row is added.
void rowBoxSumMirror(uint32_t* acc, const uint8_t* row, int32_t width, int32_t r) {
    acc[0] = 0;
    mox::window::addRow(acc, U8Row{row}, width, r, true);
}

// Writes window means with 7 fractional bits into 16-bit samples, at most 32640. A null argument
// or bad row range yields MOX_ERR_PARAM, while mismatched formats or sizes yield
// MOX_ERR_UNSUPPORTED here.
int moxGuidedFilterBoxMean(const VImage* src, VImage* dst, int32_t r, int32_t rowStart, int32_t rowEnd) {
    if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr ||
        moxCheckRowRange(static_cast<int32_t>(src->height), rowStart, rowEnd) != MOX_OK) {
        return MOX_ERR_PARAM;
    }
    if (!boxSizeOk(src, r, rowStart, rowEnd) || src->format != kVIFormatGray || dst->format != kVIFormatGrayU16 ||
        dst->width != src->width || dst->height != src->height || !windowFits(r, 255)) {
        return MOX_ERR_UNSUPPORTED;
    }
    const int32_t width = static_cast<int32_t>(src->width);
    // The kernels read up to acc[width + 2 * r], one entry more than the first term counts; that
    // entry comes out of the extra 404 bytes.
    uint32_t* acc = static_cast<uint32_t*>(mox::filterAlloc((width + 2 * int64_t{r}) * 4 + 404));
    if (acc == nullptr) {
        return MOX_ERR_NOMEM;
    }
    const int32_t n = 2 * r + 1;
    const uint32_t d = boxReciprocal(r);
    mox::window::runRows(
        acc, width, static_cast<int32_t>(src->height), r, rowStart, rowEnd, true, RowRule::kMirrorRepeatBottom,
        [&](int32_t i) { return U8Row{rowOf<const uint8_t>(src, i)}; },
        [&](int32_t y, const uint32_t* a) { meanRowU16(a, rowOf<uint16_t>(dst, y), width, n, d); });
    moxFreeGuarded(acc);
    return MOX_OK;
}

// Window means of src1 * src2 with 7 fractional bits; passing the same image twice gives the mean
// of squares that moxGuidedCovariance expects as corrII.
int moxGuidedBoxSumProduct(const VImage* src1, const VImage* src2, VImage* dst, int32_t r, int32_t rowStart,
                           int32_t rowEnd) {
    if (src1 == nullptr || src2 == nullptr || dst == nullptr || src1->data[0] == nullptr ||
        src2->data[0] == nullptr || dst->data[0] == nullptr ||
        moxCheckRowRange(static_cast<int32_t>(src1->height), rowStart, rowEnd) != MOX_OK) {
        return MOX_ERR_PARAM;
    }
    // The size test runs before the format test, so a window that is too large reports
    // MOX_ERR_UNSUPPORTED even when the formats are wrong as well.
    if (!boxSizeOk(src1, r, rowStart, rowEnd) || !windowFits(r, 255 * 255)) {
        return MOX_ERR_UNSUPPORTED;
    }
    if (src1->format != kVIFormatGray || src2->format != kVIFormatGray || dst->format != kVIFormatGrayU32 ||
        src2->width != src1->width || src2->height != src1->height || dst->width != src1->width ||
        dst->height != src1->height) {
        return MOX_ERR_PARAM;
    }
    const int32_t width = static_cast<int32_t>(src1->width);
    uint32_t* acc = static_cast<uint32_t*>(mox::filterAlloc((width + 2 * int64_t{r}) * 4 + 404));
    if (acc == nullptr) {
        MOX_LOG_PTR(acc);
        MOX_LOG_RET(MOX_ERR_NOMEM);
        return MOX_ERR_NOMEM;
    }
    const int32_t n = 2 * r + 1;
    const uint32_t d = boxReciprocal(r);
    mox::window::runRows(
        acc, width, static_cast<int32_t>(src1->height), r, rowStart, rowEnd, true, RowRule::kMirrorRepeatBottom,
        [&](int32_t i) { return ProductRow{rowOf<const uint8_t>(src1, i), rowOf<const uint8_t>(src2, i)}; },
        [&](int32_t y, const uint32_t* a) { meanRowU32(a, rowOf<uint32_t>(dst, y), width, n, d); });
    moxFreeGuarded(acc);
    return MOX_OK;
}

// Turns the box means into a and b, row by row; no row depends on another, so disjoint row ranges
// can be computed separately.
void moxGuidedCovariance(const VImage* meanI, const VImage* corrII, const VImage* meanP, const VImage* corrIp,
                         VImage* aOut, VImage* bOut, int32_t width, int32_t variant, int32_t rowStart,
                         int32_t rowEnd, float epsScaled) {
    // With bit 0 set the guide is its own input: covariance equals variance, and meanP and corrIp
    // are not read at all.
    const bool self = (variant & 1) != 0;
    // The variances carry 7 fractional bits, so eps is scaled by 128 to match.
    const float epsTerm = 128.f * epsScaled;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = rowStart; y < rowEnd; ++y) {
        const uint16_t* mi = rowOf<const uint16_t>(meanI, y);
        const uint16_t* mp = rowOf<const uint16_t>(self ? meanI : meanP, y);
        const uint32_t* cii = rowOf<const uint32_t>(corrII, y);
        const uint32_t* cip = rowOf<const uint32_t>(self ? corrII : corrIp, y);
        int16_t* ao = rowOf<int16_t>(aOut, y);
        int16_t* bo = rowOf<int16_t>(bOut, y);
        int32_t x = 0;
        if (neon) {
            const float32x4_t vEps = vdupq_n_f32(epsTerm);
            const float32x4_t one = vdupq_n_f32(1.f);
            const float32x4_t half = vdupq_n_f32(0.5f);
            for (; x + 4 <= width; x += 4) {
                const uint32x4_t vmi = vmovl_u16(vld1_u16(mi + x));
                const uint32x4_t vmp = vmovl_u16(vld1_u16(mp + x));
                const int32x4_t var = vsubq_s32(vreinterpretq_s32_u32(vld1q_u32(cii + x)),
                                                vreinterpretq_s32_u32(vrshrq_n_u32(vmulq_u32(vmi, vmi), 7)));
                const int32x4_t cov = vsubq_s32(vreinterpretq_s32_u32(vld1q_u32(cip + x)),
                                                vreinterpretq_s32_u32(vrshrq_n_u32(vmulq_u32(vmi, vmp), 7)));
                float32x4_t den = vaddq_f32(vEps, vcvtq_f32_s32(var));
                // The comparison is false for NaN lanes, which therefore take 1 just as in
                // coefficients().
                den = vbslq_f32(vcgeq_f32(den, one), den, one);
                const float32x4_t a = vdivq_f32(vmulq_n_f32(vcvtq_f32_s32(cov), 2048.f), den);
                const float32x4_t b = vmulq_n_f32(
                    vsubq_f32(vmulq_n_f32(vcvtq_f32_u32(vmp), 2048.f), vmulq_f32(a, vcvtq_f32_u32(vmi))),
                    1.f / 16384.f);
                vst1_s16(ao + x, saturate16x4(vaddq_f32(a, half)));
                vst1_s16(bo + x, saturate16x4(vaddq_f32(b, half)));
            }
        }  // NEON
        for (; x < width; ++x) {
            coefficients(mi[x], mp[x], static_cast<int32_t>(cii[x]), static_cast<int32_t>(cip[x]), epsTerm, ao + x,
                         bo + x);
        }
    }
}

// y is the row number in the whole output, not in the current range: it selects the dither offset,
// so a row gets the same noise however the rows are split up.
void moxGuidedApplyRow(const int16_t* a, const int16_t* b, const uint8_t* guide, uint8_t* out, int32_t width,
                       int32_t y, int32_t dither) {
    const uint8_t* table = nullptr;
    if (dither != 0) {
        // (y*W) mod (2^21 - W) keeps offset + x below 2^21 for any W below 2^21.
        table = moxGuidedDitherTable() + (y * width) % (kMoxGuidedDitherTableSize - width);
    }
    int32_t x = 0;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        const int32x4_t rounding = vdupq_n_s32(16384);
        for (; x + 8 <= width; x += 8) {
            const int16x8_t va = vld1q_s16(a + x);
            const int16x8_t vb = vld1q_s16(b + x);
            const int16x8_t vi = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(guide + x)));
            int32x4_t tlo = rounding;
            int32x4_t thi = rounding;
            // Table values 0..127 times 256 give thresholds from 0 to 32512, below one whole step
            // of 32768. An exact 100 thus stays 100, while 100.25 becomes 101 for values from 96
            // up, a quarter of the table.
            if (table != nullptr) {
                const uint16x8_t t = vmovl_u8(vld1_u8(table + x));
                tlo = vreinterpretq_s32_u32(vshll_n_u16(vget_low_u16(t), 8));
                thi = vreinterpretq_s32_u32(vshll_n_u16(vget_high_u16(t), 8));
            }
            // Products instead of left shifts: the samples may be negative.
            int32x4_t lo = vaddq_s32(vmull_n_s16(vget_low_s16(vb), 2048),
                                     vmulq_n_s32(vmull_s16(vget_low_s16(va), vget_low_s16(vi)), 16));
            int32x4_t hi = vaddq_s32(vmull_n_s16(vget_high_s16(vb), 2048),
                                     vmulq_n_s32(vmull_s16(vget_high_s16(va), vget_high_s16(vi)), 16));
            lo = vshrq_n_s32(vaddq_s32(lo, tlo), 15);
            hi = vshrq_n_s32(vaddq_s32(hi, thi), 15);
            // The first narrowing turns negatives into 0, the second caps at 255, together the
            // clamp of applyOne.
            vst1_u8(out + x, vqmovn_u16(vcombine_u16(vqmovun_s32(lo), vqmovun_s32(hi))));
        }
    }  // NEON
    for (; x < width; ++x) {
        const int32_t t = table != nullptr ? 256 * table[x] : 16384;
        out[x] = applyOne(a[x], b[x], guide[x], t);
    }
}

// rowStart and rowEnd count sub-sampled rows; row y yields output rows 4 * y to 4 * y + 3. bufA
// and bufB hold just those four rows and are overwritten for each y, so calls running at the same
// time need their own buffers.
void moxGuidedUpScaleApply(const VImage* meanA, const VImage* meanB, VImage* bufA, VImage* bufB,
                           const uint8_t* guide, uint8_t* output, int32_t sh, int32_t sw, int32_t width,
                           int32_t guideStride, int32_t outputStride, int32_t dither, int32_t rowStart,
                           int32_t rowEnd) {
    // Eighths that sum to 8 for each k. Output row k = 0 lies 3/8 of a step above the centre of
    // row y, so it takes 3/8 from the row above and 5/8 from y; k = 3 mirrors this downwards.
    static const int32_t kPrev[4] = {3, 1, 0, 0};  // weight of the row above
    static const int32_t kCur[4] = {5, 7, 7, 5};
    static const int32_t kNext[4] = {0, 0, 1, 3};  // weight of the row below
    // The stride of bufA is used for both buffers, so bufB must have the same one.
    const intptr_t bufStride = bufA->stride[0];
    for (int32_t y = rowStart; y < rowEnd; ++y) {
        const VImage* means[2] = {meanA, meanB};
        VImage* bufs[2] = {bufA, bufB};
        for (int c = 0; c < 2; ++c) {
            const int16_t* sp = rowOf<const int16_t>(means[c], y - 1 < 0 ? 0 : y - 1);
            const int16_t* sc = rowOf<const int16_t>(means[c], y);
            const int16_t* sn = rowOf<const int16_t>(means[c], y + 1 > sh - 1 ? sh - 1 : y + 1);
            // Columns -2 to width + 1 are written, so each buffer row needs two samples of room
            // before its start and two after its end.
            for (int32_t X = -2; X < width + 2; ++X) {
                const int32_t hp = horizontalX4(sp, sw, X);
                const int32_t hc = horizontalX4(sc, sw, X);
                const int32_t hn = horizontalX4(sn, sw, X);
                for (int k = 0; k < 4; ++k) {
                    int16_t* row = reinterpret_cast<int16_t*>(bufs[c]->data[0] + k * bufStride);
                    // The second rounding follows the one in horizontalX4, so doing the vertical
                    // step first could change the low bits. For hp = 0 and hc = 16, row 0 gets 5 *
                    // 16 = 80, which rounds to 10.
                    row[X] = static_cast<int16_t>(round8(kPrev[k] * hp + kCur[k] * hc + kNext[k] * hn));
                }
            }
        }
        // Runs only after both coefficient buffers are filled, since each output pixel needs its a
        // and b together.
        for (int k = 0; k < 4; ++k) {
            const int32_t oy = 4 * y + k;
            moxGuidedApplyRow(reinterpret_cast<const int16_t*>(bufA->data[0] + k * bufStride),
                              reinterpret_cast<const int16_t*>(bufB->data[0] + k * bufStride),
                              guide + static_cast<intptr_t>(oy) * guideStride,
                              output + static_cast<intptr_t>(oy) * outputStride, width, oy, dither);
        }
    }
}
