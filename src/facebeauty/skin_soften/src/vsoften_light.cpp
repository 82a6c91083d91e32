// The coarse-feature light curve: the frame's light points, the light and dark masks of a level, the
// one-sided window means and the curve blend; and the mask-weighted window means it is built on.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "facebeauty/varm_estimate.h"
#include "mox/mox_cpu.h"
#include "skin_soften/vsoften_cf.h"

namespace {

// Flattens local light and dark spots on one luma level by pulling them along tone curves.
// GenLightPoint_blk finds the brightness points from which the caller builds the curves, and
// CFLightCurvePorcess_opt then runs a light pass and a dark pass over the level. Each pass marks
// pixels that differ slightly from their weighted window mean, takes a one-sided mean at the
// marks, and blends towards the curve. The window functions have variants for half-size masks,
// chosen by mask size, and their results are not bit-identical to the general ones. Because the
// level is changed in place, the second pass must mark it afresh.
constexpr int32_t kWin = 9;  // half side of the 19 x 19 window

inline uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }
inline bool hasData(const VMask* m) { return m != nullptr && m->data != nullptr && m->width > 0 && m->height > 0; }
inline bool sameSize(const VMask* a, const VMask* b) { return a->width == b->width && a->height == b->height; }
// The match must be exact: a 640 x 480 level goes with a 320 x 240 mask. A level with an odd side
// never matches and takes the general path.
inline bool halfOf(const VMask* level, const VMask* m) {
    return level->width == 2 * m->width && level->height == 2 * m->height;
}

