// Bilinear and Lanczos resizes of planes, 4:2:0 frames and packed RGB images.
//
// Bilinear kernels sample at ((x + 0.5) * factor) with texel centres at i + 0.5. Lanczos
// kernels are separable passes with a = 3 whose support widens with the reduction factor, each
// work-item computing its own weights.

inline float zb_sinc(float t) {
    if (t == 0.0f) return 1.0f;
    return sinpi(t) / (M_PI_F * t);
}

inline float zb_lanczos3(float t) {
    if (t < -3.0f || t >= 3.0f) return 0.0f;
    return zb_sinc(t) * zb_sinc(t / 3.0f);
}

// Taps of output sample out along a source of srcSize samples resized to dstSize. Kernels
// accumulate the raw weights beside the weighted samples and divide once by their sum, so each
// weight is evaluated once.
typedef struct {
    int first;
    int count;
    float center;
    float filterscale;
} ZbLanczosTaps;

inline ZbLanczosTaps zb_lanczos_taps(int out, int srcSize, int dstSize) {
    ZbLanczosTaps taps;
    const float scale = (float)srcSize / (float)dstSize;
    taps.filterscale = fmax(scale, 1.0f);
    const float support = 3.0f * taps.filterscale;
    taps.center = ((float)out + 0.5f) * scale;
    int lo = (int)(taps.center - support + 0.5f);
    int hi = (int)(taps.center + support + 0.5f);
    if (lo < 0) lo = 0;
    if (hi > srcSize) hi = srcSize;
    taps.first = lo;
    taps.count = hi - lo;
    return taps;
}

// The unnormalised weight of tap i.
inline float zb_lanczos_weight(const ZbLanczosTaps* taps, int i) {
    return zb_lanczos3(((float)(i + taps->first) - taps->center + 0.5f) / taps->filterscale);
}

// Divisor of a sum of weights (1 when they sum to 0).
inline float zb_lanczos_norm(float weightSum) { return weightSum == 0.0f ? 1.0f : weightSum; }

// Neighbours and weights of the hand-made bilinear blends (4:4:4 chroma, packed RGB).
typedef struct {
    int lo;
    int hi;
    float w0;
    float w1;
} ZbLinearPair;

inline ZbLinearPair zb_linear_pair(int out, float factor, int srcSize) {
    ZbLinearPair p;
    const float pos = ((float)out + 0.5f) * factor;
    p.lo = (int)fmax(pos - 0.5f, 0.0f);
    p.hi = (int)fmin(pos + 0.5f, (float)(srcSize - 1));
    p.w1 = fabs(pos - 0.5f - (float)p.lo);
    p.w0 = 1.0f - p.w1;
    return p;
}

__kernel void resizeNV21(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dstY,
                         write_only image2d_t dstUV, float factorX, float factorY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int2 pos = (int2)(x, y);
    if (!zb_inside_w(dstY, pos)) return;
    const float2 at = (float2)(((float)x + 0.5f) * factorX, ((float)y + 0.5f) * factorY);
    zb_write_unorm(dstY, pos, read_imagef(srcY, ZB_SAMPLER_LINEAR, at).x);
    const int2 cpos = pos / 2;
    if ((x & 1) || (y & 1) || !zb_rg_inside_w(dstUV, cpos)) return;
    // Both planes shrink by the same ratio, so chroma takes the luma factors.
    const float2 cat = (float2)(((float)cpos.x + 0.5f) * factorX, ((float)cpos.y + 0.5f) * factorY);
    zb_write_rg(dstUV, cpos, zb_sample_rg_bilinear(srcUV, cat));
}

__kernel void resizeGray(read_only image2d_t src, write_only image2d_t dst, float factorX, float factorY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int2 pos = (int2)(x, y);
    if (!zb_inside_w(dst, pos)) return;
    const float2 at = (float2)(((float)x + 0.5f) * factorX, ((float)y + 0.5f) * factorY);
    zb_write_unorm(dst, pos, read_imagef(src, ZB_SAMPLER_LINEAR, at).x);
}

