// Colour blotches in HSV on one chroma level: the block view, the conversions, the guided smoothing of
// hue and saturation, the blend of small chroma changes; and the flare correction of level 1.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "facebeauty/varm_estimate.h"
#include "facebeauty/vfilter.h"
#include "mox/mox_cpu.h"
#include "skin_soften/vsoften_colorblk.h"
#include "skin_soften/vsoften_flare_table.h"
#include "vsoften_colorblk_internal.h"

namespace {

using cblk::rowF;

// Blend weight of a summed chroma change d (index d / 2).
constexpr float kColorBlkWeight[16] = {1.0f, 1.0f,  1.0f,  1.0f,  0.98f, 0.92f, 0.84f,  0.73f,
                                       0.61f, 0.49f, 0.38f, 0.28f, 0.2f,  0.14f, 0.089f, 0.056f};

inline uint8_t* px(const VImage* v, int32_t plane, int32_t x, int32_t y) {
    return v->data[plane] + static_cast<int64_t>(y) * v->stride[plane] + x;
}

// Reciprocal estimate refined by two steps, as the vector lanes divide.
inline float recip2(float d) {
    // Each step is a Newton correction, r * (2 - d * r). The result stays an approximation and may
    // differ in the last bits from a plain division.
    float r = fbtk::armRecipEstimate(d);
    r *= fbtk::armRecipStep(d, r);
    r *= fbtk::armRecipStep(d, r);
    return r;
}

bool viewOk(const VImage* v) {
    return v != nullptr && v->data[0] != nullptr && v->data[1] != nullptr && v->data[2] != nullptr;
}

}  // namespace

namespace cblk {

Planes::Planes(void* h) : mem(h) { memset(p, 0, sizeof(p)); }
Planes::~Planes() {
    // All three records are released even after a create that stopped partway; the constructor
    // zeroed them, so a plane that was not reached is an empty record.
    for (VMaskF32& m : p) VMaskFreeF32(mem, &m);
}
int Planes::create(int32_t w, int32_t h) {
    for (VMaskF32& m : p) {
        const int rc = VMaskCreateF32(mem, &m, w, h);
        if (rc != V_OK) return rc;
    }
    return V_OK;
}

int checkBlock(const VMask* y, const VMask* u, const VMask* v, const int32_t* valid, const int32_t* uvIn,
               const int32_t* pyPad, const int32_t* absValid, const SkinSoftenParam* param, int32_t level,
               const VMask* y2, const VMask* u2, const VMask* v2) {
    const VMask* planes[] = {y, u, v, y2, u2, v2};
    for (const VMask* m : planes) {
        if (m == nullptr || m->data == nullptr) return V_ERR_NULL;
    }
    if (valid == nullptr || uvIn == nullptr || pyPad == nullptr || absValid == nullptr || param == nullptr) {
        return V_ERR_NULL;
    }
    // param was tested above, so it can be read here. Both ends pass: with lCurrentPyNum 4, levels
    // 0 to 4 are accepted.
    if (level < 0 || level > param->lCurrentPyNum) return V_ERR_PARAM;
    return V_OK;
}

}  // namespace cblk

