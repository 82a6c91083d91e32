// The luma pyramid of the band pipeline: the binomial reduction with its residual in one pass, the
// synthesis, the masked blend and the black-head damping of dark residuals.
#include <algorithm>
#include <cstring>

#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "skin_soften/vsoften_band.h"

namespace {

inline uint8_t* rowOf(const VImage* img, int64_t y) { return img->data[0] + y * img->stride[0]; }
inline uint8_t* rowOf(const VMask* m, int64_t y) { return m->data + y * m->pitch; }

// Up-sampled value at fine column x of a row between coarse rows c0 and c1 (null: an even row).
inline int32_t upAt(const uint8_t* c0, const uint8_t* c1, int32_t cw, int32_t x) {
    const int32_t j = x >> 1;
    if ((x & 1) == 0) return c1 == nullptr ? c0[j] : (c0[j] + c1[j] + 1) >> 1;
    // The last odd column has no right neighbour and repeats the last coarse pixel.
    const int32_t j1 = std::min(j + 1, cw - 1);
    if (c1 == nullptr) return (c0[j] + c0[j1] + 1) >> 1;
    return (c0[j] + c0[j1] + c1[j] + c1[j1] + 2) >> 2;
}

// Fine columns 2j .. 2j + 15 from coarse columns j .. j + 8 (j + 8 < coarse width).
inline uint8x16_t upBlock(const uint8_t* c0, const uint8_t* c1, int32_t j) {
    const uint8x8_t a0 = vld1_u8(c0 + j), b0 = vld1_u8(c0 + j + 1);
    uint8x8_t even, odd;
    if (c1 == nullptr) {
        even = a0;
        odd = vrhadd_u8(a0, b0);
    } else {
        const uint8x8_t a1 = vld1_u8(c1 + j), b1 = vld1_u8(c1 + j + 1);
        even = vrhadd_u8(a0, a1);
        odd = vrshrn_n_u16(vaddq_u16(vaddl_u8(a0, b0), vaddl_u8(a1, b1)), 2);
    }
    return vcombine_u8(vzip1_u8(even, odd), vzip2_u8(even, odd));
}

// Fine columns 2j .. 2j + 31 from coarse columns j .. j + 16 (j + 16 < coarse width).
inline uint8x16x2_t upBlock32(const uint8_t* c0, const uint8_t* c1, int32_t j) {
    const uint8x16_t a0 = vld1q_u8(c0 + j), b0 = vld1q_u8(c0 + j + 1);
    uint8x16_t even, odd;
    if (c1 == nullptr) {
        even = a0;
        odd = vrhaddq_u8(a0, b0);
    } else {
        const uint8x16_t a1 = vld1q_u8(c1 + j), b1 = vld1q_u8(c1 + j + 1);
        even = vrhaddq_u8(a0, a1);
        // Four bytes sum to at most 1020, so the sum is taken in 16 bits and narrowed after the
        // rounding shift. Two chained halving averages would round twice and differ from upAt.
        const uint16x8_t lo = vaddq_u16(vaddl_u8(vget_low_u8(a0), vget_low_u8(b0)), vaddl_u8(vget_low_u8(a1), vget_low_u8(b1)));
        const uint16x8_t hi =
            vaddq_u16(vaddl_u8(vget_high_u8(a0), vget_high_u8(b0)), vaddl_u8(vget_high_u8(a1), vget_high_u8(b1)));
        odd = vcombine_u8(vrshrn_n_u16(lo, 2), vrshrn_n_u16(hi, 2));
    }
    uint8x16x2_t r;
    r.val[0] = vzip1q_u8(even, odd);
    r.val[1] = vzip2q_u8(even, odd);
    return r;
}

// The unsigned subtraction wraps, and reading the result as signed gives the true difference of
// -255 to 255. Narrowing then saturates: 200 - 20 = 180 is stored as 127 and the other 53 are lost
// here.
inline int8x16_t residual16(uint8x16_t s, uint8x16_t up) {
    const int16x8_t lo = vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(s), vget_low_u8(up)));
    const int16x8_t hi = vreinterpretq_s16_u16(vsubl_u8(vget_high_u8(s), vget_high_u8(up)));
    return vcombine_s8(vqmovn_s16(lo), vqmovn_s16(hi));
}

