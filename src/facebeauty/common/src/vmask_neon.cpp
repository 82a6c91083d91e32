// Box smoothing of 8-bit masks: the sliding-window smoothing with fixed-point division, and the
// guided variant over an integral image with the reciprocal estimate.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "facebeauty/varm_estimate.h"
#include "facebeauty/vmask.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"

namespace {

inline const uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }
inline uint8_t* rowOf(VMask* m, int64_t y) { return m->data + y * m->pitch; }

// Adding half the area rounds to the nearest value, halves up: sum 7 over area 2 gives 4.
inline uint8_t exactMean(uint32_t sum, uint32_t area) { return static_cast<uint8_t>((sum + area / 2) / area); }

// Interior blocks: (D * m + 2^30) >> 31 clamped, D the window sum.
void interiorBlock_C(const uint32_t* P, int32_t x, int32_t r, int32_t m, uint8_t* out) {
    for (int32_t k = 0; k < 8; ++k) {
        // P holds running sums modulo 2^32. The difference of two entries is the sum over the
        // columns x + k - r to x + k + r even if the entries themselves have wrapped.
        const int64_t D = static_cast<int32_t>(P[x + k + r + 1] - P[x + k - r]);
        const int64_t v = (D * m + (int64_t{1} << 30)) >> 31;
        out[x + k] = static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(v, 0), 255));
    }
}

void interiorBlock_NEON(const uint32_t* P, int32_t x, int32_t r, int32_t m, uint8_t* out) {
    const int32x4_t vm = vdupq_n_s32(m);
    const uint32_t* hi = P + x + r + 1;
    const uint32_t* lo = P + x - r;
    const int32x4_t d0 = vreinterpretq_s32_u32(vsubq_u32(vld1q_u32(hi), vld1q_u32(lo)));
    const int32x4_t d1 = vreinterpretq_s32_u32(vsubq_u32(vld1q_u32(hi + 4), vld1q_u32(lo + 4)));
    // The rounding doubling multiply computes (2 * d * m + 2^31) >> 32, the same as the scalar (d
    // * m + 2^30) >> 31. Its one saturating case needs both factors at the minimum, and m is
    // positive.
    const int32x4_t v0 = vqrdmulhq_s32(d0, vm);
    const int32x4_t v1 = vqrdmulhq_s32(d1, vm);
    // The two saturating narrows together do the scalar clamp to 0..255.
    const uint16x8_t n = vcombine_u16(vqmovun_s32(v0), vqmovun_s32(v1));
    vst1_u8(out + x, vqmovn_u16(n));
}

// P[x + 1] += sign * (prefix of row add minus prefix of row sub); either may be null.
void slide(uint32_t* P, const uint8_t* add, const uint8_t* sub, int32_t w) {
    int32_t run = 0;
    for (int32_t x = 0; x < w; ++x) {
        run += (add ? add[x] : 0) - (sub ? sub[x] : 0);
        // run may be negative when the leaving row is brighter. The unsigned addition still works
        // out: add 3 and sub 5 give -2, and adding 2^32 - 2 lowers the entry by 2. P[0] is not
        // touched and stays 0.
        P[x + 1] += static_cast<uint32_t>(run);
    }
}