// Fills view with pointers into the caller's planes. No pixel is copied, so writes through the
// view land in y, u and v, and the view must not be freed. Rows grow by radius on a side whose
// pyPad entry is at least 1, and extra moves with them. Example: rect {0, 16, 64, 48}, radius 4,
// both entries set: rows 12 to 51, a view of 64 x 40, extra[1] down by 4 and extra[3] up by 4.
int _VGetYUVBlk(const VMask* y, const VMask* u, const VMask* v, const int32_t* rect, const int32_t* pyPad,
                int32_t radius, VImage* view, int32_t* extra) {
    if (y == nullptr || u == nullptr || v == nullptr || rect == nullptr || pyPad == nullptr || view == nullptr ||
        extra == nullptr || y->data == nullptr || u->data == nullptr || v->data == nullptr) {
        return V_ERR_NULL;
    }
    int32_t t = rect[1], b = rect[3];
    if (t < radius) return V_ERR_PARAM;
    if (pyPad[1] >= 1) {
        t -= radius;
        extra[1] -= radius;
    }
    if (pyPad[3] >= 1) {
        b += radius;
        extra[3] += radius;
    }
    // extra may already be changed when this fails; proColorBlock_neon hands in a local copy and
    // returns at once.
    if (b > y->height || b > u->height || b > v->height || rect[2] > y->width) return V_ERR_PARAM;
    memset(view, 0, sizeof(*view));
    view->format = kVIFormatYUV;
    view->width = static_cast<uint32_t>(rect[2] - rect[0]);
    view->height = static_cast<uint32_t>(b - t);
    view->data[0] = y->data + rect[0] + static_cast<int64_t>(y->pitch) * t;
    view->data[1] = u->data + static_cast<int64_t>(u->pitch) * t;
    view->data[2] = v->data + static_cast<int64_t>(v->pitch) * t;
    view->stride[0] = y->pitch;
    view->stride[1] = u->pitch;
    view->stride[2] = v->pitch;
    return V_OK;
}

int _VYUV2HSV_neon(const VImage* view, VMaskF32* h, VMaskF32* s, VMaskF32* v) {
    if (!viewOk(view) || !cblk::planeOk(h) || !cblk::planeOk(s) || !cblk::planeOk(v)) return V_ERR_NULL;
    const int32_t W = static_cast<int32_t>(view->width), H = static_cast<int32_t>(view->height);
    if (!cblk::sameF(h, s) || !cblk::sameF(h, v) || h->width != W || h->height != H) return V_ERR_PARAM;
    // Keeps the divisors d and mx off zero. A grey pixel has d = 0 and gets hue 0 and saturation
    // 0.
    const float e = std::ldexp(1.0f, -23);
    // Whole groups of eight columns take the reciprocal path and the rest plain division: at width
    // 21, columns 0 to 15 and 16 to 20. Without NEON all columns divide.
    const int32_t vecEnd = moxTestCpuFlag(kMoxCpuHasNeon) ? W & ~7 : 0;
    for (int32_t y = 0; y < H; ++y) {
        float* ho = rowF(h, y);
        float* so = rowF(s, y);
        float* vo = rowF(v, y);
        for (int32_t x = 0; x < W; ++x) {
            float R, G, B;
            cblk::yuvToRgb(*px(view, 0, x, y), *px(view, 1, x, y), *px(view, 2, x, y), &R, &G, &B);
            const float mx = std::max(R, std::max(G, B)), mn = std::min(R, std::min(G, B));
            const float d = mx - mn;
            const bool vec = x < vecEnd;
            const float rd = vec ? recip2(d + e) : 0.0f;
            auto div = [&](float n) { return vec ? n * rd : n / (d + e); };
            float hue;
            // On a tie the earlier branch wins, so grey takes the red one with G - B = 0. That
            // branch alone can give a negative hue, down to about -60, which is then wrapped to
            // 300.
            if (mx == R) {
                hue = 60.0f * div(G - B);
            } else if (mx == G) {
                hue = 60.0f * div(B - R) + 120.0f;
            } else {
                hue = 60.0f * div(R - G) + 240.0f;
            }
            if (hue < 0.0f) hue += 360.0f;
            // The half-turn shift puts red at 0.5, away from the seam at 0 and 1. Hues of 350 and
            // 10 degrees become about 0.472 and 0.528, so the smoothing averages them as
            // neighbours, not as opposite ends.
            float hv = hue / 360.0f + 0.5f;
            if (hv < 0.0f) hv += 1.0f;
            if (hv > 1.0f) hv -= 1.0f;
            ho[x] = hv;
            so[x] = vec ? d * recip2(std::fabs(mx) + e) : d / (std::fabs(mx) + e);
            vo[x] = mx / 255.0f;
        }
    }
    return V_OK;
}