// 4:2:0 to a resized luma plane and a resized full-resolution chroma plane: each luma neighbour
// takes the chroma sample that covers it.
__kernel void resizeNV212YUV444(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dstY,
                                write_only image2d_t dstUV444, int srcW, int srcH, int dstW, int dstH) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int2 pos = (int2)(x, y);
    if (x >= dstW || y >= dstH || !zb_inside_w(dstY, pos)) return;
    const float fx = (float)srcW / (float)dstW;
    const float fy = (float)srcH / (float)dstH;
    const float2 at = (float2)(((float)x + 0.5f) * fx, ((float)y + 0.5f) * fy);
    zb_write_unorm(dstY, pos, read_imagef(srcY, ZB_SAMPLER_LINEAR, at).x);
    if (!zb_rg_inside_w(dstUV444, pos)) return;

    const ZbLinearPair px = zb_linear_pair(x, fx, srcW);
    const ZbLinearPair py = zb_linear_pair(y, fy, srcH);
    const zb_half2 c00 = zb_to_half2(zb_read_rg(srcUV, (int2)(px.lo / 2, py.lo / 2)));
    const zb_half2 c01 = zb_to_half2(zb_read_rg(srcUV, (int2)(px.hi / 2, py.lo / 2)));
    const zb_half2 c10 = zb_to_half2(zb_read_rg(srcUV, (int2)(px.lo / 2, py.hi / 2)));
    const zb_half2 c11 = zb_to_half2(zb_read_rg(srcUV, (int2)(px.hi / 2, py.hi / 2)));
    const zb_half wx0 = (zb_half)px.w0;
    const zb_half wx1 = (zb_half)px.w1;
    const zb_half wy0 = (zb_half)py.w0;
    const zb_half wy1 = (zb_half)py.w1;
    const zb_half2 v = c00 * wx0 * wy0 + c01 * wx1 * wy0 + c10 * wx0 * wy1 + c11 * wx1 * wy1;
    zb_write_rg(dstUV444, pos, convert_float2(v));
}

// Packed RGB, blended by hand and truncated toward zero.
__kernel void resizeRGB(read_only image2d_t src, write_only image2d_t dst, int srcW, int srcH, int dstW, int dstH) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= dstW || y >= dstH || x >= zb_rgb_width_w(dst) || y >= get_image_height(dst)) return;
    const ZbLinearPair px = zb_linear_pair(x, (float)srcW / (float)dstW, srcW);
    const ZbLinearPair py = zb_linear_pair(y, (float)srcH / (float)dstH, srcH);
    const float3 c00 = convert_float3(zb_read_rgb(src, px.lo, py.lo));
    const float3 c01 = convert_float3(zb_read_rgb(src, px.hi, py.lo));
    const float3 c10 = convert_float3(zb_read_rgb(src, px.lo, py.hi));
    const float3 c11 = convert_float3(zb_read_rgb(src, px.hi, py.hi));
    const float3 v = c00 * px.w0 * py.w0 + c01 * px.w1 * py.w0 + c10 * px.w0 * py.w1 + c11 * px.w1 * py.w1;
    zb_write_rgb(dst, x, y, zb_trunc_u8(v));
}

// Separable 6 x 6 filter through a weight table: weight[trunc(distance * 10)], distance < 3.1,
// so the table holds at least 31 entries. Not run by any launcher.
inline float zb_table_taps(float pos, int limit, __global const float* weight, int* taps, float* w) {
    const float p = clamp(pos, 0.0f, (float)limit);
    const int base = (int)p;
    float sum = 0.0f;
    for (int k = 0; k < 6; ++k) {
        taps[k] = clamp(base - 2 + k, 0, limit);
        w[k] = weight[(int)(fabs(p - (float)taps[k]) * 10.0f)];
        sum += w[k];
    }
    return sum == 0.0f ? 1.0f : sum;
}

