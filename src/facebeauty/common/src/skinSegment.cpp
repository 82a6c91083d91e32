// Skin segmentation around the main face: rotation code, upright model input, the segmentation
// mask turned back; and the image and mask turns.
#include <chrono>
#include <cmath>
#include <cstring>

#include "facebeauty/moxresize_neon.h"
#include "facebeauty/vskinsegment.h"

namespace {

// The 64-bit y makes y * pitch a 64-bit product, so the byte offset of a far row does not overflow
// int32_t.
inline uint8_t* rowp(uint8_t* p, int32_t pitch, int64_t y) { return p + y * pitch; }
inline const uint8_t* rowp(const uint8_t* p, int32_t pitch, int64_t y) { return p + y * pitch; }

}  // namespace

// Source pixel (x, y) lands in column y of row sw - 1 - x, so the right edge becomes the top row.
// With a 4x3 source, the top right pixel (3, 0) goes to (0, 0) of a target that must be 3 wide and
// 4 high. The pixels are written with memcpy while the source is still being read, so src and dst
// must be separate buffers.
int VMaskTurnCCW(const uint8_t* src, int32_t srcPitch, int32_t sw, int32_t sh, uint8_t* dst, int32_t dstPitch,
                 int32_t dw, int32_t dh, int32_t bpp) {
    if (dw != sh || dh != sw) return V_ERR_NOTHING;
    for (int32_t y = 0; y < sh; ++y) {
        const uint8_t* s = rowp(src, srcPitch, y);
        for (int32_t x = 0; x < sw; ++x) memcpy(rowp(dst, dstPitch, sw - 1 - x) + y * bpp, s + x * bpp, static_cast<size_t>(bpp));
    }
    return V_OK;
}

// The inverse of VMaskTurnCCW: source pixel (x, y) lands in column sh - 1 - y of row x, so the
// left edge becomes the top row. With a 4x3 source, pixel (0, 0) goes to column 2 of row 0.
int VMaskTurnCW(const uint8_t* src, int32_t srcPitch, int32_t sw, int32_t sh, uint8_t* dst, int32_t dstPitch,
                int32_t dw, int32_t dh, int32_t bpp) {
    if (dw != sh || dh != sw) return V_ERR_NOTHING;
    for (int32_t y = 0; y < sh; ++y) {
        const uint8_t* s = rowp(src, srcPitch, y);
        for (int32_t x = 0; x < sw; ++x) memcpy(rowp(dst, dstPitch, x) + (sh - 1 - y) * bpp, s + x * bpp, static_cast<size_t>(bpp));
    }
    return V_OK;
}

// Row y moves to row sh - 1 - y and the order of pixels within a row is kept. Applying it twice
// restores the source, which is why code 3 uses it in both directions.
int VMaskReverseRows(const uint8_t* src, int32_t srcPitch, int32_t sw, int32_t sh, uint8_t* dst, int32_t dstPitch,
                     int32_t dw, int32_t dh, int32_t bpp) {
    if (dw != sw || dh != sh) return V_ERR_NOTHING;
    for (int32_t y = 0; y < sh; ++y) {
        // Only the sw * bpp pixel bytes are copied, so padding at the end of a target row keeps
        // its old content.
        memcpy(rowp(dst, dstPitch, sh - 1 - y), rowp(src, srcPitch, y), static_cast<size_t>(sw) * bpp);
    }
    return V_OK;
}

namespace {

// One plane turned by the code; each side counted in pixels of bpp bytes.
void turnPlane(const uint8_t* s, int32_t sp, int32_t sw, int32_t sh, uint8_t* d, int32_t dp, int32_t code,
               int32_t bpp) {
    // The target size passed on is derived from the source size, so the size checks in the turn
    // functions cannot fail here and their results are not read. VImgRotate has already limited
    // code to 1..3, which leaves 3 for the last branch.
    if (code == 1) {
        VMaskTurnCW(s, sp, sw, sh, d, dp, sh, sw, bpp);
    } else if (code == 2) {
        VMaskTurnCCW(s, sp, sw, sh, d, dp, sh, sw, bpp);
    } else {
        // Each image keeps its own strides.
        VMaskReverseRows(s, sp, sw, sh, d, dp, sw, sh, bpp);
    }
}

}  // namespace

