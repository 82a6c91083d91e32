// Image resize front end: nearest and corner-aligned bilinear on packed and planar images; the
// NV21 bilinear resize is the toolkit resizer's.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "facebeauty/moxresize_neon.h"
#include "facebeauty/vimg.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "vrow_blocks.h"

namespace {

// Resizes an image by mapping each destination pixel back to a source position, scaled by source
// size over destination size. VImgResize requires matching formats and picks the method by mode: 0
// copies the nearest sample and 1 blends four neighbours. Packed and planar formats go through
// per-pixel loops, while nearest NV21 first builds column tables shared by its rows, then gathers
// each row through NEON or plain C. There, rows that map to the same source row are copied from
// the destination row above, so rows must be produced top to bottom.
inline int32_t W(const VImage* i) { return static_cast<int32_t>(i->width); }
inline int32_t H(const VImage* i) { return static_cast<int32_t>(i->height); }
// The 64-bit y makes the offset a 64-bit product, so a tall image with a large pitch does not
// overflow int32_t.
inline const uint8_t* rowp(const uint8_t* p, int32_t pitch, int64_t y) { return p + y * pitch; }
inline uint8_t* rowp(uint8_t* p, int32_t pitch, int64_t y) { return p + y * pitch; }

// Nearest sample of bpp-byte pixels from sw x sh to dw x dh.
void nearestPlane(const uint8_t* s, int32_t sp, int32_t sw, int32_t sh, uint8_t* d, int32_t dp, int32_t dw,
                  int32_t dh, int32_t bpp) {
    // Guards the divisions and the clamps to sh - 1 and sw - 1 below. Halved chroma sizes from a
    // one-pixel YV12 image arrive here as 0 and are skipped.
    if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return;
    const float sx = static_cast<float>(sw) / static_cast<float>(dw);
    const float sy = static_cast<float>(sh) / static_cast<float>(dh);
    for (int32_t y = 0; y < dh; ++y) {
        // Truncation picks the sample at or before the position: 4 rows to 6 gives source rows 0,
        // 0, 1, 2, 2, 3. The clamp covers float rounding that lifts the last product to sh.
        const int32_t yy = std::min(static_cast<int32_t>(sy * static_cast<float>(y)), sh - 1);
        const uint8_t* srow = rowp(s, sp, yy);
        uint8_t* drow = rowp(d, dp, y);
        for (int32_t x = 0; x < dw; ++x) {
            const int32_t xx = std::min(static_cast<int32_t>(sx * static_cast<float>(x)), sw - 1);
            memcpy(drow + bpp * x, srow + bpp * xx, static_cast<size_t>(bpp));
        }
    }
}

// Corner-aligned bilinear of 3- or 4-byte pixels (positions not shifted by half a pixel).
void bilinearPacked(const VImage* src, VImage* dst, int32_t bpp) {
    // Both images must be non-empty, which the caller checks, because the sizes are used as
    // divisors and in the edge clamps.
    const int32_t sw = W(src), sh = H(src), dw = W(dst), dh = H(dst);
    const float sx = static_cast<float>(sw) / static_cast<float>(dw);
    const float sy = static_cast<float>(sh) / static_cast<float>(dh);
    for (int32_t y = 0; y < dh; ++y) {
        const float fy = sy * static_cast<float>(y);
        const int32_t y0 = static_cast<int32_t>(fy);
        const float wy = fy - static_cast<float>(y0);
        // At the last row the lower neighbour is the row itself, so the edge is repeated, not read
        // past. Columns do the same: 2 to 4 gives x = 3 the position 1.5, where x0 and x1 are both
        // 1.
        const int32_t y1 = std::min(y0 + 1, sh - 1);
        const uint8_t* A = rowp(src->data[0], src->stride[0], y0);
        const uint8_t* B = rowp(src->data[0], src->stride[0], y1);
        uint8_t* d = rowp(dst->data[0], dst->stride[0], y);
        for (int32_t x = 0; x < dw; ++x) {
            const float fx = sx * static_cast<float>(x);
            const int32_t x0 = static_cast<int32_t>(fx);
            const float wx = fx - static_cast<float>(x0);
            const int32_t x1 = std::min(x0 + 1, sw - 1);
            for (int32_t c = 0; c < bpp; ++c) {
                const float a0 = A[bpp * x0 + c], a1 = A[bpp * x1 + c];
                const float b0 = B[bpp * x0 + c], b1 = B[bpp * x1 + c];
                // The four weights sum to 1; with wx = 0.25 and wy = 0.5 they are 0.375 for a0 and
                // b0, and 0.125 for a1 and b1. The order of the fused steps affects float
                // rounding, so reordering them may change output bytes.
                float v = (1.0f - wy) * (wx * a1);
                v = fmaf((1.0f - wx) * a0, 1.0f - wy, v);
                v = fmaf((1.0f - wx) * b0, wy, v);
                v = fmaf(wx * b1, wy, v);
                // Adding 0.5 before the truncating cast rounds to nearest, so 99.6 becomes 100.
                // The upper clamp brings 255.5 back to 255.
                const float r = std::min(std::max(v + 0.5f, 0.0f), 255.0f);
                d[bpp * x + c] = static_cast<uint8_t>(r);
            }
        }
    }
}

// d[x] = s[cols[x]] for x < n.
void gatherRow_C(const uint8_t* s, const uint16_t* cols, uint8_t* d, int32_t n) {
    for (int32_t x = 0; x < n; ++x) d[x] = s[cols[x]];
}

// Blocks of 8 through a table lookup where their source columns fit one window of the row
// (sw bytes), else sample by sample; n >= 8.
void gatherRow_NEON(const uint8_t* s, int32_t sw, const uint16_t* cols, uint8_t* d, int32_t n) {
    fbtk::forBlocks8(n, [&](int32_t x) {
        // A false result from gather8 means the block still has to be written, so the scalar loop
        // fills the same 8 samples.
        if (!fbtk::gather8(s, sw, cols + x, d + x)) gatherRow_C(s, cols + x, d + x, 8);
    });
}

// Chroma pairs d[i] = s[pairs[i]] (2-byte units) for i < n.
void gatherPairs_C(const uint8_t* s, const uint16_t* pairs, uint8_t* d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) memcpy(d + 2 * i, s + 2 * pairs[i], 2);
}

