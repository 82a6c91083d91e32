// Coarse-feature capture, its curve builders, and the coarse-texture mask of level 1.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "facebeauty/vcurve.h"
#include "mox/mox_cpu.h"
#include "skin_soften/vsoften_cf.h"

namespace {

// Changes the fine detail of an 8-bit plane and, separately, builds a coarse-texture mask while
// softening the plane under it. Both paths blur the plane and take the difference between a pixel
// and its blurred value as the detail. The capture path maps it through tables and adds a gain and
// offset picked by the pixel's own value; the mask path turns it into a blend weight. Smaller
// guide masks are read through a power-of-two scale. The level is changed in place, so the blur
// has to be complete before the first pixel is written.
inline uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }
inline uint8_t clampU8(int32_t v) { return static_cast<uint8_t>(std::min(std::max(v, 0), 255)); }

// Guide scale: a guide 1, 2, 4 or 8 times narrower gives 8, 7, 6, 5.
int32_t guideShift(int32_t guideWidth, int32_t width) {
    // The ratio is taken in 1/256 units, in 64 bits so the product cannot overflow, and the
    // callers apply the result as (x << s) >> 8. A guide of 180 for 720 columns gives q = 64 and s
    // = 6, so x = 400 reads column 100. Other ratios go to the nearest power of two: 240 for 720
    // gives q = 85, log2 about 6.41, and again 6.
    const int64_t q = static_cast<int64_t>(guideWidth) * 256 / std::max(width, 1);
    // The logarithm of 0 is minus infinity, which has no int value.
    if (q < 1) return 0;
    return static_cast<int32_t>(std::log(static_cast<double>(q)) / std::log(2.0) + 0.5);
}

// Adds (entering - leaving) of two rows to the prefix sums in u32 wrap-around arithmetic.
void rowPrefixDiff(uint32_t* sums, const uint8_t* in, const uint8_t* out, int32_t width, int32_t r) {
    uint32_t acc = 0;
    const int32_t n = width + 2 * r;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t x = std::min(std::max(k - r, 0), width - 1);
        // A difference can be negative and wrap, and so can acc. The box sum is later read as the
        // difference of two entries and its true value fits in 32 bits, so the wraps cancel out.
        acc += static_cast<uint32_t>(in[x]) - static_cast<uint32_t>(out[x]);
        sums[k + 1] += acc;
    }
}

// Seven x, y pairs: 0 up to x = 53, then rising through (74, 32), (99, 99) and (137, 218) to 255
// at x = 155 and beyond.
constexpr int32_t kCoarseTexCtrl[14] = {0, 0, 53, 0, 74, 32, 99, 99, 137, 218, 155, 255, 255, 255};

}  // namespace

// Resamples a curve to one value per integer x. CurveByPointsF fills s with 256 x, y samples at
// its own spacing, then each table entry is interpolated linearly between two samples around it.
// The x values in s must not decrease, because j only walks forward.
int SkinSoften_CF_Ext_TableByCtrl_Capture(void* mem, const int32_t* points, int64_t n, float* table) {
    if (points == nullptr || table == nullptr) return V_ERR_NULL;
    float* s = static_cast<float*>(VMemAlloc(mem, 256 * 2 * sizeof(float)));
    if (s == nullptr) {
        VLOG_ALLOC(256);
        return V_ERR_NOMEM;
    }
    const int rc = CurveByPointsF(mem, points, n, s, 256);
    if (rc != V_OK) {
        VLOG_FAIL_NAME("SkinSoften_CF_Ext_TableByCtrl_Capture", rc);
        VMemFree(mem, s);
        return rc;
    }
    int32_t j = 0;
    for (int32_t i = 0; i < 256; ++i) {
        const float x = static_cast<float>(i);
        int32_t k = 0;
        // The lower neighbour is searched from the previous x's j, before j advances, so it need
        // not be the sample right below the upper one. With samples at 4.0, 4.5 and 5.2, x = 5 is
        // interpolated between 4.0 and 5.2.
        for (int32_t t = std::min(j, 255); t >= 1; --t) {
            if (s[2 * t] <= x) {
                k = t;
                break;
            }
        }
        while (j < 256 && s[2 * j] < x) ++j;
        // Past the last sample there is no upper neighbour, so the rest of the table repeats the
        // last y; the inner loop shares i and finishes the outer one.
        if (j >= 256) {
            for (; i < 256; ++i) table[i] = s[2 * 255 + 1];
            break;
        }
        // For x = 5 between (4.0, 10) and (5.2, 22) this gives (10 * 0.2 + 22 * 1.0) / 1.2 = 20.
        // The test for equal x values also keeps the divisor from being 0.
        const float xj = s[2 * j], yj = s[2 * j + 1], xk = s[2 * k], yk = s[2 * k + 1];
        // A first sample beyond x has no lower neighbour: its own value.
        table[i] = (xj == x || xj == xk) ? yj : (yk * (xj - x) + yj * (x - xk)) / (xj - xk);
    }
    VMemFree(mem, s);
    return V_OK;
}

