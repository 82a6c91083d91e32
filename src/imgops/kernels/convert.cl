// Conversions between YUV planes and packed RGB, and between 8-bit and float RGB.
//
// YUV works on normalised values with chroma centred at 128 / 255 (BT.601 full range). An
// NV12 chroma pair is (Cb, Cr), an NV21 pair (Cr, Cb).

#define ZB_CHROMA_ZERO 0.50196f

// (Cb, Cr) of a chroma pair.
inline zb_half2 zb_cbcr(float2 pair, bool nv21) {
    const zb_half2 c = zb_to_half2(pair) - (zb_half2)(ZB_H(ZB_CHROMA_ZERO));
    return nv21 ? c.yx : c;
}

// One RGB pixel of luma y and (Cb, Cr), clamped and rounded to 8 bits.
inline uint3 zb_yuv_to_rgb(zb_half y, zb_half2 cbcr) {
    const zb_half cb = cbcr.x;
    const zb_half cr = cbcr.y;
    const zb_half r = y + ZB_H(1.402f) * cr;
    const zb_half g = y - ZB_H(0.34414f) * cb - ZB_H(0.71414f) * cr;
    const zb_half b = y + ZB_H(1.772f) * cb;
    const float3 rgb = clamp((float3)((float)r, (float)g, (float)b), 0.0f, 1.0f);
    return convert_uint3(rgb * 255.0f + 0.5f);
}

// One work-item per 2 x 2 block of luma.
inline void zb_yuv2rgb(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dst, bool nv21) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= zb_rgb_width_w(dst) / 2 || y >= get_image_height(dst) / 2) return;
    const zb_half2 cbcr = zb_cbcr(zb_read_rg(srcUV, (int2)(x, y)), nv21);
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
            const int px = 2 * x + i;
            const int py = 2 * y + j;
            const zb_half luma = (zb_half)zb_read_unorm(srcY, (int2)(px, py));
            zb_write_rgb(dst, px, py, zb_yuv_to_rgb(luma, cbcr));
        }
    }
}

__kernel void yuv2rgbNV21(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dst) {
    zb_yuv2rgb(srcY, srcUV, dst, true);
}

__kernel void yuv2rgbNV12(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dst) {
    zb_yuv2rgb(srcY, srcUV, dst, false);
}

// One work-item per pixel, chroma at the pixel's own position.
inline void zb_yuv4442rgb(read_only image2d_t srcY, read_only image2d_t srcUV444, write_only image2d_t dst,
                          bool nv21) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= zb_rgb_width_w(dst) || y >= get_image_height(dst)) return;
    const int2 pos = (int2)(x, y);
    const zb_half2 cbcr = zb_cbcr(zb_read_rg(srcUV444, pos), nv21);
    zb_write_rgb(dst, x, y, zb_yuv_to_rgb((zb_half)zb_read_unorm(srcY, pos), cbcr));
}

__kernel void yuv4442rgbNV21(read_only image2d_t srcY, read_only image2d_t srcUV444, write_only image2d_t dst) {
    zb_yuv4442rgb(srcY, srcUV444, dst, true);
}

__kernel void yuv4442rgbNV12(read_only image2d_t srcY, read_only image2d_t srcUV444, write_only image2d_t dst) {
    zb_yuv4442rgb(srcY, srcUV444, dst, false);
}

// 4:2:0 chroma as the mean of each 2 x 2 block of 4:4:4 chroma.
__kernel void yuv4442yuv420(read_only image2d_t srcUV444, write_only image2d_t dstUV) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int2 pos = (int2)(x, y);
    if (!zb_rg_inside_w(dstUV, pos)) return;
    const zb_half2 sum = zb_to_half2(zb_read_rg(srcUV444, (int2)(2 * x, 2 * y))) +
                         zb_to_half2(zb_read_rg(srcUV444, (int2)(2 * x + 1, 2 * y))) +
                         zb_to_half2(zb_read_rg(srcUV444, (int2)(2 * x, 2 * y + 1))) +
                         zb_to_half2(zb_read_rg(srcUV444, (int2)(2 * x + 1, 2 * y + 1)));
    zb_write_rg(dstUV, pos, convert_float2(sum * ZB_H(0.25f)));
}

