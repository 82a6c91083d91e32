// Fast guided filter of 8-bit planes: statistics on a reduced block, coefficients enlarged and
// applied at full resolution. Self-guided (fixed point), separate gray guide (fixed or floating
// point) and colour guide; and the byte median.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "facebeauty/moxresize_neon.h"
#include "facebeauty/varm_estimate.h"
#include "facebeauty/vcommon.h"
#include "facebeauty/vfilter.h"
#include "facebeauty/vseams.h"
#include "mox/mox_cpu.h"
#include "mox/mox_mem.h"
#include "mox/mox_neon.h"

namespace {

constexpr int kGfErrBlock = -1;  // working block of the self-guided and colour-guide paths
constexpr int kGfErrParam = 3;
constexpr int kGfErrFormat = 4;
// Status values say which buffer failed, not only that memory ran out. A failed working block of
// the self-guided or colour path gives -1 and most other scratch failures give 5, so a caller has
// to treat both as out of memory.
constexpr int kGfErrNoMem = 5;

// Guarded-heap blocks that free themselves.
struct Block {
    void* p = nullptr;
    explicit Block(int64_t bytes) {
        // p stays null when the size is below 1, does not fit a signed 32-bit count, or
        // vAllocationFails() reports a failure. Nothing is thrown, so whoever creates a Block must
        // test p before using as().
        if (bytes >= 1 && bytes <= INT32_MAX && !fbtk::vAllocationFails()) p = moxMalloc(static_cast<int32_t>(bytes));
    }
    ~Block() { moxFree(p); }
    // A copy would make two destructors free the same pointer.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    template <typename T>
    T* as() const {
        return static_cast<T*>(p);
    }
};

// Both the guide and the input have to pass this test for the gray paths. If either one does not,
// the call goes to the colour path.
bool grayFormat(uint32_t f) {
    return f == kVIFormatI420 || f == kVIFormatGray || f == kVIFormatNV12 || f == kVIFormatNV21 ||
           f == kVIFormatGrayFLOAT;
}

// Mirrors an index once around the edge sample: with n = 5, -2 becomes 2 and 6 becomes 2. One
// reflection lands inside the plane only while the overshoot is at most n - 1, which the limit on
// p in checkGeometry ensures.
inline int32_t reflect(int32_t i, int32_t n) {
    if (i < 0) return -i;
    if (i >= n) return 2 * (n - 1) - i;
    return i;
}

// Plane of w x h samples with p reflected samples on every side (edge not repeated).
template <typename T>
struct Padded {
    // Points at the top-left corner of the margin, not at sample (0, 0), and is not owned. Through
    // at(), coordinates from -p up to the size plus p - 1 are valid. The pitch counts samples, not
    // bytes.
    T* data = nullptr;
    int32_t pitch = 0;
    int32_t p = 0;
    T* at(int32_t x, int32_t y) const { return data + static_cast<int64_t>(y + p) * pitch + (x + p); }
};

template <typename T>
void reflectMargins(const Padded<T>& pl, int32_t w, int32_t h) {
    const int32_t p = pl.p;
    for (int32_t y = 0; y < h; ++y) {
        T* r = pl.at(0, y);
        for (int32_t k = 1; k <= p; ++k) {
            r[-k] = r[reflect(-k, w)];
            r[w - 1 + k] = r[reflect(w - 1 + k, w)];
        }
    }
    // The side margins must be finished first. These copies take whole widened rows of w + 2p
    // samples, and that is what fills the four corners with values reflected in both directions.
    for (int32_t k = 1; k <= p; ++k) {
        memcpy(pl.at(-p, -k), pl.at(-p, reflect(-k, h)), sizeof(T) * static_cast<size_t>(w + 2 * p));
        memcpy(pl.at(-p, h - 1 + k), pl.at(-p, reflect(h - 1 + k, h)), sizeof(T) * static_cast<size_t>(w + 2 * p));
    }
}

// d x d window sums over a padded plane (window of output (x, y) = padded [x, x + d) x [y, y + d)),
// with a running column sum. val maps a padded sample to the summed quantity.
template <typename S, typename T, typename F>
void windowSums(const Padded<T>& pl, int32_t w, int32_t h, int32_t d, S* colSum, S* out, F val) {
    // colSum needs w + 2p entries, and out receives w * h sums without row gaps. An odd d = 5 (p =
    // 2) covers plane columns x - 2 to x + 2. An even d = 4 (p = 2) covers x - 2 to x + 1, so even
    // windows lean one sample to the left and up.
    const int32_t pw = w + 2 * pl.p;
    const T* base = pl.at(-pl.p, -pl.p);
    for (int32_t x = 0; x < pw; ++x) {
        S s = 0;
        for (int32_t k = 0; k < d; ++k) s += val(base[static_cast<int64_t>(k) * pl.pitch + x]);
        colSum[x] = s;
    }
    for (int32_t y = 0; y < h; ++y) {
        if (y > 0) {
            const T* oldRow = base + static_cast<int64_t>(y - 1) * pl.pitch;
            const T* newRow = base + static_cast<int64_t>(y - 1 + d) * pl.pitch;
            // Moving down a row adds the row that enters the window and removes the one that
            // leaves, so the cost does not grow with d. With unsigned sums the difference may
            // wrap, but modulo 2^32 the total still comes out right. With float sums the rounding
            // builds up from row to row.
            for (int32_t x = 0; x < pw; ++x) colSum[x] += val(newRow[x]) - val(oldRow[x]);
        }
        S s = 0;
        for (int32_t k = 0; k < d; ++k) s += colSum[k];
        S* o = out + static_cast<int64_t>(y) * w;
        o[0] = s;
        for (int32_t x = 1; x < w; ++x) {
            s += colSum[x - 1 + d] - colSum[x - 1];
            o[x] = s;
        }
    }
}

// The first comparison is negated so that NaN enters the branch as well and becomes 0. Everything
// else is truncated toward zero: 12.9 gives 12 and -40000 gives -32768. Limiting before the cast
// matters because converting an out-of-range float to int16_t is undefined in C++.
inline int16_t sat16f(float v) {
    if (!(v > -32768.0f)) return v != v ? 0 : -32768;
    if (v >= 32767.0f) return 32767;
    return static_cast<int16_t>(v);
}
inline int16_t sat16(int32_t v) { return static_cast<int16_t>(std::max(-32768, std::min(32767, v))); }
inline uint8_t clamp8(int32_t v) { return static_cast<uint8_t>(std::max(0, std::min(255, v))); }

// 1 / x from the estimate refined by two Newton-Raphson steps.
inline float refinedRecip(float x) {
    float r = fbtk::armRecipEstimate(x);
    r = r * fbtk::armRecipStep(x, r);
    r = r * fbtk::armRecipStep(x, r);
    return r;
}

inline float32x4_t refinedRecip4(float32x4_t x) {
    float32x4_t r = fbtk::vrecpeqArm(x);
    r = vmulq_f32(r, fbtk::vrecpsqArm(x, r));
    r = vmulq_f32(r, fbtk::vrecpsqArm(x, r));
    return r;
}

// Truncation toward zero saturated to signed 16-bit, NaN to 0: sat16f of four lanes.
inline int16x4_t sat16f4(float32x4_t v) { return vqmovn_s32(vcvtq_s32_f32(v)); }

// Sums below 2^31 convert exactly alike through the signed conversion, which is cheaper without NEON.
inline float32x4_t sumsF(const uint32_t* p) { return vcvtq_f32_s32(vreinterpretq_s32_u32(vld1q_u32(p))); }

// Pixel-centre sample positions with 8-bit weights: sample idx takes w0, idx + 1 the rest.
struct Taps {
    int32_t idx;
    // Out of 256, so 256 puts the whole weight on idx.
    int32_t w0;
    float wf;  // unquantised weight of idx
};

// Output centres are mapped to source positions. With src = 2 and dst = 4, the positions are
// -0.25, 0.25, 0.75 and 1.25. The first and last fall outside the source centres and copy an edge
// sample, while the middle two get w0 = 192 and w0 = 64 on sample 0.
void centreTaps(int32_t src, int32_t dst, Taps* t) {
    const float scale = static_cast<float>(src) / static_cast<float>(dst);
    for (int32_t x = 0; x < dst; ++x) {
        const float f = (static_cast<float>(x) + 0.5f) * scale - 0.5f;
        if (f < 0.0f) {
            t[x] = {0, 256, 1.0f};
            continue;
        }
        const int32_t i = static_cast<int32_t>(std::floor(f));
        // The last sample is used alone here, yet users of the table still read idx + 1. They
        // limit that index to the final sample, since its zero weight would not prevent a read
        // beyond the row.
        if (i >= src - 1) {
            t[x] = {src - 1, 256, 1.0f};
            continue;
        }
        const float wf = static_cast<float>(i + 1) - f;
        t[x] = {i, static_cast<int32_t>(wf * 256.0f), wf};
    }
}

// Adding 128 rounds to nearest. With w0 = 192, c0 = 10 and c1 = 20 the sum is 3200, and (3200 +
// 128) >> 8 gives 13 for the exact 12.5.
inline int32_t tap8(const Taps& t, int32_t c0, int32_t c1) { return (t.w0 * c0 + (256 - t.w0) * c1 + 128) >> 8; }

// Bilinear resampling with 8-bit weights, rows first, each step rounded; T in and out.
template <typename T>
bool resample8(const T* src, int32_t srcPitch, int32_t sw, int32_t sh, T* dst, int32_t dstPitch, int32_t dw,
               int32_t dh) {
    // Only two neighbours per direction are read, even when shrinking. At a reduction by 8 the
    // first output lies at position 3.5, so it blends samples 3 and 4 equally and ignores the
    // other six. The function returns false only when one of its two scratch blocks cannot be
    // allocated. Both pitches count samples of T.
    Block taps((static_cast<int64_t>(dw) + dh) * static_cast<int64_t>(sizeof(Taps)));
    Block rows(static_cast<int64_t>(dw) * sh * 4);
    if (taps.p == nullptr || rows.p == nullptr) return false;
    Taps* tx = taps.as<Taps>();
    Taps* ty = tx + dw;
    centreTaps(sw, dw, tx);
    centreTaps(sh, dh, ty);
    // Holds every source row already resampled to width dw, one int32_t per sample. The vertical
    // pass can then pick any two rows without computing them again.
    int32_t* hr = rows.as<int32_t>();
    for (int32_t y = 0; y < sh; ++y) {
        const T* s = src + static_cast<int64_t>(y) * srcPitch;
        int32_t* o = hr + static_cast<int64_t>(y) * dw;
        for (int32_t x = 0; x < dw; ++x) {
            const Taps& t = tx[x];
            o[x] = tap8(t, s[t.idx], s[std::min(t.idx + 1, sw - 1)]);
        }
    }
    for (int32_t y = 0; y < dh; ++y) {
        const Taps& t = ty[y];
        const int32_t* r0 = hr + static_cast<int64_t>(t.idx) * dw;
        const int32_t* r1 = hr + static_cast<int64_t>(std::min(t.idx + 1, sh - 1)) * dw;
        T* o = dst + static_cast<int64_t>(y) * dstPitch;
        for (int32_t x = 0; x < dw; ++x) {
            const int32_t v = tap8(t, r0[x], r1[x]);
            if constexpr (sizeof(T) == 1) {
                o[x] = static_cast<T>(clamp8(v));
            } else {
                o[x] = sat16(v);
            }
        }
    }
    return true;
}

struct Geometry {
    int32_t W, H, pitch;      // full size and the row pitch of the input plane
    int32_t w, h, d, p, N;    // reduced size, window side, padding, window count
};

// Refusals shared by every variant: sizes, scale, a window below one reduced pixel or wider than
// half the reduced block (its reflected margin would leave the block).
int checkGeometry(const VImage* geo, int32_t radius, int32_t scale, Geometry* g) {
    if (scale < 1) return kGfErrParam;
    g->W = static_cast<int32_t>(geo->width);
    g->H = static_cast<int32_t>(geo->height);
    // Integer division drops the remainder: a width of 643 at scale 4 gives w = 160, and 4 * 160
    // no longer equals the full width. That sends the self-guided mode to the general resampler
    // instead of the exact-ratio path.
    g->w = g->W / scale;
    g->h = g->H / scale;
    // The radius divided by the scale is the full side of the window on the reduced plane. A
    // radius of 16 at scale 4 gives d = 4, p = 2 and N = 16. With d = 1 there is no margin and
    // each window is a single sample.
    g->d = radius / scale;
    g->p = g->d / 2;
    g->N = g->d * g->d;
    if (g->w < 1 || g->h < 1 || g->d < 1) return kGfErrParam;
    // This limit keeps reflect() valid with its single reflection. A reduced plane one sample wide
    // or high passes only with p = 0.
    if (g->p > g->w / 2 || g->p > g->h / 2) return kGfErrParam;
    return 0;
}

// Rows of the input plane: its own pitch when it holds a row, else the geometry image's.
int32_t inputPitch(const VImage* geo, const VImage* in) {
    return in->stride[0] >= static_cast<int32_t>(geo->width) ? in->stride[0] : geo->stride[0];
}

// ---- self-guided mode

// Output with the coefficient maps enlarged on the fly by the exact ratio R (2 or 4).
void applyExactRatio(const int16_t* A, const int16_t* B, int32_t w, int32_t h, int32_t R, const uint8_t* I,
                     int32_t ipitch, VImage* out, int32_t W, int32_t H) {
    const int32_t shift = R == 2 ? 2 : 3;
    const int32_t half = R / 2;
    auto coefAt = [&](const int16_t* M, int32_t x, int32_t y) -> int32_t {
        // Horizontal step within coefficient row y.
        if (x < half) return M[static_cast<int64_t>(y) * w];
        if (x >= W - half) return M[static_cast<int64_t>(y) * w + w - 1];
        const int32_t i = (x - half) / R, j = (x - half) % R;
        // Pixel centres fall at odd multiples of 1 / (2R), hence the odd weights: 3 and 1 of 4 for
        // R = 2, and 7, 5, 3 and 1 of 8 for R = 4. For R = 4, output 2 sits at 2.5 / 4 - 0.5 =
        // 0.125, so sample 0 gets 7/8. The weights sum to 2R and the shift divides by 2R, so the
        // coefficient scale is kept.
        const int32_t w0 = 2 * (R - j) - 1;
        const int16_t* r = M + static_cast<int64_t>(y) * w;
        return (R + w0 * r[i] + (2 * R - w0) * r[i + 1]) >> shift;
    };
    auto value = [&](const int16_t* M, int32_t x, int32_t y) -> int32_t {
        if (y < half) return coefAt(M, x, 0);
        if (y >= H - half) return coefAt(M, x, h - 1);
        const int32_t i = (y - half) / R, j = (y - half) % R;
        const int32_t w0 = 2 * (R - j) - 1;
        // Rounding happens after the horizontal step and again after this one. The vector version
        // has to keep both the order and the two roundings to give the same bytes.
        return (R + w0 * coefAt(M, x, i) + (2 * R - w0) * coefAt(M, x, i + 1)) >> shift;
    };
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* irow = I + static_cast<int64_t>(y) * ipitch;
        uint8_t* orow = out->data[0] + static_cast<int64_t>(y) * out->stride[0];
        for (int32_t x = 0; x < W; ++x) {
            const int32_t a = value(A, x, y), b = value(B, x, y);
            // a carries 2048 for a gain of 1 and b carries 8 per gray level. With a = 1024, a
            // pixel of 100 and b = 240 (an offset of 30), this is (400 + 240 + 4) >> 3 = 80, which
            // is 0.5 * 100 + 30. The 4 rounds the final division by 8.
            orow[x] = clamp8((((a * irow[x]) >> 8) + b + 4) >> 3);
        }
    }
}

