// Mask drawing primitives: point boxes, polygon fill, elliptic dilation, hole digging, the
// crop-rotate-resize into a network's geometry and the box blur of grey and RGB images.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "bilta_img_ops_internal.h"
#include "imgops/bilta_img_ops.h"
#include "kel/kel_debugger.h"
#include "mox/mox.h"

using imgops::row;
using imgops::TempImage;

namespace {

// Truncation of a point coordinate, saturated so that the box arithmetic below cannot overflow.
int32_t coord(float v) {
    constexpr float kLimit = 1 << 29;
    // The negated test also catches NaN, which becomes 0. Written as a plain v <= -kLimit it would
    // let NaN through to the next line, where the failed comparison would return the upper limit.
    if (!(v > -kLimit)) return v != v ? 0 : -(1 << 29);
    return v < kLimit ? static_cast<int32_t>(v) : (1 << 29);
}

}  // namespace

// Point 0 is read before the loop, so n must be at least 1. The box is in pixels of the points'
// own frame and may start below 0 or reach past the image; callers clip it. Width is taken as
// right minus left, so without a margin the column of the rightmost point lies just outside: x
// from 10 to 17 gives width 7.
void getPointsBox(int32_t n, const float* points, int32_t margin, int32_t align, int32_t box[4]) {
    int32_t l = coord(points[0]);
    int32_t t = coord(points[1]);
    // Right and bottom start no lower than 0, so points at x -20 to -10 give a box from -20 to 0.
    int32_t r = std::max(l, 0);
    int32_t b = std::max(t, 0);
    for (int32_t i = 1; i < n; ++i) {
        const int32_t x = coord(points[2 * i]);
        const int32_t y = coord(points[2 * i + 1]);
        l = std::min(l, x);
        t = std::min(t, y);
        r = std::max(r, x);
        b = std::max(b, y);
    }
    if (margin > 0) {
        l -= margin;
        t -= margin;
        r += margin;
        b += margin;
    }
    if (align > 0) {
        // Rounds the extent up to a multiple of align around its centre. With align 8, 10..23 has
        // width 13 and centre 16, which becomes 8..24. An even align keeps the width exact because
        // half of it is taken on both sides, and a zero extent stays zero.
        auto widen = [align](int32_t& lo, int32_t& hi) {
            const int32_t w = hi - lo;
            const int32_t c = (lo + hi) / 2;
            const int32_t aligned = (w % align == 0) ? w : align * (w / align + 1);
            lo = c - aligned / 2;
            hi = c + aligned / 2;
        };
        widen(l, r);
        widen(t, b);
    }
    box[0] = l;
    box[1] = t;
    box[2] = r;
    box[3] = b;
}

// Even-odd scanline fill: each row is cleared, the crossings of all edges with it are collected
// and sorted, and the columns between each pair become 255. Earlier content of img is lost. The
// offset is the position of the image's top left pixel in the frame of the points.
void fillPolygon(const VImage& img, int32_t n, const float* points, int32_t offsetX, int32_t offsetY) {
    const int32_t w = static_cast<int32_t>(img.width);
    std::vector<float> cross;
    // At most one crossing per edge plus the padding entry below, so the buffer is not reallocated
    // inside the row loop.
    cross.reserve(static_cast<size_t>(n) + 1);
    for (uint32_t y = 0; y < img.height; ++y) {
        uint8_t* line = row(img, y);
        std::memset(line, 0, img.width);
        const float fy = static_cast<float>(y);
        cross.clear();
        for (int32_t i = 0; i < n; ++i) {
            const int32_t j = (i + 1 == n) ? 0 : i + 1;
            const float xi = points[2 * i] - static_cast<float>(offsetX);
            const float yi = points[2 * i + 1] - static_cast<float>(offsetY);
            const float xj = points[2 * j] - static_cast<float>(offsetX);
            const float yj = points[2 * j + 1] - static_cast<float>(offsetY);
            // An edge counts when one end is strictly above the row and the other on or below it.
            // A vertex lying on the row is thus counted once where the outline passes through it,
            // and a horizontal edge is skipped, which keeps yj - yi from being 0. A square from y
            // 2 to 5 fills rows 3, 4 and 5.
            if ((yi < fy && yj >= fy) || (yj < fy && yi >= fy)) {
                cross.push_back(xi + (fy - yi) * (xj - xi) / (yj - yi));
            }
        }
        if (cross.empty()) continue;
        std::sort(cross.begin(), cross.end());
        // The loop below consumes crossings in pairs; an odd list is closed with the last column.
        if (cross.size() & 1u) cross.push_back(static_cast<float>(w - 1));
        for (size_t k = 0; k + 1 < cross.size(); k += 2) {
            // Clamped as floats first so that far-away crossings convert safely.
            const float a = std::min(std::max(cross[k], 0.0f), static_cast<float>(w));
            // The lower limit of -1, against 0 for the start, lets a span ending at or before -1
            // come out with end < start and draw nothing. A span beyond the right edge gives start
            // w and end w - 1, with the same result. Both ends are inclusive: 2.7 to 5.2 fills
            // columns 2 to 5.
            const float b = std::min(std::max(cross[k + 1], -1.0f), static_cast<float>(w - 1));
            const int32_t start = static_cast<int32_t>(a);
            const int32_t end = static_cast<int32_t>(b);
            if (end >= start) std::memset(line + start, 255, static_cast<size_t>(end - start + 1));
        }
    }
}

