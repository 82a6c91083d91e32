// Hooks from the colour-block steps into the skin-colour engines, and the tone and chroma shift of the
// Lab hook driven by the engine's colour context.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "mox/mox_cpu.h"
#include "skin_color/torv_handle.h"
#include "skin_color_lab/skincolorlab.h"
#include "skin_soften/vsoften_colorblk.h"
#include "vsoften_colorblk_internal.h"

namespace {

using cblk::rowF;

// Lightness curve through (0, 0), (P, P + D), (100, 100) with slope 0.93 at P.
struct LiftCurve {
    // aL and bL serve lightness below P, aH, bH and cH the rest; the lower piece needs no constant
    // because it passes through the origin.
    float aL, bL, aH, bH, cH, P;
    LiftCurve(float p, float d) : P(p) {
        const double P_ = p, D = d;
        // Solves value P + D and slope 0.93 at P together with the far end point. With P = 60 and
        // D = 5, aL is about -0.00256 and bL about 1.237, so the lower piece gives 34.8 at 30 and
        // 65 at 60; the upper piece gives 65 at 60 and about 83 at 80. The 1e-6 terms keep the
        // divisors above zero when P is 0 or 100.
        aL = static_cast<float>((0.93 * P_ - (P_ + D)) / (P_ * P_ + 1e-6));
        bL = static_cast<float>(0.93 - 2.0 * aL * P_);
        aH = static_cast<float>((0.93 * (P_ - 100.0) + 100.0 - (P_ + D)) / ((P_ - 100.0) * (P_ - 100.0) + 1e-6));
        bH = static_cast<float>(0.93 - 2.0 * aH * P_);
        cH = static_cast<float>(100.0 - 10000.0 * aH - 100.0 * bH);
    }
    float operator()(float l) const { return l < P ? aL * l * l + bL * l : aH * l * l + bH * l + cH; }
};

// Shared precondition of the three tune functions. The planes must agree in size, the rectangle
// origin must not be negative, and rect[2] must exceed rect[0] because the mask scale divides by
// their difference.
int tuneChecks(VMaskF32* L, VMaskF32* a, VMaskF32* b, const VMask* mask, const float* ctx, const int32_t* rect) {
    if (!cblk::planeOk(L) || !cblk::planeOk(a) || !cblk::planeOk(b) || mask == nullptr || mask->data == nullptr ||
        ctx == nullptr || rect == nullptr) {
        return V_ERR_NULL;
    }
    if (L->width < 1 || L->height < 1 || mask->width < 1 || mask->height < 1 || !cblk::sameF(L, a) ||
        !cblk::sameF(L, b) || rect[0] < 0 || rect[1] < 0 || rect[2] <= rect[0]) {
        return V_ERR_PARAM;
    }
    return V_OK;
}

// The shift of one pixel under mask value m; w(u) the fade weight of u = |c| / (3 |shift|) below 1.
template <typename Fade>
void tunePixel(float* L, float* a, float* b, uint8_t m, const float* ctx, const LiftCurve& f, Fade fade) {
    // A zero mask value leaves the pixel exactly as it was, without even the clamping at the end.
    if (m == 0) return;
    const float D = ctx[1], dA = ctx[2], dB = ctx[3];
    const float l0 = *L, a0 = *a, b0 = *b;
    // Only a positive D changes lightness, and the absolute difference means the curve can raise a
    // pixel but not darken it.
    const float l1 = D > 0.0f ? l0 + std::fabs(f(l0) - l0) : l0;
    auto shift = [&](float c, float d) {
        // A zero shift has to leave here, since the next line divides by it.
        if (d == 0.0f) return c;
        // Colours close to neutral get only part of the shift. With c = 6 and d = 4, u is 6 / 12 =
        // 0.5; the power fade of the 2x variant then gives about 0.78, so c moves to about 9.13.
        // From |c| = 12 upwards the full 4 is added.
        const float u = std::fabs(c) / (3.0f * std::fabs(d));
        return c + (u < 1.0f ? fade(u) : 1.0f) * d;
    };
    const float a1 = shift(a0, dA), b1 = shift(b0, dB);
    // The mask blends shifted and original values: at m = 128 about half of the shift arrives, at
    // 255 all of it.
    const float al = static_cast<float>(m) / 255.0f;
    *L = std::min(std::max(al * l1 + (1.0f - al) * l0, 0.0f), 100.0f);
    *a = std::min(std::max(al * a1 + (1.0f - al) * a0, -128.0f), 127.0f);
    *b = std::min(std::max(al * b1 + (1.0f - al) * b0, -128.0f), 127.0f);
}

}  // namespace

