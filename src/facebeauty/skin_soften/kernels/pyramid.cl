// Skin-soften pyramid program: the samplers of both soften texts, the luma pyramid (down and
// synthesis with sharpening and black-head damping) and the two-channel level rescaling.
// Built together with color.cl as one program; -D MAX_WORK_GROUP_SIZE=<device limit> is given.

__constant sampler_t sampler = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
__constant sampler_t samplerL = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_LINEAR;
__constant sampler_t samplerN = CLK_NORMALIZED_COORDS_TRUE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
__constant sampler_t samplerLN = CLK_NORMALIZED_COORDS_TRUE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_LINEAR;

#define SS_WG16 __attribute__((reqd_work_group_size(16, MAX_WORK_GROUP_SIZE / 16, 1)))

// 3 x 3 binomial mean of imgUp around 2 pos, lowered by half an 8-bit level.
__kernel SS_WG16 void pyramid_down_y(read_only image2d_t imgUp, write_only image2d_t imgDown) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (pos.x >= get_image_width(imgDown) || pos.y >= get_image_height(imgDown)) return;
    const float2 c = convert_float2(2 * pos) + 0.5f;
    float r[3];
    for (int j = -1; j <= 1; ++j) {
        r[j + 1] = read_imagef(imgUp, sampler, c + (float2)(-1.0f, j)).x +
                   2.0f * read_imagef(imgUp, sampler, c + (float2)(0.0f, j)).x +
                   read_imagef(imgUp, sampler, c + (float2)(1.0f, j)).x;
    }
    const float down = (r[0] + 2.0f * r[1] + r[2] - 8.0f / 255.0f) / 16.0f;
    write_imagef(imgDown, pos, (float4)(down, 0.0f, 0.0f, 1.0f));
}

// Sharpening gain of a residual of magnitude t.
inline float ss_sharpen_gain(float t) {
    const float knee = 4.0f / 255.0f;
    return t < knee ? t * t / (knee * knee) : exp(-12.75f * t);
}

// Linear samples of a lower level at its pixel centre d and half a pixel right, down and both:
// (t00, (t00 + t10) / 2, (t00 + t01) / 2, mean of the four), read as four texels, edges clamped.
inline float4 ss_half_steps(read_only image2d_t img, int2 pos) {
    const float t00 = read_imagef(img, sampler, pos).x;
    const float t10 = read_imagef(img, sampler, pos + (int2)(1, 0)).x;
    const float t01 = read_imagef(img, sampler, pos + (int2)(0, 1)).x;
    const float t11 = read_imagef(img, sampler, pos + (int2)(1, 1)).x;
    return (float4)(t00, 0.5f * (t00 + t10), 0.5f * (t00 + t01), 0.25f * (t00 + t10 + t01 + t11));
}

// One level of Laplacian synthesis: each item rebuilds the 2 x 2 pixels of imgUpSyn above its
// pixel of imgDown; the items of the extra column and row fill an odd upper level's last ones.
__kernel SS_WG16 void pyramid_syn_y(read_only image2d_t imgUp, write_only image2d_t imgUpSyn,
                                    read_only image2d_t imgDown, read_only image2d_t imgDownSyn,
                                    float sharpen_factor, read_only image2d_t sharpen_mask,
                                    read_only image1d_t sharpen_tab, float bh_factor, read_only image2d_t bh_mask) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    const int wd = get_image_width(imgDown);
    const int hd = get_image_height(imgDown);
    if (pos.x > wd || pos.y > hd) return;
    const int2 u = 2 * pos;
    const int2 offU[4] = {(int2)(0, 0), (int2)(1, 0), (int2)(0, 1), (int2)(1, 1)};
    const float2 normPos = (convert_float2(pos) + 0.5f) / (float2)(wd, hd);
    const float m0 = sharpen_factor > 0.0f ? read_imagef(sharpen_mask, samplerN, normPos).x : 0.0f;
    const float k = bh_factor > 0.0f ? 1.0f - bh_factor * read_imagef(bh_mask, samplerN, normPos).x : 1.0f;
    const float4 down = ss_half_steps(imgDown, pos);
    const float4 downSyn = ss_half_steps(imgDownSyn, pos);
    const float dn[4] = {down.x, down.y, down.z, down.w};
    const float ds[4] = {downSyn.x, downSyn.y, downSyn.z, downSyn.w};
    float v[4];
    for (int i = 0; i < 4; ++i) {
        float r = read_imagef(imgUp, sampler, u + offU[i]).x - dn[i];
        if (sharpen_factor > 0.0f) r = mix((ss_sharpen_gain(fabs(r)) * sharpen_factor + 1.0f) * r, r, m0);
        if (bh_factor > 0.0f && r < 0.0f) r *= k;
        v[i] = r + ds[i];
    }
    const int wu = get_image_width(imgUpSyn);
    const int hu = get_image_height(imgUpSyn);
    int mask = 0;  // bit i: write pixel u + offU[i]
    if (pos.x < wd && pos.y < hd) {
        mask = 15;
    } else if (pos.y == hd && pos.x < wd) {
        if (hu == 2 * hd + 1) mask = 3;
    } else if (pos.x == wd && pos.y < hd) {
        if (wu == 2 * wd + 1) mask = 5;
    } else if (hu == 2 * hd + 1 && wu == 2 * wd + 1) {
        mask = 1;
    }
    for (int i = 0; i < 4; ++i) {
        if (mask & (1 << i)) write_imagef(imgUpSyn, u + offU[i], (float4)(v[i], 0.0f, 0.0f, 1.0f));
    }
}

// Bilinear rescaling of a two-channel level: dst(pos) = src at (pos + 0.5) scale.
__kernel SS_WG16 void image_scale_f(read_only image2d_t imgSrc, write_only image2d_t imgDst, float scale) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (!zb_rg_inside_w(imgDst, pos)) return;
    const float2 p = (convert_float2(pos) + 0.5f) * scale;
    zb_write_rg(imgDst, pos, zb_sample_rg_bilinear(imgSrc, p));
}

// Synthesis of a two-channel level from its processed coarser level: the residual of imgDst
// against imgSrc, added to imgSrcSyn.
__kernel void image_syn_f(read_only image2d_t imgSrc, read_only image2d_t imgSrcSyn, read_only image2d_t imgDst,
                          write_only image2d_t imgDstSyn, float scale) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (!zb_rg_inside_w(imgDstSyn, pos)) return;
    const float2 p = (convert_float2(pos) + 0.5f) * scale;
    const float2 v = zb_read_rg(imgDst, pos) - zb_sample_rg_bilinear(imgSrc, p) + zb_sample_rg_bilinear(imgSrcSyn, p);
    zb_write_rg(imgDstSyn, pos, v);
}