// Inverse of residual16 as long as the residual was not saturated; the sum is clamped to 0..255.
inline uint8x16_t add16(int8x16_t r, uint8x16_t up) {
    const int16x8_t lo = vaddw_s8(vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(up))), vget_low_s8(r));
    const int16x8_t hi = vaddw_s8(vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(up))), vget_high_s8(r));
    return vcombine_u8(vqmovun_s16(lo), vqmovun_s16(hi));
}

// Even and odd bytes of 16 bytes.
inline uint8x8x2_t unzip16(const uint8_t* p) {
    const uint8x16_t q = vld1q_u8(p);
    uint8x8x2_t r;
    r.val[0] = vget_low_u8(vuzp1q_u8(q, q));
    r.val[1] = vget_low_u8(vuzp2q_u8(q, q));
    return r;
}

// Even and odd bytes of 32 bytes.
inline uint8x16x2_t unzip32(const uint8_t* p) {
    const uint8x16_t q0 = vld1q_u8(p), q1 = vld1q_u8(p + 16);
    uint8x16x2_t r;
    r.val[0] = vuzp1q_u8(q0, q1);
    r.val[1] = vuzp2q_u8(q0, q1);
    return r;
}

// 16 reduced pixels from the left, centre and right columns of three rows.
inline uint8x16_t reduce16(const uint8x16x2_t* l, const uint8x16x2_t* r) {
    auto half = [&](bool high) {
        auto get = [high](uint8x16_t v) { return high ? vget_high_u8(v) : vget_low_u8(v); };
        const uint16x8_t vl = vaddq_u16(vaddl_u8(get(l[0].val[0]), get(l[2].val[0])), vshll_n_u8(get(l[1].val[0]), 1));
        const uint16x8_t vc = vaddq_u16(vaddl_u8(get(l[0].val[1]), get(l[2].val[1])), vshll_n_u8(get(l[1].val[1]), 1));
        const uint16x8_t vr = vaddq_u16(vaddl_u8(get(r[0].val[0]), get(r[2].val[0])), vshll_n_u8(get(r[1].val[0]), 1));
        // The weights add up to 16, so sums stay within 4080 and fit 16 bits. The shift truncates,
        // as the scalar form does.
        return vshrn_n_u16(vaddq_u16(vaddq_u16(vl, vr), vshlq_n_u16(vc, 1)), 4);
    };
    return vcombine_u8(half(false), half(true));
}

inline int32_t vsum(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, int32_t c) {
    return r0[c] + 2 * r1[c] + r2[c];
}

// One reduced row from three source rows (indices clamped by the caller).
void reduceRow(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, int32_t w, uint8_t* dst, int32_t dw,
               bool neon) {
    auto scalar = [&](int32_t x) {
        const int32_t c = 2 * x;
        const int32_t l = std::max(c - 1, 0), r = std::min(c + 1, w - 1);
        dst[x] = static_cast<uint8_t>((vsum(r0, r1, r2, l) + 2 * vsum(r0, r1, r2, c) + vsum(r0, r1, r2, r)) >> 4);
    };
    int32_t x = 0;
    if (neon && w >= 17) {
        // The first pixel would need source column -1, so it takes the clamping scalar form and
        // the vector loops start at 1.
        scalar(0);
        x = 1;
        // The furthest byte read is column 2x + 32, from the load that starts at c + 1, so w must
        // be at least 2x + 33. The 8-pixel loop below has the same bound with 2x + 16.
        for (; 2 * x + 33 <= w && x + 16 <= dw; x += 16) {
            const int32_t c = 2 * x;
            const uint8x16x2_t l[3] = {unzip32(r0 + c - 1), unzip32(r1 + c - 1), unzip32(r2 + c - 1)};
            const uint8x16x2_t r[3] = {unzip32(r0 + c + 1), unzip32(r1 + c + 1), unzip32(r2 + c + 1)};
            vst1q_u8(dst + x, reduce16(l, r));
        }
        for (; 2 * x + 17 <= w && x + 8 <= dw; x += 8) {
            const int32_t c = 2 * x;
            const uint8x8x2_t lc0 = unzip16(r0 + c - 1), lc1 = unzip16(r1 + c - 1), lc2 = unzip16(r2 + c - 1);
            const uint8x8x2_t rr0 = unzip16(r0 + c + 1), rr1 = unzip16(r1 + c + 1), rr2 = unzip16(r2 + c + 1);
            const uint16x8_t vl = vaddq_u16(vaddl_u8(lc0.val[0], lc2.val[0]), vshll_n_u8(lc1.val[0], 1));
            const uint16x8_t vc = vaddq_u16(vaddl_u8(lc0.val[1], lc2.val[1]), vshll_n_u8(lc1.val[1], 1));
            const uint16x8_t vr = vaddq_u16(vaddl_u8(rr0.val[0], rr2.val[0]), vshll_n_u8(rr1.val[0], 1));
            const uint16x8_t s = vaddq_u16(vaddq_u16(vl, vr), vshlq_n_u16(vc, 1));
            vst1_u8(dst + x, vshrn_n_u16(s, 4));
        }
    }
    // Finishes the pixels whose vector loads would pass the row end, including the clamped last
    // column.
    for (; x < dw; ++x) scalar(x);
}

