// Block-wise non-local means over one pyramid level: every offset of the window, or 15 offsets
// along the direction of the best match.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "facebeauty/varm_estimate.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "skin_soften/vsoften_band.h"

namespace {

// The 64-bit row index makes the product with the pitch 64-bit too, so large planes do not
// overflow it.
inline uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }

// The pixels around one block: the 8 x 8 patch and its shifts by up to the radius.
struct Window {
    // Row-major copy filled by nlFilter for each block. Its side is 8 + 2 * radius, so the 8 x 8
    // patch shifted by up to the radius in either axis still lies inside it.
    const uint8_t* px;  // side x side bytes
    int32_t side;
    int32_t radius;
    // Equals (8 - step) / 2: 0 for 8-pixel blocks, 2 for 4-pixel blocks, whose patch then reaches
    // 2 pixels beyond the block on each side.
    int32_t c;     // patch start above and left of the block
    int32_t step;  // block side
    bool neon;

    const uint8_t* at(int32_t row, int32_t col) const { return px + row * side + col; }

    // Sum of absolute differences of the patch and the patch shifted by (dy, dx).
    uint32_t distance(int32_t dy, int32_t dx) const {
        const uint8_t* a = at(radius, radius);
        const uint8_t* b = at(radius + dy, radius + dx);
        if (neon) {
            // Sixteen-bit lanes are enough: a lane adds eight differences, at most 8 * 255 = 2040,
            // and the whole patch gives at most 64 * 255 = 16320. The plain loop below returns the
            // same sum.
            uint16x8_t acc = vabdl_u8(vld1_u8(a), vld1_u8(b));
            for (int32_t i = 1; i < 8; ++i) acc = vaddq_u16(acc, vabdl_u8(vld1_u8(a + i * side), vld1_u8(b + i * side)));
            return vaddvq_u32(vpaddlq_u16(acc));
        }
        uint32_t d = 0;
        for (int32_t i = 0; i < 8; ++i) {
            for (int32_t j = 0; j < 8; ++j) d += static_cast<uint32_t>(std::abs(a[i * side + j] - b[i * side + j]));
        }
        return d;
    }

    // acc = sum over the offsets of w x (the block shifted by the offset).
    void accumulate(const int8_t* dy, const int8_t* dx, const uint16_t* w, int32_t n, uint32_t* acc) const {
        // Row and column of the unshifted block in the window. Offsets within the radius keep the
        // reads inside, because c + step is at most 8.
        const int32_t o = radius + c;
        if (neon && step == 8) {
            // Goes row by row with the offsets innermost, so the sums of one row stay in two
            // registers and are stored once. That store also overwrites old contents of acc, which
            // is why this path does no clearing. Weights are at most 64, so even the 14641 offsets
            // of radius 60 sum to under 2^28 per pixel.
            for (int32_t i = 0; i < 8; ++i) {
                uint32x4_t lo = vdupq_n_u32(0), hi = vdupq_n_u32(0);
                for (int32_t k = 0; k < n; ++k) {
                    const uint16x8_t v = vmovl_u8(vld1_u8(at(o + dy[k] + i, o + dx[k])));
                    lo = vmlal_n_u16(lo, vget_low_u16(v), w[k]);
                    hi = vmlal_n_u16(hi, vget_high_u16(v), w[k]);
                }
                vst1q_u32(acc + i * 8, lo);
                vst1q_u32(acc + i * 8 + 4, hi);
            }
            return;
        }
        // This path adds to memory once per offset, and the caller reuses acc from block to block,
        // so it must start at zero.
        for (int32_t i = 0; i < step * step; ++i) acc[i] = 0;
        for (int32_t k = 0; k < n; ++k) {
            const uint8_t* b = at(o + dy[k], o + dx[k]);
            for (int32_t i = 0; i < step; ++i) {
                for (int32_t j = 0; j < step; ++j) acc[i * step + j] += w[k] * static_cast<uint32_t>(b[i * side + j]);
            }
        }
    }
};

// The offsets whose patches are close enough, with their weights.
struct Search {
    // Both references are borrowed from nlFilter, as are the three arrays below. The arrays have
    // room for (2 * radius + 1)^2 + 16 entries and add() does not check it, so a new search
    // pattern has to stay within that count.
    const Window& win;
    const uint8_t* table;
    uint32_t weight;
    int8_t* dy;
    int8_t* dx;
    uint16_t* w;
    int32_t n = 0;
    // Sum of the kept weights, the divisor of the average. The zero offset has distance 0 and
    // weight 64, and both searches visit it, so the total is at least 64.
    uint32_t total = 0;