// Interleaves three planes into packed triples without row padding, so hsv must hold width *
// height * 3 floats.
int _VMergeHSV(const VMaskF32* h, const VMaskF32* s, const VMaskF32* v, float* hsv) {
    if (!cblk::planeOk(h) || !cblk::planeOk(s) || !cblk::planeOk(v) || hsv == nullptr) return V_ERR_NULL;
    if (!cblk::sameF(h, s) || !cblk::sameF(h, v)) return V_ERR_PARAM;
    for (int32_t y = 0; y < h->height; ++y) {
        float* o = hsv + static_cast<int64_t>(y) * h->width * 3;
        for (int32_t x = 0; x < h->width; ++x) {
            o[3 * x] = rowF(h, y)[x];
            o[3 * x + 1] = rowF(s, y)[x];
            o[3 * x + 2] = rowF(v, y)[x];
        }
    }
    return V_OK;
}

// Inverse of _VMergeHSV over the same packed layout; the plane sizes decide how much of hsv is
// read.
int _VSplitHSV(const float* hsv, VMaskF32* h, VMaskF32* s, VMaskF32* v) {
    if (!cblk::planeOk(h) || !cblk::planeOk(s) || !cblk::planeOk(v) || hsv == nullptr) return V_ERR_NULL;
    if (!cblk::sameF(h, s) || !cblk::sameF(h, v)) return V_ERR_PARAM;
    for (int32_t y = 0; y < h->height; ++y) {
        const float* i = hsv + static_cast<int64_t>(y) * h->width * 3;
        for (int32_t x = 0; x < h->width; ++x) {
            rowF(h, y)[x] = i[3 * x];
            rowF(s, y)[x] = i[3 * x + 1];
            rowF(v, y)[x] = i[3 * x + 2];
        }
    }
    return V_OK;
}

// Packs the planes into one interleaved buffer, lets the engine steps work on it, and unpacks it
// into the output planes. A null handle counts as nothing to do and returns V_OK before any other
// argument is checked.
int VProSkinColor_neon(void* mem, TORV_Handle* handle, const VMask* yPlane, const VMask* skinWithoutFace,
                       void* hsvCtx, const VMaskF32* inH, const VMaskF32* inS, const VMaskF32* inV, VMaskF32* outH,
                       VMaskF32* outS, VMaskF32* outV, const int32_t* rect) {
    if (handle == nullptr) return V_OK;
    const VMaskF32* planes[] = {inH, inS, inV, outH, outS, outV};
    for (const VMaskF32* p : planes) {
        if (!cblk::planeOk(p)) return V_ERR_NULL;
    }
    if (!cblk::sameF(inH, inS) || !cblk::sameF(inH, inV) || !cblk::sameF(outH, outS) || !cblk::sameF(outH, outV) ||
        rect == nullptr) {
        return V_ERR_PARAM;
    }
    const int64_t n = static_cast<int64_t>(inH->width) * inH->height * 3;
    float* buf = static_cast<float*>(VMemAlloc(mem, n * 4));
    if (buf == nullptr) {
        VLOG_ALLOC(n);
        return V_ERR_NOMEM;
    }
    memset(buf, 0, static_cast<size_t>(n) * 4);
    // A disabled engine also returns V_OK, with the output planes unwritten, so V_OK alone does
    // not mean that they hold a result.
    if (handle->pParam == nullptr || handle->pParam->i32Enable == 0) {
        VMemFree(mem, buf);
        return V_OK;
    }
    const auto start = std::chrono::steady_clock::now();
    const int64_t w = inH->width, h = inH->height;
    int rc = _VMergeHSV(inH, inS, inV, buf);
    // The consistency step is optional: without a usable mask, a context or the handle's switch,
    // the colour adjustment runs directly on the merged pixels.
    if (rc == V_OK && skinWithoutFace != nullptr && skinWithoutFace->data != nullptr && skinWithoutFace->width >= 1 &&
        skinWithoutFace->height >= 1 && hsvCtx != nullptr && handle->i64MaskConsistency != 0) {
        // The rectangle comes scaled from the block; only its part inside the mask is read.
        const auto clampTo = [](int32_t v, int32_t hi) { return std::min(std::max(v, 0), hi); };
        const int32_t mw = skinWithoutFace->width, mh = skinWithoutFace->height;
        // For a 640 x 360 mask, the rectangle (-10, 20, 700, 400) becomes (0, 20, 640, 360). One
        // lying wholly outside collapses to zero width or height and the step is skipped without
        // an error.
        const VMaskRect r{clampTo(rect[0], mw), clampTo(rect[1], mh), clampTo(rect[2], mw), clampTo(rect[3], mh)};
        if (r.x1 > r.x0 && r.y1 > r.y0) {
            const VMask view = VMaskGetROI(skinWithoutFace, &r);
            rc = VSkinConsistencyByMask_neon(mem, buf, w, h, &view, static_cast<const ColorHsvCtx*>(hsvCtx));
        }
    }
    if (rc == V_OK) {
        rc = VSkinColorAdjust_HSV(buf, w, h, yPlane, nullptr, &handle->stat, handle->pParam, handle->f32SkinH,
                                  handle->f32SkinS, handle->f32SkinV);
    }
    // The outputs are written only after the earlier steps have succeeded, so a failure there
    // leaves them as they were.
    if (rc == V_OK) rc = _VSplitHSV(buf, outH, outS, outV);
    if (rc != V_OK) {
        VLOG_FAIL_NAME("VProSkinColor_neon", rc);
    } else {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        BLOGI("          SkinColor in %s End! time=%.2fms\n", "VProSkinColor_neon", ms);
    }
    VMemFree(mem, buf);
    return rc;
}

