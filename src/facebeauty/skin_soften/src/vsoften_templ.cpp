// Face templates warped onto the faces of the frame and merged into the engine's masks.
#include <cstring>

#include "facebeauty/vfacetempl.h"
#include "facebeauty/vwarp.h"
#include "skin_soften/vsoften_mask.h"
#include "vsoften_frame.h"

namespace {

// c selects the coordinate, 0 for x and 1 for y. The sum is 64 bits wide so that many large
// coordinates cannot overflow it.
int64_t sumCoord(const int32_t* pts, int32_t n, int32_t c) {
    int64_t s = 0;
    for (int32_t i = 0; i < n; ++i) s += pts[2 * i + c];
    return s;
}

// From the midpoint of points 24 and 29 to point 9.
void referenceSegment(const int32_t* pts, int32_t* seg) {
    seg[0] = (pts[48] + pts[58]) >> 1;
    seg[1] = (pts[49] + pts[59]) >> 1;
    seg[2] = pts[18];
    seg[3] = pts[19];
}

// hi is inclusive: callers pass size - 1 for a pixel index and size for an exclusive right or
// bottom edge.
inline int32_t clampTo(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }


// Fuse of one template into mask (in place) with the outline record's faces (count overrides).
int fuseOutlines(void* mem, VMask* mask, const uint8_t* templ, const FaceOutlines* o, int32_t faces, int32_t width,
                 int32_t height, uint8_t background, int32_t mode, float l, float r, float t, float b) {
    // The mask is both source and destination, so createFuseMask skips its copy and fuses onto the
    // pixels already there.
    const VImage img = VTemplImage(templ);
    return createFuseMask(mem, mask, &img, mask, o->points, o->perFace, o->stride, faces, o->pointsPerFace, width,
                          height, background, mode, l, r, t, b);
}

// mask = min(mask, the template fused alone onto a mask filled with fill).
int fuseIntoFilled(void* mem, VMask* mask, const uint8_t* templ, const FaceOutlines* o, int32_t faces, int32_t width,
                   int32_t height, uint8_t fill, int32_t mode, float l, float r, float t, float b, const char* name,
                   bool checked) {
    // The template is fused onto a separate mask so that the final minimum can only lower the
    // caller's mask.
    VMask tmp = {nullptr, 0, 0, 0};
    int res = VMaskCreate(mem, &tmp, mask->width, mask->height);
    if (res != V_OK) {
        VLOG_FAIL_NAME(name, res);
        return res;
    }
    // Away from the faces the fill acts as a ceiling. With fill 130 a mask value of 200 drops to
    // 130 and one of 90 stays; with fill 0 everything off the faces becomes 0. The same value is
    // passed on as the warp background.
    memset(tmp.data, fill, static_cast<size_t>(tmp.pitch) * tmp.height);
    res = fuseOutlines(mem, &tmp, templ, o, faces, width, height, fill, mode, l, r, t, b);
    // With checked false a failed fuse is ignored and the minimum is still taken, so whatever was
    // not fused counts with the fill value.
    if (res != V_OK && checked) {
        VLOG_FAIL_NAME(name, res);
        VMaskFree(mem, &tmp);
        return res;
    }
    res = VMaskMin(mask, &tmp, mask);
    VMaskFree(mem, &tmp);
    return res;
}

// The mask enlarged twice, the template fused onto it with mode 2, resized back.
int fuseAtDouble(void* mem, VMask* mask, const uint8_t* templ, const FaceOutlines* o, int32_t width, int32_t height,
                 const char* name) {
    // big starts with null data, which lets the single VMaskFree at the end serve the failure
    // paths too.
    VMask big = {nullptr, 0, 0, 0};
    int res = VMaskCreate(mem, &big, mask->width * 2, mask->height * 2);
    if (res == V_OK) res = VMaskResize(mem, mask, &big, 1);
    if (res == V_OK) {
        // Mode 2 takes the minimum and the background 255 is neutral to it, so the template only
        // lowers values. The result is not checked: if the fuse fails, the mask merely goes
        // through the two resizes.
        fuseOutlines(mem, &big, templ, o, o->faceCount, width, height, 255, 2, 0.2f, 0.2f, 0.5f, 0.5f);
        res = VMaskResize(mem, &big, mask, 1);
    }
    if (res != V_OK) VLOG_FAIL_NAME(name, res);
    VMaskFree(mem, &big);
    return res;
}

// Tells absent structures (V_ERR_NULL) from input that offers nothing to work on, such as no faces
// or no mask pixels (V_ERR_NOTHING).
int checkSkinArgs(const VMask* mask, const FaceOutlines* o, int32_t width, int32_t height,
                  const SkinSoftenParam* param) {
    if (mask == nullptr || o == nullptr || param == nullptr) return V_ERR_NULL;
    if (o->faceCount < 1 || o->points == nullptr || o->pointsPerFace < 1 || width < 1 || height < 1 ||
        o->perFace == nullptr || mask->data == nullptr) {
        return V_ERR_NOTHING;
    }
    return V_OK;
}

// Stands in front of the fuses that take no SkinSoftenParam for choosing a template. Point counts
// above kTemplPts95Num pass here, but createFuseMask accepts only the two counts it has template
// points for.
int checkFuseArgs(const VMask* mask, const FaceOutlines* o) {
    if (mask == nullptr || o == nullptr) return V_ERR_NULL;
    if (mask->data == nullptr || o->points == nullptr || o->perFace == nullptr) return V_ERR_NULL;
    if (o->faceCount < 1 || o->pointsPerFace < kTemplPts95Num || o->stride < 1) return V_ERR_NOTHING;
    return V_OK;
}

// Tests the points in frame coordinates, whereas createFuseMask repeats the check after scaling
// them to the mask. perFace is read at i * stride, so it may hold several values per face.
bool anyValidFace(const FaceOutlines* o, int32_t width, int32_t height) {
    for (int32_t i = 0; i < o->faceCount; ++i) {
        const int32_t* pts = o->points + static_cast<int64_t>(i) * o->pointsPerFace * 2;
        if (VCheckFacePts(pts, kTemplPts95Num, o->pointsPerFace, width, height,
                          o->perFace[static_cast<int64_t>(i) * o->stride]) == V_OK) {
            return true;
        }
    }
    return false;
}

// Quality and black-head masks: the template over every face, glasses cut, smoothed; flag set on success.
int updateFeatureMask(void* mem, VMask* mask, const FaceOutlines* o, const int32_t* glasses, int32_t width,
                      int32_t height, const uint8_t* templ, int64_t* flag, const char* name) {
    *flag = 0;
    // Without a valid face the old mask content stays and the call succeeds; the flag, already
    // reset to 0, is what tells the caller not to use the mask.
    if (!anyValidFace(o, width, height)) return V_OK;
    // Starting from zero, mode 1 keeps the larger value, so the templates of several faces add up
    // to one mask even where they overlap.
    memset(mask->data, 0, static_cast<size_t>(mask->pitch) * mask->height);
    fuseOutlines(mem, mask, templ, o, o->faceCount, width, height, 0, 1, 0.2f, 0.2f, 0.35f, 0.35f);
    // The glasses are cut before the smoothing so that the edges of the cut are smoothed as well.
    _removeGlassByOutline(mem, mask, width, height, glasses, o->faceCount);
    const int res = VBlkSmooth_opt(mem, mask, mask, 1, 0);
    if (res == V_OK) {
        *flag = 1;
    } else {
        VLOG_FAIL_NAME(name, res);
    }
    return res;
}

}  // namespace

