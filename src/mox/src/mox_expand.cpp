// Mask expansion with the running window counts of the box blur.
#define MOX_LOG_SRC "src/imgproc/mox_boxblurV1"

#include "mox/mox_expand.h"

#include "mox/mox.h"
#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox_window_sum.h"

namespace {

// a where the window count is positive, else b.
void selectRow(const uint32_t* C, uint8_t* dst, int32_t width, int32_t n, uint8_t a, uint8_t b) {
    int32_t x = 0;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        const uint8x8_t va = vdup_n_u8(a);
        const uint8x8_t vb = vdup_n_u8(b);
        for (; x + 8 <= width; x += 8) {
            const uint32x4_t lo = vsubq_u32(vld1q_u32(C + x + n), vld1q_u32(C + x));
            const uint32x4_t hi = vsubq_u32(vld1q_u32(C + x + 4 + n), vld1q_u32(C + x + 4));
            const uint8x8_t count = vqmovn_u16(vcombine_u16(vqmovn_u32(lo), vqmovn_u32(hi)));
            vst1_u8(dst + x, vbsl_u8(vcgt_u8(count, vdup_n_u8(0)), va, vb));
        }
    }  // NEON
    for (; x < width; ++x) {
        dst[x] = C[x + n] - C[x] > 0 ? a : b;
    }
}

}  // namespace

int moxImgExpandV2Rows(const VImage* src, VImage* dst, int32_t radius, int32_t a, int32_t b, int32_t rowStart,
                       int32_t rowEnd) {
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    MOX_RETURN_IF_FAIL(moxCheckRowRange(static_cast<int32_t>(dst->height), rowStart, rowEnd));
    const int32_t width = static_cast<int32_t>(src->width);
    const int32_t height = static_cast<int32_t>(src->height);
    const int64_t side = 2 * static_cast<int64_t>(radius) + 1;
    if (width < 32 || rowEnd - rowStart <= side || width < side || radius < 1 || height < 24) {
        return MOX_ERR_UNSUPPORTED;
    }
    const int32_t n = static_cast<int32_t>(side);
    if (src->format != kVIFormatGray || dst->format != kVIFormatGray || src->width != dst->width ||
        src->height != dst->height) {
        return MOX_ERR_PARAM;
    }
    // The window reads source rows that earlier output rows would already have overwritten.
    if (src->data[0] == dst->data[0]) {
        return MOX_ERR_PARAM;
    }
    uint32_t* C = static_cast<uint32_t*>(mox::filterAlloc((width + 2 * int64_t{radius} + 1) * 4));
    if (C == nullptr) {
        MOX_LOG_PTR(C);
        MOX_LOG_RET(MOX_ERR_NOMEM);
        return MOX_ERR_NOMEM;
    }
    const uint8_t va = static_cast<uint8_t>(a);
    const uint8_t vb = static_cast<uint8_t>(b);
    mox::window::runRows(
        C, width, height, radius, rowStart, rowEnd, false, mox::window::RowRule::kReplicate,
        [&](int32_t i) {
            return mox::window::MatchRow{src->data[0] + static_cast<intptr_t>(i) * src->stride[0], va};
        },
        [&](int32_t y, const uint32_t* win) {
            selectRow(win, dst->data[0] + static_cast<intptr_t>(y) * dst->stride[0], width, n, va, vb);
        });
    moxFreeGuarded(C);
    return MOX_OK;
}

int moxImgExpandV2(const VImage* src, VImage* dst, int32_t radius, int32_t a, int32_t b) {
    if (src == nullptr || dst == nullptr) {
        return MOX_ERR_PARAM;
    }
    return moxImgExpandV2Rows(src, dst, radius, a, b, 0, static_cast<int32_t>(src->height));
}

int zamuImgExpandV2(const VImage* src, VImage* dst, int32_t radius, int32_t a, int32_t b) {
    return moxImgExpandV2(src, dst, radius, a, b);
}
