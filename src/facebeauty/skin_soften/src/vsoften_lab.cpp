// Colour blotches in Lab on one chroma level: the table-driven conversions, the guided smoothing of the
// chroma magnitude and, on the coarsest level, of the distance from white.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "facebeauty/vfilter.h"
#include "skin_soften/vsoften_colorblk.h"
#include "vsoften_colorblk_internal.h"

namespace {

using cblk::rowF;

// Converts a YUV block to Lab through lookup tables, evens out its colour there, and writes back
// the pixels whose Lab values moved. proColorBlockLab_opt drives the work: it fetches the block,
// keeps a copy of the forward conversion, runs the skin colour step, then the a/b smoothing and,
// at the last level, the smoothing towards white. writeChanged compares the result with the kept
// copy, so that copy has to be taken before the first step alters the planes. The conversions
// share one set of tables, built on first use and read-only afterwards.
double round6(double v) { return std::round(v * 1e6) / 1e6; }

// The table sizes must cover the index limits used by the conversions: 9600 for lin, 58982 for f
// and 32767 for gamma.
struct LabTables {
    std::vector<float> lin, f, gamma, shift;
    LabTables() : lin(kRgbLinTableSize), f(kLabFTableSize), gamma(kRgbGammaTableSize), shift(kLabShiftWeightSize) {
        for (int32_t i = 0; i < kRgbLinTableSize; ++i) {
            // 8160 is 255 * 32, the scale of the fixed-point RGB in yuv2lab_neon, so index 8160
            // means full white and gives 1.0. Higher indices carry overshoot beyond white.
            const double c = i / 8160.0;
            lin[i] = static_cast<float>(c < 0.039001 ? 0.076996 * c : std::pow(0.947998 * c + 0.052002, 2.399994));
        }
        for (int32_t i = 0; i < kLabFTableSize; ++i) {
            const double t = i / 32769.0;
            // The cube root is replaced by its linear segment near zero, where its slope would
            // grow without bound.
            f[i] = static_cast<float>(round6(t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0));
        }
        for (int32_t i = 0; i < kRgbGammaTableSize; ++i) {
            const double y = i / 27853.0;
            // Inverse of lin, scaled to 0..255. Index 27853 gives 255, and the last index
            // lab2yuv_neon uses, 32767, gives about 274, so entries can exceed the byte range.
            const double c = y < 0.039001 * 0.076996 ? y / 0.076996 : (std::pow(y, 1.0 / 2.399994) - 0.052002) / 0.947998;
            gamma[i] = static_cast<float>(255.0 * c);
        }
        for (int32_t i = 0; i < kLabShiftWeightSize; ++i) {
            // Rises from 0 at index 0; index 16384 gives 1 - 0.5^2.2, about 0.782.
            shift[i] = static_cast<float>(round6(1.0 - std::pow(1.0 - i / 32768.0, 2.2)));
        }
    }
};

// A function-local static is initialised once, even with concurrent first callers, and the
// pointers handed out by the table getters stay valid until the program ends.
const LabTables& tables() {
    static const LabTables t;
    return t;
}

// No bounds check: x and y must lie inside the plane. The same x and y serve all three planes, so
// chroma is stored at full resolution here. The row offset is widened to 64 bits before the
// multiplication.
inline uint8_t* px(const VImage* v, int32_t plane, int32_t x, int32_t y) {
    return v->data[plane] + static_cast<int64_t>(y) * v->stride[plane] + x;
}

bool labArgs(const VImage* view, const VMaskF32* L, const VMaskF32* a, const VMaskF32* b, int* rc) {
    *rc = V_OK;
    // The null branch has to come first, because the size branch reads through the same pointers.
    if (view == nullptr || view->data[0] == nullptr || view->data[1] == nullptr || view->data[2] == nullptr ||
        !cblk::planeOk(L) || !cblk::planeOk(a) || !cblk::planeOk(b)) {
        *rc = V_ERR_NULL;
    } else if (view->width < 1 || view->height < 1 || !cblk::sameF(L, a) || !cblk::sameF(L, b) ||
               L->width != static_cast<int32_t>(view->width) || L->height != static_cast<int32_t>(view->height)) {
        *rc = V_ERR_PARAM;
    }
    return *rc == V_OK;
}

// A temporary float plane of another's size; logged under the caller's name.
int tempPlane(void* mem, const VMaskF32* like, VMaskF32* out, const char* name) {
    const int rc = VMaskCreateF32(mem, out, like->width, like->height);
    if (rc != V_OK) VLOG_FAIL_NAME(name, rc);
    return rc;
}

// The block converted back where the steps moved its Lab values; elsewhere the input bytes stay, so
// colours the conversion cannot carry (outside the gamut) are kept as they were.
int writeChanged(void* mem, const cblk::Planes* lab, const cblk::Planes* fwd, VImage* view) {
    VImage P{};
    int rc = VImgCreate(mem, &P, static_cast<int32_t>(view->width), static_cast<int32_t>(view->height), kVIFormatYUV);
    // A failed creation or conversion keeps the loop below from running, so the view is left as it
    // was.
    if (rc == V_OK) rc = lab2yuv_neon(&lab->p[0], &lab->p[1], &lab->p[2], &P);
    for (int32_t y = 0; rc == V_OK && y < static_cast<int32_t>(view->height); ++y) {
        for (int32_t x = 0; x < static_cast<int32_t>(view->width); ++x) {
            bool moved = false;
            // One channel moving by more than 0.001 is enough. If only a changes by 0.002, the Y,
            // U and V bytes are all replaced, because each of them depends on the whole Lab
            // triple.
            for (int32_t c = 0; c < 3; ++c) moved = moved || std::fabs(rowF(&lab->p[c], y)[x] - rowF(&fwd->p[c], y)[x]) > 1e-3f;
            if (!moved) continue;
            for (int32_t c = 0; c < 3; ++c) *px(view, c, x, y) = *px(&P, c, x, y);
        }
    }
    VImgFree(mem, &P);
    return rc;
}

}  // namespace

