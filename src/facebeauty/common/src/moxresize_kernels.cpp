// Exact-ratio kernels of the toolkit resizer: 2:1 and 4:1 reductions, 2x and 4x enlargements of
// 8-bit planes and their interleaved-chroma forms.
#include <cstring>

#include "facebeauty/moxresize_neon.h"
#include "facebeauty/vcommon.h"
#include "mox/mox_image.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "vrow_blocks.h"

namespace fbtk {
namespace {

inline uint8_t avg2(uint32_t p, uint32_t q) { return static_cast<uint8_t>((p + q + 1) >> 1); }
inline uint8_t q4(uint32_t s) { return static_cast<uint8_t>((s >> 2) + ((s >> 1) & 1)); }
inline uint8_t q8(uint32_t s) {
    const uint32_t v = (s + 4) >> 3;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}
inline const uint8_t* rowp(const uint8_t* p, int32_t pitch, int64_t y) { return p + y * pitch; }
inline uint8_t* rowp(uint8_t* p, int32_t pitch, int64_t y) { return p + y * pitch; }

// One row pair into n outputs: q4 of each 2x2 block.
void down2Row_C(const uint8_t* a, const uint8_t* b, uint8_t* d, int32_t n) {
    for (int32_t x = 0; x < n; ++x) d[x] = q4(a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]);
}

void down2Row_NEON(const uint8_t* a, const uint8_t* b, uint8_t* d, int32_t n) {
    // Whole blocks of 8 outputs, the last one moved back to end at the row end.
    for (int32_t x = 0;; x += 8) {
        if (x > n - 8) x = n - 8;
        const uint16x8_t s = vaddq_u16(vpaddlq_u8(vld1q_u8(a + 2 * x)), vpaddlq_u8(vld1q_u8(b + 2 * x)));
        vst1_u8(d + x, vrshrn_n_u16(s, 2));
        if (x == n - 8) break;
    }
}

// The horizontal 2x rule over n samples into 2n outputs.
void up2Horizontal(const uint8_t* in, int32_t n, uint8_t* out) {
    out[0] = in[0];
    out[2 * n - 1] = in[n - 1];
    for (int32_t i = 0; i + 1 < n; ++i) {
        const uint8_t m = avg2(in[i], in[i + 1]);
        out[2 * i + 1] = avg2(in[i], m);
        out[2 * i + 2] = avg2(in[i + 1], m);
    }
}

// The 4x horizontal rule over n samples into 4n outputs.
void up4Horizontal(const uint8_t* in, int32_t n, uint8_t* out) {
    out[0] = out[1] = in[0];
    out[4 * n - 2] = out[4 * n - 1] = in[n - 1];
    for (int32_t i = 0; i + 1 < n; ++i) {
        for (int32_t k = 0; k < 4; ++k) out[4 * i + 2 + k] = q8((7 - 2 * k) * in[i] + (1 + 2 * k) * in[i + 1]);
    }
}

// The vector bodies of the 2x and 4x rules work on blocks of 8 source gaps (i, i + 1), so rows
// need at least 9 samples; narrower rows take the scalar rule.
constexpr int32_t kUpMinSamples = 9;

// The 2x rule works on 16 lanes (two rows, or one row twice): the 16-lane rounded average is one
// instruction on hosts without NEON too, the 8-lane one is not.
// Two 2x outputs per gap of 16 lanes: avg(a, m) and avg(b, m) with m = avg(a, b).
inline uint8x16x2_t up2Gap(uint8x16_t a, uint8x16_t b) {
    const uint8x16_t m = vrhaddq_u8(a, b);
    uint8x16x2_t r;
    r.val[0] = vrhaddq_u8(a, m);
    r.val[1] = vrhaddq_u8(b, m);
    return r;
}

void up2Horizontal_NEON(const uint8_t* in, int32_t n, uint8_t* out) {
    out[0] = in[0];
    out[2 * n - 1] = in[n - 1];
    forBlocks8(n - 1, [&](int32_t i) {
        const uint8x8_t a = vld1_u8(in + i), b = vld1_u8(in + i + 1);
        const uint8x16x2_t r = up2Gap(vcombine_u8(a, a), vcombine_u8(b, b));
        vst1q_u8(out + 2 * i + 1, vzip1q_u8(r.val[0], r.val[1]));
    });
}

// Rows 2r + 1 and 2r + 2 of the 2x rule from source rows A and B (columns 1 .. 2n - 2).
void up2Middle_C(const uint8_t* A, const uint8_t* B, int32_t n, uint8_t* o1, uint8_t* o2) {
    for (int32_t i = 0; i + 1 < n; ++i) {
        const uint8_t ma = avg2(A[i], A[i + 1]);
        const uint8_t mb = avg2(B[i], B[i + 1]);
        const uint8_t p[2] = {avg2(A[i], ma), avg2(A[i + 1], ma)};
        const uint8_t q[2] = {avg2(B[i], mb), avg2(B[i + 1], mb)};
        for (int k = 0; k < 2; ++k) {
            o1[2 * i + 1 + k] = avg2(p[k], avg2(p[k], q[k]));
            o2[2 * i + 1 + k] = avg2(q[k], avg2(q[k], p[k]));
        }
    }
}

// Row A in the low half, row B in the high half: the vertical step pairs each half with the other.
void up2Middle_NEON(const uint8_t* A, const uint8_t* B, int32_t n, uint8_t* o1, uint8_t* o2) {
    forBlocks8(n - 1, [&](int32_t i) {
        const uint8x16x2_t pq = up2Gap(vcombine_u8(vld1_u8(A + i), vld1_u8(B + i)),
                                       vcombine_u8(vld1_u8(A + i + 1), vld1_u8(B + i + 1)));
        uint8x16_t r[2];
        for (int k = 0; k < 2; ++k) {
            const uint8x16_t x = pq.val[k], other = vextq_u8(x, x, 8);
            r[k] = vrhaddq_u8(x, vrhaddq_u8(x, other));
        }
        vst1q_u8(o1 + 2 * i + 1, vzip1q_u8(r[0], r[1]));
        vst1q_u8(o2 + 2 * i + 1, vzip2q_u8(r[0], r[1]));
    });
}

// The four phases q8((7 - 2k) a + (1 + 2k) b) of 8 gaps.
inline uint8x8x4_t up4Gap(uint8x8_t a, uint8x8_t b) {
    uint8x8x4_t r;
    r.val[0] = vrshrn_n_u16(vmlal_u8(vmull_u8(a, vdup_n_u8(7)), b, vdup_n_u8(1)), 3);
    r.val[1] = vrshrn_n_u16(vmlal_u8(vmull_u8(a, vdup_n_u8(5)), b, vdup_n_u8(3)), 3);
    r.val[2] = vrshrn_n_u16(vmlal_u8(vmull_u8(a, vdup_n_u8(3)), b, vdup_n_u8(5)), 3);
    r.val[3] = vrshrn_n_u16(vmlal_u8(vmull_u8(a, vdup_n_u8(1)), b, vdup_n_u8(7)), 3);
    return r;
}

void up4Horizontal_NEON(const uint8_t* in, int32_t n, uint8_t* out) {
    out[0] = out[1] = in[0];
    out[4 * n - 2] = out[4 * n - 1] = in[n - 1];
    forBlocks8(n - 1, [&](int32_t i) { store4x8(out + 4 * i + 2, up4Gap(vld1_u8(in + i), vld1_u8(in + i + 1))); });
}

// Four middle rows o[k] of the 4x rule between source rows A and B (interior columns).
void up4Middle_C(const uint8_t* A, const uint8_t* B, int32_t n, uint8_t* const o[4]) {
    for (int32_t k = 0; k < 4; ++k) {
        const uint32_t w0 = 7 - 2 * k, w1 = 1 + 2 * k;
        uint8_t* out = o[k];  // held apart: byte stores could otherwise alias the row table
        for (int32_t i = 0; i + 1 < n; ++i) {
            for (int32_t p = 0; p < 4; ++p) {
                const uint32_t c0 = 7 - 2 * p, c1 = 1 + 2 * p;
                const uint32_t a = q8(c0 * A[i] + c1 * A[i + 1]);
                const uint32_t b = q8(c0 * B[i] + c1 * B[i + 1]);
                out[4 * i + 2 + p] = q8(w0 * a + w1 * b);
            }
        }
    }
}

void up4Middle_NEON(const uint8_t* A, const uint8_t* B, int32_t n, uint8_t* const o[4]) {
    forBlocks8(n - 1, [&](int32_t i) {
        const uint8x8x4_t a = up4Gap(vld1_u8(A + i), vld1_u8(A + i + 1));
        const uint8x8x4_t b = up4Gap(vld1_u8(B + i), vld1_u8(B + i + 1));
        for (int32_t k = 0; k < 4; ++k) {
            const uint8x8_t w0 = vdup_n_u8(static_cast<uint8_t>(7 - 2 * k));
            const uint8x8_t w1 = vdup_n_u8(static_cast<uint8_t>(1 + 2 * k));
            uint8x8x4_t r;
            for (int p = 0; p < 4; ++p) r.val[p] = vrshrn_n_u16(vmlal_u8(vmull_u8(a.val[p], w0), b.val[p], w1), 3);
            store4x8(o[k] + 4 * i + 2, r);
        }
    });
}

// One output row of the 4:1 rule: q4 of the four q4 quads of each 4x4 block.
void down4Row_C(const uint8_t* const r[4], uint8_t* d, int32_t n) {
    for (int32_t x = 0; x < n; ++x) {
        const int32_t c = 4 * x;
        const uint32_t q00 = q4(r[0][c] + r[0][c + 1] + r[1][c] + r[1][c + 1]);
        const uint32_t q01 = q4(r[0][c + 2] + r[0][c + 3] + r[1][c + 2] + r[1][c + 3]);
        const uint32_t q10 = q4(r[2][c] + r[2][c + 1] + r[3][c] + r[3][c + 1]);
        const uint32_t q11 = q4(r[2][c + 2] + r[2][c + 3] + r[3][c + 2] + r[3][c + 3]);
        d[x] = q4(q00 + q01 + q10 + q11);
    }
}

inline uint8x8_t q4of(uint8x8_t a, uint8x8_t b, uint8x8_t c, uint8x8_t d) {
    return vrshrn_n_u16(vaddq_u16(vaddl_u8(a, b), vaddl_u8(c, d)), 2);
}
inline uint8x16_t q4of(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
    return vcombine_u8(q4of(vget_low_u8(a), vget_low_u8(b), vget_low_u8(c), vget_low_u8(d)),
                       q4of(vget_high_u8(a), vget_high_u8(b), vget_high_u8(c), vget_high_u8(d)));
}

// Whole blocks of 8 outputs; n >= 8.
void down4Row_NEON(const uint8_t* const r[4], uint8_t* d, int32_t n) {
    forBlocks8(n, [&](int32_t x) {
        uint8x8x4_t s[4];
        for (int k = 0; k < 4; ++k) s[k] = load4x8(r[k] + 4 * x);
        const uint8x8_t q00 = q4of(s[0].val[0], s[0].val[1], s[1].val[0], s[1].val[1]);
        const uint8x8_t q01 = q4of(s[0].val[2], s[0].val[3], s[1].val[2], s[1].val[3]);
        const uint8x8_t q10 = q4of(s[2].val[0], s[2].val[1], s[3].val[0], s[3].val[1]);
        const uint8x8_t q11 = q4of(s[2].val[2], s[2].val[3], s[3].val[2], s[3].val[3]);
        vst1_u8(d + x, q4of(q00, q01, q10, q11));
    });
}

// One output chroma row of the 4:1 rule over n output pairs, each channel on its own.
void down4ChromaRow_C(const uint8_t* const r[4], uint8_t* d, int32_t n) {
    for (int32_t x = 0; x < n; ++x) {
        for (int c = 0; c < 2; ++c) {
            auto s = [&](int row, int pair) -> uint32_t { return r[row][2 * (4 * x + pair) + c]; };
            const uint32_t q00 = q4(s(0, 0) + s(0, 1) + s(1, 0) + s(1, 1));
            const uint32_t q01 = q4(s(0, 2) + s(0, 3) + s(1, 2) + s(1, 3));
            const uint32_t q10 = q4(s(2, 0) + s(2, 1) + s(3, 0) + s(3, 1));
            const uint32_t q11 = q4(s(2, 2) + s(2, 3) + s(3, 2) + s(3, 3));
            d[2 * x + c] = q4(q00 + q01 + q10 + q11);
        }
    }
}

// 32 source pairs as 16-bit lanes, split by pair index modulo 4: result k holds pairs k, k + 4, ...
inline uint8x16x4_t pairsByPhase(const uint8_t* s) {
    const uint16x8x2_t u = vuzpq_u16(vreinterpretq_u16_u8(vld1q_u8(s)), vreinterpretq_u16_u8(vld1q_u8(s + 16)));
    const uint16x8x2_t v = vuzpq_u16(vreinterpretq_u16_u8(vld1q_u8(s + 32)), vreinterpretq_u16_u8(vld1q_u8(s + 48)));
    const uint16x8x2_t even = vuzpq_u16(u.val[0], v.val[0]);
    const uint16x8x2_t odd = vuzpq_u16(u.val[1], v.val[1]);
    uint8x16x4_t r;
    r.val[0] = vreinterpretq_u8_u16(even.val[0]);
    r.val[1] = vreinterpretq_u8_u16(odd.val[0]);
    r.val[2] = vreinterpretq_u8_u16(even.val[1]);
    r.val[3] = vreinterpretq_u8_u16(odd.val[1]);
    return r;
}

// Whole blocks of 8 output pairs (64 source bytes per row); n >= 8.
void down4ChromaRow_NEON(const uint8_t* const r[4], uint8_t* d, int32_t n) {
    forBlocks8(n, [&](int32_t x) {
        uint8x16x4_t s[4];
        for (int k = 0; k < 4; ++k) s[k] = pairsByPhase(r[k] + 8 * x);
        const uint8x16_t q00 = q4of(s[0].val[0], s[0].val[1], s[1].val[0], s[1].val[1]);
        const uint8x16_t q01 = q4of(s[0].val[2], s[0].val[3], s[1].val[2], s[1].val[3]);
        const uint8x16_t q10 = q4of(s[2].val[0], s[2].val[1], s[3].val[0], s[3].val[1]);
        const uint8x16_t q11 = q4of(s[2].val[2], s[2].val[3], s[3].val[2], s[3].val[3]);
        vst1q_u8(d + 2 * x, q4of(q00, q01, q10, q11));
    });
}

// Splits interleaved pairs into two planes of pairs x rows.
void splitPairs(const uint8_t* src, int32_t pitch, int32_t pairs, int32_t rows, VImage* c0, VImage* c1) {
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* s = rowp(src, pitch, y);
        uint8_t* d0 = rowp(c0->data[0], c0->stride[0], y);
        uint8_t* d1 = rowp(c1->data[0], c1->stride[0], y);
        int32_t x = 0;
        if (neon) {
            for (; x + 16 <= pairs; x += 16) {
                const uint8x16x2_t v = load2x16(s + 2 * x);
                vst1q_u8(d0 + x, v.val[0]);
                vst1q_u8(d1 + x, v.val[1]);
            }
        }
        for (; x < pairs; ++x) {
            d0[x] = s[2 * x];
            d1[x] = s[2 * x + 1];
        }
    }
}