// General variant for any ratio between mask and rectangle. It samples the nearest lower mask
// pixel through a fixed-point scale and takes the fade from a table.
int _VSkinColorLabTune_neon(void* mem, VMaskF32* L, VMaskF32* a, VMaskF32* b, const VMask* mask, const float* labCtx,
                            const int32_t* rect) {
    int rc = tuneChecks(L, a, b, mask, labCtx, rect);
    if (rc != V_OK) return rc;
    // Scale with 15 fraction bits, taken from the widths and used for rows as well. A mask 300
    // wide under a rectangle 400 wide gives 24576, so position 101 maps to 75.
    const int64_t s = static_cast<int64_t>(mask->width) * 32768 / (rect[2] - rect[0]);
    int32_t* cols = static_cast<int32_t*>(VMemAlloc(mem, static_cast<int64_t>(L->width) * 4));
    if (cols == nullptr) {
        VLOG_ALLOC(L->width);
        return V_ERR_NOMEM;
    }
    // The column mapping is the same for all rows, so it is computed once. The minimum keeps
    // pixels beyond the mask's right edge on its last column.
    for (int32_t x = 0; x < L->width; ++x) {
        cols[x] = static_cast<int32_t>(std::min<int64_t>(((rect[0] + x) * s) >> 15, mask->width - 1));
    }
    const LiftCurve f(labCtx[0], labCtx[1]);
    const float* table = kLabShiftWeight();
    // tunePixel calls this only for u below 1, so the index runs from 0 to 32767 and the table
    // needs 32768 entries.
    auto fade = [table](float u) { return table[std::min(static_cast<int32_t>(u * 32768.0f), 32767)]; };
    for (int32_t y = 0; y < L->height; ++y) {
        const uint8_t* m = mask->data + std::min<int64_t>(((rect[1] + y) * s) >> 15, mask->height - 1) * mask->pitch;
        float* lr = rowF(L, y);
        float* ar = rowF(a, y);
        float* br = rowF(b, y);
        for (int32_t x = 0; x < L->width; ++x) tunePixel(lr + x, ar + x, br + x, m[cols[x]], labCtx, f, fade);
    }
    VMemFree(mem, cols);
    return V_OK;
}

