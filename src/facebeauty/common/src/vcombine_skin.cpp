// Combined skin mask: face regions from the outlines, their coverage by the segmentation mask,
// and radial weight discs over the segmentation or a colour-table skin mask.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "facebeauty/vcurve.h"
#include "facebeauty/vskinmask.h"
#include "facebeauty/vskinsegment.h"

namespace {

// Turns a segmentation mask into a skin weight mask that fades with distance from the faces.
// VCombineSkinMsk starts from a copy of the segmentation, scales the outlines to mask size, then
// draws and fills the contour of each usable face to measure how much of it the segmentation
// covers. _DrawCloseCurvesByPoint supplies the contour, _GetTableSkinMsk the colour-based mask for
// a single, poorly covered face. Three scratch masks carry the state: A holds face labels, B the
// colour mask, C the largest disc weight so far.
constexpr int32_t kMaxFaces = 20;
constexpr int32_t kContourPoints = 19;

inline int32_t clampI(int32_t v, int32_t lo, int32_t hi) { return std::max(lo, std::min(hi, v)); }
inline uint8_t* at(const VMask* m, int32_t x, int32_t y) { return m->data + static_cast<int64_t>(y) * m->pitch + x; }

}  // namespace

// Reads exactly 19 x, y pairs from points, already in mask coordinates. The rect only sets the
// sampling density and doesn't clip the drawing.
int _DrawCloseCurvesByPoint(void* mem, const int32_t* points, const int32_t* rect, int32_t value, VMask* mask) {
    if (value < 0 || points == nullptr || rect == nullptr || mask == nullptr) return V_ERR_PARAM;
    if (mask->data == nullptr) return V_ERR_NULL;
    const int32_t m = std::max(std::abs(rect[2] - rect[0]), std::abs(rect[3] - rect[1]));
    if (m == 0) {
        VLOG_FAIL_NAME("_DrawCloseCurvesByPoint", V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    // Eight samples per pixel of the longer side, at 8 bytes per x, y pair. A side of 90 gives 720
    // samples, which the spline spreads as 40 to each of the 18 segments.
    const int64_t n = 8 * static_cast<int64_t>(m);
    int32_t* s = static_cast<int32_t*>(VMemAlloc(mem, n * 8));
    if (s == nullptr) {
        VLOG_ALLOC(n);
        return V_ERR_NOMEM;
    }
    int res = CurveByPoints(mem, points, kContourPoints, s, n);
    if (res != V_OK) {
        VLOG_FAIL_NAME("_DrawCloseCurvesByPoint", res);
        VMemFree(mem, s);
        return res;
    }
    const uint8_t v = static_cast<uint8_t>(std::min(value, 255));
    const int32_t W = mask->width, H = mask->height;
    // The spline can swing outside its control points, so samples are clamped before they are used
    // as mask addresses.
    auto clampPt = [&](const int32_t* p, int32_t* o) {
        o[0] = clampI(p[0], 0, W - 1);
        o[1] = clampI(p[1], 0, H - 1);
    };
    for (int64_t i = 0; i < n; ++i) {
        int32_t cur[2];
        clampPt(s + 2 * i, cur);
        *at(mask, cur[0], cur[1]) = v;
        if (i + 1 < n) {
            int32_t next[2];
            clampPt(s + 2 * (i + 1), next);
            // Neighbouring samples more than one pixel apart are bridged, because a hole in the
            // outline would let the later flood fill run out of the face.
            if (std::abs(next[0] - cur[0]) > 1 || std::abs(next[1] - cur[1]) > 1) VMaskDrawLine(mask, cur, next, v, 0);
        }
    }
    // The spline is open, so a straight line from the last contour point back to the first closes
    // the region.
    int32_t first[2], last[2];
    clampPt(points, first);
    clampPt(points + 2 * (kContourPoints - 1), last);
    VMaskDrawLine(mask, first, last, v, 0);
    VMemFree(mem, s);
    return V_OK;
}

// Adds colour-table skin inside rect to mask, which must have the image's size. Pixels that are
// already non-zero keep their value, and an empty rect leaves the mask untouched and still
// succeeds.
int _GetTableSkinMsk(void* mem, const int32_t* rect, const VImage* image, VMask* mask) {
    if (rect == nullptr || image == nullptr || mask == nullptr || image->data[0] == nullptr || mask->data == nullptr) {
        return V_ERR_NULL;
    }
    if (static_cast<int32_t>(image->width) != mask->width || static_cast<int32_t>(image->height) != mask->height) {
        return V_ERR_PARAM;
    }
    // The right and bottom ends are exclusive, so tmp gets exactly x1 - x0 by y1 - y0 pixels, the
    // size of the image view.
    const int32_t x0 = clampI(rect[0], 0, mask->width - 1), y0 = clampI(rect[1], 0, mask->height - 1);
    const int32_t x1 = clampI(rect[2], 0, mask->width - 1), y1 = clampI(rect[3], 0, mask->height - 1);
    if (x1 <= x0 || y1 <= y0) return V_OK;  // nothing inside
    const VRect r = {x0, y0, x1, y1};
    const VImage view = VImgGetROI(image, &r);
    VMask tmp = {nullptr, 0, 0, 0};
    int res = VMaskCreate(mem, &tmp, x1 - x0, y1 - y0);
    if (res == V_OK) res = VSkinMask_Bayes_RGB(mem, &view, &tmp);
    if (res != V_OK) {
        VLOG_FAIL_NAME("_GetTableSkinMsk", res);
        VMaskFree(mem, &tmp);
        return res;
    }
    for (int32_t y = 0; y < tmp.height; ++y) {
        for (int32_t x = 0; x < tmp.width; ++x) {
            uint8_t* t = at(mask, x0 + x, y0 + y);
            if (*t == 0) *t = *at(&tmp, x, y);
        }
    }
    VMaskFree(mem, &tmp);
    return V_OK;
}

int VCombineSkinMsk(void* mem, const VMask* seg, const VImage* frame, const FaceOutlines* outlines, VMask* out) {
    if (seg == nullptr || frame == nullptr || outlines == nullptr || out == nullptr || out->data == nullptr ||
        seg->data == nullptr || frame->data[0] == nullptr || outlines->points == nullptr ||
        outlines->perFace == nullptr) {
        return V_ERR_NULL;
    }
    const int32_t W = seg->width, H = seg->height;
    if (outlines->faceCount < 1 || outlines->pointsPerFace < 1 || frame->width < 1 || frame->height < 1 || W < 1 ||
        H < 1 || out->width != W || out->height != H) {
        return V_ERR_PARAM;
    }
    // The first 19 points of every face form its contour.
    if (outlines->pointsPerFace < kContourPoints || outlines->stride < 0) {
        VLOG_FAIL_NAME("VCombineSkinMsk", V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    // The copy comes first so that out still holds the plain segmentation if no face turns out to
    // be usable.
    int res = VMaskCopy(seg, out);
    if (res != V_OK) {
        VLOG_FAIL_NAME("VCombineSkinMsk", res);
        return res;
    }
    // Faces past the twentieth are ignored, which keeps valid[] in bounds and the largest label at
    // 10 * 19 + 50 = 240, within a byte.
    const int32_t n = std::min(outlines->faceCount, kMaxFaces);
    const int32_t ppf = outlines->pointsPerFace;
    const int64_t count = static_cast<int64_t>(n) * ppf;
    int32_t* pts = static_cast<int32_t*>(VMemAlloc(mem, count * 8));
    if (pts == nullptr) {
        VLOG_ALLOC(count);
        return V_ERR_NOMEM;
    }
    memset(pts, 0, static_cast<size_t>(count) * 8);
    bool valid[kMaxFaces];
    // Outlines come in frame pixels: with a frame 1280 wide and a mask 320 wide, sx is 0.25 and x
    // = 400 lands on 100.
    const float sx = static_cast<float>(W) / static_cast<float>(frame->width);
    const float sy = static_cast<float>(H) / static_cast<float>(frame->height);
    for (int32_t i = 0; i < n; ++i) {
        int32_t sumX = 0, sumY = 0;
        for (int32_t j = 0; j < ppf; ++j) {
            const int32_t* p = outlines->points + 2 * (static_cast<int64_t>(i) * ppf + j);
            int32_t* q = pts + 2 * (static_cast<int64_t>(i) * ppf + j);
            sumX += p[0];
            sumY += p[1];
            q[0] = clampI(static_cast<int32_t>(sx * static_cast<float>(p[0])), 0, W - 1);
            q[1] = clampI(static_cast<int32_t>(sy * static_cast<float>(p[1])), 0, H - 1);
        }
        // An all-zero outline counts as absent. The first perFace value of the face must also
        // exceed 0.3.
        valid[i] = sumX != 0 && sumY != 0 && outlines->perFace[static_cast<int64_t>(i) * outlines->stride] > 0.3f;
    }
    VImage sized;
    memset(&sized, 0, sizeof(sized));
    const VImage* fr = frame;
    bool ownFrame = false;
    // _GetTableSkinMsk rejects an image whose size differs from the mask, so a frame of another
    // size is resized first.
    if (static_cast<int32_t>(frame->width) != W || static_cast<int32_t>(frame->height) != H) {
        res = VImgCreate(mem, &sized, W, H, frame->format);
        if (res == V_OK) res = VImgResize(mem, frame, &sized, 0);
        fr = &sized;
        ownFrame = true;
    }
    VMask A = {nullptr, 0, 0, 0}, B = {nullptr, 0, 0, 0}, C = {nullptr, 0, 0, 0};
    for (VMask* m : {&A, &B, &C}) {
        if (res != V_OK) break;
        res = VMaskCreate(mem, m, W, H);
        if (res == V_OK) memset(m->data, 0, static_cast<size_t>(m->pitch) * static_cast<size_t>(H));
    }
    for (int32_t i = 0; i < n && res == V_OK; ++i) {
        if (!valid[i]) continue;
        const int32_t* p = pts + 2 * static_cast<int64_t>(i) * ppf;
        int32_t x0 = p[0], x1 = p[0], y0 = p[1], y1 = p[1];
        // Only the 19 contour points shape the box; further landmarks of the face have no say in
        // it.
        for (int32_t j = 1; j < kContourPoints; ++j) {
            x0 = std::min(x0, p[2 * j]);
            x1 = std::max(x1, p[2 * j]);
            y0 = std::min(y0, p[2 * j + 1]);
            y1 = std::max(y1, p[2 * j + 1]);
        }
        // Skipping flat boxes also keeps the radius below from being zero: a side of 1 with s = 2
        // still gives r = 2.
        if (x0 >= x1 || y0 >= y1) continue;
        const int32_t label = 10 * i + 50;
        const int32_t rect[4] = {x0, y0, x1, y1};
        res = _DrawCloseCurvesByPoint(mem, p, rect, label, &A);
        if (res != V_OK) break;
        int32_t seedX = -1, seedY = -1;
        // Looks for a fill seed halfway between contour points k and k + 10, taking the first pair
        // that is clearly apart. Points (40, 60) and (100, 90) give the seed (70, 75). If every
        // pair nearly coincides, the whole call fails.
        for (int32_t k = 0; k <= 8; ++k) {
            const int32_t* a = p + 2 * k;
            const int32_t* b = p + 2 * (k + 10);
            if (std::abs(a[0] - b[0]) > 2 || std::abs(a[1] - b[1]) >= 3) {
                const int32_t ssx = a[0] + b[0], ssy = a[1] + b[1];
                seedX = ssx < -1 ? 0 : std::min(ssx / 2, W - 1);
                seedY = ssy < -1 ? 0 : std::min(ssy / 2, H - 1);
                break;
            }
        }
        if (seedX < 0 || (seedX == 0 && seedY == 0)) {
            res = V_ERR_PARAM;
            break;
        }
        VMaskFloodFill(mem, &A, &A, seedX, seedY, 0, static_cast<uint8_t>(label));
        // Starting total at 1 avoids a division by zero. With 99 labelled pixels, 80 of them skin,
        // the ratio is 80 / 100 = 0.8, which still counts as poorly covered.
        int64_t total = 1, skin = 0;
        for (int32_t y = y0; y < y1; ++y) {
            for (int32_t x = x0; x < x1; ++x) {
                if (*at(&A, x, y) != label) continue;
                ++total;
                if (*at(seg, x, y) != 0) ++skin;
            }
        }
        const float ratio = static_cast<float>(skin) / static_cast<float>(total);
        const float s = (n == 1 && ratio <= 0.8f) ? 2.0f : 3.0f;
        const int32_t cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
        const int32_t bw = x1 - x0, bh = y1 - y0;
        const float fbw = static_cast<float>(bw), fbh = static_cast<float>(bh);
        // The box grows by s face sizes on each side. For x0 = 100, x1 = 140 and s = 2 it runs
        // from 20 to 220; the start is rounded down to an even pixel and the end gives up bw % 4.
        int32_t ex0 = static_cast<int32_t>(fmaf(-fbw, s, static_cast<float>(x0)));
        int32_t ey0 = static_cast<int32_t>(fmaf(-fbh, s, static_cast<float>(y0)));
        ex0 = ex0 < 0 ? 0 : std::min(ex0 & ~1, W - 1);
        ey0 = ey0 < 0 ? 0 : std::min(ey0 & ~1, H - 1);
        const int32_t ex1 = clampI(static_cast<int32_t>(fmaf(fbw, s, static_cast<float>(x1))) - bw % 4, 0, W - 1);
        const int32_t ey1 = clampI(static_cast<int32_t>(fmaf(fbh, s, static_cast<float>(y1))) - bh % 4, 0, H - 1);
        // Half the shorter side of the grown box: a 40 by 40 face with s = 2 gives 2.5 * 40 = 100.
        const int32_t r = static_cast<int32_t>(std::min((s + 0.5f) * fbw, (s + 0.5f) * fbh));
        for (int32_t y = ey0; y < ey1; ++y) {
            for (int32_t x = ex0; x < ex1; ++x) {
                const int32_t dx = x - cx, dy = y - cy;
                const int32_t d = static_cast<int32_t>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
                if (d > r) continue;
                // The weight falls linearly from 255 at the centre to 0 at r, so d = 50 with r =
                // 100 gives 127. Where discs overlap, the larger weight stays.
                const uint8_t w = static_cast<uint8_t>((1.0f - static_cast<float>(d) / static_cast<float>(r)) * 255.0f);
                uint8_t* c = at(&C, x, y);
                *c = std::max(*c, w);
            }
        }
        // Scales prob by the disc weight: 127 / 255 * 200 is stored as 99. Pixels outside the
        // discs have weight 0 and become 0.
        auto weigh = [&](const VMask* prob, int32_t xa, int32_t ya, int32_t xb, int32_t yb) {
            for (int32_t y = ya; y < yb; ++y) {
                for (int32_t x = xa; x < xb; ++x) {
                    *at(out, x, y) = static_cast<uint8_t>(static_cast<float>(*at(&C, x, y)) / 255.0f *
                                                          static_cast<float>(*at(prob, x, y)));
                }
            }
        };
        if (n > 1) {
            // With several faces the weighting waits for the last index, since C gathers their
            // discs one after another.
            if (i == n - 1) {
                res = VSkinMask_Bayes_RGB(mem, frame, &B);
                if (res == V_OK) weigh(&B, 0, 0, W, H);
            }
        } else if (ratio <= 0.8f) {
            const int32_t e[4] = {ex0, ey0, ex1, ey1};
            res = _GetTableSkinMsk(mem, e, fr, &B);
            if (res == V_OK) {
                // weigh writes only inside the box here, so the segmentation copied into out must
                // be cleared first or it would survive outside.
                for (int32_t y = 0; y < H; ++y) memset(at(out, 0, y), 0, static_cast<size_t>(W));
                weigh(&B, ex0, ey0, ex1, ey1);
            }
        } else {
            weigh(seg, 0, 0, W, H);
        }
    }
    if (res != V_OK) VLOG_FAIL_NAME("VCombineSkinMsk", res);
    VMemFree(mem, pts);
    if (ownFrame) VImgFree(mem, &sized);
    VMaskFree(mem, &A);
    VMaskFree(mem, &B);
    VMaskFree(mem, &C);
    return res;
}