// Walks a row against its up-sampled coarse row: block(x, up0, up1, two) for 32 columns (two) or 16
// at a time (each block loaded before it is stored, so the output may be the input), pixel(x, up)
// for the rest.
template <typename Block, typename Pixel>
void upRow(const uint8_t* c0, const uint8_t* c1, int32_t cw, int32_t w, bool neon, Block block, Pixel pixel) {
    int32_t x = 0;
    if (neon) {
        // The second condition protects the coarse row, where one extra column is read. With w =
        // 64 and cw = 32, one 32-column block is done, then one of 16 from column 32; column 48
        // would need coarse column 32, so the last 16 go through pixel.
        for (; x + 32 <= w && (x >> 1) + 16 < cw; x += 32) {
            const uint8x16x2_t up = upBlock32(c0, c1, x >> 1);
            block(x, up.val[0], up.val[1], true);
        }
        for (; x + 16 <= w && (x >> 1) + 8 < cw; x += 16) {
            const uint8x16_t up = upBlock(c0, c1, x >> 1);
            // The fourth argument is false, so the callbacks ignore the second vector; passing up
            // twice just fills the slot.
            block(x, up, up, false);
        }
    }
    for (; x < w; ++x) pixel(x, upAt(c0, c1, cw, x));
}

// res = src - up as signed bytes (res may be src).
void residualRow(const uint8_t* src, int8_t* res, const uint8_t* c0, const uint8_t* c1, int32_t cw, int32_t w,
                 bool neon) {
    upRow(c0, c1, cw, w, neon,
          [&](int32_t x, uint8x16_t up0, uint8x16_t up1, bool two) {
              const uint8x16_t s0 = vld1q_u8(src + x);
              if (two) {
                  const uint8x16_t s1 = vld1q_u8(src + x + 16);
                  vst1q_s8(res + x + 16, residual16(s1, up1));
              }
              vst1q_s8(res + x, residual16(s0, up0));
          },
          [&](int32_t x, int32_t up) {
              res[x] = static_cast<int8_t>(std::min(std::max(src[x] - up, -128), 127));
          });
}

// out = residual + up, clamped to 0..255 (out may be res).
void addRow(const int8_t* res, uint8_t* out, const uint8_t* c0, const uint8_t* c1, int32_t cw, int32_t w, bool neon) {
    // Rows narrower than 32 go through the per-pixel form, which gives the same values.
    upRow(c0, c1, cw, w, neon && w >= 32,
          [&](int32_t x, uint8x16_t up0, uint8x16_t up1, bool two) {
              const int8x16_t r0 = vld1q_s8(res + x);
              if (two) {
                  const int8x16_t r1 = vld1q_s8(res + x + 16);
                  vst1q_u8(out + x + 16, add16(r1, up1));
              }
              vst1q_u8(out + x, add16(r0, up0));
          },
          [&](int32_t x, int32_t up) { out[x] = static_cast<uint8_t>(std::min(std::max(res[x] + up, 0), 255)); });
}

// Whether a row of residual bytes holds one at either end of the range (-128, 127).
bool rowSaturated(const int8_t* r, int32_t w, bool neon) {
    int32_t x = 0;
    if (neon) {
        const int8x16_t top = vdupq_n_s8(127);
        for (; x + 16 <= w; x += 16) {
            // The saturating absolute value turns -128 into 127, so one comparison covers both
            // ends. It also matches -127, so this is a quick filter for rows; rowClips tests the
            // exact values.
            if (vmaxvq_u8(vceqq_s8(vqabsq_s8(vld1q_s8(r + x)), top)) != 0) return true;
        }
    }
    for (; x < w; ++x) {
        if (r[x] == 127 || r[x] == -128) return true;
    }
    return false;
}