// Interleaves n samples of two channel rows into n pairs.
void mergeRow(const uint8_t* s0, const uint8_t* s1, int32_t n, uint8_t* d, bool neon) {
    int32_t x = 0;
    if (neon) {
        for (; x + 16 <= n; x += 16) {
            uint8x16x2_t v;
            v.val[0] = vld1q_u8(s0 + x);
            v.val[1] = vld1q_u8(s1 + x);
            store2x16(d + 2 * x, v);
        }
    }
    for (; x < n; ++x) {
        d[2 * x] = s0[x];
        d[2 * x + 1] = s1[x];
    }
}

void mergePairs(const VImage* c0, const VImage* c1, int32_t pairs, int32_t rows, uint8_t* dst, int32_t pitch) {
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < rows; ++y) {
        mergeRow(rowp(c0->data[0], c0->stride[0], y), rowp(c1->data[0], c1->stride[0], y), pairs, rowp(dst, pitch, y),
                 neon);
    }
}

// Scratch Gray images for the chroma forms; false (both released) when either fails.
bool makeGrayPair(int32_t w, int32_t h, VImage* a, VImage* b) {
    *a = moxCreateImage(w, h, kVIFormatGray);
    *b = moxCreateImage(w, h, kVIFormatGray);
    if (a->data[0] == nullptr || b->data[0] == nullptr) {
        moxReleaseImage(a);
        moxReleaseImage(b);
        return false;
    }
    return true;
}