// Smooths with a single line of state: P[x] is the sum of columns 0 to x - 1 over the rows now in
// the window. A pixel then costs one subtraction and one division whatever the radius, and moving
// down a row costs one call of slide.
int boxSmooth(void* mem, const VMask* src, VMask* dst, int32_t r, int32_t mode) {
    if (src == nullptr || dst == nullptr || r < 1) return V_ERR_NULL;
    if (src == dst) return V_ERR_REFUSED;
    if (src->width != dst->width || src->height != dst->height) return V_ERR_PARAM;
    const int32_t W = src->width, H = src->height;
    const int64_t K = 2 * static_cast<int64_t>(r) + 1;
    // K < H means that rows 0 to r exist for the first window, and K <= W that the window fits
    // between the left and right borders.
    if (mode < 0 || mode > 1 || K > W || K >= H) return V_ERR_REFUSED;
    if (src->data == nullptr || dst->data == nullptr) return V_ERR_NULL;
    const int64_t entries = static_cast<int64_t>(W) + 32;
    uint32_t* P = entries > 0 ? static_cast<uint32_t*>(VMemAlloc(mem, 4 * entries)) : nullptr;
    if (P == nullptr) {
        VLOG_ALLOC(entries);
        return V_ERR_NOMEM;
    }
    memset(P, 0, static_cast<size_t>(4 * entries));
    // Loads the window of row 0, which reaches down to row r. It builds on the zeroed P.
    for (int32_t y = 0; y <= r; ++y) slide(P, rowOf(src, y), nullptr, W);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < H; ++y) {
        // The window is cut at the top and bottom: with H = 10 and r = 2, rows 0 and 9 average
        // over 3 rows and row 5 over 5.
        const int32_t n = std::min(y + r + 1, H) - std::max(y - r, 0);
        uint8_t* out = rowOf(dst, y);
        // For columns near the sides the window is cut too, so the mean is taken over the pixels
        // really inside.
        auto exact = [&](int32_t x) {
            const int32_t a = std::max(x - r, 0), b = std::min(x + r + 1, W);
            out[x] = exactMean(P[b] - P[a], static_cast<uint32_t>((b - a) * n));
        };
        int32_t x = 0;
        for (; x < r; ++x) exact(x);
        const int32_t N = static_cast<int32_t>(K) * n;
        // The reciprocal of the window area scaled by 2^31. For a 3x3 window N is 9 and m is
        // 238609296 after float rounding, so a sum of 900 gives 100. N is at least 6 here, so m
        // fits an int32_t.
        const int32_t m = static_cast<int32_t>(2147483648.0f / static_cast<float>(N));
        // The last pixel of a block must still have its full window on the right. With W = 20 and
        // r = 2 the blocks start at 2 and 10 and cover columns 2 to 17, leaving 18 and 19 to the
        // exact rule.
        for (; x < W - r - 7; x += 8) {
            if (neon) {
                interiorBlock_NEON(P, x, r, m, out);
            } else {
                interiorBlock_C(P, x, r, m, out);
            }
        }
        for (; x < W; ++x) exact(x);
        const uint8_t* sub = y - r >= 0 ? rowOf(src, y - r) : nullptr;
        const uint8_t* add = y + r + 1 < H ? rowOf(src, y + r + 1) : nullptr;
        // Moves the window from row y to y + 1: row y - r leaves and row y + r + 1 enters. Rows of
        // src above y are still read here, so dst must not share its pixels.
        if (sub || add) slide(P, add, sub, W);
    }
    VMemFree(mem, P);
    return V_OK;
}

}  // namespace

int VBlkSmooth(void* mem, const VMask* src, VMask* dst, int32_t r, int32_t mode) {
    return VBlkSmooth_opt(mem, src, dst, r, mode);
}

int VBlkSmooth_opt(void* mem, const VMask* src, VMask* dst, int32_t r, int32_t mode) {
    // Records sharing their pixels are smoothed in place too: the window reads rows already written.
    const bool inPlace = src != nullptr && dst != nullptr && (src == dst || (src->data != nullptr && src->data == dst->data));
    // Null records count as not in place and go to boxSmooth, which reports them.
    if (!inPlace) return boxSmooth(mem, src, dst, r, mode);
    // The record must start empty, because VMaskCreate refuses one that already has data and
    // VMaskFree is also called on the failure path.
    VMask tmp = {nullptr, 0, 0, 0};
    int res = VMaskCreate(mem, &tmp, src->width, src->height);
    if (res == V_OK) res = VMaskCopy(src, &tmp);
    if (res != V_OK) {
        VLOG_FAIL_NAME("VBlkSmooth_opt", res);
        VMaskFree(mem, &tmp);
        return res;
    }
    res = boxSmooth(mem, &tmp, dst, r, mode);
    VMaskFree(mem, &tmp);
    return res;
}

namespace {

// Four columns from x with the reciprocal estimate and one Newton step.
void guidedGroup_C(const uint32_t* iTop, const uint32_t* iBot, int32_t x, int32_t r, float N, uint32_t half,
                   uint8_t* out) {
    const float e = fbtk::armRecipEstimate(N);
    // The reciprocal is an estimate refined once, not an exact quotient, so a result can differ
    // from exactMean. Replacing it with a plain division could change output bytes and must be
    // done in both group functions.
    const float recip = e * fbtk::armRecipStep(N, e);
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t a = x + k - r, b = x + k + r + 1;
        // Four corners of the integral image give the window sum, and wrapping in between cancels
        // out. half is N / 2, so the truncation below rounds: for N = 9 a sum of 900 becomes 904,
        // about 100.4, stored as 100.
        const uint32_t S = iBot[b] - iBot[a] - iTop[b] + iTop[a] + half;
        const float v = recip * static_cast<float>(S);
        out[x + k] = static_cast<uint8_t>(std::min(static_cast<uint32_t>(v), 255u));
    }
}

void guidedGroup_NEON(const uint32_t* iTop, const uint32_t* iBot, int32_t x, int32_t r, float N, uint32_t half,
                      uint8_t* out) {
    const float32x4_t vn = vdupq_n_f32(N);
    const float32x4_t e = fbtk::vrecpeqArm(vn);
    const float32x4_t recip = vmulq_f32(e, fbtk::vrecpsqArm(vn, e));
    const int32_t a = x - r, b = x + r + 1;
    uint32x4_t S = vsubq_u32(vld1q_u32(iBot + b), vld1q_u32(iBot + a));
    S = vaddq_u32(vsubq_u32(S, vld1q_u32(iTop + b)), vld1q_u32(iTop + a));
    S = vaddq_u32(S, vdupq_n_u32(half));
    const uint32x4_t v = vcvtq_u32_f32(vmulq_f32(recip, vcvtq_f32_u32(S)));
    const uint16x4_t n16 = vqmovn_u32(v);
    uint8_t tmp[8];
    vst1_u8(tmp, vqmovn_u16(vcombine_u16(n16, n16)));
    // The vector store writes eight bytes, so it goes to a buffer and four are copied. The pixels
    // after the group may belong to a skipped group and must keep their value.
    memcpy(out + x, tmp, 4);
}

}  // namespace

