// Mask resize: nearest, bilinear with exact 2x/4x paths, integer box reduction and 3x3 mean;
// and the integral image shared with the guided box smoothing.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "facebeauty/moxresize_neon.h"
#include "facebeauty/vmask.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "vrow_blocks.h"

namespace {

// Fills a destination byte mask from a source mask by one of four sampling rules, chosen by mode
// in VMaskResize after its range and size checks. Bilinear requests whose two axes share an exact
// factor of 2 or 4 go to fixed-ratio kernels, the others to a float path that keeps two
// horizontally resampled rows between output rows. The box rule first builds a summed table with
// VMaskIntegral, so each mean takes four reads whatever the box size. Where a kernel has scalar
// and vector forms here, both give the same bytes and the CPU flag and row width pick one.
inline const uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }
inline uint8_t* rowOf(VMask* m, int64_t y) { return m->data + y * m->pitch; }
inline uint8_t avg2(uint32_t p, uint32_t q) { return static_cast<uint8_t>((p + q + 1) >> 1); }

// Each gap between neighbours yields two samples near 3:1 and 1:3, made by averaging twice; the
// outer samples repeat the borders. Both averages round halves up, so the result can exceed a
// single rounding: neighbours 0 and 1 give m = 1, then 1 and 1, where 0.25 alone would round to 0.
// Needs n >= 1.
void up2Row(const uint8_t* R, int32_t n, uint8_t* out) {
    out[0] = R[0];
    out[2 * n - 1] = R[n - 1];
    for (int32_t i = 0; i + 1 < n; ++i) {
        const uint8_t m = avg2(R[i], R[i + 1]);
        out[2 * i + 1] = avg2(m, R[i]);
        out[2 * i + 2] = avg2(m, R[i + 1]);
    }
}

// Rows 0, 1, h - 2 and h - 1 of the 4x rule: ((7 - 2p) R[i] + (1 + 2p) R[i + 1] + 4) >> 3.
void up4EdgeRow_C(const uint8_t* R, int32_t sw, uint8_t* o) {
    const int32_t w = 4 * sw;
    o[0] = o[1] = R[0];
    o[w - 2] = o[w - 1] = R[sw - 1];
    // Gap i fills outputs 4i + 2 to 4i + 5, at 1/8, 3/8, 5/8 and 7/8 of the way. Neighbours 0 and
    // 80 give 10, 30, 50 and 70.
    for (int32_t i = 0; i + 1 < sw; ++i) {
        for (int32_t p = 0; p < 4; ++p) {
            o[2 + 4 * i + p] = static_cast<uint8_t>(((7 - 2 * p) * R[i] + (1 + 2 * p) * R[i + 1] + 4) >> 3);
        }
    }
}

// Interior columns of the four rows between source rows A and B, one rounding of V / 64.
void up4MiddleRows_C(const uint8_t* A, const uint8_t* B, int32_t sw, uint8_t* const o[4]) {
    for (int32_t q = 0; q < 4; ++q) {
        const int32_t wa = 7 - 2 * q, wb = 1 + 2 * q;
        uint8_t* out = o[q];  // held apart: byte stores could otherwise alias the row table
        for (int32_t i = 0; i + 1 < sw; ++i) {
            for (int32_t p = 0; p < 4; ++p) {
                const int32_t c0 = 7 - 2 * p, c1 = 1 + 2 * p;
                // Each weight pair sums to 8, so V is at most 64 * 255 = 16320, which also fits
                // the 16-bit lanes of the vector form.
                const int32_t V = wa * (c0 * A[i] + c1 * A[i + 1]) + wb * (c0 * B[i] + c1 * B[i + 1]);
                out[2 + 4 * i + p] = static_cast<uint8_t>((V + 32) >> 6);
            }
        }
    }
}

// Unrounded horizontal phases (7 - 2p) a + (1 + 2p) b of 8 gaps (at most 2040).
inline void up4Phases(uint8x8_t a, uint8x8_t b, uint16x8_t h[4]) {
    for (int p = 0; p < 4; ++p) {
        h[p] = vmlal_u8(vmull_u8(a, vdup_n_u8(static_cast<uint8_t>(7 - 2 * p))), b,
                        vdup_n_u8(static_cast<uint8_t>(1 + 2 * p)));
    }
}