// Horizontal step of one coefficient row enlarged by R into W = R * w values: the edge bands
// copy the edge sample, each interval between samples i and i + 1 gives R values. Blocks of four
// intervals; the last block is aligned to the row end and may overlap the one before.
template <int32_t R>
void exactRowH_NEON(const int16_t* r, int32_t w, int16_t* o) {
    constexpr int32_t half = R / 2, shift = R == 2 ? 2 : 3;
    const int32_t W = R * w;
    for (int32_t x = 0; x < half; ++x) {
        o[x] = r[0];
        o[W - 1 - x] = r[w - 1];
    }
    auto interval = [&](int32_t i) {
        for (int32_t j = 0; j < R; ++j) {
            const int32_t w0 = 2 * (R - j) - 1;
            o[half + R * i + j] = static_cast<int16_t>((R + w0 * r[i] + (2 * R - w0) * r[i + 1]) >> shift);
        }
    };
    const int32_t n = w - 1;  // intervals
    // A vector block handles four intervals and reads five coefficients, so rows with fewer
    // intervals are computed one at a time.
    if (n < 4) {
        for (int32_t i = 0; i < n; ++i) interval(i);
        return;
    }
    // Lane k of v.val[j] holds output j of interval i + k. The interleaving store therefore writes
    // the R values of each interval side by side, in output order. Narrowing back to 16 bits loses
    // nothing, because a weighted mean of two 16-bit values lies between them.
    auto block = [&](int32_t i) {
        const int16x4_t c0 = vld1_s16(r + i), c1 = vld1_s16(r + i + 1);
        const int32x4_t rnd = vdupq_n_s32(R);
        auto step = [&](int16_t w0) {
            return vshrn_n_s32(vmlal_n_s16(vmlal_n_s16(rnd, c0, w0), c1, static_cast<int16_t>(2 * R - w0)), shift);
        };
        if constexpr (R == 2) {
            int16x4x2_t v;
            v.val[0] = step(3);
            v.val[1] = step(1);
            vst2_s16(o + half + 2 * i, v);
        } else {
            int16x4x4_t v;
            v.val[0] = step(7);
            v.val[1] = step(5);
            v.val[2] = step(3);
            v.val[3] = step(1);
            vst4_s16(o + half + 4 * i, v);
        }
    };
    for (int32_t i = 0; i + 4 <= n; i += 4) block(i);
    // With w = 7 there are six intervals: block 0 covers 0 to 3 and this one covers 2 to 5.
    // Intervals 2 and 3 are written twice with equal values, since the source row is never
    // modified.
    if ((n & 3) != 0) block(n - 4);
}