// Eight pairs through one lookup in a window of 16 or 32 bytes of the row (np pairs); n >= 8.
void gatherPairs_NEON(const uint8_t* s, int32_t np, const uint16_t* pairs, uint8_t* d, int32_t n) {
    fbtk::forBlocks8(n, [&](int32_t i) {
        // Reading the span from the first and last entries relies on pairs never decreasing, which
        // holds for the table built in VImgResizeNearestNV21.
        const int32_t first = pairs[i], span = pairs[i + 7] - first;
        // Window sizes are in pairs: 8 pairs fill one table register and 16 fill two. Zero means
        // the block is too spread out or the row too short for a full load.
        const int32_t window = span < 8 && np >= 8 ? 8 : (span < 16 && np >= 16 ? 16 : 0);
        if (window == 0) {
            gatherPairs_C(s, pairs + i, d + 2 * i, 8);
            return;
        }
        // Pulls the window back so that its load ends within the row. With np = 20, first = 15 and
        // a window of 8, base is 12 and pair 15 becomes entry 3.
        const int32_t base = std::min(first, np - window);
        // Byte indices 2k and 2k + 1 of each pair k of the window, low byte first.
        const uint16x8_t k2 = vshlq_n_u16(vsubq_u16(vld1q_u16(pairs + i), vdupq_n_u16(static_cast<uint16_t>(base))), 1);
        // Entry 3 gives k2 = 6 and the 16-bit lane 0x0706, which in memory order selects bytes 6
        // and 7.
        const uint8x16_t idx = vreinterpretq_u8_u16(vorrq_u16(k2, vshlq_n_u16(vaddq_u16(k2, vdupq_n_u16(1)), 8)));
        const uint8_t* w = s + 2 * base;
        if (window == 8) {
            vst1q_u8(d + 2 * i, vqtbl1q_u8(vld1q_u8(w), idx));
        } else {
            uint8x16x2_t t;
            t.val[0] = vld1q_u8(w);
            t.val[1] = vld1q_u8(w + 16);
            vst1q_u8(d + 2 * i, vqtbl2q_u8(t, idx));
        }
    });
}

}  // namespace