void releaseAll(VImage* imgs, int n) {
    for (int i = 0; i < n; ++i) {
        if (imgs[i].data[0] != nullptr) moxReleaseImage(&imgs[i]);
    }
}

// The chroma 2x rule on one channel plane of n x m samples.
void up2ChromaPlane(const uint8_t* s, int32_t sp, int32_t n, int32_t m, uint8_t* d, int32_t dp) {
    const int32_t W = 2 * n;
    up2Horizontal(rowp(s, sp, m - 1), n, rowp(d, dp, 2 * m - 1));
    if (m < 2) return;
    up2Horizontal(s, n, d);
    for (int32_t r = 0; r + 1 < m; ++r) {
        const uint8_t* A = rowp(s, sp, r);
        const uint8_t* B = rowp(s, sp, r + 1);
        uint8_t* o1 = rowp(d, dp, 2 * r + 1);
        uint8_t* o2 = rowp(d, dp, 2 * r + 2);
        for (int32_t i = 0; i + 1 < n; ++i) {
            const uint32_t a = A[i], b = A[i + 1], c = B[i], e = B[i + 1];
            o1[2 * i + 1] = static_cast<uint8_t>((9 * a + 3 * b + 3 * c + e + 8) >> 4);
            o1[2 * i + 2] = static_cast<uint8_t>((3 * a + 9 * b + c + 3 * e + 8) >> 4);
            o2[2 * i + 1] = static_cast<uint8_t>((3 * a + b + 9 * c + 3 * e + 8) >> 4);
            o2[2 * i + 2] = static_cast<uint8_t>((a + 3 * b + 3 * c + 9 * e + 8) >> 4);
        }
        o1[0] = A[0];
        o2[0] = B[0];
        o1[W - 1] = A[n - 1];
        o2[W - 1] = B[n - 1];
    }
}

}  // namespace

