// Glasses rims and bridges cut out of the masks, and hair strands lowering the de-colour mask.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "facebeauty/vcurve.h"
#include "facebeauty/vimg.h"
#include "skin_soften/vsoften_mask.h"
#include "vsoften_frame.h"

namespace {

constexpr int32_t kLensPts = 12;

// Weight of an absolute difference, and of the smoothed weight.
constexpr uint8_t kEdgeT1Head[14] = {223, 195, 170, 148, 128, 109, 93, 78, 64, 51, 40, 29, 19, 9};
constexpr uint8_t kEdgeT2Mid[20] = {24,  46,  66,  84,  101, 117, 131, 145, 157, 169,
                                    180, 190, 200, 209, 217, 226, 233, 240, 247, 254};

struct EdgeTables {
    uint8_t t1[256];
    uint8_t t2[256];
    EdgeTables() {
        // t1 takes a difference: up to 15 counts as flat and gives 255, from 30 on it gives 0. t2
        // takes the smoothed weight and is strict: below 226 it gives 0. A difference of 20
        // becomes 128, which t2 would turn to 0.
        for (int i = 0; i < 256; ++i) {
            t1[i] = i < 16 ? 255 : (i < 30 ? kEdgeT1Head[i - 16] : 0);
            t2[i] = i < 226 ? 0 : (i < 246 ? kEdgeT2Mid[i - 226] : 255);
        }
    }
};
const EdgeTables kEdge;

inline uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }
inline int32_t clampTo(int64_t v, int32_t hi) { return static_cast<int32_t>(v < 0 ? 0 : (v > hi ? hi : v)); }

int fillMask(void* mem, VMask* m, int32_t w, int32_t h, uint8_t v) {
    int res = VMaskCreate(mem, m, w, h);
    if (res == V_OK) memset(m->data, v, static_cast<size_t>(m->pitch) * m->height);
    return res;
}

// Rims of both lenses and the bridge of every face, drawn with 0 into work. pts: per face the two
// lens values and 24 points already in work's frame.
int drawGlasses(void* mem, VMask* work, const int32_t* glasses, const int32_t* pts, int32_t faceCount, int32_t growK,
                const char* name) {
    const int32_t mw = work->width, mh = work->height;
    for (int32_t f = 0; f < faceCount; ++f) {
        const int32_t* values = glasses + static_cast<int64_t>(f) * kGlassFaceValues;
        const int32_t* facePts = pts + static_cast<int64_t>(f) * 48;
        bool taken[2] = {false, false};
        bool skipFace = false;
        for (int32_t lens = 0; lens < 2 && !skipFace; ++lens) {
            if (values[lens] == 0) continue;
            const int32_t* lp = facePts + lens * 24;
            if (VCheckFacePts(lp, kLensPts, kLensPts, mw, mh, static_cast<float>(values[lens])) != V_OK) {
                // A failed check drops the rest of the face, bridge included; a first lens that
                // was already drawn stays in work.
                skipFace = true;
                break;
            }
            int32_t c[2] = {0, 0};
            for (int32_t i = 0; i < kLensPts; ++i) {
                c[0] += lp[2 * i];
                c[1] += lp[2 * i + 1];
            }
            c[0] /= kLensPts;
            c[1] /= kLensPts;
            if (c[0] == 0 && c[1] == 0) continue;
            int32_t grown[24], shrunk[24];
            // The rim lies between an outline pushed outward by 1 / growK and one pulled inward by
            // an eighth. With a coordinate of 100, centre 60 and growK 5 these are 108 and 95.
            VScaleLensPts(lp, c, mw, mh, growK, 1, grown);
            VScaleLensPts(lp, c, mw, mh, 32, 0, shrunk);
            // Both outlines must be closed in 0 before the ring is filled, or the fill would run
            // out over the rest of the 255 mask.
            int res = _drawCloseGraphByPoint(mem, work, grown);
            if (res == V_OK) res = _drawCloseGraphByPoint(mem, work, shrunk);
            if (res == V_OK) res = VFillLensRing(mem, work, shrunk, grown);
            if (res != V_OK) {
                VLOG_FAIL_NAME(name, res);
                return res;
            }
            taken[lens] = true;
        }
        // The bridge needs the rims on both sides to close its area, so one lens alone gets none.
        if (skipFace || !taken[0] || !taken[1]) continue;
        const int32_t* L = facePts;
        const int32_t* R = facePts + 24;
        // The first line joins point 5 of one lens to point 1 of the other. The second runs from
        // between points 6 and 7 to between points 0 and 11, weighted 196 and 60 out of 256:
        // coordinates 100 and 140 give 109.
        int32_t q[4][2] = {{L[10], L[11]},
                           {R[2], R[3]},
                           {(196 * L[12] + 60 * L[14]) >> 8, (196 * L[13] + 60 * L[15]) >> 8},
                           {(196 * R[0] + 60 * R[22]) >> 8, (196 * R[1] + 60 * R[23]) >> 8}};
        for (auto& p : q) {
            p[0] = clampTo(p[0], mw - 1);
            p[1] = clampTo(p[1], mh - 1);
        }
        int res = VMaskDrawLine(work, q[0], q[1], 0, 0);
        if (res == V_OK) res = VMaskDrawLine(work, q[2], q[3], 0, 0);
        if (res != V_OK) {
            VLOG_FAIL_NAME(name, res);
            return res;
        }
        // The seed is the mean of the four ends, between the two lines. Lines and rims must
        // already be 0, as they hold the fill in.
        const int32_t sx = (q[0][0] + q[1][0] + q[2][0] + q[3][0]) / 4;
        const int32_t sy = (q[0][1] + q[1][1] + q[2][1] + q[3][1]) / 4;
        VMaskFloodFill(mem, work, work, sx, sy, 255, 0);
    }
    return V_OK;
}