// The vector bodies need blocks of 8 gaps: rows of at least 9 samples.
void up4EdgeRow_NEON(const uint8_t* R, int32_t sw, uint8_t* o) {
    const int32_t w = 4 * sw;
    o[0] = o[1] = R[0];
    o[w - 2] = o[w - 1] = R[sw - 1];
    // The last block starts at sw - 9, so it reads no further than R[sw - 1] and writes no further
    // than o[w - 3], clear of the border columns set above.
    fbtk::forBlocks8(sw - 1, [&](int32_t i) {
        uint16x8_t h[4];
        up4Phases(vld1_u8(R + i), vld1_u8(R + i + 1), h);
        uint8x8x4_t r;
        for (int p = 0; p < 4; ++p) r.val[p] = vrshrn_n_u16(h[p], 3);
        fbtk::store4x8(o + 2 + 4 * i, r);
    });
}

void up4MiddleRows_NEON(const uint8_t* A, const uint8_t* B, int32_t sw, uint8_t* const o[4]) {
    fbtk::forBlocks8(sw - 1, [&](int32_t i) {
        uint16x8_t ha[4], hb[4];
        up4Phases(vld1_u8(A + i), vld1_u8(A + i + 1), ha);
        up4Phases(vld1_u8(B + i), vld1_u8(B + i + 1), hb);
        for (int32_t q = 0; q < 4; ++q) {
            const uint16_t wa = static_cast<uint16_t>(7 - 2 * q), wb = static_cast<uint16_t>(1 + 2 * q);
            uint8x8x4_t r;
            for (int p = 0; p < 4; ++p) r.val[p] = vrshrn_n_u16(vmlaq_n_u16(vmulq_n_u16(ha[p], wa), hb[p], wb), 6);
            fbtk::store4x8(o[q] + 2 + 4 * i, r);
        }
    });
}

void up4Mask(const VMask* s, VMask* d) {
    const int32_t sw = s->width, sh = s->height, w = d->width, h = d->height;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && sw >= 9;
    auto edgeRow = neon ? up4EdgeRow_NEON : up4EdgeRow_C;
    auto middle = neon ? up4MiddleRows_NEON : up4MiddleRows_C;
    // The two outermost output rows on each side lie beyond the centre of the nearest source row,
    // so they are resampled only horizontally. With sh == 1 these four calls fill the whole output
    // and the loop below does not run.
    edgeRow(rowOf(s, 0), sw, rowOf(d, 0));
    edgeRow(rowOf(s, 0), sw, rowOf(d, 1));
    edgeRow(rowOf(s, sh - 1), sw, rowOf(d, h - 2));
    edgeRow(rowOf(s, sh - 1), sw, rowOf(d, h - 1));
    for (int32_t k = 0; k + 1 < sh; ++k) {
        const uint8_t* A = rowOf(s, k);
        const uint8_t* B = rowOf(s, k + 1);
        uint8_t* o[4];
        for (int32_t q = 0; q < 4; ++q) {
            // Pair k owns output rows 4k + 2 to 4k + 5; the last pair, k = sh - 2, ends at h - 3,
            // just above the edge rows.
            o[q] = rowOf(d, 4 * k + 2 + q);
            const int32_t wa = 7 - 2 * q, wb = 1 + 2 * q;
            // The two border columns on each side have no horizontal pair, so they blend A and B
            // vertically in eighths. The middle kernels leave them unwritten.
            o[q][0] = o[q][1] = static_cast<uint8_t>((wa * A[0] + wb * B[0] + 4) >> 3);
            o[q][w - 2] = o[q][w - 1] = static_cast<uint8_t>((wa * A[sw - 1] + wb * B[sw - 1] + 4) >> 3);
        }
        middle(A, B, sw, o);
    }
}

// Rounded mean of the central 2x2 pixels of each 4x4 block, one output row.
void down4Row_C(const uint8_t* a, const uint8_t* b, uint8_t* o, int32_t n) {
    for (int32_t x = 0; x < n; ++x) {
        const int32_t c = 4 * x + 1;
        o[x] = static_cast<uint8_t>((a[c] + a[c + 1] + b[c] + b[c + 1] + 2) >> 2);
    }
}

// Whole blocks of 8 outputs; n >= 8.
void down4Row_NEON(const uint8_t* a, const uint8_t* b, uint8_t* o, int32_t n) {
    // When n is not a multiple of 8 the last block overlaps the one before: n = 10 runs blocks at
    // 0 and 2, and the shared outputs are rewritten with equal values.
    fbtk::forBlocks8(n, [&](int32_t x) {
        const uint8x8x4_t ra = fbtk::load4x8(a + 4 * x), rb = fbtk::load4x8(b + 4 * x);
        const uint16x8_t s = vaddq_u16(vaddl_u8(ra.val[1], ra.val[2]), vaddl_u8(rb.val[1], rb.val[2]));
        vst1_u8(o + x, vrshrn_n_u16(s, 2));
    });
}