int SkinSoften_CF_SCurveTable(uint8_t* table) {
    if (table == nullptr) return V_ERR_NULL;
    auto s = [](float t) { return t <= 0.5f ? 2.0f * t * t : 1.0f - 2.0f * (1.0f - t) * (1.0f - t); };
    for (int32_t i = 0; i < 256; ++i) {
        const float t = static_cast<float>(i) / 255.0f;
        // The curve is applied three times to steepen the middle and then inverted, so the table
        // falls from 255 to 0: entry 64 is still 254, entry 127 is 131 and entry 191 is already 0.
        table[i] = static_cast<uint8_t>(255.0f - 255.0f * s(s(s(t))));
    }
    return V_OK;
}

// Adds one row to the running column sums, with the edge pixels repeated radius times on both
// sides. sums needs width + 2 * radius + 1 entries, and entry 0 stays 0 so that a window starting
// at the left edge can subtract it.
void SkinSoften_CF_RowPrefixAdd(uint32_t* sums, const uint8_t* row, int32_t width, int64_t radius) {
    if (sums == nullptr || row == nullptr || width < 1) return;
    const int32_t r = static_cast<int32_t>(radius);
    uint32_t acc = 0;
    for (int32_t k = 0; k < width + 2 * r; ++k) {
        acc += row[std::min(std::max(k - r, 0), width - 1)];
        sums[k + 1] += acc;
    }
}

// Box mean over (2r + 1) x (2r + 1) pixels with repeated edges. S holds prefix sums over the rows
// now in the window; moving down a row adds one row and removes another, so the cost per pixel
// does not grow with the radius.
int SkinSoften_CF_BoxSmooth(const VMask* src, VMask* dst, int32_t radius) {
    if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr) return V_ERR_NULL;
    if (src->width != dst->width || src->height != dst->height || radius < 1) return V_ERR_PARAM;
    const int32_t W = src->width, H = src->height, r = radius;
    if (W < 1 || H < 1) return V_OK;
    uint32_t* S = static_cast<uint32_t*>(calloc(static_cast<size_t>(W + 2 * r + 1), sizeof(uint32_t)));
    if (S == nullptr) {
        VLOG_ALLOC(W + 2 * r + 1);
        return V_ERR_NOMEM;
    }
    const uint32_t n = static_cast<uint32_t>(2 * r + 1);
    // Fixed-point reciprocal of the window area in 22 bits. Radius 3 gives 4194304 / 49 = 85598.
    // The largest sum times q stays below 2^30, so adding the rounding half fits in 32 bits. The
    // radius must stay below 1024, or q becomes 0.
    const uint32_t q = (1u << 22) / (n * n);
    // The window of row 0 reaches r rows above the image. These repeat row 0, which is therefore
    // added r + 1 times; the next loop adds the r rows below, repeating the last row in a short
    // image.
    for (int32_t i = 0; i <= r; ++i) SkinSoften_CF_RowPrefixAdd(S, rowOf(src, 0), W, r);
    for (int32_t i = 1; i <= r; ++i) SkinSoften_CF_RowPrefixAdd(S, rowOf(src, std::min(i, H - 1)), W, r);
    // One output row at a time; dst may be src, so a row is written once its last reader is done.
    uint8_t* line = static_cast<uint8_t*>(malloc(static_cast<size_t>(W)));
    uint8_t* hist = static_cast<uint8_t*>(malloc(static_cast<size_t>(W) * (r + 1)));
    if (line == nullptr || hist == nullptr) {
        VLOG_ALLOC(W);
        free(S);
        free(line);
        free(hist);
        return V_ERR_NOMEM;
    }
    // Rows still to be read after they were overwritten: keep copies of the last r + 1 source rows.
    for (int32_t y = 0; y < H; ++y) {
        // Entries x and x + 2r + 1 enclose the padded columns of source columns x - r to x + r.
        for (int32_t x = 0; x < W; ++x) line[x] = static_cast<uint8_t>((static_cast<uint32_t>(S[x + 2 * r + 1] - S[x]) * q + (1u << 21)) >> 22);
        // The copy has to be taken before dst row y is written, since that may be the same memory.
        // Slot y % (r + 1) held row y - r - 1, which has already left the window.
        memcpy(hist + static_cast<size_t>(y % (r + 1)) * W, rowOf(src, y), static_cast<size_t>(W));
        if (y + 1 < H) {
            const int32_t in = std::min(y + r + 1, H - 1), outRow = std::max(y - r, 0);
            const uint8_t* leaving = outRow < y + 1 && outRow >= y - r ? hist + static_cast<size_t>(outRow % (r + 1)) * W
                                                                    : rowOf(src, outRow);
            rowPrefixDiff(S, rowOf(src, in), leaving, W, r);
        }
        memcpy(rowOf(dst, y), line, static_cast<size_t>(W));
    }
    free(line);
    free(hist);
    free(S);
    return V_OK;
}

