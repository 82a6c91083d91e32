// Face skin gain on the face-net outputs, the mask-weighted unsharp mask, and the gain-map
// difference mask with its two-mask blend.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "bilta_img_ops_internal.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/bilta_img_ops_rows.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "mox/mox.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "runtime/thread_pool.h"

using imgops::clampByte;
using imgops::row;
using imgops::TempImage;

namespace imgops {

// ---- Face gain -----------------------------------------------------------------------------------

namespace {
// Scalar twin of the clamp and convert steps in the vector kernels: limit to 0..255, then drop the
// fraction. NaN fails the first test and gives 0.
inline uint8_t truncSat(float v) {
    if (!(v > 0.0f)) return 0;
    return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}
}  // namespace

// std::fma rounds once, like vfmaq_f32 in the vector kernel. A separate multiply and add could
// land on the other side of an integer and change the truncated byte. With factor 0.2, mask 128
// and channel 100 the sum is 125.6, stored as 125.
void faceGainRow_C(uint8_t* px, const uint8_t* mask, int32_t n, const float factor[3]) {
    for (int32_t x = 0; x < n; ++x) {
        const float m = static_cast<float>(mask[x]);
        for (int c = 0; c < 3; ++c) {
            px[3 * x + c] = truncSat(std::fma(factor[c], m, static_cast<float>(px[3 * x + c])));
        }
    }
}

void faceGainRow_NEON(uint8_t* px, const uint8_t* mask, int32_t n, const float factor[3]) {
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const float32x4_t top = vdupq_n_f32(255.0f);
    const float32x4_t f[3] = {vdupq_n_f32(factor[0]), vdupq_n_f32(factor[1]), vdupq_n_f32(factor[2])};
    // Whole blocks of 16 only: pixels after the last full block are left untouched, so the caller
    // has to finish the row.
    for (int32_t x = 0; x + 16 <= n; x += 16) {
        const uint8x16_t mv = vld1q_u8(mask + x);
        const uint16x8_t mlo = vmovl_u8(vget_low_u8(mv)), mhi = vmovl_u8(vget_high_u8(mv));
        // The mask is widened to four float vectors once per block and reused for the three
        // channels.
        const float32x4_t m[4] = {vcvtq_f32_u32(vmovl_u16(vget_low_u16(mlo))), vcvtq_f32_u32(vmovl_u16(vget_high_u16(mlo))),
                                  vcvtq_f32_u32(vmovl_u16(vget_low_u16(mhi))), vcvtq_f32_u32(vmovl_u16(vget_high_u16(mhi)))};
        // vld3q_u8 splits 48 interleaved bytes into one vector per channel, so lane i of a channel
        // meets mask byte i.
        uint8x16x3_t v = vld3q_u8(px + 3 * x);
        for (int c = 0; c < 3; ++c) {
            const uint16x8_t lo = vmovl_u8(vget_low_u8(v.val[c])), hi = vmovl_u8(vget_high_u8(v.val[c]));
            const uint16x4_t parts[4] = {vget_low_u16(lo), vget_high_u16(lo), vget_low_u16(hi), vget_high_u16(hi)};
            uint16x4_t outs[4];
            for (int i = 0; i < 4; ++i) {
                float32x4_t r = vfmaq_f32(vcvtq_f32_u32(vmovl_u16(parts[i])), m[i], f[c]);
                // The clamp must come before the narrowing: vmovn keeps just the low bits, and 256
                // would wrap to 0.
                r = vminq_f32(vmaxq_f32(r, zero), top);
                outs[i] = vmovn_u32(vcvtq_u32_f32(r));
            }
            v.val[c] = vcombine_u8(vmovn_u16(vcombine_u16(outs[0], outs[1])), vmovn_u16(vcombine_u16(outs[2], outs[3])));
        }
        vst3q_u8(px + 3 * x, v);
    }
}

void faceGainTail(uint8_t* px, const uint8_t* mask, int32_t from, int32_t to, const int32_t gain[3]) {
    for (int32_t x = from; x < to; ++x) {
        for (int c = 0; c < 3; ++c) {
            // The 64-bit product keeps a large gain from overflowing. The division truncates the
            // added term toward zero, not the sum: gain -10 with mask 128 gives -1280 / 255 = -5,
            // so 100 becomes 95.
            px[3 * x + c] = clampByte(px[3 * x + c] + static_cast<int64_t>(gain[c]) * mask[x] / 255);
        }
    }
}

// ---- Sharpening rows -----------------------------------------------------------------------------

namespace {
// Binomial taps of centre i in a line of n samples; a neighbour outside is mirrored through i.
inline int32_t binomial(const uint8_t* s, int32_t i, int32_t n, int32_t step) {
    // Mirrors through the centre sample, not through the edge: for i = 1 the tap at -1 reads
    // sample 3. This needs n >= 4; with three samples the middle one would have both outer taps
    // outside.
    auto at = [&](int32_t off) {
        int32_t j = i + off;
        if (j < 0 || j >= n) j = i - off;
        return static_cast<int32_t>(s[static_cast<ptrdiff_t>(j) * step]);
    };
    // The weights add up to 16, so the shifted sum stays within 0..255 and needs no clamp; the
    // fraction is dropped.
    return (at(-2) + 4 * at(-1) + 6 * at(0) + 4 * at(1) + at(2)) >> 4;
}
// Equals p plus half its distance from the blurred value v: p = 100 and v = 80 give 220 >> 1 =
// 110. The result before clamping lies between -128 and 382.
inline uint8_t sharpenPixel(int32_t p, int32_t v) {
    const int32_t d = (3 * p - v) >> 1;
    return static_cast<uint8_t>(d < 0 ? 0 : (d > 255 ? 255 : d));
}
}  // namespace

// dst must not be src, because later pixels still read their unblurred left neighbours.
void sharpenHRow_C(const uint8_t* src, uint8_t* dst, int32_t w) {
    for (int32_t x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>(binomial(src, x, w, 1));
}

void sharpenHRow_NEON(const uint8_t* src, uint8_t* dst, int32_t w) {
    int32_t x = 2;
    // The last load covers src[x + 2] to src[x + 17], hence the bound of w - 2. Rows narrower than
    // 20 pixels never enter the loop and are done by the scalar code below.
    for (; x + 16 <= w - 2; x += 16) {
        const uint8x16_t a = vld1q_u8(src + x - 2), b = vld1q_u8(src + x - 1), c = vld1q_u8(src + x);
        const uint8x16_t d = vld1q_u8(src + x + 1), e = vld1q_u8(src + x + 2);
        uint16x8_t lo = vaddl_u8(vget_low_u8(a), vget_low_u8(e));
        uint16x8_t hi = vaddl_u8(vget_high_u8(a), vget_high_u8(e));
        // Sixteen bits are enough for the weighted sum, whose maximum is 16 * 255 = 4080; after
        // the shift by 4 it fits a byte, so the plain narrowing loses nothing.
        lo = vmlaq_n_u16(lo, vaddl_u8(vget_low_u8(b), vget_low_u8(d)), 4);
        hi = vmlaq_n_u16(hi, vaddl_u8(vget_high_u8(b), vget_high_u8(d)), 4);
        lo = vmlaq_n_u16(lo, vmovl_u8(vget_low_u8(c)), 6);
        hi = vmlaq_n_u16(hi, vmovl_u8(vget_high_u8(c)), 6);
        vst1q_u8(dst + x, vcombine_u8(vshrn_n_u16(lo, 4), vshrn_n_u16(hi, 4)));
    }
    // The first two pixels and whatever the vector loop left over go through the mirrored scalar
    // form, which gives the same values in the interior.
    for (int32_t i = 0; i < std::min(2, w); ++i) dst[i] = static_cast<uint8_t>(binomial(src, i, w, 1));
    for (int32_t i = std::max(x, 2); i < w; ++i) dst[i] = static_cast<uint8_t>(binomial(src, i, w, 1));
}

void sharpenVRow_C(const uint8_t* const r[5], const uint8_t* p, uint8_t* s, int32_t w) {
    for (int32_t x = 0; x < w; ++x) {
        // The rows r are already blurred horizontally, so v is the full 5 x 5 binomial blur around
        // the pixel, with r[2] as the centre row; p supplies the unblurred pixel.
        const int32_t v = (r[0][x] + 4 * r[1][x] + 6 * r[2][x] + 4 * r[3][x] + r[4][x]) >> 4;
        s[x] = sharpenPixel(p[x], v);
    }
}

void sharpenVRow_NEON(const uint8_t* const r[5], const uint8_t* p, uint8_t* s, int32_t w) {
    int32_t x = 0;
    for (; x + 16 <= w; x += 16) {
        const uint8x16_t a = vld1q_u8(r[0] + x), b = vld1q_u8(r[1] + x), c = vld1q_u8(r[2] + x);
        const uint8x16_t d = vld1q_u8(r[3] + x), e = vld1q_u8(r[4] + x), pv = vld1q_u8(p + x);
        uint16x8_t lo = vaddl_u8(vget_low_u8(a), vget_low_u8(e));
        uint16x8_t hi = vaddl_u8(vget_high_u8(a), vget_high_u8(e));
        lo = vmlaq_n_u16(lo, vaddl_u8(vget_low_u8(b), vget_low_u8(d)), 4);
        hi = vmlaq_n_u16(hi, vaddl_u8(vget_high_u8(b), vget_high_u8(d)), 4);
        lo = vshrq_n_u16(vmlaq_n_u16(lo, vmovl_u8(vget_low_u8(c)), 6), 4);
        hi = vshrq_n_u16(vmlaq_n_u16(hi, vmovl_u8(vget_high_u8(c)), 6), 4);
        // 3 * 255 = 765 fits a signed 16-bit lane, so the reinterpretation keeps the value and the
        // subtraction below can go negative.
        const int16x8_t plo = vreinterpretq_s16_u16(vmulq_n_u16(vmovl_u8(vget_low_u8(pv)), 3));
        const int16x8_t phi = vreinterpretq_s16_u16(vmulq_n_u16(vmovl_u8(vget_high_u8(pv)), 3));
        // An arithmetic shift, rounding down like >> in sharpenPixel; vqmovun_s16 then saturates
        // to 0..255, which replaces its two comparisons.
        const int16x8_t dlo = vshrq_n_s16(vsubq_s16(plo, vreinterpretq_s16_u16(lo)), 1);
        const int16x8_t dhi = vshrq_n_s16(vsubq_s16(phi, vreinterpretq_s16_u16(hi)), 1);
        vst1q_u8(s + x, vcombine_u8(vqmovun_s16(dlo), vqmovun_s16(dhi)));
    }
    // The remaining w - x pixels, possibly none, are handed to the scalar form with every pointer
    // moved on by x.
    const uint8_t* const tail[5] = {r[0] + x, r[1] + x, r[2] + x, r[3] + x, r[4] + x};
    sharpenVRow_C(tail, p + x, s + x, w - x);
}

void unsharpRun_C(const uint8_t* a, const uint8_t* b, uint8_t* d, size_t n, float k) {
    // The formula is a + k (a - b): k = 0.5, a = 100 and b = 80 give 150 - 40 = 110. Bytes are
    // handled independently, so d may be a or b.
    const float ka = 1.0f + k, kb = -k;
    for (size_t i = 0; i < n; ++i) {
        d[i] = truncSat(std::fma(kb, static_cast<float>(b[i]), ka * static_cast<float>(a[i])));
    }
}

void unsharpRun_NEON(const uint8_t* a, const uint8_t* b, uint8_t* d, size_t n, float k) {
    const float32x4_t ka = vdupq_n_f32(1.0f + k), kb = vdupq_n_f32(-k);
    const float32x4_t zero = vdupq_n_f32(0.0f), top = vdupq_n_f32(255.0f);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8x16_t av = vld1q_u8(a + i), bv = vld1q_u8(b + i);
        const uint16x8_t al = vmovl_u8(vget_low_u8(av)), ah = vmovl_u8(vget_high_u8(av));
        const uint16x8_t bl = vmovl_u8(vget_low_u8(bv)), bh = vmovl_u8(vget_high_u8(bv));
        const uint16x4_t ap[4] = {vget_low_u16(al), vget_high_u16(al), vget_low_u16(ah), vget_high_u16(ah)};
        const uint16x4_t bp[4] = {vget_low_u16(bl), vget_high_u16(bl), vget_low_u16(bh), vget_high_u16(bh)};
        uint16x4_t o[4];
        for (int j = 0; j < 4; ++j) {
            // Keeps the rounding steps of the scalar form: the product with ka is rounded first,
            // then the b term is fused in. Another grouping could change bytes near an integer.
            const float32x4_t fa = vmulq_f32(ka, vcvtq_f32_u32(vmovl_u16(ap[j])));
            float32x4_t r = vfmaq_f32(fa, kb, vcvtq_f32_u32(vmovl_u16(bp[j])));
            r = vminq_f32(vmaxq_f32(r, zero), top);
            o[j] = vmovn_u32(vcvtq_u32_f32(r));
        }
        vst1q_u8(d + i, vcombine_u8(vmovn_u16(vcombine_u16(o[0], o[1])), vmovn_u16(vcombine_u16(o[2], o[3]))));
    }
    unsharpRun_C(a + i, b + i, d + i, n - i, k);
}

void gainmapBlendRow_C(const uint8_t* src, const uint8_t* second, const uint8_t* m1, const uint8_t* m2,
                       uint8_t* dst, int32_t n) {
    for (int32_t x = 0; x < n; ++x) {
        for (int c = 0; c < 3; ++c) {
            const int32_t av = src[3 * x + c], bv = second[3 * x + c];
            // Both divisions truncate, and t is cut to an integer before the second mix. With src
            // 100, second 200, m1 128 and m2 51: t = 38300 / 255 = 150, then (20400 + 7650) / 255
            // = 110.
            const int32_t t = (av * (255 - m1[x]) + bv * m1[x]) / 255;
            dst[3 * x + c] = static_cast<uint8_t>(std::min(((255 - m2[x]) * av + m2[x] * t) / 255, 255));
        }
    }
}

namespace {

// floor(v / 255) for v <= 255 * 255, lane by lane.
inline uint16x8_t div255(uint16x8_t v) {
    // Exact without a division: 254 gives 255 >> 8 = 0 and 255 gives 256 >> 8 = 1. The largest
    // input, 65025, reaches 65280 before the last shift and still fits 16 bits.
    return vshrq_n_u16(vaddq_u16(vaddq_u16(v, vdupq_n_u16(1)), vshrq_n_u16(v, 8)), 8);
}

// Both mixes of 16 bytes under their mask bytes. The second mix is a weighted mean of two bytes,
// so it never passes 255.
inline uint8x16_t mix16(uint8x16_t a, uint8x16_t b, uint8x16_t m1, uint8x16_t m2) {
    const uint8x16_t full = vdupq_n_u8(255);
    // The two weights add up to 255, so a weighted sum is at most 255 * 255, the limit that div255
    // accepts.
    const uint8x16_t w1 = vsubq_u8(full, m1), w2 = vsubq_u8(full, m2);
    const uint8x8_t tl = vmovn_u16(div255(vmlal_u8(vmull_u8(vget_low_u8(a), vget_low_u8(w1)), vget_low_u8(b),
                                                   vget_low_u8(m1))));
    const uint8x8_t th = vmovn_u16(div255(vmlal_u8(vmull_u8(vget_high_u8(a), vget_high_u8(w1)), vget_high_u8(b),
                                                   vget_high_u8(m1))));
    // The second mix starts again from the original a and blends toward the truncated first mix,
    // in the same order as the scalar form.
    const uint8x8_t ol = vmovn_u16(div255(vmlal_u8(vmull_u8(vget_low_u8(a), vget_low_u8(w2)), tl, vget_low_u8(m2))));
    const uint8x8_t oh = vmovn_u16(div255(vmlal_u8(vmull_u8(vget_high_u8(a), vget_high_u8(w2)), th, vget_high_u8(m2))));
    return vcombine_u8(ol, oh);
}

// The mask byte of each of the 48 channel bytes of 16 pixels, in three blocks of 16.
const uint8_t kTripleIndex[3][16] = {
    {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5},
    {5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10},
    {10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15},
};

}  // namespace

void gainmapBlendRow_NEON(const uint8_t* src, const uint8_t* second, const uint8_t* m1, const uint8_t* m2,
                          uint8_t* dst, int32_t n) {
    // Repeating the mask bytes three times lets the pixels stay interleaved. Pixel 5 covers
    // channel bytes 15 to 17, so its index stands at the end of the first table and at the start
    // of the second.
    const uint8x16_t idx[3] = {vld1q_u8(kTripleIndex[0]), vld1q_u8(kTripleIndex[1]), vld1q_u8(kTripleIndex[2])};
    int32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const uint8x16_t k1 = vld1q_u8(m1 + x), k2 = vld1q_u8(m2 + x);
        uint8x16_t o[3];
        for (int j = 0; j < 3; ++j) {
            const uint8x16_t a = vld1q_u8(src + 3 * x + 16 * j), b = vld1q_u8(second + 3 * x + 16 * j);
            o[j] = mix16(a, b, vqtbl1q_u8(k1, idx[j]), vqtbl1q_u8(k2, idx[j]));
        }
        for (int j = 0; j < 3; ++j) vst1q_u8(dst + 3 * x + 16 * j, o[j]);
    }
    gainmapBlendRow_C(src + 3 * x, second + 3 * x, m1 + x, m2 + x, dst + 3 * x, n - x);
}