// Owned scratch masks of one call.
struct Scratch {
    void* mem;
    VMask m[4];
    // The records are zeroed because the destructor visits all four, including those the call
    // never created.
    explicit Scratch(void* h) : mem(h) { memset(m, 0, sizeof(m)); }
    ~Scratch() {
        for (VMask& x : m) VMaskFree(mem, &x);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// The vector bodies' division: a single-precision reciprocal estimate refined by one step, times the
// numerator saturated to the signed 32-bit range, truncated.
inline uint32_t recipDivide(int64_t num, uint32_t den) {
    // The tiny addend vanishes in single precision for a denominator of 1 or more, so it matters
    // only for 0, which the callers sort out beforehand.
    const float d = static_cast<float>(den) + 1e-12f;
    float r = fbtk::armRecipEstimate(d);
    r *= fbtk::armRecipStep(d, r);
    // Window sums stay under the limit: at most 361 pixels of 255 give 92055, and shifted by 12
    // that is 377057280.
    const float n = static_cast<float>(std::min<int64_t>(num, INT32_MAX));
    const float q = n * r;
    return q <= 0.0f ? 0u : static_cast<uint32_t>(q);
}

// 16.16 ratio of a mask to the level, kept to 16 bits.
inline uint32_t ratio15(int32_t maskWidth, int32_t width) {
    // 1.0 is held as 32768 and a half-size mask gives 16384. The 16 bits leave room for ratios
    // below 2.
    return static_cast<uint32_t>((static_cast<int64_t>(maskWidth) << 15) / std::max(width, 1)) & 0xffffu;
}
inline int32_t mapRounded(int64_t v, uint32_t ratio, int32_t last) {
    // Position 5 at ratio 16384 gives (16384 + 81920) >> 15 = 3, where mapTrunc gives 2. The
    // minimum keeps the last positions inside the mask.
    return static_cast<int32_t>(std::min<int64_t>((16384 + v * ratio) >> 15, last));
}
inline int32_t mapTrunc(int64_t v, uint32_t ratio, int32_t last) {
    return static_cast<int32_t>(std::min<int64_t>((v * ratio) >> 15, last));
}

// Weighted value V = Y x W / 255 rounded, where W > 0.
inline uint32_t weighted(uint32_t y, uint32_t w) { return w == 0 ? 0 : (((y * w + 1) >> 1) * 257 + 16384) >> 15; }

// The level-size weight mask of the standard mode: 255, or the weights resized.
int standWeights(void* mem, const VMask* src, const VMask* weights, VMask* W) {
    int rc = VMaskCreate(mem, W, src->width, src->height);
    if (rc != V_OK) return rc;
    // Without weights the mask is filled with 255, which turns the weighted mean into a plain one.
    // On failure W is left for the caller to free.
    if (hasData(weights)) return VMaskResize(mem, weights, W, 1);
    memset(W->data, 255, static_cast<size_t>(W->pitch) * W->height);
    return V_OK;
}

// One-sided window sum of the centre (x, y); wr the weights' ratio, rounded or truncated mapping.
inline void sumOneSided(const VMask* src, const VMask* weights, uint32_t wr, bool rounded, int32_t x, int32_t y,
                        uint8_t p, uint32_t mode, uint32_t* sum, uint32_t* count, bool halfWeights) {
    // The window shrinks at the borders instead of repeating pixels; a corner pixel of a large
    // level sees 10 x 10 neighbours.
    const int32_t y0 = std::max(y - kWin, 0), y1 = std::min(y + kWin, src->height - 1);
    const int32_t x0 = std::max(x - kWin, 0), x1 = std::min(x + kWin, src->width - 1);
    uint32_t s = 0, c = 0;
    for (int32_t r = y0; r <= y1; ++r) {
        const uint8_t* row = rowOf(src, r);
        const uint8_t* wrow = nullptr;
        if (weights != nullptr) {
            const int32_t wy = halfWeights ? std::min(r >> 1, weights->height - 1)
                               : rounded   ? mapRounded(r, wr, weights->height - 1)
                                           : mapTrunc(r, wr, weights->height - 1);
            wrow = rowOf(weights, wy);
        }
        for (int32_t q = x0; q <= x1; ++q) {
            const uint8_t v = row[q];
            // Mode 0 keeps neighbours no brighter than the centre, other modes those no darker.
            // The centre itself passes either way, so a zero count means that its own weight is
            // zero as well.
            if (mode == 0 ? v > p : v < p) continue;
            uint32_t w = 255;
            if (wrow != nullptr) {
                const int32_t wx = halfWeights ? std::min(q >> 1, weights->width - 1)
                                   : rounded   ? mapRounded(q, wr, weights->width - 1)
                                               : mapTrunc(q, wr, weights->width - 1);
                w = wrow[wx];
            }
            if (w == 0) continue;
            // At most 361 * 255 * 255 = 23474025, so 32 bits hold the sum even after the later
            // multiplication by 16. The totals are added to what sum and count already hold, so
            // callers start them at 0.
            s += w * v;
            c += w;
        }
    }
    *sum += s;
    *count += c;
}

// The mean carries four fractional bits. With nothing counted it falls back to the centre value,
// so the blend leaves the pixel as it is.
inline uint32_t oneSidedMean(uint32_t sum, uint32_t count, uint8_t p, bool vector) {
    if (count == 0) return static_cast<uint32_t>(p) * 16;
    return vector ? recipDivide(static_cast<int64_t>(sum) * 16, count) : sum * 16 / count;
}

// Blend of the one-sided modes with the gating value gq.
inline uint8_t oneSidedBlend(uint32_t mean, uint32_t gq, uint32_t p) {
    // Both halves are formed at half scale, and multiplying by 257 and shifting by 15 divides by
    // about 127.5. With mean 1600 (100.0), gq 255 and p 50 the halves are 12750 and 0, and the
    // result is 100.
    const uint32_t v = ((((16 + mean * gq) >> 5) + (((255 - gq) * p + 1) >> 1)) * 257 + 16384) >> 15;
    return static_cast<uint8_t>(std::min<uint32_t>(v, 255));
}

// Neighbours are read from the source as it was: a working copy when the call works in place, else
// the source copied into the destination first.
int sourceView(void* mem, const VMask* src, VMask* dst, VMask* copy, const VMask** in) {
    // With separate buffers, in stays the source set by the caller, and the copy gives the pixels
    // skipped later their original value. In place, the caller must free copy even after a
    // failure.
    if (src->data != dst->data) return VMaskCopy(src, dst);
    int rc = VMaskCreate(mem, copy, src->width, src->height);
    if (rc == V_OK) rc = VMaskCopy(src, copy);
    *in = copy;
    return rc;
}

}  // namespace

// Builds a summed-area table with one extra row and column of zeros, so window sums need no
// special case at the top or left edge. The stride counts entries, not bytes, and must hold width
// + 1 of them; the table needs height + 1 rows.
int _VIntegralMsk(const VMask* mask, uint32_t* table, int64_t stride) {
    if (mask == nullptr || mask->data == nullptr || table == nullptr || stride < 8) return V_ERR_PARAM;
    memset(table, 0, static_cast<size_t>(stride) * sizeof(uint32_t));
    for (int32_t r = 0; r < mask->height; ++r) {
        const uint8_t* m = rowOf(mask, r);
        const uint32_t* above = table + r * stride;
        uint32_t* t = table + (r + 1) * stride;
        t[0] = 0;
        uint32_t run = 0;
        for (int32_t c = 0; c < mask->width; ++c) {
            // run is the sum of the current row so far, and adding the entry above brings in all
            // earlier rows. Should a total pass 32 bits, the unsigned wrap cancels out in the
            // four-corner difference.
            run += m[c];
            t[c + 1] = run + above[c + 1];
        }
    }
    return V_OK;
}

void _SumWinWithMsk(const VMask* src, const VMask* weights, int32_t x, int32_t y, uint8_t centre, uint32_t mode,
                    uint32_t* sum, uint32_t* count) {
    // Refused input leaves sum and count untouched, so the caller has to preset them.
    if (!hasData(src) || x < 0 || y < 0 || x >= src->width || y >= src->height || sum == nullptr || count == nullptr) {
        return;
    }
    const VMask* w = hasData(weights) ? weights : nullptr;
    const uint32_t wr = w != nullptr ? static_cast<uint32_t>((static_cast<int64_t>(w->width) << 15) / src->width) : 0;
    // The mode also picks the mapping into the weights: mode 0 truncates the position, other modes
    // round it.
    sumOneSided(src, w, wr, mode != 0, x, y, centre, mode, sum, count, false);
}

// Sums each window directly for the pixels the guide selects, with no summed-area tables. The
// guide must hold data and be half the level's size, which _SmoothWithMsk_Stand checks before
// coming here.
int _SmoothWithMsk_Stand_fast(void* mem, const VMask* src, VMask* dst, const VMask* weights, const VMask* guide) {
    // Pixels where the guide is 0 are never written below, so dst must already hold their source
    // values.
    if (src->data != dst->data) VMaskCopy(src, dst);
    VMask W{nullptr, 0, 0, 0};
    int rc = standWeights(mem, src, weights, &W);
    if (rc != V_OK) {
        VMaskFree(mem, &W);
        VLOG_FAIL_NAME("_SmoothWithMsk_Stand_fast", rc);
        return rc;
    }
    // Neighbours come from the source as it was: keep a copy when working in place.
    VMask copy{nullptr, 0, 0, 0};
    const VMask* in = src;
    if (src->data == dst->data) {
        rc = VMaskCreate(mem, &copy, src->width, src->height);
        if (rc == V_OK) rc = VMaskCopy(src, &copy);
        in = &copy;
    }
    const int32_t w = src->width, h = src->height;
    // The flag changes only how the mean is divided: interior pixels use recipDivide, the rest an
    // integer division. The two can round differently, so these bounds affect output.
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && h >= 21;
    for (int32_t y = 0; y < h && rc == V_OK; ++y) {
        const uint8_t* g = rowOf(guide, std::min(y >> 1, guide->height - 1));
        uint8_t* o = rowOf(dst, y);
        const uint8_t* p = rowOf(in, y);
        const bool innerRow = neon && y >= 10 && y < h - kWin;
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t gv = g[std::min(x >> 1, guide->width - 1)];
            if (gv < 1) continue;
            uint32_t sW = 0, sV = 0;
            for (int32_t r = std::max(y - kWin, 0); r <= std::min(y + kWin, h - 1); ++r) {
                const uint8_t* yr = rowOf(in, r);
                const uint8_t* wr = rowOf(&W, r);
                for (int32_t c = std::max(x - kWin, 0); c <= std::min(x + kWin, w - 1); ++c) {
                    sW += wr[c];
                    sV += weighted(yr[c], wr[c]);
                }
            }
            const bool vec = innerRow && x >= kWin && x < w - kWin;
            // sV already contains the division by 255, so the shift by 12 gives roughly 16 times
            // the mean. A uniform 100 under weight 255 gives 100 * 4096 / 255 = 1606, which the
            // blend below turns back into 100 for a gv of 255.
            const uint32_t mean = sW == 0 ? p[x] * 16u
                                  : vec   ? recipDivide(static_cast<int64_t>(sV) << 12, sW)
                                          : static_cast<uint32_t>((static_cast<uint64_t>(sV) << 12) / sW);
            const uint32_t v = ((((mean * gv + 16) >> 5) + (((255 - gv) * p[x] + 1) >> 1)) * 257 + 16384) >> 15;
            o[x] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
        }
    }
    VMaskFree(mem, &copy);
    VMaskFree(mem, &W);
    if (rc != V_OK) VLOG_FAIL_NAME("_SmoothWithMsk_Stand_fast", rc);
    return rc;
}