// Vertical step between two horizontally enlarged rows (weights w0 and 2R - w0) and the output
// O = clamp((((A * I) >> 8) + B + 4) >> 3), over one row of n pixels.
template <int32_t R>
void exactRowV_C(const int16_t* a0, const int16_t* a1, const int16_t* b0, const int16_t* b1, int32_t w0,
                 const uint8_t* I, uint8_t* O, int32_t n) {
    // a0 and b0 come from the upper coefficient row with weight w0, a1 and b1 from the lower one
    // with the remainder of 2R. The inputs are already at full width, so x indexes every array
    // directly.
    constexpr int32_t shift = R == 2 ? 2 : 3;
    const int32_t w1 = 2 * R - w0;
    for (int32_t x = 0; x < n; ++x) {
        const int32_t a = (R + w0 * a0[x] + w1 * a1[x]) >> shift;
        const int32_t b = (R + w0 * b0[x] + w1 * b1[x]) >> shift;
        O[x] = clamp8((((a * I[x]) >> 8) + b + 4) >> 3);
    }
}

template <int32_t R>
inline void exactBlockV_NEON(const int16_t* a0, const int16_t* a1, const int16_t* b0, const int16_t* b1,
                             int16_t w0, int16_t w1, const uint8_t* I, uint8_t* O) {
    constexpr int32_t shift = R == 2 ? 2 : 3;
    const int16x8_t va0 = vld1q_s16(a0), va1 = vld1q_s16(a1), vb0 = vld1q_s16(b0), vb1 = vld1q_s16(b1);
    const int16x8_t g = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(I)));
    const int32x4_t rnd = vdupq_n_s32(R), four = vdupq_n_s32(4);
    // Handles four pixels in 32-bit lanes, because a 16-bit coefficient times a byte does not fit
    // in 16 bits. The shifts are arithmetic, as in the scalar row. The narrowing to unsigned turns
    // negative results into 0, and the later narrowing to bytes stops at 255, which together equal
    // clamp8.
    auto half = [&](int16x4_t x0, int16x4_t x1, int16x4_t y0, int16x4_t y1, int16x4_t gi) {
        const int32x4_t a = vshrq_n_s32(vmlal_n_s16(vmlal_n_s16(rnd, x0, w0), x1, w1), shift);
        const int32x4_t b = vshrq_n_s32(vmlal_n_s16(vmlal_n_s16(rnd, y0, w0), y1, w1), shift);
        const int32x4_t ag = vshrq_n_s32(vmulq_s32(a, vmovl_s16(gi)), 8);
        return vqmovun_s32(vshrq_n_s32(vaddq_s32(vaddq_s32(ag, b), four), 3));
    };
    const uint16x4_t lo = half(vget_low_s16(va0), vget_low_s16(va1), vget_low_s16(vb0), vget_low_s16(vb1),
                               vget_low_s16(g));
    const uint16x4_t hi = half(vget_high_s16(va0), vget_high_s16(va1), vget_high_s16(vb0), vget_high_s16(vb1),
                               vget_high_s16(g));
    vst1_u8(O, vqmovn_u16(vcombine_u16(lo, hi)));
}

// Whole blocks of eight and one last block aligned to the row end; rows below eight run scalar.
template <int32_t R>
void exactRowV_NEON(const int16_t* a0, const int16_t* a1, const int16_t* b0, const int16_t* b1, int32_t w0,
                    const uint8_t* I, uint8_t* O, int32_t n) {
    if (n < 8) {
        exactRowV_C<R>(a0, a1, b0, b1, w0, I, O, n);
        return;
    }
    const int16_t v0 = static_cast<int16_t>(w0), v1 = static_cast<int16_t>(2 * R - w0);
    for (int32_t x = 0; x + 8 <= n; x += 8) exactBlockV_NEON<R>(a0 + x, a1 + x, b0 + x, b1 + x, v0, v1, I + x, O + x);
    if ((n & 7) != 0) {
        const int32_t x = n - 8;
        exactBlockV_NEON<R>(a0 + x, a1 + x, b0 + x, b1 + x, v0, v1, I + x, O + x);
    }
}

// The same output as applyExactRatio, with each coefficient row enlarged horizontally once into
// a two-row cache. An edge band row takes weights 2R and 0, which keep the edge row exactly.
template <int32_t R>
int applyExactRatio_NEON(const int16_t* A, const int16_t* B, int32_t w, int32_t h, const uint8_t* I,
                         int32_t ipitch, VImage* out, int32_t W, int32_t H) {
    constexpr int32_t half = R / 2;
    Block lines(static_cast<int64_t>(W) * 4 * 2);  // two rows of A and of B; failure is a scratch failure
    if (lines.p == nullptr) return kGfErrNoMem;
    int16_t* const l = lines.as<int16_t>();
    // The first index is the cache slot, the second selects the enlarged A row (0) or B row (1).
    int16_t* buf[2][2] = {{l, l + W}, {l + 2 * static_cast<int64_t>(W), l + 3 * static_cast<int64_t>(W)}};
    int32_t held[2] = {-1, -1};  // coefficient row in each slot
    // Returns the slot that holds coefficient row i, filling one if needed. keep is the other row
    // wanted by the same output row, and its slot is not overwritten. Moving from rows 0 and 1 to
    // rows 1 and 2, row 1 is found in slot 1 and row 2 replaces row 0 in slot 0. A and B are
    // always replaced together.
    auto rowOf = [&](int32_t i, int32_t keep) -> int32_t {
        for (int32_t s = 0; s < 2; ++s) {
            if (held[s] == i) return s;
        }
        const int32_t s = held[0] == keep ? 1 : 0;
        exactRowH_NEON<R>(A + static_cast<int64_t>(i) * w, w, buf[s][0]);
        exactRowH_NEON<R>(B + static_cast<int64_t>(i) * w, w, buf[s][1]);
        held[s] = i;
        return s;
    };
    for (int32_t y = 0; y < H; ++y) {
        int32_t i0, i1, w0;
        if (y < half || y >= H - half) {
            i0 = i1 = y < half ? 0 : h - 1;
            // For R = 2 the vertical step becomes (2 + 4 * v) >> 2, which is v again. The edge
            // bands can thus share the row function with the interior. Using one index for both
            // rows also avoids asking for row h, which does not exist.
            w0 = 2 * R;
        } else {
            i0 = (y - half) / R;
            i1 = i0 + 1;
            w0 = 2 * (R - (y - half) % R) - 1;
        }
        const int32_t s0 = rowOf(i0, i1), s1 = rowOf(i1, i0);
        exactRowV_NEON<R>(buf[s0][0], buf[s1][0], buf[s0][1], buf[s1][1], w0, I + static_cast<int64_t>(y) * ipitch,
                          out->data[0] + static_cast<int64_t>(y) * out->stride[0], W);
    }
    return 0;
}

