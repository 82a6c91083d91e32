// 5x5 binomial filter: a vertical pass into a packed intermediate plane, then a horizontal pass.
#define MOX_LOG_SRC "src/imgproc/mox_filter"

#include "mox/mox_filter.h"

#include <cstdio>
#include <cstring>

#include "mox/mox.h"
#include "mox/mox_cpu.h"
#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox/mox_neon.h"
#include "mox_window_sum.h"

namespace {

// (a + 4b + 6c + 4d + e) >> 4 on the element type's wide form (arithmetic shift for signed).
template <typename T>
inline T tap5(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
    // The weights add up to 16, so a flat run of 100 gives 1600 >> 4 = 100 and the result always
    // fits T. The shift rounds down: a lone c of 1 gives 6 >> 4 = 0, a lone c of -1 gives -6 >> 4
    // = -1.
    return static_cast<T>((a + e + (b + d) * 4 + c * 6) >> 4);
}

// Eight outputs from five rows (or five shifted runs) of samples.
inline void tap5x8(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d, const uint8_t* e,
                   uint8_t* out) {
    // The largest sum is 16 * 255 = 4080, so 16-bit lanes are wide enough.
    uint16x8_t s = vaddl_u8(vld1_u8(a), vld1_u8(e));
    s = vaddq_u16(s, vshlq_n_u16(vaddl_u8(vld1_u8(b), vld1_u8(d)), 2));
    s = vmlaq_n_u16(s, vmovl_u8(vld1_u8(c)), 6);
    // A truncating shift, not a rounding one, so vector and scalar columns agree bit for bit.
    vst1_u8(out, vqshrn_n_u16(s, 4));
}

// Returns the weighted sum before the shift. It needs 32-bit lanes, as 16 * 65535 = 1048560.
inline uint32x4_t tap5u16(uint16x4_t a, uint16x4_t b, uint16x4_t c, uint16x4_t d, uint16x4_t e) {
    uint32x4_t s = vaddl_u16(a, e);
    s = vaddq_u32(s, vshlq_n_u32(vaddl_u16(b, d), 2));
    return vmlaq_n_u32(s, vmovl_u16(c), 6);
}

// Widening doubles the lane size, so the eight samples are summed as two halves of four and joined
// again after narrowing.
inline void tap5x8(const uint16_t* a, const uint16_t* b, const uint16_t* c, const uint16_t* d, const uint16_t* e,
                   uint16_t* out) {
    const uint16x8_t va = vld1q_u16(a);
    const uint16x8_t vb = vld1q_u16(b);
    const uint16x8_t vc = vld1q_u16(c);
    const uint16x8_t vd = vld1q_u16(d);
    const uint16x8_t ve = vld1q_u16(e);
    const uint32x4_t lo = tap5u16(vget_low_u16(va), vget_low_u16(vb), vget_low_u16(vc), vget_low_u16(vd),
                                  vget_low_u16(ve));
    const uint32x4_t hi = tap5u16(vget_high_u16(va), vget_high_u16(vb), vget_high_u16(vc), vget_high_u16(vd),
                                  vget_high_u16(ve));
    vst1q_u16(out, vcombine_u16(vqshrn_n_u32(lo, 4), vqshrn_n_u32(hi, 4)));
}

inline int32x4_t tap5s16(int16x4_t a, int16x4_t b, int16x4_t c, int16x4_t d, int16x4_t e) {
    int32x4_t s = vaddl_s16(a, e);
    s = vaddq_s32(s, vmulq_n_s32(vaddl_s16(b, d), 4));  // a product: the sums may be negative
    return vmlaq_n_s32(s, vmovl_s16(c), 6);
}

inline void tap5x8(const int16_t* a, const int16_t* b, const int16_t* c, const int16_t* d, const int16_t* e,
                   int16_t* out) {
    const int16x8_t va = vld1q_s16(a);
    const int16x8_t vb = vld1q_s16(b);
    const int16x8_t vc = vld1q_s16(c);
    const int16x8_t vd = vld1q_s16(d);
    const int16x8_t ve = vld1q_s16(e);
    const int32x4_t lo = tap5s16(vget_low_s16(va), vget_low_s16(vb), vget_low_s16(vc), vget_low_s16(vd),
                                 vget_low_s16(ve));
    const int32x4_t hi = tap5s16(vget_high_s16(va), vget_high_s16(vb), vget_high_s16(vc), vget_high_s16(vd),
                                 vget_high_s16(ve));
    // The signed shift is arithmetic and rounds down like tap5, also for negative sums.
    vst1q_s16(out, vcombine_s16(vqshrn_n_s32(lo, 4), vqshrn_n_s32(hi, 4)));
}

template <typename T>
const T* rowAt(const VImage* img, int32_t y) {
    // The stride counts bytes, so the offset is applied before the cast to T.
    return reinterpret_cast<const T*>(img->data[0] + static_cast<intptr_t>(y) * img->stride[0]);
}

// Filters by columns into tmp, then by rows into dst. src is read only in the first pass and dst
// written only in the second, so both may share one plane. The sample type T selects the matching
// tap5x8 overload.
template <typename T>
int gaussian(const VImage* src, VImage* dst) {
    const int32_t w = static_cast<int32_t>(src->width);
    const int32_t h = static_cast<int32_t>(src->height);
    const int64_t bytes = static_cast<int64_t>(w) * h * static_cast<int64_t>(sizeof(T));
    T* tmp = static_cast<T*>(mox::filterAlloc(bytes));
    if (tmp == nullptr) {
        MOX_LOG_PTR(tmp);
        return MOX_ERR_NOMEM;
    }
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    // Vertical pass; the two outermost rows on each side are copied.
    for (int32_t y = 0; y < h; ++y) {
        T* t = tmp + static_cast<intptr_t>(y) * w;
        const T* c = rowAt<T>(src, y);
        // These rows lack two neighbours above or below. With h = 5 only row 2 is filtered; with h
        // below 5 every row is copied. Copied rows still go through the horizontal pass.
        if (y < 2 || y > h - 3) {
            std::memcpy(t, c, static_cast<size_t>(w) * sizeof(T));
            continue;
        }
        const T* a = rowAt<T>(src, y - 2);
        const T* b = rowAt<T>(src, y - 1);
        const T* d = rowAt<T>(src, y + 1);
        const T* e = rowAt<T>(src, y + 2);
        int32_t x = 0;
        if (neon) {
            for (; x + 8 <= w; x += 8) {
                tap5x8(a + x, b + x, c + x, d + x, e + x, t + x);
            }
        }  // NEON
        // Finishes the columns left over from the blocks of eight, or the whole row without NEON.
        for (; x < w; ++x) {
            t[x] = tap5<T>(a[x], b[x], c[x], d[x], e[x]);
        }
    }
    // Horizontal pass; the two outermost columns on each side are copied.
    for (int32_t y = 0; y < h; ++y) {
        const T* t = tmp + static_cast<intptr_t>(y) * w;
        T* o = reinterpret_cast<T*>(dst->data[0] + static_cast<intptr_t>(y) * dst->stride[0]);
        for (int32_t x = 0; x < w && x < 2; ++x) {
            o[x] = t[x];
        }
        int32_t x = 2;
        if (neon) {
            // A block reads t[x - 2] to t[x + 9], so x + 8 <= w - 2 keeps the last read inside the
            // row.
            for (; x + 8 <= w - 2; x += 8) {
                tap5x8(t + x - 2, t + x - 1, t + x, t + x + 1, t + x + 2, o + x);
            }
        }  // NEON
        for (; x < w - 2; ++x) {
            o[x] = tap5<T>(t[x - 2], t[x - 1], t[x], t[x + 1], t[x + 2]);
        }
        // Starts no earlier than column 2, because columns 0 and 1 are already written. With w = 3
        // it copies column 2 only; with w = 2 it does nothing.
        for (x = w - 2 > 2 ? w - 2 : 2; x < w; ++x) {
            o[x] = t[x];
        }
    }
    moxFreeGuarded(tmp);
    return MOX_OK;
}

}  // namespace

int moxFilterGaussian5x5(const VImage* src, VImage* dst) {
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    if (src->width != dst->width || src->height != dst->height || src->format != dst->format) {
        return MOX_ERR_PARAM;
    }
    if (src->data[0] == nullptr || dst->data[0] == nullptr) {
        return -1;
    }
    // A side of 2 to 4 samples is accepted: that direction is then just copied.
    if (src->width < 2 || src->height < 2) {
        return -2;
    }
    // The format fixes the sample type, and with it the width and signedness of the sums.
    switch (src->format) {
        case kVIFormatGray:
            return gaussian<uint8_t>(src, dst);
        case kVIFormatGrayU16:
            return gaussian<uint16_t>(src, dst);
        case kVIFormatGrayS16:
            return gaussian<int16_t>(src, dst);
        default:
            std::printf("unsupported image format");
            return -2;
    }
}

int zamuFilterGaussian5x5(const VImage* src, VImage* dst) { return moxFilterGaussian5x5(src, dst); }