void resizeDown2Plane(const uint8_t* src, int32_t srcPitch, int32_t w, int32_t h, uint8_t* dst, int32_t dstPitch) {
    if (h < 2) return;
    const int32_t n = w / 2;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && n >= 8;
    for (int32_t y = 0; y < h / 2; ++y) {
        const uint8_t* a = rowp(src, srcPitch, 2 * y);
        const uint8_t* b = rowp(src, srcPitch, 2 * y + 1);
        if (neon) {
            down2Row_NEON(a, b, rowp(dst, dstPitch, y), n);
        } else {
            down2Row_C(a, b, rowp(dst, dstPitch, y), n);
        }
    }
}

void resizeDown4Plane(const uint8_t* src, int32_t srcPitch, int32_t w, int32_t h, uint8_t* dst, int32_t dstPitch) {
    if (h < 4) return;
    const int32_t n = w / 4;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && n >= 8;
    for (int32_t y = 0; y < h / 4; ++y) {
        const uint8_t* r[4];
        for (int k = 0; k < 4; ++k) r[k] = rowp(src, srcPitch, 4 * y + k);
        if (neon) {
            down4Row_NEON(r, rowp(dst, dstPitch, y), n);
        } else {
            down4Row_C(r, rowp(dst, dstPitch, y), n);
        }
    }
}