const float* kRgbLinTable() { return tables().lin.data(); }
const float* kLabFTable() { return tables().f.data(); }
const float* kRgbGammaTable() { return tables().gamma.data(); }
const float* kLabShiftWeight() { return tables().shift.data(); }

// Goes from YUV to fixed-point RGB, through lin to linear light, by matrix to XYZ relative to
// white, and through f to Lab. Nothing is written when the arguments are refused.
int yuv2lab_neon(const VImage* view, VMaskF32* L, VMaskF32* a, VMaskF32* b) {
    int rc;
    if (!labArgs(view, L, a, b, &rc)) return rc;
    const LabTables& t = tables();
    auto fIndex = [](float v) {
        // Rounds to the nearest entry and limits the index while it is still a float, so the cast
        // stays in range. A value of 1.0 gives 32768; the upper limit keeps values up to about
        // 1.8.
        const float i = std::min(std::max(v * 32768.0f + 0.5f, 0.0f), 58982.0f);
        return static_cast<int32_t>(i);
    };
    for (int32_t y = 0; y < L->height; ++y) {
        float* lo = rowF(L, y);
        float* ao = rowF(a, y);
        float* bo = rowF(b, y);
        for (int32_t x = 0; x < L->width; ++x) {
            // Chroma is centred on 128 and scaled by 64, luma by 32. For a V byte of 255, v is
            // 8128 and (8128 * 22970) >> 15 is 5697, which is about 178 on the 0..255 scale.
            const int32_t u = 64 * *px(view, 1, x, y) - 8192, v = 64 * *px(view, 2, x, y) - 8192;
            const int32_t yy = 32 * *px(view, 0, x, y);
            // The limit lies above 8160 on purpose of range: overshoot up to about 1.18 times
            // white still has its own table entry, while negative results become 0.
            auto clampI = [](int32_t i) { return std::min(std::max(i, 0), 9600); };
            const int32_t iR = clampI(((v * 22970) >> 15) + yy);
            const int32_t iG = clampI(((v * -11700) >> 15) + yy + ((u * -5638) >> 15));
            const int32_t iB = clampI(((u * 29032) >> 15) + yy);
            const float R = t.lin[iR], G = t.lin[iG], B = t.lin[iB];
            // The weights of each row, after division by the white point, add up to 1. A neutral
            // pixel therefore has equal X, Y and Z, which leaves a and b near 0, and white gives L
            // near 100.
            const float Yp = 0.229f * R + 0.6917f * G + 0.0793f * B;
            const float Xp = (0.4866f * R + 0.2657f * G + 0.1982f * B) * (100.0f / 95.05f);
            const float Zp = (0.0451f * G + 1.0439f * B) * (100.0f / 108.9f);
            const float fY = t.f[fIndex(Yp)], fX = t.f[fIndex(Xp)], fZ = t.f[fIndex(Zp)];
            // L alone is held to a range; a and b keep whatever the table differences give.
            lo[x] = std::min(std::max(116.0f * fY - 16.0f, 0.0f), 100.0f);
            ao[x] = 500.0f * (fX - fY);
            bo[x] = 200.0f * (fY - fZ);
        }
    }
    return V_OK;
}

