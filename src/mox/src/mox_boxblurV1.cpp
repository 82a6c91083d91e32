// Box blurs V1 (16-bit paths and the dispatcher) and V2 (all element types, border by flag).
#define MOX_LOG_SRC "src/imgproc/mox_boxblurV1"

#include "mox/mox_boxblurV1.h"

#include "mox/mox.h"
#include "mox/mox_boxblur.h"
#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox_window_sum.h"

namespace {

using mox::window::F32Row;
using mox::window::RowRule;
using mox::window::S16Row;
using mox::window::U16Row;
using mox::window::U8Row;

// Window sums of n*n samples of magnitude up to maxAbs must stay below 2^31.
bool sumsFit(int32_t radius, int64_t maxAbs) {
    // For 16-bit data this is a tight limit: unsigned samples allow radius 90 (n = 181), signed
    // ones radius 127 (n = 255). A maxAbs of 0 passes for every radius.
    const int64_t n = 2 * static_cast<int64_t>(radius) + 1;
    return n * n * maxAbs < (int64_t{1} << 31);
}

int64_t maxMagnitude(uint32_t format) {
    switch (format) {
        case kVIFormatGray:
            return 255;
        case kVIFormatGrayS16:
            // The negative end is the larger one: -32768 has magnitude 32768.
            return 32768;
        case kVIFormatGrayU16:
            return 65535;
        default:
            return 0;  // floats: no integer limit
    }
}

template <typename T>
const T* rowOf(const VImage* img, int32_t y) {
    // The stride counts bytes, so the offset is applied before the cast to T. Widening y first
    // keeps the product out of 32-bit arithmetic on 64-bit targets.
    return reinterpret_cast<const T*>(img->data[0] + static_cast<intptr_t>(y) * img->stride[0]);
}

template <typename T>
T* rowOf(VImage* img, int32_t y) {
    return reinterpret_cast<T*>(img->data[0] + static_cast<intptr_t>(y) * img->stride[0]);
}

uint32_t reciprocal(int32_t n) {
    // Rounded down: n = 5 gives 85899345. Callers must have passed sumsFit first, which also keeps
    // n * n inside int32_t.
    return static_cast<uint32_t>((uint64_t{1} << 31) / static_cast<uint64_t>(n * n));
}

// Integer element types: window over rows [rowStart, rowEnd) with the given border and mean.
template <typename T, class Row, class Mean>
void blurInteger(uint32_t* A, const VImage* src, VImage* dst, int32_t radius, int32_t rowStart, int32_t rowEnd,
                 bool mirror, Mean mean) {
    const int32_t width = static_cast<int32_t>(src->width);
    const int32_t n = 2 * radius + 1;
    const uint32_t m = reciprocal(n);
    // The border choice goes in twice, as a flag and as a row rule, and both must come from the
    // same mirror value. The scratch buffer A belongs to the caller and needs width + 2 * radius +
    // 1 cells.
    mox::window::runRows(
        A, width, static_cast<int32_t>(src->height), radius, rowStart, rowEnd, mirror,
        mirror ? RowRule::kMirror : RowRule::kReplicate, [&](int32_t i) { return Row{rowOf<T>(src, i)}; },
        [&](int32_t y, const uint32_t* win) { mean(win, rowOf<T>(dst, y), width, n, m); });
}

// Keeps a running sum of 2 * radius + 1 rows in A and moves it down one row per output row instead
// of summing each window afresh. Rounding errors travel along with the sums, so the low bits of a
// row can depend on the rowStart it was reached from.
void blurFloat(float* A, const VImage* src, VImage* dst, int32_t radius, int32_t rowStart, int32_t rowEnd,
               bool mirror) {
    const int32_t width = static_cast<int32_t>(src->width);
    const int32_t height = static_cast<int32_t>(src->height);
    const int32_t n = 2 * radius + 1;
    const float q = 1.0f / static_cast<float>(n * n);
    const RowRule rule = mirror ? RowRule::kMirror : RowRule::kReplicate;
    auto row = [&](int32_t i) { return F32Row{rowOf<float>(src, mox::window::borderRow(i, height, rule))}; };
    // The first rows are added onto these cells, so they must start at zero. The count matches the
    // size the caller allocated.
    for (int32_t k = 0; k < width + 2 * radius + 1; ++k) {
        A[k] = 0.f;
    }
    // Builds the full window of the first output row. With rowStart 0 and radius 2 this covers
    // rows -2 to 2, and borderRow maps those outside the image to real ones. A band therefore also
    // reads source rows beyond its own range.
    for (int32_t i = rowStart - radius; i <= rowStart + radius; ++i) {
        mox::window::addRowF(A, row(i), width, radius, mirror);
    }
    for (int32_t y = rowStart; y < rowEnd; ++y) {
        // The window of rowStart is already complete, so sliding begins one row later. With radius
        // 2 and rowStart 0, y = 1 brings in row 3 and drops row -2, leaving rows -1 to 3.
        if (y > rowStart) {
            mox::window::slideRowF(A, row(y + radius), row(y - radius - 1), width, radius, mirror);
        }
        mox::window::meanRowF32(A, rowOf<float>(dst, y), width, n, q);
    }
}

}  // namespace