// The clipped residuals of row y of res (src: the row before the analysis), appended at n.
void rowClips(const VMask* src, const VMask* res, const VMask* coarse, int32_t y, VPyrClips* clips, int64_t* n) {
    const int8_t* r = reinterpret_cast<const int8_t*>(rowOf(res, y));
    const uint8_t* s = rowOf(src, y);
    const uint8_t* c0 = rowOf(coarse, y >> 1);
    const uint8_t* c1 = (y & 1) != 0 ? rowOf(coarse, std::min((y >> 1) + 1, coarse->height - 1)) : nullptr;
    for (int32_t x = 0; x < res->width; ++x) {
        if (r[x] != 127 && r[x] != -128) continue;
        const int32_t e = s[x] - upAt(c0, c1, coarse->width, x) - r[x];
        // A residual of exactly 127 or -128 lost nothing and needs no entry.
        if (e == 0) continue;
        // With no array yet, the call just counts. VPyrLaplacianClips uses this for its first
        // pass, so both passes apply the same test.
        if (clips->offset != nullptr) {
            clips->offset[*n] = y * res->pitch + x;
            clips->excess[*n] = static_cast<int16_t>(e);
        }
        ++*n;
    }
}

// Fixed-point form of the blend's blocks: within 1 of (v + 127) / 255.
inline uint8_t blendBlockScalar(uint32_t v) {
    const uint32_t t = (((v + 1) >> 1) * 257 + 16384) >> 15;
    return static_cast<uint8_t>(std::min<uint32_t>(t, 255));
}

// The two products sum to at most 255 * 255 = 65025, which fits 16 bits. The rounding shifts match
// blendBlockScalar step by step, so the output does not depend on which of the two handles a
// column.
inline uint8x8_t blendBlockNeon(uint8x8_t a, uint8x8_t b, uint8x8_t m) {
    const uint16x8_t v = vmlal_u8(vmull_u8(b, vsub_u8(vdup_n_u8(255), m)), a, m);
    const uint16x8_t h = vrshrq_n_u16(v, 1);
    const uint16x4_t lo = vrshrn_n_u32(vmull_n_u16(vget_low_u16(h), 257), 15);
    const uint16x4_t hi = vrshrn_n_u32(vmull_n_u16(vget_high_u16(h), 257), 15);
    return vqmovn_u16(vcombine_u16(lo, hi));
}

}  // namespace

// Writes the reduced image to dst and the residual of src against its up-sampled form to res.
// Reduction and residual are interleaved, so res may share its pixels with src and no temporary
// plane is needed; dst must be separate.
void pyrDownU8(const VImage* src, VImage* res, VImage* dst) {
    const int32_t w = static_cast<int32_t>(src->width), h = static_cast<int32_t>(src->height);
    const int32_t dw = static_cast<int32_t>(dst->width), dh = static_cast<int32_t>(dst->height);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    auto reduce = [&](int32_t y) {
        const int32_t c = 2 * y;
        // Rows beyond the top or bottom repeat the edge row.
        reduceRow(rowOf(src, std::max(c - 1, 0)), rowOf(src, std::min(c, h - 1)), rowOf(src, std::min(c + 1, h - 1)),
                  w, rowOf(dst, y), dw, neon);
    };
    if (dh < 1) return;
    reduce(0);
    // Every source row is read by the reductions before its residual is written.
    for (int32_t y = 0; y < dh; ++y) {
        // An odd source row is predicted from coarse rows y and y + 1, so the next one has to
        // exist first. At y = 0, reduce(1) reads rows 1 to 3 before rows 0 and 1 are overwritten;
        // reduce(2) later starts at row 3, still untouched.
        if (y + 1 < dh) reduce(y + 1);
        const uint8_t* c0 = rowOf(dst, y);
        const int32_t r = 2 * y;
        if (r < h) residualRow(rowOf(src, r), reinterpret_cast<int8_t*>(rowOf(res, r)), c0, nullptr, dw, w, neon);
        if (r + 1 < h) {
            residualRow(rowOf(src, r + 1), reinterpret_cast<int8_t*>(rowOf(res, r + 1)), c0,
                        rowOf(dst, std::min(y + 1, dh - 1)), dw, w, neon);
        }
    }
}