// Two-sided weighted mean over the whole level. It uses summed-area tables, so the cost per pixel
// does not depend on the window size. An empty guide means full strength everywhere.
int _SmoothWithMsk_Stand(void* mem, const VMask* src, VMask* dst, const VMask* weights, const VMask* guide) {
    static const char* kName = "_SmoothWithMsk_Stand";
    const bool guided = hasData(guide);
    if (guided && halfOf(src, guide)) return _SmoothWithMsk_Stand_fast(mem, src, dst, weights, guide);
    const int32_t w = src->width, h = src->height;
    Scratch s(mem);
    VMask& W = s.m[0];
    VMask& V = s.m[1];
    VMask& copy = s.m[2];
    int rc = standWeights(mem, src, weights, &W);
    if (rc == V_OK) rc = VMaskCreate(mem, &V, w, h);
    const VMask* in = src;
    // The untouched copy is needed in place because p is still read while o is being written to
    // the same memory.
    if (rc == V_OK && src->data == dst->data) {
        rc = VMaskCreate(mem, &copy, w, h);
        if (rc == V_OK) rc = VMaskCopy(src, &copy);
        in = &copy;
    }
    if (rc != V_OK) {
        VLOG_FAIL_NAME(kName, rc);
        return rc;
    }
    if (src->data != dst->data) VMaskCopy(src, dst);
    // The stride is measured in entries and kept at 8 or more, the least _VIntegralMsk accepts; a
    // level 3 pixels wide gets 8, not 4.
    const int64_t stride = std::max(w + 1, 8);
    const int64_t entries = static_cast<int64_t>(w + 1) * (h + 1);
    uint32_t* SW = static_cast<uint32_t*>(VMemAlloc(mem, stride * (h + 1) * 4));
    uint32_t* SV = SW != nullptr ? static_cast<uint32_t*>(VMemAlloc(mem, stride * (h + 1) * 4)) : nullptr;
    if (SW == nullptr || SV == nullptr) {
        VLOG_ALLOC(entries);
        // SV is null whenever this branch is taken, since its allocation is tried second, so SW is
        // the only one to release.
        VMemFree(mem, SW);
        return V_ERR_NOMEM;
    }
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = rowOf(in, y);
        const uint8_t* wr = rowOf(&W, y);
        uint8_t* v = rowOf(&V, y);
        // The weighted values go through their own table, so one pass over W and one over V serve
        // all windows.
        for (int32_t x = 0; x < w; ++x) v[x] = static_cast<uint8_t>(weighted(p[x], wr[x]));
    }
    rc = _VIntegralMsk(&W, SW, stride);
    if (rc == V_OK) rc = _VIntegralMsk(&V, SV, stride);
    if (rc != V_OK) {
        VLOG_FAIL_NAME(kName, rc);
        VMemFree(mem, SW);
        VMemFree(mem, SV);
        return rc;
    }
    const uint32_t ratio = guided ? ratio15(guide->width, w) : 0;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < h; ++y) {
        // r1 and c1 are one past the last row and column, matching the table's extra leading row
        // and column.
        const int32_t r0 = std::max(y - kWin, 0), r1 = std::min(y + kWin, h - 1) + 1;
        const uint32_t* w0 = SW + r0 * stride;
        const uint32_t* w1 = SW + r1 * stride;
        const uint32_t* v0 = SV + r0 * stride;
        const uint32_t* v1 = SV + r1 * stride;
        const uint8_t* p = rowOf(in, y);
        uint8_t* o = rowOf(dst, y);
        const uint8_t* g = guided ? rowOf(guide, mapTrunc(y, ratio, guide->height - 1)) : nullptr;
        // Columns below vecEnd divide with recipDivide. A width of 100 gives 90 & ~7 = 88, so
        // columns 0 to 87 do; widths under 18 give 0.
        const int32_t vecEnd = neon ? std::max(0, (w - 10) & ~7) : 0;  // groups of 8 while 18 columns remain
        for (int32_t x = 0; x < w; ++x) {
            uint32_t gv = 255;
            if (g != nullptr) {
                gv = g[std::min<int64_t>((static_cast<int64_t>(x) * std::min<uint32_t>(ratio, 32767)) >> 15,
                                         guide->width - 1)];
                if (gv == 0) continue;
            }
            const int32_t c0 = std::max(x - kWin, 0), c1 = std::min(x + kWin, w - 1) + 1;
            // Four-corner difference: the large rectangle less the parts to the left and above,
            // plus the corner subtracted twice.
            const uint32_t sW = w1[c1] - w1[c0] - w0[c1] + w0[c0];
            const uint32_t sV = v1[c1] - v1[c0] - v0[c1] + v0[c0];
            const uint32_t mean = sW == 0      ? p[x] * 16u
                                  : x < vecEnd ? recipDivide(static_cast<int64_t>(sV) << 12, sW)
                                               : static_cast<uint32_t>((static_cast<uint64_t>(sV) << 12) / sW);
            uint32_t v;
            if (g != nullptr) {
                // Multiplying by 257 and shifting by 16 divides by about 255 with rounding. The
                // unguided form below is the same sum with gv at 255, where the source term drops
                // out.
                v = ((((255 - gv) * p[x] + ((mean * gv + 8) >> 4)) * 257) + 32768) >> 16;
            } else {
                v = ((((mean * 255 + 8) >> 4) * 257) + 32768) >> 16;
            }
            o[x] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
        }
    }
    VMemFree(mem, SW);
    VMemFree(mem, SV);
    return V_OK;
}