__kernel void resizeLanczosNV21CL(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dstY,
                                  write_only image2d_t dstUV, int srcWidth, int srcHeight, int dstWidth,
                                  int dstHeight, __global const float* weight) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    const int2 pos = (int2)(x, y);
    if (x >= dstWidth || y >= dstHeight || !zb_inside_w(dstY, pos)) return;
    const float sx = (float)srcWidth / (float)dstWidth;
    const float sy = (float)srcHeight / (float)dstHeight;
    int tx[6];
    int ty[6];
    float wx[6];
    float wy[6];

    const float sumX = zb_table_taps(((float)x + 0.5f) * sx - 0.5f, srcWidth - 1, weight, tx, wx);
    const float sumY = zb_table_taps(((float)y + 0.5f) * sy - 0.5f, srcHeight - 1, weight, ty, wy);
    zb_half luma = ZB_H(0.0f);
    for (int j = 0; j < 6; ++j) {
        zb_half row = ZB_H(0.0f);
        for (int i = 0; i < 6; ++i) {
            row += (zb_half)zb_read_unorm(srcY, (int2)(tx[i], ty[j])) * (zb_half)(wx[i] / sumX);
        }
        luma += row * (zb_half)(wy[j] / sumY);
    }
    zb_write_unorm(dstY, pos, clamp((float)luma, 0.0f, 1.0f));

    const int2 cpos = pos / 2;
    if ((x & 1) || (y & 1) || !zb_rg_inside_w(dstUV, cpos)) return;
    const float csumX = zb_table_taps(((float)cpos.x + 0.5f) * sx - 0.5f, srcWidth / 2 - 1, weight, tx, wx);
    const float csumY = zb_table_taps(((float)cpos.y + 0.5f) * sy - 0.5f, srcHeight / 2 - 1, weight, ty, wy);
    zb_half2 chroma = (zb_half2)(ZB_H(0.0f));
    for (int j = 0; j < 6; ++j) {
        zb_half2 row = (zb_half2)(ZB_H(0.0f));
        for (int i = 0; i < 6; ++i) {
            row += zb_to_half2(zb_read_rg(srcUV, (int2)(tx[i], ty[j]))) * (zb_half)(wx[i] / csumX);
        }
        chroma += row * (zb_half)(wy[j] / csumY);
    }
    zb_write_rg(dstUV, cpos, clamp(convert_float2(chroma), 0.0f, 1.0f));
}

// Horizontal passes: output column xx of row yy from srcW columns; vertical passes: output row
// yy of column xx from srcH rows.

__kernel void lanczosHorizontal(read_only image2d_t src, write_only image2d_t tmp, int srcW, int dstW) {
    const int xx = get_global_id(0);
    const int yy = get_global_id(1);
    if (xx >= dstW || xx >= zb_rgb_width_w(tmp) || yy >= get_image_height(tmp)) return;
    const ZbLanczosTaps taps = zb_lanczos_taps(xx, srcW, dstW);
    float3 sum = (float3)(0.0f);
    float weights = 0.0f;
    for (int i = 0; i < taps.count; ++i) {
        const float w = zb_lanczos_weight(&taps, i);
        sum += convert_float3(zb_read_rgb(src, i + taps.first, yy)) * w;
        weights += w;
    }
    sum /= zb_lanczos_norm(weights);
    zb_write_rgb(tmp, xx, yy, zb_trunc_u8(sum + 0.5f));
}

__kernel void lanczosVertical(read_only image2d_t tmp, write_only image2d_t dst, int srcH, int dstH) {
    const int xx = get_global_id(0);
    const int yy = get_global_id(1);
    if (yy >= dstH || xx >= zb_rgb_width_w(dst) || yy >= get_image_height(dst)) return;
    const ZbLanczosTaps taps = zb_lanczos_taps(yy, srcH, dstH);
    float3 sum = (float3)(0.0f);
    float weights = 0.0f;
    for (int i = 0; i < taps.count; ++i) {
        const float w = zb_lanczos_weight(&taps, i);
        sum += convert_float3(zb_read_rgb(tmp, xx, i + taps.first)) * w;
        weights += w;
    }
    sum /= zb_lanczos_norm(weights);
    zb_write_rgb(dst, xx, yy, zb_trunc_u8(sum + 0.5f));
}

__kernel void lanczosHorizontalGrayUNorm(read_only image2d_t src, write_only image2d_t tmp, int srcW, int dstW) {
    const int xx = get_global_id(0);
    const int yy = get_global_id(1);
    const int2 pos = (int2)(xx, yy);
    if (xx >= dstW || !zb_inside_w(tmp, pos)) return;
    const ZbLanczosTaps taps = zb_lanczos_taps(xx, srcW, dstW);
    float sum = 0.0f;
    float weights = 0.0f;
    for (int i = 0; i < taps.count; ++i) {
        const float w = zb_lanczos_weight(&taps, i);
        sum += zb_read_unorm(src, (int2)(i + taps.first, yy)) * w;
        weights += w;
    }
    sum /= zb_lanczos_norm(weights);
    zb_write_unorm(tmp, pos, clamp(sum, 0.0f, 1.0f));
}