// One work-item per 2 x 2 block of the RGB image, written at the chroma offset (dstOffsetX,
// dstOffsetY), which is luma position (2 dstOffsetX, 2 dstOffsetY).
inline void zb_rgb2yuv(read_only image2d_t src, write_only image2d_t dstY, write_only image2d_t dstUV,
                       int dstOffsetX, int dstOffsetY, bool nv21) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= zb_rgb_width(src) / 2 || y >= get_image_height(src) / 2) return;
    zb_half cbSum = ZB_H(0.0f);
    zb_half crSum = ZB_H(0.0f);
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
            const float3 rgb = convert_float3(zb_read_rgb(src, 2 * x + i, 2 * y + j)) / 255.0f;
            const zb_half r = (zb_half)rgb.x;
            const zb_half g = (zb_half)rgb.y;
            const zb_half b = (zb_half)rgb.z;
            const zb_half luma = clamp(ZB_H(0.299f) * r + ZB_H(0.587f) * g + ZB_H(0.114f) * b, ZB_H(0.0f), ZB_H(1.0f));
            cbSum += clamp(ZB_H(-0.1687f) * r - ZB_H(0.331f) * g + ZB_H(0.5f) * b + ZB_H(ZB_CHROMA_ZERO), ZB_H(0.0f),
                           ZB_H(1.0f));
            crSum += clamp(ZB_H(0.5f) * r - ZB_H(0.4187f) * g - ZB_H(0.0813f) * b + ZB_H(ZB_CHROMA_ZERO), ZB_H(0.0f),
                           ZB_H(1.0f));
            const int2 to = (int2)(2 * x + 2 * dstOffsetX + i, 2 * y + 2 * dstOffsetY + j);
            if (zb_inside_w(dstY, to)) zb_write_unorm(dstY, to, (float)luma);
        }
    }
    const int2 cpos = (int2)(x + dstOffsetX, y + dstOffsetY);
    if (!zb_rg_inside_w(dstUV, cpos)) return;
    const float cb = (float)(cbSum * ZB_H(0.25f));
    const float cr = (float)(crSum * ZB_H(0.25f));
    zb_write_rg(dstUV, cpos, nv21 ? (float2)(cr, cb) : (float2)(cb, cr));
}

__kernel void rgb2yuvNV21(read_only image2d_t src, write_only image2d_t dstY, write_only image2d_t dstUV,
                          int dstOffsetX, int dstOffsetY) {
    zb_rgb2yuv(src, dstY, dstUV, dstOffsetX, dstOffsetY, true);
}

__kernel void rgb2yuvNV12(read_only image2d_t src, write_only image2d_t dstY, write_only image2d_t dstUV,
                          int dstOffsetX, int dstOffsetY) {
    zb_rgb2yuv(src, dstY, dstUV, dstOffsetX, dstOffsetY, false);
}

// Network input scaling: 0..255 to -1..1, per packed element. The value is defined in half
// precision, so a float image holds what a half-float image would.
__kernel void rgb8882rgbF32(read_only image2d_t src, write_only image2d_t dst) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int2 pos = (int2)(x, y);
    if (!zb_inside_w(dst, pos)) return;
    const zb_half v = (zb_half)zb_read_u8(src, pos);
    zb_write_unorm(dst, pos, zb_round_half((float)((v - ZB_H(127.5f)) / ZB_H(127.5f))));
}

// Network output 0..1 back to 8 bits, per packed element; values outside saturate.
__kernel void rgbF322rgb888(read_only image2d_t src, write_only image2d_t dst) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int2 pos = (int2)(x, y);
    if (!zb_inside_w(dst, pos)) return;
    const float v = read_imagef(src, ZB_SAMPLER_NEAREST, pos).x * 255.0f + 0.5f;
    zb_write_u8(dst, pos, convert_uint(clamp(v, 0.0f, 255.0f)));
}

// Body network input: (gray, gray, mask) per pixel.
__kernel void getBodyNetIn(read_only image2d_t src, read_only image2d_t mask, write_only image2d_t dst) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= zb_rgb_width_w(dst) || y >= get_image_height(dst)) return;
    const int2 pos = (int2)(x, y);
    const uint v = convert_uint(zb_read_unorm(src, pos) * 255.0f + 0.5f);
    zb_write_rgb(dst, x, y, (uint3)(v, v, zb_read_u8(mask, pos)));
}