// Same-size guide with half-size weights, as _SmoothWithMsk_DarkAndLight verifies before calling.
// The guide is read at the pixel itself and the weights at half its coordinates, so no ratios are
// needed.
int _SmoothWithMsk_DarkAndLight_fast(void* mem, const VMask* src, VMask* dst, const VMask* weights,
                                     const VMask* guide, uint32_t mode) {
    VMask copy{nullptr, 0, 0, 0};
    const VMask* in = src;
    int rc = sourceView(mem, src, dst, &copy, &in);
    if (rc != V_OK) {
        VLOG_FAIL_NAME("_SmoothWithMsk_DarkAndLight_fast", rc);
        VMaskFree(mem, &copy);
        return rc;
    }
    const int32_t w = src->width, h = src->height;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && w >= 34;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* g = rowOf(guide, y);
        const uint8_t* p = rowOf(in, y);
        uint8_t* o = rowOf(dst, y);
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t gq = (static_cast<uint32_t>(g[x]) * 32767 + 16384) >> 15;
            // The threshold skips a guide value of 0 only: 1 gives 32767, which passes and yields
            // a gq of 1.
            if (static_cast<uint32_t>(g[x]) * 32767 < 16384) continue;
            uint32_t sum = 0, count = 0;
            sumOneSided(in, weights, 0, false, x, y, p[x], mode, &sum, &count, true);
            // With the flag set and a width of 34 or more, columns 9 to w - 10 use the reciprocal
            // division.
            const uint32_t mean = oneSidedMean(sum, count, p[x], neon && x >= kWin && x < w - kWin);
            o[x] = oneSidedBlend(mean, gq, p[x]);
        }
    }
    VMaskFree(mem, &copy);
    return V_OK;
}

// Replaces a pixel by the mean of its neighbours on one side of its brightness: mode 0 the darker
// or equal ones, mode 1 the brighter or equal ones. The window is summed afresh for each pixel,
// because the choice of neighbours depends on the centre value.
int _SmoothWithMsk_DarkAndLight(void* mem, const VMask* src, VMask* dst, const VMask* weights, const VMask* guide,
                                uint32_t mode) {
    static const char* kName = "_SmoothWithMsk_DarkAndLight";
    const bool guided = hasData(guide);
    const VMask* wts = hasData(weights) ? weights : nullptr;
    if (guided && wts != nullptr && sameSize(guide, src) && halfOf(src, wts)) {
        return _SmoothWithMsk_DarkAndLight_fast(mem, src, dst, wts, guide, mode);
    }
    VMask copy{nullptr, 0, 0, 0};
    const VMask* in = src;
    int rc = sourceView(mem, src, dst, &copy, &in);
    if (rc != V_OK) {
        VLOG_FAIL_NAME(kName, rc);
        VMaskFree(mem, &copy);
        return rc;
    }
    const int32_t w = src->width, h = src->height;
    const uint32_t wr =
        wts != nullptr ? static_cast<uint32_t>((static_cast<int64_t>(wts->width) << 15) / std::max(w, 1)) : 0;
    const uint32_t ratio = guided ? ratio15(guide->width, w) : 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = rowOf(in, y);
        uint8_t* o = rowOf(dst, y);
        const uint8_t* g = guided ? rowOf(guide, mapRounded(y, ratio, guide->height - 1)) : nullptr;
        for (int32_t x = 0; x < w; ++x) {
            uint32_t gq = 0;
            if (g != nullptr) {
                const uint32_t gv = g[mapRounded(x, ratio, guide->width - 1)];
                // Here guide values of 0 and 1 are both skipped, and the truncation makes gq one
                // less than gv: 2 gives 1 and 255 gives 254. The half-size variant rounds and
                // reaches 255.
                if (gv * 32767 < 32768) continue;
                gq = (gv * 32767) >> 15;
            }
            uint32_t sum = 0, count = 0;
            // Without a guide, mode 0 reads the weights with truncated positions; the other branch
            // rounds them.
            if (g == nullptr && mode == 0) {
                _SumWinWithMsk(in, wts, x, y, p[x], mode, &sum, &count);
            } else {
                sumOneSided(in, wts, wr, true, x, y, p[x], mode, &sum, &count, false);
            }
            const uint32_t mean = oneSidedMean(sum, count, p[x], false);
            // Without a guide the mean replaces the pixel outright after its four fractional bits
            // are rounded off: 1607 gives 100.
            o[x] = g != nullptr ? oneSidedBlend(mean, gq, p[x]) : static_cast<uint8_t>(std::min<uint32_t>((mean + 8) >> 4, 255));
        }
    }
    VMaskFree(mem, &copy);
    return V_OK;
}