// Turns src into n - 1 residual levels and a final reduced image. If *levels is null, the array
// and its planes are allocated and pass to the caller; otherwise the given headers are used and
// must already have sizes, strides and data. Failures return 5.
int buildGaussPyramid(const VImage* src, VImage** levels, int32_t n) {
    if (src == nullptr || levels == nullptr || n < 2) return 5;
    if (*levels == nullptr) {
        VImage* arr = static_cast<VImage*>(VMemAlloc(nullptr, static_cast<int64_t>(sizeof(VImage)) * n));
        if (arr == nullptr) return 5;
        memset(arr, 0, sizeof(VImage) * static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            // Rounds up, so odd sizes keep their last column: a width of 101 gives 51 at level 1
            // and 26 at level 2.
            const int32_t w = static_cast<int32_t>((src->width + (1u << i) - 1) >> i);
            const int32_t h = static_cast<int32_t>((src->height + (1u << i) - 1) >> i);
            if (VImgCreate(nullptr, &arr[i], w, h, kVIFormatGray) != V_OK) {
                // Releases the planes made so far and the array. As *levels is assigned after the
                // loop, it stays null on failure.
                for (int32_t k = 0; k < i; ++k) VImgFree(nullptr, &arr[k]);
                VMemFree(nullptr, arr);
                return 5;
            }
        }
        *levels = arr;
    }
    VImage* lv = *levels;
    pyrDownU8(src, &lv[0], &lv[1]);
    // Each level serves as source and residual output at once: it holds reduced pixels until its
    // own reduction is made and residuals afterwards. The last level is not reduced and keeps its
    // pixels.
    for (int32_t i = 2; i < n; ++i) pyrDownU8(&lv[i - 1], &lv[i - 1], &lv[i]);
    return V_OK;
}

// Splits one level in place: data becomes the residual, to be read as signed bytes, and nextData
// receives the reduced image. It wraps the raw planes in two headers and runs buildGaussPyramid
// for two levels; pixels are not duplicated first.
int _VPyrLaplacian(void* mem, uint8_t* data, int32_t pitch, int32_t width, int32_t height, int32_t nextWidth,
                   int32_t nextHeight, uint8_t* nextData, int32_t nextPitch) {
    VImage* arr = static_cast<VImage*>(VMemAlloc(mem, 2 * static_cast<int64_t>(sizeof(VImage))));
    if (arr == nullptr) {
        VLOG_ALLOC(2 * sizeof(VImage));
        return V_ERR_NOMEM;
    }
    memset(arr, 0, 2 * sizeof(VImage));
    arr[0].format = arr[1].format = kVIFormatGray;
    arr[0].width = static_cast<uint32_t>(width);
    arr[0].height = static_cast<uint32_t>(height);
    arr[0].data[0] = data;
    arr[0].stride[0] = pitch;
    arr[1].width = static_cast<uint32_t>(nextWidth);
    arr[1].height = static_cast<uint32_t>(nextHeight);
    arr[1].data[0] = nextData;
    arr[1].stride[0] = nextPitch;
    // The first header is both the source and level 0, which makes the analysis run in place.
    // Since arr is not null, buildGaussPyramid neither allocates nor replaces it, and it can be
    // freed below.
    const int res = buildGaussPyramid(&arr[0], &arr, 2);
    if (res != V_OK) VLOG_FAIL_NAME("_VPyrLaplacian", res);
    VMemFree(mem, arr);
    return res;
}

// Adds the up-sampled coarse plane to the residual. The prediction is the one used by pyrDownU8,
// so unchanged planes give back the source exactly wherever no residual was saturated. The coarse
// plane must hold pixels by now, not residuals, so levels have to be rebuilt from the coarsest to
// the finest. out may be res.
int pyrUpAddU8(const VImage* res, const void* unused0, const void* unused1, const VImage* coarse, VImage* out) {
    (void)unused0;
    (void)unused1;
    const int32_t w = static_cast<int32_t>(res->width), h = static_cast<int32_t>(res->height);
    const int32_t cw = static_cast<int32_t>(coarse->width), ch = static_cast<int32_t>(coarse->height);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < h; ++y) {
        const int32_t cy = y >> 1;
        const uint8_t* c0 = rowOf(coarse, cy);
        // A null second row tells the up-sampling that this row lies on a coarse row and needs no
        // vertical averaging.
        const uint8_t* c1 = (y & 1) != 0 ? rowOf(coarse, std::min(cy + 1, ch - 1)) : nullptr;
        addRow(reinterpret_cast<const int8_t*>(rowOf(res, y)), rowOf(out, y), c0, c1, cw, w, neon);
    }
    return V_OK;
}