// Reverses yuv2lab_neon and stores each pixel through storeRgb. The planes must have exactly the
// size of the view.
int lab2yuv_neon(const VMaskF32* L, const VMaskF32* a, const VMaskF32* b, VImage* view) {
    int rc;
    if (!labArgs(view, L, a, b, &rc)) return rc;
    const float* g = tables().gamma.data();
    auto gamma = [g](float v) {
        const float i = v * 27853.0f + 0.5f;
        // The comparisons happen before the cast, so out-of-gamut values land on the first or last
        // table entry instead of outside the table.
        return g[i < 0.0f ? 0 : i > 32767.0f ? 32767 : static_cast<int32_t>(i)];
    };
    for (int32_t y = 0; y < L->height; ++y) {
        const float* lr = rowF(L, y);
        const float* ar = rowF(a, y);
        const float* br = rowF(b, y);
        for (int32_t x = 0; x < L->width; ++x) {
            const float l = lr[x];
            const float fY = (l + 16.0f) / 116.0f, fX = fY + ar[x] / 500.0f, fZ = fY - br[x] / 200.0f;
            // 7.9996 is 903.3 * 0.008856, the L at which the cubic and linear segments meet.
            const float Yp = l > 7.9996f ? fY * fY * fY : l / 903.3f;
            const float x3 = fX * fX * fX, z3 = fZ * fZ * fZ;
            // The linear branch rewrites (fX - 16/116) / 7.787 in terms of L and a, where 0.232 is
            // 116/500; the 0.58 for Z is 116/200. The factors 0.9505 and 1.089 bring back the
            // white point that the forward direction divided out.
            const float Xp = (x3 > 0.008856f ? x3 : (l + 0.232f * ar[x]) / 903.3f) * 0.9505f;
            const float Zp = (z3 > 0.008856f ? z3 : (l - 0.58f * br[x]) / 903.3f) * 1.089f;
            const float R = gamma(2.4935f * Xp - 0.9316f * Yp - 0.4027f * Zp);
            const float G = gamma(-0.8296f * Xp + 1.7629f * Yp + 0.0236f * Zp);
            const float B = gamma(0.0358f * Xp - 0.0762f * Yp + 0.9569f * Zp);
            cblk::storeRgb(view, x, y, B, G, R);
        }
    }
    return V_OK;
}