void resizeUp2Plane(const uint8_t* src, int32_t srcPitch, int32_t w, int32_t h, uint8_t* dst, int32_t dstPitch) {
    const int32_t W = 2 * w;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && w >= kUpMinSamples;
    auto horizontal = neon ? up2Horizontal_NEON : up2Horizontal;
    horizontal(rowp(src, srcPitch, h - 1), w, rowp(dst, dstPitch, 2 * h - 1));
    if (h < 2) return;
    horizontal(src, w, dst);
    for (int32_t r = 0; r + 1 < h; ++r) {
        const uint8_t* A = rowp(src, srcPitch, r);
        const uint8_t* B = rowp(src, srcPitch, r + 1);
        uint8_t* o1 = rowp(dst, dstPitch, 2 * r + 1);
        uint8_t* o2 = rowp(dst, dstPitch, 2 * r + 2);
        if (neon) {
            up2Middle_NEON(A, B, w, o1, o2);
        } else {
            up2Middle_C(A, B, w, o1, o2);
        }
        o1[0] = A[0];
        o1[W - 1] = A[w - 1];
        o2[0] = B[0];
        o2[W - 1] = B[w - 1];
    }
}

static int32_t up4MiddlePairs(int32_t dstRows, int32_t h, bool bottom) {
    int32_t pairs = dstRows / 4 - (bottom ? 1 : 0);
    if (pairs > h - 1) pairs = h - 1;
    return pairs < 0 ? 0 : pairs;
}