// Grey dilation: each output pixel is the largest input value under an elliptic window. dst and
// src must be different buffers, since rows already written would otherwise feed the windows of
// later rows. Returns 3 for unusable arguments and 5 when the window table cannot be allocated.
int dilate(const VImage& dst, const VImage& src, int32_t rx, int32_t ry) {
    BILTA_CHECK_RET(dst.data[0] && src.data[0] && dst.width == src.width && dst.height == src.height, 3);
    BILTA_CHECK_RET(rx >= 1 && ry >= 1 && rx <= kMaxDilateRadius && ry <= kMaxDilateRadius, 3);
    const int32_t rows = 2 * ry + 1;
    const int32_t cols = 2 * rx + 1;
    int32_t* element = imgops::allocationAllowed()
                           ? new (std::nothrow) int32_t[static_cast<size_t>(rows) * static_cast<size_t>(cols)]
                           : nullptr;
    if (!element) {
        BLOGE("malloc failed!");
        return 5;
    }
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < cols; ++j) {
            // Maps the table index to -1..1, so with ry 2 the rows become -1, -0.5, 0, 0.5 and 1.
            // This division is why radii below 1 are refused above. With both radii 1 the corners
            // have d = 2 and drop out, leaving a cross of five cells.
            const float dy = static_cast<float>(i) / static_cast<float>(ry) - 1.0f;
            const float dx = static_cast<float>(j) / static_cast<float>(rx) - 1.0f;
            const double d = static_cast<double>(dy) * dy + static_cast<double>(dx) * dx;
            element[i * cols + j] = d <= 1.0 ? 1 : 0;
        }
    }
    const int32_t w = static_cast<int32_t>(src.width);
    const int32_t h = static_cast<int32_t>(src.height);
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* out = row(dst, static_cast<uint32_t>(y));
        // The window is cut at the image border instead of reading outside it: on row 0 i0 is 0,
        // on the last row i1 is 0. The columns get the same treatment below.
        const int32_t i0 = std::max(-ry, -y), i1 = std::min(ry, h - 1 - y);
        for (int32_t x = 0; x < w; ++x) {
            const int32_t j0 = std::max(-rx, -x), j1 = std::min(rx, w - 1 - x);
            uint8_t m = 0;
            for (int32_t di = i0; di <= i1; ++di) {
                const uint8_t* in = row(src, static_cast<uint32_t>(y + di)) + x;
                // Points at the centre column of the table row, so the signed dj indexes both
                // flags and in.
                const int32_t* flags = element + (di + ry) * cols + rx;
                for (int32_t dj = j0; dj <= j1; ++dj) {
                    if (flags[dj] && in[dj] > m) m = in[dj];
                }
            }
            out[x] = m;
        }
    }
    delete[] element;
    return 0;
}

