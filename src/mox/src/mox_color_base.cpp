// BT.601 full-range conversions between NV12/NV21 and R8G8B8 in 16-bit fixed point.
// Samples are pre-shifted, multiplied by 15-bit coefficients and shifted back by 15; the final
// shift by 6 rounds half up. The vector path gives the same bytes as the scalar one.
#define MOX_LOG_SRC "src/moxBase/mox_color_base"

#include "mox/mox_color_base.h"

#include "mox/mox.h"
#include "mox/mox_cpu.h"
#include "mox/mox_image.h"
#include "mox/mox_neon.h"

namespace {

inline uint8_t clampU8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// One pixel of YUV into R, G, B.
inline void yuvToRgbPixel(int32_t y, int32_t u, int32_t v, uint8_t* rgb) {
    const int32_t y6 = y << 6;
    const int32_t r = y6 + (((v << 7) * 22970) >> 15) - 11485;
    const int32_t g = y6 - (((u << 5) * 22553) >> 15) - (((v << 6) * 23400) >> 15) + 8669;
    const int32_t b = y6 + (((u << 7) * 29032) >> 15) - 14516;
    rgb[0] = clampU8((r + 32) >> 6);
    rgb[1] = clampU8((g + 32) >> 6);
    rgb[2] = clampU8((b + 32) >> 6);
}

inline uint8_t rgbToY(int32_t r, int32_t g, int32_t b) {
    return static_cast<uint8_t>(
        ((((r << 5) * 19595) >> 15) + (((g << 6) * 19234) >> 15) + (((b << 3) * 29884) >> 15) + 32) >> 6);
}

inline int32_t rgbToV(int32_t r, int32_t g, int32_t b) {
    const int32_t v = (r << 5) - (((g << 5) * 27439) >> 15) - (((b << 3) * 21312) >> 15) + 8192;
    const int32_t q = (v + 32) >> 6;
    return q > 255 ? 255 : q;
}

inline int32_t rgbToU(int32_t r, int32_t g, int32_t b) {
    const int32_t u = (b << 5) - (((g << 5) * 21712) >> 15) - (((r << 4) * 22111) >> 15) + 8192;
    const int32_t q = (u + 32) >> 6;
    return q > 255 ? 255 : q;
}

// Pixels [x0, width) of one row pair; vOffset is the byte of V inside a chroma pair.
void yuvToRgbRowPair_C(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* rgb0,
                       uint8_t* rgb1, int32_t x0, int32_t width, int vOffset) {
    for (int32_t x = x0; x + 1 < width; x += 2) {
        const int32_t v = uv[x + vOffset];
        const int32_t u = uv[x + 1 - vOffset];
        yuvToRgbPixel(y0[x], u, v, rgb0 + 3 * x);
        yuvToRgbPixel(y0[x + 1], u, v, rgb0 + 3 * x + 3);
        yuvToRgbPixel(y1[x], u, v, rgb1 + 3 * x);
        yuvToRgbPixel(y1[x + 1], u, v, rgb1 + 3 * x + 3);
    }
}

void rgbToNv21RowPair_C(const uint8_t* rgb0, const uint8_t* rgb1, uint8_t* y0, uint8_t* y1,
                        uint8_t* vu, int32_t x0, int32_t width) {
    for (int32_t x = x0; x + 1 < width; x += 2) {
        int32_t vSum = 0;
        int32_t uSum = 0;
        for (int k = 0; k < 2; ++k) {
            const uint8_t* p = rgb0 + 3 * (x + k);
            const uint8_t* q = rgb1 + 3 * (x + k);
            y0[x + k] = rgbToY(p[0], p[1], p[2]);
            y1[x + k] = rgbToY(q[0], q[1], q[2]);
            vSum += rgbToV(p[0], p[1], p[2]) + rgbToV(q[0], q[1], q[2]);
            uSum += rgbToU(p[0], p[1], p[2]) + rgbToU(q[0], q[1], q[2]);
        }
        vu[x] = static_cast<uint8_t>((vSum + 2) >> 2);
        vu[x + 1] = static_cast<uint8_t>((uSum + 2) >> 2);
    }
}

// (sample << s) * c >> 15 for non-negative 16-bit lanes: the doubling high half is exactly that.
inline uint16x8_t mulQ15(uint16x8_t shifted, int16_t c) {
    return vreinterpretq_u16_s16(vqdmulhq_n_s16(vreinterpretq_s16_u16(shifted), c));
}

// 8 luma samples against 8 chroma terms already spread to their pixels.
inline uint8x8_t yuvChannel(uint16x8_t y6, uint16x8_t add, uint16x8_t sub1, uint16x8_t sub2, uint16_t offset,
                            bool offsetAdds) {
    uint16x8_t s = vqaddq_u16(y6, add);
    if (offsetAdds) {
        s = vaddq_u16(s, vdupq_n_u16(offset));
    } else {
        s = vqsubq_u16(s, vdupq_n_u16(offset));
    }
    s = vqsubq_u16(s, sub1);
    s = vqsubq_u16(s, sub2);
    return vqrshrn_n_u16(s, 6);
}

// 16 pixels of one luma row with the 8 chroma pairs of its block row.
inline void yuvToRgb16_NEON(const uint8_t* yRow, uint8_t* rgb, uint16x8x2_t tVR, uint16x8x2_t tUG,
                            uint16x8x2_t tVG, uint16x8x2_t tUB) {
    const uint8x16_t y = vld1q_u8(yRow);
    const uint16x8_t ylo = vshll_n_u8(vget_low_u8(y), 6);
    const uint16x8_t yhi = vshll_n_u8(vget_high_u8(y), 6);
    const uint16x8_t zero = vdupq_n_u16(0);
    uint8x16x3_t out;
    out.val[0] = vcombine_u8(yuvChannel(ylo, tVR.val[0], zero, zero, 11485, false),
                             yuvChannel(yhi, tVR.val[1], zero, zero, 11485, false));
    // G adds its offset first so that the saturating subtractions only clamp a negative total.
    out.val[1] = vcombine_u8(yuvChannel(ylo, zero, tUG.val[0], tVG.val[0], 8669, true),
                             yuvChannel(yhi, zero, tUG.val[1], tVG.val[1], 8669, true));
    out.val[2] = vcombine_u8(yuvChannel(ylo, tUB.val[0], zero, zero, 14516, false),
                             yuvChannel(yhi, tUB.val[1], zero, zero, 14516, false));
    vst3q_u8(rgb, out);
}

inline uint16x8x2_t spreadPairs(uint16x8_t t) { return vzipq_u16(t, t); }

// Whole blocks of 16 pixels; returns the first column left to the scalar path.
int32_t yuvToRgbRowPair_NEON(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, uint8_t* rgb0,
                             uint8_t* rgb1, int32_t width, int vOffset) {
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8x8x2_t c = vld2_u8(uv + x);
        const uint8x8_t v = vOffset == 0 ? c.val[0] : c.val[1];
        const uint8x8_t u = vOffset == 0 ? c.val[1] : c.val[0];
        const uint16x8x2_t tVR = spreadPairs(mulQ15(vshll_n_u8(v, 7), 22970));
        const uint16x8x2_t tUG = spreadPairs(mulQ15(vshll_n_u8(u, 5), 22553));
        const uint16x8x2_t tVG = spreadPairs(mulQ15(vshll_n_u8(v, 6), 23400));
        const uint16x8x2_t tUB = spreadPairs(mulQ15(vshll_n_u8(u, 7), 29032));
        yuvToRgb16_NEON(y0 + x, rgb0 + 3 * x, tVR, tUG, tVG, tUB);
        yuvToRgb16_NEON(y1 + x, rgb1 + 3 * x, tVR, tUG, tVG, tUB);
    }
    return x;
}