// The returned image borrows data and must not outlive it. The const_cast only satisfies the field
// type; the pixels are still to be treated as read-only.
VImage VTemplImage(const uint8_t* data) {
    VImage img;
    memset(&img, 0, sizeof(img));
    img.format = kVIFormatGray;
    img.width = FACE_TEMPL_WIDTH;
    img.height = FACE_TEMPL_HEIGHT;
    img.data[0] = const_cast<uint8_t*>(data);
    img.stride[0] = FACE_TEMPL_WIDTH;
    return img;
}

// Rows are addressed through each mask's own pitch, so only width and height have to match. out
// may be the same mask as a or b, because both inputs of a pixel are read before it is written.
int VMaskMin(const VMask* a, const VMask* b, VMask* out) {
    if (a == nullptr || b == nullptr || out == nullptr || a->data == nullptr || b->data == nullptr ||
        out->data == nullptr) {
        return V_ERR_NULL;
    }
    if (a->width != b->width || a->height != b->height || a->width != out->width || a->height != out->height) {
        return V_ERR_NOTHING;
    }
    for (int32_t y = 0; y < a->height; ++y) {
        const uint8_t* pa = a->data + static_cast<int64_t>(y) * a->pitch;
        const uint8_t* pb = b->data + static_cast<int64_t>(y) * b->pitch;
        uint8_t* po = out->data + static_cast<int64_t>(y) * out->pitch;
        for (int32_t x = 0; x < a->width; ++x) po[x] = pa[x] < pb[x] ? pa[x] : pb[x];
    }
    return V_OK;
}