// In-place counterpart of _VPyrLaplacian: data enters as signed residuals and leaves as pixels.
int _VPySynthesisBlk_U8(uint8_t* data, int32_t pitch, int32_t width, int32_t height, const uint8_t* nextData,
                        int32_t nextPitch, int32_t nextWidth, int32_t nextHeight) {
    BLOGV("pCurLevel wid %-4d hei %-4d str %-4d data %p", width, height, pitch, static_cast<void*>(data));
    BLOGV("pNxtLevel wid %-4d hei %-4d str %-4d data %p", nextWidth, nextHeight, nextPitch,
          static_cast<const void*>(nextData));
    BLOGV("Synthesis_roi_ltrb %-4d %-4d %-4d %-4d", 0, 0, width, height);
    VImage cur{}, nxt{};
    cur.format = nxt.format = kVIFormatGray;
    cur.width = static_cast<uint32_t>(width);
    cur.height = static_cast<uint32_t>(height);
    cur.data[0] = data;
    cur.stride[0] = pitch;
    nxt.width = static_cast<uint32_t>(nextWidth);
    nxt.height = static_cast<uint32_t>(nextHeight);
    // The header has no const plane pointer; pyrUpAddU8 just reads the coarse plane.
    nxt.data[0] = const_cast<uint8_t*>(nextData);
    nxt.stride[0] = nextPitch;
    const int res = pyrUpAddU8(&cur, nullptr, nullptr, &nxt, &cur);
    if (res != V_OK) VLOG_FAIL_NAME("_VPySynthesisBlk_U8", res);
    return res;
}

void VPyrClipsFree(void* mem, VPyrClips* clips) {
    if (clips == nullptr) return;
    VMemFree(mem, clips->offset);
    VMemFree(mem, clips->excess);
    // Clearing num as well as the pointers means a later VPySynthesisClips on this struct has no
    // entries to apply.
    memset(clips, 0, sizeof(*clips));
}

// Runs the in-place analysis and lists the residuals that did not fit a signed byte, for
// VPySynthesisClips to add back. The caller supplies scratch, at least as large as the level, and
// releases the lists with VPyrClipsFree. On failure after the argument checks, clips is left
// empty.
int VPyrLaplacianClips(void* mem, VMask* level, VMask* next, VMask* scratch, VPyrClips* clips) {
    if (level == nullptr || next == nullptr || scratch == nullptr || clips == nullptr || level->data == nullptr ||
        next->data == nullptr || scratch->data == nullptr) {
        return V_ERR_NULL;
    }
    if (scratch->width < level->width || scratch->height < level->height) return V_ERR_PARAM;
    // Arrays from an earlier use are not released here, so they must be freed beforehand. The null
    // offset pointer also puts rowClips into counting mode for the first pass.
    memset(clips, 0, sizeof(*clips));
    // A view of scratch with the level's size: it shares the data and pitch. The copy is needed
    // because the analysis overwrites the pixels that rowClips compares against.
    VMask src = *scratch;
    src.width = level->width;
    src.height = level->height;
    int res = VMaskCopy(level, &src);
    if (res == V_OK) {
        res = _VPyrLaplacian(mem, level->data, level->pitch, level->width, level->height, next->width, next->height,
                             next->data, next->pitch);
    }
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    // Counted first, then stored from the first to the last row that has one.
    int64_t n = 0;
    int32_t first = level->height, last = -1;
    for (int32_t y = 0; res == V_OK && y < level->height; ++y) {
        if (!rowSaturated(reinterpret_cast<const int8_t*>(rowOf(level, y)), level->width, neon)) continue;
        const int64_t before = n;
        rowClips(&src, level, next, y, clips, &n);
        if (n > before) {
            first = std::min(first, y);
            last = y;
        }
    }
    if (res == V_OK && n > 0) {
        // Sized to the exact count of the first pass. Neither plane changes between the passes, so
        // the second finds the same entries and stays within the arrays.
        clips->offset = static_cast<int32_t*>(VMemAlloc(mem, n * static_cast<int64_t>(sizeof(int32_t))));
        clips->excess = static_cast<int16_t*>(VMemAlloc(mem, n * static_cast<int64_t>(sizeof(int16_t))));
        if (clips->offset == nullptr || clips->excess == nullptr) {
            VLOG_ALLOC(n);
            VPyrClipsFree(mem, clips);
            res = V_ERR_NOMEM;
        } else {
            int64_t k = 0;
            // Rows outside first..last had no entries, so they are not scanned again.
            for (int32_t y = first; y <= last; ++y) {
                if (rowSaturated(reinterpret_cast<const int8_t*>(rowOf(level, y)), level->width, neon)) {
                    rowClips(&src, level, next, y, clips, &k);
                }
            }
            clips->num = static_cast<int32_t>(k);
        }
    }
    if (res != V_OK) VLOG_FAIL_NAME("VPyrLaplacianClips", res);
    return res;
}