int32_t* allocPts(void* mem, int32_t faceCount) {
    return static_cast<int32_t*>(VMemAlloc(mem, static_cast<int64_t>(faceCount) * 48 * 4));
}

// A view into the image's first plane, not a copy; it must not outlive the image or be freed.
VMask lumaView(const VImage* img, int32_t x, int32_t y, int32_t w, int32_t h) {
    VMask m;
    m.data = img->data[0] + static_cast<int64_t>(y) * img->stride[0] + x;
    m.pitch = img->stride[0];
    m.width = w;
    m.height = h;
    return m;
}

}  // namespace

// Mode 1 moves the points away from c by 1 / k of their distance, mode 0 toward c by k / 256 of
// it. A larger k therefore means less growth in the one and more shrinking in the other. Results
// are clamped into width x height.
int VScaleLensPts(const int32_t* pts, const int32_t* c, int32_t width, int32_t height, int32_t k, int32_t mode,
                  int32_t* out) {
    if (pts == nullptr || c == nullptr || out == nullptr) return V_ERR_NULL;
    if (mode != 0 && mode != 1) return V_ERR_NOTHING;
    if (mode == 1 && k == 0) return V_ERR_PARAM;
    for (int32_t i = 0; i < 2 * kLensPts; ++i) {
        const int32_t hi = (i & 1) != 0 ? height - 1 : width - 1;
        const int32_t p = pts[i], cc = c[i & 1];
        int32_t v;
        if (mode == 1) {
            const float fk = static_cast<float>(k);
            v = static_cast<int32_t>((1.0f + 1.0f / fk) * static_cast<float>(p) - static_cast<float>(cc) / fk);
        } else {
            v = (k * cc + (256 - k) * p) >> 8;
        }
        out[i] = clampTo(v, hi);
    }
    return V_OK;
}