// Accepts a face only as a whole: a single point outside the frame rejects it, and for width 640
// an x of 640 is already outside. A value below 0.5 gets its own code, V_ERR_UNSUPPORTED.
int VCheckFacePts(const int32_t* points, int32_t minCount, int32_t count, int32_t width, int32_t height,
                  float value) {
    if (count < minCount || points == nullptr || count < 1 || width < 1 || height < 1) return V_ERR_PARAM;
    int64_t sx = 0, sy = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t x = points[2 * i], y = points[2 * i + 1];
        if (x < 0 || x >= width || y < 0 || y >= height) return V_ERR_PARAM;
        sx += x;
        sy += y;
    }
    // Coordinates are known to be non-negative here, so a zero sum means that all x or all y are
    // 0, as in a point list that was never filled.
    if (sx == 0 || sy == 0) return V_ERR_PARAM;
    if (value < 0.5f) return V_ERR_UNSUPPORTED;
    return V_OK;
}

// Warps the template onto one face and returns the patch in out, with its place in box. Both point
// sets get a rotated rectangle from the same reference segment and margins, which makes their
// corners correspond. box is in the coordinates of facePts and is not clipped, so it may reach
// beyond the mask. The caller releases out.
int createWarpFaceMask(void* mem, const VImage* templ, const int32_t* templPts, const int32_t* facePts, int32_t n,
                       uint8_t background, VMask* out, int32_t* box, float left, float right, float top, float bottom) {
    if (templ == nullptr || templPts == nullptr || facePts == nullptr || out == nullptr || box == nullptr) {
        return V_ERR_NULL;
    }
    if (templ->data[0] == nullptr) return V_ERR_FORMAT;
    if (n < 1 || sumCoord(facePts, n, 0) == 0 || sumCoord(facePts, n, 1) == 0) return V_ERR_PARAM;
    // Only the two known point counts have a triangle list; for any other n it stays null and the
    // call fails further down with V_ERR_NOTHING.
    const int32_t* tris = nullptr;
    int64_t triNum = 0;
    if (n == kTemplPts95Num) {
        tris = GetTemplTri95pt();
        triNum = kTemplTri95Num;
    } else if (n == kTemplPts103Num) {
        tris = GetTemplTri103pt();
        triNum = kTemplTri103Num;
    }
    int32_t seg[4], tc[8], fc[8];
    referenceSegment(templPts, seg);
    int res = VGetRotRectByPts(mem, templPts, static_cast<uint32_t>(n), seg, tc, left, right, top, bottom);
    if (res == V_OK) {
        referenceSegment(facePts, seg);
        res = VGetRotRectByPts(mem, facePts, static_cast<uint32_t>(n), seg, fc, left, right, top, bottom);
    }
    if (res != V_OK) {
        VLOG_FAIL_NAME("createWarpFaceMask", res);
        return res;
    }
    // box becomes the upright bounds of the four rotated corners, as left, top, right, bottom.
    box[0] = box[2] = fc[0];
    box[1] = box[3] = fc[1];
    for (int k = 1; k < 4; ++k) {
        box[0] = fc[2 * k] < box[0] ? fc[2 * k] : box[0];
        box[2] = fc[2 * k] > box[2] ? fc[2 * k] : box[2];
        box[1] = fc[2 * k + 1] < box[1] ? fc[2 * k + 1] : box[1];
        box[3] = fc[2 * k + 1] > box[3] ? fc[2 * k + 1] : box[3];
    }
    // The crop is kept inside the template.
    VRect crop;
    // The choice of corners relies on their order in tc: top left, bottom left, bottom right, top
    // right. Left and top are limited to the last pixel, while right and bottom may equal the
    // template size because they are exclusive.
    crop.left = clampTo(tc[0] < tc[2] ? tc[0] : tc[2], static_cast<int32_t>(templ->width) - 1);
    crop.top = clampTo(tc[1] < tc[7] ? tc[1] : tc[7], static_cast<int32_t>(templ->height) - 1);
    crop.right = clampTo(tc[4] > tc[6] ? tc[4] : tc[6], static_cast<int32_t>(templ->width));
    crop.bottom = clampTo(tc[3] > tc[5] ? tc[3] : tc[5], static_cast<int32_t>(templ->height));
    if (crop.right <= crop.left || crop.bottom <= crop.top) return V_ERR_PARAM;
    if (tris == nullptr) {
        VLOG_FAIL_NAME("createWarpFaceMask", V_ERR_NOTHING);
        return V_ERR_NOTHING;
    }
    const int32_t cw = crop.right - crop.left, ch = crop.bottom - crop.top;
    // The four rectangle corners follow the n face points in both lists, in the same order, so
    // that they are paired like the points.
    const int64_t total = static_cast<int64_t>(n) + 4;
    // One block holds both lists. With n = 95 there are 99 points per list and 396 integers in
    // all, and dst starts at index 198.
    int32_t* pts = static_cast<int32_t*>(VMemAlloc(mem, 2 * 2 * total * static_cast<int64_t>(sizeof(int32_t))));
    if (pts == nullptr) {
        VLOG_ALLOC(4 * total);
        return V_ERR_NOMEM;
    }
    int32_t* src = pts;
    int32_t* dst = pts + 2 * total;
    for (int64_t i = 0; i < total; ++i) {
        const int32_t* t = i < n ? templPts + 2 * i : tc + 2 * (i - n);
        const int32_t* f = i < n ? facePts + 2 * i : fc + 2 * (i - n);
        // Template points are made relative to the crop and held inside it, since the crop may
        // have been cut at the template's border. The face points only move to the origin of box.
        src[2 * i] = clampTo(t[0] - crop.left, cw - 1);
        src[2 * i + 1] = clampTo(t[1] - crop.top, ch - 1);
        dst[2 * i] = f[0] - box[0];
        dst[2 * i + 1] = f[1] - box[1];
    }
    VMask view;
    // The view points straight into the template at the crop's top left pixel and keeps the
    // template's stride, so no pixels are copied.
    view.data = templ->data[0] + static_cast<int64_t>(crop.top) * templ->stride[0] + crop.left;
    view.pitch = templ->stride[0];
    view.width = cw;
    view.height = ch;
    res = CreateWarpedMaskByTriSeries(mem, nullptr, src, dst, total, tris, triNum, &view, background, out, nullptr);
    if (res != V_OK) VLOG_FAIL_NAME("createWarpFaceMask", res);
    VMemFree(mem, pts);
    return res;
}