struct RgbPlanes8 {
    uint16x8_t y;
    uint8x8_t v;
    uint8x8_t u;
};

inline RgbPlanes8 rgbToYuv8_NEON(uint8x8_t r, uint8x8_t g, uint8x8_t b) {
    const uint16x8_t r5 = vshll_n_u8(r, 5);
    const uint16x8_t g5 = vshll_n_u8(g, 5);
    const uint16x8_t b5 = vshll_n_u8(b, 5);
    RgbPlanes8 o;
    o.y = vaddq_u16(vaddq_u16(mulQ15(r5, 19595), mulQ15(vshll_n_u8(g, 6), 19234)), mulQ15(vshll_n_u8(b, 3), 29884));
    const uint16x8_t bias = vdupq_n_u16(8192);
    uint16x8_t v = vsubq_u16(vaddq_u16(r5, bias), mulQ15(g5, 27439));
    v = vsubq_u16(v, mulQ15(vshll_n_u8(b, 3), 21312));
    uint16x8_t u = vsubq_u16(vaddq_u16(b5, bias), mulQ15(g5, 21712));
    u = vsubq_u16(u, mulQ15(vshll_n_u8(r, 4), 22111));
    o.v = vqrshrn_n_u16(v, 6);
    o.u = vqrshrn_n_u16(u, 6);
    return o;
}