int _drawCloseGraphByPoint(void* mem, VMask* mask, const int32_t* pts) {
    if (mask == nullptr || pts == nullptr) return V_ERR_PARAM;
    if (mask->data == nullptr) return V_ERR_NULL;
    // The larger axis distance between points 0 and 6, half the outline apart, sets the sampling:
    // 50 pixels give 200 samples. Equal points would give no samples at all, so they are refused.
    const int32_t n = std::max(std::abs(pts[12] - pts[0]), std::abs(pts[13] - pts[1]));
    if (n == 0) {
        VLOG_FAIL_NAME("_drawCloseGraphByPoint", V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    const int64_t count = 4 * static_cast<int64_t>(n);
    int32_t* curve = static_cast<int32_t*>(VMemAlloc(mem, count * 2 * 4));
    if (curve == nullptr) {
        VLOG_ALLOC(count * 2);
        return V_ERR_NOMEM;
    }
    int res = CurveByPoints(mem, pts, kLensPts, curve, count);
    if (res != V_OK) {
        VMemFree(mem, curve);
        return res;
    }
    const int32_t mw = mask->width, mh = mask->height;
    for (int64_t i = 0; i < count; ++i) {
        // Samples are clamped before the write, because a curve need not stay inside the mask even
        // where its points do.
        curve[2 * i] = clampTo(curve[2 * i], mw - 1);
        curve[2 * i + 1] = clampTo(curve[2 * i + 1], mh - 1);
        rowOf(mask, curve[2 * i + 1])[curve[2 * i]] = 0;
        // Samples two or more pixels apart are joined, since a gap in the outline would let the
        // later flood fill leak.
        if (i > 0 && (std::abs(curve[2 * i] - curve[2 * i - 2]) >= 2 || std::abs(curve[2 * i + 1] - curve[2 * i - 1]) >= 2)) {
            VMaskDrawLine(mask, curve + 2 * i - 2, curve + 2 * i, 0, 0);
        }
    }
    VMemFree(mem, curve);
    // The line from the first to the last point closes the outline.
    int32_t a[2] = {clampTo(pts[0], mw - 1), clampTo(pts[1], mh - 1)};
    int32_t b[2] = {clampTo(pts[22], mw - 1), clampTo(pts[23], mh - 1)};
    return VMaskDrawLine(mask, a, b, 0, 0);
}

// Seeds sit midway between matching inner and outer points: 95 and 108 give 101. Where the two are
// at most one pixel apart on both axes there is nothing between them to fill, so no seed is set.
int VFillLensRing(void* mem, VMask* mask, const int32_t* inner, const int32_t* outer) {
    if (mask == nullptr || inner == nullptr || outer == nullptr || mask->data == nullptr) return V_ERR_NULL;
    for (int32_t i = 0; i < kLensPts; ++i) {
        const int32_t xi = inner[2 * i], yi = inner[2 * i + 1], xo = outer[2 * i], yo = outer[2 * i + 1];
        if (std::abs(xi - xo) > 1 || std::abs(yi - yo) >= 2) {
            const int32_t sx = (xi + xo) / 2, sy = (yi + yo) / 2;
            if (sx != 0 || sy != 0) VMaskFloodFill(mem, mask, mask, sx, sy, 255, 0);
            // After a wide spot the next point is skipped too, so a ring that is wide all round is
            // seeded at points 0, 2, 4 and so on. Several seeds also reach the parts of a ring
            // that is pinched somewhere.
            ++i;
        }
    }
    return V_OK;
}

// Draws on a separate work mask and then takes the minimum, so mask becomes 0 on rims and bridges,
// and keeps its values when the drawing fails.
int _removeGlassByOutline(void* mem, VMask* mask, int32_t width, int32_t height, const int32_t* glasses,
                          int32_t faceCount) {
    if (faceCount < 1) return V_ERR_NOTHING;
    if (mask == nullptr || glasses == nullptr || mask->data == nullptr) return V_ERR_NULL;
    if (width < 1 || height < 1) return V_ERR_PARAM;
    VMask work = {nullptr, 0, 0, 0};
    int32_t* pts = allocPts(mem, faceCount);
    if (pts == nullptr || fillMask(mem, &work, mask->width, mask->height, 255) != V_OK) {
        VLOG_ALLOC(faceCount * 48);
        VMemFree(mem, pts);
        VMaskFree(mem, &work);
        return V_ERR_NOMEM;
    }
    for (int32_t f = 0; f < faceCount; ++f) {
        const int32_t* g = glasses + static_cast<int64_t>(f) * kGlassFaceValues + 2;
        for (int32_t i = 0; i < 24; ++i) {
            // Each axis has its own ratio, multiplied in 64 bits before the division: x 960 in a
            // frame 1920 wide becomes 240 in a mask 480 wide.
            pts[f * 48 + 2 * i] = static_cast<int32_t>(static_cast<int64_t>(g[2 * i]) * mask->width / width);
            pts[f * 48 + 2 * i + 1] = static_cast<int32_t>(static_cast<int64_t>(g[2 * i + 1]) * mask->height / height);
        }
    }
    int res = drawGlasses(mem, &work, glasses, pts, faceCount, 5, "_removeGlassByOutline");
    if (res == V_OK) res = VMaskMin(mask, &work, mask);
    VMemFree(mem, pts);
    VMaskFree(mem, &work);
    return res;
}

// Lowers mask only where the glasses area and a luma edge meet: drawGlasses marks where to look,
// and the quarter-size edge map says how far to lower. Even skin inside the marked band keeps its
// value.
int _removeGlassByBlur(void* mem, VMask* mask, const VImage* image, const int32_t* glasses, int32_t faceCount) {
    if (faceCount < 1) return V_ERR_NOTHING;
    if (mask == nullptr || glasses == nullptr || mask->data == nullptr) return V_ERR_NULL;
    if (image == nullptr || image->data[0] == nullptr || image->width < 4 || image->height < 4) return V_ERR_PARAM;
    VImage conv;
    const VImage* img = nullptr;
    int res = VFrameAsFormat(mem, image, kVIFormatNV21, &conv, &img, "_removeGlassByBlur");
    if (res != V_OK) return res;
    const int32_t fw = static_cast<int32_t>(img->width), fh = static_cast<int32_t>(img->height);
    const int32_t mw = mask->width, mh = mask->height;
    // One 16.16 factor from the widths serves both axes, so mask and frame need the same
    // proportions. 480 over 1920 gives 16384, and coordinate 1001 becomes 250.
    const int64_t scale = static_cast<int64_t>(mw) * 65536 / fw;
    const int32_t qw = (fw & ~3) / 4, qh = (fh & ~3) / 4;
    VMask quarter = {nullptr, 0, 0, 0}, edge = {nullptr, 0, 0, 0}, work = {nullptr, 0, 0, 0};
    int32_t* pts = allocPts(mem, faceCount);
    res = pts == nullptr ? V_ERR_NOMEM : VMaskCreate(mem, &quarter, qw, qh);
    // Outside the face boxes the map stays 255, which changes nothing in the minimum further down.
    if (res == V_OK) res = fillMask(mem, &edge, qw, qh, 255);
    if (res == V_OK) res = fillMask(mem, &work, mw, mh, 255);
    if (res == V_OK) {
        const VMask luma = lumaView(img, 0, 0, fw & ~3, fh & ~3);
        res = VMaskResize(mem, &luma, &quarter, 1);
    }
    for (int32_t f = 0; f < faceCount && res == V_OK; ++f) {
        const int32_t* values = glasses + static_cast<int64_t>(f) * kGlassFaceValues;
        const int32_t* g = values + 2;
        int32_t x0 = g[0], y0 = g[1], x1 = g[0], y1 = g[1];
        for (int32_t i = 0; i < 24; ++i) {
            pts[f * 48 + 2 * i] = static_cast<int32_t>((g[2 * i] * scale + 32768) >> 16);
            pts[f * 48 + 2 * i + 1] = static_cast<int32_t>((g[2 * i + 1] * scale + 32768) >> 16);
            x0 = std::min(x0, g[2 * i]);
            x1 = std::max(x1, g[2 * i]);
            y0 = std::min(y0, g[2 * i + 1]);
            y1 = std::max(y1, g[2 * i + 1]);
        }
        if (values[0] == 0 && values[1] == 0) continue;
        // The box of both lenses in quarter pixels, with 10 more on each side: x 400 to 800
        // becomes 90 to 210. The right and bottom ends are one past the last pixel, hence their
        // limits qw and qh.
        const int32_t bx0 = clampTo(x0 / 4 - 10, qw - 1), by0 = clampTo(y0 / 4 - 10, qh - 1);
        const int32_t bx1 = clampTo(x1 / 4 + 10, qw), by1 = clampTo(y1 / 4 + 10, qh);
        if (bx1 <= bx0 || by1 <= by0) continue;
        const VMaskRect r = {bx0, by0, bx1, by1};
        const VMask qs = VMaskGetROI(&quarter, &r);
        VMask es = VMaskGetROI(&edge, &r);
        // es has to share memory with edge, because the final loop reads the result from there.
        res = _GetEdgeBlk(mem, &qs, &es);
    }
    // growK 3 reaches a third outward, against a fifth in _removeGlassByOutline; inside that wider
    // band the edge map decides.
    if (res == V_OK) res = drawGlasses(mem, &work, glasses, pts, faceCount, 3, "_removeGlassByBlur");
    if (res == V_OK) {
        const int64_t es = (static_cast<int64_t>(qw) << 16) / mw;
        for (int32_t y = 0; y < mh; ++y) {
            const uint8_t* w = rowOf(&work, y);
            uint8_t* m = rowOf(mask, y);
            const int32_t ey = static_cast<int32_t>(std::min<int64_t>((y * es + 32768) >> 16, qh - 1));
            for (int32_t x = 0; x < mw; ++x) {
                if (w[x] != 0) continue;
                const int32_t ex = static_cast<int32_t>(std::min<int64_t>((x * es + 32768) >> 16, qw - 1));
                const uint8_t e = rowOf(&edge, ey)[ex];
                m[x] = e < m[x] ? e : m[x];
            }
        }
    } else {
        VLOG_FAIL_NAME("_removeGlassByBlur", res);
    }
    VMemFree(mem, pts);
    VMaskFree(mem, &quarter);
    VMaskFree(mem, &edge);
    VMaskFree(mem, &work);
    VImgFree(mem, &conv);
    return res;
}

// Writes 255 on even areas and low values near fine contrast. dst must be other memory than src:
// src is read again after the first smoothing to take the difference, which in one shared buffer
// would be 0 everywhere.
int _GetEdgeBlk(void* mem, const VMask* src, VMask* dst) {
    if (src == nullptr || dst == nullptr || src->data == nullptr || dst->data == nullptr ||
        src->width != dst->width || src->height != dst->height) {
        return V_ERR_PARAM;
    }
    const int32_t w = src->width, h = src->height;
    auto lut = [&](const uint8_t* table) {
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* d = rowOf(dst, y);
            for (int32_t x = 0; x < w; ++x) d[x] = table[d[x]];
        }
    };
    int res = VBlkSmooth_opt(mem, src, dst, 3, 0);
    if (res == V_OK) {
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* s = rowOf(src, y);
            uint8_t* d = rowOf(dst, y);
            for (int32_t x = 0; x < w; ++x) d[x] = kEdge.t1[std::abs(s[x] - d[x])];
        }
        res = VBlkSmooth_opt(mem, dst, dst, 1, 0);
    }
    if (res == V_OK) {
        // Steepens the smoothed weights: 235 becomes 169 and anything under 226 becomes 0, so
        // faint edges turn into solid areas before the last smoothing softens their borders.
        lut(kEdge.t2);
        res = VBlkSmooth_opt(mem, dst, dst, 2, 0);
    }
    if (res != V_OK) VLOG_FAIL_NAME("_GetEdgeBlk", res);
    return res;
}

