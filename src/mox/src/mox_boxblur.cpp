// Box blur V1 of 8-bit gray planes with replicated edges.
#define MOX_LOG_SRC "src/moxBase/mox_boxblur"

#include "mox/mox_boxblur.h"

#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox_window_sum.h"

namespace {

using mox::window::RowRule;
using mox::window::U8Row;

// Largest window side whose 8-bit sums stay below 2^31.
bool graySumsFit(int32_t radius) {
    // The 64-bit product keeps the test itself from overflowing. The largest radius that passes is
    // 1450: n = 2901 gives 2146029255, just below 2147483648.
    const int64_t n = 2 * static_cast<int64_t>(radius) + 1;
    return n * n * 255 < (int64_t{1} << 31);
}

}  // namespace

int moxBoxBlurGrayU8(const VImage* src, VImage* dst, int32_t radius, int32_t rowStart, int32_t rowEnd) {
    if (src == nullptr || dst == nullptr || radius < 1) {
        return MOX_ERR_PARAM;
    }
    // Each output row needs source rows around it, so writing in place would feed blurred rows
    // back into later sums.
    if (src->data[0] == dst->data[0]) {
        return MOX_ERR_PARAM;
    }
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    MOX_RETURN_IF_FAIL(moxCheckRowRange(static_cast<int32_t>(dst->height), rowStart, rowEnd));
    const int32_t width = static_cast<int32_t>(src->width);
    const int32_t height = static_cast<int32_t>(src->height);
    const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
    // The row limit applies to the requested range, not just the image: radius 3 gives side 7, so
    // a band needs at least 8 rows.
    if (width < 32 || rowEnd - rowStart <= side || width < side || height < 24) {
        return MOX_ERR_UNSUPPORTED;
    }
    const int32_t n = static_cast<int32_t>(side);
    if (src->format != kVIFormatGray || dst->format != kVIFormatGray || dst->width != src->width ||
        dst->height != src->height) {
        return MOX_ERR_PARAM;
    }
    if (!graySumsFit(radius)) {
        return MOX_ERR_UNSUPPORTED;
    }
    uint32_t* A = static_cast<uint32_t*>(mox::filterAlloc((width + 2 * int64_t{radius} + 1) * 4));
    if (A == nullptr) {
        MOX_LOG_PTR(A);
        MOX_LOG_RET(MOX_ERR_NOMEM);
        return MOX_ERR_NOMEM;
    }
    // The mean multiplies by this 2^31-scaled reciprocal, rounded down; n = 3 gives 238609294. The
    // earlier graySumsFit check also keeps n * n within 32 bits.
    const uint32_t m = static_cast<uint32_t>((uint64_t{1} << 31) / static_cast<uint64_t>(n * n));
    // The row callback does no clamping, so it relies on runRows to pass indices inside the image.
    mox::window::runRows(
        A, width, height, radius, rowStart, rowEnd, false, RowRule::kReplicate,
        [&](int32_t i) { return U8Row{src->data[0] + static_cast<intptr_t>(i) * src->stride[0]}; },
        [&](int32_t y, const uint32_t* win) {
            mox::window::meanRowUnsigned<uint8_t>(win, dst->data[0] + static_cast<intptr_t>(y) * dst->stride[0], width,
                                                  n, m);
        });
    moxFreeGuarded(A);
    return MOX_OK;
}