// Adds gain[p] * detail + offset[p], divided by 255, to each pixel p and clamps to 0..255. With a
// guide the change is faded by the guide value; a null or empty guide applies it in full.
int SkinSoften_CF_ApplyCapture(VMask* level, const VMask* detail, const float* gainScaled, const float* offsetScaled,
                               const VMask* guide) {
    if (level == nullptr || detail == nullptr || gainScaled == nullptr || offsetScaled == nullptr) return V_ERR_NULL;
    if (level->data == nullptr || detail->data == nullptr) return V_ERR_PARAM;
    const int32_t W = level->width, H = level->height;
    const bool guided = guide != nullptr && guide->data != nullptr && guide->width > 0 && guide->height > 0;
    int32_t s = 8;
    uint16_t* colMap = nullptr;
    if (guided) {
        s = guideShift(guide->width, W);
        colMap = static_cast<uint16_t*>(malloc(static_cast<size_t>(std::max(W, 1)) * sizeof(uint16_t)));
        if (colMap == nullptr) return V_ERR_REFUSED;
        for (int32_t x = 0; x < W; ++x) {
            colMap[x] = static_cast<uint16_t>(std::min<int64_t>(guide->width - 1, (static_cast<int64_t>(x) << s) >> 8));
        }
    }
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    const float inv255 = 1.0f / 255.0f;
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* p = rowOf(level, y);
        const uint8_t* d = rowOf(detail, y);
        const uint8_t* g = guided ? rowOf(guide, std::min<int64_t>(guide->height - 1, (static_cast<int64_t>(y) << s) >> 8))
                                  : nullptr;
        // With the CPU flag set, the columns up to the last multiple of eight use single precision
        // and the rest double, so the same input can round differently in the two ranges.
        const int32_t vecEnd = neon ? W & ~7 : 0;
        for (int32_t x = 0; x < W; ++x) {
            const int32_t pv = p[x];
            // Both tables are indexed by the pixel before the change. Adding 0.5 and truncating
            // towards zero later turns t = 300 into 1 but t = -300 into 0.
            const float t = std::fma(gainScaled[pv], static_cast<float>(d[x]), offsetScaled[pv]);
            int32_t v;
            if (x < vecEnd) {
                // Vector lanes: one fused step of t x (1/255) + 0.5, the increment saturated to 16 bits.
                const float inc = std::trunc(std::fma(t, inv255, 0.5f));
                v = pv + static_cast<int32_t>(std::min(std::max(inc, -32768.0f), 32767.0f));
            } else {
                v = pv + static_cast<int32_t>(std::trunc(static_cast<double>(t) / 255.0 + 0.5));
            }
            v = std::min(std::max(v, 0), 255);
            if (g != nullptr) {
                const int32_t gv = g[colMap[x]];
                if (gv == 0) continue;
                // Guide 128 with old value 100 and new value 140 gives (127 * 100 + 128 * 140) /
                // 255 = 120.
                const float b = static_cast<float>((255 - gv) * pv + gv * v) * inv255;
                p[x] = clampU8(static_cast<int32_t>(b));
            } else {
                p[x] = static_cast<uint8_t>(v);
            }
        }
    }
    free(colMap);
    return V_OK;
}