int _removeHairByDiff(void* mem, VMask* mask, const VImage* image, const FaceOutlines* outlines) {
    if (mask == nullptr || image == nullptr || outlines == nullptr || mask->data == nullptr ||
        image->data[0] == nullptr || outlines->points == nullptr || outlines->perFace == nullptr ||
        image->width < 1 || image->height < 1) {
        return V_ERR_PARAM;
    }
    // Having no faces is success here, while the two glasses functions answer V_ERR_NOTHING.
    if (outlines->faceCount < 1 || outlines->pointsPerFace < 1) return V_OK;
    constexpr int32_t kWork = 512;
    VMask region = {nullptr, 0, 0, 0}, edge = {nullptr, 0, 0, 0};
    VImage conv;
    int res = VFrameAsFormat(mem, image, kVIFormatNV21, &conv, &image, "_removeHairByDiff");
    if (res != V_OK) return res;
    res = VMaskCreate(mem, &region, kWork, kWork);
    if (res == V_OK) res = VMaskCreate(mem, &edge, kWork, kWork);
    if (res != V_OK) {
        VLOG_FAIL_NAME("_removeHairByDiff", res);
        VMaskFree(mem, &region);
        VMaskFree(mem, &edge);
        VImgFree(mem, &conv);
        return res;
    }
    const int32_t fw = static_cast<int32_t>(image->width), fh = static_cast<int32_t>(image->height);
    const int32_t mw = mask->width, mh = mask->height;
    const int32_t n = outlines->pointsPerFace;
    for (int32_t f = 0; f < outlines->faceCount && res == V_OK; ++f) {
        if (outlines->perFace[static_cast<int64_t>(f) * outlines->stride] < 0.5f) continue;
        const int32_t* p = outlines->points + static_cast<int64_t>(f) * n * 2;
        int32_t x0 = p[0], y0 = p[1], x1 = p[0], y1 = p[1];
        for (int32_t i = 1; i < n; ++i) {
            x0 = std::min(x0, p[2 * i]);
            x1 = std::max(x1, p[2 * i]);
            y0 = std::min(y0, p[2 * i + 1]);
            y1 = std::max(y1, p[2 * i + 1]);
        }
        const float a = outlines->angles != nullptr
                            ? outlines->angles[static_cast<int64_t>(f) * outlines->angleStride]
                            : 0.0f;
        // b is 1 at 0 and 180 degrees and 0 at 90 and 270. With b = 1 the box grows on each side
        // by 45% of its height and 5% of its width, with b = 0 the other way round, and at 45
        // degrees by a third in both. The clamp keeps the square roots off negative numbers for
        // angles outside 0..360.
        float b = std::fabs(std::fabs(a - 180.0f) - 90.0f) / 90.0f;
        b = b < 0.0f ? 0.0f : (b > 1.0f ? 1.0f : b);
        // Box sizes and growth in 64 bits: face points may lie anywhere in the 32-bit range.
        const int64_t gx = static_cast<int64_t>((0.05f + 0.4f * std::sqrt(1.0f - b)) *
                                                static_cast<float>(int64_t{x1} - x0));
        const int64_t gy = static_cast<int64_t>((0.05f + 0.4f * std::sqrt(b)) * static_cast<float>(int64_t{y1} - y0));
        const int32_t left = clampTo(x0 - gx, fw) & ~1, top = clampTo(y0 - gy, fh) & ~1;
        const int32_t right = clampTo(x1 + gx, fw) & ~1, bottom = clampTo(y1 + gy, fh) & ~1;
        if (right - left < 2 || bottom - top < 2) continue;
        const VMask luma = lumaView(image, left, top, right - left, bottom - top);
        // Each box is stretched to 512 x 512, so the edge filter works at the same scale relative
        // to the face, whatever the face's size in the frame.
        res = VMaskResize(mem, &luma, &region, 1);
        if (res == V_OK) res = _GetEdgeBlk(mem, &region, &edge);
        if (res != V_OK) break;
        const float rx = static_cast<float>(mw) / static_cast<float>(fw);
        const float ry = static_cast<float>(mh) / static_cast<float>(fh);
        const int32_t ml = static_cast<int32_t>(0.5f + static_cast<float>(left) * rx);
        const int32_t mt = static_cast<int32_t>(0.5f + static_cast<float>(top) * ry);
        const int32_t mr = std::min(static_cast<int32_t>(0.5f + static_cast<float>(right) * rx), mw);
        const int32_t mb = std::min(static_cast<int32_t>(0.5f + static_cast<float>(bottom) * ry), mh);
        // Leads from mask pixels to edge pixels: a box 400 frame pixels wide covers 200 in a mask
        // of half the size, so sx is 2.56 and offset 100 reads column 256.
        const float sx = static_cast<float>(kWork) / static_cast<float>(right - left) / rx;
        const float sy = static_cast<float>(kWork) / static_cast<float>(bottom - top) / ry;
        for (int32_t y = mt; y < mb; ++y) {
            const int32_t ey = std::min(static_cast<int32_t>(static_cast<float>(y - mt) * sy + 0.5f), kWork - 1);
            const uint8_t* e = rowOf(&edge, ey);
            uint8_t* m = rowOf(mask, y);
            for (int32_t x = ml; x < mr; ++x) {
                const int32_t ex = std::min(static_cast<int32_t>(static_cast<float>(x - ml) * sx + 0.5f), kWork - 1);
                // The mask is only lowered, so where the boxes of two faces overlap the lower
                // weight stays.
                m[x] = e[ex] < m[x] ? e[ex] : m[x];
            }
        }
    }
    // After a failure the changes made for earlier faces remain in mask.
    if (res != V_OK) VLOG_FAIL_NAME("_removeHairByDiff", res);
    VMaskFree(mem, &region);
    VMaskFree(mem, &edge);
    VImgFree(mem, &conv);
    return res;
}