int moxBoxBlurGrayRowsV1(const VImage* src, VImage* dst, int32_t radius, int32_t rowStart, int32_t rowEnd) {
    if (src == nullptr || dst == nullptr || radius < 1) {
        return MOX_ERR_PARAM;
    }
    if (src->data[0] == dst->data[0]) {
        return MOX_ERR_PARAM;
    }
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    MOX_RETURN_IF_FAIL(moxCheckRowRange(static_cast<int32_t>(dst->height), rowStart, rowEnd));
    const int32_t width = static_cast<int32_t>(src->width);
    const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
    // These limits come before the format checks, so a small image of a wrong format reports
    // MOX_ERR_UNSUPPORTED rather than MOX_ERR_PARAM.
    if (width < 32 || rowEnd - rowStart <= side || width < side || static_cast<int32_t>(src->height) < 24) {
        return MOX_ERR_UNSUPPORTED;
    }
    const bool sameShape = dst->format == src->format && dst->width == src->width && dst->height == src->height;
    switch (src->format) {
        case kVIFormatGray:
            if (!sameShape) {
                return MOX_ERR_PARAM;
            }
            // The 8-bit path checks its own sum limit and allocates its own scratch buffer, so it
            // leaves before either happens here.
            return moxBoxBlurGrayU8(src, dst, radius, rowStart, rowEnd);
        case kVIFormatGrayS16:
        case kVIFormatGrayU16:
            break;
        // Float planes end up here too; only moxBoxBlurGrayRowsV2 blurs them.
        default:
            return MOX_ERR_PARAM;
    }
    if (!sameShape) {
        return MOX_ERR_PARAM;
    }
    if (!sumsFit(radius, maxMagnitude(src->format))) {
        return MOX_ERR_UNSUPPORTED;
    }
    // One 4-byte cell per column plus one window side: width 640 and radius 3 take 647 cells, or
    // 2588 bytes.
    uint32_t* A = static_cast<uint32_t*>(mox::filterAlloc((width + 2 * int64_t{radius} + 1) * 4));
    if (A == nullptr) {
        MOX_LOG_PTR(A);
        MOX_LOG_RET(MOX_ERR_NOMEM);
        return MOX_ERR_NOMEM;
    }
    if (src->format == kVIFormatGrayU16) {
        blurInteger<uint16_t, U16Row>(A, src, dst, radius, rowStart, rowEnd, false,
                                      mox::window::meanRowUnsigned<uint16_t>);
    } else {
        // Signed data is averaged by a different routine than in moxBoxBlurGrayRowsV2, so do not
        // assume that both entry points give identical bytes for it.
        blurInteger<int16_t, S16Row>(A, src, dst, radius, rowStart, rowEnd, false, mox::window::meanRowS16Symmetric);
    }
    moxFreeGuarded(A);
    return MOX_OK;
}