int _VHSV2YUV_neon(const VMaskF32* h, const VMaskF32* s, const VMaskF32* v, VImage* view) {
    if (!viewOk(view) || !cblk::planeOk(h) || !cblk::planeOk(s) || !cblk::planeOk(v)) return V_ERR_NULL;
    const int32_t W = static_cast<int32_t>(view->width), H = static_cast<int32_t>(view->height);
    if (!cblk::sameF(h, s) || !cblk::sameF(h, v) || h->width != W || h->height != H) return V_ERR_PARAM;
    for (int32_t y = 0; y < H; ++y) {
        const float* hr = rowF(h, y);
        const float* sr = rowF(s, y);
        const float* vr = rowF(v, y);
        for (int32_t x = 0; x < W; ++x) {
            float B, G, R;
            // The 0.5f equals the half turn that _VYUV2HSV_neon added to the hue; the two must
            // change together.
            VHsv2RgbPix(&B, &G, &R, hr[x], sr[x], vr[x], 0.5f);
            *px(view, 0, x, y) = cblk::toByte(0.299f * R + 0.587f * G + 0.114f * B);
            *px(view, 1, x, y) = cblk::toByte(-0.16875f * R - 0.33126f * G + 0.5f * B + 128.0f);
            *px(view, 2, x, y) = cblk::toByte(0.5f * R - 0.41869f * G - 0.08131f * B + 128.0f);
        }
    }
    return V_OK;
}

// Hue and saturation are filtered separately, each handed in twice so that it is its own guide and
// keeps its own strong steps. Brightness is not touched. The output may be the input plane, as
// proColorBlock_neon does it.
int _VProHSData(void* mem, const VMask* weight, const int32_t* rect, const VMaskF32* h, const VMaskF32* s,
                int32_t radius, int32_t level, VMaskF32* outH, VMaskF32* outS) {
    if (!cblk::planeOk(h) || !cblk::planeOk(s) || !cblk::planeOk(outH) || !cblk::planeOk(outS)) return V_ERR_NULL;
    if (!cblk::sameF(h, outH) || !cblk::sameF(s, outS) || radius < 1) return V_ERR_PARAM;
    // Below 3 the division would give 0, hence the 1; radius 8 gives 2.
    const int32_t sc = radius < 3 ? 1 : radius / 3;
    const float eps = static_cast<float>(level) * 1e-5f;
    // A failing filter is logged by it and leaves the plane as it was.
    VGuidedfilter_F32Blk(mem, h, h, weight, rect, outH, radius, sc, eps);
    VGuidedfilter_F32Blk(mem, s, s, weight, rect, outS, radius, sc, eps);
    return V_OK;
}

