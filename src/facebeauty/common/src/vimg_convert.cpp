// Colour conversions between toolkit images, the one-pixel helpers and the NV21 <-> HSV planes.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "facebeauty/vimg.h"
#include "mox/mox_cpu.h"
#include "mox/mox_neon.h"
#include "vrow_blocks.h"

namespace {

// Signed on purpose: loop bounds such as w - 1 become -1 for an empty image instead of wrapping to
// a huge unsigned number.
inline int32_t W(const VImage* i) { return static_cast<int32_t>(i->width); }
inline int32_t H(const VImage* i) { return static_cast<int32_t>(i->height); }
// The 64-bit y makes the product 64-bit as well, so large images do not overflow the row offset.
inline uint8_t* rowp(uint8_t* p, int32_t pitch, int64_t y) { return p + y * pitch; }

// Store rule: + 0.5 in double precision, clamp to 0..255, truncate.
inline uint8_t store8(float v) {
    // Double matters just below a half: the float next below 0.5 plus 0.5 rounds to 1.0 in float
    // and would store 1, while in double it stays under 1 and stores 0.
    const double d = std::min(std::max(static_cast<double>(v) + 0.5, 0.0), 255.0);
    return static_cast<uint8_t>(d);
}

// Vector rule: truncate toward zero, then clamp.
inline uint8_t truncClamp(float v) {
    // The outer limits keep the cast inside int32_t, where an out-of-range float would be
    // undefined. Callers add their 0.5 beforehand, so nothing is rounded here.
    const int32_t i = static_cast<int32_t>(std::min(std::max(v, -2.0e9f), 2.0e9f));
    return static_cast<uint8_t>(std::min(std::max(i, 0), 255));
}

// The weights add up to 1, so a grey pixel keeps its level. The nesting of the fused steps fixes
// how the result rounds; reordering them can change the last bit.
inline float lumaOf(float b, float g, float r) { return fmaf(b, 0.114f, fmaf(r, 0.299f, 0.587f * g)); }
// The weights of uOf and vOf cancel to nearly 0, so grey lands on 128 in both. The results are
// neither rounded nor clamped, which lets blockToYuv average them first.
inline float uOf(float b, float g, float r) { return fmaf(-0.33126f, g, fmaf(-0.16875f, r, 0.5f * b)) + 128.0f; }
inline float vOf(float b, float g, float r) { return fmaf(-0.08131f, b, fmaf(-0.41869f, g, 0.5f * r)) + 128.0f; }

// Channel positions of the packed formats.
struct Packed {
    // Bytes per pixel, then the byte offset of each channel. The NEON rows also use these offsets
    // as indices into the three registers of vld3_u8 and vst3_u8, so one routine serves both
    // channel orders.
    int32_t bpp, b, g, r;
};
// For a format that is not packed, *p is left as it was. The converters ignore the result because
// VImgConvert has already matched the format before calling them.
bool packedOf(uint32_t f, Packed* p) {
    switch (f) {
        case kVIFormatB8G8R8:
            *p = {3, 0, 1, 2};
            return true;
        case kVIFormatR8G8B8:
            *p = {3, 2, 1, 0};
            return true;
        case kVIFormatB8G8R8A8:
            *p = {4, 0, 1, 2};
            return true;
        case kVIFormatR8G8B8A8:
            *p = {4, 2, 1, 0};
            return true;
        default:
            return false;
    }
}

bool planesSet(const VImage* i, int n) {
    for (int p = 0; p < n; ++p) {
        if (i->data[p] == nullptr) return false;
    }
    return true;
}

void copyLuma(const VImage* s, VImage* d) {
    // Row by row and only the visible width, since the two images may have different pitches.
    for (int32_t y = 0; y < H(s); ++y) memcpy(rowp(d->data[0], d->stride[0], y), rowp(s->data[0], s->stride[0], y), static_cast<size_t>(W(s)));
}

// ---- packed RGB -> NV21 / YV12 on 2x2 blocks

// Pixel rule on one block: Y by the store rule, chroma the mean of the four unrounded values.
void blockToYuv(const uint8_t* a, const uint8_t* b, const Packed& p, uint8_t* ya, uint8_t* yb, uint8_t* u8,
                uint8_t* v8) {
    // Averaging before rounding matters: U values 100.6, 100.6, 100.6 and 99.0 have mean 100.2 and
    // store as 100, while rounding each one first would give 402 / 4 = 100.5 and store as 101.
    float us = 0.0f, vs = 0.0f;
    const uint8_t* px[4] = {a, a + p.bpp, b, b + p.bpp};
    uint8_t* yo[4] = {ya, ya + 1, yb, yb + 1};
    for (int k = 0; k < 4; ++k) {
        const float B = px[k][p.b], G = px[k][p.g], R = px[k][p.r];
        *yo[k] = store8(lumaOf(B, G, R));
        us += uOf(B, G, R);
        vs += vOf(B, G, R);
    }
    *u8 = store8(us * 0.25f);
    *v8 = store8(vs * 0.25f);
}

// Vector rule of the RGB -> NV21 rows (8 columns of two rows): 0.5 enters before the luma term,
// chroma sums are pairwise, results truncated and clamped.
void rgbToNv21Rows_C(const uint8_t* a, const uint8_t* b, const Packed& p, uint8_t* ya, uint8_t* yb, uint8_t* vu,
                     int32_t n) {
    for (int32_t x = 0; x < n; x += 2) {
        // The four values are kept apart so they can be added within each row first and then
        // across rows, the order in which vpaddq_f32 and vaddq_f32 add them. Another order could
        // round differently from the NEON version.
        float uq[2][2], vq[2][2];
        for (int row = 0; row < 2; ++row) {
            const uint8_t* s = row == 0 ? a : b;
            uint8_t* yo = row == 0 ? ya : yb;
            for (int k = 0; k < 2; ++k) {
                const uint8_t* px = s + p.bpp * (x + k);
                const float B = px[p.b], G = px[p.g], R = px[p.r];
                // Same fused order as the NEON rows: 0.5, then green, red and blue.
                yo[x + k] = truncClamp(fmaf(B, 0.114f, fmaf(R, 0.299f, fmaf(G, 0.587f, 0.5f))));
                uq[row][k] = fmaf(-0.33126f, G, fmaf(-0.16875f, R, 0.5f * B));
                vq[row][k] = fmaf(-0.08131f, B, fmaf(-0.41869f, G, 0.5f * R));
            }
        }
        const float us = (uq[0][0] + uq[0][1]) + (uq[1][0] + uq[1][1]);
        const float vs = (vq[0][0] + vq[0][1]) + (vq[1][0] + vq[1][1]);
        // 128.5 is the chroma centre 128 plus the 0.5 for rounding. Four grey pixels have sums
        // near 0 and give 128 in both bytes; V comes first in the pair.
        vu[x] = truncClamp(fmaf(vs, 0.25f, 128.5f));
        vu[x + 1] = truncClamp(fmaf(us, 0.25f, 128.5f));
    }
}

// Vector form of truncClamp. The conversion truncates toward zero, the first narrowing turns
// negatives into 0 and the second caps at 255: 300.7 becomes 300, then 255, and -3.2 becomes -3,
// then 0.
inline uint8x8_t narrowTrunc(float32x4_t lo, float32x4_t hi) {
    const int32x4_t il = vcvtq_s32_f32(lo), ih = vcvtq_s32_f32(hi);
    return vqmovn_u16(vcombine_u16(vqmovun_s32(il), vqmovun_s32(ih)));
}

// Handles 8 columns of two rows per step, so n must be a multiple of 8. It repeats the arithmetic
// of rgbToNv21Rows_C step for step; a change to one has to be made in the other.
void rgbToNv21Rows_NEON(const uint8_t* a, const uint8_t* b, const Packed& p, uint8_t* ya, uint8_t* yb, uint8_t* vu,
                        int32_t n) {
    const float32x4_t half = vdupq_n_f32(0.5f);
    for (int32_t x = 0; x < n; x += 8) {
        float32x4_t uS[2], vS[2];  // pairwise sums per row: lanes 0..3 are pairs 0..3
        for (int row = 0; row < 2; ++row) {
            // Loads exactly 24 bytes, split by channel, which is why this path takes three-byte
            // pixels only.
            const uint8x8x3_t px = vld3_u8((row == 0 ? a : b) + 3 * x);
            const uint16x8_t B16 = vmovl_u8(px.val[p.b]), G16 = vmovl_u8(px.val[p.g]), R16 = vmovl_u8(px.val[p.r]);
            float32x4_t Bf[2] = {vcvtq_f32_u32(vmovl_u16(vget_low_u16(B16))), vcvtq_f32_u32(vmovl_u16(vget_high_u16(B16)))};
            float32x4_t Gf[2] = {vcvtq_f32_u32(vmovl_u16(vget_low_u16(G16))), vcvtq_f32_u32(vmovl_u16(vget_high_u16(G16)))};
            float32x4_t Rf[2] = {vcvtq_f32_u32(vmovl_u16(vget_low_u16(R16))), vcvtq_f32_u32(vmovl_u16(vget_high_u16(R16)))};
            float32x4_t Y[2], U[2], V[2];
            for (int h = 0; h < 2; ++h) {
                Y[h] = vfmaq_f32(vfmaq_f32(vfmaq_f32(half, Gf[h], vdupq_n_f32(0.587f)), Rf[h], vdupq_n_f32(0.299f)), Bf[h],
                                 vdupq_n_f32(0.114f));
                U[h] = vfmaq_f32(vfmaq_f32(vmulq_f32(Bf[h], half), Rf[h], vdupq_n_f32(-0.16875f)), Gf[h],
                                 vdupq_n_f32(-0.33126f));
                V[h] = vfmaq_f32(vfmaq_f32(vmulq_f32(Rf[h], half), Gf[h], vdupq_n_f32(-0.41869f)), Bf[h],
                                 vdupq_n_f32(-0.08131f));
            }
            vst1_u8((row == 0 ? ya : yb) + x, narrowTrunc(Y[0], Y[1]));
            // The pairwise add turns 8 columns into 4 horizontal pairs, and both rows are added
            // together below to complete each 2x2 sum.
            uS[row] = vpaddq_f32(U[0], U[1]);
            vS[row] = vpaddq_f32(V[0], V[1]);
        }
        const float32x4_t bias = vdupq_n_f32(128.5f), q = vdupq_n_f32(0.25f);
        const float32x4_t uo = vfmaq_f32(bias, vaddq_f32(uS[0], uS[1]), q);
        const float32x4_t vo = vfmaq_f32(bias, vaddq_f32(vS[0], vS[1]), q);
        // There are only 4 results per channel, so the same vector fills both halves. Zipping V
        // with U and keeping the low half gives V0 U0 V1 U1 and so on, 8 bytes for 8 columns.
        const uint8x8_t u8 = narrowTrunc(uo, uo), v8 = narrowTrunc(vo, vo);
        const uint8x8x2_t z = vzip_u8(v8, u8);
        vst1_u8(vu + x, z.val[0]);
    }
}

// Walks the image in pairs of rows: the row routines take the leading columns where they apply and
// blockToYuv the rest. Only complete 2x2 blocks are converted, so an odd last row or column is not
// written.
int packedToYuvBlocks(const VImage* s, VImage* d, bool toNv21) {
    Packed p{};
    packedOf(s->format, &p);
    const int32_t w = W(s), h = H(s);
    // Three-byte input to NV21 reports a height below 2 as an error. The other pairs find no block
    // in the loop and return V_OK.
    if (toNv21 && (p.bpp == 3) && h < 2) return V_ERR_PARAM;
    const bool vec = toNv21 && p.bpp == 3;
    // Width 23 gives 22 after dropping the odd column and 16 after rounding down to eights.
    // Columns 0 to 15 use the vector rule and 16 to 21 the block rule. Without the row path n8 is
    // 0 and the block loop covers everything.
    const int32_t n8 = vec ? ((w & ~1) & ~7) : 0;
    // Asked once per call; the flag only selects between two routines with the same arithmetic.
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < h - 1; y += 2) {
        const uint8_t* a = rowp(s->data[0], s->stride[0], y);
        const uint8_t* b = rowp(s->data[0], s->stride[0], y + 1);
        uint8_t* ya = rowp(d->data[0], d->stride[0], y);
        uint8_t* yb = rowp(d->data[0], d->stride[0], y + 1);
        if (n8 > 0) {
            uint8_t* vu = rowp(d->data[1], d->stride[1], y / 2);
            if (neon) {
                rgbToNv21Rows_NEON(a, b, p, ya, yb, vu, n8);
            } else {
                rgbToNv21Rows_C(a, b, p, ya, yb, vu, n8);
            }
        }
        for (int32_t x = n8; x < w - 1; x += 2) {
            uint8_t u8, v8;
            blockToYuv(a + p.bpp * x, b + p.bpp * x, p, ya + x, yb + x, &u8, &v8);
            if (toNv21) {
                uint8_t* vu = rowp(d->data[1], d->stride[1], y / 2);
                vu[x] = v8;
                vu[x + 1] = u8;
            } else {
                // In YV12 plane 1 holds V and plane 2 holds U, the reverse of the kVIFormatYUV
                // layout used by bgraToYuvPlanes.
                rowp(d->data[1], d->stride[1], y / 2)[x / 2] = v8;
                rowp(d->data[2], d->stride[2], y / 2)[x / 2] = u8;
            }
        }
    }
    return V_OK;
}