void down4Mask(const VMask* s, VMask* d) {
    if (s->height < 4) return;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && d->width >= 8;
    for (int32_t y = 0; y < d->height; ++y) {
        const uint8_t* a = rowOf(s, 4 * y + 1);
        const uint8_t* b = rowOf(s, 4 * y + 2);
        if (neon) {
            down4Row_NEON(a, b, rowOf(d, y), d->width);
        } else {
            down4Row_C(a, b, rowOf(d, y), d->width);
        }
    }
}

// Pixel-centre sample positions of one axis.
struct Axis {
    int32_t i0, i1;
    float w;
};
// Maps output index d of m onto n source samples: i0 and i1 are the two neighbours and w is the
// weight of i1. For n = 3, m = 2, d = 0 gives f = 0.75, so i0 = 0, i1 = 1, w = 0.25. Before the
// first centre f - 0.5 is negative, but there i0 and i1 are both 0 and the weight has no effect.
Axis centreAxis(int32_t d, int32_t n, int32_t m) {
    const float f = (static_cast<float>(n) / static_cast<float>(m)) * (static_cast<float>(d) + 0.5f);
    const int32_t i0 = static_cast<int32_t>(std::max(f - 0.5f, 0.0f));
    const int32_t i1 = static_cast<int32_t>(std::min(f + 0.5f, static_cast<float>(n - 1)));
    return {i0, i1, std::fabs(f - 0.5f - static_cast<float>(i0))};
}

// Handles the remaining ratios, including different ones per axis. Scratch comes from the C heap
// because no memory handle reaches this point; if an allocation fails, the others are released and
// the destination is untouched.
int bilinearGeneral(const VMask* s, VMask* d) {
    const int32_t sw = s->width, sh = s->height, w = d->width, h = d->height;
    float* wx = static_cast<float*>(malloc(4 * static_cast<size_t>(w)));
    float* top = static_cast<float*>(malloc(4 * static_cast<size_t>(w)));
    float* bottom = static_cast<float*>(malloc(4 * static_cast<size_t>(w)));
    // Holds two 16-bit column indices per output column, left then right, hence 4 bytes each.
    uint16_t* xs = static_cast<uint16_t*>(malloc(4 * static_cast<size_t>(w)));
    if (wx == nullptr || top == nullptr || bottom == nullptr || xs == nullptr) {
        free(wx);
        free(top);
        free(bottom);
        free(xs);
        return V_ERR_REFUSED;
    }
    for (int32_t x = 0; x < w; ++x) {
        const Axis a = centreAxis(x, sw, w);
        xs[2 * x] = static_cast<uint16_t>(a.i0);
        xs[2 * x + 1] = static_cast<uint16_t>(a.i1);
        wx[x] = a.w;
    }
    auto horiz = [&](int32_t r, float* out) {
        const uint8_t* R = rowOf(s, r);
        for (int32_t x = 0; x < w; ++x) {
            const float a = R[xs[2 * x]], b = R[xs[2 * x + 1]];
            out[x] = fmaf(wx[x], b - a, a);
        }
    };
    // These name the source rows held in top and bottom; -1 matches no row, so the first output
    // row computes both.
    int32_t topRow = -1, bottomRow = -1;
    const int32_t blockEnd = w & ~7;
    auto makeRow = [&](int32_t y) {
        const Axis a = centreAxis(y, sh, h);
        if (a.i0 != topRow || a.i1 != bottomRow) {
            // Moving down by one source row makes the old bottom the new top, so swapping the
            // pointers saves one horizontal pass. The swap must come before bottom is overwritten
            // with row i1.
            if (a.i0 == bottomRow) {
                std::swap(top, bottom);
                topRow = bottomRow;
            } else if (a.i0 != topRow) {
                horiz(a.i0, top);
                topRow = a.i0;
            }
            horiz(a.i1, bottom);
            bottomRow = a.i1;
        }
        const float wy = a.w;
        uint8_t* o = rowOf(d, y);
        for (int32_t x = 0; x < blockEnd; ++x) {
            const float v = (top[x] + 0.5f) + wy * (bottom[x] - top[x]);
            o[x] = static_cast<uint8_t>(std::min(std::max(static_cast<int32_t>(v), 0), 255));
        }
        // The last w % 8 columns use a differently arranged blend. Float rounding can make the two
        // forms disagree, so moving blockEnd may change output bytes.
        for (int32_t x = blockEnd; x < w; ++x) {
            o[x] = static_cast<uint8_t>(static_cast<int32_t>(bottom[x] * wy + (1.0f - wy) * top[x] + 0.5f));
        }
    };
    // Rows are computed in pairs, and an odd last row copies the one before it: h = 5 computes
    // rows 0 to 3 and row 4 repeats row 3.
    for (int32_t y = 0; y < h - 1; y += 2) {
        makeRow(y);
        makeRow(y + 1);
    }
    if (h == 1) {
        // A single row has no row above to repeat: compute it.
        makeRow(0);
    } else if (h & 1) {
        memcpy(rowOf(d, h - 1), rowOf(d, h - 2), static_cast<size_t>(w));
    }
    free(wx);
    free(top);
    free(bottom);
    free(xs);
    return V_OK;
}