// O = (A * G + 256 * B + 1024) >> 11 clamped to a byte, over one row.
void applyRow_C(const int16_t* A, const int16_t* B, const uint8_t* G, uint8_t* O, int32_t n) {
    // A has 2048 for a gain of 1 and B has 8 per gray level, so multiplying B by 256 brings both
    // terms to the same scale. With A = 1024, G = 100 and B = 240 the sum is 102400 + 61440 +
    // 1024, and the shift gives 80. Even extreme 16-bit coefficients keep the sum within 32 bits.
    for (int32_t x = 0; x < n; ++x) O[x] = clamp8((A[x] * G[x] + 256 * B[x] + 1024) >> 11);
}

inline void applyBlock_NEON(const int16_t* A, const int16_t* B, const uint8_t* G, uint8_t* O) {
    const int16x8_t a = vld1q_s16(A), b = vld1q_s16(B);
    const int16x8_t g = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(G)));
    const int32x4_t round = vdupq_n_s32(1024);
    int32x4_t lo = vmlal_s16(vaddq_s32(vmull_n_s16(vget_low_s16(b), 256), round), vget_low_s16(a), vget_low_s16(g));
    int32x4_t hi = vmlal_s16(vaddq_s32(vmull_n_s16(vget_high_s16(b), 256), round), vget_high_s16(a), vget_high_s16(g));
    lo = vshrq_n_s32(lo, 11);
    hi = vshrq_n_s32(hi, 11);
    // The two saturating narrowings do the work of clamp8: the first turns negative values into 0,
    // the second limits the rest to 255.
    vst1_u8(O, vqmovn_u16(vcombine_u16(vqmovun_s32(lo), vqmovun_s32(hi))));
}

// Rows of at least eight run whole blocks and one last block aligned to the row end, which may
// overlap the one before; shorter rows run the scalar row.
void applyRow_Any_NEON(const int16_t* A, const int16_t* B, const uint8_t* G, uint8_t* O, int32_t n) {
    if (n < 8) {
        applyRow_C(A, B, G, O, n);
        return;
    }
    for (int32_t x = 0; x + 8 <= n; x += 8) applyBlock_NEON(A + x, B + x, G + x, O + x);
    if ((n & 7) != 0) applyBlock_NEON(A + n - 8, B + n - 8, G + n - 8, O + n - 8);
}

// Enlarges both maps to W x H and applies O = (A * G + 256 * B + 1024) >> 11.
int applyGeneral(const int16_t* A, const int16_t* B, int32_t w, int32_t h, const uint8_t* G, int32_t gpitch,
                 VImage* out, int32_t W, int32_t H, int noMapStatus) {
    // Row pitch in samples: the smallest multiple of 8 that is at least W + 6. A width of 640
    // gives 648 and a width of 643 gives 656.
    const int32_t mp = W + ((2 - W) & 7) + 6;
    Block big(static_cast<int64_t>(mp) * H * 2 * 2);
    // The caller chooses the status for this allocation, because its paths report a failed main
    // block differently. A failure inside resample8 gives kGfErrNoMem for every caller.
    if (big.p == nullptr) return noMapStatus;
    int16_t* EA = big.as<int16_t>();
    int16_t* EB = EA + static_cast<int64_t>(mp) * H;
    if (!resample8(A, w, w, h, EA, mp, W, H) || !resample8(B, w, w, h, EB, mp, W, H)) return kGfErrNoMem;
    const auto row = moxTestCpuFlag(kMoxCpuHasNeon) ? applyRow_Any_NEON : applyRow_C;
    for (int32_t y = 0; y < H; ++y) {
        row(EA + static_cast<int64_t>(y) * mp, EB + static_cast<int64_t>(y) * mp, G + static_cast<int64_t>(y) * gpitch,
            out->data[0] + static_cast<int64_t>(y) * out->stride[0], W);
    }
    return 0;
}

