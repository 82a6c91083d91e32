// Colour, de-colour, luma-weighted, brighten and face-difference masks of the mask stage.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "facebeauty/vfacetempl.h"
#include "facebeauty/vskinsegment.h"
#include "skin_soften/vsoften_mask.h"
#include "vsoften_frame.h"

namespace {

// Luma weights of the colour masks: C1 from 160 on, C2 (colour mode 1) from 183 on; 255 below.
constexpr int32_t kC1Tail[96] = {
    254, 254, 253, 253, 252, 251, 251, 250, 249, 249, 248, 247, 246, 245, 244, 243, 241, 240, 238, 235,
    232, 229, 226, 223, 220, 217, 214, 211, 208, 204, 201, 198, 195, 193, 190, 188, 185, 183, 180, 178,
    176, 173, 171, 168, 166, 163, 160, 158, 155, 153, 150, 147, 144, 141, 138, 135, 132, 129, 126, 123,
    120, 117, 114, 111, 108, 105, 102, 99,  96,  93,  90,  87,  84,  81,  78,  75,  72,  69,  66,  63,
    60,  57,  54,  51,  48,  45,  42,  38,  34,  30,  25,  20,  15,  10,  5,   0};
// Entry 0 belongs to luma 183 and the last to luma 255, so the length has to stay 256 minus the
// start used in ColourCurves.
constexpr int32_t kC2Tail[73] = {
    254, 254, 253, 253, 252, 251, 251, 250, 249, 248, 247, 246, 245, 244, 243, 242, 240, 238, 236,
    233, 231, 228, 225, 223, 220, 217, 214, 211, 208, 205, 201, 198, 195, 191, 187, 183, 179, 175,
    171, 167, 163, 158, 154, 149, 145, 140, 134, 128, 123, 117, 112, 106, 101, 95,  90,  84,  79,
    73,  68,  63,  58,  52,  48,  43,  37,  32,  27,  22,  18,  13,  8,   3,   0};

// Expands the two tails into full 256-entry tables, so that a luma byte can index them without a
// range test.
struct ColourCurves {
    int32_t c1[256];
    int32_t c2[256];
    ColourCurves() {
        for (int i = 0; i < 256; ++i) {
            c1[i] = i < 160 ? 255 : kC1Tail[i - 160];
            c2[i] = i < 183 ? 255 : kC2Tail[i - 183];
        }
    }
};
// Filled during static initialisation; code that runs in another file's static initialisers could
// find it still zero.
const ColourCurves kCurves;

inline uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }

bool sameSize(const VMask* a, const VMask* b) { return a->width == b->width && a->height == b->height; }

// Fuses a face template into m, which is both input and output. The outline points are passed with
// the frame's size, not the mask's. The callers must have checked that pOutlines is set.
int fuseFaces(SkinSoftenEngine* e, const VImage* frame, VMask* m, const uint8_t* templ, uint8_t bg, int32_t mode) {
    const FaceOutlines* o = e->pOutlines;
    const VImage t = VTemplImage(templ);
    return createFuseMask(e->hMemory, m, &t, m, o->points, o->perFace, o->stride, o->faceCount, o->pointsPerFace,
                          static_cast<int32_t>(frame->width), static_cast<int32_t>(frame->height), bg, mode, 0.2f,
                          0.2f, 0.5f, 0.5f);
}

// Quadratic ramp from 0 at lo to 0.65 at lo + span, constant beyond. With lo = 25 and span = 15, v
// = 32.5 is halfway and gives 0.65 * 0.25 = 0.1625.
float zoomRamp(float v, float lo, float span) {
    if (v <= lo) return 0.0f;
    if (v > lo + span) return 0.65f;
    // 0.65 ((v - lo) / span)^2 expanded.
    return 0.65f / (span * span) * (v * v - 2.0f * lo * v + lo * lo);
}

}  // namespace

// Combines the segmentation mask with the frame and outlines, then smooths the result in place.
int _VUpdateSkinSegPostMask(void* mem, const VImage* frame, const FaceOutlines* outlines, const VMask* in,
                            VMask* out) {
    if (frame == nullptr || outlines == nullptr || in == nullptr || out == nullptr || in->data == nullptr ||
        out->data == nullptr || frame->data[0] == nullptr) {
        return V_ERR_NULL;
    }
    VMask vi = *in, vo = *out;
    // Sizes are rounded down to even on local headers only: the caller's masks keep their
    // dimensions while the pixels are shared, and an odd last row or column is left out of the
    // work.
    vi.width &= ~1;
    vi.height &= ~1;
    vo.width &= ~1;
    vo.height &= ~1;
    int res = VCombineSkinMsk(mem, &vi, frame, outlines, &vo);
    if (res == V_OK) res = VBlkSmooth_opt(mem, &vo, &vo, 3, 0);
    if (res != V_OK) VLOG_FAIL_NAME("_VUpdateSkinSegPostMask", res);
    return res;
}