// lo and hi are both input and output: the caller seeds them, and an n of 0 leaves them as they
// are.
void minMaxRow_C(const uint8_t* s, int32_t n, uint8_t* lo, uint8_t* hi) {
    for (int32_t x = 0; x < n; ++x) {
        *lo = std::min(*lo, s[x]);
        *hi = std::max(*hi, s[x]);
    }
}

void minMaxRow_NEON(const uint8_t* s, int32_t n, uint8_t* lo, uint8_t* hi) {
    int32_t x = 0;
    if (n >= 16) {
        // The lanes start from the incoming values, so the reduction across lanes below also keeps
        // the result of earlier rows.
        uint8x16_t vl = vdupq_n_u8(*lo), vh = vdupq_n_u8(*hi);
        for (; x + 16 <= n; x += 16) {
            const uint8x16_t v = vld1q_u8(s + x);
            vl = vminq_u8(vl, v);
            vh = vmaxq_u8(vh, v);
        }
        *lo = vminvq_u8(vl);
        *hi = vmaxvq_u8(vh);
    }
    minMaxRow_C(s + x, n - x, lo, hi);
}

}  // namespace imgops

int faceBlendCPU(const VImage& img0, const VImage& img1, const VImage& img2, const VImage& img3,
                 const VImage& mask, const int32_t gains[12]) {
    const VImage* imgs[4] = {&img0, &img1, &img2, &img3};
    const int32_t w = static_cast<int32_t>(img0.width);
    // Rounds down to a multiple of 16: for a width of 100, pixels 0 to 95 take the float form and
    // 96 to 99 the integer tail. The scalar kernel gets the same split, so the result does not
    // depend on the CPU flag.
    const int32_t vec = w & ~15;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    float factor[4][3];
    int32_t gain[4][3];
    for (int k = 0; k < 4; ++k) {
        for (int c = 0; c < 3; ++c) {
            // gains is grouped by channel, with the four images inside a group: channel 1 of image
            // 2 is gains[6].
            gain[k][c] = gains[4 * c + k];
            factor[k][c] = static_cast<float>(gain[k][c]) / 255.0f;
        }
    }
    for (uint32_t y = 0; y < img0.height; ++y) {
        const uint8_t* m = row(mask, y);
        for (int k = 0; k < 4; ++k) {
            // The images are changed in place under one shared mask row. The loops take their size
            // from img0 alone, so the other images and the mask must be at least as large.
            uint8_t* px = row(*imgs[k], y);
            if (neon) {
                imgops::faceGainRow_NEON(px, m, vec, factor[k]);
            } else {
                imgops::faceGainRow_C(px, m, vec, factor[k]);
            }
            imgops::faceGainTail(px, m, vec, w, gain[k]);
        }
    }
    return 0;
}