// Mode 2 selects the two-sided mean, 0 and 1 the one-sided ones. A higher mode returns V_OK and
// leaves dst as it was, and a missing destination has its own error code, V_ERR_FORMAT.
int _SmoothWithMsk(void* mem, const VMask* src, VMask* dst, const VMask* weights, const VMask* guide, uint32_t mode) {
    if (src == nullptr || src->data == nullptr) return V_ERR_PARAM;
    if (dst == nullptr || dst->data == nullptr) return V_ERR_FORMAT;
    if (!sameSize(src, dst)) return V_ERR_PARAM;
    int rc = V_OK;
    if (mode == 2) {
        rc = _SmoothWithMsk_Stand(mem, src, dst, weights, guide);
    } else if (mode <= 1) {
        rc = _SmoothWithMsk_DarkAndLight(mem, src, dst, weights, guide, mode);
    }
    if (rc != V_OK) VLOG_FAIL_NAME("_SmoothWithMsk", rc);
    return rc;
}

int GenLightPoint_blk(void* mem, const VMask* luma, const VMask* cfMask, uint32_t* up, uint32_t* down, float a,
                      float b, float c, float d) {
    // The order a <= b and d <= c is required by the searches below, which can only move upwards
    // through the histogram.
    if (luma == nullptr || luma->data == nullptr || a < 0.0f || b < a || b > 1.0f || c > 1.0f || d > c || d < 0.0f ||
        up == nullptr || down == nullptr) {
        return V_ERR_PARAM;
    }
    uint32_t* hist = static_cast<uint32_t*>(VMemAlloc(mem, 256 * 4));
    if (hist == nullptr) {
        VLOG_ALLOC(256);
        return V_ERR_NOMEM;
    }
    memset(hist, 0, 256 * 4);
    const bool masked = hasData(cfMask);
    // This ratio has 16 fractional bits, unlike ratio15, hence the rounding term of 32768 and the
    // shift by 16 below.
    const uint32_t ratio = masked ? static_cast<uint32_t>((static_cast<int64_t>(cfMask->width) << 16) / luma->width) : 0;
    uint32_t n = 0;
    // Every eighth pixel of every eighth row is sampled: a 640 x 480 frame gives 80 * 60 = 4800
    // samples before masking.
    for (int32_t y = 0; y < luma->height; y += 8) {
        const uint8_t* row = rowOf(luma, y);
        const uint8_t* mrow =
            masked ? rowOf(cfMask, std::min<int64_t>((static_cast<int64_t>(y) * ratio + 32768) >> 16, cfMask->height - 1))
                   : nullptr;
        for (int32_t x = 0; x < luma->width; x += 8) {
            // Mask values up to 200 are left out. If no sample passes, n is 0 and all four light
            // points become 0.
            if (mrow != nullptr &&
                mrow[std::min<int64_t>((static_cast<int64_t>(x) * ratio + 32768) >> 16, cfMask->width - 1)] < 201) {
                continue;
            }
            ++hist[row[x]];
            ++n;
        }
    }
    // Percentile searches; the second of each pair continues the first's cumulative count.
    struct Search {
        int32_t bin = -1;
        uint32_t cum = 0;
        uint32_t find(const uint32_t* hs, float q, uint32_t total) {
            // With 4800 samples, a share of 0.3 asks for 1440. If the running count reaches that
            // in bin 89, the answer is 90, one past the bin. A target below 1 answers 0 without
            // moving the search.
            const uint32_t t = static_cast<uint32_t>(q * static_cast<float>(total));
            if (t < 1) return 0;
            while (cum < t && bin < 255) cum += hs[++bin];
            return static_cast<uint32_t>(bin + 1);
        }
    };
    Search s1, s2;
    up[0] = s1.find(hist, a, n);
    up[1] = s1.find(hist, b, n);
    // down[1] is searched first because d is the smaller share; the reverse order would start the
    // second search beyond its target.
    down[1] = s2.find(hist, d, n);
    down[0] = s2.find(hist, c, n);
    VMemFree(mem, hist);
    return V_OK;
}

// Runs GenLightPoint_blk on the luma plane of an image, converting it to NV21 first when it has
// another format. The image itself is not changed.
int GenLightPoint_Img(void* mem, const VImage* image, const VMask* cfMask, uint32_t* up, uint32_t* down, float a,
                      float b, float c, float d) {
    if (image == nullptr || image->data[0] == nullptr) return V_ERR_PARAM;
    VImage conv{};
    const VImage* src = image;
    if (image->format != kVIFormatNV21) {
        int rc = VImgCreate(mem, &conv, static_cast<int32_t>(image->width), static_cast<int32_t>(image->height),
                            kVIFormatNV21);
        if (rc == V_OK) rc = VImgConvert(image, &conv);
        if (rc != V_OK) {
            VLOG_FAIL_NAME("GenLightPoint_Img", rc);
            VImgFree(mem, &conv);
            return rc;
        }
        src = &conv;
    }
    // luma only wraps the plane's memory, so conv must live until GenLightPoint_blk has returned.
    const VMask luma{src->data[0], src->stride[0], static_cast<int32_t>(src->width), static_cast<int32_t>(src->height)};
    const int rc = GenLightPoint_blk(mem, &luma, cfMask, up, down, a, b, c, d);
    if (rc != V_OK) VLOG_FAIL_NAME("GenLightPoint_Img", rc);
    if (src == &conv) VImgFree(mem, &conv);
    return rc;
}