int32_t rgbToNv21RowPair_NEON(const uint8_t* rgb0, const uint8_t* rgb1, uint8_t* y0, uint8_t* y1, uint8_t* vu,
                              int32_t width) {
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8x16x3_t p = vld3q_u8(rgb0 + 3 * x);
        const uint8x16x3_t q = vld3q_u8(rgb1 + 3 * x);
        const RgbPlanes8 p0 = rgbToYuv8_NEON(vget_low_u8(p.val[0]), vget_low_u8(p.val[1]), vget_low_u8(p.val[2]));
        const RgbPlanes8 p1 = rgbToYuv8_NEON(vget_high_u8(p.val[0]), vget_high_u8(p.val[1]), vget_high_u8(p.val[2]));
        const RgbPlanes8 q0 = rgbToYuv8_NEON(vget_low_u8(q.val[0]), vget_low_u8(q.val[1]), vget_low_u8(q.val[2]));
        const RgbPlanes8 q1 = rgbToYuv8_NEON(vget_high_u8(q.val[0]), vget_high_u8(q.val[1]), vget_high_u8(q.val[2]));
        vst1q_u8(y0 + x, vcombine_u8(vqrshrn_n_u16(p0.y, 6), vqrshrn_n_u16(p1.y, 6)));
        vst1q_u8(y1 + x, vcombine_u8(vqrshrn_n_u16(q0.y, 6), vqrshrn_n_u16(q1.y, 6)));
        // Four-pixel block sums: pairs along the row, then the two rows.
        const uint16x8_t vSum = vaddq_u16(vpaddlq_u8(vcombine_u8(p0.v, p1.v)), vpaddlq_u8(vcombine_u8(q0.v, q1.v)));
        const uint16x8_t uSum = vaddq_u16(vpaddlq_u8(vcombine_u8(p0.u, p1.u)), vpaddlq_u8(vcombine_u8(q0.u, q1.u)));
        uint8x8x2_t out;
        out.val[0] = vrshrn_n_u16(vSum, 2);
        out.val[1] = vrshrn_n_u16(uSum, 2);
        vst2_u8(vu + x, out);
    }
    return x;
}

void convertYuvToRgb(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd, int vOffset) {
    const int32_t width = static_cast<int32_t>(src->width);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = rowStart & ~1; y < (rowEnd & ~1); y += 2) {
        const uint8_t* y0 = src->data[0] + static_cast<intptr_t>(y) * src->stride[0];
        const uint8_t* y1 = y0 + src->stride[0];
        const uint8_t* uv = src->data[1] + static_cast<intptr_t>(y / 2) * src->stride[1];
        uint8_t* rgb0 = dst->data[0] + static_cast<intptr_t>(y) * dst->stride[0];
        uint8_t* rgb1 = rgb0 + dst->stride[0];
        const int32_t x0 = neon ? yuvToRgbRowPair_NEON(y0, y1, uv, rgb0, rgb1, width, vOffset) : 0;
        yuvToRgbRowPair_C(y0, y1, uv, rgb0, rgb1, x0, width, vOffset);
    }
}