void unsharpStep(const VImage& a, const VImage& b, const VImage& d, float k) {
    // One run over the rows and the padding between them, up to the last row's pixels.
    if (a.height == 0) return;
    // The length comes from the pitch of a, so b and d must have the same pitch. The padding bytes
    // are computed too, which is harmless as they are not pixels.
    const size_t n = static_cast<size_t>(a.height - 1) * static_cast<size_t>(a.stride[0]) + a.width;
    if (moxTestCpuFlag(kMoxCpuHasNeon)) {
        imgops::unsharpRun_NEON(a.data[0], b.data[0], d.data[0], n, k);
    } else {
        imgops::unsharpRun_C(a.data[0], b.data[0], d.data[0], n, k);
    }
}

int weightSharpen(VImage* image, const VImage* mask, float weight) {
    const bool ok = image && mask && image->data[0] && mask->data[0] && isSameSize(*image, *mask);
    if (!ok) {
        BLOGE("invalid image!");
        BLOGE("dstImg %s", image ? imageToString(*image).c_str() : "null");
        BLOGE("mskImg %s", mask ? imageToString(*mask).c_str() : "null");
        return 3;
    }
    // The border rules need four rows and four columns.
    BILTA_CHECK_RET(image->width >= 4 && image->height >= 4, 3);
    const VImage& p = *image;
    const int32_t w = static_cast<int32_t>(p.width), h = static_cast<int32_t>(p.height);
    BLOGV("cols %-4d rows %-4d weight %.2f", w, h, weight);
    // r first holds the horizontally blurred image and later the Gaussian blur of s; s holds the
    // sharpened image until the final mix.
    TempImage r(p.width, p.height, kVIFormatGray), s(p.width, p.height, kVIFormatGray);
    if (!r.ok() || !s.ok()) {
        BLOGE("createImage failed");
        return 5;
    }
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    // The horizontal pass has to be complete before the vertical one starts, because a row of the
    // latter reads up to two blurred rows on either side, possibly from another tile.
    ubo::parallelFor(p.height, 64, [&](size_t, size_t start, size_t count) {
        for (size_t y = start; y < start + count; ++y) {
            const uint8_t* in = row(p, static_cast<uint32_t>(y));
            uint8_t* out = row(r.img, static_cast<uint32_t>(y));
            if (neon) {
                imgops::sharpenHRow_NEON(in, out, w);
            } else {
                imgops::sharpenHRow_C(in, out, w);
            }
        }
    });
    auto vRow = [&](int32_t y, bool vector) {
        const uint8_t* taps[5];
        for (int32_t j = -2; j <= 2; ++j) {
            // Rows are mirrored through y, as binomial does for columns: row 0 takes rows 2, 1, 0,
            // 1, 2 and row 1 takes rows 3, 0, 1, 2, 3. A height of 4 is the least that keeps these
            // in range.
            int32_t yy = y + j;
            if (yy < 0 || yy >= h) yy = y - j;
            taps[j + 2] = row(r.img, static_cast<uint32_t>(yy));
        }
        const uint8_t* in = row(p, static_cast<uint32_t>(y));
        uint8_t* out = row(s.img, static_cast<uint32_t>(y));
        if (vector) {
            imgops::sharpenVRow_NEON(taps, in, out, w);
        } else {
            imgops::sharpenVRow_C(taps, in, out, w);
        }
    };
    vRow(0, false);
    vRow(1, false);
    // Index i stands for row i + 2, leaving out the two border rows at either end; a height of 4
    // gives a count of 0. The height check above keeps h - 4 from going negative before the cast.
    ubo::parallelFor(static_cast<size_t>(h - 4), 64, [&](size_t, size_t start, size_t count) {
        for (size_t i = start; i < start + count; ++i) vRow(static_cast<int32_t>(i) + 2, neon);
    });
    vRow(h - 2, false);
    vRow(h - 1, false);

    // A weight up to 1 leaves the sharpened image as it is; beyond that, half the excess becomes
    // the unsharp factor, so a weight of 2 gives k = 0.5.
    if (weight > 1.0f) {
        const int ret = zamuFilterGaussian5x5(&s.img, &r.img);
        if (ret != 0) {
            BLOGE("zamuFilterGaussian5x5 failed! ret %d", ret);
            return ret;
        }
        // s is both input and output, which works because a block is read before it is written. r
        // and s were made with the same size and format, as the single run over the padding needs.
        unsharpStep(s.img, r.img, s.img, (weight - 1.0f) * 0.5f);
    }
    for (uint32_t y = 0; y < p.height; ++y) {
        uint8_t* o = row(p, y);
        const uint8_t* m = row(*mask, y);
        const uint8_t* sv = row(s.img, y);
        for (uint32_t x = 0; x < p.width; ++x) {
            // Mask 255 takes the sharpened pixel, 0 keeps the original: m = 51 with 110 over 100
            // gives 26010 / 255 = 102. The original is overwritten only here, after the passes
            // that read it.
            const int32_t v = (m[x] * sv[x] + (255 - m[x]) * o[x]) / 255;
            o[x] = static_cast<uint8_t>(std::min(v, 255));
        }
    }
    return 0;
}