// Scales each mask pixel by the curve value for the luma at the matching frame position. Mask 200
// over luma 200 with the C1 curve gives (200 * 176) >> 8 = 137. Each pixel depends only on its own
// input, so out may be in.
int _VAdjustMskByLumin(void* mem, const VImage* frame, const VMask* in, const int32_t* curve, VMask* out) {
    if (frame == nullptr || in == nullptr || curve == nullptr || out == nullptr || frame->data[0] == nullptr ||
        in->data == nullptr || out->data == nullptr) {
        return V_ERR_NULL;
    }
    // Differing or empty sizes count as success and leave out untouched, so V_OK alone does not
    // prove that out was written.
    if (!sameSize(in, out) || in->width < 1 || in->height < 1) return V_OK;
    VImage conv;
    const VImage* img = nullptr;
    // img points to the image to read after the call, while conv owns any converted copy. That is
    // why conv is freed on the later exits and img is not.
    const int res = VFrameAsFormat(mem, frame, kVIFormatNV21, &conv, &img, "_VAdjustMskByLumin");
    if (res != V_OK) return res;
    const int32_t fw = static_cast<int32_t>(img->width), fh = static_cast<int32_t>(img->height);
    // One whole-number step serves both axes, so mask and frame need about the same aspect ratio.
    // A frame 1280 wide and a mask 320 wide give s = 4; the clamps below keep the reads inside the
    // frame.
    const int32_t s = fw / in->width;
    int32_t* cols = static_cast<int32_t*>(VMemAlloc(mem, 4 * static_cast<int64_t>(in->width)));
    if (cols == nullptr) {
        VLOG_ALLOC(in->width);
        VImgFree(mem, &conv);
        return V_ERR_NOMEM;
    }
    for (int32_t x = 0; x < in->width; ++x) cols[x] = std::min(x * s, fw - 1);
    for (int32_t y = 0; y < in->height; ++y) {
        const uint8_t* luma = img->data[0] + static_cast<int64_t>(std::min(y * s, fh - 1)) * img->stride[0];
        const uint8_t* src = rowOf(in, y);
        uint8_t* dst = rowOf(out, y);
        for (int32_t x = 0; x < in->width; ++x) {
            const int32_t v = (src[x] * curve[luma[cols[x]]]) >> 8;
            dst[x] = static_cast<uint8_t>(std::min(std::max(v, 0), 255));
        }
    }
    VMemFree(mem, cols);
    VImgFree(mem, &conv);
    return V_OK;
}