bool sameSizeAtLeast2(const VImage* a, const VImage* b) {
    return a->width == b->width && a->width >= 2 && a->height == b->height && a->height >= 2;
}

}  // namespace

int moxNV21ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    int ret = moxImageCheck(dst);
    if (ret != MOX_OK) {
        MOX_LOG_RET(ret);
        return ret;
    }
    ret = moxImageCheck(src);
    if (ret != MOX_OK) {
        MOX_LOG_RET(ret);
        return ret;
    }
    ret = moxCheckRowRange(static_cast<int32_t>(src->height), rowStart, rowEnd);
    if (ret != MOX_OK) {
        MOX_LOG_RET(ret);
        return ret;
    }
    if (src->format != kVIFormatNV21 || dst->format != kVIFormatR8G8B8 || !sameSizeAtLeast2(src, dst) ||
        rowStart < 0 || rowStart >= rowEnd || rowEnd > static_cast<int32_t>(dst->height)) {
        return MOX_ERR_PARAM;
    }
    convertYuvToRgb(src, dst, rowStart, rowEnd, 0);
    return MOX_OK;
}

int moxNV12ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    if (src == nullptr || dst == nullptr) {
        return MOX_ERR_PARAM;
    }
    if (src->format != kVIFormatNV12 || dst->format != kVIFormatR8G8B8 || !sameSizeAtLeast2(src, dst) ||
        (src->width & 1u) != 0 || (src->height & 1u) != 0) {
        return MOX_ERR_PARAM;
    }
    const int32_t first = rowStart & ~1;
    const int32_t end = rowEnd & ~1;
    if (first < 0 || first >= end || end > static_cast<int32_t>(src->height)) {
        return MOX_ERR_PARAM;
    }
    convertYuvToRgb(src, dst, rowStart, rowEnd, 1);
    return MOX_OK;
}

int moxRGBToNV21Rows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    int ret = moxImageCheck(src);
    if (ret != MOX_OK) {
        MOX_LOG_RET(ret);
        return ret;
    }
    ret = moxImageCheck(dst);
    if (ret != MOX_OK) {
        MOX_LOG_RET(ret);
        return ret;
    }
    ret = moxCheckRowRange(static_cast<int32_t>(dst->height), rowStart, rowEnd);
    if (ret != MOX_OK) {
        MOX_LOG_RET(ret);
        return ret;
    }
    if (dst->format != kVIFormatNV21 || src->format != kVIFormatR8G8B8 || !sameSizeAtLeast2(src, dst) ||
        (dst->width & 1u) != 0 || (dst->height & 1u) != 0 || rowStart < 0) {
        return MOX_ERR_PARAM;
    }
    const int32_t first = rowStart & ~1;
    const int32_t end = rowEnd & ~1;
    if (first >= end || end > static_cast<int32_t>(dst->height)) {
        return MOX_ERR_PARAM;
    }
    const int32_t width = static_cast<int32_t>(src->width);
    const bool neon = moxTestCpuFlag(kMoxCpuHasNeon);
    for (int32_t y = first; y < end; y += 2) {
        const uint8_t* rgb0 = src->data[0] + static_cast<intptr_t>(y) * src->stride[0];
        const uint8_t* rgb1 = rgb0 + src->stride[0];
        uint8_t* y0 = dst->data[0] + static_cast<intptr_t>(y) * dst->stride[0];
        uint8_t* y1 = y0 + dst->stride[0];
        uint8_t* vu = dst->data[1] + static_cast<intptr_t>(y / 2) * dst->stride[1];
        const int32_t x0 = neon ? rgbToNv21RowPair_NEON(rgb0, rgb1, y0, y1, vu, width) : 0;
        rgbToNv21RowPair_C(rgb0, rgb1, y0, y1, vu, x0, width);
    }
    return MOX_OK;
}

int zamuRGBToNV21Rows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxRGBToNV21Rows(src, dst, rowStart, rowEnd);
}

int zamuNV21ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxNV21ToRGBRows(src, dst, rowStart, rowEnd);
}

int zamuNV12ToRGBRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxNV12ToRGBRows(src, dst, rowStart, rowEnd);
}