// ---- NV21 / YV12 -> packed RGB on 2x2 blocks

inline void pixToPacked(float Y, float U, float V, const Packed& p, uint8_t* o) {
    float b, g, r;
    VYuv2RgbPix(&b, &g, &r, Y, U, V);
    o[p.b] = store8(b);
    o[p.g] = store8(g);
    o[p.r] = store8(r);
}

// Vector rule: 0.5 joins the luma before the chroma terms; truncated, clamped.
void nv21ToRgbRows_C(const uint8_t* ya, const uint8_t* yb, const uint8_t* vu, const Packed& p, uint8_t* a,
                     uint8_t* b, int32_t n) {
    // Clearing the low bit of x finds the pair shared by two columns: columns 4 and 5 both read V
    // at byte 4 and U at byte 5. With Y = 100, V = 228 and U = 128 the red value is 100.5 + 140.2
    // = 240.7, stored as 240, and green is 100.5 - 71.414, stored as 29.
    for (int32_t x = 0; x < n; ++x) {
        const float V = static_cast<float>(vu[x & ~1]) - 128.0f;
        const float U = static_cast<float>(vu[(x & ~1) + 1]) - 128.0f;
        for (int row = 0; row < 2; ++row) {
            const float Y = static_cast<float>((row == 0 ? ya : yb)[x]) + 0.5f;
            uint8_t* o = (row == 0 ? a : b) + 3 * x;
            o[p.r] = truncClamp(fmaf(1.402f, V, Y));
            o[p.g] = truncClamp(fmaf(-0.71414f, V, fmaf(-0.34413f, U, Y)));
            o[p.b] = truncClamp(fmaf(1.772f, U, Y));
        }
    }
}