int bilinear(const VMask* s, VMask* d) {
    const int32_t sw = s->width, sh = s->height, w = d->width, h = d->height;
    // Both axes must match the same factor; twice the width with four times the height falls
    // through to the general path.
    if (w == 2 * sw && h == 2 * sh) {
        fbtk::resizeUp2Plane(s->data, s->pitch, sw, sh, d->data, d->pitch);
        if (sh == 1) up2Row(s->data, sw, d->data);
        return V_OK;
    }
    if (w == 4 * sw && h == 4 * sh) {
        up4Mask(s, d);
        return V_OK;
    }
    if (sw == 2 * w && sh == 2 * h) {
        fbtk::resizeDown2Plane(s->data, s->pitch, sw, sh, d->data, d->pitch);
        return V_OK;
    }
    if (sw == 4 * w && sh == 4 * h) {
        down4Mask(s, d);
        return V_OK;
    }
    return bilinearGeneral(s, d);
}

// Needs the source at least twice as wide as the output by integer division: 5 to 2 passes, 5 to 3
// is refused. A table beyond the allocator's size limit ends in V_ERR_NOMEM, like a failed
// allocation.
int boxReduce(void* mem, const VMask* s, VMask* d) {
    const int32_t sw = s->width, sh = s->height, w = d->width, h = d->height;
    if (w < 1 || sw / w < 2) return V_ERR_UNSUPPORTED;
    const int64_t count = static_cast<int64_t>(sw + 1) * (sh + 1);
    uint32_t* sums = count >= 1 ? static_cast<uint32_t*>(VMemAlloc(mem, 4 * count)) : nullptr;
    if (sums == nullptr) {
        VLOG_ALLOC(count);
        return V_ERR_NOMEM;
    }
    const int32_t stride = sw + 1;
    VMaskIntegral(s, sums, stride);
    // The horizontal ratio drives both axes, so vertical boxes also step by k.
    const float k = static_cast<float>(sw) / static_cast<float>(w);
    const float half = static_cast<float>(static_cast<int32_t>(k + 2.0f) >> 1);
    // Gives the half-open range from i * k - half to i * k + half, clamped to 0..n. With k = 4,
    // half is 3, so index 0 covers 0..3 and index 1 covers 1..7; neighbouring boxes overlap.
    auto span = [&](int32_t i, int32_t n, int32_t* a, int32_t* b) {
        const float fi = static_cast<float>(i);
        *a = static_cast<int32_t>(std::min(std::max(fmaf(fi, k, -half), 0.0f), static_cast<float>(n)));
        *b = static_cast<int32_t>(std::min(std::max(fmaf(fi, k, half), 0.0f), static_cast<float>(n)));
    };
    for (int32_t y = 0; y < h; ++y) {
        int32_t y0, y1;
        span(y, sh, &y0, &y1);
        uint8_t* o = rowOf(d, y);
        const uint32_t* r0 = sums + static_cast<int64_t>(y0) * stride;
        const uint32_t* r1 = sums + static_cast<int64_t>(y1) * stride;
        for (int32_t x = 0; x < w; ++x) {
            int32_t x0, x1;
            span(x, sw, &x0, &x1);
            const int64_t area = static_cast<int64_t>(x1 - x0) * (y1 - y0);
            // Unsigned wraparound cancels in these differences, so table entries may overflow as
            // long as the sum of one box fits 32 bits.
            const uint32_t sum = r1[x1] - r1[x0] - r0[x1] + r0[x0];
            // A box clamped wholly past the source has no area and yields 0; otherwise the mean is
            // truncated, not rounded.
            const int64_t v = area == 0 ? 0 : sum / area;
            o[x] = static_cast<uint8_t>(std::min<int64_t>(v, 255));
        }
    }
    VMemFree(mem, sums);
    return V_OK;
}