// Smooths the magnitudes of a and b separately and keeps each pixel's sign. Outputs may be the
// input planes, as in proColorBlockLab_opt, because the magnitudes are complete before the first
// output is written.
int _VProABData(void* mem, const VMask* weight, const int32_t* rect, const VMaskF32* a, const VMaskF32* b,
                int32_t radius, int32_t level, VMaskF32* outA, VMaskF32* outB) {
    if (!cblk::planeOk(a) || !cblk::planeOk(b) || !cblk::planeOk(outA) || !cblk::planeOk(outB)) return V_ERR_NULL;
    if (!cblk::sameF(a, outA) || !cblk::sameF(b, outB) || !cblk::sameF(a, b) || radius < 1) return V_ERR_PARAM;
    VMaskF32 gA{}, gB{};
    int rc = tempPlane(mem, a, &gA, "_VProABData");
    if (rc == V_OK) rc = tempPlane(mem, a, &gB, "_VProABData");
    if (rc == V_OK) {
        for (int32_t y = 0; y < a->height; ++y) {
            const float* ar = rowF(a, y);
            const float* br = rowF(b, y);
            float* ga = rowF(&gA, y);
            float* gb = rowF(&gB, y);
            for (int32_t x = 0; x < a->width; ++x) {
                ga[x] = std::fabs(ar[x]) / 128.0f;
                gb[x] = std::fabs(br[x]) / 128.0f;
            }
        }
        // A higher level gives a larger smoothing constant: level 50 gives 0.0005.
        const float eps = static_cast<float>(level) * 1e-5f;
        // A failing filter is logged by it and leaves the magnitudes as they were.
        VGuidedfilter_F32Blk(mem, &gA, &gA, weight, rect, &gA, 2 * radius, 4, eps);
        VGuidedfilter_F32Blk(mem, &gB, &gB, weight, rect, &gB, 2 * radius, 4, eps);
        for (int32_t y = 0; y < a->height; ++y) {
            const float* ar = rowF(a, y);
            const float* br = rowF(b, y);
            float* ao = rowF(outA, y);
            float* bo = rowF(outB, y);
            const float* ga = rowF(&gA, y);
            const float* gb = rowF(&gB, y);
            for (int32_t x = 0; x < a->width; ++x) {
                const float av = ar[x], bv = br[x];
                // Scales the value by filtered over original magnitude. For av = -32 the original
                // is 0.25; a filtered 0.2 gives -25.6. Zero has no sign to restore and would
                // divide by zero, so it stays 0.
                ao[x] = av != 0.0f ? av * ga[x] / (std::fabs(av) / 128.0f) : 0.0f;
                bo[x] = bv != 0.0f ? bv * gb[x] / (std::fabs(bv) / 128.0f) : 0.0f;
            }
        }
    }
    VMaskFreeF32(mem, &gA);
    VMaskFreeF32(mem, &gB);
    return rc;
}