// Builds two masks from in: color, shaped by the face template, and colorProY, the same mask
// weighted by frame luma. Mode 1 uses its own curve and template; other modes first lift the mask
// according to how far the measured skin colour is from the target.
int _VGetSkinColorMsk(SkinSoftenEngine* engine, const VImage* frame, const VMask* in, int32_t mode, VMask* color,
                      VMask* colorProY) {
    if (engine == nullptr || frame == nullptr || in == nullptr || color == nullptr || colorProY == nullptr ||
        engine->pParam == nullptr || in->data == nullptr || color->data == nullptr || colorProY->data == nullptr ||
        frame->data[0] == nullptr) {
        return V_ERR_NULL;
    }
    if (in->width < 1 || in->height < 1 || !sameSize(in, color) || !sameSize(in, colorProY)) return V_ERR_PARAM;
    void* mem = engine->hMemory;
    int res = VMaskCopy(in, color);
    if (res != V_OK) return res;
    const int32_t* curve = kCurves.c1;
    int fuse = V_OK;
    if (mode == 1) {
        curve = kCurves.c2;
        if (engine->pOutlines != nullptr) fuse = fuseFaces(engine, frame, color, GetTemplSkinColorMsk(), 255, 2);
    } else {
        const TORV_Handle* h = engine->pParam->hSkinColor;
        // Without a colour handle or its parameters the lift is skipped, but the template is still
        // fused.
        if (h != nullptr && h->pParam != nullptr) {
            const TORV_Param* p = h->pParam;
            const float fdelH = p->f32TargetH - h->f32SkinH;
            const float fdelS = p->f32TargetS - h->f32SkinS;
            const float fdevV = p->f32TargetV - (h->f32SkinV - h->stat.f32OffsetV);
            const float fTmpV = std::fabs(100.0f * fdevV), fTmpH = std::fabs(360.0f * fdelH);
            const float zv = zoomRamp(fTmpV, 25.0f, 15.0f), zh = zoomRamp(fTmpH, 12.0f, 18.0f);
            // The smaller ramp decides, so both the hue and the value gap must exceed their
            // thresholds (12 and 25) before anything is lifted. The saturation gap is only logged.
            const float zoom = std::min(zh, zv);
            BLOGV("fdelH %.2f fdelS %.2f fdevV %.2f fTmpV %.2f fTmpH %.2f fZoomValueH %.2f fZoomValueV %.2f "
                  "fZoomValue %.2f",
                  fdelH, fdelS, fdevV, fTmpV, fTmpH, zh, zv, zoom);
            // The same amount is added to every pixel, zeros included. A zoom of 0.1625 adds about
            // 41, so 100 becomes 141; the largest zoom, 0.65, adds about 166. This comes before
            // the fuse, so the template works on the lifted mask.
            const float add = 255.0f * zoom;
            for (int32_t y = 0; y < color->height; ++y) {
                uint8_t* m = rowOf(color, y);
                for (int32_t x = 0; x < color->width; ++x) {
                    const float v = static_cast<float>(m[x]) + add;
                    m[x] = static_cast<uint8_t>(v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v));
                }
            }
        }
        if (engine->pOutlines != nullptr) fuse = fuseFaces(engine, frame, color, GetTemplSkinColorMsk2(), 255, 2);
    }
    // A failed fuse is only logged, and the function carries on with color as it stands.
    if (fuse != V_OK) BLOGW("%s  res = %d  line = %d", "_VGetSkinColorMsk", fuse, __LINE__);
    // Luma weighting reads color before it is smoothed, and both masks are then smoothed
    // separately. If weighting fails, colorProY falls back to a plain copy, so it is still filled.
    if (_VAdjustMskByLumin(mem, frame, color, curve, colorProY) != V_OK) VMaskCopy(color, colorProY);
    res = VBlkSmooth_opt(mem, color, color, 3, 0);
    if (res == V_OK) res = VBlkSmooth_opt(mem, colorProY, colorProY, 3, 0);
    if (res != V_OK) VLOG_FAIL_NAME("_VGetSkinColorMsk", res);
    return res;
}

// Draws the template into a cleared mask and smooths it. in supplies only the expected size; its
// pixels are not read. Without outlines the function returns before clearing, so out keeps its old
// content.
void _VGetSkinDecolorMsk(SkinSoftenEngine* engine, const VImage* frame, const VMask* in, VMask* out) {
    if (engine == nullptr || frame == nullptr || in == nullptr || out == nullptr || in->data == nullptr ||
        out->data == nullptr || frame->data[0] == nullptr || !sameSize(in, out) || engine->pOutlines == nullptr) {
        return;
    }
    memset(out->data, 0, static_cast<size_t>(out->pitch) * out->height);
    int res = fuseFaces(engine, frame, out, GetTemplDecolorMsk(), 0, 1);
    // A frame without faces has nothing to fuse: the mask stays 0, nothing failed.
    if (res != V_OK && res != V_ERR_NOTHING) VLOG_FAIL_NAME("_VGetSkinDecolorMsk", res);
    res = VBlkSmooth_opt(engine->hMemory, out, out, 3, 0);
    if (res != V_OK) VLOG_FAIL_NAME("_VGetSkinDecolorMsk", res);
}

// Fills disc with a round spot: 255 inside, fading to 0 over a border one fifth of the radius
// wide. The radius comes from the width alone.
int VBrightenDisc(VMask* disc) {
    if (disc == nullptr || disc->data == nullptr) return V_ERR_PARAM;
    const int32_t w = disc->width, h = disc->height;
    const float rate = 0.2f;
    const int32_t b = static_cast<int32_t>(static_cast<float>(w / 2) * rate);
    BLOGD("lBorderWidth %-3d i32Width %-3d i32Height %-3d fRateBoder %.4f", b, w, h, rate);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* d = rowOf(disc, y);
        for (int32_t x = 0; x < w; ++x) {
            // Widths below 10 give a border of 0, which would be a division by zero further down;
            // such a disc becomes a solid square of 255.
            if (b == 0) {
                d[x] = 255;
                continue;
            }
            const int32_t dx = x - w / 2, dy = y - h / 2;
            const int32_t r = static_cast<int32_t>(std::sqrt(static_cast<float>(dx * dx + dy * dy)));
            float q = static_cast<float>(w / 2 - r) / static_cast<float>(b);
            q = q < 0.0f ? 0.0f : (q > 1.0f ? 1.0f : q);
            const float t = 1.0f - q;
            // For width 40 the radius is 20 and the border 4. Distances up to 16 give 255,
            // distance 18 gives q = 0.5 and 0.75 * 255 = 191, and 20 or more gives 0.
            d[x] = static_cast<uint8_t>((1.0f - t * t) * 255.0f);
        }
    }
    return V_OK;
}