// Averages the 3x3 neighbourhood of the truncated source position. As in boxReduce, the width
// ratio serves both axes. Clamped neighbour indices make border samples count more than once.
void mean3(const VMask* s, VMask* d) {
    const int32_t sw = s->width, sh = s->height, w = d->width, h = d->height;
    const float k = static_cast<float>(sw) / static_cast<float>(w);
    for (int32_t y = 0; y < h; ++y) {
        const int32_t r = static_cast<int32_t>(std::min(std::max(k * static_cast<float>(y), 0.0f), static_cast<float>(sh - 1)));
        const uint8_t* rows[3] = {rowOf(s, std::max(r - 1, 0)), rowOf(s, r), rowOf(s, std::min(r + 1, sh - 1))};
        uint8_t* o = rowOf(d, y);
        for (int32_t x = 0; x < w; ++x) {
            const int32_t c =
                static_cast<int32_t>(std::min(std::max(k * static_cast<float>(x), 0.0f), static_cast<float>(sw - 1)));
            const int32_t cs[3] = {std::max(c - 1, 0), c, std::min(c + 1, sw - 1)};
            uint32_t sum = 0;
            for (const uint8_t* R : rows) sum += R[cs[0]] + R[cs[1]] + R[cs[2]];
            // Multiplying by 58255 and shifting by 19 equals division by 9, rounded down, for sums
            // up to 9 * 255 = 2295, and the product stays within 32 bits. A sum of 17 gives 1.
            o[x] = static_cast<uint8_t>((sum * 58255u) >> 19);
        }
    }
}

// Truncates the scaled index, so reducing 5 columns to 3 reads columns 0, 1 and 3. The upper
// clamps keep a float product that rounds up inside the source.
void nearest(const VMask* s, VMask* d) {
    const float sx = static_cast<float>(s->width) / static_cast<float>(d->width);
    const float sy = static_cast<float>(s->height) / static_cast<float>(d->height);
    for (int32_t y = 0; y < d->height; ++y) {
        const uint8_t* R = rowOf(s, std::min(static_cast<int32_t>(sy * static_cast<float>(y)), s->height - 1));
        uint8_t* o = rowOf(d, y);
        for (int32_t x = 0; x < d->width; ++x) {
            o[x] = R[std::min(static_cast<int32_t>(sx * static_cast<float>(x)), s->width - 1)];
        }
    }
}

}  // namespace

// Entry (x, y) holds the sum of the pixels left of x and above y, so the table needs h + 1 rows
// and a stride of at least w + 1. The pixel rows 1 2 and 3 4 give table rows 0 0 0, 0 1 3 and 0 4
// 10.
int VMaskIntegral(const VMask* src, uint32_t* sums, int32_t stride) {
    const int32_t w = src->width, h = src->height;
    memset(sums, 0, static_cast<size_t>(w + 1) * sizeof(uint32_t));
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* R = rowOf(src, y);
        const uint32_t* above = sums + static_cast<int64_t>(y) * stride;
        uint32_t* cur = sums + static_cast<int64_t>(y + 1) * stride;
        cur[0] = 0;
        uint32_t run = 0;
        for (int32_t x = 0; x < w; ++x) {
            run += R[x];
            cur[x + 1] = above[x + 1] + run;
        }
    }
    return V_OK;
}

int VMaskResize(void* mem, const VMask* src, VMask* dst, int32_t mode) {
    if (mode < 0 || mode > 3) return V_ERR_PARAM;
    // The box rule leaves before the size checks below because it applies its own: an output width
    // below 1 is V_ERR_UNSUPPORTED here, not V_OK.
    if (mode == 2) return boxReduce(mem, src, dst);
    // An empty destination succeeds even when the source is empty too, so this test must precede
    // the next one.
    if (dst->height < 1 || dst->width < 1) return V_OK;
    // An empty source has nothing to sample.
    if (src->width < 1 || src->height < 1) return V_ERR_PARAM;
    switch (mode) {
        case 0:
            nearest(src, dst);
            return V_OK;
        case 1:
            return bilinear(src, dst);
        default:
            mean3(src, dst);
            return V_OK;
    }
}