// Turns src into an image the caller has already allocated, in the same format. Codes 1 and 2 need
// width and height swapped, so a 640x480 source needs a 480x640 target; code 3 needs equal sizes.
// Code 0 is rejected, so callers must skip the call when no turn is wanted.
int VImgRotate(const VImage* src, VImage* dst, int32_t code) {
    if (src == nullptr || dst == nullptr) return V_ERR_NULL;
    if (src->format != dst->format) return V_ERR_FORMAT;
    if (code < 1 || code > 3) return V_ERR_PARAM;
    const int32_t sw = static_cast<int32_t>(src->width), sh = static_cast<int32_t>(src->height);
    const int32_t dw = static_cast<int32_t>(dst->width), dh = static_cast<int32_t>(dst->height);
    const bool sizesFit = code == 3 ? (dw == sw && dh == sh) : (dw == sh && dh == sw);
    if (!sizesFit || sw > 65535 || sh > 65535) return V_ERR_PARAM;
    int planes;
    switch (src->format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            planes = 1;
            break;
        case kVIFormatNV21:
            planes = 2;
            break;
        case kVIFormatYV12:
            planes = 3;
            break;
        default:
            return V_ERR_PARAM;
    }
    // All planes the format uses are checked before the first write, so a missing one leaves dst
    // untouched.
    for (int p = 0; p < planes; ++p) {
        if (src->data[p] == nullptr || dst->data[p] == nullptr) return V_ERR_PARAM;
    }
    switch (src->format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            turnPlane(src->data[0], src->stride[0], sw, sh, dst->data[0], dst->stride[0], code, 3);
            break;
        case kVIFormatNV21:
            turnPlane(src->data[0], src->stride[0], sw, sh, dst->data[0], dst->stride[0], code, 1);
            // The chroma plane holds two interleaved bytes per sample at half the width and
            // height. Moving 2 bytes at a time keeps each pair together and in order.
            turnPlane(src->data[1], src->stride[1], sw / 2, sh / 2, dst->data[1], dst->stride[1], code, 2);
            break;
        default:
            turnPlane(src->data[0], src->stride[0], sw, sh, dst->data[0], dst->stride[0], code, 1);
            for (int p = 1; p <= 2; ++p) {
                turnPlane(src->data[p], src->stride[p], sw / 2, sh / 2, dst->data[p], dst->stride[p], code, 1);
            }
            break;
    }
    return V_OK;
}

// Only these four exact angles are accepted; 360 or -90 gives V_ERR_PARAM and leaves *code
// unchanged. The codes do not follow the size of the angle: 270 is 2 and 180 is 3.
int _GetRotByAngle(int32_t angle, int32_t* code) {
    if (code == nullptr) return V_ERR_NULL;
    switch (angle) {
        case 0:
            *code = 0;
            return V_OK;
        case 90:
            *code = 1;
            return V_OK;
        case 270:
            *code = 2;
            return V_OK;
        case 180:
            *code = 3;
            return V_OK;
        default:
            return V_ERR_PARAM;
    }
}