// Adds the disc around centre with saturation at 255, so overlapping discs brighten each other
// without wrapping.
void VAddDiscAt(const VMask* disc, const int32_t* centre, VMask* out) {
    if (disc == nullptr || centre == nullptr || out == nullptr || disc->data == nullptr || out->data == nullptr) return;
    const int32_t cx = centre[0], cy = centre[1];
    // A centre outside the mask drops the whole disc; one inside only has the overhang clipped. A
    // disc 10 wide at cx = 3 starts at column -2, so its first two columns are skipped.
    if (cx < 0 || cy < 0 || cx >= out->width || cy >= out->height) return;
    const int32_t ox = cx - disc->width / 2, oy = cy - disc->height / 2;
    const int32_t x0 = std::max(ox, 0), x1 = std::min(ox + disc->width, out->width);
    const int32_t y0 = std::max(oy, 0), y1 = std::min(oy + disc->height, out->height);
    for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* d = rowOf(disc, y - oy);
        uint8_t* o = rowOf(out, y);
        for (int32_t x = x0; x < x1; ++x) o[x] = static_cast<uint8_t>(std::min(o[x] + d[x - ox], 255));
    }
}

// Adds eight discs at fixed outline points, smooths them and limits the result to the skin mask.
// It acts only on a single face with 103 points. out is not cleared here, so whatever it already
// holds is kept and added to.
void _VUpdateBrightenMsk(const VMask* skin, const FaceOutlines* outlines, int32_t width, int32_t height, VMask* out) {
    if (skin == nullptr || out == nullptr || outlines == nullptr || skin->data == nullptr || out->data == nullptr ||
        !sameSize(skin, out) || outlines->faceCount != 1 || outlines->pointsPerFace != kTemplPts103Num ||
        outlines->points == nullptr || outlines->perFace == nullptr || outlines->stride < 8 || width < 1 ||
        height < 1) {
        return;
    }
    // Entries 6 and 7 of the per-face values must both reach 0.6; this is why a stride of at least
    // 8 is required above.
    if (outlines->perFace[6] < 0.6f || outlines->perFace[7] < 0.6f) return;
    const int32_t* p = outlines->points;
    const float sx = static_cast<float>(out->width) / static_cast<float>(width);
    const float sy = static_cast<float>(out->height) / static_cast<float>(height);
    // The disc size follows the distance between outline points 1 and 17. One operand is widened
    // to 64 bits so that the subtraction cannot overflow.
    const float dx = static_cast<float>(int64_t{p[2]} - p[34]), dy = static_cast<float>(int64_t{p[3]} - p[35]);
    // A disc wider than twice the mask covers it all; the bound keeps the side in range.
    const double side = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy) * sx;
    // The disc side is a fifth of the distance in mask pixels: points 600 frame pixels apart at sx
    // = 0.25 give 150 and D = 30. The limit is applied before the cast, because converting a
    // double outside the int range is undefined.
    const int32_t D = static_cast<int32_t>(std::min(side, 2.0 * std::max(out->width, out->height) * 5.0)) / 5;
    VMask disc = {nullptr, 0, 0, 0};
    // Evaluated left to right, so no disc is allocated for D below 1 and none is drawn after a
    // failed allocation.
    if (D < 1 || VMaskCreate(nullptr, &disc, D, D) != V_OK || VBrightenDisc(&disc) != V_OK) {
        VLOG_FAIL_NAME("_VUpdateBrightenMsk", V_ERR_PARAM);
        VMaskFree(nullptr, &disc);
        return;
    }
    static constexpr int32_t kCentres[8] = {66, 71, 75, 81, 45, 51, 24, 29};
    for (int32_t i : kCentres) {
        const int32_t c[2] = {static_cast<int32_t>(static_cast<float>(p[2 * i]) * sx),
                              static_cast<int32_t>(static_cast<float>(p[2 * i + 1]) * sy)};
        VAddDiscAt(&disc, c, out);
    }
    VMaskFree(nullptr, &disc);
    if (VBlkSmooth_opt(nullptr, out, out, 5, 0) != V_OK) VLOG_FAIL_NAME("_VUpdateBrightenMsk", V_ERR_PARAM);
    const int64_t n = static_cast<int64_t>(out->pitch) * out->height;
    // Taking the minimum after smoothing stops the blur from spreading beyond the skin. With equal
    // pitches the rows lie at the same offsets, so the whole buffer, padding included, can be
    // handled as one run.
    if (skin->pitch == out->pitch) {
        for (int64_t i = 0; i < n; ++i) out->data[i] = std::min(out->data[i], skin->data[i]);
    } else {
        VMaskMin(out, skin, out);
    }
}