// Rebuilds the level and then restores what saturation cut off. With prediction 20, stored
// residual 127 and excess 53, synthesis gives 147 and the correction 200. Offsets refer to the
// level's pitch, so it must have the same layout as in the analysis.
int VPySynthesisClips(VMask* level, const VMask* next, VPyrClips* clips) {
    if (level == nullptr || next == nullptr || clips == nullptr || level->data == nullptr || next->data == nullptr) {
        return V_ERR_NULL;
    }
    // A residual that a step has changed since keeps its new value.
    for (int32_t i = 0; i < clips->num; ++i) {
        const int8_t r = static_cast<int8_t>(level->data[clips->offset[i]]);
        if (r != (clips->excess[i] > 0 ? 127 : -128)) clips->excess[i] = 0;
    }
    const int res = _VPySynthesisBlk_U8(level->data, level->pitch, level->width, level->height, next->data,
                                        next->pitch, next->width, next->height);
    if (res != V_OK) return res;
    for (int32_t i = 0; i < clips->num; ++i) {
        uint8_t* p = level->data + clips->offset[i];
        *p = static_cast<uint8_t>(std::min(std::max(*p + clips->excess[i], 0), 255));
    }
    return V_OK;
}

// Mixes the planes per pixel: a where the mask is 255, b where it is 0. The mask is enlarged by a
// whole factor taken from the widths and used for both axes. Of rect, just the top is read, as the
// position of the planes' first row relative to the mask. out may be a or b, because each group of
// columns is loaded before it is stored.
int _BlendWithMask_U8(const VMask* a, const VMask* b, const VMask* mask, const int32_t* rect, VMask* out) {
    if (a == nullptr || a->data == nullptr || mask == nullptr || mask->data == nullptr || out == nullptr ||
        out->data == nullptr) {
        return V_ERR_NULL;
    }
    if (rect == nullptr || b == nullptr || b->data == nullptr) return V_ERR_PARAM;
    if (a->width != b->width || a->height != b->height) return V_ERR_PARAM;
    if (mask->width < 1 || mask->height < 1) return V_ERR_PARAM;
    // A mask wider than the planes is read at scale 1.
    const int32_t s = std::max(b->width / mask->width, 1);
    const int32_t r0 = std::max(rect[1], 0);
    const int32_t block = (s == 2 || s == 4 || s == 8) ? 16 : 8;
    // Columns before this use the fixed-point rounding, the rest the exact division, with or
    // without NEON. For width 1085 at scale 2, blocks of 16 end at 1072 and the last 13 columns
    // are divided exactly.
    const int32_t w = b->width, blocked = w - w % block;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    // A multiple of both block sizes, so a chunk border does not split a block.
    constexpr int32_t kChunk = 256;
    uint8_t m[kChunk];
    for (int32_t y = 0; y < b->height; ++y) {
        const uint8_t* mrow = rowOf(mask, std::min((y + r0) / s, mask->height - 1));
        const uint8_t* pa = rowOf(a, y);
        const uint8_t* pb = rowOf(b, y);
        uint8_t* po = rowOf(out, y);
        for (int32_t x0 = 0; x0 < w; x0 += kChunk) {
            const int32_t n = std::min(kChunk, w - x0);
            const uint8_t* mv = m;
            // At scale 1 the mask row can be read directly, provided it covers the chunk. A mask
            // narrower than the planes goes through the expansion, which repeats its last pixel.
            if (s == 1 && x0 + n <= mask->width) {
                mv = mrow + x0;
            } else {
                // Runs of s columns per mask pixel.
                int32_t mx = x0 / s, run = s - x0 % s;
                const int32_t last = mask->width - 1;
                for (int32_t i = 0; i < n; ++mx, run = s) {
                    const int32_t k = std::min(run, n - i);
                    memset(m + i, mrow[std::min(mx, last)], static_cast<size_t>(k));
                    i += k;
                }
            }
            // Number of columns in this chunk that use the block form; zero once the chunk starts
            // at or beyond blocked. It is a multiple of 8, so the vector loop covers all of it.
            const int32_t nb = std::max(std::min(blocked - x0, n), 0);
            int32_t i = 0;
            if (neon) {
                for (; i + 8 <= nb; i += 8) {
                    vst1_u8(po + x0 + i, blendBlockNeon(vld1_u8(pa + x0 + i), vld1_u8(pb + x0 + i), vld1_u8(mv + i)));
                }
            }
            for (; i < n; ++i) {
                const uint32_t v = pb[x0 + i] * (255u - mv[i]) + pa[x0 + i] * static_cast<uint32_t>(mv[i]);
                po[x0 + i] = i < nb ? blendBlockScalar(v) : static_cast<uint8_t>((v + 127) / 255);
            }
        }
    }
    return V_OK;
}