// Shrinks the marked area of a mask and leaves it with soft edges. src and dst must have the same
// size, and radius sets the first smoothing alone.
int _VBlkErode(void* mem, const VMask* src, VMask* dst, int64_t radius) {
    if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr || src->width != dst->width ||
        radius < 1 || src->height != dst->height) {
        return V_ERR_PARAM;
    }
    int rc = VBlkSmooth_opt(mem, src, dst, static_cast<int32_t>(radius), 0);
    if (rc == V_OK) {
        for (int32_t y = 0; y < dst->height; ++y) {
            uint8_t* r = rowOf(dst, y);
            // A pixel stays marked when its smoothed value reaches 161 of 255, so pixels
            // surrounded mostly by zeros drop out. The smoothing that follows softens the hard
            // 0/255 edge.
            for (int32_t x = 0; x < dst->width; ++x) r[x] = r[x] >= 161 ? 255 : 0;
        }
        rc = VBlkSmooth_opt(mem, dst, dst, 1, 0);
    }
    if (rc != V_OK) VLOG_FAIL_NAME("_VBlkErode", rc);
    return rc;
}

namespace {

// The guide is not tested here because it is optional: an empty one selects the unguided path in
// genCF.
int checkCFMasks(const VMask* level, const uint8_t* sTable, const VMask* dark, const VMask* light) {
    if (level == nullptr || dark == nullptr || light == nullptr || level->data == nullptr || dark->data == nullptr ||
        light->data == nullptr || !sameSize(level, dark) || !sameSize(level, light) || sTable == nullptr) {
        return V_ERR_PARAM;
    }
    return V_OK;
}

// The light and dark values of one pixel against its weighted mean (0 where nothing is marked).
template <typename Value>
void markCF(uint8_t p, uint8_t mean, const uint8_t* sTable, uint8_t* dark, uint8_t* light, Value value) {
    const int32_t d = p - mean;
    // Differences of 11 or more count as real structure and stay unmarked. Nothing is written on
    // this return, so the masks must be zeroed beforehand.
    if (d == 0 || d >= 11 || d <= -11) return;
    // Both signs read entry 128 - |d|, so only entries 118 to 127 are used: p = 95 and p = 105
    // against a mean of 100 both read entry 123.
    const int32_t t = d < 0 ? sTable[d + 128] : sTable[128 - d];
    const uint8_t v = t >= 128 ? value(t - 128) : 0;
    if (d < 0) {
        *dark = v;
    } else {
        *light = v;
    }
}

int genCF(void* mem, const VMask* level, const VMask* guide, const uint8_t* sTable, VMask* dark, VMask* light,
          bool half, const char* name) {
    memset(dark->data, 0, static_cast<size_t>(dark->pitch) * dark->height);
    memset(light->data, 0, static_cast<size_t>(light->pitch) * light->height);
    VMask M{nullptr, 0, 0, 0};
    int rc = VMaskCreate(mem, &M, level->width, level->height);
    // The guide serves both as weights and as gate, so the mean is drawn from guided pixels alone.
    if (rc == V_OK) rc = _SmoothWithMsk(mem, level, &M, guide, guide, 2);
    if (rc != V_OK) {
        VLOG_FAIL_NAME(name, rc);
        VMaskFree(mem, &M);
        return rc;
    }
    const bool guided = hasData(guide);
    const uint32_t ratio = guided ? ratio15(guide->width, level->width) : 0;
    for (int32_t y = 0; y < level->height; ++y) {
        const uint8_t* p = rowOf(level, y);
        const uint8_t* m = rowOf(&M, y);
        uint8_t* dk = rowOf(dark, y);
        uint8_t* lt = rowOf(light, y);
        const uint8_t* g = !guided ? nullptr
                           : half  ? rowOf(guide, std::min(y >> 1, guide->height - 1))
                                   : rowOf(guide, mapRounded(y, ratio, guide->height - 1));
        for (int32_t x = 0; x < level->width; ++x) {
            if (g == nullptr) {
                // Without a guide the strength is doubled, from at most 127 to at most 254. The
                // guided forms scale by gv too: for t = 100 and gv = 255 the half-size one gives
                // 200 and the general one 199.
                markCF(p[x], m[x], sTable, dk + x, lt + x, [](int32_t t) { return static_cast<uint8_t>(2 * t); });
                continue;
            }
            const int32_t gv = half ? g[std::min(x >> 1, guide->width - 1)] : g[mapRounded(x, ratio, guide->width - 1)];
            if (gv <= 0) continue;
            if (half) {
                markCF(p[x], m[x], sTable, dk + x, lt + x,
                       [gv](int32_t t) { return static_cast<uint8_t>((gv * t * 257 + 16384) >> 15); });
            } else {
                markCF(p[x], m[x], sTable, dk + x, lt + x,
                       [gv](int32_t t) { return static_cast<uint8_t>((t * gv + 64) >> 7); });
            }
        }
    }
    VMaskFree(mem, &M);
    // Smoothing spreads the marks to neighbouring pixels, so the later blend fades in around a
    // spot instead of starting abruptly.
    rc = VBlkSmooth_opt(mem, dark, dark, 3, 0);
    if (rc == V_OK) rc = VBlkSmooth_opt(mem, light, light, 3, 0);
    if (rc != V_OK) VLOG_FAIL_NAME(name, rc);
    return rc;
}

// Light-curve target of a value, rounded and held to 0..255 (curves may dip below 0).
uint32_t curveTarget(float c) {
    // Written as a negated comparison so that NaN also gives 0; both limits are tested before the
    // cast to unsigned.
    if (!(c > 0.0f)) return 0;
    if (c >= 255.0f) return 255;
    return static_cast<uint32_t>(c + 0.5f);
}

// Moves marked pixels towards the curve value, light marks by downCurve and dark marks by upCurve.
// dst may be the level itself, since each pixel depends on its own position only.
int curveBlend(const VMask* level, const VMask* lightSmooth, const VMask* darkSmooth, const VMask* guide,
               const float* upCurve, const float* downCurve, const VMask* dark, const VMask* light, VMask* dst,
               uint32_t strength, bool half) {
    if (level == nullptr || dst == nullptr || dark == nullptr || light == nullptr || lightSmooth == nullptr ||
        darkSmooth == nullptr || level->data == nullptr || dst->data == nullptr || dark->data == nullptr ||
        light->data == nullptr || !sameSize(level, dark) || !sameSize(level, light) || !sameSize(level, dst) ||
        upCurve == nullptr || downCurve == nullptr || strength > 100) {
        return V_ERR_PARAM;
    }
    if (lightSmooth->data == nullptr || darkSmooth->data == nullptr) return V_ERR_NULL;
    const bool guided = hasData(guide);
    const uint32_t ratio = guided ? ratio15(guide->width, level->width) : 0;
    // Strength 100 would give 32768 and is held at 32767; 50 gives 16384.
    const uint32_t q = std::min<uint32_t>(((strength << 15) / 100) & 0xffffu, 32767);
    auto step = [](uint32_t p, uint32_t s, uint32_t t, uint32_t W, uint32_t halfW) {
        const uint32_t ds = s > p ? s - p : p - s, dt = t > p ? t - p : p - t;
        // The step grows with the pixel's distance from its smoothed value relative to its
        // distance from the target, limited to 1.0 (65536). The 1 in the divisor avoids dividing
        // by zero when the pixel is already on target.
        const uint32_t r = static_cast<uint32_t>(std::min<uint64_t>(65536, (static_cast<uint64_t>(ds) << 20) / (1 | (16 * dt))));
        const uint32_t m = std::min(W, (r >> 1) + halfW);
        // Example: p = 100, s = 90, t = 120 with W = 65534 and halfW = 32767. r is 32665, m is
        // 16332 + 32767 = 49099, and the result is 115, about three quarters of the way to the
        // target.
        const uint64_t v = static_cast<uint64_t>(m) * t + static_cast<uint64_t>(65536 - m) * p + 32768;
        return v >= (1u << 24) ? 255u : static_cast<uint32_t>(v >> 16);
    };
    for (int32_t y = 0; y < level->height; ++y) {
        const uint8_t* pl = rowOf(level, y);
        const uint8_t* ls = rowOf(lightSmooth, y);
        const uint8_t* ds = rowOf(darkSmooth, y);
        const uint8_t* lt = rowOf(light, y);
        const uint8_t* dk = rowOf(dark, y);
        uint8_t* o = rowOf(dst, y);
        const uint8_t* g = !guided ? nullptr
                           : half  ? rowOf(guide, std::min(y >> 1, guide->height - 1))
                                   : rowOf(guide, mapTrunc(y, ratio, guide->height - 1));
        for (int32_t x = 0; x < level->width; ++x) {
            uint32_t kk = 0;
            if (g != nullptr) {
                const uint32_t gv = half ? g[std::min(x >> 1, guide->width - 1)] : g[mapTrunc(x, ratio, guide->width - 1)];
                const uint32_t k = q * gv;
                // Pixels with too small a guide weight are not written, so dst must already hold
                // the level's pixels there. CFLightCurvePorcess_opt meets this by passing the
                // level as dst.
                if (k < 32768) continue;
                kk = (k >> 15) * 66049;
            }
            auto weights = [&](uint32_t v, uint32_t* W, uint32_t* halfW) {
                if (g == nullptr) {
                    *W = (v * 255 * 66049) >> 16;
                    *halfW = *W >> 1;
                } else {
                    *W = static_cast<uint32_t>((static_cast<uint64_t>(kk) * v) >> 16);
                    *halfW = static_cast<uint32_t>((static_cast<uint64_t>(kk) * v) >> 17);
                }
            };
            uint32_t p = pl[x];
            const uint32_t lv = lt[x], dv = dk[x];
            uint32_t W, halfW;
            uint32_t out = p;
            // Marks of 1 and 2 are ignored, which leaves the faint tails of the smoothed masks
            // without effect.
            if (lv >= 3) {
                weights(lv, &W, &halfW);
                out = step(p, ls[x], curveTarget(downCurve[p]), W, halfW);
            }
            if (dv >= 3) {
                // When both marks are present, the dark step starts from the result of the light
                // step, and upCurve is read at that new value.
                p = out;
                weights(dv, &W, &halfW);
                out = step(p, ds[x], curveTarget(upCurve[p]), W, halfW);
            }
            o[x] = static_cast<uint8_t>(out);
        }
    }
    return V_OK;
}

}  // namespace