namespace {

// Common body of both holeDigging overloads. The polygon is drawn into a temporary image that
// covers the needed part of its box, dilated there, and then val is stamped into dst wherever the
// result is non-zero. Pixels outside the shape keep their value, so successive calls build up one
// mask and later ones win where they overlap.
int digHole(const VImage& dst, const float clip[4], int32_t n, const float* points, int32_t val, int32_t rx,
            int32_t ry, const VImage* exclusion) {
    BILTA_CHECK_RET(dst.data[0] && points && n >= 1, 3);
    if (exclusion) BILTA_CHECK_RET(exclusion->data[0] && isSameSize(*exclusion, dst), 3);
    // Even without dilation the margin is 2, which gives a single point a box with a real extent;
    // radii 4 and 4 give 10.
    const int32_t margin = 2 * std::min(rx, ry) + 2;
    BLOGV("pointNum %-2d points %p val %3d xRadius %d yRadius %d padding %d", n, static_cast<const void*>(points), val,
          rx, ry, margin);
    int32_t box[4];
    getPointsBox(n, points, margin, 8, box);
    const int32_t bw = box[2] - box[0], bh = box[3] - box[1];
    BLOGV("box_ltrb %-3d %-3d %-3d %-3d wid %-3d hei %-3d", box[0], box[1], box[2], box[3], bw, bh);
    if (bw <= 0 || bh <= 0) {
        BLOGW("createImage failed!");
        return 5;
    }

    // The clip rectangle, and never beyond the destination whatever the caller passed. Integer
    // bounds: a box far larger than the destination must not lose columns to float rounding.
    auto bound = [](float v, uint32_t limit) {
        // Negative and NaN bounds fail the comparison and become 0; fractions are cut, so 100.9
        // becomes 100.
        return v > 0.0f ? static_cast<int64_t>(std::min(v, static_cast<float>(limit))) : int64_t{0};
    };
    const int64_t l = bound(clip[0], dst.width), t = bound(clip[1], dst.height);
    const int64_t r = bound(clip[2], dst.width), b = bound(clip[3], dst.height);
    // From here rows and columns are relative to the box, not to dst. A box starting at -4 with
    // width 24 and a clip of 0 to 160 gives colBeg 4 and colEnd 24.
    const int32_t colBeg = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(l - box[0], 0), bw));
    const int32_t rowBeg = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(t - box[1], 0), bh));
    const int32_t colEnd = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(r - box[0], 0), bw));
    const int32_t rowEnd = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(b - box[1], 0), bh));
    BLOGV("rowBeg %-3d rowEnd %-3d colBeg %-3d colEnd %-3d", rowBeg, rowEnd, colBeg, colEnd);
    // A shape entirely outside the clip is a success with nothing to draw.
    if (colEnd <= colBeg || rowEnd <= rowBeg) return 0;

    // Only the part of the box that the clipped pixels' dilation windows reach is drawn and dilated:
    // far-away points make the box large, never the work.
    const bool dilating = rx >= 1 && ry >= 1;
    // Capping the radii at the box size loses nothing, as the range is cut to the box anyway.
    const int32_t gx = dilating ? std::min(rx, bw) : 0, gy = dilating ? std::min(ry, bh) : 0;
    const int32_t x0 = std::max(colBeg - gx, 0), x1 = std::min(colEnd + gx, bw);
    const int32_t y0 = std::max(rowBeg - gy, 0), y1 = std::min(rowEnd + gy, bh);
    TempImage poly(static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0), kVIFormatGray);
    TempImage grown(static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0), kVIFormatGray);
    if (!poly.ok() || !grown.ok()) {
        BLOGW("createImage failed!");
        return 5;
    }
    // Pixel (0, 0) of the temporary image stands for (box[0] + x0, box[1] + y0) in dst, hence this
    // offset and the y0 and x0 subtracted again in the stamping loop.
    fillPolygon(poly.img, n, points, box[0] + x0, box[1] + y0);
    bool dilated = false;
    if (dilating) {
        const int ret = dilate(grown.img, poly.img, rx, ry);
        if (ret != 0) {
            // A failed dilation, including a radius above kMaxDilateRadius, does not fail the
            // call: the plain polygon is stamped instead and 0 is returned.
            BLOGW("dilate failed! ret %d", ret);
        } else {
            dilated = true;
        }
    }
    if (!dilated) imgops::copyGray(grown.img, poly.img);

    const uint8_t value = imgops::clampByte(val);
    for (int32_t y = rowBeg; y < rowEnd; ++y) {
        const uint8_t* m = row(grown.img, static_cast<uint32_t>(y - y0));
        const uint32_t dy = static_cast<uint32_t>(box[1] + y);
        uint8_t* out = row(dst, dy);
        const uint8_t* ex = exclusion ? row(*exclusion, dy) : nullptr;
        for (int32_t x = colBeg; x < colEnd; ++x) {
            const int32_t dx = box[0] + x;
            // Any non-zero mask value counts. With an exclusion mask, val is written just where
            // that mask is exactly 0. dx and dy stay inside dst because the loop bounds come from
            // the clip already limited to its size.
            if (m[x - x0] && (!ex || ex[dx] == 0)) out[dx] = value;
        }
    }
    return 0;
}

}  // namespace

int holeDigging(const VImage& dst, const float clip[4], int32_t n, const float* points, int32_t val, int32_t rx,
                int32_t ry) {
    return digHole(dst, clip, n, points, val, rx, ry, nullptr);
}

// The exclusion mask is indexed with dst coordinates, so it must have the same size as dst or the
// call returns 3.
int holeDigging(const VImage& dst, const float clip[4], int32_t n, const float* points, int32_t val, int32_t rx,
                int32_t ry, const VImage& exclusion) {
    return digHole(dst, clip, n, points, val, rx, ry, &exclusion);
}