__kernel void lanczosVerticalGrayUNorm(read_only image2d_t tmp, write_only image2d_t dst, int srcH, int dstH) {
    const int xx = get_global_id(0);
    const int yy = get_global_id(1);
    const int2 pos = (int2)(xx, yy);
    if (yy >= dstH || !zb_inside_w(dst, pos)) return;
    const ZbLanczosTaps taps = zb_lanczos_taps(yy, srcH, dstH);
    float sum = 0.0f;
    float weights = 0.0f;
    for (int i = 0; i < taps.count; ++i) {
        const float w = zb_lanczos_weight(&taps, i);
        sum += zb_read_unorm(tmp, (int2)(xx, i + taps.first)) * w;
        weights += w;
    }
    sum /= zb_lanczos_norm(weights);
    zb_write_unorm(dst, pos, clamp(sum, 0.0f, 1.0f));
}

// The R channel of packed RGB to a normalised gray plane.
__kernel void lanczosHorizontalRUint82GrayUNorm(read_only image2d_t src, write_only image2d_t tmp, int srcW,
                                                int dstW) {
    const int xx = get_global_id(0);
    const int yy = get_global_id(1);
    const int2 pos = (int2)(xx, yy);
    if (xx >= dstW || !zb_inside_w(tmp, pos)) return;
    const ZbLanczosTaps taps = zb_lanczos_taps(xx, srcW, dstW);
    float sum = 0.0f;
    float weights = 0.0f;
    for (int i = 0; i < taps.count; ++i) {
        const float w = zb_lanczos_weight(&taps, i);
        sum += (float)zb_read_u8(src, (int2)(3 * (i + taps.first), yy)) * w;
        weights += w;
    }
    sum /= zb_lanczos_norm(weights);
    zb_write_unorm(tmp, pos, clamp(sum / 255.0f, 0.0f, 1.0f));
}

// 4:2:0 to 4:4:4: chroma is sampled per luma column, so the pass already widens it.
__kernel void lanczosHorizontalUNormYUV4202YUV444(read_only image2d_t srcY, read_only image2d_t srcUV,
                                                  write_only image2d_t tmpY, write_only image2d_t tmpUV444, int srcW,
                                                  int dstW) {
    const int xx = get_global_id(0);
    const int yy = get_global_id(1);
    const int2 pos = (int2)(xx, yy);
    if (xx >= dstW || !zb_inside_w(tmpY, pos)) return;
    const ZbLanczosTaps taps = zb_lanczos_taps(xx, srcW, dstW);
    float luma = 0.0f;
    float2 chroma = (float2)(0.0f);
    float weights = 0.0f;
    for (int i = 0; i < taps.count; ++i) {
        const int sx = i + taps.first;
        const float w = zb_lanczos_weight(&taps, i);
        luma += zb_read_unorm(srcY, (int2)(sx, yy)) * w;
        chroma += zb_read_rg(srcUV, (int2)(sx / 2, yy / 2)) * w;
        weights += w;
    }
    const float norm = zb_lanczos_norm(weights);
    luma /= norm;
    chroma /= norm;
    zb_write_unorm(tmpY, pos, clamp(luma, 0.0f, 1.0f));
    if (zb_rg_inside_w(tmpUV444, pos)) zb_write_rg(tmpUV444, pos, clamp(chroma, 0.0f, 1.0f));
}

__kernel void lanczosVerticalUNormYUV4202YUV444(read_only image2d_t tmpY, read_only image2d_t tmpUV444,
                                                write_only image2d_t dstY, write_only image2d_t dstUV444, int srcH,
                                                int dstH) {
    const int xx = get_global_id(0);
    const int yy = get_global_id(1);
    const int2 pos = (int2)(xx, yy);
    if (yy >= dstH || !zb_inside_w(dstY, pos)) return;
    const ZbLanczosTaps taps = zb_lanczos_taps(yy, srcH, dstH);
    float luma = 0.0f;
    float2 chroma = (float2)(0.0f);
    float weights = 0.0f;
    for (int i = 0; i < taps.count; ++i) {
        const int sy = i + taps.first;
        const float w = zb_lanczos_weight(&taps, i);
        luma += zb_read_unorm(tmpY, (int2)(xx, sy)) * w;
        chroma += zb_read_rg(tmpUV444, (int2)(xx, sy)) * w;
        weights += w;
    }
    const float norm = zb_lanczos_norm(weights);
    luma /= norm;
    chroma /= norm;
    zb_write_unorm(dstY, pos, clamp(luma, 0.0f, 1.0f));
    if (zb_rg_inside_w(dstUV444, pos)) zb_write_rg(dstUV444, pos, clamp(chroma, 0.0f, 1.0f));
}