// Variant for a mask at exactly half scale, where halving the coordinates replaces the column
// table, so it allocates nothing. The fade is computed directly as a power.
int _VSkinColorLabTune2x_neon(void* mem, VMaskF32* L, VMaskF32* a, VMaskF32* b, const VMask* mask,
                              const float* labCtx, const int32_t* rect) {
    (void)mem;
    int rc = tuneChecks(L, a, b, mask, labCtx, rect);
    if (rc != V_OK) return rc;
    // Any other scale or an odd origin returns V_OK with the planes unchanged, so callers must
    // choose this variant by the same test.
    if (static_cast<int64_t>(mask->width) * 32768 / (rect[2] - rect[0]) != 16384 || (rect[0] & 1) != 0 ||
        (rect[1] & 1) != 0) {
        return V_OK;
    }
    const LiftCurve f(labCtx[0], labCtx[1]);
    auto fade = [](float u) { return 1.0f - std::pow(1.0f - u, 2.2f); };
    for (int32_t y = 0; y < L->height; ++y) {
        const uint8_t* m = mask->data + std::min((rect[1] + y) / 2, mask->height - 1) * static_cast<int64_t>(mask->pitch);
        float* lr = rowF(L, y);
        float* ar = rowF(a, y);
        float* br = rowF(b, y);
        for (int32_t x = 0; x < L->width; ++x) {
            tunePixel(lr + x, ar + x, br + x, m[std::min((rect[0] + x) / 2, mask->width - 1)], labCtx, f, fade);
        }
    }
    return V_OK;
}

int _VSkinColorLabTune(void* mem, VMaskF32* L, VMaskF32* a, VMaskF32* b, const VMask* mask, const float* labCtx,
                       const int32_t* rect) {
    int rc = tuneChecks(L, a, b, mask, labCtx, rect);
    if (rc != V_OK) return rc;
    // With all three shifts zero the result would equal the input, so the pixel loop is skipped.
    if (labCtx[1] == 0.0f && labCtx[2] == 0.0f && labCtx[3] == 0.0f) return V_OK;
    // Must stay in step with the test inside _VSkinColorLabTune2x_neon, otherwise the shift is
    // silently dropped. A mask 320 wide under a rectangle 640 wide gives 16384 and qualifies if
    // the origin is even.
    const bool half = static_cast<int64_t>(mask->width) * 32768 / (rect[2] - rect[0]) == 16384 && (rect[0] & 1) == 0 &&
                      (rect[1] & 1) == 0;
    return half ? _VSkinColorLabTune2x_neon(mem, L, a, b, mask, labCtx, rect)
                : _VSkinColorLabTune_neon(mem, L, a, b, mask, labCtx, rect);
}

// Works in place on L, a and b: first the optional shift from labCtx, then the engine's tuning for
// each instance. A missing handle, a switched-off engine or an empty instance list is a success
// without changes.
int VProSkinColorLab_opt(void* mem, TORVLAB_Handle* handle, const VMask* skinWithoutFace, const float* labCtx,
                         const int32_t* rect, VMaskF32* L, VMaskF32* a, VMaskF32* b, const VMask* brighten) {
    if (handle == nullptr) return V_OK;
    if (rect == nullptr || brighten == nullptr || !cblk::planeOk(L) || !cblk::planeOk(a) || !cblk::planeOk(b)) {
        return V_ERR_NULL;
    }
    if (L->width < 1 || L->height < 1 || !cblk::sameF(L, a) || !cblk::sameF(L, b)) return V_ERR_PARAM;
    if (handle->pParam == nullptr || handle->pInsSeg == nullptr || handle->pParam->i32Enable != 1 ||
        handle->pInsSeg->i64Count < 1) {
        return V_OK;
    }
    int rc = V_OK;
    if (skinWithoutFace != nullptr && skinWithoutFace->data != nullptr && skinWithoutFace->width >= 1 &&
        skinWithoutFace->height >= 1 && labCtx != nullptr && handle->i64PreStep != 0) {
        rc = _VSkinColorLabTune(mem, L, a, b, skinWithoutFace, labCtx, rect);
        if (rc != V_OK) {
            VLOG_FAIL_NAME("VProSkinColorLab_opt", rc);
            return rc;
        }
    }
    // The preparation is repeated for each instance ahead of its two tuning calls. The first
    // failure ends the loop, and a shift already applied to the planes is not undone.
    for (int64_t i = 0; i < handle->pInsSeg->i64Count; ++i) {
        rc = TORVLAB_PrepareTuneL(handle, L, a, b, rect, brighten);
        if (rc == V_OK) rc = TORVLAB_ImgTuneLMultifaces_opt(handle, L, a, b, i, rect);
        if (rc == V_OK) rc = TORVLAB_ImgTuneL_opt(handle, L, a, b, rect);
        if (rc != V_OK) {
            VLOG_FAIL_NAME("VProSkinColorLab_opt", rc);
            return rc;
        }
    }
    return rc;
}