int VImgResizeNearestNV21(const VImage* src, VImage* dst) {
    if (src == nullptr || dst == nullptr) return V_ERR_NULL;
    const int32_t sw = W(src), sh = H(src), dw = W(dst), dh = H(dst);
    if (dw < 1 || dh < 1) return V_ERR_PARAM;
    if (src->format != kVIFormatNV21 || dst->format != kVIFormatNV21) return V_ERR_FORMAT;
    // An empty source has nothing to sample.
    if (sw < 1 || sh < 1) return V_ERR_PARAM;
    // One block holds two tables of dw 16-bit entries, cols and then pairs, so freeing cols
    // releases both.
    uint16_t* cols = static_cast<uint16_t*>(malloc(4 * static_cast<size_t>(dw)));
    if (cols == nullptr) {
        VLOG_ALLOC(2 * static_cast<int64_t>(dw));
        return V_ERR_NOMEM;
    }
    uint16_t* pairs = cols + dw;
    const float sx = static_cast<float>(sw) / static_cast<float>(dw);
    const float sy = static_cast<float>(sh) / static_cast<float>(dh);
    for (int32_t x = 0; x < dw; ++x) {
        const int32_t c = static_cast<int32_t>(static_cast<float>(x) * sx);
        // For 6 columns to 4 the scale is 1.5 and the table is 0, 1, 3, 4.
        cols[x] = static_cast<uint16_t>(c >= sw ? sw - 1 : c);
    }
    const int32_t srcPairs = sw / 2;
    for (int32_t i = 0; i < dw / 2; ++i) {
        const int32_t c = static_cast<int32_t>(static_cast<float>(i) * sx);
        // Chroma reuses the luma scale, so an odd source width can overshoot: 5 to 12 puts i = 5
        // at 2.08, clamped to pair 1 of 2. With srcPairs at 0 the entries wrap to 65535, and the
        // check before the chroma loop keeps them unused.
        pairs[i] = static_cast<uint16_t>(c >= srcPairs ? srcPairs - 1 : c);
    }
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    // No source row is -1, so the first row is always gathered and the copy from the row above
    // never reaches before the plane.
    int32_t prev = -1;
    for (int32_t y = 0; y < dh; ++y) {
        const int32_t r = std::min(sh - 1, static_cast<int32_t>(sy * static_cast<float>(y)));
        uint8_t* d = rowp(dst->data[0], dst->stride[0], y);
        // Source rows never decrease with y, so repeats are adjacent: 2 rows to 4 gives 0, 0, 1,
        // 1, and the second and fourth are plain copies.
        if (r == prev) {
            memcpy(d, d - dst->stride[0], static_cast<size_t>(dw));
        } else {
            const uint8_t* s = rowp(src->data[0], src->stride[0], r);
            if (neon && dw >= 8) {
                gatherRow_NEON(s, sw, cols, d, dw);
            } else {
                gatherRow_C(s, cols, d, dw);
            }
        }
        prev = r;
    }
    // A source without a chroma pair or row has no chroma to sample.
    const int32_t srcRows = sh / 2;
    // When this fails the destination chroma plane is not written, and the call still returns
    // V_OK.
    if (srcPairs >= 1 && srcRows >= 1) {
        // Without this reset, the last luma row number could match the first chroma row and
        // trigger a copy from before the chroma plane.
        prev = -1;
        for (int32_t j = 0; j < dh / 2; ++j) {
            const int32_t r = std::min(srcRows - 1, static_cast<int32_t>(sy * static_cast<float>(j)));
            uint8_t* d = rowp(dst->data[1], dst->stride[1], j);
            if (r == prev) {
                // Halving first drops the odd column: a width of 7 copies 6 bytes, or 3 whole
                // pairs.
                memcpy(d, d - dst->stride[1], 2 * static_cast<size_t>(dw / 2));
            } else {
                const uint8_t* s = rowp(src->data[1], src->stride[1], r);
                if (neon && dw / 2 >= 8) {
                    gatherPairs_NEON(s, srcPairs, pairs, d, dw / 2);
                } else {
                    gatherPairs_C(s, pairs, d, dw / 2);
                }
            }
            prev = r;
        }
    }
    free(cols);
    return V_OK;
}

int VImgResize(void* mem, const VImage* src, VImage* dst, int32_t mode) {
    (void)mem;
    if (src == nullptr || dst == nullptr) return V_ERR_NULL;
    // No format conversion happens here. Support also depends on the mode: B8G8R8A8 is accepted
    // only by mode 1, YUV and YV12 only by mode 0.
    if (src->format != dst->format) return V_ERR_FORMAT;
    const int32_t sw = W(src), sh = H(src), dw = W(dst), dh = H(dst);
    if (mode == 1) {
        switch (src->format) {
            case kVIFormatB8G8R8:
            case kVIFormatR8G8B8:
            case kVIFormatB8G8R8A8:
                if (sw < 1 || sh < 1) return V_ERR_PARAM;
                // An empty destination counts as success with nothing written, unlike nearest
                // NV21, which returns V_ERR_PARAM for it.
                if (dw >= 1 && dh >= 1) bilinearPacked(src, dst, src->format == kVIFormatB8G8R8A8 ? 4 : 3);
                return V_OK;
            case kVIFormatNV21:
                return fbtk::moxResizeNV21_neon(src, dst);
            default:
                return V_ERR_PARAM;
        }
    }
    if (mode != 0) return V_ERR_PARAM;
    switch (src->format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            if (sw < 1 || sh < 1) return V_ERR_PARAM;
            nearestPlane(src->data[0], src->stride[0], sw, sh, dst->data[0], dst->stride[0], dw, dh, 3);
            return V_OK;
        case kVIFormatNV21:
            return VImgResizeNearestNV21(src, dst);
        case kVIFormatYUV:
            if (sw < 1 || sh < 1) return V_ERR_PARAM;
            // All three planes are sampled at full image size, as chroma is not subsampled in this
            // format.
            for (int p = 0; p < 3; ++p) {
                nearestPlane(src->data[p], src->stride[p], sw, sh, dst->data[p], dst->stride[p], dw, dh, 1);
            }
            return V_OK;
        case kVIFormatYV12:
            if (sw < 1 || sh < 1) return V_ERR_PARAM;
            nearestPlane(src->data[0], src->stride[0], sw, sh, dst->data[0], dst->stride[0], dw, dh, 1);
            for (int p = 1; p < 3; ++p) {
                // Chroma planes are half size in both directions, rounded down, so a 5 x 5 image
                // has 2 x 2 chroma samples per plane.
                nearestPlane(src->data[p], src->stride[p], sw / 2, sh / 2, dst->data[p], dst->stride[p], dw / 2,
                             dh / 2, 1);
            }
            return V_OK;
        default:
            return V_ERR_PARAM;
    }
}