// Smooths one quantity, the weighted distance from white (100, 0, 0), and moves L, a and b
// together along the line to white, which keeps the ratio of a to b. Output planes may be the
// input planes.
int _VProLABData(void* mem, const VMask* weight, const int32_t* rect, const VMaskF32* L, const VMaskF32* a,
                 const VMaskF32* b, int32_t radius, int32_t level, VMaskF32* outL, VMaskF32* outA, VMaskF32* outB) {
    // The first loop rejects missing planes before the second compares sizes.
    const VMaskF32* planes[] = {L, a, b, outL, outA, outB};
    for (const VMaskF32* p : planes) {
        if (!cblk::planeOk(p)) return V_ERR_NULL;
    }
    for (const VMaskF32* p : planes) {
        if (!cblk::sameF(L, p)) return V_ERR_PARAM;
    }
    if (radius < 1) return V_ERR_PARAM;
    VMaskF32 g{};
    const int rc = tempPlane(mem, L, &g, "_VProLABData");
    if (rc != V_OK) return rc;
    auto dist = [](float l, float av, float bv) {
        return std::sqrt(av * av + bv * bv + 0.5f * (100.0f - l) * (100.0f - l)) / 160.0f;
    };
    for (int32_t y = 0; y < L->height; ++y) {
        float* gr = rowF(&g, y);
        for (int32_t x = 0; x < L->width; ++x) gr[x] = dist(rowF(L, y)[x], rowF(a, y)[x], rowF(b, y)[x]);
    }
    // The last-but-one argument is a third of the radius but at least 1: radius 2 gives 1, radius
    // 10 gives 3.
    VGuidedfilter_F32Blk(mem, &g, &g, weight, rect, &g, radius, radius < 3 ? 1 : radius / 3,
                         static_cast<float>(level) * 1e-5f);
    for (int32_t y = 0; y < L->height; ++y) {
        const float* gr = rowF(&g, y);
        for (int32_t x = 0; x < L->width; ++x) {
            // All three inputs are read before any output is stored, since the planes may be the
            // same memory.
            const float l = rowF(L, y)[x], av = rowF(a, y)[x], bv = rowF(b, y)[x];
            const float g0 = dist(l, av, bv);
            // A pure white pixel has distance 0 and no direction to scale along. The negated test
            // also sends a NaN distance here.
            if (!(g0 > 0.0f)) {
                rowF(outL, y)[x] = l;
                rowF(outA, y)[x] = av;
                rowF(outB, y)[x] = bv;
                continue;
            }
            // Example: L = 80, a = b = 10 has distance sqrt(100 + 100 + 200) / 160 = 0.125. If the
            // filter returns 0.1, k is 0.8 and the pixel becomes L = 84, a = b = 8.
            const float k = gr[x] / g0;
            rowF(outL, y)[x] = 100.0f + (l - 100.0f) * k;
            rowF(outA, y)[x] = av * k;
            rowF(outB, y)[x] = bv * k;
        }
    }
    VMaskFreeF32(mem, &g);
    return V_OK;
}

int VColorDecolorWeight(void* mem, const VMask* color, const VMask* decolor, VMask* weight) {
    if (color == nullptr || decolor == nullptr || weight == nullptr || color->data == nullptr ||
        decolor->data == nullptr) {
        return V_ERR_NULL;
    }
    if (color->width != decolor->width || color->height != decolor->height) return V_ERR_PARAM;
    // weight is allocated here and belongs to the caller, which must free it. The checks above
    // return before anything is allocated.
    const int rc = VMaskCreate(mem, weight, color->width, color->height);
    if (rc != V_OK) return rc;
    for (int32_t y = 0; y < color->height; ++y) {
        const uint8_t* c = color->data + static_cast<int64_t>(y) * color->pitch;
        const uint8_t* d = decolor->data + static_cast<int64_t>(y) * decolor->pitch;
        uint8_t* w = weight->data + static_cast<int64_t>(y) * weight->pitch;
        // The product is truncated: 200 and 100 give 20000 / 255 = 78. A zero in either mask gives
        // zero.
        for (int32_t x = 0; x < color->width; ++x) w[x] = static_cast<uint8_t>(c[x] * d[x] / 255);
    }
    return V_OK;
}