void resizeUp4Plane(const uint8_t* src, int32_t srcPitch, int32_t w, int32_t h, uint8_t* dst, int32_t dstPitch,
                    int32_t dstRows, bool top, bool bottom) {
    const int32_t W = 4 * w;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && w >= kUpMinSamples;
    auto horizontal = neon ? up4Horizontal_NEON : up4Horizontal;
    if (top) {
        horizontal(src, w, rowp(dst, dstPitch, 0));
        memcpy(rowp(dst, dstPitch, 1), rowp(dst, dstPitch, 0), static_cast<size_t>(W));
    }
    const int32_t pairs = up4MiddlePairs(dstRows, h, bottom);
    for (int32_t r = 0; r < pairs; ++r) {
        const uint8_t* A = rowp(src, srcPitch, r);
        const uint8_t* B = rowp(src, srcPitch, r + 1);
        uint8_t* o[4];
        for (int32_t k = 0; k < 4; ++k) {
            o[k] = rowp(dst, dstPitch, 4 * r + 2 + k);
            const uint32_t w0 = 7 - 2 * k, w1 = 1 + 2 * k;
            o[k][0] = o[k][1] = q8(w0 * A[0] + w1 * B[0]);
            o[k][W - 2] = o[k][W - 1] = q8(w0 * A[w - 1] + w1 * B[w - 1]);
        }
        if (neon) {
            up4Middle_NEON(A, B, w, o);
        } else {
            up4Middle_C(A, B, w, o);
        }
    }
    if (bottom) {
        uint8_t* o = rowp(dst, dstPitch, 4 * h - 2);
        horizontal(rowp(src, srcPitch, h - 1), w, o);
        memcpy(rowp(dst, dstPitch, 4 * h - 1), o, static_cast<size_t>(W));
    }
}