// Marks each face in out by its soften level relative to the highest one. Faces are drawn from the
// lowest level to the highest, so where two overlap the stronger level is written last and wins.
void _GenDiffFaceMsk(void* mem, VMask* out, const FaceOutlines* outlines, int32_t width, int32_t height,
                     const SkinSoftenParam* param) {
    if (out == nullptr || out->data == nullptr || outlines == nullptr || outlines->points == nullptr ||
        outlines->perFace == nullptr || param == nullptr) {
        return;
    }
    const int32_t n = std::min(outlines->faceCount, kSoftenFaceNum);
    if (n < 1 || outlines->pointsPerFace < kTemplPts95Num || outlines->stride < 1) return;
    // A negative level softens like level 0.
    const auto levelOf = [&](int32_t f) { return std::max(param->levelSoften[f], 0); };
    int32_t lmax = 0;
    int32_t order[kSoftenFaceNum];
    // order starts as the identity and is sorted in place of the faces, whose points and levels
    // stay where they are.
    for (int32_t i = 0; i < n; ++i) {
        lmax = std::max(lmax, levelOf(i));
        order[i] = i;
    }
    // Ascending level; of equal levels the higher index first (an insertion sort: at most 8 faces).
    const auto before = [&](int32_t a, int32_t b) {
        const int32_t la = levelOf(a), lb = levelOf(b);
        return la != lb ? la < lb : a > b;
    };
    for (int32_t i = 1; i < n; ++i) {
        const int32_t v = order[i];
        int32_t j = i;
        for (; j > 0 && before(v, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = v;
    }
    // When all levels are 0 there is nothing to tell apart, and keep would divide by zero; out is
    // then only smoothed.
    if (lmax != 0) {
        VMask work = {nullptr, 0, 0, 0};
        if (VMaskCreate(mem, &work, out->width, out->height) != V_OK) {
            VLOG_FAIL_NAME("_GenDiffFaceMsk", V_ERR_NOMEM);
            return;
        }
        const VImage t = VTemplImage(GetTemplFaceMsk());
        for (int32_t k = 0; k < n; ++k) {
            const int32_t f = order[k];
            // work is both input and output of the fuse, so the previous face has to be erased or
            // it would be drawn again with this face's level.
            memset(work.data, 0, static_cast<size_t>(work.pitch) * work.height);
            // Called for one face at a time: the pointers are advanced to face f, with two ints
            // per point, and the face count is 1. The result is not checked; where work stays 0,
            // out is left alone.
            createFuseMask(mem, &work, &t, &work,
                           outlines->points + static_cast<int64_t>(f) * outlines->pointsPerFace * 2,
                           outlines->perFace + static_cast<int64_t>(f) * outlines->stride, outlines->stride, 1,
                           outlines->pointsPerFace, width, height, 0, 1, 0.1f, 0.1f, 0.5f, 0.5f);
            // The highest level gives keep = 0 and sets its face to 255. With levels 80 and 40 the
            // second face has keep = 0.5, so a full template value of 255 leaves 255 - 128 = 127.
            const float keep = 1.0f - static_cast<float>(levelOf(f)) / static_cast<float>(lmax);
            for (int32_t y = 0; y < out->height; ++y) {
                const uint8_t* w = rowOf(&work, y);
                uint8_t* o = rowOf(out, y);
                for (int32_t x = 0; x < out->width; ++x) {
                    // Pixels outside the template keep what out held before, including parts of
                    // faces drawn earlier.
                    if (w[x] != 0) o[x] = static_cast<uint8_t>(255 - static_cast<int32_t>(w[x] * keep + 0.5f));
                }
            }
        }
        VMaskFree(mem, &work);
    }
    if (VBlkSmooth_opt(mem, out, out, 2, 0) != V_OK) VLOG_FAIL_NAME("_GenDiffFaceMsk", V_ERR_PARAM);
}