    // Keeps the offset when its patch is close enough; returns its distance.
    uint32_t add(int32_t oy, int32_t ox) {
        const uint32_t d = oy == 0 && ox == 0 ? 0 : win.distance(oy, ox);
        // Widened to 64 bits because the distance reaches 16320 and weight may be any non-negative
        // int.
        const uint64_t scaled = static_cast<uint64_t>(d) * weight;
        // A larger weight parameter makes the search stricter. With weight 40, a distance of 640
        // gives 25600, table index 100 and weight 13; a distance of 1639 gives 65560 and is
        // dropped. The limit also keeps the index at 255 or below.
        if (scaled < 65536) {
            const uint32_t wt = table[scaled >> 8];
            total += wt;
            dy[n] = static_cast<int8_t>(oy);
            dx[n] = static_cast<int8_t>(ox);
            w[n] = static_cast<uint16_t>(wt);
            ++n;
        }
        return d;
    }
};

void fullSearch(Search& s, int32_t r) {
    for (int32_t dy = -r; dy <= r; ++dy) {
        for (int32_t dx = -r; dx <= r; ++dx) s.add(dy, dx);
    }
}

// Radius 3: the nine offsets of ring 1, then three offsets on each of rings 2 and 3 in the
// direction of the best match so far.
void directionalSearch(Search& s, int32_t step) {
    // Distance from which a match no longer gives a direction: 16320 for step 8, 4080 for step 4.
    // The distance itself covers 64 pixels for both steps.
    const uint32_t limit = static_cast<uint32_t>(step * step * 255);
    int32_t bx = 0, by = 0;
    uint32_t best = limit;
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dx = -1; dx <= 1; ++dx) {
            const uint32_t d = s.add(dy, dx);
            // The centre is added to the average but cannot win, since its distance of 0 would
            // beat every neighbour. The comparison is strict, so on a tie the offset visited first
            // keeps the lead. An offset too distant to be kept can still set the direction.
            if ((dy != 0 || dx != 0) && d < best) {
                best = d;
                bx = dx;
                by = dy;
            }
        }
    }
    if (best >= limit) return;  // no direction to follow
    for (int32_t ring = 1; ring <= 2; ++ring) {
        const int32_t sx = bx < 1 ? -1 : 1, sy = by < 1 ? -1 : 1;
        int32_t off[3][2];  // dx, dy
        // Diagonal match: continue to the outer corner and its two neighbours. From (1, 1) as dx,
        // dy the candidates are (2, 2), (1, 2) and (2, 1).
        if (std::abs(bx) == std::abs(by)) {
            const int32_t o[3][2] = {{bx + sx, by + sy}, {bx, by + sy}, {bx + sx, by}};
            memcpy(off, o, sizeof(off));
        } else if (std::abs(by) == ring) {
            const int32_t o[3][2] = {{bx - 1, by + sy}, {bx, by + sy}, {bx + 1, by + sy}};
            memcpy(off, o, sizeof(off));
        } else {
            const int32_t o[3][2] = {{bx + sx, by - 1}, {bx + sx, by}, {bx + sx, by + 1}};
            memcpy(off, o, sizeof(off));
        }
        // The next ring starts from the best of these three, even if the previous ring held a
        // closer match.
        uint32_t ringBest = limit;
        int32_t nx = bx, ny = by;
        for (const auto& o : off) {
            const uint32_t d = s.add(o[1], o[0]);
            if (d < ringBest) {
                ringBest = d;
                nx = o[0];
                ny = o[1];
            }
        }
        bx = nx;
        by = ny;
    }
}

