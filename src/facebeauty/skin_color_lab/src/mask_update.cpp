// The face-skin template warped onto every face to limit the analysis mask, and the warp of one
// L template onto one face.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "facebeauty/vfacedetect.h"
#include "facebeauty/vfacetempl.h"
#include "facebeauty/vseams.h"
#include "facebeauty/vwarp.h"
#include "skin_color_lab/skincolorlab.h"

// Limits an analysis mask to the skin of the faces in it, and warps one template image onto one
// face. The mask path brings the template and face outlines to the same 98 points, warps the
// built-in skin mask onto each usable face, unites the results and takes the minimum with the
// caller's mask. The image path adds four rotated-box corners to the 98 points, so that the area
// around the outline is warped too, and reports the box where the result belongs. Temporaries of
// the mask path come mostly from the plain heap and must go back through VLabFreeHeap.
void* VLabAllocHeap(int64_t bytes) {
    if (bytes < 1 || bytes > kVMemMaxBytes || fbtk::vAllocationFails()) return nullptr;
    return malloc(static_cast<size_t>(bytes));
}

void VLabFreeHeap(void* p) { free(p); }

namespace {

// Owns only the points. perFace is borrowed from the input outline by _GetOutline98pt and must not
// be freed here. The zeroed start matters because _GetOutline98pt refuses an output whose points
// are already set.
struct HeapOutline {
    FaceOutlines o;
    HeapOutline() { memset(&o, 0, sizeof(o)); }
    ~HeapOutline() { VLabFreeHeap(o.points); }
    HeapOutline(const HeapOutline&) = delete;
    HeapOutline& operator=(const HeapOutline&) = delete;
};

}  // namespace