// D first receives the blurred level and is then overwritten with the mapped detail, which
// ApplyCapture adds back to level. strength is a percentage: 100 leaves gain as given.
int SkinSoften_CF_Ext_Blk_Capture_neon(void* mem, VMask* level, int64_t radius, int64_t strength,
                                       const uint8_t* detailMap, const float* gain, const float* offset,
                                       const VMask* guide, float sigmaScale) {
    if (level == nullptr || detailMap == nullptr || gain == nullptr || offset == nullptr) return V_ERR_NULL;
    if (level->data == nullptr || level->width < 1 || level->height < 1) return V_ERR_PARAM;
    VMask D{nullptr, 0, 0, 0};
    float* kernel = nullptr;
    float* gs = nullptr;
    float* os = nullptr;
    int rc = VMaskCreate(mem, &D, level->width, level->height);
    // Captures by reference, so buffers allocated further down are released too; each exit after
    // D's creation goes through here.
    auto done = [&](int res) {
        if (res != V_OK) VLOG_FAIL_NAME("SkinSoften_CF_Ext_Blk_Capture_neon", res);
        VMemFree(mem, kernel);
        VMemFree(mem, gs);
        VMemFree(mem, os);
        VMaskFree(mem, &D);
        return res;
    };
    if (rc != V_OK) return done(rc);
    const int32_t r = static_cast<int32_t>(radius);
    // Written as a negation so that NaN also selects the box blur. Scales between 0 and 9 use a
    // Gaussian with sigma = radius * sigmaScale.
    if (!(sigmaScale > 0.0f) || sigmaScale >= 9.0f) {
        rc = SkinSoften_CF_BoxSmooth(level, &D, r);
    } else {
        const float sigma = static_cast<float>(radius) * sigmaScale;
        kernel = static_cast<float*>(VMemAlloc(mem, static_cast<int64_t>(2 * r + 1) * 4));
        if (kernel == nullptr) {
            VLOG_ALLOC(2 * r + 1);
            return done(V_ERR_NOMEM);
        }
        for (int32_t i = 0; i <= 2 * r; ++i) {
            const float u = static_cast<float>(i - r);
            kernel[i] = std::exp(-u * u / (2.0f * sigma * sigma));
        }
        rc = VMaskSepFilter(mem, level, &D, kernel, 2 * r + 1);
    }
    if (rc != V_OK) return done(rc);
    for (int32_t y = 0; y < level->height; ++y) {
        const uint8_t* p = rowOf(level, y);
        uint8_t* d = rowOf(&D, y);
        // The signed difference is centred on 128: pixel 120 over a blurred 110 reads entry 138,
        // and differences beyond the byte range use the end entries.
        for (int32_t x = 0; x < level->width; ++x) d[x] = detailMap[clampU8(p[x] - d[x] + 128)];
    }
    gs = static_cast<float*>(VMemAlloc(mem, 256 * 4));
    os = static_cast<float*>(VMemAlloc(mem, 256 * 4));
    if (gs == nullptr || os == nullptr) {
        VLOG_ALLOC(256);
        return done(V_ERR_NOMEM);
    }
    const float st = static_cast<float>(strength);
    for (int32_t i = 0; i < 256; ++i) {
        gs[i] = gain[i] * st / 100.0f;
        // The extra 256 nearly cancels the division by 255 in ApplyCapture. Offset 10 at strength
        // 50 becomes 1280, which moves a pixel by about 5.
        os[i] = offset[i] * st * 256.0f / 100.0f;
    }
    return done(SkinSoften_CF_ApplyCapture(level, &D, gs, os, guide));
}