// Scales the face points from the frame to the mask, warps the template onto each accepted face
// and merges the patches into dst. A face that fails its check or its warp is skipped, so V_OK
// does not prove that anything was fused.
int createFuseMask(void* mem, const VMask* src, const VImage* templ, VMask* dst, const int32_t* points,
                   const float* perFace, int32_t stride, int32_t faceCount, int32_t pointsPerFace, int32_t frameWidth,
                   int32_t frameHeight, uint8_t background, int32_t mode, float left, float right, float top,
                   float bottom) {
    if (src == nullptr || templ == nullptr || dst == nullptr || perFace == nullptr || points == nullptr ||
        src->data == nullptr || templ->data[0] == nullptr) {
        return V_ERR_NULL;
    }
    if (faceCount < 1) return V_ERR_NOTHING;
    if (frameWidth < 1 || frameHeight < 1) return V_ERR_PARAM;
    const int32_t* templPts = nullptr;
    if (pointsPerFace == kTemplPts95Num) {
        templPts = GetTemplPts95pt();
    } else if (pointsPerFace == kTemplPts103Num) {
        templPts = GetTemplPts103pt();
    } else {
        VLOG_FAIL_NAME("createFuseMask", V_ERR_PARAM);
        return V_ERR_PARAM;
    }
    VImage gray;
    const VImage* t = nullptr;
    int res = VFrameAsFormat(mem, templ, kVIFormatGray, &gray, &t, "createFuseMask");
    if (res != V_OK) return res;
    // An empty dst is created with the size of src and then belongs to the caller. If both share
    // their pixels, the copy is skipped and the fuse works in place.
    if (dst->data == nullptr) res = VMaskCreate(mem, dst, src->width, src->height);
    if (res == V_OK && dst->data != src->data) res = VMaskCopy(src, dst);
    const int64_t pairs = static_cast<int64_t>(faceCount) * pointsPerFace;
    int32_t* scaled = res == V_OK ? static_cast<int32_t*>(VMemAlloc(mem, pairs * 2 * 4)) : nullptr;
    if (res != V_OK || scaled == nullptr) {
        if (res == V_OK) {
            VLOG_ALLOC(pairs * 2);
            res = V_ERR_NOMEM;
        } else {
            VLOG_FAIL_NAME("createFuseMask", res);
        }
        VImgFree(mem, &gray);
        return res;
    }
    const int32_t mw = dst->width, mh = dst->height;
    for (int64_t i = 0; i < pairs; ++i) {
        // In a frame 1920 wide with a mask 480 wide, x = 960 becomes 240. The product is formed in
        // 64 bits, and the result goes to a separate array because the caller's points are const.
        scaled[2 * i] = static_cast<int32_t>(static_cast<int64_t>(points[2 * i]) * mw / frameWidth);
        scaled[2 * i + 1] = static_cast<int32_t>(static_cast<int64_t>(points[2 * i + 1]) * mh / frameHeight);
    }
    for (int32_t f = 0; f < faceCount; ++f) {
        const int32_t* face = scaled + static_cast<int64_t>(f) * pointsPerFace * 2;
        // The bounds are those of the mask, matching the scaled points.
        if (VCheckFacePts(face, kTemplPts95Num, pointsPerFace, mw, mh, perFace[static_cast<int64_t>(f) * stride]) !=
            V_OK) {
            continue;
        }
        VMask warped = {nullptr, 0, 0, 0};
        int32_t box[4];
        if (createWarpFaceMask(mem, t, templPts, face, pointsPerFace, background, &warped, box, left, right, top,
                               bottom) == V_OK) {
            // Clips the patch to the mask, since box may start at negative coordinates or end past
            // the far edges.
            const int32_t y0 = box[1] > 0 ? box[1] : 0, y1 = box[3] < mh ? box[3] : mh;
            const int32_t x0 = box[0] > 0 ? box[0] : 0, x1 = box[2] < mw ? box[2] : mw;
            for (int32_t y = y0; y < y1; ++y) {
                // The offset lets w be indexed by the mask's x. With box starting at (-8, -4),
                // mask pixel (0, 0) reads column 8 of row 4 in the patch.
                const uint8_t* w = warped.data + static_cast<int64_t>(y - box[1]) * warped.pitch - box[0];
                uint8_t* d = dst->data + static_cast<int64_t>(y) * dst->pitch;
                for (int32_t x = x0; x < x1; ++x) {
                    // Mode 1 keeps the larger value, 2 the smaller, and 3 overwrites, so there a
                    // later face replaces an earlier one where their boxes overlap. Any other mode
                    // leaves dst unchanged.
                    if (mode == 1) {
                        d[x] = w[x] > d[x] ? w[x] : d[x];
                    } else if (mode == 2) {
                        d[x] = w[x] < d[x] ? w[x] : d[x];
                    } else if (mode == 3) {
                        d[x] = w[x];
                    }
                }
            }
        }
        VMaskFree(mem, &warped);
    }
    VMemFree(mem, scaled);
    VImgFree(mem, &gray);
    return V_OK;
}