// Derives the turn code from the direction between landmarks of the highest scoring face. Any
// result other than V_OK makes VSegRot_BasedOutlineAndAngle fall back to the angle.
int _GetRotByOutline(const FaceOutlines* o, int32_t width, int32_t height, int32_t* code) {
    if (o == nullptr || code == nullptr) return V_ERR_NULL;
    if (o->pointsPerFace != 95 && o->pointsPerFace != 103) return V_ERR_NOTHING;
    if (o->faceCount < 1 || o->points == nullptr || o->perFace == nullptr || o->stride < 0) return V_ERR_NULL;
    int32_t sx = 0, sy = 0;
    for (int32_t j = 0; j < o->pointsPerFace; ++j) {
        const int32_t x = o->points[2 * j], y = o->points[2 * j + 1];
        if (x < 0 || x >= width || y < 0 || y >= height) return V_ERR_PARAM;
        sx += x;
        sy += y;
    }
    // No coordinate is negative at this point, so a zero sum means that all the x or all the y
    // values read were 0, which is treated as an unfilled outline.
    if (sx == 0 || sy == 0) return V_ERR_PARAM;
    int32_t best = 0;
    for (int32_t f = 1; f < o->faceCount; ++f) {
        // Scores are stride floats apart. The strict comparison keeps the lowest face index on a
        // tie.
        if (o->perFace[static_cast<int64_t>(f) * o->stride] > o->perFace[static_cast<int64_t>(best) * o->stride]) best = f;
    }
    if (o->perFace[static_cast<int64_t>(best) * o->stride] < 0.3f) {
        *code = 0;
        return V_ERR_UNSUPPORTED;
    }
    // Points are packed x, y pairs, face after face: with 95 points per face, face 2 starts at
    // element 380.
    const int32_t* p = o->points + 2 * static_cast<int64_t>(best) * o->pointsPerFace;
    const int32_t mx = (p[2 * 24] + p[2 * 29]) >> 1, my = (p[2 * 24 + 1] + p[2 * 29 + 1]) >> 1;
    const int32_t px = p[2 * 9], py = p[2 * 9 + 1];
    const float dx = static_cast<float>(mx) - static_cast<float>(px);
    // Slope angle of the line from point 9 to the midpoint of points 24 and 29. A vertical line
    // has dx 0 and gets pi/2 directly, which avoids the division by zero.
    const float a = dx == 0.0f ? 1.5707963f : atanf((static_cast<float>(my) - static_cast<float>(py)) / dx);
    // 30 degrees in radians; a line flatter than this counts as a face lying on its side.
    const float s = 0.5235988f;
    // Image y grows downwards, so this branch has the midpoint level with or below point 9. The
    // slope alone cannot tell opposite directions apart, hence the split on my. From (200, 200) to
    // (300, 210) the angle is about 0.1, so the midpoint lies to the right and code 2 turns the
    // right side up. From (200, 200) to (195, 100) it is about 1.52, too steep for a sideways
    // face, and the other branch gives 0.
    if (my >= py) {
        if (a > 0.0f && a < s) {
            *code = 2;
        } else if (a > -s && a < 0.0f) {
            *code = 1;
        } else {
            *code = 3;
        }
    } else if (a < 0.0f) {
        *code = a > -s ? 2 : 0;
    } else {
        *code = (a > 0.0f && a < s) ? 1 : 0;
    }
    return V_OK;
}

// Undoes the turn that was applied to the model input, then fits the mask to the size of out. It
// returns nothing, so a failure shows up only in the log.
void VGetSegRotMsk(void* mem, const VMask* seg, int32_t code, VMask* out) {
    if (seg == nullptr || out == nullptr || seg->data == nullptr || out->data == nullptr) return;
    VMask turned = {nullptr, 0, 0, 0};
    const VMask* use = seg;
    int res = V_OK;
    if (code >= 1 && code <= 3) {
        const bool transpose = code != 3;
        res = VMaskCreate(mem, &turned, transpose ? seg->height : seg->width, transpose ? seg->width : seg->height);
        if (res == V_OK) {
            // Codes 1 and 2 are swapped compared with turnPlane, because the mask has to be turned
            // back: an input turned clockwise needs a counterclockwise mask turn.
            auto fn = code == 1 ? VMaskTurnCCW : (code == 2 ? VMaskTurnCW : VMaskReverseRows);
            res = fn(seg->data, seg->pitch, seg->width, seg->height, turned.data, turned.pitch, turned.width,
                     turned.height, 1);
            use = &turned;
        }
    }
    if (res == V_OK) {
        // The resize comes after the turn, when the mask has the same orientation as out. Equal
        // sizes need only a copy.
        res = (use->width != out->width || use->height != out->height) ? VMaskResize(mem, use, out, 0)
                                                                      : VMaskCopy(use, out);
    }
    if (res != V_OK) VLOG_FAIL_NAME("VGetSegRotMsk", res);
    VMaskFree(mem, &turned);
}

namespace {

// Scales, turns and converts work into input, in that order. Scaling to the square model size
// first means the turned image has the same dimensions for each code. Width and height are scaled
// independently, so a frame that is not square is stretched, and the later mask resize reverses
// that.
int VGetSegInputImg(void* mem, const VImage* work, int32_t code, VImage* input) {
    VImage a, b;
    // Both images are freed at the end on every path, even when a step was skipped, so they have
    // to start out zeroed.
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    const VImage* upright = work;
    int res = V_OK;
    if (work->width != static_cast<uint32_t>(kVSegSize) || work->height != static_cast<uint32_t>(kVSegSize)) {
        res = VImgCreate(mem, &a, kVSegSize, kVSegSize, kVIFormatNV21);
        if (res == V_OK) res = fbtk::moxResize_neon(work, &a, fbtk::kResizeBilinear);
        upright = &a;
    }
    if (res == V_OK && code >= 1 && code <= 3) {
        res = VImgCreate(mem, &b, kVSegSize, kVSegSize, upright->format);
        if (res == V_OK) res = VImgRotate(upright, &b, code);
        upright = &b;
    }
    if (res == V_OK) res = upright->format == input->format ? VImgCopy(upright, input) : VImgConvert(upright, input);
    if (res != V_OK) VLOG_FAIL_NAME("VGetSegInputImg", res);
    VImgFree(mem, &a);
    VImgFree(mem, &b);
    return res;
}

}  // namespace