// The plane is its own guide, so the gain is var / (var + eps) and the offset is mean * (1 -
// gain). Flat areas move toward the window mean and strong edges keep their pixels. Unlike the
// separate-guide paths, the coefficients are not averaged over a second window before they are
// enlarged.
int selfGuided(const VImage* geo, const VImage* plane, VImage* out, const Geometry& g, float eps) {
    const int32_t w = g.w, h = g.h, d = g.d, p = g.p, N = g.N, W = g.W, H = g.H;
    const int64_t p8 = (static_cast<int64_t>(w) + 2 * (p + 1) + 7) / 8 * 8;
    const int64_t rows = h + 2 * (d + 1);
    // Room for one byte plane and two 16-bit maps of the rounded-up size, five bytes per position
    // in all. The extra 2048 bytes cover the gap left when A's offset is rounded up to a multiple
    // of 32.
    Block block(5 * p8 * rows + 2048);
    if (block.p == nullptr) return kGfErrBlock;
    Padded<uint8_t> small;
    small.data = block.as<uint8_t>();
    small.pitch = w + 2 * p;
    small.p = p;
    int16_t* A = reinterpret_cast<int16_t*>(small.data + ((p8 * rows + 31) / 32 * 32));
    int16_t* B = A + static_cast<int64_t>(w) * h;
    const uint8_t* I = plane->data[0];
    const int32_t ip = inputPitch(geo, plane);
    int32_t ratio = 0;
    if (W == 2 * w && H == 2 * h) ratio = 2;
    if (W == 4 * w && H == 4 * h) ratio = 4;
    if (ratio != 0) {
        // At ratio 4 only the middle 2 x 2 pixels of each 4 x 4 cell are averaged, starting at
        // offset 1. At ratio 2 the whole cell is used. Either way the reduced sample lies at the
        // centre of its cell, which is what the enlargement weights assume.
        const int32_t o = ratio == 4 ? 1 : 0;
        auto avg = [](int32_t a, int32_t b) { return (a + b + 1) >> 1; };
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* r0 = I + static_cast<int64_t>(ratio * y + o) * ip;
            const uint8_t* r1 = r0 + ip;
            uint8_t* dst = small.at(0, y);
            for (int32_t x = 0; x < w; ++x) {
                const int32_t c = ratio * x + o;
                // Each pairwise average rounds halves up, so the order and nesting affect the
                // result: the pixels 1, 0, 0, 0 give 1, not 0.
                dst[x] = static_cast<uint8_t>(avg(avg(r0[c], r0[c + 1]), avg(r1[c], r1[c + 1])));
            }
        }
    } else {
        VImage sv;
        memset(&sv, 0, sizeof(sv));
        sv.format = kVIFormatGray;
        sv.width = static_cast<uint32_t>(W);
        sv.height = static_cast<uint32_t>(H);
        sv.data[0] = const_cast<uint8_t*>(I);
        sv.stride[0] = ip;
        VImage dv = sv;
        dv.width = static_cast<uint32_t>(w);
        dv.height = static_cast<uint32_t>(h);
        // The resizer writes straight into the interior of the padded plane, with the padded
        // pitch, so the margins stay free for reflectMargins.
        dv.data[0] = small.at(0, 0);
        dv.stride[0] = small.pitch;
        const int res = fbtk::moxResize_neon(&sv, &dv, fbtk::kResizeBilinear);
        // The resizer's own status is passed to the caller unchanged.
        if (res != 0) return res;
    }
    reflectMargins(small, w, h);
    Block sums(static_cast<int64_t>(w) * h * 8 + (static_cast<int64_t>(w) + 2 * p) * 8);
    if (sums.p == nullptr) {
        BLOGE("malloc error!");
        return kGfErrBlock;
    }
    uint32_t* S = sums.as<uint32_t>();
    uint32_t* Q = S + static_cast<int64_t>(w) * h;
    uint32_t* col = Q + static_cast<int64_t>(w) * h;
    // S and Q can share col, because each call rebuilds the column sums from the top row.
    windowSums(small, w, h, d, col, S, [](uint8_t v) { return static_cast<uint32_t>(v); });
    // The sum of squares is at most N * 65025. It stays below 2^31 for window sides up to 181, the
    // range in which sumsF converts it correctly.
    windowSums(small, w, h, d, col, Q, [](uint8_t v) { return static_cast<uint32_t>(v) * v; });
    // eps refers to pixels scaled to 0..1, and 65025 is 255 * 255, which moves it to byte units
    // squared: 0.01 becomes 650.25.
    const float e = eps * 65025.0f;
    const float invN = static_cast<float>(1.0 / N);
    const float fN = static_cast<float>(N);
    // The statistics below are N times the variance, so the regulariser is multiplied by N too and
    // N cancels in the gain. For a window 10, 10, 20, 20 the sums are 60 and 1000, so var = 1000 -
    // 900 = 100. With e = 25, ne is also 100 and a = 2048 * 100 / 200 = 1024.
    const float ne = fN * e;
    const float b256N = 256.0f * fN;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < h; ++y) {
        const int64_t row = static_cast<int64_t>(y) * w;
        int32_t x = 0;
        if (neon) {
            const float32x4_t vInvN = vdupq_n_f32(invN), vNe = vdupq_n_f32(ne), vB256N = vdupq_n_f32(b256N);
            const float32x4_t k2048 = vdupq_n_f32(2048.0f);
            for (; x + 4 <= w; x += 4) {
                const float32x4_t s = sumsF(S + row + x);
                const float32x4_t var = vsubq_f32(sumsF(Q + row + x), vmulq_f32(vmulq_f32(s, vInvN), s));
                const float32x4_t a = vmulq_f32(vmulq_f32(var, k2048), fbtk::vrecpeqArm(vaddq_f32(vNe, var)));
                const float32x4_t b = vdivq_f32(vsubq_f32(vmulq_f32(k2048, s), vmulq_f32(a, s)), vB256N);
                vst1_s16(A + row + x, sat16f4(a));
                vst1_s16(B + row + x, sat16f4(b));
            }
        }
        // With NEON this loop only finishes the row. Without it, it computes the whole row and
        // must still pick the same formula for each x as the vector build. For w = 10, positions 0
        // to 7 use the estimate and 8 and 9 divide. Using one formula throughout would make the
        // output depend on the processor.
        for (; x < w; ++x) {
            const float s = static_cast<float>(S[row + x]);
            const float var = static_cast<float>(Q[row + x]) - (s * invN) * s;
            const float den = ne + var;
            // Blocks of four use the reciprocal estimate, the rest of the row divides.
            const bool vec = (x / 4) * 4 + 4 <= w;
            const float a = vec ? var * 2048.0f * fbtk::armRecipEstimate(den) : var * 2048.0f / den;
            const float b = (2048.0f * s - a * s) / b256N;
            A[row + x] = sat16f(a);
            B[row + x] = sat16f(b);
        }
    }
    if (ratio != 0) {
        if (neon) {
            return ratio == 2 ? applyExactRatio_NEON<2>(A, B, w, h, I, ip, out, W, H)
                              : applyExactRatio_NEON<4>(A, B, w, h, I, ip, out, W, H);
        }
        applyExactRatio(A, B, w, h, ratio, I, ip, out, W, H);
        return 0;
    }
    return applyGeneral(A, B, w, h, I, ip, out, W, H, kGfErrBlock);
}

// ---- separate-guide variants

// Reduced and padded copies of the 8-bit planes, all w x h with margin p.
struct Reduced {
    // Views into memory held by the caller. The gray path fills two slots, guide then input, and
    // the colour path fills four.
    Padded<uint8_t> pl[4];
};

// mem must hold count planes of (w + 2p) * (h + 2p) bytes, laid end to end. Each plane is reduced
// into its interior first and then gets its margins, because the reflection reads the reduced
// samples. False means that resample8 ran out of scratch memory.
bool reducePlanes(const uint8_t* const* src, const int32_t* pitch, int32_t count, const Geometry& g, uint8_t* mem,
                  Reduced* r) {
    const int64_t pp = static_cast<int64_t>(g.w + 2 * g.p) * (g.h + 2 * g.p);
    for (int32_t i = 0; i < count; ++i) {
        Padded<uint8_t>& pl = r->pl[i];
        pl.data = mem + i * pp;
        pl.pitch = g.w + 2 * g.p;
        pl.p = g.p;
        if (!resample8(src[i], pitch[i], g.W, g.H, pl.at(0, 0), pl.pitch, g.w, g.h)) return false;
        reflectMargins(pl, g.w, g.h);
    }
    return true;
}

// Window sums of the product of two padded planes (or of one plane when b is null).
void productSums(const Padded<uint8_t>& a, const Padded<uint8_t>* b, const Geometry& g, uint32_t* prod,
                 uint32_t* col, uint32_t* out) {
    // The products are formed over the margins as well. The inputs are already reflected there, so
    // the product plane needs no reflection of its own. prod and col are scratch that every call
    // overwrites, and only out survives.
    const int32_t pw = g.w + 2 * g.p, ph = g.h + 2 * g.p;
    Padded<uint32_t> pr;
    pr.data = prod;
    pr.pitch = pw;
    pr.p = g.p;
    for (int32_t y = 0; y < ph; ++y) {
        const uint8_t* ra = a.at(-g.p, y - g.p);
        const uint8_t* rb = b != nullptr ? b->at(-g.p, y - g.p) : nullptr;
        uint32_t* o = prod + static_cast<int64_t>(y) * pw;
        for (int32_t x = 0; x < pw; ++x) o[x] = rb != nullptr ? static_cast<uint32_t>(ra[x]) * rb[x] : ra[x];
    }
    windowSums(pr, g.w, g.h, g.d, col, out, [](uint32_t v) { return v; });
}

// Window means of a 16-bit map: padded by p, (sum * k + 1024) >> 11 with k = 2048 / N.
void meanMap16(int16_t* map, const Geometry& g, int16_t* pad, int32_t* col, int32_t* sums) {
    Padded<int16_t> pl;
    pl.data = pad;
    pl.pitch = g.w + 2 * g.p;
    pl.p = g.p;
    // The map is copied into pad first, which lets the means be written back over the map itself.
    for (int32_t y = 0; y < g.h; ++y) memcpy(pl.at(0, y), map + static_cast<int64_t>(y) * g.w, 2 * static_cast<size_t>(g.w));
    reflectMargins(pl, g.w, g.h);
    windowSums(pl, g.w, g.h, g.d, col, sums, [](int16_t v) { return static_cast<int32_t>(v); });
    // The division by N becomes a multiplication by a truncated integer: N = 16 gives k = 128 and
    // N = 9 gives k = 227. With N = 16 and a window full of 100, the sum is 1600 and (1600 * 128 +
    // 1024) >> 11 gives 100.
    const int32_t k = static_cast<int32_t>(2048.0f * (1.0f / static_cast<float>(g.N)));
    for (int64_t i = 0; i < static_cast<int64_t>(g.w) * g.h; ++i) {
        map[i] = sat16(static_cast<int32_t>((static_cast<int64_t>(sums[i]) * k + 1024) >> 11));
    }
}