// Same arithmetic as nv21ToRgbRows_C on 8 columns at a time, so n must be a multiple of 8 and the
// destination must have three-byte pixels.
void nv21ToRgbRows_NEON(const uint8_t* ya, const uint8_t* yb, const uint8_t* vu, const Packed& p, uint8_t* a,
                        uint8_t* b, int32_t n) {
    const float32x4_t k128 = vdupq_n_f32(128.0f), half = vdupq_n_f32(0.5f);
    for (int32_t x = 0; x < n; x += 8) {
        // The 4 chroma pairs of these 8 pixels: a 16-byte structure load would read past the row.
        const uint8x8_t pairs = vld1_u8(vu + x);
        // The unzip separates V (val[0]) from U (val[1]). Zipping each with itself then doubles
        // every value, V0 V0 V1 V1 and so on, so that each column gets the chroma of its pair.
        const uint8x8x2_t c = vuzp_u8(pairs, pairs);
        const uint8x8x2_t cd = vzip_u8(c.val[0], c.val[0]);
        const uint8x8x2_t ud = vzip_u8(c.val[1], c.val[1]);
        const uint16x8_t V16 = vmovl_u8(cd.val[0]), U16 = vmovl_u8(ud.val[0]);
        const float32x4_t Vf[2] = {vsubq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(V16))), k128),
                                   vsubq_f32(vcvtq_f32_u32(vmovl_u16(vget_high_u16(V16))), k128)};
        const float32x4_t Uf[2] = {vsubq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(U16))), k128),
                                   vsubq_f32(vcvtq_f32_u32(vmovl_u16(vget_high_u16(U16))), k128)};
        for (int row = 0; row < 2; ++row) {
            const uint16x8_t Y16 = vmovl_u8(vld1_u8((row == 0 ? ya : yb) + x));
            const float32x4_t Yf[2] = {vaddq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(Y16))), half),
                                       vaddq_f32(vcvtq_f32_u32(vmovl_u16(vget_high_u16(Y16))), half)};
            float32x4_t R[2], G[2], B[2];
            for (int h = 0; h < 2; ++h) {
                R[h] = vfmaq_f32(Yf[h], Vf[h], vdupq_n_f32(1.402f));
                G[h] = vfmaq_f32(vfmaq_f32(Yf[h], Uf[h], vdupq_n_f32(-0.34413f)), Vf[h], vdupq_n_f32(-0.71414f));
                B[h] = vfmaq_f32(Yf[h], Uf[h], vdupq_n_f32(1.772f));
            }
            uint8x8x3_t o;
            o.val[p.r] = narrowTrunc(R[0], R[1]);
            o.val[p.g] = narrowTrunc(G[0], G[1]);
            o.val[p.b] = narrowTrunc(B[0], B[1]);
            // The channel registers were placed by the offsets in p, so this one interleaved store
            // of 24 bytes writes either channel order.
            vst3_u8((row == 0 ? a : b) + 3 * x, o);
        }
    }
}

// Each step expands one chroma pair over two rows and two columns, without interpolating between
// neighbouring pairs. VImgConvert calls this for three-byte destinations.
int yuvToPackedBlocks(const VImage* s, VImage* d, bool fromNv21) {
    Packed p{};
    packedOf(d->format, &p);
    const int32_t w = W(s), h = H(s);
    // NV21 input has to be even and at least 2 rows high. YV12 input may be odd, but its last odd
    // row or column is not written.
    if (fromNv21 && (h < 2 || (w & 1) || (h & 1))) return V_ERR_PARAM;
    // Width 22 sends columns 0 to 15 through the row routine and 16 to 21 through pixToPacked.
    // YV12 keeps its chroma in two planes, which the row routines cannot read, so n8 is 0 there.
    const int32_t n8 = fromNv21 ? (w & ~7) : 0;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < h - 1; y += 2) {
        const uint8_t* ya = rowp(s->data[0], s->stride[0], y);
        const uint8_t* yb = rowp(s->data[0], s->stride[0], y + 1);
        uint8_t* a = rowp(d->data[0], d->stride[0], y);
        uint8_t* b = rowp(d->data[0], d->stride[0], y + 1);
        if (n8 > 0) {
            const uint8_t* vu = rowp(s->data[1], s->stride[1], y / 2);
            if (neon) {
                nv21ToRgbRows_NEON(ya, yb, vu, p, a, b, n8);
            } else {
                nv21ToRgbRows_C(ya, yb, vu, p, a, b, n8);
            }
        }
        for (int32_t x = n8; x < w - 1; x += 2) {
            float U, V;
            if (fromNv21) {
                const uint8_t* vu = rowp(s->data[1], s->stride[1], y / 2);
                V = vu[x];
                U = vu[x + 1];
            } else {
                // Plane 1 is V and plane 2 is U in YV12; swapping the two would exchange the red
                // and blue shifts.
                V = rowp(s->data[1], s->stride[1], y / 2)[x / 2];
                U = rowp(s->data[2], s->stride[2], y / 2)[x / 2];
            }
            pixToPacked(ya[x], U, V, p, a + p.bpp * x);
            pixToPacked(ya[x + 1], U, V, p, a + p.bpp * (x + 1));
            pixToPacked(yb[x], U, V, p, b + p.bpp * x);
            pixToPacked(yb[x + 1], U, V, p, b + p.bpp * (x + 1));
        }
    }
    return V_OK;
}

// ---- per-pixel packed conversions
int packedToPacked(const VImage* s, VImage* d) {
    Packed ps{}, pd{};
    packedOf(s->format, &ps);
    packedOf(d->format, &pd);
    const bool alphaIn = ps.bpp == 4, alphaOut = pd.bpp == 4;
    for (int32_t y = 0; y < H(s); ++y) {
        const uint8_t* a = rowp(s->data[0], s->stride[0], y);
        uint8_t* o = rowp(d->data[0], d->stride[0], y);
        for (int32_t x = 0; x < W(s); ++x) {
            const uint8_t* i = a + ps.bpp * x;
            uint8_t* t = o + pd.bpp * x;
            // All three channels are read before any is written, so the order swap does not
            // overwrite a byte it still needs when both pixels are the same memory.
            const uint8_t B = i[ps.b], G = i[ps.g], R = i[ps.r];
            t[pd.b] = B;
            t[pd.g] = G;
            t[pd.r] = R;
            // Alpha is carried over when the source has one; otherwise the pixel is made opaque.
            if (alphaOut) t[3] = alphaIn ? i[3] : 255;
        }
    }
    return V_OK;
}