// ---- Gain map ------------------------------------------------------------------------------------

void adsDiff(const VImage& a, const VImage& b, const VImage& dst) {
    const uint32_t n = 3 * a.width;
    for (uint32_t y = 0; y < a.height; ++y) {
        const uint8_t* pa = row(a, y);
        const uint8_t* pb = row(b, y);
        uint8_t* o = row(dst, y);
        for (uint32_t x = 0; x < n; ++x) {
            const int32_t d = std::abs(static_cast<int32_t>(pa[x]) - pb[x]);
            // Equal bytes stay 0, and even a difference of 1 is lifted to 100. Differences from 10
            // up are multiplied by 10: 11 gives 110, and 26 or more saturates at 255.
            o[x] = d == 0 ? 0 : (d * 10 < 100 ? 100 : static_cast<uint8_t>(std::min(d * 10, 255)));
        }
    }
}

// Extends the values passed in rather than resetting them, so the caller starts with 255 and 0.
void minMaxGray(const VImage& img, uint8_t* minVal, uint8_t* maxVal) {
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (uint32_t y = 0; y < img.height; ++y) {
        if (neon) {
            imgops::minMaxRow_NEON(row(img, y), static_cast<int32_t>(img.width), minVal, maxVal);
        } else {
            imgops::minMaxRow_C(row(img, y), static_cast<int32_t>(img.width), minVal, maxVal);
        }
    }
}