int proColorBlockLab_opt(void* mem, VMask* y, VMask* u, VMask* v, const VMask* color, const VMask* decolor,
                         const VMask* skinWithoutFace, const float* labCtx, const int32_t* valid, const int32_t* uvIn,
                         const int32_t* pyPad, const int32_t* absValid, const SkinSoftenParam* param, int32_t level,
                         const VMask* y2, const VMask* u2, const VMask* v2, const VMask* brighten) {
    int rc = cblk::checkBlock(y, u, v, valid, uvIn, pyPad, absValid, param, level, y2, u2, v2);
    if (rc != V_OK) return rc;
    const int32_t N = param->lCurrentPyNum;
    const int32_t L = param->deColorBlockLevel[level], Lc = std::min(L, 100), r = param->deColorBlockRadius[level];
    // The skin colour handle is used on one level alone: N - 1 for pyramids under four levels,
    // otherwise N - 2. With N = 3 that is level 2, with N = 5 level 3.
    TORVLAB_Handle* hl =
        param->bEnableSkinColor != 0 && level == (N < 4 ? N - 1 : N - 2) ? param->hSkinColorLab : nullptr;
    // absValid is const, so _VGetYUVBlk gets a local copy, and the later steps use the rectangle
    // as that call leaves it.
    int32_t A[4] = {absValid[0], absValid[1], absValid[2], absValid[3]};
    VImage view{};
    cblk::Planes lab(mem), fwd(mem);
    VMask W{nullptr, 0, 0, 0};
    // Exits after this point go through finish, which logs a failure and frees W.
    auto finish = [&](int res) {
        if (res != V_OK) VLOG_FAIL_NAME("proColorBlockLab_opt", res);
        VMaskFree(mem, &W);
        return res;
    };
    rc = _VGetYUVBlk(y, u, v, valid, pyPad, r, &view, A);
    if (rc != V_OK) return finish(rc);
    // Level 1 gets the flare step at most and returns, so it needs neither the masks nor a Lab
    // conversion.
    if (level == 1) {
        const TORVLAB_Handle* f = param->hSkinColorLab;
        if (f != nullptr && f->pParam != nullptr && f->pParam->i32Enable != 0 && f->pFaceStat != nullptr &&
            f->pFaceStat[0].f32SpareLevel != 0.0f) {
            const float* fl = f->pFaceStat[0].f32FlareLevel;
            rc = VProFlare(&view, &view, fl[0], fl[1], fl[2]);
        }
        return finish(rc);
    }
    // Leaves before converting when neither step applies. The masks are therefore demanded only on
    // levels with work to do.
    if ((Lc < 1 || param->bEnableDeColorBlock == 0) && hl == nullptr) return finish(V_OK);
    if (color == nullptr || color->data == nullptr || decolor == nullptr || decolor->data == nullptr) {
        return finish(V_ERR_NULL);
    }
    rc = lab.create(static_cast<int32_t>(view.width), static_cast<int32_t>(view.height));
    if (rc == V_OK) rc = VColorDecolorWeight(mem, color, decolor, &W);
    if (rc == V_OK) rc = yuv2lab_neon(&view, &lab.p[0], &lab.p[1], &lab.p[2]);
    if (rc == V_OK) rc = fwd.create(static_cast<int32_t>(view.width), static_cast<int32_t>(view.height));
    // Keeps the forward conversion for writeChanged. Pitch counts floats here, and the copy relies
    // on both sets having the same pitch, as they are created with the same size.
    for (int32_t c = 0; c < 3 && rc == V_OK; ++c) {
        memcpy(fwd.p[c].data, lab.p[c].data, static_cast<size_t>(lab.p[c].pitch) * lab.p[c].height * sizeof(float));
    }
    if (rc == V_OK) {
        rc = VProSkinColorLab_opt(mem, hl, skinWithoutFace, labCtx, A, &lab.p[0], &lab.p[1], &lab.p[2], brighten);
    }
    // The a/b smoothing sees the planes after the skin colour step, and on level N - 1 the
    // distance smoothing then works on the a and b just smoothed. Swapping these calls would
    // change the result.
    if (rc == V_OK && param->bEnableDeColorBlock != 0 && L >= 1) {
        rc = _VProABData(mem, &W, A, &lab.p[1], &lab.p[2], r, Lc, &lab.p[1], &lab.p[2]);
        if (rc == V_OK && level == N - 1) {
            rc = _VProLABData(mem, &W, A, &lab.p[0], &lab.p[1], &lab.p[2], r, Lc, &lab.p[0], &lab.p[1], &lab.p[2]);
        }
    }
    if (rc == V_OK) rc = writeChanged(mem, &lab, &fwd, &view);
    return finish(rc);
}