int createCoarseExpTable(uint8_t* table, uint8_t centre, uint8_t width) {
    if (table == nullptr) return V_ERR_NULL;
    const float w2 = static_cast<float>(width) * static_cast<float>(width);
    for (int32_t i = 0; i < 256; ++i) {
        // Rises exponentially to 255 at centre and is capped from there on. With width 2 and
        // centre 10, a difference of 6 gives 255 * exp(-1) = 93. width is a divisor and must not
        // be 0.
        const float e = 255.0f * std::exp(static_cast<float>(i - centre) / w2);
        table[i] = static_cast<uint8_t>(std::min(255.0f, e));
    }
    return V_OK;
}

// Works in three passes over the valid columns: local contrast into out, smoothing of out, then
// weighting of out and blending of level towards its 7 x 7 mean. out is allocated when it has no
// data and stays with the caller, on failure too.
int createSkinCoarseTextureMask(void* mem, VMask* level, const VMask* skin, const VMask* quality, const int32_t* valid,
                                const int32_t* pad, const int32_t* abs, uint64_t blendStrength, uint64_t expCentre,
                                const int32_t* lumaWeight, VMask* out) {
    static const char* kName = "createSkinCoarseTextureMask";
    if (skin == nullptr || level == nullptr || quality == nullptr || out == nullptr || blendStrength > 256 ||
        expCentre > 255 || level->data == nullptr || quality->data == nullptr || skin->data == nullptr ||
        lumaWeight == nullptr) {
        VLOG_FAIL_NAME(kName, V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    if (valid == nullptr || pad == nullptr || abs == nullptr) {
        VLOG_FAIL_NAME(kName, V_ERR_NULL);
        return V_ERR_NULL;
    }
    int rc = V_OK;
    if (out->data == nullptr) rc = VMaskCreate(mem, out, level->width, level->height);
    VMask T{nullptr, 0, 0, 0};
    if (rc == V_OK) rc = VMaskCreate(mem, &T, level->width, level->height);
    if (rc != V_OK) {
        VLOG_FAIL_NAME(kName, rc);
        return rc;
    }
    auto done = [&](int res) {
        if (res != V_OK) VLOG_FAIL_NAME(kName, res);
        VMaskFree(mem, &T);
        return res;
    };
    // Clearing comes first because later passes skip pixels without skin, and the early exits then
    // leave an empty mask.
    memset(out->data, 0, static_cast<size_t>(out->pitch) * out->height);
    if (skin->width != quality->width || skin->height != quality->height) return done(V_ERR_UNSUPPORTED);
    const int32_t Wv = valid[2] - valid[0];
    if (Wv < 1 || out->width != level->width || out->height != level->height) return done(V_ERR_PARAM);
    const int32_t s = guideShift(skin->width, Wv);
    int32_t top = valid[1], bottom = valid[3];
    // A padded side is widened by pad + 12 rows and kept inside the level: valid[1] = 20 with pad
    // 4 starts at row 4, valid[1] = 10 starts at 0.
    if (pad[1] >= 1) top = valid[1] - pad[1] - 12 >= 0 ? std::min(valid[1] - pad[1] - 12, level->height) : 0;
    if (pad[3] >= 1) bottom = valid[3] + pad[3] < -12 ? 0 : std::min(valid[3] + pad[3] + 12, level->height);
    int32_t absTop = abs[1];
    if (pad[1] >= 1) absTop = abs[1] - pad[1] - 12 >= 0 ? std::min(abs[1] - pad[1] - 12, abs[3]) : 0;
    if (bottom <= top) return done(V_OK);
    uint8_t expTab[256];
    float curveF[256];
    int32_t curve[256];
    if (createCoarseExpTable(expTab, static_cast<uint8_t>(expCentre), 2) != V_OK) return done(V_ERR_NULL);
    rc = SkinSoften_CF_Ext_TableByCtrl_Capture(mem, kCoarseTexCtrl, 7, curveF);
    if (rc != V_OK) return done(rc);
    // The curve may overshoot its control points, so it is limited before it serves as an integer
    // factor.
    for (int32_t i = 0; i < 256; ++i) curve[i] = static_cast<int32_t>(std::min(std::max(curveF[i], 0.0f), 255.0f));
    const VMaskRect rect = {valid[0], top, valid[2], bottom};
    // The passes work through these sub-rectangles, so writes to lv and ov must land in level and
    // out.
    VMask lv = VMaskGetROI(level, &rect), tv = VMaskGetROI(&T, &rect), ov = VMaskGetROI(out, &rect);
    rc = SkinSoften_CF_BoxSmooth(&lv, &tv, 3);
    if (rc != V_OK) return done(rc);
    const int32_t rw = lv.width, rh = lv.height;
    auto maskCol = [&](int32_t x) { return std::min<int32_t>(skin->width - 1, static_cast<int32_t>((static_cast<int64_t>(x) << s) >> 8)); };
    auto maskRow = [&](int32_t y) {
        return std::min<int32_t>(skin->height - 1, static_cast<int32_t>((static_cast<int64_t>(absTop + y) << s) >> 8));
    };
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < rh; ++y) {
        const uint8_t* p = rowOf(&lv, y);
        const uint8_t* t = rowOf(&tv, y);
        uint8_t* o = rowOf(&ov, y);
        const uint8_t* sk = rowOf(skin, maskRow(y));
        int32_t x = 0;
        if (neon) {
            // Each block of eight takes the mask value of its first column. The loop needs nine
            // columns left, so a width of 16 does one block and leaves eight columns to the loop
            // below.
            for (; rw - x >= 9; x += 8) {
                if (sk[maskCol(x)] < 1) continue;
                for (int32_t j = x; j < x + 8; ++j) o[j] = expTab[std::abs(p[j] - t[j])];
            }
        }
        for (; x < rw; ++x) {
            if (sk[maskCol(x)] >= 1) o[x] = expTab[std::abs(p[x] - t[x])];
        }
    }
    const int32_t offset[2] = {0, absTop};
    // Smooths in place before the curve is applied, so the next pass reads neighbourhood contrast,
    // not single-pixel values.
    rc = VBlkSmooth_neon_ext(mem, &ov, skin, offset, &ov, 3);
    if (rc != V_OK) return done(rc);
    const int32_t bs = static_cast<int32_t>(blendStrength);
    for (int32_t y = 0; y < rh; ++y) {
        uint8_t* p = rowOf(&lv, y);
        const uint8_t* t = rowOf(&tv, y);
        uint8_t* o = rowOf(&ov, y);
        const int32_t my = maskRow(y);
        const uint8_t* sk = rowOf(skin, my);
        const uint8_t* qu = rowOf(quality, my);
        int32_t x = 0;
        if (neon) {
            for (; rw - x >= 9; x += 8) {
                const int32_t c = maskCol(x);
                const int32_t m = sk[c] * qu[c] / 255;
                for (int32_t j = x; j < x + 8; ++j) {
                    if (m == 0) {
                        o[j] = 0;
                        continue;
                    }
                    const int32_t nv = (curve[o[j]] * (((lumaWeight[p[j]] & 255) * m) >> 8)) >> 8;
                    o[j] = static_cast<uint8_t>(nv);
                    const int32_t k = ((bs & 255) * nv) >> 8;
                    // With p = 120, t = 100 and k = 128 this is 50 + 59 = 109. t comes from the
                    // separate copy, so changing p does not affect later pixels.
                    p[j] = clampU8(((t[j] * k) >> 8) + ((p[j] * (255 - k)) >> 8));
                }
            }
        }
        for (; x < rw; ++x) {
            const int32_t c = maskCol(x);
            const int32_t m = sk[c] * qu[c] / 255;
            if (m == 0) {
                o[x] = 0;
                continue;
            }
            const int64_t v = static_cast<int64_t>((lumaWeight[p[x]] * m) >> 8) * curve[o[x]];
            // Divides by 255 where the blocks shift by 8: curve, luma weight and m all at 255 give
            // 254 here and 253 there.
            const int32_t nv = v >= 255 * 256 ? 255 : v < -254 ? 0 : static_cast<int32_t>(v / 255);
            o[x] = clampU8(nv);
            const int32_t k = (o[x] * bs) >> 8;
            const int32_t sum = (255 - k) * p[x] + k * t[x];
            p[x] = sum >= 255 * 256 ? 255 : clampU8(sum / 255);
        }
    }
    return done(V_OK);
}