// Reads the guide at half the pixel's coordinates without checking its size, so a direct caller
// must pass a half-size or empty guide.
int _VGenCFMsk_fast(void* mem, const VMask* level, const VMask* guide, const uint8_t* sTable, VMask* dark,
                    VMask* light) {
    const int rc = checkCFMasks(level, sTable, dark, light);
    if (rc != V_OK) return rc;
    return genCF(mem, level, guide, sTable, dark, light, true, "_VGenCFMsk_fast");
}

int _VGenCFMsk(void* mem, const VMask* level, const VMask* guide, const uint8_t* sTable, VMask* dark, VMask* light) {
    const int rc = checkCFMasks(level, sTable, dark, light);
    if (rc != V_OK) return rc;
    // The size test comes after checkCFMasks, because halfOf reads through level.
    if (hasData(guide) && halfOf(level, guide)) return _VGenCFMsk_fast(mem, level, guide, sTable, dark, light);
    return genCF(mem, level, guide, sTable, dark, light, false, "_VGenCFMsk");
}

int _VCFCurveBlend_fast(const VMask* level, const VMask* lightSmooth, const VMask* darkSmooth, const VMask* guide,
                        const float* upCurve, const float* downCurve, const VMask* dark, const VMask* light,
                        VMask* dst, uint32_t strength) {
    return curveBlend(level, lightSmooth, darkSmooth, guide, upCurve, downCurve, dark, light, dst, strength, true);
}