int packedToGray(const VImage* s, VImage* d) {
    Packed p{};
    packedOf(s->format, &p);
    for (int32_t y = 0; y < H(s); ++y) {
        const uint8_t* a = rowp(s->data[0], s->stride[0], y);
        uint8_t* o = rowp(d->data[0], d->stride[0], y);
        for (int32_t x = 0; x < W(s); ++x) {
            const uint8_t* i = a + p.bpp * x;
            // Alpha plays no part: only the three colour bytes reach the luma sum.
            o[x] = store8(lumaOf(i[p.b], i[p.g], i[p.r]));
        }
    }
    return V_OK;
}

// Chroma is kept for every pixel, with no 2x2 averaging. The offsets 0, 1 and 2 are fixed because
// VImgConvert sends only kVIFormatB8G8R8A8 here, and U goes to plane 1 and V to plane 2.
int bgraToYuvPlanes(const VImage* s, VImage* d) {
    for (int32_t y = 0; y < H(s); ++y) {
        const uint8_t* a = rowp(s->data[0], s->stride[0], y);
        for (int32_t x = 0; x < W(s); ++x) {
            const float B = a[4 * x], G = a[4 * x + 1], R = a[4 * x + 2];
            rowp(d->data[0], d->stride[0], y)[x] = store8(lumaOf(B, G, R));
            rowp(d->data[1], d->stride[1], y)[x] = store8(uOf(B, G, R));
            rowp(d->data[2], d->stride[2], y)[x] = store8(vOf(B, G, R));
        }
    }
    return V_OK;
}

// ---- plane-copying conversions
int nvSwap(const VImage* s, VImage* d) {
    copyLuma(s, d);
    for (int32_t y = 0; y < H(s) / 2; ++y) {
        const uint8_t* a = rowp(s->data[1], s->stride[1], y);
        uint8_t* o = rowp(d->data[1], d->stride[1], y);
        for (int32_t x = 0; x + 1 < W(s); x += 2) {
            // Both bytes are read before either is written, so the exchange also holds when the
            // chroma rows are the same memory.
            const uint8_t c0 = a[x], c1 = a[x + 1];
            o[x] = c1;
            o[x + 1] = c0;
        }
    }
    return V_OK;
}

// Repeats each chroma pair over its 2x2 pixels, so source row y / 2 is used for two output rows in
// turn.
int nv21ToYuv(const VImage* s, VImage* d) {
    copyLuma(s, d);
    for (int32_t y = 0; y < H(s); ++y) {
        const uint8_t* vu = rowp(s->data[1], s->stride[1], y / 2);
        uint8_t* u = rowp(d->data[1], d->stride[1], y);
        uint8_t* v = rowp(d->data[2], d->stride[2], y);
        for (int32_t x = 0; x < W(s); x += 2) {
            u[x] = vu[x + 1];
            v[x] = vu[x];
            // With an odd width the last column stands alone, and this test keeps the second write
            // inside the visible row.
            if (x + 1 < W(s)) {
                u[x + 1] = vu[x + 1];
                v[x + 1] = vu[x];
            }
        }
    }
    return V_OK;
}

// Full-size U and V planes into NV21 pairs: the rounded mean of each 2x2 block.
int yuvToNv21(const VImage* s, VImage* d) {
    copyLuma(s, d);
    const int32_t w = W(s), h = H(s);
    for (int32_t j = 0; j < h / 2; ++j) {
        const uint8_t* u0 = rowp(s->data[1], s->stride[1], 2 * j);
        const uint8_t* u1 = rowp(s->data[1], s->stride[1], 2 * j + 1);
        const uint8_t* v0 = rowp(s->data[2], s->stride[2], 2 * j);
        const uint8_t* v1 = rowp(s->data[2], s->stride[2], 2 * j + 1);
        uint8_t* o = rowp(d->data[1], d->stride[1], j);
        for (int32_t i = 0; i < w / 2; ++i) {
            const int32_t x = 2 * i;
            // Adding 2 before the shift rounds halves up: 10, 10, 11 and 11 give (42 + 2) >> 2 =
            // 11. The largest case, (1020 + 2) >> 2 = 255, still fits a byte.
            o[x] = static_cast<uint8_t>((v0[x] + v0[x + 1] + v1[x] + v1[x + 1] + 2) >> 2);
            o[x + 1] = static_cast<uint8_t>((u0[x] + u0[x + 1] + u1[x] + u1[x + 1] + 2) >> 2);
        }
    }
    return V_OK;
}

// Splits the pairs into quarter-size planes without touching the values; yv12ToNv21 reverses it
// exactly for even sizes. V goes to plane 1.
int nv21ToYv12(const VImage* s, VImage* d) {
    copyLuma(s, d);
    for (int32_t j = 0; j < H(s) / 2; ++j) {
        const uint8_t* vu = rowp(s->data[1], s->stride[1], j);
        uint8_t* v = rowp(d->data[1], d->stride[1], j);
        uint8_t* u = rowp(d->data[2], d->stride[2], j);
        for (int32_t i = 0; i < W(s) / 2; ++i) {
            v[i] = vu[2 * i];
            u[i] = vu[2 * i + 1];
        }
    }
    return V_OK;
}

int yv12ToNv21(const VImage* s, VImage* d) {
    copyLuma(s, d);
    for (int32_t j = 0; j < H(s) / 2; ++j) {
        const uint8_t* v = rowp(s->data[1], s->stride[1], j);
        const uint8_t* u = rowp(s->data[2], s->stride[2], j);
        uint8_t* vu = rowp(d->data[1], d->stride[1], j);
        for (int32_t i = 0; i < W(s) / 2; ++i) {
            vu[2 * i] = v[i];
            vu[2 * i + 1] = u[i];
        }
    }
    return V_OK;
}

// Tells VImgConvert how many plane pointers to check. The default of 1 covers the packed and grey
// formats; a new multi-plane format needs its own case here.
int planeCount(uint32_t f) {
    switch (f) {
        case kVIFormatNV12:
        case kVIFormatNV21:
            return 2;
        case kVIFormatYUV:
        case kVIFormatYV12:
            return 3;
        default:
            return 1;
    }
}

}  // namespace

// Inputs are in the order b, g, r on a 0..255 scale. The results are not rounded or clamped.
void VRgb2YuvPix(float* y, float* u, float* v, float b, float g, float r) {
    *y = lumaOf(b, g, r);
    *u = uOf(b, g, r);
    *v = vOf(b, g, r);
}

// Chroma is centred on 128. The results can leave 0..255, so a caller that stores bytes has to
// clamp: y = 255 with v = 255 gives red 255 + 1.402 * 127 = 433.054.
void VYuv2RgbPix(float* b, float* g, float* r, float y, float u, float v) {
    const float U = u - 128.0f, V = v - 128.0f;
    *r = fmaf(1.402f, V, y);
    *g = fmaf(-0.71414f, V, fmaf(-0.34413f, U, y));
    *b = fmaf(1.772f, U, y);
}