int calcGainmapBlendMask(const VImage& a, const VImage& b, const VImage& mask, float strength) {
    if (a.format != kVIFormatR8G8B8 || b.format != kVIFormatR8G8B8) {
        BLOGE("unsupport format %d  %d", a.format, b.format);
        return 3;
    }
    BILTA_CHECK_RET(a.data[0] && b.data[0] && mask.data[0], 3);
    // The mask sets the working size; both inputs are resized to it before they are compared.
    const uint32_t w = mask.width, h = mask.height;
    TempImage ra(w, h, kVIFormatR8G8B8), rb(w, h, kVIFormatR8G8B8), d(w, h, kVIFormatR8G8B8);
    // NV21 rather than NV12: rgb2yuv refuses an odd size for NV12, while the mask may have one.
    TempImage y(w, h, kVIFormatNV21), l(w, h, kVIFormatGray);
    if (!ra.ok() || !rb.ok() || !d.ok() || !y.ok() || !l.ok()) {
        BLOGE("createImage failed!");
        return 5;
    }
    {
        kel::ScopeTrace trace("gainmap_resize");
        int ret = resizeBilinear(a, ra.img);
        if (ret == 0) ret = resizeBilinear(b, rb.img);
        if (ret != 0) {
            BLOGE("zamuResizeBilinear failed! ret=%d", ret);
            return ret;
        }
    }
    {
        kel::ScopeTrace trace("adsDiff");
        adsDiff(ra.img, rb.img, d.img);
    }
    int ret = rgb2yuv(d.img, y.img);
    if (ret != 0) {
        BLOGE("rgb2yuv failed! ret=%d", ret);
        return ret;
    }
    {
        kel::ScopeTrace trace("boxBlur");
        // A grey view of the luma plane: only the descriptor is changed, and the pixels remain
        // those of y, which must outlive it.
        VImage luma = y.img;
        luma.format = kVIFormatGray;
        luma.data[1] = nullptr;
        luma.stride[1] = 0;
        if ((ret = boxBlur(luma, l.img, 3)) != 0) {
            BLOGE("boxBlur failed! ret=%d", ret);
            return ret;
        }
    }
    kel::ScopeTrace trace("normal_process");
    uint8_t lo = 255, hi = 0;
    minMaxGray(l.img, &lo, &hi);
    // A flat blurred difference has no range to stretch, and hi - lo would be a zero divisor
    // below.
    if (lo == hi) {
        imgops::clearGray(mask);
        return 0;
    }
    // Strength 1 maps lo..hi onto 0..255: lo = 20 and hi = 120 give k = 2.55, so 70 becomes 127.
    // Strength 2, the upper limit, saturates from the middle of the range on.
    const float k = std::min(std::max(strength, 0.0f), 2.0f) * 255.0f / static_cast<float>(hi - lo);
    uint8_t table[256] = {};
    // Entries below lo stay 0 and are not looked up, since lo is the minimum of the image. The
    // counter is an int because a byte could not pass 255 to end the loop.
    for (int v = lo; v <= 255; ++v) {
        const float t = static_cast<float>(v - lo) * k;
        table[v] = t >= 255.0f ? 255 : (t > 0.0f ? static_cast<uint8_t>(t) : 0);
    }
    for (uint32_t yy = 0; yy < h; ++yy) {
        const uint8_t* in = row(l.img, yy);
        uint8_t* o = row(mask, yy);
        for (uint32_t x = 0; x < w; ++x) o[x] = table[in[x]];
    }
    return 0;
}

int gainmapBlend(const VImage& dst, const VImage& src, const VImage& second, const VImage& mask1,
                 const VImage& mask2) {
    BILTA_CHECK_RET(dst.data[0] && src.data[0] && second.data[0] && mask1.data[0] && mask2.data[0], 3);
    // Sizes are compared but formats are not: src, second and dst must have three bytes per pixel
    // and the masks one, as the row kernels read them.
    BILTA_CHECK_RET(isSameSize(dst, src) && isSameSize(src, second) && isSameSize(src, mask1) &&
                        isSameSize(src, mask2),
                    3);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    const int32_t w = static_cast<int32_t>(src.width);
    for (uint32_t y = 0; y < src.height; ++y) {
        if (neon) {
            // mask1 weights second against src, and mask2 then weights that mix against src, so a
            // zero in either mask leaves the source pixel unchanged.
            imgops::gainmapBlendRow_NEON(row(src, y), row(second, y), row(mask1, y), row(mask2, y), row(dst, y), w);
        } else {
            imgops::gainmapBlendRow_C(row(src, y), row(second, y), row(mask1, y), row(mask2, y), row(dst, y), w);
        }
    }
    return 0;
}
