// Mask expansion: per-column counts of the window's rows widened by doubling ORs (NEON, windows
// of up to 255 rows), or the running window counts of the box blur; both give the same bits.
#define MOX_LOG_SRC "src/imgproc/mox_boxblurV1"

#include "mox/mox_expand.h"

#include <cstring>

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

// Windows of up to 255 rows: the count of a-samples per column among the window's rows (one byte
// each; a count never reaches 256), then the columns with a positive count widened by the window
// in a row of flags through doubling ORs.
constexpr int32_t kFlagBlock = 16;

struct FlagRows {
    uint8_t* count;  // per column, the a-samples among the window's rows
    uint8_t* flags;  // 0xFF where the count is positive, r columns of edge value on both sides
    int32_t flagLen;  // multiple of kFlagBlock, with room for the widest doubling read beyond it
};

// Adds the matches of row enter and removes those of row leave (or only adds when leave is null).
void countRow(uint8_t* count, const uint8_t* enter, const uint8_t* leave, int32_t width, uint8_t a) {
    const uint8x16_t va = vdupq_n_u8(a);
    int32_t x = 0;
    for (; x + kFlagBlock <= width; x += kFlagBlock) {
        uint8x16_t c = vsubq_u8(vld1q_u8(count + x), vceqq_u8(vld1q_u8(enter + x), va));
        if (leave != nullptr) c = vaddq_u8(c, vceqq_u8(vld1q_u8(leave + x), va));
        vst1q_u8(count + x, c);
    }
    for (; x < width; ++x) {
        count[x] = static_cast<uint8_t>(count[x] + (enter[x] == a) - (leave != nullptr && leave[x] == a));
    }
}

// One destination row from the column counts: flags, the doubling ORs, then a or b.
void expandRowFromCounts(const FlagRows& w, uint8_t* dst, int32_t width, int32_t r, uint8_t a, uint8_t b) {
    uint8_t* f = w.flags;
    int32_t x = 0;
    for (; x + kFlagBlock <= width; x += kFlagBlock) {
        const uint8x16_t c = vld1q_u8(w.count + x);
        vst1q_u8(f + r + x, vtstq_u8(c, c));
    }
    for (; x < width; ++x) {
        f[r + x] = w.count[x] != 0 ? 0xFF : 0;
    }
    for (int32_t k = 0; k < r; ++k) {
        f[k] = f[r];
        f[r + width + k] = f[r + width - 1];
    }
    // After the passes f[j] covers the flags j .. j + span - 1; positions beyond the row only
    // feed positions beyond it.
    const int32_t n = 2 * r + 1;
    int32_t span = 1;
    for (; 2 * span <= n; span *= 2) {
        for (int32_t j = 0; j < w.flagLen; j += kFlagBlock) {
            vst1q_u8(f + j, vorrq_u8(vld1q_u8(f + j), vld1q_u8(f + j + span)));
        }
    }
    const uint8x16_t va = vdupq_n_u8(a);
    const uint8x16_t vb = vdupq_n_u8(b);
    const int32_t rest = n - span;
    auto block = [&](int32_t i) {
        const uint8x16_t hit = vorrq_u8(vld1q_u8(f + i), vld1q_u8(f + i + rest));
        vst1q_u8(dst + i, vbslq_u8(hit, va, vb));
    };
    for (x = 0; x + kFlagBlock <= width; x += kFlagBlock) block(x);
    if (x < width) block(width - kFlagBlock);
}

int expandRowsNeon(const VImage* src, VImage* dst, int32_t r, uint8_t a, uint8_t b, int32_t rowStart,
                   int32_t rowEnd) {
    const int32_t width = static_cast<int32_t>(src->width);
    const int32_t height = static_cast<int32_t>(src->height);
    FlagRows w{};
    // Rounded up to whole blocks, plus the farthest read of a doubling pass (below n).
    w.flagLen = (width + 2 * r + kFlagBlock - 1) / kFlagBlock * kFlagBlock;
    const int32_t countLen = (width + kFlagBlock - 1) / kFlagBlock * kFlagBlock;
    const int64_t bytes = int64_t{countLen} + w.flagLen + 2 * r + 1 + kFlagBlock;
    auto* block = static_cast<uint8_t*>(mox::filterAlloc(bytes));
    if (block == nullptr) {
        MOX_LOG_PTR(block);
        MOX_LOG_RET(MOX_ERR_NOMEM);
        return MOX_ERR_NOMEM;
    }
    std::memset(block, 0, static_cast<size_t>(bytes));
    w.count = block;
    w.flags = block + countLen;
    auto row = [&](int32_t i) {
        const int32_t k = mox::window::borderRow(i, height, mox::window::RowRule::kReplicate);
        return src->data[0] + static_cast<intptr_t>(k) * src->stride[0];
    };
    for (int32_t i = rowStart - r; i <= rowStart + r; ++i) {
        countRow(w.count, row(i), nullptr, width, a);
    }
    for (int32_t y = rowStart; y < rowEnd; ++y) {
        if (y > rowStart) countRow(w.count, row(y + r), row(y - r - 1), width, a);
        expandRowFromCounts(w, dst->data[0] + static_cast<intptr_t>(y) * dst->stride[0], width, r, a, b);
    }
    moxFreeGuarded(block);
    return MOX_OK;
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
    const uint8_t va = static_cast<uint8_t>(a);
    const uint8_t vb = static_cast<uint8_t>(b);
    if (moxTestCpuFlag(kMoxCpuHasNeon) && n <= 255) {
        return expandRowsNeon(src, dst, radius, va, vb, rowStart, rowEnd);
    }
    uint32_t* C = static_cast<uint32_t*>(mox::filterAlloc((width + 2 * int64_t{radius} + 1) * 4));
    if (C == nullptr) {
        MOX_LOG_PTR(C);
        MOX_LOG_RET(MOX_ERR_NOMEM);
        return MOX_ERR_NOMEM;
    }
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
