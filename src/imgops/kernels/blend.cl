// Blends of face crops, network outputs and frame regions.
//
// The region blends (skin, hair, body) fade linearly to 0 over the outer rate / 200 of the crop
// on each side, except on a side where the crop touches the frame border. wh is the crop:
// width, height, widthBig, heightBig, left, right, top, bottom.

// 1 on a free edge half, else the linear ramp; a rate of 0 or below does not feather.
inline zb_half zb_feather(int pos, int size, bool touchesStart, bool touchesEnd, int rate) {
    if (rate <= 0) return ZB_H(1.0f);
    const int middle = size / 2;
    if ((touchesStart && pos < middle) || (touchesEnd && pos > middle)) return ZB_H(1.0f);
    const zb_half ratio = ZB_H(200.0f) / (zb_half)rate;
    const zb_half t = (zb_half)((float)pos / (float)size);
    return clamp((ZB_H(0.5f) - fabs(t - ZB_H(0.5f))) * ratio, ZB_H(0.0f), ZB_H(1.0f));
}

inline zb_half zb_region_alpha(int x, int y, int8 wh, int rate) {
    const zb_half ax = zb_feather(x, wh.s0, wh.s4 == 0, wh.s5 == wh.s2, rate);
    const zb_half ay = zb_feather(y, wh.s1, wh.s6 == 0, wh.s7 == wh.s3, rate);
    return ax * ay;
}

inline zb_half zb_mask_weight(read_only image2d_t mask, int2 pos) {
    return (zb_half)zb_read_u8(mask, pos) / ZB_H(255.0f);
}

// Per pixel and channel: candidates S_k = rate_k . (hd, des, ref, ref100), nested by the masks
// so that silkworm overrides five-sense, which overrides face skin, which overrides face hair.
__kernel void faceBlend(read_only image2d_t hd, read_only image2d_t des, read_only image2d_t ref,
                        read_only image2d_t ref100, read_only image2d_t fiveSense, read_only image2d_t faceSkin,
                        read_only image2d_t silkworm, read_only image2d_t faceHair, write_only image2d_t dst,
                        float4 rate0, float4 rate1, float4 rate2, float4 rate3, float4 rate4) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= zb_rgb_width_w(dst) || y >= get_image_height(dst)) return;
    const int2 pos = (int2)(x, y);
    const float3 h = convert_float3(zb_read_rgb(hd, x, y));
    const float3 d = convert_float3(zb_read_rgb(des, x, y));
    const float3 r0 = convert_float3(zb_read_rgb(ref, x, y));
    const float3 r1 = convert_float3(zb_read_rgb(ref100, x, y));
    const float3 s0 = h * rate0.x + d * rate0.y + r0 * rate0.z + r1 * rate0.w;
    const float3 s1 = h * rate1.x + d * rate1.y + r0 * rate1.z + r1 * rate1.w;
    const float3 s2 = h * rate2.x + d * rate2.y + r0 * rate2.z + r1 * rate2.w;
    const float3 s3 = h * rate3.x + d * rate3.y + r0 * rate3.z + r1 * rate3.w;
    const float3 s4 = h * rate4.x + d * rate4.y + r0 * rate4.z + r1 * rate4.w;
    const float fh = (float)zb_read_u8(faceHair, pos);
    const float fs = (float)zb_read_u8(faceSkin, pos);
    const float fv = (float)zb_read_u8(fiveSense, pos);
    const float sw = (float)zb_read_u8(silkworm, pos);
    const float3 p = (fh * s4 + (255.0f - fh) * s2) / 255.0f;
    const float3 r = (fs * s1 + (255.0f - fs) * p) / 255.0f;
    const float3 s = (fv * s0 + (255.0f - fv) * r) / 255.0f;
    const float3 t = (sw * s3 + (255.0f - sw) * s) / 255.0f;
    zb_write_rgb(dst, x, y, zb_trunc_u8(t));
}

// Structure blend: the structure output over its input by the structure mask, then the HD
// image over that by the mole mask.
__kernel void struBlend(read_only image2d_t hdImg, read_only image2d_t sutInImg, read_only image2d_t sutOutImg,
                        read_only image2d_t moleMask, read_only image2d_t struMask, write_only image2d_t dstImg) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= zb_rgb_width_w(dstImg) || y >= get_image_height(dstImg)) return;
    const int2 pos = (int2)(x, y);
    const float mole = (float)zb_read_u8(moleMask, pos);
    const float stru = (float)zb_read_u8(struMask, pos);
    const float3 hd = convert_float3(zb_read_rgb(hdImg, x, y));
    const float3 sutIn = convert_float3(zb_read_rgb(sutInImg, x, y));
    const float3 sutOut = convert_float3(zb_read_rgb(sutOutImg, x, y));
    const float3 inner = (stru * sutOut + (255.0f - stru) * sutIn) / 255.0f;
    const float3 out = (mole * hd + (255.0f - mole) * inner) / 255.0f;
    zb_write_rgb(dstImg, x, y, zb_trunc_u8(out));
}