int _VCFCurveBlend(const VMask* level, const VMask* lightSmooth, const VMask* darkSmooth, const VMask* guide,
                   const float* upCurve, const float* downCurve, const VMask* dark, const VMask* light, VMask* dst,
                   uint32_t strength) {
    // A null level must not reach halfOf; it goes on to curveBlend, which returns the error.
    const bool half = hasData(guide) && level != nullptr && halfOf(level, guide);
    return curveBlend(level, lightSmooth, darkSmooth, guide, upCurve, downCurve, dark, light, dst, strength, half);
}

// Runs the light pass and then the dark pass on the level in place. An empty cfMask leaves S and E
// empty, so both passes run unguided over the whole level.
int CFLightCurvePorcess_opt(void* mem, VMask* level, const VMask* cfMask, const int32_t* band, const uint8_t* sTable,
                            const float* upCurve, const float* downCurve, uint32_t strength) {
    static const char* kName = "CFLightCurvePorcess_opt";
    if (level == nullptr || level->data == nullptr || sTable == nullptr || upCurve == nullptr ||
        downCurve == nullptr) {
        return V_ERR_PARAM;
    }
    // S only views rows of cfMask and is not freed, while E is allocated and released by done. The
    // other masks belong to s.
    VMask S{nullptr, 0, 0, 0};
    VMask E{nullptr, 0, 0, 0};
    Scratch s(mem);
    VMask& A = s.m[0];
    VMask& B = s.m[1];
    VMask& M1 = s.m[2];
    VMask& C = s.m[3];
    auto done = [&](int rc) {
        if (rc != V_OK) VLOG_FAIL_NAME(kName, rc);
        VMaskFree(mem, &E);
        return rc;
    };
    if (hasData(cfMask)) {
        // Converts the band's rows from level to mask coordinates. With a half-width mask the
        // ratio is 32768, so rows 101 to 200 become mask rows 51 to 100.
        const int64_t ratio = (static_cast<int64_t>(cfMask->width) << 16) / std::max(level->width, 1);
        int32_t t = 0, b = cfMask->height;
        if (band != nullptr) {
            t = static_cast<int32_t>(std::clamp<int64_t>((32768 + band[1] * ratio) >> 16, 0, cfMask->height));
            b = static_cast<int32_t>(std::min<int64_t>(cfMask->height, (32768 + band[3] * ratio) >> 16));
        }
        // A band below every mask row has no coarse features.
        if (b <= t) return V_OK;
        const VMaskRect r = {0, t, cfMask->width, b};
        S = VMaskGetROI(cfMask, &r);
        int rc = VMaskCreate(mem, &E, S.width, S.height);
        // The eroded E guides the marking and the window means, keeping them away from the mask's
        // edges, while the uneroded S gates the blend.
        if (rc == V_OK) rc = _VBlkErode(mem, &S, &E, 1);
        if (rc != V_OK) return done(rc);
    }
    const int32_t w = level->width, h = level->height;
    int rc = VMaskCreate(mem, &A, w, h);
    if (rc == V_OK) rc = VMaskCreate(mem, &B, w, h);
    if (rc == V_OK) rc = VMaskCreate(mem, &M1, w, h);
    if (rc == V_OK) rc = VMaskCreate(mem, &C, w, h);
    if (rc == V_OK) rc = _VGenCFMsk(mem, level, &E, sTable, &B, &A);
    // For light spots, the mean of neighbours no brighter than the pixel is computed where A is
    // marked, with E as weights.
    if (rc == V_OK) rc = _SmoothWithMsk(mem, level, &M1, &E, &A, 0);
    if (rc == V_OK) {
        // Zeroing the dark mask turns off the dark step in this blend. The level then fills the
        // darkSmooth argument, which must hold data although its values have no effect.
        memset(B.data, 0, static_cast<size_t>(B.pitch) * B.height);
        rc = _VCFCurveBlend(level, &M1, level, &S, upCurve, downCurve, &B, &A, level, strength);
    }
    // The light pass has changed the level, so window means and marks are computed again. This
    // also refills B, which was zeroed above.
    if (rc == V_OK) rc = _VGenCFMsk(mem, level, &E, sTable, &B, &A);
    // The mirror of the light pass: mode 1 averages neighbours no darker than the pixel, gated by
    // the dark marks in B.
    if (rc == V_OK) rc = _SmoothWithMsk(mem, level, &C, &E, &B, 1);
    if (rc == V_OK) {
        // Now the light marks are cleared, so pixels already treated are not pulled down a second
        // time, and the level stands in for lightSmooth.
        memset(A.data, 0, static_cast<size_t>(A.pitch) * A.height);
        rc = _VCFCurveBlend(level, level, &C, &S, upCurve, downCurve, &B, &A, level, strength);
    }
    return done(rc);
}