// Fits input = a * guide + b in every window, averages a and b over a second window, enlarges them
// and applies them to the full-size guide. Edges in the output therefore follow the guide, not the
// input. Mode 1 keeps the coefficients in floating point up to the final byte, and other modes
// quantise them to 16 bits.
int grayGuided(const VImage* guide, const VImage* input, VImage* out, const Geometry& g, int32_t mode, float eps) {
    const int64_t n = static_cast<int64_t>(g.w) * g.h;
    const int64_t pp = static_cast<int64_t>(g.w + 2 * g.p) * (g.h + 2 * g.p);
    const int64_t cols = 2 * static_cast<int64_t>(g.w + 2 * g.p);
    // Reduced planes | SG SGG Sp SGp | products | column sums | a b | padded float map | padded 16-bit map.
    const int64_t offSums = (2 * pp + 15) / 16 * 16;
    const int64_t offProd = offSums + 4 * n * 4;
    const int64_t offCol = offProd + pp * 4;
    const int64_t offAB = offCol + cols * 4;
    const int64_t offFPad = offAB + 2 * n * 4;
    const int64_t offPad16 = offFPad + pp * 4;
    Block block(offPad16 + pp * 2);
    if (block.p == nullptr) return kGfErrNoMem;
    uint8_t* m = block.as<uint8_t>();
    uint32_t* SG = reinterpret_cast<uint32_t*>(m + offSums);
    uint32_t* SGG = SG + n;
    uint32_t* Sp = SGG + n;
    uint32_t* SGp = Sp + n;
    uint32_t* prod = reinterpret_cast<uint32_t*>(m + offProd);
    uint32_t* col = reinterpret_cast<uint32_t*>(m + offCol);
    float* fa = reinterpret_cast<float*>(m + offAB);
    float* fb = fa + n;
    float* fpad = reinterpret_cast<float*>(m + offFPad);
    int16_t* pad16 = reinterpret_cast<int16_t*>(m + offPad16);
    const uint8_t* planes[2] = {guide->data[0], input->data[0]};
    const int32_t pitches[2] = {guide->stride[0], inputPitch(guide, input)};
    Reduced r;
    if (!reducePlanes(planes, pitches, 2, g, m, &r)) return kGfErrNoMem;
    productSums(r.pl[0], nullptr, g, prod, col, SG);
    productSums(r.pl[0], &r.pl[0], g, prod, col, SGG);
    productSums(r.pl[1], nullptr, g, prod, col, Sp);
    productSums(r.pl[0], &r.pl[1], g, prod, col, SGp);
    // As in the self-guided path, varN and covN are N times the real values, and the regulariser
    // is scaled to match.
    const float e = eps * 65025.0f;
    const float fN = static_cast<float>(g.N);
    int64_t i = 0;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        const float32x4_t vN = vdupq_n_f32(fN), vNe = vdupq_n_f32(fN * e), v256N = vdupq_n_f32(256.0f * fN);
        const float32x4_t k2048 = vdupq_n_f32(2048.0f);
        for (; i + 4 <= n; i += 4) {
            const float32x4_t sg = sumsF(SG + i), sp = sumsF(Sp + i);
            const float32x4_t varN = vsubq_f32(sumsF(SGG + i), vdivq_f32(vmulq_f32(sg, sg), vN));
            const float32x4_t covN = vsubq_f32(sumsF(SGp + i), vdivq_f32(vmulq_f32(sg, sp), vN));
            const float32x4_t rc = refinedRecip4(vaddq_f32(vNe, varN));
            if (mode == 1) {
                const float32x4_t a = vmulq_f32(covN, rc);
                vst1q_f32(fa + i, a);
                // b is left as N times the offset, because sp and sg are sums and not means. The
                // division by N * N further down makes up for this.
                vst1q_f32(fb + i, vsubq_f32(sp, vmulq_f32(a, sg)));
            } else {
                const float32x4_t a = vmulq_f32(vmulq_f32(covN, k2048), rc);
                vst1q_f32(fa + i, a);
                vst1q_f32(fb + i, vdivq_f32(vsubq_f32(vmulq_f32(k2048, sp), vmulq_f32(a, sg)), v256N));
            }
        }
    }
    // Finishes the last n modulo 4 positions, or all of them without NEON. The sums are handled as
    // one long array, so row ends play no part here.
    for (; i < n; ++i) {
        const float sg = static_cast<float>(SG[i]), sp = static_cast<float>(Sp[i]);
        const float varN = static_cast<float>(SGG[i]) - sg * sg / fN;
        const float covN = static_cast<float>(SGp[i]) - sg * sp / fN;
        const float rc = refinedRecip(fN * e + varN);
        if (mode == 1) {
            fa[i] = covN * rc;
            fb[i] = sp - fa[i] * sg;
        } else {
            const float a = covN * 2048.0f * rc;
            fa[i] = a;
            fb[i] = (2048.0f * sp - a * sg) / (256.0f * fN);
        }
    }
    const uint8_t* G = guide->data[0];
    const int32_t gp = guide->stride[0];
    if (mode == 1) {
        // Window sums of the float maps, then an unquantised enlargement.
        Padded<float> pl;
        pl.data = fpad;
        pl.pitch = g.w + 2 * g.p;
        pl.p = g.p;
        float* fcol = reinterpret_cast<float*>(col);
        for (float* mp : {fa, fb}) {
            for (int32_t y = 0; y < g.h; ++y) memcpy(pl.at(0, y), mp + static_cast<int64_t>(y) * g.w, 4 * static_cast<size_t>(g.w));
            reflectMargins(pl, g.w, g.h);
            // The sums go straight back into the map that was just copied to the padded plane, so
            // no extra map is needed.
            windowSums(pl, g.w, g.h, g.d, fcol, mp, [](float v) { return v; });
        }
        for (int64_t i = 0; i < n; ++i) {
            fa[i] = fa[i] / fN;
            // fb already held N times the offset, and the window sum adds N such values. With N =
            // 4 and an offset of 5, each entry is 20, the window sum is 80, and 80 / 16 gives 5.
            // fa held the plain gain, so a single division by N is enough.
            fb[i] = fb[i] / (fN * fN);
        }
        Block scratch((static_cast<int64_t>(g.W) * g.h + 8 * static_cast<int64_t>(std::max(g.W, g.H))) * 4);
        Block taps((static_cast<int64_t>(g.W) + g.H) * static_cast<int64_t>(sizeof(Taps)));
        if (scratch.p == nullptr || taps.p == nullptr) return kGfErrNoMem;
        Taps* tx = taps.as<Taps>();
        Taps* ty = tx + g.W;
        centreTaps(g.w, g.W, tx);
        centreTaps(g.h, g.H, ty);
        // A's rows are enlarged into the scratch; B's two source rows are enlarged per output row.
        float* ha = scratch.as<float>();
        float* rowB = ha + static_cast<int64_t>(g.W) * g.h;
        float* rowB2 = rowB + std::max(g.W, g.H);
        float* rowA = rowB2 + std::max(g.W, g.H);
        auto hpass = [&](const float* src, int32_t y, float* dst) {
            const float* s = src + static_cast<int64_t>(y) * g.w;
            for (int32_t x = 0; x < g.W; ++x) {
                const Taps& t = tx[x];
                const float c1 = s[std::min(t.idx + 1, g.w - 1)];
                dst[x] = t.wf * s[t.idx] + (1.0f - t.wf) * c1;
            }
        };
        for (int32_t y = 0; y < g.h; ++y) hpass(fa, y, ha + static_cast<int64_t>(y) * g.W);
        for (int32_t y = 0; y < g.H; ++y) {
            const Taps& t = ty[y];
            const int32_t y1 = std::min(t.idx + 1, g.h - 1);
            hpass(fb, t.idx, rowB);
            hpass(fb, y1, rowB2);
            const float* a0 = ha + static_cast<int64_t>(t.idx) * g.W;
            const float* a1 = ha + static_cast<int64_t>(y1) * g.W;
            for (int32_t x = 0; x < g.W; ++x) rowA[x] = t.wf * a0[x] + (1.0f - t.wf) * a1[x];
            const uint8_t* grow = G + static_cast<int64_t>(y) * gp;
            uint8_t* orow = out->data[0] + static_cast<int64_t>(y) * out->stride[0];
            for (int32_t x = 0; x < g.W; ++x) {
                const float B = t.wf * rowB[x] + (1.0f - t.wf) * rowB2[x];
                // Adding 0.5 and truncating rounds to nearest for non-negative results. The limits
                // are applied while the value is still a float, since a cast to a byte must not
                // see values outside 0 to 255.
                const float v = std::trunc(rowA[x] * static_cast<float>(grow[x]) + B + 0.5f);
                orow[x] = static_cast<uint8_t>(std::max(0.0f, std::min(255.0f, v)));
            }
        }
        return 0;
    }
    // The fixed-point path does not need the padded float map, so its memory holds both 16-bit
    // maps: 2n values of two bytes fit in a plane of at least n floats.
    int16_t* A = reinterpret_cast<int16_t*>(fpad);
    int16_t* Bm = A + n;
    for (int64_t i = 0; i < n; ++i) {
        A[i] = sat16f(fa[i]);
        Bm[i] = sat16f(fb[i]);
    }
    // The float coefficients have just been converted to A and Bm, so their memory can take the
    // integer window sums. This must stay after the conversion loop, or the sums would overwrite
    // coefficients not yet read.
    int32_t* sums = reinterpret_cast<int32_t*>(fa);
    int32_t* icol = reinterpret_cast<int32_t*>(col);
    meanMap16(A, g, pad16, icol, sums);
    meanMap16(Bm, g, pad16, icol, sums);
    return applyGeneral(A, Bm, g.w, g.h, G, gp, out, g.W, g.H, kGfErrNoMem);
}

