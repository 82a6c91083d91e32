// The toolkit resizer: dispatcher, same-size copy, column tables, row kernels, the NV21 resize of
// the image front end and the area mode.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "facebeauty/moxresize_neon.h"
#include "facebeauty/vcommon.h"
#include "mox/mox_mem.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "vrow_blocks.h"

namespace fbtk {
namespace {

// The row index is 64-bit, so y * pitch is computed in 64 bits and a tall image with a wide pitch
// does not overflow the offset.
inline const uint8_t* rowp(const uint8_t* p, int32_t pitch, int64_t y) { return p + y * pitch; }
inline uint8_t* rowp(uint8_t* p, int32_t pitch, int64_t y) { return p + y * pitch; }
// Sizes are read as signed 32-bit so that expressions such as sw - 1 and tests such as W(src) < 1
// work in signed arithmetic; a width too large for int32_t turns negative and fails those tests.
inline int32_t W(const VImage* i) { return static_cast<int32_t>(i->width); }
inline int32_t H(const VImage* i) { return static_cast<int32_t>(i->height); }

// Guarded scratch of n bytes; null for counts that do not fit.
void* scratch(int64_t n) { return (n < 1 || n > INT32_MAX) ? nullptr : moxMalloc(static_cast<int32_t>(n)); }

// Column table of 12 bytes per destination column, six arrays of dstW u16 entries.
struct ColTable {
    // Filled for half the destination columns: the even byte offset in an interleaved chroma row
    // from which a destination VU pair is copied.
    uint16_t* pair;
    // bufA and bufB are working rows rather than column data. The gray and NV21 kernels use them
    // as the two rows of a RowCache, and grayNearest uses bufA as a plain byte row.
    uint16_t* bufA;
    uint16_t* bufB;
    // Weight of the x1 sample. Its scale depends on the mode that filled the table: 256 for the
    // pixel-centre rule, 4096 for the corner rule, so a kernel has to match the table it is given.
    uint16_t* frac;
    // Left and right source columns in pixels, not bytes; colour kernels multiply them by the
    // pixel size. Both are limited to the last source column when the table is filled.
    uint16_t* x0;
    uint16_t* x1;
};

// The returned pointers all lie inside block, which must hold 12 * dstW bytes and outlive the
// table. Freeing the block ends all six arrays at once.
ColTable splitTable(void* block, int32_t dstW) {
    uint16_t* p = static_cast<uint16_t*>(block);
    return {p, p + dstW, p + 2 * static_cast<int64_t>(dstW), p + 3 * static_cast<int64_t>(dstW),
            p + 4 * static_cast<int64_t>(dstW), p + 5 * static_cast<int64_t>(dstW)};
}

// Pixel-centre vertical mapping shared by the 8-bit kernels.
struct RowMap {
    // y0 and y1 are the upper and lower source rows, and frac is the weight of y1 in 1/256 steps;
    // near the top and bottom edges y0 and y1 can be the same row.
    int32_t y0, y1, frac;
};
// The centre of destination row y is mapped into the source and split into two rows and a weight.
// With 4 source and 8 destination rows, y = 2 gives fy = 1.25, so y0 = 0, y1 = 1 and frac = 192.
RowMap centreRow(int32_t y, int32_t srcH, int32_t dstH) {
    const float t = static_cast<float>(srcH) / static_cast<float>(dstH);
    const float fy = t * (static_cast<float>(y) + 0.5f);
    // The cast truncates toward zero, so the slightly negative positions at the top of an enlarged
    // image land on row 0. For y = 0 in a 4 to 8 resize fy - 0.5 is -0.25: y0 and y1 are both 0
    // and the weight of 64 has no effect.
    int32_t y0 = static_cast<int32_t>(fy - 0.5f);
    if (y0 >= srcH) y0 = srcH - 1;
    int32_t y1 = static_cast<int32_t>(fy + 0.5f);
    if (y1 >= srcH) y1 = srcH - 1;
    const int32_t f = static_cast<int32_t>(std::fabs(fy - 0.5f - static_cast<float>(y0)) * 256.0f);
    return {y0, y1, f};
}

// Two cached horizontal rows keyed by source row; the bottom row becomes the top one when
// consecutive destination rows move down by one source row.
template <typename T>
struct RowCache {
    // The two buffers must be distinct, because get swaps the pointers and may fill both with the
    // same source row. The caller keeps ownership of the memory.
    T* top;
    T* bottom;
    // Minus one matches no source row, so the first call to get fills both buffers.
    int32_t topRow = -1;
    int32_t bottomRow = -1;