// Skin result: the skin crop over the source by the mask, feathered into the softened frame.
__kernel void skinBlend(read_only image2d_t skinY, read_only image2d_t skinUV, read_only image2d_t srcY,
                        read_only image2d_t srcUV, read_only image2d_t softenY, read_only image2d_t softenUV,
                        read_only image2d_t mask, write_only image2d_t skinYOut, write_only image2d_t skinUVOut,
                        int8 wh, int rate) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int2 pos = (int2)(x, y);
    if (x >= wh.s0 || y >= wh.s1 || !zb_inside_w(skinYOut, pos)) return;
    const zb_half a = zb_region_alpha(x, y, wh, rate);
    const zb_half m = zb_mask_weight(mask, pos);
    const zb_half one = ZB_H(1.0f);

    const zb_half sk = (zb_half)zb_read_unorm(skinY, pos);
    const zb_half sr = (zb_half)zb_read_unorm(srcY, pos);
    const zb_half so = (zb_half)zb_read_unorm(softenY, pos);
    zb_write_unorm(skinYOut, pos, (float)((m * sk + (one - m) * sr) * a + so * (one - a)));

    const int2 cpos = pos / 2;
    if ((x & 1) || (y & 1) || !zb_rg_inside_w(skinUVOut, cpos)) return;
    const zb_half2 skc = zb_to_half2(zb_read_rg(skinUV, cpos));
    const zb_half2 src = zb_to_half2(zb_read_rg(srcUV, cpos));
    const zb_half2 soc = zb_to_half2(zb_read_rg(softenUV, cpos));
    zb_write_rg(skinUVOut, cpos, convert_float2((m * skc + (one - m) * src) * a + soc * (one - a)));
}

// Hair result: the hair crop over the frame crop by mask and feathering.
__kernel void hairBlend(read_only image2d_t srcY, read_only image2d_t srcUV, read_only image2d_t hairY,
                        read_only image2d_t hairUV, read_only image2d_t mask, write_only image2d_t srcYOut,
                        write_only image2d_t srcUVOut, int8 wh, int rate) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int2 pos = (int2)(x, y);
    if (x >= wh.s0 || y >= wh.s1 || !zb_inside_w(srcYOut, pos)) return;
    const zb_half a = zb_region_alpha(x, y, wh, rate) * zb_mask_weight(mask, pos);
    const zb_half one = ZB_H(1.0f);

    const zb_half hy = (zb_half)zb_read_unorm(hairY, pos);
    const zb_half sy = (zb_half)zb_read_unorm(srcY, pos);
    zb_write_unorm(srcYOut, pos, (float)(a * hy + (one - a) * sy));

    const int2 cpos = pos / 2;
    if ((x & 1) || (y & 1) || !zb_rg_inside_w(srcUVOut, cpos)) return;
    const zb_half2 hc = zb_to_half2(zb_read_rg(hairUV, cpos));
    const zb_half2 sc = zb_to_half2(zb_read_rg(srcUV, cpos));
    zb_write_rg(srcUVOut, cpos, convert_float2(a * hc + (one - a) * sc));
}

// Body result: luma only, weighted as the hair blend.
__kernel void bodyBlend(read_only image2d_t srcY, read_only image2d_t bodyY, read_only image2d_t mask,
                        write_only image2d_t srcYOut, int8 wh, int rate) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int2 pos = (int2)(x, y);
    if (x >= wh.s0 || y >= wh.s1 || !zb_inside_w(srcYOut, pos)) return;
    const zb_half a = zb_region_alpha(x, y, wh, rate) * zb_mask_weight(mask, pos);
    const zb_half by = (zb_half)zb_read_unorm(bodyY, pos);
    const zb_half sy = (zb_half)zb_read_unorm(srcY, pos);
    zb_write_unorm(srcYOut, pos, (float)(a * by + (ZB_H(1.0f) - a) * sy));
}

// Two HD outputs mixed by the mask, in integers.
__kernel void faceBlendHD(read_only image2d_t hd0, read_only image2d_t hd1, read_only image2d_t mask,
                          write_only image2d_t dst) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= zb_rgb_width_w(dst) || y >= get_image_height(dst)) return;
    const uint m = zb_read_u8(mask, (int2)(x, y));
    const uint3 a = zb_read_rgb(hd0, x, y);
    const uint3 b = zb_read_rgb(hd1, x, y);
    zb_write_rgb(dst, x, y, min((m * a + (255u - m) * b) / 255u, (uint3)(255u)));
}

// The despotted image over dst where the mole mask is set; elsewhere dst is copied.
__kernel void moleAreaDespotBlend(read_only image2d_t dst, read_only image2d_t des, read_only image2d_t moleMask,
                                  write_only image2d_t out, float globalRatio) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= zb_rgb_width_w(out) || y >= get_image_height(out)) return;
    const uint mv = zb_read_u8(moleMask, (int2)(x, y));
    const uint3 base = zb_read_rgb(dst, x, y);
    if (mv == 0u) {
        zb_write_rgb(out, x, y, base);
        return;
    }
    const float alpha = clamp((float)mv / 255.0f * globalRatio, 0.0f, 1.0f);
    const float3 v = convert_float3(base) * (1.0f - alpha) + convert_float3(zb_read_rgb(des, x, y)) * alpha;
    zb_write_rgb(out, x, y, zb_trunc_u8(v));
}