// Each window gets one gain per colour channel and an offset. The gains come from a 3 x 3 system:
// the channel covariance matrix plus eps on its diagonal, set against the covariance of each
// channel with the input. The averaged and enlarged gains are then applied to the full-size colour
// guide.
int colourGuided(const VImage* guide, const VImage* input, VImage* out, const Geometry& g, float eps) {
    if (!(input->format == kVIFormatI420 || input->format == kVIFormatGray || input->format == kVIFormatNV12 ||
          input->format == kVIFormatNV21)) {
        return kGfErrFormat;
    }
    // bpp is the byte step between pixels and first skips a leading byte before the three
    // channels. RGB and BGR share a case, because each gain is computed from a channel and later
    // multiplied by that same channel.
    int32_t bpp, first;
    switch (guide->format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            bpp = 3;
            first = 0;
            break;
        case kVIFormatB8G8R8A8:
        case kVIFormatR8G8B8A8:
            bpp = 4;
            first = 0;
            break;
        case kVIFormatA8R8G8B8:
            bpp = 4;
            first = 1;
            break;
        default:
            // No channel layout for this guide.
            return kGfErrFormat;
    }
    const int64_t full = static_cast<int64_t>(g.W) * g.H;
    // Three full-size planes, one per channel. They are kept to the end, since the final loop
    // multiplies them by the enlarged gains.
    Block split(3 * full);
    if (split.p == nullptr) return kGfErrBlock;
    uint8_t* ch = split.as<uint8_t>();
    for (int32_t y = 0; y < g.H; ++y) {
        const uint8_t* s = guide->data[0] + static_cast<int64_t>(y) * guide->stride[0];
        for (int32_t x = 0; x < g.W; ++x) {
            for (int c = 0; c < 3; ++c) ch[c * full + static_cast<int64_t>(y) * g.W + x] = s[x * bpp + first + c];
        }
    }
    const int64_t n = static_cast<int64_t>(g.w) * g.h;
    const int64_t pp = static_cast<int64_t>(g.w + 2 * g.p) * (g.h + 2 * g.p);
    // 4 reduced planes; 13 sum planes; product scratch; column sums; 4 maps and a padded map.
    Block block(4 * pp + 16 + 13 * n * 4 + pp * 4 + static_cast<int64_t>(g.w + 2 * g.p) * 8 + 4 * n * 2 + pp * 2 + 64);
    if (block.p == nullptr) return kGfErrNoMem;
    uint8_t* m = block.as<uint8_t>();
    // The reduced planes are bytes, so the start of the 32-bit sums is rounded up to 16. The
    // remaining sections follow directly: product plane, column sums, four maps, padded map.
    uint32_t* S = reinterpret_cast<uint32_t*>(m + (4 * pp + 15) / 16 * 16);
    uint32_t* prod = S + 13 * n;
    uint32_t* col = prod + pp;
    int16_t* maps = reinterpret_cast<int16_t*>(col + 2 * (g.w + 2 * g.p));
    int16_t* pad16 = maps + 4 * n;
    const uint8_t* planes[4] = {ch, ch + full, ch + 2 * full, input->data[0]};
    const int32_t pitches[4] = {g.W, g.W, g.W, input->stride[0]};
    Reduced r;
    if (!reducePlanes(planes, pitches, 4, g, m, &r)) return kGfErrNoMem;
    // S[0..2] channels, S[3..5] squares, S[6] 01, S[7] 02, S[8] 12, S[9] input, S[10..12] channel x input.
    auto sum = [&](int k) { return S + k * n; };
    for (int c = 0; c < 3; ++c) {
        productSums(r.pl[c], nullptr, g, prod, col, sum(c));
        productSums(r.pl[c], &r.pl[c], g, prod, col, sum(3 + c));
        productSums(r.pl[c], &r.pl[3], g, prod, col, sum(10 + c));
    }
    productSums(r.pl[0], &r.pl[1], g, prod, col, sum(6));
    productSums(r.pl[0], &r.pl[2], g, prod, col, sum(7));
    productSums(r.pl[1], &r.pl[2], g, prod, col, sum(8));
    productSums(r.pl[3], nullptr, g, prod, col, sum(9));
    const float e = eps * 65025.0f;
    const float fN = static_cast<float>(g.N);
    int16_t* A0 = maps;
    int16_t* A1 = maps + n;
    int16_t* A2 = maps + 2 * n;
    int16_t* Bm = maps + 3 * n;
    int64_t i = 0;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        const float32x4_t vN = vdupq_n_f32(fN), vNe = vdupq_n_f32(fN * e), v256N = vdupq_n_f32(256.0f * fN);
        // Gains carry 1024 for 1 in this path, and the offset carries 4 per gray level after the
        // division by 256 * N. The final shift is therefore 10 instead of 11.
        const float32x4_t k1024 = vdupq_n_f32(1024.0f);
        auto mul = [](float32x4_t a, float32x4_t b) { return vmulq_f32(a, b); };
        auto sub = [](float32x4_t a, float32x4_t b) { return vsubq_f32(a, b); };
        auto add = [](float32x4_t a, float32x4_t b) { return vaddq_f32(a, b); };
        for (; i + 4 <= n; i += 4) {
            const float32x4_t s0 = sumsF(sum(0) + i), s1 = sumsF(sum(1) + i), s2 = sumsF(sum(2) + i);
            const float32x4_t sp = sumsF(sum(9) + i);
            // S - a * b / N, as the scalar rows compute it.
            auto centred = [&](int k, float32x4_t a, float32x4_t b) {
                return sub(sumsF(sum(k) + i), vdivq_f32(mul(a, b), vN));
            };
            // In exact arithmetic, a positive eps on the diagonal keeps the matrix invertible even
            // where the channels are flat or move together. In a completely flat window the
            // right-hand side is 0, so the gains are 0 and the offset alone gives the input mean.
            const float32x4_t M00 = add(centred(3, s0, s0), vNe);
            const float32x4_t M11 = add(centred(4, s1, s1), vNe);
            const float32x4_t M22 = add(centred(5, s2, s2), vNe);
            const float32x4_t M01 = centred(6, s0, s1), M02 = centred(7, s0, s2), M12 = centred(8, s1, s2);
            const float32x4_t V0 = centred(10, s0, sp), V1 = centred(11, s1, sp), V2 = centred(12, s2, sp);
            // The matrix is symmetric, so six cofactors describe its whole inverse, which is the
            // cofactor matrix divided by the determinant. The signs are already built in: C01 is
            // M12 * M02 - M01 * M22. The determinant then follows from the first row and its
            // cofactors.
            const float32x4_t C00 = sub(mul(M11, M22), mul(M12, M12)), C01 = sub(mul(M12, M02), mul(M01, M22));
            const float32x4_t C02 = sub(mul(M01, M12), mul(M11, M02)), C11 = sub(mul(M00, M22), mul(M02, M02));
            const float32x4_t C12 = sub(mul(M01, M02), mul(M00, M12)), C22 = sub(mul(M00, M11), mul(M01, M01));
            const float32x4_t det = add(add(mul(M00, C00), mul(M01, C01)), mul(M02, C02));
            // The reciprocal of the determinant and the factor 1024 are merged, so each gain below
            // is one cofactor row times V, scaled once.
            const float32x4_t q = mul(k1024, refinedRecip4(det));
            const float32x4_t a0 = mul(q, add(add(mul(C00, V0), mul(C01, V1)), mul(C02, V2)));
            const float32x4_t a1 = mul(q, add(add(mul(C01, V0), mul(C11, V1)), mul(C12, V2)));
            const float32x4_t a2 = mul(q, add(add(mul(C02, V0), mul(C12, V1)), mul(C22, V2)));
            const float32x4_t b = sub(sub(sub(mul(k1024, sp), mul(a0, s0)), mul(a1, s1)), mul(a2, s2));
            vst1_s16(A0 + i, sat16f4(a0));
            vst1_s16(A1 + i, sat16f4(a1));
            vst1_s16(A2 + i, sat16f4(a2));
            vst1_s16(Bm + i, sat16f4(vdivq_f32(b, v256N)));
        }
    }
    // Repeats the vector formulas for the last n modulo 4 positions, or for all of them without
    // NEON. A change to one version belongs in the other too.
    for (; i < n; ++i) {
        const float s0 = static_cast<float>(sum(0)[i]), s1 = static_cast<float>(sum(1)[i]);
        const float s2 = static_cast<float>(sum(2)[i]), sp = static_cast<float>(sum(9)[i]);
        const float M00 = static_cast<float>(sum(3)[i]) - s0 * s0 / fN + fN * e;
        const float M11 = static_cast<float>(sum(4)[i]) - s1 * s1 / fN + fN * e;
        const float M22 = static_cast<float>(sum(5)[i]) - s2 * s2 / fN + fN * e;
        const float M01 = static_cast<float>(sum(6)[i]) - s0 * s1 / fN;
        const float M02 = static_cast<float>(sum(7)[i]) - s0 * s2 / fN;
        const float M12 = static_cast<float>(sum(8)[i]) - s1 * s2 / fN;
        const float V0 = static_cast<float>(sum(10)[i]) - s0 * sp / fN;
        const float V1 = static_cast<float>(sum(11)[i]) - s1 * sp / fN;
        const float V2 = static_cast<float>(sum(12)[i]) - s2 * sp / fN;
        const float C00 = M11 * M22 - M12 * M12, C01 = M12 * M02 - M01 * M22, C02 = M01 * M12 - M11 * M02;
        const float C11 = M00 * M22 - M02 * M02, C12 = M01 * M02 - M00 * M12, C22 = M00 * M11 - M01 * M01;
        const float det = M00 * C00 + M01 * C01 + M02 * C02;
        const float q = 1024.0f * refinedRecip(det);
        const float a0 = q * (C00 * V0 + C01 * V1 + C02 * V2);
        const float a1 = q * (C01 * V0 + C11 * V1 + C12 * V2);
        const float a2 = q * (C02 * V0 + C12 * V1 + C22 * V2);
        A0[i] = sat16f(a0);
        A1[i] = sat16f(a1);
        A2[i] = sat16f(a2);
        Bm[i] = sat16f((1024.0f * sp - a0 * s0 - a1 * s1 - a2 * s2) / (256.0f * fN));
    }
    // All 13 statistics planes have been used by now, so the first one can hold the signed window
    // sums of the maps.
    int32_t* sums = reinterpret_cast<int32_t*>(S);
    int32_t* icol = reinterpret_cast<int32_t*>(col);
    for (int k = 0; k < 4; ++k) meanMap16(maps + k * n, g, pad16, icol, sums);
    const int32_t mp = g.W + ((2 - g.W) & 7) + 6;
    Block big(static_cast<int64_t>(mp) * g.H * 2 * 4);
    if (big.p == nullptr) return kGfErrNoMem;
    int16_t* E = big.as<int16_t>();
    // Distance in samples between two enlarged maps: the three gains come first, then the offset.
    const int64_t es = static_cast<int64_t>(mp) * g.H;
    for (int k = 0; k < 4; ++k) {
        if (!resample8(maps + k * n, g.w, g.w, g.h, E + k * es, mp, g.W, g.H)) return kGfErrNoMem;
    }
    for (int32_t y = 0; y < g.H; ++y) {
        uint8_t* orow = out->data[0] + static_cast<int64_t>(y) * out->stride[0];
        const int64_t er = static_cast<int64_t>(y) * mp;
        const int64_t cr = static_cast<int64_t>(y) * g.W;
        for (int32_t x = 0; x < g.W; ++x) {
            // With gains 512, 256 and 256, channels 100, 40 and 80 and an offset entry of 20, the
            // sum is 81920 + 5120 + 512, and the shift gives 85. Three products of a 16-bit gain
            // and a byte plus the scaled offset still fit in 32 bits.
            const int32_t v = E[er + x] * ch[cr + x] + E[es + er + x] * ch[full + cr + x] +
                              E[2 * es + er + x] * ch[2 * full + cr + x] + 256 * E[3 * es + er + x] + 512;
            orow[x] = clamp8(sat16(v >> 10));
        }
    }
    return 0;
}

}  // namespace