// Picks one treatment in order of priority: a finished segmentation, then the weight template for
// a single face, then the template for several faces. If none applies, the mask is left alone and
// the call succeeds.
int VUpdateSkinMask(void* mem, VMask* mask, const FaceOutlines* outlines, int32_t width, int32_t height,
                    const SkinSoftenParam* param) {
    int res = checkSkinArgs(mask, outlines, width, height, param);
    if (res != V_OK) return res;
    const int32_t n = outlines->faceCount;
    if (param->bSkinSegDone != 0) {
        return fuseAtDouble(mem, mask, GetTemplSkinMsk(), outlines, width, height, "VUpdateSkinMask");
    }
    // Fill 130 with mode 3 writes the template values over the face box and holds the rest of the
    // mask to at most 130.
    if (param->bSingleFaceWeight != 0 && n == 1) {
        return fuseIntoFilled(mem, mask, GetTemplSkinWeightMsk(), outlines, 1, width, height, 130, 3, 0.34f, 0.35f,
                              0.76f, 0.85f, "VUpdateSkinMask", true);
    }
    if (param->bMultiFaceTempl != 0 && n >= 2) {
        return fuseAtDouble(mem, mask, GetTemplSkinMsk(), outlines, width, height, "VUpdateSkinMask");
    }
    return V_OK;
}