// Mixes processed into unprocessed where the mask is above 0. Pixels with mask 0 are not written,
// so out must already hold the wanted picture; proColorBlock_neon passes the unprocessed view as
// out.
int _VBlendColorBlk_neon(const VImage* processed, const VImage* unprocessed, const VMask* weight,
                         const int32_t* rect, VImage* out) {
    if (!viewOk(processed) || !viewOk(unprocessed) || !viewOk(out) || weight == nullptr || weight->data == nullptr ||
        rect == nullptr) {
        return V_ERR_NULL;
    }
    const VImage* all[] = {processed, unprocessed, out};
    for (const VImage* i : all) {
        if (i->width != processed->width || i->height != processed->height) return V_ERR_PARAM;
    }
    for (const VImage* i : all) {
        if (i->format != kVIFormatYUV) return V_ERR_UNSUPPORTED;
    }
    const int32_t W = static_cast<int32_t>(processed->width), H = static_cast<int32_t>(processed->height);
    const int32_t span = rect[2] - rect[0];
    // Scale to the mask in 1/256 steps, taken from the widths and used for the rows too. A mask
    // 128 wide over a span of 512 gives 64, so column 10 reads mask column 2. A zero span gives 0
    // instead of a division by zero.
    const int64_t s = span == 0 ? 0 : static_cast<int64_t>(weight->width) * 256 / span;
    int32_t* cols = static_cast<int32_t*>(VMemAlloc(nullptr, static_cast<int64_t>(std::max(W, 1)) * 4));
    if (cols == nullptr) return V_ERR_REFUSED;
    for (int32_t x = 0; x < W; ++x) cols[x] = static_cast<int32_t>(std::min<int64_t>((x * s) >> 8, weight->width - 1));
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* m =
            weight->data + std::min<int64_t>(((rect[1] + y) * s) >> 8, weight->height - 1) * weight->pitch;
        for (int32_t x = 0; x < W; ++x) {
            const int32_t mv = m[cols[x]];
            if (mv == 0) continue;
            // Taken before any channel is written: out may be unprocessed itself, and a stored U
            // would falsify the difference.
            const int32_t d = std::abs(*px(processed, 1, x, y) - *px(unprocessed, 1, x, y)) +
                              std::abs(*px(processed, 2, x, y) - *px(unprocessed, 2, x, y));
            // The larger the chroma change, the less of it is let through. d = 20 reads index 10,
            // weight 0.38; with mask 255, w is 96.9, so 120 processed to 140 becomes 127.6, stored
            // as 128. From d = 32 on the original pixel stays.
            const float w = d < 32 ? kColorBlkWeight[d >> 1] * static_cast<float>(mv) : 0.0f;
            for (int32_t c = 0; c < 3; ++c) {
                const float p = *px(processed, c, x, y), o = *px(unprocessed, c, x, y);
                *px(out, c, x, y) = cblk::toByte((p * w + o * (255.0f - w)) / 255.0f);
            }
        }
    }
    VMemFree(nullptr, cols);
    return V_OK;
}

// Works in place as well: a pixel is read whole before it is stored, and no neighbour is looked
// at. The three levels are checked before the first write, so a refused level leaves dst
// untouched.
int VProFlare(const VImage* src, VImage* dst, float levelR, float levelG, float levelB) {
    if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr) return V_ERR_NULL;
    if (src->format != dst->format || src->width != dst->width || src->height != dst->height) return V_ERR_PARAM;
    if (src->format != kVIFormatYUV) return V_ERR_UNSUPPORTED;
    if (!viewOk(src) || !viewOk(dst)) return V_ERR_NULL;
    const float in[3] = {levelR, levelG, levelB};
    int32_t lv[3];
    for (int32_t c = 0; c < 3; ++c) {
        // Levels by truncation toward zero; only 0..127 index the table.
        if (!flareLevelUsable(in[c])) return V_ERR_UNSUPPORTED;
        lv[c] = static_cast<int32_t>(in[c]);
    }
    const float* T = tabCorr();
    // The table is read at the nearest whole value and the rest is added back, so fractions and
    // overshoot are kept: 100.4 reads row 100 and adds 0.4, 270 reads row 255 and adds 15.
    // storeRgb clamps at the end.
    auto correct = [T](float c, int32_t l) {
        const float n = std::trunc(std::min(std::max(c + 0.5f, 0.0f), 255.0f));
        return T[static_cast<int32_t>(n) * kFlareLevels + l] + (c - n);
    };
    for (uint32_t y = 0; y < src->height; ++y) {
        for (uint32_t x = 0; x < src->width; ++x) {
            float R, G, B;
            cblk::yuvToRgb(*px(src, 0, x, y), *px(src, 1, x, y), *px(src, 2, x, y), &R, &G, &B);
            cblk::storeRgb(dst, static_cast<int32_t>(x), static_cast<int32_t>(y), correct(B, lv[2]), correct(G, lv[1]),
                           correct(R, lv[0]));
        }
    }
    return V_OK;
}