// Takes colours on a 0..255 scale and returns hue, saturation and value on about 0..1, with hue
// shifted by offset. Pure blue has hue 240, so offset 0.5 gives 0.667 + 0.5 = 1.167, wrapped to
// 0.167.
void VRgb2HsvPix(float* h, float* s, float* v, float b, float g, float r, float offset) {
    const float mx = std::max(r, std::max(g, b));
    const float mn = std::min(r, std::min(g, b));
    const float d = mx - mn;
    // Keeps both divisions defined: black has a maximum of 0 and any grey has a spread of 0. Grey
    // then gets hue 0 and saturation 0, and so returns the offset as its hue.
    const float eps = FLT_EPSILON;
    *s = d / (std::fabs(mx) + eps);
    const float k = 60.0f / (d + eps);
    float hue;
    // Ties go to red first, then green. For r = b = 255 and g = 0 the red branch gives -60, which
    // the next step turns into 300. hsvVec_C and hsvRow_NEON follow the same order.
    if (mx == r) {
        hue = (g - b) * k;
    } else if (mx == g) {
        hue = (b - r) * k + 120.0f;
    } else {
        hue = (r - g) * k + 240.0f;
    }
    if (hue < 0.0f) hue += 360.0f;
    // One wrap is enough as long as offset lies in -1..1. A result of exactly 1 stays 1 and is not
    // folded to 0.
    float H = hue * (1.0f / 360.0f) + offset;
    if (H < 0.0f) {
        H += 1.0f;
    } else if (H > 1.0f) {
        H -= 1.0f;
    }
    *h = H;
    *v = mx / 255.0f;
}

// Inverse of VRgb2HsvPix when called with the same offset. Value is scaled by 255 at the end
// without a clamp, so a value above 1 gives colours above 255.
void VHsv2RgbPix(float* b, float* g, float* r, float h, float s, float v, float offset) {
    float R, G, B;
    // Without saturation hue has no meaning, so it is ignored here, even if it is not finite.
    if (std::fabs(s) < FLT_EPSILON) {
        R = G = B = v;
    } else {
        // Hue 0.1667 with offset 0.5 gives -2, which becomes 4 after the wrap. Sector 4 with f = 0
        // and s = 1 makes red and green 0 and blue v, the pure blue of the forward example.
        float hh = (h - offset) * 6.0f;
        // fmod of an infinity is NaN, and casting NaN to an integer is undefined, so such a hue is
        // treated as 0.
        if (!std::isfinite(hh)) hh = 0.0f;
        // The same value as adding or subtracting 6 until it lies in 0..6 (each step is exact).
        hh = std::fmod(hh, 6.0f);
        // fmod keeps the sign of its first argument, so negative hues still need one step up.
        if (hh < 0.0f) hh += 6.0f;
        int32_t i = static_cast<int32_t>(hh);
        float f = hh - static_cast<float>(i);
        // A tiny negative hh plus 6 can round to exactly 6.0. That is the same angle as 0, so it
        // becomes the start of sector 0.
        if (i >= 6) {
            i = 0;
            f = 0.0f;
        }
        // p is the lowest channel, q falls and t rises across the sector as f goes from 0 to 1.
        const float p = v * (1.0f - s), q = v * (1.0f - s * f), t = v * (1.0f - s * (1.0f - f));
        switch (i) {
            case 0: R = v, G = t, B = p; break;
            case 1: R = q, G = v, B = p; break;
            case 2: R = p, G = v, B = t; break;
            case 3: R = p, G = q, B = v; break;
            case 4: R = t, G = p, B = v; break;
            default: R = v, G = p, B = q; break;
        }
    }
    *r = R * 255.0f;
    *g = G * 255.0f;
    *b = B * 255.0f;
}

// Colours arrive here as r, g, b, not the b, g, r of the other helpers. White, 255 in each
// channel, gives about 95.05, 100 and 108.9.
void VRgb2XyzPix(float* x, float* y, float* z, float r, float g, float b) {
    // Straight line near black, power curve above. At the switch both give about 0.0030, so there
    // is no visible step; changing one constant alone would open one.
    auto lin = [](float value) {
        const float c = value / 255.0f;
        if (c < 0.039001f) return c * 0.076996f;
        return powf(fmaf(c, 0.947998f, 0.052002f), 2.399994f);
    };
    const float R = lin(r), G = lin(g), B = lin(b);
    *x = fmaf(B, 0.1982f, fmaf(R, 0.4866f, G * 0.2657f)) * 100.0f;
    *y = fmaf(B, 0.0793f, fmaf(R, 0.229f, G * 0.6917f)) * 100.0f;
    *z = fmaf(B, 1.0439f, fmaf(R, 0.0f, G * 0.0451f)) * 100.0f;
}

// wx, wy and wz are the reference white on the same scale as x, y and z, and must not be 0. A
// colour equal to the white gives ratios of 1, hence l = 100 and a = b = 0.
void VXyz2LabPix(float* l, float* a, float* b, float x, float y, float z, float wx, float wy, float wz) {
    // The line replaces the cube root near 0, where the root becomes very steep. Both give about
    // 0.2069 at the threshold.
    auto f = [](float t) -> float {
        if (t > 0.0088565f) return static_cast<float>(std::cbrt(static_cast<double>(t)));
        return 7.7871f * t + 0.13793f;
    };
    const float fx = f(x / wx), fy = f(y / wy), fz = f(z / wz);
    *l = std::min(std::max(116.0f * fy - 16.0f, 0.0f), 100.0f);
    *a = 500.0f * (fx - fy);
    *b = 200.0f * (fy - fz);
}