    // After the call top holds row r0 and bottom holds row r1. The fill callback receives a source
    // row and an output buffer and must write the complete row, since old contents are not
    // cleared.
    template <typename Fill>
    void get(int32_t r0, int32_t r1, Fill fill) {
        if (r0 == topRow && r1 == bottomRow) return;
        // This test comes before the one on topRow so that a step down by one row costs a pointer
        // swap and a single fill. Going from rows (3, 4) to (4, 5), the buffer with row 4 becomes
        // top and row 5 is computed into the other.
        if (r0 == bottomRow) {
            T* t = top;
            top = bottom;
            bottom = t;
            topRow = r0;
        } else if (r0 != topRow) {
            fill(r0, top);
            topRow = r0;
        }
        fill(r1, bottom);
        bottomRow = r1;
    }
};

// ---- Gray kernels

// Vertical blend of two u16 rows with an 8-bit weight, truncating: (a*(256-f) + b*f) >> 16.
void blendRow8_C(const uint16_t* a, const uint16_t* b, int32_t f, uint8_t* d, int32_t n) {
    for (int32_t x = 0; x < n; ++x) {
        // With rows scaled by 256 the two weights bring the total scale to 65536, which the shift
        // removes. For a = 25600 (100), b = 51200 (200) and f = 64, the sum is 8192000 and the
        // result 125.
        const uint32_t v = (static_cast<uint32_t>(a[x]) * static_cast<uint32_t>(256 - f) +
                            static_cast<uint32_t>(b[x]) * static_cast<uint32_t>(f)) >>
                           16;
        d[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
}

void blendRow8_NEON(const uint16_t* a, const uint16_t* b, int32_t f, uint8_t* d, int32_t n) {
    // The weight is 256 when f is 0, which would not fit in 8 bits, so the weights are kept as
    // 16-bit lanes.
    const uint16x4_t wa = vdup_n_u16(static_cast<uint16_t>(256 - f));
    const uint16x4_t wb = vdup_n_u16(static_cast<uint16_t>(f));
    int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const uint16x8_t va = vld1q_u16(a + x);
        const uint16x8_t vb = vld1q_u16(b + x);
        uint32x4_t lo = vmull_u16(vget_low_u16(va), wa);
        uint32x4_t hi = vmull_u16(vget_high_u16(va), wa);
        lo = vmlal_u16(lo, vget_low_u16(vb), wb);
        hi = vmlal_u16(hi, vget_high_u16(vb), wb);
        // A plain narrowing shift truncates exactly as the scalar version does; the rounding
        // variant would make results depend on the processor and on the column.
        const uint16x8_t r = vcombine_u16(vshrn_n_u32(lo, 16), vshrn_n_u32(hi, 16));
        vst1_u8(d + x, vqmovn_u16(r));
    }
    // The scalar kernel finishes the last n % 8 samples, or the whole row when n is below 8.
    blendRow8_C(a + x, b + x, f, d + x, n - x);
}

void blendRow8(const uint16_t* a, const uint16_t* b, int32_t f, uint8_t* d, int32_t n) {
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        blendRow8_NEON(a, b, f, d, n);
    } else {
        blendRow8_C(a, b, f, d, n);
    }
}

// Vertical blend of two u32 rows with an 8-bit weight, rounded half up:
// (a*(256-f) + b*f + 32768) >> 16, clamped to 255.
void blendRowR32_C(const uint32_t* a, const uint32_t* b, uint32_t f, uint8_t* d, int32_t n) {
    for (int32_t x = 0; x < n; ++x) {
        // Adding 32768 is half of the final divisor. For a = 2560 (10), b = 2816 (11) and f = 128
        // the sum is 688128, and with the half added the result is 11, where truncation would give
        // 10. Rows scaled by 256 keep the sum within 32 bits.
        const uint32_t v = (a[x] * (256 - f) + b[x] * f + 32768) >> 16;
        d[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
}

void blendRowR32_NEON(const uint32_t* a, const uint32_t* b, uint32_t f, uint8_t* d, int32_t n) {
    const uint32x4_t wa = vdupq_n_u32(256 - f);
    const uint32x4_t wb = vdupq_n_u32(f);
    int32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        uint16x8_t h[2];
        for (int k = 0; k < 2; ++k) {
            const int32_t o = x + 8 * k;
            const uint32x4_t lo = vmlaq_u32(vmulq_u32(vld1q_u32(a + o), wa), vld1q_u32(b + o), wb);
            const uint32x4_t hi = vmlaq_u32(vmulq_u32(vld1q_u32(a + o + 4), wa), vld1q_u32(b + o + 4), wb);
            // vrshrn adds the same 32768 before shifting as the scalar kernel, so vector blocks
            // and the scalar tail round alike.
            h[k] = vcombine_u16(vrshrn_n_u32(lo, 16), vrshrn_n_u32(hi, 16));
        }
        vst1q_u8(d + x, vcombine_u8(vqmovn_u16(h[0]), vqmovn_u16(h[1])));
    }
    blendRowR32_C(a + x, b + x, f, d + x, n - x);
}

void blendRowR32(const uint32_t* a, const uint32_t* b, uint32_t f, uint8_t* d, int32_t n) {
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        blendRowR32_NEON(a, b, f, d, n);
    } else {
        blendRowR32_C(a, b, f, d, n);
    }
}

// Blends two source rows, each first resampled to the destination width through the column table.
// Rows first to end - 1 are produced, with positions computed from the absolute row number, so a
// band gives the same pixels as a full run of this loop.
int grayBilinear(const ColTable& t, const VImage* src, const uint8_t* s0, int32_t sp, VImage* dst, uint8_t* d0,
                 int32_t dp, int32_t first, int32_t end) {
    const int32_t sw = W(src), sh = H(src), dw = W(dst), dh = H(dst);
    // The exact 2x and 4x ratios hand the plane at its full size to dedicated routines; the column
    // table and the row range play no part in those branches.
    if (dw == 2 * sw && dh == 2 * sh) {
        resizeUp2Plane(s0, sp, sw, sh, d0, dp);
        return RS_OK;
    }
    if (sw == 2 * dw && sh == 2 * dh) {
        resizeDown2Plane(s0, sp, sw, sh, d0, dp);
        return RS_OK;
    }
    if (sw == 4 * dw && sh == 4 * dh) {
        resizeDown4Plane(s0, sp, sw, sh, d0, dp);
        return RS_OK;
    }
    if (dw == 4 * sw && dh == 4 * sh) {
        resizeUp4Plane(s0, sp, sw, sh, d0, dp, dh, true, true);
        return RS_OK;
    }
    auto fill = [&](int32_t r, uint16_t* out) {
        const uint8_t* s = rowp(s0, sp, r);
        for (int32_t x = 0; x < dw; ++x) {
            int32_t a = t.x0[x], b = t.x1[x];
            if (a > sw - 1) a = sw - 1;
            if (b > sw - 1) b = sw - 1;
            // The two weights add up to 256, so the largest value is 255 * 256 = 65280 and fits
            // the u16 row. The division by 256 is left to blendRow8, which keeps the horizontal
            // fraction until the end.
            out[x] = static_cast<uint16_t>((256 - t.frac[x]) * s[a] + t.frac[x] * s[b]);
        }
    };
    RowCache<uint16_t> cache{t.bufA, t.bufB};
    for (int32_t y = first; y < end; ++y) {
        const RowMap m = centreRow(y, sh, dh);
        cache.get(m.y0, m.y1, fill);
        blendRow8(cache.top, cache.bottom, m.frac, rowp(d0, dp, y), dw);
    }
    return RS_OK;
}

// Uses the same positions as the bilinear kernel but takes one of the two candidates per axis
// instead of mixing them.
int grayNearest(const ColTable& t, const VImage* src, const uint8_t* s0, int32_t sp, VImage* dst, uint8_t* d0,
                int32_t dp, int32_t first, int32_t end) {
    const int32_t sh = H(src), dw = W(dst), dh = H(dst);
    // The u16 array offers twice the bytes needed for one destination row of 8-bit samples.
    uint8_t* buf = reinterpret_cast<uint8_t*>(t.bufA);
    int32_t cached = -1;
    for (int32_t y = first; y < end; ++y) {
        const RowMap m = centreRow(y, sh, dh);
        // A weight below one half picks the upper row, and exactly one half picks the lower one.
        // From 4 to 8 rows, y = 1 has frac 64 and uses source row 0, while y = 2 has frac 192 and
        // uses row 1.
        const int32_t r = m.frac < 128 ? m.y0 : m.y1;
        // When enlarging, several destination rows share a source row; the gathered row is then
        // just copied again.
        if (r != cached) {
            const uint8_t* s = rowp(s0, sp, r);
            for (int32_t x = 0; x < dw; ++x) buf[x] = s[t.frac[x] < 128 ? t.x0[x] : t.x1[x]];
            cached = r;
        }
        memcpy(rowp(d0, dp, y), buf, static_cast<size_t>(dw));
    }
    return RS_OK;
}

// Needs the table filled by the corner rule, whose weights are in 1/4096 steps. A horizontal sum
// reaches 255 * 4096 = 1044480, which is too big for bufA and bufB, so the kernel allocates its
// own 32-bit rows.
int grayCorner(const ColTable& t, const VImage* src, const uint8_t* s0, int32_t sp, VImage* dst, uint8_t* d0,
               int32_t dp, int32_t first, int32_t end) {
    const int32_t sh = H(src), dw = W(dst), dh = H(dst);
    uint32_t* a = static_cast<uint32_t*>(scratch(4 * static_cast<int64_t>(dw)));
    uint32_t* b = static_cast<uint32_t*>(scratch(4 * static_cast<int64_t>(dw)));
    if (a == nullptr || b == nullptr) {
        VLOG_PTR();
        moxFree(a);
        moxFree(b);
        return RS_ERR_NOMEM;
    }
    auto fill = [&](int32_t r, uint32_t* out) {
        const uint8_t* s = rowp(s0, sp, r);
        for (int32_t x = 0; x < dw; ++x) out[x] = (4096u - t.frac[x]) * s[t.x0[x]] + t.frac[x] * s[t.x1[x]];
    };
    RowCache<uint32_t> cache{a, b};
    // The step divides sh - 1 by dh, so positions start exactly on row 0 and stay short of the
    // last row. With sh = 5 and dh = 8 the step is 0.5, and y = 7 lies at 3.5, halfway between
    // rows 3 and 4.
    const float tv = static_cast<float>(sh - 1) / static_cast<float>(dh);
    for (int32_t y = first; y < end; ++y) {
        const float fy = tv * static_cast<float>(y);
        const int32_t y0 = static_cast<int32_t>(std::max(fy, 0.0f));
        const int32_t y1 = static_cast<int32_t>(std::min(fy + 1.0f, static_cast<float>(sh - 1)));
        const uint64_t fq = static_cast<uint64_t>(std::fabs(fy - static_cast<float>(y0)) * 4096.0f);
        cache.get(y0, y1, fill);
        uint8_t* d = rowp(d0, dp, y);
        for (int32_t x = 0; x < dw; ++x) {
            // Both passes scale by 4096, together 2^24, which the shift removes with truncation.
            // The 64-bit arithmetic leaves headroom, as full white already gives 255 * 2^24, close
            // to the 32-bit limit.
            const uint64_t v = ((4096 - fq) * cache.top[x] + fq * cache.bottom[x]) >> 24;
            d[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
    }
    moxFree(a);
    moxFree(b);
    return RS_OK;
}

// Three-channel bilinear; swap reverses the channels of 4-byte source pixels (RGBA to BGR).
int colorBilinear(const ColTable& t, const VImage* src, VImage* dst, int32_t first, int32_t end, int32_t srcBpp,
                  bool swap) {
    const int32_t sh = H(src), dw = W(dst), dh = H(dst);
    // Six bytes per column hold three u16 channels; the rows inside the column table have room for
    // one channel only.
    uint16_t* a = static_cast<uint16_t*>(scratch(6 * static_cast<int64_t>(dw)));
    uint16_t* b = static_cast<uint16_t*>(scratch(6 * static_cast<int64_t>(dw)));
    if (a == nullptr || b == nullptr) {
        VLOG_PTR();
        moxFree(a);
        moxFree(b);
        return RS_ERR_NOMEM;
    }
    auto fill = [&](int32_t r, uint16_t* out) {
        const uint8_t* s = rowp(src->data[0], src->stride[0], r);
        for (int32_t x = 0; x < dw; ++x) {
            // The table counts pixels, so the column is multiplied by the source pixel size. With
            // 4-byte pixels the fourth byte is not read.
            const uint8_t* p0 = s + srcBpp * t.x0[x];
            const uint8_t* p1 = s + srcBpp * t.x1[x];
            for (int c = 0; c < 3; ++c) {
                const int sc = swap ? 2 - c : c;
                out[3 * x + c] = static_cast<uint16_t>((256 - t.frac[x]) * p0[sc] + t.frac[x] * p1[sc]);
            }
        }
    };
    RowCache<uint16_t> cache{a, b};
    for (int32_t y = first; y < end; ++y) {
        const RowMap m = centreRow(y, sh, dh);
        cache.get(m.y0, m.y1, fill);
        // Once the channels are interleaved in the row, the vertical blend needs no knowledge of
        // them and treats the row as 3 * dw independent samples.
        blendRow8(cache.top, cache.bottom, m.frac, rowp(dst->data[0], dst->stride[0], y), 3 * dw);
    }
    moxFree(a);
    moxFree(b);
    return RS_OK;
}

// Resizes luma bilinearly and, outside the exact ratios, copies the nearest chroma pair. Exact
// ratios of 2 and 4 go to the dedicated plane and chroma routines.
int nv21Kernel(const ColTable& t, const VImage* src, VImage* dst, int32_t first, int32_t end) {
    if (src->data[0] == nullptr || src->data[1] == nullptr || dst->data[0] == nullptr || dst->data[1] == nullptr) {
        return RS_ERR_PARAM;
    }
    const int32_t sw = W(src), sh = H(src), dw = W(dst), dh = H(dst);
    // Or-ing the sizes leaves the low bit set if at least one is odd. Chroma has half the width
    // and height, so odd sizes have no matching chroma plane.
    if ((sw | sh | dw | dh) & 1) return RS_ERR_PARAM;
    if (sw == 4 * dw && sh == 4 * dh) {
        resizeDown4Plane(src->data[0], src->stride[0], sw, sh, dst->data[0], dst->stride[0]);
        resizeDown4Chroma(src->data[1], src->stride[1], sw / 2, sh / 2, dst->data[1], dst->stride[1]);
        return RS_OK;
    }
    if (sw == 2 * dw && sh == 2 * dh) {
        resizeDown2Plane(src->data[0], src->stride[0], sw, sh, dst->data[0], dst->stride[0]);
        resizeDown2Chroma(src->data[1], src->stride[1], sw / 2, sh / 2, dst->data[1], dst->stride[1]);
        return RS_OK;
    }
    if (dw == 2 * sw && dh == 2 * sh) {
        resizeUp2Plane(src->data[0], src->stride[0], sw, sh, dst->data[0], dst->stride[0]);
        return resizeUp2Chroma(src->data[1], src->stride[1], sw / 2, sh / 2, dst->data[1], dst->stride[1]);
    }
    if (dw == 4 * sw && dh == 4 * sh && sw >= 16) {
        // Eight destination luma rows correspond to two source luma rows, four destination chroma
        // rows and one source chroma row, so bands are cut at multiples of 8. Both ends round
        // down: with bands ending and starting at row 12, one stops at 8 and the next begins
        // there, without gap or overlap.
        const int32_t y0 = first & ~7, y1 = end & ~7;
        // A band that does not reach the next multiple of 8 has no rows of its own; its rows
        // belong to the band that follows.
        if (y1 <= y0) return RS_OK;
        // These flags tell the routines whether the band touches the real image edge. Since sh is
        // even, dh = 4 * sh is a multiple of 8, so the rounding cannot cut off the last rows of
        // the image.
        const bool top = y0 == 0, bottom = y1 == dh;
        resizeUp4Plane(rowp(src->data[0], src->stride[0], y0 / 4), src->stride[0], sw, sh - y0 / 4,
                       rowp(dst->data[0], dst->stride[0], y0), dst->stride[0], y1 - y0, top, bottom);
        return resizeUp4Chroma(rowp(src->data[1], src->stride[1], y0 / 8), src->stride[1], sw / 2, sh / 2 - y0 / 8,
                               rowp(dst->data[1], dst->stride[1], y0 / 2), dst->stride[1], (y1 - y0) / 2, top,
                               bottom);
    }
    auto fill = [&](int32_t r, uint16_t* out) {
        const uint8_t* s = rowp(src->data[0], src->stride[0], r);
        for (int32_t x = 0; x < dw; ++x) {
            int32_t a = t.x0[x], b = t.x1[x];
            if (a > sw - 1) a = sw - 1;
            if (b > sw - 1) b = sw - 1;
            out[x] = static_cast<uint16_t>((256 - t.frac[x]) * s[a] + t.frac[x] * s[b]);
        }
    };
    RowCache<uint16_t> cache{t.bufA, t.bufB};
    // Two luma rows share one chroma row, so the range is rounded to even rows and handled in
    // pairs. The row cache carries on across pairs.
    for (int32_t y = first & ~1; y < (end & ~1); y += 2) {
        for (int32_t k = 0; k < 2; ++k) {
            const RowMap m = centreRow(y + k, sh, dh);
            cache.get(m.y0, m.y1, fill);
            blendRow8(cache.top, cache.bottom, m.frac, rowp(dst->data[0], dst->stride[0], y + k), dw);
        }
        // Chroma by nearest pairs: source chroma row of the pair's even row.
        const int32_t cy = centreRow(y, sh, dh).y0 / 2;
        const uint8_t* s = rowp(src->data[1], src->stride[1], cy);
        uint8_t* d = rowp(dst->data[1], dst->stride[1], y / 2);
        // Both bytes of a pair are copied together from an even offset, which keeps V and U in
        // their places.
        for (int32_t x = 0; x < dw / 2; ++x) memcpy(d + 2 * x, s + t.pair[x], 2);
    }
    return RS_OK;
}

// ---- same-size copy
void sameSizeCopy(VImage* dst, const VImage* src) {
    if (src->data[0] == nullptr || dst->data[0] == nullptr || src->format != dst->format) return;
    if (src->width != dst->width || src->height != dst->height || W(src) < 1 || H(src) < 1) return;
    int64_t rowBytes;
    switch (src->format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
        case 33:
            rowBytes = 3 * static_cast<int64_t>(W(src));
            break;
        case kVIFormatGray:
        case kVIFormatNV21:
            // For NV21 this length serves both planes: a chroma row has half as many pairs as luma
            // has samples, at two bytes each.
            rowBytes = W(src);
            break;
        case kVIFormatGrayS32:
        case kVIFormatGrayU32:
        case kVIFormatGrayFLOAT:
            rowBytes = 4 * static_cast<int64_t>(W(src));
            break;
        case kVIFormatGrayS16:
        case kVIFormatGrayU16:
            rowBytes = 2 * static_cast<int64_t>(W(src));
            break;
        default:
            return;
    }
    // Tested before the first row is copied, so a missing chroma plane or an odd height leaves the
    // destination untouched rather than half written.
    if (src->format == kVIFormatNV21) {
        if (src->data[1] == nullptr || dst->data[1] == nullptr || (H(src) & 1)) return;
    }
    // Rows are copied one by one because the two images may have different strides; padding bytes
    // beyond rowBytes are not touched.
    for (int32_t y = 0; y < H(src); ++y) {
        memcpy(rowp(dst->data[0], dst->stride[0], y), rowp(src->data[0], src->stride[0], y),
               static_cast<size_t>(rowBytes));
    }
    if (src->format == kVIFormatNV21) {
        for (int32_t y = 0; y < H(src) / 2; ++y) {
            memcpy(rowp(dst->data[1], dst->stride[1], y), rowp(src->data[1], src->stride[1], y),
                   static_cast<size_t>(rowBytes));
        }
    }
}

// A range test on the enum values, so a format numbered between these two counts as YUV here.
inline bool isYuv(uint32_t f) { return f >= kVIFormatNV12 && f <= kVIFormatYV12; }

}  // namespace

// Chooses between copy, area mode and the column-table resizer, which receives a job covering all
// destination rows. The null test must come first, since the size tests read both images.
int moxResize_neon(const VImage* src, VImage* dst, uint32_t mode) {
    if (src == nullptr || dst == nullptr) return RS_ERR_PARAM;
    if (W(dst) < 5 || H(dst) < 5 || H(src) < 5 || W(src) < 5) return RS_ERR_PARAM;
    // Equal sizes are caught before the mode is looked at, so the area mode also ends in a copy
    // here and no resampling blurs the image.
    if (src->width == dst->width && src->height == dst->height) {
        sameSizeCopy(dst, src);
        return RS_OK;
    }
    if (mode == kResizeArea) return moxResizeArea_neon(src, dst);
    const moxResizeJob job = {src, dst, mode, 0, dst->height};
    return moxResizeBilinear_neon(&job);
}

// Builds the column table once for the job and then picks a kernel by the pair of formats. A
// caller may pass part of the destination through rowStart and rowEnd, where rowEnd is exclusive.
int moxResizeBilinear_neon(const moxResizeJob* job) {
    if (job == nullptr || job->src == nullptr || job->dst == nullptr) return RS_ERR_PARAM;
    const VImage* src = job->src;
    VImage* dst = job->dst;
    if (job->rowStart > dst->height || job->rowEnd > dst->height) return RS_ERR_PARAM;
    // Source columns are stored as u16 in the table, which is why the source width is limited to
    // 65535. Zero sizes are refused here because the scale factors divide by the destination size.
    if (W(src) < 1 || H(src) < 1 || W(dst) < 1 || H(dst) < 1 || W(src) > 65535) return RS_ERR_PARAM;
    const int32_t sw = W(src), dw = W(dst);
    const int32_t first = static_cast<int32_t>(job->rowStart), end = static_cast<int32_t>(job->rowEnd);
    void* block = scratch(12 * static_cast<int64_t>(dw));
    if (block == nullptr) {
        VLOG_PTR();
        return RS_ERR_NOMEM;
    }
    const ColTable t = splitTable(block, dw);
    const uint32_t mode = job->mode;
    if (mode == kResizeCorner) {
        // Corner rule: column 0 maps exactly to source column 0. With sw = 9 and dw = 16 the step
        // is 0.5, so x = 3 lies at 1.5 and gets x0 = 1, x1 = 2 and frac = 2048.
        const float s = static_cast<float>(sw - 1) / static_cast<float>(dw);
        for (int32_t x = 0; x < dw; ++x) {
            const float fx = s * static_cast<float>(x);
            const int32_t x0 = static_cast<int32_t>(fx);
            t.x0[x] = static_cast<uint16_t>(x0);
            t.frac[x] = static_cast<uint16_t>(std::fabs(fx - static_cast<float>(x0)) * 4096.0f);
            t.x1[x] = static_cast<uint16_t>(std::min(fx + 1.0f, static_cast<float>(sw - 1)));
        }
    } else {
        // Pixel-centre rule, the horizontal twin of centreRow. With sw = 4 and dw = 8, x = 3 has
        // fx = 1.75 and gets x0 = 1, x1 = 2 and frac = 64; at x = 7 both columns become 3, so the
        // edge pixel is repeated.
        const float s = static_cast<float>(sw) / static_cast<float>(dw);
        for (int32_t x = 0; x < dw; ++x) {
            const float fx = s * (static_cast<float>(x) + 0.5f);
            const int32_t x0 = static_cast<int32_t>(std::max(fx - 0.5f, 0.0f));
            t.x0[x] = static_cast<uint16_t>(x0);
            t.x1[x] = static_cast<uint16_t>(std::min(fx + 0.5f, static_cast<float>(sw - 1)));
            t.frac[x] = static_cast<uint16_t>(std::fabs(fx - 0.5f - static_cast<float>(x0)) * 256.0f);
        }
    }
    // Clearing the low bit turns the luma column into the byte offset of the VU pair that covers
    // it. From 100 to 60 columns, x = 2 has x0 = 3, so the second destination pair is read from
    // offset 2.
    for (int32_t x = 0; x < dw; x += 2) t.pair[x / 2] = static_cast<uint16_t>(t.x0[x] & ~1u);

    // Gray kernels by mode - 2; anything outside the three entries is the bilinear one.
    using GrayKernel = int (*)(const ColTable&, const VImage*, const uint8_t*, int32_t, VImage*, uint8_t*, int32_t,
                               int32_t, int32_t);
    static const GrayKernel kGray[3] = {grayBilinear, grayNearest, grayCorner};
    const GrayKernel gray = (mode >= 2 && mode <= 4) ? kGray[mode - 2] : grayBilinear;

    const uint32_t sf = src->format, df = dst->format;
    int status = RS_OK;
    if (sf == kVIFormatB8G8R8 && df == kVIFormatB8G8R8) {
        if (mode != kResizeNearest) status = colorBilinear(t, src, dst, first, end, 3, false);
    } else if (sf == kVIFormatGray && df == kVIFormatGray) {
        status = gray(t, src, src->data[0], src->stride[0], dst, dst->data[0], dst->stride[0], first, end);
    } else if (sf == kVIFormatNV21 && df == kVIFormatNV21) {
        if (mode != 0) status = nv21Kernel(t, src, dst, first, end);
    } else if (sf == df) {
        // Other equal pairs are left as they are.
    } else if (isYuv(sf) && df == kVIFormatGray) {
        status = gray(t, src, src->data[0], src->stride[0], dst, dst->data[0], dst->stride[0], first, end);
    } else if (isYuv(sf)) {
        status = RS_ERR_PARAM;
    } else if (sf == kVIFormatGray && isYuv(df)) {
        status = gray(t, src, src->data[0], src->stride[0], dst, dst->data[0], dst->stride[0], first, end);
    } else if (sf == kVIFormatGray) {
        status = RS_ERR_PARAM;
    } else if (sf == kVIFormatR8G8B8A8 && df == kVIFormatB8G8R8) {
        status = colorBilinear(t, src, dst, first, end, 4, true);
    } else {
        puts("unsupported mode");
    }
    // The kernels use the table during their call only, so this single release after the branches
    // covers all of them.
    moxFree(block);
    return status;
}

namespace {

// The exact quarter of the pixel-centre rule: every weight is 128, so each output is the rounded
// mean (a + b + c + d + 2) >> 2 of columns 4x + 1, 4x + 2 (pairs for chroma) of rows 4y + 1, 4y + 2.
void quarterLumaRow_C(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int32_t from, int32_t n) {
    for (int32_t x = from; x < n; ++x) {
        const int32_t c = 4 * x + 1;
        d[x] = static_cast<uint8_t>((r0[c] + r0[c + 1] + r1[c] + r1[c + 1] + 2) >> 2);
    }
}

void quarterLumaRow_NEON(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int32_t n) {
    int32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        // Sixteen outputs from 64 bytes of each row: shifted by one byte, the pairwise sums hold the
        // wanted pairs (4x + 1, 4x + 2) in their even lanes (the last lane of the last shift is unused).
        uint16x8_t sum[4];
        for (int32_t k = 0; k < 4; ++k) sum[k] = vdupq_n_u16(0);
        for (const uint8_t* r : {r0, r1}) {
            const uint8_t* p = r + 4 * x;
            const uint8x16_t v0 = vld1q_u8(p), v1 = vld1q_u8(p + 16), v2 = vld1q_u8(p + 32), v3 = vld1q_u8(p + 48);
            sum[0] = vaddq_u16(sum[0], vpaddlq_u8(vextq_u8(v0, v1, 1)));
            sum[1] = vaddq_u16(sum[1], vpaddlq_u8(vextq_u8(v1, v2, 1)));
            sum[2] = vaddq_u16(sum[2], vpaddlq_u8(vextq_u8(v2, v3, 1)));
            sum[3] = vaddq_u16(sum[3], vpaddlq_u8(vextq_u8(v3, v3, 1)));
        }
        auto even = [](uint16x8_t a, uint16x8_t b) {
            // Seen as 32-bit lanes, the low half of each is an even 16-bit lane, so the narrowing
            // keeps the wanted pairs and drops the sums in between.
            return vcombine_u16(vmovn_u32(vreinterpretq_u32_u16(a)), vmovn_u32(vreinterpretq_u32_u16(b)));
        };
        // The rounding shift adds 2 before dividing by 4, as the scalar row does; four samples sum
        // to at most 1020, so the 16-bit lanes cannot overflow.
        vst1q_u8(d + x, vcombine_u8(vrshrn_n_u16(even(sum[0], sum[1]), 2), vrshrn_n_u16(even(sum[2], sum[3]), 2)));
    }
    quarterLumaRow_C(r0, r1, d, x, n);
}

// n output pairs; V and U kept apart.
void quarterChromaRow_C(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int32_t from, int32_t n) {
    for (int32_t x = from; x < n; ++x) {
        // Source pair 4x + 1 starts at byte 2 * (4x + 1). For x = 1 that is byte 10, so pairs 5
        // and 6 in bytes 10 to 13 are averaged.
        const int32_t c = 8 * x + 2;
        for (int32_t k = 0; k < 2; ++k) {
            d[2 * x + k] = static_cast<uint8_t>((r0[c + k] + r0[c + 2 + k] + r1[c + k] + r1[c + 2 + k] + 2) >> 2);
        }
    }
}

void quarterChromaRow_NEON(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int32_t n) {
    int32_t x = 0;
    for (; x + 8 <= n; x += 8) {
        // Row sums of 32 pairs, one 32-bit lane (V, U) each; two unzips pick pairs 4k + 1 and 4k + 2.
        uint32x4_t s[8];
        for (int32_t k = 0; k < 4; ++k) {
            const uint8x16_t a = vld1q_u8(r0 + 8 * x + 16 * k), b = vld1q_u8(r1 + 8 * x + 16 * k);
            s[2 * k] = vreinterpretq_u32_u16(vaddl_u8(vget_low_u8(a), vget_low_u8(b)));
            s[2 * k + 1] = vreinterpretq_u32_u16(vaddl_u8(vget_high_u8(a), vget_high_u8(b)));
        }
        uint16x8_t sum[2];
        for (int32_t h = 0; h < 2; ++h) {
            // Taking pairs 0 to 15, ab splits 0 to 7 into even (0, 2, 4, 6) and odd (1, 3, 5, 7),
            // and cd does the same for 8 to 15. The second unzip then gives 1, 5, 9, 13 as first
            // and 2, 6, 10, 14 as second.
            const uint32x4x2_t ab = vuzpq_u32(s[4 * h], s[4 * h + 1]), cd = vuzpq_u32(s[4 * h + 2], s[4 * h + 3]);
            const uint32x4_t first = vuzpq_u32(ab.val[1], cd.val[1]).val[0];
            const uint32x4_t second = vuzpq_u32(ab.val[0], cd.val[0]).val[1];
            sum[h] = vaddq_u16(vreinterpretq_u16_u32(first), vreinterpretq_u16_u32(second));
        }
        vst1q_u8(d + 2 * x, vcombine_u8(vrshrn_n_u16(sum[0], 2), vrshrn_n_u16(sum[1], 2)));
    }
    quarterChromaRow_C(r0, r1, d, x, n);
}

// Both planes at exactly a quarter of each side (dw, dh even).
void quarterNV21(const VImage* src, VImage* dst) {
    const int32_t dw = W(dst), dh = H(dst);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < dh; ++y) {
        const uint8_t* r0 = rowp(src->data[0], src->stride[0], 4 * y + 1);
        const uint8_t* r1 = rowp(src->data[0], src->stride[0], 4 * y + 2);
        uint8_t* d = rowp(dst->data[0], dst->stride[0], y);
        if (neon) {
            quarterLumaRow_NEON(r0, r1, d, dw);
        } else {
            quarterLumaRow_C(r0, r1, d, 0, dw);
        }
    }
    for (int32_t y = 0; y < dh / 2; ++y) {
        const uint8_t* r0 = rowp(src->data[1], src->stride[1], 4 * y + 1);
        const uint8_t* r1 = rowp(src->data[1], src->stride[1], 4 * y + 2);
        uint8_t* d = rowp(dst->data[1], dst->stride[1], y);
        if (neon) {
            quarterChromaRow_NEON(r0, r1, d, dw / 2);
        } else {
            quarterChromaRow_C(r0, r1, d, 0, dw / 2);
        }
    }
}

}  // namespace

// Differs from the NV21 path of moxResizeBilinear_neon in two ways: chroma is interpolated instead
// of copied from the nearest pair, and results are rounded instead of truncated. The 4:1 ratio
// takes the averaging shortcut, which follows the same rule.
int moxResizeNV21_neon(const VImage* src, VImage* dst) {
    if (src == nullptr || dst == nullptr) return RS_ERR_PARAM;
    for (int p = 0; p < 2; ++p) {
        if (src->data[p] == nullptr || dst->data[p] == nullptr) return RS_ERR_PARAM;
    }
    const int32_t sw = W(src), sh = H(src), dw = W(dst), dh = H(dst);
    if ((sw | sh | dw | dh) & 1) return RS_ERR_PARAM;
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return RS_OK;
    if (sw == 4 * dw && sh == 4 * dh) {
        quarterNV21(src, dst);
        return RS_OK;
    }
    // Luma: pixel-centre bilinear rounded half up.
    {
        const int64_t n = dw;
        uint16_t* frac = static_cast<uint16_t*>(malloc(2 * n));
        uint16_t* x0 = static_cast<uint16_t*>(malloc(2 * n));
        uint16_t* x1 = static_cast<uint16_t*>(malloc(2 * n));
        uint32_t* ha = static_cast<uint32_t*>(malloc(4 * n));
        uint32_t* hb = static_cast<uint32_t*>(malloc(4 * n));
        if (frac && x0 && x1 && ha && hb) {
            const float s = static_cast<float>(sw) / static_cast<float>(dw);
            for (int32_t x = 0; x < dw; ++x) {
                const float fx = s * (static_cast<float>(x) + 0.5f);
                const int32_t a = static_cast<int32_t>(std::max(fx - 0.5f, 0.0f));
                x0[x] = static_cast<uint16_t>(a);
                x1[x] = static_cast<uint16_t>(std::min(fx + 0.5f, static_cast<float>(sw - 1)));
                frac[x] = static_cast<uint16_t>(std::fabs(fx - 0.5f - static_cast<float>(a)) * 256.0f);
            }
            auto fill = [&](int32_t r, uint32_t* out) {
                const uint8_t* s0 = rowp(src->data[0], src->stride[0], r);
                // Values reach 65280 but are stored as 32-bit words, the row type blendRowR32
                // expects.
                for (int32_t x = 0; x < dw; ++x) out[x] = (256u - frac[x]) * s0[x0[x]] + frac[x] * s0[x1[x]];
            };
            RowCache<uint32_t> cache{ha, hb};
            const float t = static_cast<float>(sh) / static_cast<float>(dh);
            const float maxRow = static_cast<float>(sh - 1);
            for (int32_t y = 0; y < dh; ++y) {
                const float fy = t * (static_cast<float>(y) + 0.5f);
                // The position is limited before the cast, so both rows are valid. For 4 to 8
                // rows, y = 0 has fy = 0.25: both rows are 0, and the weight of 64 mixes the row
                // with itself.
                const int32_t y0 = static_cast<int32_t>(std::min(std::max(fy - 0.5f, 0.0f), maxRow));
                const int32_t y1 = static_cast<int32_t>(std::min(std::max(fy + 0.5f, 0.0f), maxRow));
                const uint32_t fq = static_cast<uint32_t>(std::fabs(fy - 0.5f - static_cast<float>(y0)) * 256.0f);
                cache.get(y0, y1, fill);
                blendRowR32(cache.top, cache.bottom, fq, rowp(dst->data[0], dst->stride[0], y), dw);
            }
        }
        // The standard free accepts null, so the same release serves a complete and a partly
        // allocated set.
        free(frac);
        free(x0);
        free(x1);
        free(ha);
        free(hb);
    }
    // Chroma: V and U blended separately on pairs.
    if (dw >= 2 && dh >= 2) {
        // From here sizes count chroma pairs and chroma rows, so the mapping works on pairs while
        // offsets into a row are in bytes.
        const int32_t sp = sw / 2, sr = sh / 2, dp = dw / 2, dr = dh / 2;
        const int64_t n = dp;
        uint16_t* frac = static_cast<uint16_t*>(malloc(2 * n));
        uint16_t* left = static_cast<uint16_t*>(malloc(2 * n));
        uint16_t* right = static_cast<uint16_t*>(malloc(2 * n));
        uint32_t* ha = static_cast<uint32_t*>(malloc(8 * n));
        uint32_t* hb = static_cast<uint32_t*>(malloc(8 * n));
        if (frac && left && right && ha && hb) {
            const float c = static_cast<float>(sp) / static_cast<float>(dp);
            // Byte offset of the last pair in a row; limiting right to it repeats that pair at the
            // right edge.
            const int32_t maxOff = (sw - 2) & ~1;
            for (int32_t x = 0; x < dp; ++x) {
                // Halving four source pairs to two gives c = 2. For x = 1, fx = 3, so a = 2, left
                // = 4, right = 6 and frac = 128: the result is the mean of pairs 2 and 3.
                const float fx = c * (static_cast<float>(x) + 0.5f);
                const int32_t a = static_cast<int32_t>(fx - 0.5f);
                left[x] = static_cast<uint16_t>(2 * a);
                right[x] = static_cast<uint16_t>(std::min(2 * static_cast<int32_t>(fx + 0.5f), maxOff));
                frac[x] = static_cast<uint16_t>(std::fabs(fx - 0.5f - static_cast<float>(a)) * 256.0f);
            }
            auto fill = [&](int32_t r, uint32_t* out) {
                const uint8_t* s0 = rowp(src->data[1], src->stride[1], r);
                for (int32_t x = 0; x < dp; ++x) {
                    for (int k = 0; k < 2; ++k) {
                        // The offsets are even, so adding k selects the first or second byte of a
                        // pair and the two chroma components are not mixed.
                        out[2 * x + k] = (256u - frac[x]) * s0[left[x] + k] + frac[x] * s0[right[x] + k];
                    }
                }
            };
            RowCache<uint32_t> cache{ha, hb};
            const float r = static_cast<float>(sr) / static_cast<float>(dr);
            for (int32_t y = 0; y < dr; ++y) {
                const float fy = r * (static_cast<float>(y) + 0.5f);
                int32_t y0 = static_cast<int32_t>(fy - 0.5f);
                if (y0 >= sr) y0 = sr - 1;
                int32_t y1 = static_cast<int32_t>(fy + 0.5f);
                if (y1 >= sr) y1 = sr - 1;
                const uint32_t fq = static_cast<uint32_t>(std::fabs(fy - 0.5f - static_cast<float>(y0)) * 256.0f);
                cache.get(y0, y1, fill);
                // The row holds two samples per pair, hence 2 * dp.
                blendRowR32(cache.top, cache.bottom, fq, rowp(dst->data[1], dst->stride[1], y), 2 * dp);
            }
        }
        free(frac);
        free(left);
        free(right);
        free(ha);
        free(hb);
    }
    return RS_OK;
}

// ---- area mode
namespace {

inline uint8_t roundClamp(float v) {
    const float r = std::round(v);
    // Written as a negated comparison so that NaN also yields 0. The range is settled before the
    // cast, because converting an out-of-range float to uint8_t is undefined.
    if (!(r > 0.0f)) return 0;
    return r >= 255.0f ? 255 : static_cast<uint8_t>(r);
}

// One contribution along an axis: source sample si adds to destination sample di with weight w.
struct AreaTab {
    int32_t si;
    int32_t di;
    float w;
};

// Area weights along one axis of n source samples into m destination samples.
int32_t areaTable(int32_t n, int32_t m, double s, AreaTab* tab) {
    int32_t k = 0;
    for (int32_t d = 0; d < m; ++d) {
        const double f1 = d * s;
        const double f2 = f1 + s;
        // The last cell may stick out of the source through rounding; dividing by the part that is
        // really covered keeps its weights adding up to one.
        const double cell = std::min(s, n - f1);
        int32_t s1 = static_cast<int32_t>(f1) + 1;
        const int32_t s2 = std::min(n - 1, static_cast<int32_t>(f2));
        s1 = std::min(s1, s2);
        // The threshold drops slivers that stem from rounding in d * s, so a cell that starts on a
        // sample boundary gains no entry with a near-zero weight.
        if (s1 - f1 > 1e-3) tab[k++] = {s1 - 1, d, static_cast<float>((s1 - f1) / cell)};
        for (int32_t i = s1; i < s2; ++i) tab[k++] = {i, d, static_cast<float>(1.0 / cell)};
        if (f2 - s2 > 1e-3) tab[k++] = {s2, d, static_cast<float>(std::min(std::min(f2 - s2, 1.0), cell) / cell)};
    }
    return k;
}

// One destination row of whole ix x iy blocks (ix 2, 3 or 4) from source row s, 8 pixels at a
// time: the block sums are exact, so the f32 scaling and rounding match the scalar rule; dw >= 8.
void areaBlockRow_NEON(const uint8_t* s, int32_t pitch, int32_t ix, int32_t iy, float inv, uint8_t* d, int32_t dw) {
    if (ix == 2 && iy == 2 && dw >= 16) {
        // 2 x 2 blocks, 16 at a time: pairwise sums of the upper row, the lower row's added on.
        const uint8_t* s1 = s + pitch;
        // Neighbours in the upper row are added into 16-bit lanes and the lower row's neighbours
        // on top, giving eight complete block sums of at most 1020.
        auto sums = [&](int32_t x) { return vpadalq_u8(vpaddlq_u8(vld1q_u8(s + 2 * x)), vld1q_u8(s1 + 2 * x)); };
        forBlocks<16>(dw, [&](int32_t x) {
            vst1q_u8(d + x, vcombine_u8(vrshrn_n_u16(sums(x), 2), vrshrn_n_u16(sums(x + 8), 2)));
        });
        return;
    }
    forBlocks8(dw, [&](int32_t x) {
        // A row adds up to 4 * 255 = 1020 to a block and iy has no upper limit here, so 65 rows
        // could already exceed 16 bits; the totals are kept in 32-bit lanes.
        uint32x4_t lo = vdupq_n_u32(0), hi = vdupq_n_u32(0);
        for (int32_t yy = 0; yy < iy; ++yy) {
            const uint8_t* r = s + static_cast<int64_t>(yy) * pitch + ix * x;
            uint16x8_t rs;
            if (ix == 2) {
                const uint8x8x2_t v = load2x8(r);
                rs = vaddl_u8(v.val[0], v.val[1]);
            } else if (ix == 3) {
                const uint8x8x3_t v = vld3_u8(r);
                rs = vaddw_u8(vaddl_u8(v.val[0], v.val[1]), v.val[2]);
            } else {
                const uint8x8x4_t v = load4x8(r);
                rs = vaddq_u16(vaddl_u8(v.val[0], v.val[1]), vaddl_u8(v.val[2], v.val[3]));
            }
            lo = vaddw_u16(lo, vget_low_u16(rs));
            hi = vaddw_u16(hi, vget_high_u16(rs));
        }
        uint16x8_t v;
        // Reached for 2 x 2 blocks when dw is between 8 and 15; it uses the integer rounding of
        // the wide path and of the scalar code.
        if (ix == 2 && iy == 2) {
            v = vrshrq_n_u16(vcombine_u16(vmovn_u32(lo), vmovn_u32(hi)), 2);
        } else {
            const float32x4_t k = vdupq_n_f32(inv);
            v = vcombine_u16(roundClamp4(vmulq_f32(vcvtq_f32_u32(lo), k)), roundClamp4(vmulq_f32(vcvtq_f32_u32(hi), k)));
        }
        vst1_u8(d + x, vqmovn_u16(v));
    });
}

int areaBlocks(const VImage* src, VImage* dst, int32_t ix, int32_t iy) {
    const int32_t sw = W(src), sh = H(src), dw = W(dst), dh = H(dst);
    // One allocation holds two arrays: first the ix * iy sample offsets of a block relative to its
    // upper left corner, then the starting column of each destination pixel.
    int32_t* ofs = static_cast<int32_t*>(scratch(4 * (static_cast<int64_t>(ix) * iy + dw)));
    if (ofs == nullptr) {
        VLOG_PTR();
        return RS_ERR_NOMEM;
    }
    for (int32_t k = 0, y = 0; y < iy; ++y) {
        for (int32_t x = 0; x < ix; ++x) ofs[k++] = y * src->stride[0] + x;
    }
    int32_t* xofs = ofs + static_cast<int64_t>(ix) * iy;
    for (int32_t x = 0; x < dw; ++x) xofs[x] = x * ix;
    const float inv = 1.0f / static_cast<float>(ix * iy);
    // The vector row reads whole blocks across the complete width, so it is used only if dw blocks
    // fit in a source row; its loaders cover block widths of 2, 3 and 4.
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && ix >= 2 && ix <= 4 && dw >= 8 &&
                      static_cast<int64_t>(dw) * ix <= sw;
    for (int32_t y = 0; y < dh; ++y) {
        uint8_t* d = rowp(dst->data[0], dst->stride[0], y);
        const int32_t sy = y * iy;
        if (sy >= sh) {
            memset(d, 0, static_cast<size_t>(dw));
            continue;
        }
        const uint8_t* s = rowp(src->data[0], src->stride[0], sy);
        if (neon && sy + iy <= sh) {
            areaBlockRow_NEON(s, src->stride[0], ix, iy, inv, d, dw);
            continue;
        }
        for (int32_t x = 0; x < dw; ++x) {
            const int32_t sx = xofs[x];
            if (sx + ix <= sw && sy + iy <= sh) {
                uint32_t sum = 0;
                for (int32_t k = 0; k < ix * iy; ++k) sum += s[sx + ofs[k]];
                if (ix == 2 && iy == 2) {
                    d[x] = static_cast<uint8_t>((sum + 2) >> 2);
                } else {
                    d[x] = roundClamp(static_cast<float>(sum) * inv);
                }
            } else {
                // Blocks that cross the source edge are averaged over the samples that exist. The
                // 0.001 keeps the divisor above zero and is too small to disturb ordinary means:
                // 400 over 4 samples gives 99.975, which rounds to 100.
                uint32_t sum = 0, count = 0;
                for (int32_t yy = sy; yy < std::min(sy + iy, sh); ++yy) {
                    for (int32_t xx = sx; xx < std::min(sx + ix, sw); ++xx) {
                        sum += rowp(src->data[0], src->stride[0], yy)[xx];
                        ++count;
                    }
                }
                d[x] = roundClamp(static_cast<float>(sum / (count + 0.001)));
            }
        }
    }
    moxFree(ofs);
    return RS_OK;
}

// Handles shrinking by non-integer factors. The tables separate the axes: a source row is reduced
// to the destination width in buf, then added into sum with its vertical weight until the
// destination row is complete.
int areaWeights(const VImage* src, VImage* dst, double sx, double sy) {
    const int32_t sw = W(src), sh = H(src), dw = W(dst), dh = H(dst);
    // Each destination sample takes at most ceil(s) + 1 source samples.
    const int64_t nx = (static_cast<int64_t>(std::ceil(sx)) + 2) * dw;
    const int64_t ny = (static_cast<int64_t>(std::ceil(sy)) + 2) * dh;
    AreaTab* xt = static_cast<AreaTab*>(scratch(nx * static_cast<int64_t>(sizeof(AreaTab))));
    AreaTab* yt = static_cast<AreaTab*>(scratch(ny * static_cast<int64_t>(sizeof(AreaTab))));
    float* buf = static_cast<float*>(scratch(4 * static_cast<int64_t>(dw)));
    float* sum = static_cast<float*>(scratch(4 * static_cast<int64_t>(dw)));
    if (xt == nullptr || yt == nullptr || buf == nullptr || sum == nullptr) {
        if (buf == nullptr || sum == nullptr) VLOG_PTR();
        moxFree(xt);
        moxFree(yt);
        moxFree(buf);
        moxFree(sum);
        return RS_ERR_NOMEM;
    }
    const int32_t kx = areaTable(sw, dw, sx, xt);
    const int32_t ky = areaTable(sh, dh, sy, yt);
    // The horizontal pass is a scatter of table entries into the destination columns and stays
    // scalar; the vertical sums and the rounding of each row run 4 or 8 columns at a time.
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    const int32_t n4 = neon ? dw & ~3 : 0;
    // Destination row being accumulated in sum; minus one means that nothing has been started.
    int32_t cur = -1;
    auto flush = [&](int32_t row) {
        uint8_t* d = rowp(dst->data[0], dst->stride[0], row);
        int32_t x = 0;
        if (neon) {
            for (; x + 8 <= dw; x += 8) {
                const uint16x8_t v = vcombine_u16(roundClamp4(vld1q_f32(sum + x)), roundClamp4(vld1q_f32(sum + x + 4)));
                vst1_u8(d + x, vqmovn_u16(v));
            }
        }
        for (; x < dw; ++x) d[x] = roundClamp(sum[x]);
    };
    for (int32_t j = 0; j < ky; ++j) {
        const uint8_t* s = rowp(src->data[0], src->stride[0], yt[j].si);
        for (int32_t x = 0; x < dw; ++x) buf[x] = 0.0f;
        // The fused multiply-add rounds once, and the vertical sums use the fused form in both
        // their vector and scalar parts, so a column's result does not depend on which loop
        // handled it.
        for (int32_t k = 0; k < kx; ++k) buf[xt[k].di] = fmaf(static_cast<float>(s[xt[k].si]), xt[k].w, buf[xt[k].di]);
        const float wy = yt[j].w;
        const float32x4_t vwy = vdupq_n_f32(wy);
        // Entries for one destination row are adjacent in yt, so a change of di means the previous
        // row is finished. The new row starts with a plain product, which overwrites the old sums
        // and saves clearing them.
        if (yt[j].di != cur) {
            if (cur >= 0) flush(cur);
            cur = yt[j].di;
            for (int32_t x = 0; x < n4; x += 4) vst1q_f32(sum + x, vmulq_f32(vld1q_f32(buf + x), vwy));
            for (int32_t x = n4; x < dw; ++x) sum[x] = buf[x] * wy;
        } else {
            for (int32_t x = 0; x < n4; x += 4) {
                vst1q_f32(sum + x, vfmaq_f32(vld1q_f32(sum + x), vld1q_f32(buf + x), vwy));
            }
            for (int32_t x = n4; x < dw; ++x) sum[x] = fmaf(buf[x], wy, sum[x]);
        }
    }
    // The last row has no following entry to trigger its output, so it is written here.
    if (cur >= 0) flush(cur);
    moxFree(xt);
    moxFree(yt);
    moxFree(buf);
    moxFree(sum);
    return RS_OK;
}

// Converts a weight to fixed point with 2048 as one: 0.25 becomes 512. The limits keep the value
// inside int16_t.
inline int16_t coef2048(double v) {
    const double r = std::round(v * 2048.0);
    return static_cast<int16_t>(std::min(32767.0, std::max(-32768.0, r)));
}

// Used when at least one axis is enlarged. A destination sample mixes two neighbours only if its
// cell crosses the border between them, so large enlargements show flat areas with narrow
// transitions.
int areaBilinear(const VImage* src, VImage* dst, double sx, double sy) {
    const int32_t sw = W(src), sh = H(src), dw = W(dst), dh = H(dst);
    int32_t* xi = static_cast<int32_t*>(scratch(4 * static_cast<int64_t>(dw)));
    int16_t* xc = static_cast<int16_t*>(scratch(4 * static_cast<int64_t>(dw)));
    int32_t* h0 = static_cast<int32_t*>(scratch(4 * static_cast<int64_t>(dw)));
    int32_t* h1 = static_cast<int32_t*>(scratch(4 * static_cast<int64_t>(dw)));
    if (xi == nullptr || xc == nullptr || h0 == nullptr || h1 == nullptr) {
        VLOG_PTR();
        moxFree(xi);
        moxFree(xc);
        moxFree(h0);
        moxFree(h1);
        return RS_ERR_NOMEM;
    }
    const double invX = static_cast<double>(dw) / sw;
    for (int32_t d = 0; d < dw; ++d) {
        int32_t i = static_cast<int32_t>(d * sx);
        // The weight is the part of the destination cell that lies beyond source pixel i. For sw =
        // 2 and dw = 3, invX is 1.5: d = 0 gives -0.5, limited to 0; d = 1 gives 0.5, an even mix;
        // d = 2 takes pixel 1 alone.
        double f = (d + 1) - (i + 1) * invX;
        f = f <= 0 ? 0.0 : f - std::floor(f);
        if (i < 0) {
            i = 0;
            f = 0;
        }
        // The last column has no right neighbour, so it is used alone with full weight.
        if (i + 1 >= sw) {
            i = sw - 1;
            f = 0;
        }
        xi[d] = i;
        xc[2 * d] = coef2048(1.0 - f);
        xc[2 * d + 1] = coef2048(f);
    }
    auto horizOne = [&](const uint8_t* s, int32_t d) {
        const int32_t i = xi[d];
        // Results are scaled by 2048. The last column takes the second form so that the sample
        // past the end of the row is not read.
        return i + 1 < sw ? s[i] * xc[2 * d] + s[i + 1] * xc[2 * d + 1] : s[i] * 2048;
    };
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && dw >= 8;
    // Blocks of 8 columns whose two source columns per output fit one window of the row: the pair
    // (s[i], s[i + 1]) by two table lookups, then the exact 32-bit products; other blocks per sample.
    auto horizBlock = [&](const uint8_t* s, int32_t d, int32_t* out) {
        uint16_t idx[8];
        for (int k = 0; k < 8; ++k) idx[k] = static_cast<uint16_t>(xi[d + k]);
        const int32_t first = idx[0], last = idx[7] + 1;
        // xi does not decrease, so the first and last entries bound the whole block. The block
        // qualifies if its columns, right neighbours included, lie within the row and span at most
        // 16 bytes.
        if (last < sw && last - first < 16 && sw >= 16) {
            // Near the right edge the window is moved left so that the 16-byte load ends inside
            // the row: with sw = 20 and first = 10 it starts at 4, and the lookup indices grow by
            // the same amount.
            const int32_t base = std::min(first, sw - 16);
            const uint8x16_t win = vld1q_u8(s + base);
            const uint8x8_t i0 = vmovn_u16(vsubq_u16(vld1q_u16(idx), vdupq_n_u16(static_cast<uint16_t>(base))));
            const int16x8_t a = vreinterpretq_s16_u16(vmovl_u8(vqtbl1_u8(win, i0)));
            const int16x8_t b = vreinterpretq_s16_u16(vmovl_u8(vqtbl1_u8(win, vadd_u8(i0, vdup_n_u8(1)))));
            const int16x8_t c01a = vld1q_s16(xc + 2 * d), c01b = vld1q_s16(xc + 2 * d + 8);
            // The weights are stored as alternating left and right values; the unzip gathers the
            // eight left ones in one vector and the eight right ones in the other.
            const int16x8x2_t c = {{vuzp1q_s16(c01a, c01b), vuzp2q_s16(c01a, c01b)}};
            vst1q_s32(out + d, vmlal_s16(vmull_s16(vget_low_s16(a), vget_low_s16(c.val[0])), vget_low_s16(b),
                                         vget_low_s16(c.val[1])));
            vst1q_s32(out + d + 4, vmlal_s16(vmull_s16(vget_high_s16(a), vget_high_s16(c.val[0])), vget_high_s16(b),
                                             vget_high_s16(c.val[1])));
        } else {
            for (int k = 0; k < 8; ++k) out[d + k] = horizOne(s, d + k);
        }
    };
    auto horiz = [&](int32_t r, int32_t* out) {
        const uint8_t* s = rowp(src->data[0], src->stride[0], r);
        if (neon) {
            forBlocks8(dw, [&](int32_t d) { horizBlock(s, d, out); });
        } else {
            for (int32_t d = 0; d < dw; ++d) out[d] = horizOne(s, d);
        }
    };
    const double invY = static_cast<double>(dh) / sh;
    int32_t held0 = -1, held1 = -1;  // source rows whose horizontal pass h0 and h1 hold
    for (int32_t y = 0; y < dh; ++y) {
        const int32_t i = static_cast<int32_t>(y * sy);
        double f = (y + 1) - (i + 1) * invY;
        f = f <= 0 ? 0.0 : f - std::floor(f);
        const int32_t b0 = coef2048(1.0 - f), b1 = coef2048(f);
        // Horizontal rows are kept while the source rows stay; the next pair usually shares one.
        const int32_t r0 = std::min(std::max(i, 0), sh - 1), r1 = std::min(std::max(i + 1, 0), sh - 1);
        if (held0 != r0) {
            // Pointers and row numbers have to be swapped together, otherwise held0 and held1
            // would describe the wrong buffers. The test below then refills h1 if needed.
            if (held1 == r0) {
                std::swap(h0, h1);
                std::swap(held0, held1);
            } else {
                horiz(r0, h0);
                held0 = r0;
            }
        }
        if (held1 != r1) {
            horiz(r1, h1);
            held1 = r1;
        }
        uint8_t* d = rowp(dst->data[0], dst->stride[0], y);
        if (neon) {
            const int32x4_t v0 = vdupq_n_s32(b0), v1 = vdupq_n_s32(b1), two = vdupq_n_s32(2);
            // Follows the scalar formula below step by step, with the same truncating shifts in
            // the same order; changing one without the other would make results differ between
            // processors.
            auto vert4 = [&](int32_t x) {
                const int32x4_t a = vshrq_n_s32(vmulq_s32(vshrq_n_s32(vld1q_s32(h0 + x), 4), v0), 16);
                const int32x4_t b = vshrq_n_s32(vmulq_s32(vshrq_n_s32(vld1q_s32(h1 + x), 4), v1), 16);
                return vqmovun_s32(vshrq_n_s32(vaddq_s32(vaddq_s32(a, b), two), 2));
            };
            forBlocks8(dw, [&](int32_t x) { vst1_u8(d + x, vqmovn_u16(vcombine_u16(vert4(x), vert4(x + 4)))); });
            continue;
        }
        for (int32_t x = 0; x < dw; ++x) {
            // The shifts remove the two factors of 2048 in stages and leave two bits for rounding.
            // A sample of 100 arrives as 204800, becomes 12800 after the first shift and 400 after
            // full weight and the second, and (400 + 2) >> 2 gives 100.
            const int32_t v = (((h0[x] >> 4) * b0 >> 16) + ((h1[x] >> 4) * b1 >> 16) + 2) >> 2;
            d[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
    moxFree(xi);
    moxFree(xc);
    moxFree(h0);
    moxFree(h1);
    return RS_OK;
}

}  // namespace

// Chooses one of three methods from the two scale factors: exact block means for whole ratios,
// weighted cells for other reductions, and the two-sample mix once an axis grows.
int moxResizeArea_neon(const VImage* src, VImage* dst) {
    if (src == nullptr || dst == nullptr) return RS_ERR_PARAM;
    if (src->format != kVIFormatGray || dst->format != kVIFormatGray) return RS_OK;
    if (src->data[0] == nullptr || dst->data[0] == nullptr) return RS_ERR_PARAM;
    if (W(src) < 1 || H(src) < 1 || W(dst) < 1 || H(dst) < 1) return RS_ERR_PARAM;
    const double sx = static_cast<double>(W(src)) / W(dst);
    const double sy = static_cast<double>(H(src)) / H(dst);
    const double eps = std::numeric_limits<double>::epsilon();
    const int32_t ix = static_cast<int32_t>(std::round(sx));
    const int32_t iy = static_cast<int32_t>(std::round(sy));
    if (sx >= 1 && sy >= 1) {
        // Both ratios must be whole numbers. Going from 640 to 320 columns gives exactly 2 and
        // qualifies, while 640 to 300 gives 2.13 and needs the fractional weights.
        if (std::fabs(sx - ix) < eps && std::fabs(sy - iy) < eps) return areaBlocks(src, dst, ix, iy);
        return areaWeights(src, dst, sx, sy);
    }
    // Also reached when one axis shrinks and the other grows; the shrinking axis then reads at
    // most two source samples per output.
    return areaBilinear(src, dst, sx, sy);
}

}  // namespace fbtk