// Level 1 gets only the flare correction. On other levels the view is copied to P, taken to HSV,
// passed through skin colour and smoothing, converted back and blended into the view under the
// color mask, so y, u and v change in place.
int proColorBlock_neon(void* mem, VMask* y, VMask* u, VMask* v, const VMask* color, const VMask* decolor,
                       const VMask* skinWithoutFace, void* hsvCtx, const int32_t* valid, const int32_t* uvIn,
                       const int32_t* pyPad, const int32_t* absValid, const SkinSoftenParam* param, int32_t level,
                       const VMask* y2, const VMask* u2, const VMask* v2) {
    int rc = cblk::checkBlock(y, u, v, valid, uvIn, pyPad, absValid, param, level, y2, u2, v2);
    if (rc != V_OK) return rc;
    const int32_t N = param->lCurrentPyNum;
    const int32_t L = param->deColorBlockLevel[level], Lc = std::min(L, 100), r = param->deColorBlockRadius[level];
    // Skin colour is tied to one level: 3 when N is 5, 2 when N is 3. On the others h is null.
    TORV_Handle* h = param->bEnableSkinColor != 0 && level == (N > 3 ? N - 2 : N - 1) ? param->hSkinColor : nullptr;
    int32_t A[4] = {absValid[0], absValid[1], absValid[2], absValid[3]};
    VImage view{};
    auto fail = [](int res) {
        VLOG_FAIL_NAME("proColorBlock_neon", res);
        return res;
    };
    rc = _VGetYUVBlk(y, u, v, valid, pyPad, r, &view, A);
    if (rc != V_OK) return fail(rc);
    if (level == 1) {
        // Read from param directly, because h is null here unless level 1 is also the skin colour
        // level.
        const TORV_Handle* f = param->hSkinColor;
        if (f != nullptr && f->pParam != nullptr && f->pParam->i32Enable != 0 && f->f32FlareStrength > 0.0f) {
            rc = VProFlare(&view, &view, f->f32FlareLevel[0], f->f32FlareLevel[1], f->f32FlareLevel[2]);
            if (rc != V_OK) return fail(rc);
        }
        return V_OK;
    }
    if ((Lc < 1 || param->bEnableDeColorBlock == 0) && h == nullptr) return V_OK;
    if (color == nullptr || color->data == nullptr) return fail(V_ERR_NULL);
    int32_t skinRect[4] = {0, 0, 0, 0};
    if (h != nullptr && skinWithoutFace != nullptr && h->i64MaskConsistency != 0 && skinWithoutFace->width >= 1) {
        const int32_t wa = A[2] - A[0];
        const int32_t s = wa == 0 ? 0 : skinWithoutFace->width * 256 / wa;
        for (int32_t i = 0; i < 4; ++i) skinRect[i] = (A[i] * s) >> 8;
    }
    const int32_t W = static_cast<int32_t>(view.width), H = static_cast<int32_t>(view.height);
    cblk::Planes hsv(mem);
    VImage P{};
    auto finish = [&](int res) {
        // P starts empty, so this may run after a failure at any step; hsv frees itself when the
        // function returns.
        VImgFree(mem, &P);
        return res == V_OK ? res : fail(res);
    };
    rc = hsv.create(W, H);
    if (rc == V_OK) rc = VImgCreate(mem, &P, W, H, kVIFormatYUV);
    // The work is done on a copy because the blend below still needs the unprocessed view.
    if (rc == V_OK) rc = VImgCopy(&view, &P);
    if (rc == V_OK) rc = _VYUV2HSV_neon(&P, &hsv.p[0], &hsv.p[1], &hsv.p[2]);
    if (rc == V_OK) {
        const VMask yv{P.data[0], P.stride[0], W, H};
        rc = VProSkinColor_neon(mem, h, &yv, skinWithoutFace, hsvCtx, &hsv.p[0], &hsv.p[1], &hsv.p[2], &hsv.p[0],
                                &hsv.p[1], &hsv.p[2], skinRect);
    }
    if (rc == V_OK && param->bEnableDeColorBlock != 0 && L >= 1) {
        rc = _VProHSData(mem, decolor, A, &hsv.p[0], &hsv.p[1], r, Lc, &hsv.p[0], &hsv.p[1]);
    }
    if (rc == V_OK) rc = _VHSV2YUV_neon(&hsv.p[0], &hsv.p[1], &hsv.p[2], &P);
    if (rc == V_OK) rc = _VBlendColorBlk_neon(&P, &view, color, A, &view);
    return finish(rc);
}