// Picks a routine from the format pair and runs it. Both images must have the same size, and dst
// must already own its planes, as nothing is allocated here. An unlisted pair gives V_ERR_FORMAT
// before any plane is looked at.
int VImgConvert(const VImage* src, VImage* dst) {
    if (src == nullptr || dst == nullptr) return V_ERR_NULL;
    if (src->width != dst->width || src->height != dst->height) return V_ERR_PARAM;
    // Equal formats follow the rules of VImgCopy, including its own list of formats.
    if (src->format == dst->format) return VImgCopy(src, dst);
    const uint32_t s = src->format, d = dst->format;
    // Called only after the pair has been accepted, so the plane counts belong to formats known
    // here.
    auto ready = [&]() { return planesSet(src, planeCount(s)) && planesSet(dst, planeCount(d)); };
    const bool sPacked3 = s == kVIFormatB8G8R8 || s == kVIFormatR8G8B8;
    int (*fn)(const VImage*, VImage*) = nullptr;
    int res = V_ERR_FORMAT;
    bool blockNv21 = false, blockYv12 = false, toPackedNv21 = false, toPackedYv12 = false;
    // The pairs are directional: kVIFormatR8G8B8 goes only to kVIFormatB8G8R8 in this list, and
    // kVIFormatR8G8B8A8 appears as a destination but not as a source. A new pair also needs a
    // routine that handles its offsets and alpha.
    if ((s == kVIFormatB8G8R8 && (d == kVIFormatR8G8B8 || d == kVIFormatB8G8R8A8 || d == kVIFormatR8G8B8A8)) ||
        (s == kVIFormatR8G8B8 && d == kVIFormatB8G8R8) ||
        (s == kVIFormatB8G8R8A8 && (d == kVIFormatB8G8R8 || d == kVIFormatR8G8B8 || d == kVIFormatR8G8B8A8))) {
        fn = packedToPacked;
    } else if ((s == kVIFormatB8G8R8 || s == kVIFormatB8G8R8A8) && d == kVIFormatGray) {
        fn = packedToGray;
    } else if ((sPacked3 || s == kVIFormatB8G8R8A8) && d == kVIFormatNV21) {
        blockNv21 = true;
    } else if ((sPacked3 || s == kVIFormatB8G8R8A8) && d == kVIFormatYV12) {
        blockYv12 = true;
    } else if (s == kVIFormatB8G8R8A8 && d == kVIFormatYUV) {
        fn = bgraToYuvPlanes;
    } else if ((s == kVIFormatNV12 && d == kVIFormatNV21) || (s == kVIFormatNV21 && d == kVIFormatNV12)) {
        fn = nvSwap;
    } else if (s == kVIFormatNV21 && (d == kVIFormatB8G8R8 || d == kVIFormatR8G8B8)) {
        toPackedNv21 = true;
    } else if (s == kVIFormatNV21 && d == kVIFormatYUV) {
        fn = nv21ToYuv;
    } else if (s == kVIFormatNV21 && d == kVIFormatYV12) {
        fn = nv21ToYv12;
    } else if (s == kVIFormatYUV && d == kVIFormatNV21) {
        fn = yuvToNv21;
    } else if (s == kVIFormatYV12 && (d == kVIFormatB8G8R8 || d == kVIFormatR8G8B8)) {
        toPackedYv12 = true;
    } else if (s == kVIFormatYV12 && d == kVIFormatNV21) {
        fn = yv12ToNv21;
    } else {
        return V_ERR_FORMAT;
    }
    if (!ready()) return V_ERR_NULL;
    // An empty image is a success with nothing written. A width or height beyond the int32_t range
    // turns negative in W or H and also stops here.
    if (H(src) < 1 || W(src) < 1) return V_OK;
    if (fn != nullptr) {
        res = fn(src, dst);
    } else if (blockNv21 || blockYv12) {
        res = packedToYuvBlocks(src, dst, blockNv21);
    } else if (toPackedNv21 || toPackedYv12) {
        res = yuvToPackedBlocks(src, dst, toPackedNv21);
    }
    return res;
}

// ---- NV21 <-> HSV planes

namespace {

// Hue, saturation and value of the vector body: mx + eps and x (1/255).
inline void hsvVec_C(float B, float G, float R, float* o) {
    const float mx = std::max(R, std::max(G, B));
    const float mn = std::min(R, std::min(G, B));
    const float d = mx - mn;
    const float eps = FLT_EPSILON;
    const float S = d / (mx + eps);
    const float k = 60.0f / (d + eps);
    float hue;
    if (mx == R) {
        hue = (G - B) * k;
    } else if (mx == G) {
        hue = (B - R) * k + 120.0f;
    } else {
        hue = (R - G) * k + 240.0f;
    }
    if (hue < 0.0f) hue += 360.0f;
    float Hh = hue * (1.0f / 360.0f) + 0.5f;
    if (Hh < 0.0f) {
        Hh += 1.0f;
    } else if (Hh > 1.0f) {
        Hh -= 1.0f;
    }
    o[0] = Hh;
    o[1] = S;
    o[2] = mx * (1.0f / 255.0f);
}

// The coefficients are shorter than those of VYuv2RgbPix and belong to the HSV path. The colours
// stay unclamped, so saturation can exceed 1: Y = 0, V = 228 and U = 128 give red 140.2, green
// -71.4 and blue 0, and a saturation of about 211.6 / 140.2 = 1.51.
inline void nv21Rgb(float Y, float U, float V, float* B, float* G, float* R) {
    const float u = U - 128.0f, v = V - 128.0f;
    *R = fmaf(1.402f, v, Y);
    *G = fmaf(-0.714f, v, fmaf(-0.344f, u, Y));
    *B = fmaf(1.772f, u, Y);
}

void hsvRow_C(const uint8_t* y, const uint8_t* vu, int32_t n, float* o) {
    for (int32_t x = 0; x < n; ++x) {
        float B, G, R;
        // Two neighbouring columns share a pair, V at the even byte and U after it, while luma is
        // read per column.
        nv21Rgb(y[x], vu[(x & ~1) + 1], vu[x & ~1], &B, &G, &R);
        hsvVec_C(B, G, R, o + 3 * x);
    }
}

inline float32x4_t wrapHue(float32x4_t h) {
    const float32x4_t one = vdupq_n_f32(1.0f), zero = vdupq_n_f32(0.0f);
    // Both masks come from the incoming hue, so a lane is moved at most once, just as the scalar
    // if / else if does.
    const uint32x4_t neg = vcltq_f32(h, zero), big = vcgtq_f32(h, one);
    h = vbslq_f32(neg, vaddq_f32(h, one), h);
    return vbslq_f32(big, vsubq_f32(h, one), h);
}

// Writes 24 floats for every 8 pixels; n must be a multiple of 8. Operations and their order
// mirror nv21Rgb and hsvVec_C.
void hsvRow_NEON(const uint8_t* y, const uint8_t* vu, int32_t n, float* o) {
    const float32x4_t k128 = vdupq_n_f32(128.0f), eps = vdupq_n_f32(FLT_EPSILON);
    for (int32_t x = 0; x < n; x += 8) {
        // The 4 chroma pairs of these 8 pixels: a 16-byte structure load would read past the row.
        const uint8x8_t pairs = vld1_u8(vu + x);
        // Spreads the 4 pairs over 8 columns: the unzip separates V from U, and zipping each with
        // itself repeats it for both columns of the pair.
        const uint8x8x2_t c = vuzp_u8(pairs, pairs);
        const uint8x8_t vd = vzip_u8(c.val[0], c.val[0]).val[0];
        const uint8x8_t ud = vzip_u8(c.val[1], c.val[1]).val[0];
        const uint16x8_t Y16 = vmovl_u8(vld1_u8(y + x)), V16 = vmovl_u8(vd), U16 = vmovl_u8(ud);
        for (int h = 0; h < 2; ++h) {
            const uint16x4_t y4 = h ? vget_high_u16(Y16) : vget_low_u16(Y16);
            const uint16x4_t v4 = h ? vget_high_u16(V16) : vget_low_u16(V16);
            const uint16x4_t u4 = h ? vget_high_u16(U16) : vget_low_u16(U16);
            const float32x4_t Yf = vcvtq_f32_u32(vmovl_u16(y4));
            const float32x4_t Vf = vsubq_f32(vcvtq_f32_u32(vmovl_u16(v4)), k128);
            const float32x4_t Uf = vsubq_f32(vcvtq_f32_u32(vmovl_u16(u4)), k128);
            const float32x4_t R = vfmaq_f32(Yf, Vf, vdupq_n_f32(1.402f));
            const float32x4_t G = vfmaq_f32(vfmaq_f32(Yf, Uf, vdupq_n_f32(-0.344f)), Vf, vdupq_n_f32(-0.714f));
            const float32x4_t B = vfmaq_f32(Yf, Uf, vdupq_n_f32(1.772f));
            const float32x4_t mx = vmaxq_f32(R, vmaxq_f32(G, B));
            const float32x4_t mn = vminq_f32(R, vminq_f32(G, B));
            const float32x4_t d = vsubq_f32(mx, mn);
            const float32x4_t S = vdivq_f32(d, vaddq_f32(mx, eps));
            const float32x4_t k = vdivq_f32(vdupq_n_f32(60.0f), vaddq_f32(d, eps));
            // All three hue candidates are computed for each lane and the select below keeps one.
            // Red is tested outermost, then green, which gives the same tie order as the scalar
            // branches.
            const float32x4_t hr = vmulq_f32(vsubq_f32(G, B), k);
            const float32x4_t hg = vaddq_f32(vmulq_f32(vsubq_f32(B, R), k), vdupq_n_f32(120.0f));
            const float32x4_t hb = vaddq_f32(vmulq_f32(vsubq_f32(R, G), k), vdupq_n_f32(240.0f));
            float32x4_t hue = vbslq_f32(vceqq_f32(mx, R), hr, vbslq_f32(vceqq_f32(mx, G), hg, hb));
            hue = vbslq_f32(vcltq_f32(hue, vdupq_n_f32(0.0f)), vaddq_f32(hue, vdupq_n_f32(360.0f)), hue);
            const float32x4_t Hh =
                wrapHue(vaddq_f32(vmulq_f32(hue, vdupq_n_f32(1.0f / 360.0f)), vdupq_n_f32(0.5f)));
            float32x4x3_t out;
            out.val[0] = Hh;
            out.val[1] = S;
            out.val[2] = vmulq_f32(mx, vdupq_n_f32(1.0f / 255.0f));
            // x + 4 * h is the first pixel of this half, and each pixel takes 3 interleaved
            // floats.
            vst3q_f32(o + 3 * (x + 4 * h), out);
        }
    }
}

bool nv21Ready(const VImage* img) {
    return img->data[0] != nullptr && img->data[1] != nullptr;
}

}  // namespace