int moxBoxBlurGrayRowsV2(const VImage* src, VImage* dst, int32_t radius, int32_t rowStart, int32_t rowEnd,
                         int32_t flag) {
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    MOX_RETURN_IF_FAIL(moxCheckRowRange(static_cast<int32_t>(dst->height), rowStart, rowEnd));
    // Only the low byte of flag counts: 0 mirrors the edges, 1 replicates them, and larger values
    // are rejected below. A flag of 0x101 thus acts like 1.
    const uint8_t border = static_cast<uint8_t>(flag & 0xff);
    if (radius < 1 || border > 1 || src->format != dst->format) {
        return MOX_ERR_PARAM;
    }
    const uint32_t format = src->format;
    if (format != kVIFormatGray && format != kVIFormatGrayS16 && format != kVIFormatGrayU16 &&
        format != kVIFormatGrayFLOAT) {
        return MOX_ERR_UNSUPPORTED;
    }
    if (src->data[0] == dst->data[0] || src->width != dst->width || src->height != dst->height) {
        return MOX_ERR_PARAM;
    }
    const int32_t width = static_cast<int32_t>(src->width);
    const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
    // Callers that split an image must give each band more than side rows, or that band fails
    // while others may succeed.
    if (width < side || rowEnd - rowStart <= side || width < 32 || static_cast<int32_t>(src->height) < 24) {
        return MOX_ERR_UNSUPPORTED;
    }
    // Float sums have no 2^31 limit, so the radius is not restricted by this test for them.
    if (format != kVIFormatGrayFLOAT && !sumsFit(radius, maxMagnitude(format))) {
        return MOX_ERR_UNSUPPORTED;
    }
    // The same buffer serves either uint32_t or float cells, as both take 4 bytes.
    void* A = mox::filterAlloc((width + 2 * int64_t{radius} + 1) * 4);
    if (A == nullptr) {
        return MOX_ERR_NOMEM;
    }
    const bool mirror = border == 0;
    uint32_t* cells = static_cast<uint32_t*>(A);
    switch (format) {
        case kVIFormatGray:
            blurInteger<uint8_t, U8Row>(cells, src, dst, radius, rowStart, rowEnd, mirror,
                                        mox::window::meanRowUnsigned<uint8_t>);
            break;
        case kVIFormatGrayU16:
            blurInteger<uint16_t, U16Row>(cells, src, dst, radius, rowStart, rowEnd, mirror,
                                          mox::window::meanRowUnsigned<uint16_t>);
            break;
        case kVIFormatGrayS16:
            blurInteger<int16_t, S16Row>(cells, src, dst, radius, rowStart, rowEnd, mirror,
                                         mox::window::meanRowS16Floor);
            break;
        // Only float reaches this branch, because the format test above has turned away everything
        // else. A newly accepted format needs its own case here and an entry in maxMagnitude.
        default:
            blurFloat(static_cast<float*>(A), src, dst, radius, rowStart, rowEnd, mirror);
            break;
    }
    // Each branch above breaks out to this point, so the buffer is released once; an early return
    // added inside the switch would leak it.
    moxFreeGuarded(A);
    return MOX_OK;
}

int zamuBoxBlurGrayV1(const VImage* src, VImage* dst, int32_t radius) {
    // The null test has to come first because src->height is read below to form the full row
    // range. That range must exceed the window side: radius 12 (side 25) needs a height of at
    // least 26.
    if (src == nullptr || dst == nullptr) {
        return MOX_ERR_PARAM;
    }
    return moxBoxBlurGrayRowsV1(src, dst, radius, 0, static_cast<int32_t>(src->height));
}

int zamuBoxBlurGrayV2(const VImage* src, VImage* dst, int32_t radius, int32_t flag) {
    if (src == nullptr || dst == nullptr) {
        return MOX_ERR_PARAM;
    }
    return moxBoxBlurGrayRowsV2(src, dst, radius, 0, static_cast<int32_t>(src->height), flag);
}

int zamuBoxBlurGrayRowsV2(const VImage* src, VImage* dst, int32_t radius, int32_t rowStart, int32_t rowEnd,
                          int32_t flag) {
    // Nothing is dereferenced here, so all validation of images, rows and flag is left to the
    // called function.
    return moxBoxBlurGrayRowsV2(src, dst, radius, rowStart, rowEnd, flag);
}