// Prepares the upright model input and writes a mask in frame orientation to the caller's mask,
// whose buffer must already exist. The steps share res: after a failure the later ones are
// skipped, but the temporaries are still freed and the timing is still logged.
int VSegRot_BasedOutlineAndAngle(void* mem, const VImage* frame, VMask* mask, const FaceOutlines* outlines,
                                 int32_t angle) {
    const auto start = std::chrono::steady_clock::now();
    if (frame == nullptr || mask == nullptr || frame->data[0] == nullptr || mask->data == nullptr) return V_ERR_NULL;
    VImage copy, input;
    memset(&copy, 0, sizeof(copy));
    memset(&input, 0, sizeof(input));
    VMask seg = {nullptr, 0, 0, 0};
    const VImage* work = frame;
    int res = V_OK;
    // The later steps work on NV21, so another format is converted into a temporary copy, while an
    // NV21 frame is used directly without copying.
    if (frame->format != kVIFormatNV21) {
        res = VImgCreate(mem, &copy, static_cast<int32_t>(frame->width), static_cast<int32_t>(frame->height),
                         kVIFormatNV21);
        if (res == V_OK) res = VImgConvert(frame, &copy);
        work = &copy;
        if (res != V_OK) VLOG_FAIL_NAME("VSegRot_BasedOutlineAndAngle", res);
    }
    int32_t code = 0;
    if (res == V_OK) {
        int32_t outlineCode = 0, angleCode = 0;
        // The outline takes precedence over the angle. A null outlines pointer is allowed, since
        // it only makes this call fail and the angle decide.
        if (_GetRotByOutline(outlines, static_cast<int32_t>(frame->width), static_cast<int32_t>(frame->height),
                             &outlineCode) == V_OK) {
            code = outlineCode;
        } else if (_GetRotByAngle(angle, &angleCode) == V_OK) {
            code = angleCode;
        } else {
            // Reached when the outline gives no code and the angle is not 0, 90, 180 or 270; the
            // caller's mask is then left unwritten.
            res = V_ERR_NOTHING;
            VLOG_FAIL_NAME("VSegRot_BasedOutlineAndAngle", res);
        }
    }
    if (res == V_OK) {
        res = VImgCreate(mem, &input, kVSegSize, kVSegSize, kVIFormatR8G8B8);
        if (res == V_OK && (work->data[0] == nullptr || input.data[0] == nullptr)) res = V_ERR_NULL;
        if (res != V_OK) VLOG_FAIL_NAME("VSegRot_BasedOutlineAndAngle", res);
    }
    if (res == V_OK) res = VGetSegInputImg(mem, work, code, &input);
    // No segmentation model runs here: the mask the model would fill stays 0.
    if (res == V_OK) {
        res = VMaskCreate(mem, &seg, kVSegSize, kVSegSize);
        if (res == V_OK) {
            // Clearing pitch * height bytes covers the row padding as well as the pixels.
            memset(seg.data, 0, static_cast<size_t>(seg.pitch) * static_cast<size_t>(seg.height));
            VGetSegRotMsk(mem, &seg, code, mask);
        } else {
            VLOG_FAIL_NAME("VSegRot_BasedOutlineAndAngle", res);
        }
    }
    VImgFree(mem, &copy);
    VImgFree(mem, &input);
    VMaskFree(mem, &seg);
    const float ms = static_cast<float>(
                         std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                             .count()) /
                     1000.0f;
    // Microseconds divided by 1000 keep the fraction, so 1500 us prints as 1.50ms.
    BLOGI("\t%s End! res=%d, time=%.2fms\n", "VSegRot_BasedOutlineAndAngle", res, static_cast<double>(ms));
    return res;
}