// Expects outline points in mask coordinates, not frame coordinates. The mask is only ever
// lowered, and the returned status is that of the last face tried.
int UpdateMaskForCalc98pt(VMask* mask, const FaceOutlines* o) {
    if (mask == nullptr || mask->data == nullptr || o == nullptr || o->points == nullptr || o->perFace == nullptr) {
        VLOG_FAIL(V_ERR_NULL);
        return V_ERR_NULL;
    }
    if (mask->width < 1 || mask->height < 1 || o->faceCount < 1 || o->stride < 1 ||
        o->pointsPerFace < kLabTemplMinPoints || o->pointsPerFace > kLabTemplMaxPoints) {
        VLOG_FAIL(V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    FaceOutlines templ;
    int res = _LoadTemplOutlineLab(&templ);
    if (res != V_OK) {
        VLOG_FAIL(res);
        return res;
    }
    HeapOutline t98, f98;
    res = _GetOutline98pt(nullptr, &templ, &t98.o, true);
    // The 98-point copy is independent, so the 95-point template goes back to its own allocator at
    // once, whether or not the conversion succeeded.
    VMemFree(nullptr, templ.points);
    if (res == V_OK) res = _GetOutline98pt(nullptr, o, &f98.o, true);
    if (res != V_OK) {
        VLOG_FAIL(res);
        return res;
    }
    // Wraps the built-in skin mask without copying it; the const_cast only fits it into VMask, so
    // it must stay a read-only source.
    VMask skin = {const_cast<uint8_t*>(GetTemplFaceSkinMsk()), FACE_TEMPL_WIDTH, FACE_TEMPL_WIDTH, FACE_TEMPL_HEIGHT};
    VMask acc = {nullptr, 0, 0, 0};
    int32_t* tris = static_cast<int32_t*>(VLabAllocHeap(kTemplTri98Num * 3 * sizeof(int32_t)));
    if (tris == nullptr || VMaskCreate(nullptr, &acc, mask->width, mask->height) != V_OK) {
        VLOG_ALLOC(tris == nullptr ? kTemplTri98Num * 3 : mask->width * mask->height);
        VLabFreeHeap(tris);
        return V_ERR_NOMEM;
    }
    const int32_t* mesh = GetTemplTri98pt();
    if (mesh == nullptr) {
        VLOG_FAIL(V_ERR_NOMEM);
        VLabFreeHeap(tris);
        VMaskFree(nullptr, &acc);
        return V_ERR_NOMEM;
    }
    memcpy(tris, mesh, kTemplTri98Num * 3 * sizeof(int32_t));
    // The union starts at zero, so if every face is skipped the final minimum clears the whole
    // mask.
    for (int32_t y = 0; y < acc.height; ++y) memset(acc.data + static_cast<int64_t>(y) * acc.pitch, 0, acc.width);
    for (int32_t i = 0; i < o->faceCount; ++i) {
        const int32_t* given = o->points + int64_t{i} * o->pointsPerFace * 2;
        // The points as given are tested, not the 98-point version, whose three derived points may
        // fall outside the mask. The first value of each perFace record is the confidence.
        res = _CheckOutlineForMask(given, 95, o->pointsPerFace, mask->width, mask->height,
                                   o->perFace[int64_t{i} * o->stride]);
        if (res != V_OK) continue;
        VMask warped = {nullptr, 0, 0, 0};
        int32_t origin[2] = {0, 0};
        res = CreateWarpedMaskByTriSeries(nullptr, nullptr, t98.o.points, f98.o.points + int64_t{i} * 98 * 2, 98, tris,
                                          kTemplTri98Num, &skin, 0, &warped, origin);
        if (res == V_OK) {
            // Maximum, so overlapping faces do not erase each other.
            VMaskMaxAt(&acc, &warped, origin);
        } else {
            VLOG_FAIL(res);
        }
        VMaskFree(nullptr, &warped);
    }
    VMaskMinWith(mask, &acc);
    VMaskFree(nullptr, &acc);
    VLabFreeHeap(tris);
    return res;
}

// box receives the upright bounds of the rotated face rectangle in the coordinates of facePts. It
// may start below zero, so the caller has to clip when pasting.
int CreateWarpSkinColorLabTempl(void* mem, void* threadArg, const VImage* templ, const int32_t* templPts,
                                const int32_t* facePts, int32_t n, int16_t fill, VImage* out, int32_t box[4],
                                float mLeft, float mRight, float mTop, float mBottom) {
    int res = V_OK;
    if (templ == nullptr || templPts == nullptr || facePts == nullptr || box == nullptr || out == nullptr ||
        templ->data[0] == nullptr) {
        res = V_ERR_NULL;
    } else if (templ->width < 1 || templ->height < 1 || n < 1) {
        res = V_ERR_PARAM;
    } else {
        int64_t sx = 0, sy = 0;
        for (int32_t i = 0; i < n; ++i) {
            sx += facePts[2 * i];
            sy += facePts[2 * i + 1];
        }
        // A coordinate sum of zero is taken as an unset outline.
        if (sx == 0 || sy == 0) res = V_ERR_PARAM;
    }
    if (res == V_OK && n < 30) res = V_ERR_NOTHING;  // the axis needs points 9, 24 and 29
    if (res != V_OK) {
        VLOG_FAIL(res);
        return res;
    }
    int32_t tc[8], fc[8];
    auto corners = [&](const int32_t* p, int32_t* c) {
        // The axis runs from the midpoint of points 24 and 29 to point 9; template and face use
        // the same rule, so their corners correspond one to one.
        const int32_t seg[4] = {(p[48] + p[58]) >> 1, (p[49] + p[59]) >> 1, p[18], p[19]};
        return VGetRotRectByPts(mem, p, static_cast<uint32_t>(n), seg, c, mLeft, mRight, mTop, mBottom);
    };
    res = corners(templPts, tc);
    if (res == V_OK) res = corners(facePts, fc);
    if (res != V_OK) {
        VLOG_FAIL(res);
        return res;
    }
    box[0] = std::min(std::min(fc[0], fc[2]), std::min(fc[4], fc[6]));
    box[1] = std::min(std::min(fc[1], fc[3]), std::min(fc[5], fc[7]));
    box[2] = std::max(std::max(fc[0], fc[2]), std::max(fc[4], fc[6]));
    box[3] = std::max(std::max(fc[1], fc[3]), std::max(fc[5], fc[7]));
    // Template box, kept inside the template.
    const int32_t tw = static_cast<int32_t>(templ->width), th = static_cast<int32_t>(templ->height);
    // Corners run 0 top left, 1 bottom left, 2 bottom right, 3 top right in an upright template,
    // so the left edge needs corners 0 and 1 and the top edge corners 0 and 3.
    const int32_t x0 = std::min(std::max(std::min(tc[0], tc[2]), 0), tw - 1);
    const int32_t y0 = std::min(std::max(std::min(tc[1], tc[7]), 0), th - 1);
    // At least x0 + 1, and x0 is at most tw - 1, so the cut is never empty.
    const int32_t x1 = std::min(std::max(std::max(tc[4], tc[6]), x0 + 1), tw);
    const int32_t y1 = std::min(std::max(std::max(tc[3], tc[5]), y0 + 1), th);
    const VRect r = {x0, y0, x1, y1};
    const VImage cut = VImgGetROI(templ, &r);
    const int64_t count = int64_t{n} + 4;
    int32_t* src = static_cast<int32_t*>(VMemAlloc(mem, count * 2 * sizeof(int32_t)));
    int32_t* dst = static_cast<int32_t*>(VMemAlloc(mem, count * 2 * sizeof(int32_t)));
    int32_t* tris = static_cast<int32_t*>(VMemAlloc(mem, kTemplTri98CornerNum * 3 * sizeof(int32_t)));
    auto done = [&](int rc) {
        if (rc != V_OK) VLOG_FAIL_NAME("CreateWarpSkinColorLabTempl", rc);
        VMemFree(mem, src);
        VMemFree(mem, dst);
        VMemFree(mem, tris);
        return rc;
    };
    if (src == nullptr || dst == nullptr || tris == nullptr) {
        VLOG_ALLOC(src == nullptr || dst == nullptr ? count : kTemplTri98CornerNum * 3);
        return done(V_ERR_NOMEM);
    }
    for (int32_t i = 0; i < n; ++i) {
        src[2 * i] = templPts[2 * i] - x0;
        src[2 * i + 1] = templPts[2 * i + 1] - y0;
        dst[2 * i] = facePts[2 * i] - box[0];
        dst[2 * i + 1] = facePts[2 * i + 1] - box[1];
    }
    for (int32_t k = 0; k < 4; ++k) {
        // The margins can push template corners outside the cut, so they are clamped into it. Face
        // corners need no clamp because box was built from them.
        src[2 * (n + k)] = std::min(std::max(tc[2 * k] - x0, 0), x1 - x0 - 1);
        src[2 * (n + k) + 1] = std::min(std::max(tc[2 * k + 1] - y0, 0), y1 - y0 - 1);
        dst[2 * (n + k)] = fc[2 * k] - box[0];
        dst[2 * (n + k) + 1] = fc[2 * k + 1] - box[1];
    }
    // The corner mesh indexes 98 outline points followed by the four corners, so another point
    // count cannot use it. box has already been written by then.
    if (n != 98) return done(V_ERR_NOTHING);
    memcpy(tris, GetTemplTri98ptCorner(), kTemplTri98CornerNum * 3 * sizeof(int32_t));
    return done(CreateWarpedImgByTriSeries(mem, static_cast<moxThreadPool*>(threadArg), src, dst, count, tris,
                                           kTemplTri98CornerNum, &cut, static_cast<uint8_t>(fill & 255), out,
                                           nullptr));
}