// Smooths src into dst only where guide asks for it; elsewhere dst keeps its old content, so the
// caller should fill it beforehand. The integral image makes the cost independent of the radius.
// The vertical offset is added to the source row before it is scaled to a guide row.
int VBlkSmooth_neon_ext(void* mem, const VMask* src, const VMask* guide, const int32_t* offset, VMask* dst,
                        int32_t r) {
    if (r < 1 || src == nullptr || guide == nullptr || offset == nullptr || dst == nullptr) return V_ERR_NULL;
    if (dst->width != src->width || dst->height != src->height) return V_ERR_PARAM;
    if (src->data == nullptr || guide->data == nullptr || dst->data == nullptr) return V_ERR_NULL;
    const int32_t W = src->width, H = src->height;
    if (W < 1 || H < 1) return V_OK;
    const int64_t q = static_cast<int64_t>(guide->width) * 256 / W;
    // Guides half as wide, wider than the source or narrower than 1/256 are not served.
    if (q < 1) return V_OK;
    // q is the guide's width in 1/256 of the source width and j its rounded base-2 logarithm. A
    // guide 180 wide for a source 720 wide gives q = 64 and j = 6, so source column x reads guide
    // column x / 4. With j = 8 the columns match one to one.
    const int32_t j = static_cast<int32_t>(std::log(static_cast<double>(q)) / std::log(2.0) + 0.5);
    if (j == 7 || j > 8) return V_OK;
    // The extra row and column let a window that starts at row or column 0 use the same
    // four-corner formula.
    const int64_t count = static_cast<int64_t>(W + 1) * (H + 1);
    uint32_t* I = count > 0 ? static_cast<uint32_t*>(VMemAlloc(mem, 4 * count)) : nullptr;
    if (I == nullptr) {
        VLOG_ALLOC(count);
        return V_ERR_NOMEM;
    }
    const int32_t stride = W + 1;
    VMaskIntegral(src, I, stride);
    const int32_t oy = offset[1];
    const int32_t K = 2 * r + 1;
    // Groups need the whole window on their left: never start them left of column r.
    const int32_t groupStart = std::max((r + 1) & ~3, r);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < H; ++y) {
        const int32_t top = std::max(y - r, 0), bottom = std::min(y + r + 1, H);
        const int32_t n = bottom - top;
        const uint32_t* iTop = I + static_cast<int64_t>(top) * stride;
        const uint32_t* iBot = I + static_cast<int64_t>(bottom) * stride;
        const int32_t gy = j == 8 ? oy + y : static_cast<int32_t>((static_cast<int64_t>(oy + y) << j) >> 8);
        const uint8_t* g = rowOf(guide, gy);
        auto guideAt = [&](int32_t x) -> uint8_t {
            return j == 8 ? g[x] : g[(static_cast<int64_t>(x) << j) >> 8];
        };
        uint8_t* out = rowOf(dst, y);
        auto exact = [&](int32_t x) {
            // Near the borders each pixel obeys its own guide sample.
            if (guideAt(x) == 0) return;
            const int32_t a = std::max(x - r, 0), b = std::min(x + r + 1, W);
            const uint32_t S = iBot[b] - iBot[a] - iTop[b] + iTop[a];
            out[x] = exactMean(S, static_cast<uint32_t>((b - a) * n));
        };
        int32_t x = 0;
        for (; x < groupStart && x < W; ++x) exact(x);
        const uint32_t N = static_cast<uint32_t>(n * K);
        // With W = 20 and r = 3, groups start at 4 and 8, and the columns from 12 on are handled
        // one by one. The whole window of a group is inside the row, so N is the same for its four
        // pixels.
        for (; x < W - r - 5; x += 4) {
            bool pass;
            if (j == 8) {
                uint64_t eight;
                // At equal scale a group is smoothed if any of the eight guide bytes from x on is
                // set, so it can also write pixels whose own guide byte is 0. With a smaller guide
                // the sample of the group's first pixel decides for all four.
                memcpy(&eight, g + x, 8);
                pass = eight != 0;
            } else {
                pass = guideAt(x) != 0;
            }
            if (!pass) continue;
            if (neon) {
                guidedGroup_NEON(iTop, iBot, x, r, static_cast<float>(N), N / 2, out);
            } else {
                guidedGroup_C(iTop, iBot, x, r, static_cast<float>(N), N / 2, out);
            }
        }
        for (; x < W; ++x) exact(x);
    }
    VMemFree(mem, I);
    return V_OK;
}