// Differs from VUpdateSkinMask in that a finished segmentation only rules out the single-face
// weighting, and the minimum is fused at the mask's own size.
int VUpdateLowFreqSkinMask(void* mem, VMask* mask, const FaceOutlines* outlines, int32_t width, int32_t height,
                           const SkinSoftenParam* param) {
    int res = checkSkinArgs(mask, outlines, width, height, param);
    if (res != V_OK) return res;
    const int32_t n = outlines->faceCount;
    if (param->bSkinSegDone == 0 && param->bSingleFaceWeight != 0 && n == 1) {
        return fuseIntoFilled(mem, mask, GetTemplLowFreqWeightMsk(), outlines, 1, width, height, 130, 3, 0.34f,
                              0.35f, 0.76f, 0.85f, "VUpdateLowFreqSkinMask", true);
    }
    // n is at least 1 after the checks, so only two or more faces get past this line. The result
    // of the fuse below is not passed on.
    if (param->bMultiFaceTempl == 0 || n == 1) return V_OK;
    fuseOutlines(mem, mask, GetTemplLowFreqMsk(), outlines, n, width, height, 255, 2, 0.2f, 0.2f, 0.5f, 0.5f);
    return V_OK;
}

// Fills the mask and reports through bValidDeCoarseTex in param whether it can be used. Rejected
// arguments return before that flag is touched, so it then keeps its earlier value.
int VUpdateSkinQualityMask(void* mem, VMask* mask, const FaceOutlines* outlines, const int32_t* glasses,
                           int32_t width, int32_t height, SkinSoftenParam* param) {
    if (param == nullptr) return V_ERR_NULL;
    const int res = checkFuseArgs(mask, outlines);
    if (res != V_OK) return res;
    return updateFeatureMask(mem, mask, outlines, glasses, width, height, GetTemplSkinQualityMsk(),
                             &param->bValidDeCoarseTex, "VUpdateSkinQualityMask");
}

// Same path as VUpdateSkinQualityMask with another template, reporting through bValidDeBlackHead.
int VUpdateBlackHeadMask(void* mem, VMask* mask, const FaceOutlines* outlines, const int32_t* glasses,
                         int32_t width, int32_t height, SkinSoftenParam* param) {
    if (param == nullptr) return V_ERR_NULL;
    const int res = checkFuseArgs(mask, outlines);
    if (res != V_OK) return res;
    return updateFeatureMask(mem, mask, outlines, glasses, width, height, GetTemplBlackHeadMsk(),
                             &param->bValidDeBlackHead, "VUpdateBlackHeadMask");
}

// With fill 0 and mode 1 the template limits the mask on the faces, and everything outside them
// becomes 0.
int VUpdateCFMask(void* mem, VMask* mask, const FaceOutlines* outlines, int32_t width, int32_t height) {
    const int res = checkFuseArgs(mask, outlines);
    if (res != V_OK) return res;
    return fuseIntoFilled(mem, mask, GetTemplCFMsk(), outlines, outlines->faceCount, width, height, 0, 1, 0.2f, 0.2f,
                          0.5f, 0.5f, "VUpdateCFMask", false);
}

// Defined for exactly one face; none or several return V_ERR_NOTHING with the mask unchanged.
// Otherwise the mask is limited by the template as in VUpdateCFMask, with larger top and bottom
// margins.
int VUpdateDetailWeightMask(void* mem, VMask* mask, const FaceOutlines* outlines, int32_t width, int32_t height) {
    if (mask == nullptr || outlines == nullptr || outlines->points == nullptr) return V_ERR_NULL;
    if (outlines->faceCount != 1 || width < 1 || height < 1 || outlines->perFace == nullptr) return V_ERR_NOTHING;
    if (mask->data == nullptr) return V_ERR_NULL;
    return fuseIntoFilled(mem, mask, GetTemplDetailWeightMsk(), outlines, 1, width, height, 0, 1, 0.2f, 0.2f, 0.6f,
                          0.6f, "VUpdateDetailWeightMask", false);
}