// Pulls negative residuals towards zero in proportion to the mask, which lightens dark detail and
// leaves bright detail alone. It works on the signed residuals, so it must run between the
// analysis and the synthesis. A missing mask is logged and returns V_OK with nothing changed.
int _VDeBlackHead(VMask* res, const VMask* mskBH, const int32_t* rect, const int32_t* absRect, int32_t strength) {
    if (res == nullptr || res->data == nullptr) return V_ERR_PARAM;
    if (mskBH == nullptr || mskBH->data == nullptr) {
        BLOGE("mskBH is invalid !");
        return V_OK;
    }
    if (rect == nullptr || absRect == nullptr) return V_ERR_PARAM;
    const int32_t left = rect[0], top = rect[1], right = rect[2], bottom = rect[3];
    if (left < 0 || right > res->width || top < 0 || bottom > res->height) return V_ERR_PARAM;
    if (strength < 1 || top >= bottom || right <= left) return V_OK;
    // Taken from the widths and used for rows as well, so the mask is expected to have the same
    // proportions as the area it covers.
    const float sc = static_cast<float>(mskBH->width) / static_cast<float>(right - left);
    // Scales the mask byte to a weight: strength 100 with mask 255 gives about 1, which removes
    // the residual.
    const float k = static_cast<float>(strength) / 100.0f / 255.0f;
    for (int32_t y = top; y < bottom; ++y) {
        // absRect shifts the row to its place in the mask's area before scaling. Adding 0.5 before
        // the truncation picks the nearest mask row, and the limits repeat the edge rows outside
        // the mask.
        const float fr = std::min(static_cast<float>(absRect[1] + y - top) * sc + 0.5f,
                                  static_cast<float>(mskBH->height - 1));
        const uint8_t* mrow = rowOf(mskBH, static_cast<int32_t>(std::max(fr, 0.0f)));
        int8_t* d = reinterpret_cast<int8_t*>(rowOf(res, y));
        for (int32_t x = left; x < right; ++x) {
            const float fc = std::min(static_cast<float>(absRect[0] + x - left) * sc + 0.5f,
                                      static_cast<float>(mskBH->width - 1));
            const float wgt = k * static_cast<float>(mrow[static_cast<int32_t>(std::max(fc, 0.0f))]);
            // Zero and positive residuals are skipped, as are columns with no mask.
            if (wgt > 0.0f && d[x] < 0) {
                const float v = std::min(std::max((1.0f - wgt) * static_cast<float>(d[x]), -128.0f), 127.0f);
                // The conversion truncates towards zero: at a weight of one half, -25 becomes -12.
                d[x] = static_cast<int8_t>(v);
            }
        }
    }
    return V_OK;
}