// Filters blocks of the level into a separate plane, then copies the result back. R is the valid
// rectangle as left, top, right, bottom; of P only the top and bottom padding and of A only the
// top row are read. The allocations are released on every path after they are made, and the level
// stays unchanged when an error is returned.
int nlFilter(const char* name, bool directional, void* mem, VMask* level, const int32_t* R, const int32_t* P,
             const int32_t* A, const VMask* mask, int32_t step, int32_t radius, int32_t weight, int32_t detailLevel) {
    if (level == nullptr || level->data == nullptr || R == nullptr || P == nullptr || A == nullptr) return V_ERR_NULL;
    if ((step != 4 && step != 8) || radius < 0 || radius > 60 || weight < 0) return V_ERR_PARAM;
    const int32_t c = (8 - step) / 2;
    const int32_t W = level->width, H = level->height;
    // Windows of blocks that start inside R must fit in the level. Padding rows are not covered by
    // this test, which is why the window copy below can clamp.
    if (R[1] - (radius + c) < 0 || R[0] - (radius + c) < 0 || R[2] + radius - c + 7 >= W ||
        R[3] + radius - c + 7 >= H) {
        return V_ERR_PARAM;
    }
    // At 100 the kept detail would be 256 of 256, which reproduces the input, so the work is
    // skipped.
    if (detailLevel > 99) return V_OK;
    uint8_t* table = static_cast<uint8_t*>(VMemAlloc(mem, 256));
    if (table == nullptr) {
        VLOG_ALLOC(256);
        return V_ERR_NOMEM;
    }
    // Falls from 64 at index 0 to 1 at index 255, so a kept offset has a weight of at least 1.
    for (int32_t k = 0; k < 256; ++k) table[k] = static_cast<uint8_t>(64.0 * std::exp(-k / 64.0) + 0.5);
    const bool useMask = mask != nullptr && mask->data != nullptr && mask->width > 0 && mask->height > 0;
    int32_t s = 8;
    if (useMask) {
        // Width ratio in 1/256 units, rounded to a power of two so that coordinates map with a
        // shift. A 540-wide mask over 1080 columns gives 128 and s = 7, which sends column 101 to
        // 50.
        const int64_t ratio = static_cast<int64_t>(mask->width) * 256 / std::max(R[2] - R[0], 1);
        s = ratio >= 1 ? static_cast<int32_t>(std::log2(static_cast<double>(ratio)) + 0.5) : 0;
    }
    VMask work{nullptr, 0, 0, 0};
    int res = VMaskCreate(mem, &work, W, H);
    const int32_t side = 8 + 2 * radius;
    const int64_t offsets = static_cast<int64_t>(2 * radius + 1) * (2 * radius + 1) + 16;
    // The kept offsets' 16-bit weights, their dy and dx bytes, then the window.
    uint8_t* px = res == V_OK ? static_cast<uint8_t*>(VMemAlloc(mem, static_cast<int64_t>(side) * side + 4 * offsets + 2))
                              : nullptr;
    if (res != V_OK || px == nullptr) {
        if (res == V_OK) res = V_ERR_NOMEM;
        VLOG_FAIL_NAME(name, res);
        VMaskFree(mem, &work);
        VMemFree(mem, table);
        return res;
    }
    // Largest filtered share, in 256ths. A detailLevel of 25 gives 192, so full mask coverage
    // leaves h = 64, a quarter of the original.
    const int32_t F = 256 - static_cast<int32_t>(256 * detailLevel / 100);
    // May be negative when the padding reaches above the level; the row loops then start at -y to
    // skip the rows that do not exist.
    const int32_t first = R[1] - std::max(P[1], 0);
    const int32_t last = R[3] + std::max(P[3], 0);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    uint8_t* winPx = px + 4 * offsets;
    const Window win{winPx, side, radius, c, step, neon};
    uint32_t acc[64];
    for (int32_t y = first; y < last; y += step) {
        const uint8_t* mrow = nullptr;
        if (useMask) {
            // Row R[1] of the level corresponds to row A[1] before scaling, and padding rows count
            // back from there. One mask value, taken at the block's top left corner, serves the
            // whole block.
            const int64_t my = (static_cast<int64_t>(A[1] - P[1] + y - first) << s) >> 8;
            mrow = rowOf(mask, std::min<int64_t>(std::max<int64_t>(my, 0), mask->height - 1));
        }
        for (int32_t x = R[0]; x < R[2]; x += step) {
            // Coverage used when there is no mask, about a quarter of full strength.
            int32_t m = 64;
            if (useMask) {
                const int64_t mx = (static_cast<int64_t>(x - R[0]) << s) >> 8;
                m = mrow[std::min<int64_t>(std::max<int64_t>(mx, 0), mask->width - 1)];
            }
            const int32_t rows = std::min(step, H - y), cols = std::min(step, W - x);
            // A mask value of 0 would give h = 256, the original pixels, so the search can be
            // skipped. The directional search reaches offsets of 3 and is run for that radius
            // alone; with another radius the level passes through unchanged.
            const bool pass = m == 0 || (directional && radius != 3);
            if (pass) {
                for (int32_t i = std::max(-y, 0); i < rows; ++i) {
                    // Passed blocks must still be written, because the final copy takes the whole
                    // region from work.
                    memcpy(rowOf(&work, y + i) + x, rowOf(level, y + i) + x, static_cast<size_t>(cols));
                }
                continue;
            }
            // The window, its coordinates clamped to the level.
            const int32_t oy = y - c - radius, ox = x - c - radius;
            const bool inside = oy >= 0 && ox >= 0 && oy + side <= H && ox + side <= W;
            for (int32_t i = 0; i < side; ++i) {
                const uint8_t* src = rowOf(level, std::min(std::max(oy + i, 0), H - 1));
                uint8_t* dst = winPx + i * side;
                if (inside) {
                    memcpy(dst, src + ox, side);
                } else {
                    for (int32_t j = 0; j < side; ++j) dst[j] = src[std::min(std::max(ox + j, 0), W - 1)];
                }
            }
            Search srch{win, table, static_cast<uint32_t>(weight), reinterpret_cast<int8_t*>(px + 2 * offsets),
                        reinterpret_cast<int8_t*>(px + 3 * offsets), reinterpret_cast<uint16_t*>(px)};
            if (directional) {
                directionalSearch(srch, step);
            } else {
                fullSearch(srch, radius);
            }
            win.accumulate(srch.dy, srch.dx, srch.w, srch.n, acc);
            const float t = static_cast<float>(srch.total);
            const float est = fbtk::armRecipEstimate(t);
            // Approximates 1 / total by an estimate and one correction step. Both pixel paths
            // below use this one value with the same truncation and rounding, so they agree.
            const float recip = est * fbtk::armRecipStep(t, est);
            // Share of the original pixel in 256ths. With F = 192, a mask value of 64 gives 256 -
            // 48 = 208.
            const int32_t h = 256 - m * F / 255;
            const uint8_t* blk = win.at(radius + c, radius + c);
            for (int32_t i = std::max(-y, 0); i < rows; ++i) {
                uint8_t* o = rowOf(&work, y + i) + x;
                // The vector path stores eight bytes at a time, so blocks cut by the right edge
                // take the scalar loop.
                if (neon && step == 8 && cols == 8) {
                    const float32x4_t rv = vdupq_n_f32(recip);
                    const uint16x4_t a0 = vmovn_u32(vcvtq_u32_f32(vmulq_f32(vcvtq_f32_u32(vld1q_u32(acc + i * 8)), rv)));
                    const uint16x4_t a1 = vmovn_u32(vcvtq_u32_f32(vmulq_f32(vcvtq_f32_u32(vld1q_u32(acc + i * 8 + 4)), rv)));
                    const uint16x8_t bv = vmovl_u8(vld1_u8(blk + i * side));
                    const uint16_t hh = static_cast<uint16_t>(h), hk = static_cast<uint16_t>(256 - h);
                    uint32x4_t lo = vmlal_n_u16(vmull_n_u16(vget_low_u16(bv), hh), a0, hk);
                    uint32x4_t hi = vmlal_n_u16(vmull_n_u16(vget_high_u16(bv), hh), a1, hk);
                    lo = vshrq_n_u32(vaddq_u32(lo, vdupq_n_u32(128)), 8);
                    hi = vshrq_n_u32(vaddq_u32(hi, vdupq_n_u32(128)), 8);
                    vst1_u8(o, vmovn_u16(vcombine_u16(vmovn_u32(lo), vmovn_u32(hi))));
                    continue;
                }
                for (int32_t j = 0; j < cols; ++j) {
                    const int32_t avg = static_cast<int32_t>(static_cast<float>(acc[i * step + j]) * recip);
                    o[j] = static_cast<uint8_t>((h * blk[i * side + j] + (256 - h) * avg + 128) >> 8);
                }
            }
        }
    }
    const int32_t end = std::min(last, H);
    // Copied back after the last block, so that the windows above read unfiltered pixels
    // throughout. Blocks may have run past R[2] in work; those columns are left out here.
    for (int32_t y = std::max(first, 0); y < end; ++y) {
        memcpy(rowOf(level, y) + R[0], rowOf(&work, y) + R[0], static_cast<size_t>(R[2] - R[0]));
    }
    VMemFree(mem, px);
    VMaskFree(mem, &work);
    VMemFree(mem, table);
    return V_OK;
}

}  // namespace

// Compares (2 * radius + 1)^2 offsets per block, 49 at radius 3.
int VFilter_NL_U8_Ext(void* mem, VMask* level, const int32_t* valid, const int32_t* pad, const int32_t* absRect,
                      const VMask* mask, int32_t step, int32_t radius, int32_t weight, int32_t detailLevel) {
    return nlFilter("VFilter_NL_U8_Ext", false, mem, level, valid, pad, absRect, mask, step, radius, weight,
                    detailLevel);
}

// Compares at most 15 offsets per block and filters at radius 3; other radii return V_OK with the
// pixels unchanged.
int VFilter_SNL_U8_Ext(void* mem, VMask* level, const int32_t* valid, const int32_t* pad, const int32_t* absRect,
                       const VMask* mask, int32_t step, int32_t radius, int32_t weight, int32_t detailLevel) {
    return nlFilter("VFilter_SNL_U8_Ext", true, mem, level, valid, pad, absRect, mask, step, radius, weight,
                    detailLevel);
}