// geo sets the output size and also serves as the guide, except in the gray mode 2, where plane
// guides itself. out must already have room for geo's width and height at its own stride. The
// result is 0 on success and a nonzero status otherwise.
int vmoxGuidedfilter_U8Blk(const VImage* geo, const VImage* plane, VImage* out, int32_t radius, int32_t scale,
                           int32_t mode, float eps) {
    if (geo == nullptr || plane == nullptr || out == nullptr || plane->data[0] == nullptr || out->data[0] == nullptr) {
        return kGfErrParam;
    }
    const bool gray = grayFormat(geo->format) && grayFormat(plane->format);
    // Gray mode 2 takes only the size and a fallback pitch from geo, so its pixel pointer may be
    // null there. The other paths read guide pixels.
    if ((!gray || mode != 2) && geo->data[0] == nullptr) return kGfErrParam;
    Geometry g;
    const int res = checkGeometry(geo, radius, scale, &g);
    if (res != 0) return res;
    // This test comes before the mode, so a non-gray guide or input uses the colour path whatever
    // mode was passed.
    if (!gray) return colourGuided(geo, plane, out, g, eps);
    if (mode == 2) return selfGuided(geo, plane, out, g, eps);
    return grayGuided(geo, plane, out, g, mode, eps);
}

// With gray formats this is the self-guided filter. Other formats still reach the colour path,
// where geo needs pixels.
int VGuidedfilter_U8Blk(const VImage* geo, const VImage* plane, VImage* out, int32_t radius, int32_t scale,
                        float eps) {
    return vmoxGuidedfilter_U8Blk(geo, plane, out, radius, scale, 2, eps);
}

// Builds a histogram and walks up from 0 until count / 2 samples have been passed. For 10, 20, 30,
// 40 the running count reaches 2 at 20, so the lower of the two middle values is returned. A null
// pointer or fewer than two samples gives 0, which a caller cannot tell from a median of 0.
uint32_t VGetMedian_U8(const uint8_t* data, int64_t count) {
    if (data == nullptr || count < 2) return 0;
    int64_t hist[256] = {0};
    for (int64_t i = 0; i < count; ++i) ++hist[data[i]];
    const int64_t half = count / 2;
    int64_t run = 0;
    for (uint32_t m = 0; m < 256; ++m) {
        run += hist[m];
        if (run >= half) return m;
    }
    // By bin 255 the running count equals count, which is never below half, so the loop has
    // returned before this point.
    return 255;
}