// Both plain entries forward to the _neon ones, which test the CPU flag themselves and use the C
// rows when it is not set.
int VImgNV21ToHSV(const VImage* src, float* hsv) { return VImgNV21ToHSV_neon(src, hsv); }
int VImgHSVToNV21(const float* hsv, VImage* dst) { return VImgHSVToNV21_neon(hsv, dst); }

// Needs room for 3 * width * height floats in hsv; rows follow each other without padding,
// whatever the image stride is.
int VImgNV21ToHSV_neon(const VImage* src, float* hsv) {
    if (src == nullptr || hsv == nullptr) return V_ERR_NULL;
    if (src->format != kVIFormatNV21) return V_ERR_FORMAT;
    if (!nv21Ready(src)) return V_ERR_NULL;
    const int32_t w = W(src), h = H(src);
    const int32_t n8 = w & ~7;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* yr = rowp(src->data[0], src->stride[0], y);
        // Rows 2k and 2k + 1 read the same chroma row k.
        const uint8_t* vu = rowp(src->data[1], src->stride[1], y / 2);
        float* o = hsv + static_cast<int64_t>(y) * w * 3;
        if (neon) {
            hsvRow_NEON(yr, vu, n8, o);
        } else {
            hsvRow_C(yr, vu, n8, o);
        }
        // The last w % 8 columns go through VRgb2HsvPix with the same offset 0.5. For width 22
        // these are columns 16 to 21.
        for (int32_t x = n8; x < w; ++x) {
            float B, G, R;
            nv21Rgb(yr[x], vu[(x & ~1) + 1], vu[x & ~1], &B, &G, &R);
            VRgb2HsvPix(o + 3 * x, o + 3 * x + 1, o + 3 * x + 2, B, G, R, 0.5f);
        }
    }
    return V_OK;
}