void resizeDown2Chroma(const uint8_t* src, int32_t srcPitch, int32_t pairs, int32_t rows, uint8_t* dst,
                       int32_t dstPitch) {
    for (int32_t y = 0; y < rows / 2; ++y) {
        const uint8_t* a = rowp(src, srcPitch, 2 * y);
        const uint8_t* b = rowp(src, srcPitch, 2 * y + 1);
        uint8_t* d = rowp(dst, dstPitch, y);
        for (int32_t x = 0; x < pairs / 2; ++x) {
            for (int c = 0; c < 2; ++c) {
                d[2 * x + c] = q4(a[4 * x + c] + a[4 * x + 2 + c] + b[4 * x + c] + b[4 * x + 2 + c]);
            }
        }
    }
}

void resizeDown4Chroma(const uint8_t* src, int32_t srcPitch, int32_t pairs, int32_t rows, uint8_t* dst,
                       int32_t dstPitch) {
    if (rows < 8) return;
    const int32_t n = pairs / 4;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon) && n >= 8;
    for (int32_t y = 0; y < rows / 4; ++y) {
        const uint8_t* r[4];
        for (int k = 0; k < 4; ++k) r[k] = rowp(src, srcPitch, 4 * y + k);
        if (neon) {
            down4ChromaRow_NEON(r, rowp(dst, dstPitch, y), n);
        } else {
            down4ChromaRow_C(r, rowp(dst, dstPitch, y), n);
        }
    }
}

int resizeUp2Chroma(const uint8_t* src, int32_t srcPitch, int32_t pairs, int32_t rows, uint8_t* dst,
                    int32_t dstPitch) {
    VImage img[4];
    memset(img, 0, sizeof(img));
    if (!makeGrayPair(pairs, rows, &img[0], &img[1]) || !makeGrayPair(2 * pairs, 2 * rows, &img[2], &img[3])) {
        releaseAll(img, 4);
        VLOG_PTR();
        return RS_ERR_NOMEM;
    }
    splitPairs(src, srcPitch, pairs, rows, &img[0], &img[1]);
    for (int c = 0; c < 2; ++c) {
        up2ChromaPlane(img[c].data[0], img[c].stride[0], pairs, rows, img[2 + c].data[0], img[2 + c].stride[0]);
    }
    mergePairs(&img[2], &img[3], 2 * pairs, 2 * rows, dst, dstPitch);
    releaseAll(img, 4);
    return RS_OK;
}

int resizeUp4Chroma(const uint8_t* src, int32_t srcPitch, int32_t pairs, int32_t rows, uint8_t* dst,
                    int32_t dstPitch, int32_t dstRows, bool top, bool bottom) {
    VImage img[4];
    memset(img, 0, sizeof(img));
    // Without the bottom rows the last middle pair runs two rows past dstRows: room for them.
    if (!makeGrayPair(pairs, rows, &img[0], &img[1]) || !makeGrayPair(4 * pairs, dstRows + 2, &img[2], &img[3])) {
        releaseAll(img, 4);
        VLOG_PTR();
        return RS_ERR_NOMEM;
    }
    splitPairs(src, srcPitch, pairs, rows, &img[0], &img[1]);
    for (int c = 0; c < 2; ++c) {
        resizeUp4Plane(img[c].data[0], img[c].stride[0], pairs, rows, img[2 + c].data[0], img[2 + c].stride[0],
                       dstRows, top, bottom);
    }
    // Copy back only the rows the rule writes, the two past dstRows included: as on the luma
    // plane, those are the first rows of the next row range, which that range does not write.
    const int32_t pairs4 = up4MiddlePairs(dstRows, rows, bottom);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < dstRows + 2; ++y) {
        const bool written = (top && y < 2) || (y >= 2 && y < 4 * pairs4 + 2) || (bottom && y >= 4 * rows - 2);
        if (!written || y >= 4 * rows) continue;
        mergeRow(rowp(img[2].data[0], img[2].stride[0], y), rowp(img[3].data[0], img[3].stride[0], y), 4 * pairs,
                 rowp(dst, dstPitch, y), neon);
    }
    releaseAll(img, 4);
    return RS_OK;
}

}  // namespace fbtk