// The clipped box is stretched over the whole of dst, so a box reaching outside the source is
// scaled differently from one fully inside. The rotation comes before the resize, and dst has the
// geometry of the turned image.
int cropRotateAndResize(const VImage& dst, const VImage& src, const int32_t box[4], int32_t angle) {
    BILTA_CHECK_RET(src.data[0] && dst.data[0], 3);
    BILTA_CHECK_RET(angle == 0 || angle == 90 || angle == 180 || angle == 270, 3);
    // The caller's box, clipped to the source.
    const int32_t l = std::max(box[0], 0), t = std::max(box[1], 0);
    const int32_t r = std::min(box[2], static_cast<int32_t>(src.width));
    const int32_t b = std::min(box[3], static_cast<int32_t>(src.height));
    if (r <= l || b <= t) {
        BLOGE("empty crop! box_ltrb %d %d %d %d src %ux%u", box[0], box[1], box[2], box[3], src.width, src.height);
        return 3;
    }
    VImage crop{};
    crop.format = kVIFormatGray;
    crop.width = static_cast<uint32_t>(r - l);
    crop.height = static_cast<uint32_t>(b - t);
    // crop is a view into the pixels of src with its stride, not a copy, and is valid while src
    // is.
    crop.data[0] = row(src, static_cast<uint32_t>(t)) + l;
    crop.stride[0] = src.stride[0];
    VImage out = dst;
    if (angle == 0) {
        const int ret = zamuResizeBilinear(&crop, &out, nullptr);
        if (ret != 0) BLOGE("zamuResizeBilinear failed! ret %d", ret);
        return ret;
    }
    const bool half = angle == 180;
    // A quarter turn swaps the sides: a 40 x 60 crop needs a 60 x 40 buffer.
    TempImage turned(half ? crop.width : crop.height, half ? crop.height : crop.width, kVIFormatGray);
    if (!turned.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    int ret = zamuRotateYRestrictAngle(&crop, &turned.img, angle);
    // The resize runs even after a failed rotation, and the two codes are ORed, so the returned
    // value can be a mixture.
    ret |= zamuResizeBilinear(&turned.img, &out, nullptr);
    if (ret != 0) BLOGE("zamuRotateYRestrictAngle failed! ret %d", ret);
    return ret;
}

// The source comes first here, unlike in dilate and cropRotateAndResize. Grey is blurred directly;
// RGB is split into planes, each blurred on its own, and interleaved again.
int boxBlur(const VImage& src, const VImage& dst, int32_t radius) {
    if (src.format != dst.format) {
        BLOGE("unsupport format %d  %d", src.format, dst.format);
        return 3;
    }
    VImage out = dst;
    if (src.format == kVIFormatGray) {
        const int ret = zamuBoxBlurGrayRowsV2(&src, &out, radius, 0, static_cast<int32_t>(src.height), 0);
        if (ret != 0) BLOGE("zamuBoxBlurGrayRowsV2 failed! ret=%d", ret);
        return ret;
    }
    if (src.format != kVIFormatR8G8B8) {
        BLOGE("unsupport image format %d", src.format);
        return 4;
    }
    BILTA_CHECK_RET(src.data[0] && dst.data[0] && isSameSize(src, dst), 3);
    // Planes 0 to 2 take the separated channels and planes 3 to 5 their blurred results, so plane
    // k is blurred into k + 3.
    TempImage planes[6] = {{src.width, src.height, kVIFormatGray}, {src.width, src.height, kVIFormatGray},
                           {src.width, src.height, kVIFormatGray}, {src.width, src.height, kVIFormatGray},
                           {src.width, src.height, kVIFormatGray}, {src.width, src.height, kVIFormatGray}};
    for (const TempImage& p : planes) {
        if (!p.ok()) {
            BLOGE("Failed to create temp images for deinterleaving and re-interleaving");
            return 5;
        }
    }
    for (uint32_t y = 0; y < src.height; ++y) {
        const uint8_t* in = row(src, y);
        uint8_t* c[3] = {row(planes[0].img, y), row(planes[1].img, y), row(planes[2].img, y)};
        for (uint32_t x = 0; x < src.width; ++x) {
            c[0][x] = in[3 * x];
            c[1][x] = in[3 * x + 1];
            c[2][x] = in[3 * x + 2];
        }
    }
    for (int k = 0; k < 3; ++k) {
        const int ret = zamuBoxBlurGrayRowsV2(&planes[k].img, &planes[k + 3].img, radius, 0,
                                              static_cast<int32_t>(src.height), 0);
        // dst is written after all three blurs succeed, so an RGB failure leaves it as it was.
        if (ret != 0) {
            BLOGE("zamuBoxBlurGrayRowsV2 failed! ret=%d", ret);
            return ret;
        }
    }
    for (uint32_t y = 0; y < src.height; ++y) {
        uint8_t* o = row(dst, y);
        const uint8_t* c[3] = {row(planes[3].img, y), row(planes[4].img, y), row(planes[5].img, y)};
        for (uint32_t x = 0; x < src.width; ++x) {
            o[3 * x] = c[0][x];
            o[3 * x + 1] = c[1][x];
            o[3 * x + 2] = c[2][x];
        }
    }
    return 0;
}