namespace {

// One pixel of the HSV to NV21 rule; chroma only at even columns of even rows (vu null on odd rows).
inline void hsvPixToNv21(const float* in, int32_t x, int32_t w, uint8_t* yr, uint8_t* vu) {
    float B, G, R;
    VHsv2RgbPix(&B, &G, &R, in[3 * x], in[3 * x + 1], in[3 * x + 2], 0.5f);
    yr[x] = store8(lumaOf(B, G, R));
    if (vu != nullptr && (x & 1) == 0) {
        const float U = fmaf(-0.331f, G, fmaf(-0.169f, R, 0.5f * B)) + 128.0f;
        const float V = fmaf(-0.081f, B, fmaf(-0.419f, G, 0.5f * R)) + 128.0f;
        vu[x] = store8(V);
        // In an odd width the last column has no room for the second byte of its pair, so only V
        // is written.
        if (x + 1 < w) vu[x + 1] = store8(U);
    }
}

// from and n are columns counted from the row start, and in, yr and vu point to that start. This
// lets the NEON row hand over a group in the middle of a row with the parity of x intact.
void hsvToNv21Row_C(const float* in, int32_t from, int32_t n, int32_t w, uint8_t* yr, uint8_t* vu) {
    for (int32_t x = from; x < n; ++x) hsvPixToNv21(in, x, w, yr, vu);
}

// Same narrowing as narrowTrunc for values that are already integers: negatives become 0 and
// anything above 255 becomes 255.
inline uint8x8_t narrowStore(int32x4_t lo, int32x4_t hi) {
    return vqmovn_u16(vcombine_u16(vqmovun_s32(lo), vqmovun_s32(hi)));
}

// Four pixels of the vector body. h6 = (H - 0.5) x 6 must lie in [-6, 12) where S is not near 0:
// there one step of 6 brings it into 0..6 exactly as the scalar wrap does.
struct Rgb4 {
    float32x4_t r, g, b;
};
inline Rgb4 hsvToRgb4(float32x4x3_t px) {
    const float32x4_t one = vdupq_n_f32(1.0f), six = vdupq_n_f32(6.0f), zero = vdupq_n_f32(0.0f);
    const float32x4_t S = px.val[1], V = px.val[2];
    float32x4_t h = vmulq_f32(vsubq_f32(px.val[0], vdupq_n_f32(0.5f)), six);
    // Moves the negative lanes up by one turn; lanes already at 6 or above are left for the next
    // select. For instance -2 becomes 4, and 7.5 becomes 1.5 below.
    h = vbslq_f32(vcltq_f32(h, zero), vaddq_f32(h, six), h);
    // A small negative value that rounded up to 6 becomes 0: sector 0 with no fraction, as the
    // scalar rule makes of it. So h lies in 0..6 (6 excluded) and the sector in 0..5.
    h = vbslq_f32(vcgeq_f32(h, six), vsubq_f32(h, six), h);
    // h is not negative at this point, so truncation gives the sector and the remainder f lies in
    // 0..1.
    const int32x4_t i = vcvtq_s32_f32(h);
    const float32x4_t f = vsubq_f32(h, vcvtq_f32_s32(i));
    const float32x4_t p = vmulq_f32(V, vsubq_f32(one, S));
    const float32x4_t q = vmulq_f32(V, vsubq_f32(one, vmulq_f32(S, f)));
    const float32x4_t t = vmulq_f32(V, vsubq_f32(one, vmulq_f32(S, vsubq_f32(one, f))));
    // Sector picks written out: r is V in sectors 0 and 5, q in 1, t in 4, else p; g is V in 1 and 2,
    // t in 0, q in 3, else p; b is V in 3 and 4, t in 2, q in 5, else p.
    const uint32x4_t s0 = vceqq_s32(i, vdupq_n_s32(0)), s1 = vceqq_s32(i, vdupq_n_s32(1));
    const uint32x4_t s2 = vceqq_s32(i, vdupq_n_s32(2)), s3 = vceqq_s32(i, vdupq_n_s32(3));
    const uint32x4_t s4 = vceqq_s32(i, vdupq_n_s32(4)), s5 = vceqq_s32(i, vdupq_n_s32(5));
    const float32x4_t r = vbslq_f32(vorrq_u32(s0, s5), V, vbslq_f32(s1, q, vbslq_f32(s4, t, p)));
    const float32x4_t g = vbslq_f32(vorrq_u32(s1, s2), V, vbslq_f32(s0, t, vbslq_f32(s3, q, p)));
    const float32x4_t b = vbslq_f32(vorrq_u32(s3, s4), V, vbslq_f32(s2, t, vbslq_f32(s5, q, p)));
    // Grey lanes take V in all channels. This also discards whatever a non-finite hue produced in
    // them, which is why outsideLanes can let such lanes pass.
    const uint32x4_t gray = vcltq_f32(vabsq_f32(S), vdupq_n_f32(FLT_EPSILON));
    const float32x4_t k255 = vdupq_n_f32(255.0f);
    return {vmulq_f32(vbslq_f32(gray, V, r), k255), vmulq_f32(vbslq_f32(gray, V, g), k255),
            vmulq_f32(vbslq_f32(gray, V, b), k255)};
}

// Lanes the vector body cannot wrap like the scalar rule: hue far outside 0..1 (or not finite)
// with a saturation that is not near 0.
inline uint32x4_t outsideLanes(float32x4x3_t px) {
    // Must stay the same expression as in hsvToRgb4, because the limits are stated for that value.
    // In terms of hue they admit -0.5 up to, but not including, 2.5.
    const float32x4_t h = vmulq_f32(vsubq_f32(px.val[0], vdupq_n_f32(0.5f)), vdupq_n_f32(6.0f));
    // Comparisons with NaN are false, so a NaN hue counts as not inside and goes to the scalar
    // rule.
    const uint32x4_t inside = vandq_u32(vcgeq_f32(h, vdupq_n_f32(-6.0f)), vcltq_f32(h, vdupq_n_f32(12.0f)));
    const uint32x4_t gray = vcltq_f32(vabsq_f32(px.val[1]), vdupq_n_f32(FLT_EPSILON));
    // Keeps the lanes that are not inside, minus the grey ones, whose hue is irrelevant.
    return vbicq_u32(vmvnq_u32(inside), gray);
}
inline bool outsideVectorRange(float32x4x3_t a, float32x4x3_t b) {
    // The largest lane is nonzero as soon as one of the 8 pixels needs the scalar rule.
    return vmaxvq_u32(vorrq_u32(outsideLanes(a), outsideLanes(b))) != 0;
}

// n a multiple of 8.
void hsvToNv21Row_NEON(const float* in, int32_t n, int32_t w, uint8_t* yr, uint8_t* vu) {
    for (int32_t x = 0; x < n; x += 8) {
        const float32x4x3_t px0 = vld3q_f32(in + 3 * x), px1 = vld3q_f32(in + 3 * x + 12);
        // One such pixel sends its whole group of 8 to the scalar row; the next group is tested
        // afresh.
        if (outsideVectorRange(px0, px1)) {
            hsvToNv21Row_C(in, x, x + 8, w, yr, vu);
            continue;
        }
        const Rgb4 c0 = hsvToRgb4(px0), c1 = hsvToRgb4(px1);
        auto luma = [](const Rgb4& c) {
            // Green, red, then blue, the fused order of lumaOf, so both paths feed the same sum to
            // the rounding step.
            return fbtk::storeRule4(vfmaq_f32(vfmaq_f32(vmulq_f32(c.g, vdupq_n_f32(0.587f)), c.r, vdupq_n_f32(0.299f)),
                                              c.b, vdupq_n_f32(0.114f)));
        };
        vst1_u8(yr + x, narrowStore(luma(c0), luma(c1)));
        if (vu != nullptr) {
            // Chroma of the even pixels 0, 2, 4, 6 only: the pairs (V, U) they carry.
            const float32x4_t r = vuzp1q_f32(c0.r, c1.r), g = vuzp1q_f32(c0.g, c1.g), b = vuzp1q_f32(c0.b, c1.b);
            // The even pixels were gathered from both halves above, so these 4 lanes match the
            // columns at which hsvPixToNv21 writes chroma. The factors below must stay equal to
            // the ones there.
            const float32x4_t halfB = vmulq_f32(b, vdupq_n_f32(0.5f)), halfR = vmulq_f32(r, vdupq_n_f32(0.5f));
            const float32x4_t u = vfmaq_f32(vfmaq_f32(halfB, r, vdupq_n_f32(-0.169f)), g, vdupq_n_f32(-0.331f));
            const float32x4_t v = vfmaq_f32(vfmaq_f32(halfR, g, vdupq_n_f32(-0.419f)), b, vdupq_n_f32(-0.081f));
            const uint8x8_t vvuu = narrowStore(fbtk::storeRule4(vaddq_f32(v, vdupq_n_f32(128.0f))),
                                               fbtk::storeRule4(vaddq_f32(u, vdupq_n_f32(128.0f))));
            // vvuu holds four V and then four U. Rotating it by 4 puts U first, so zipping the two
            // and keeping the low half gives V0 U0 V1 U1 and so on.
            vst1_u8(vu + x, vzip_u8(vvuu, vext_u8(vvuu, vvuu, 4)).val[0]);
        }
    }
}

}  // namespace

// Reads hsv as tightly packed rows of 3 * width floats, the layout VImgNV21ToHSV_neon writes with
// its hue offset of 0.5. dst must already have both planes.
int VImgHSVToNV21_neon(const float* hsv, VImage* dst) {
    if (dst == nullptr || hsv == nullptr) return V_ERR_NULL;
    if (dst->format != kVIFormatNV21) return V_ERR_FORMAT;
    if (!nv21Ready(dst)) return V_ERR_NULL;
    const int32_t w = W(dst), h = H(dst);
    const int32_t n8 = w & ~7;
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = 0; y < h; ++y) {
        const float* in = hsv + static_cast<int64_t>(y) * w * 3;
        uint8_t* yr = rowp(dst->data[0], dst->stride[0], y);
        // Only even rows carry chroma; on odd rows the null pointer tells the row routines to
        // write luma alone.
        uint8_t* vu = (y & 1) == 0 ? rowp(dst->data[1], dst->stride[1], y / 2) : nullptr;
        if (neon) {
            hsvToNv21Row_NEON(in, n8, w, yr, vu);
            // Finishes the columns from n8 to w. When the width is below 8, n8 is 0 and this call
            // does the whole row.
            hsvToNv21Row_C(in, n8, w, w, yr, vu);
        } else {
            hsvToNv21Row_C(in, 0, w, w, yr, vu);
        }
    }
    return V_OK;
}
