// A-trous wavelet decomposition of packed RGB: 3 x 3 binomial blurs with holes of size radius.
// Low bands are 8-bit, the running high band signed 32-bit.

// Binomial blur at pixel (x, y), channel by channel.
inline uint3 zb_wavelet_low(read_only image2d_t image, int x, int y, int width, int height, int r) {
    int up = y - r;
    int down = y + r;
    if (y <= r) up = y + r;
    if (y + r >= height - 1) down = y - r;
    const int left = x < r ? x + r : x - r;
    const int right = x < width - r ? x + r : x - r;
    // Reads beyond the image take its edge.
    const int cols[3] = {clamp(left, 0, width - 1), x, clamp(right, 0, width - 1)};
    const int rows[3] = {clamp(up, 0, height - 1), y, clamp(down, 0, height - 1)};
    const uint weights[3] = {1u, 2u, 1u};
    uint3 sum = (uint3)(0u);
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            sum += zb_read_rgb(image, cols[i], rows[j]) * (weights[i] * weights[j]);
        }
    }
    return sum >> 4;
}

inline int3 zb_read_band(read_only image2d_t band, int x, int y) {
    return (int3)(read_imagei(band, ZB_SAMPLER_NEAREST, (int2)(3 * x, y)).x,
                  read_imagei(band, ZB_SAMPLER_NEAREST, (int2)(3 * x + 1, y)).x,
                  read_imagei(band, ZB_SAMPLER_NEAREST, (int2)(3 * x + 2, y)).x);
}

inline void zb_write_band(write_only image2d_t band, int x, int y, int3 v) {
    write_imagei(band, (int2)(3 * x, y), (int4)(v.x, 0, 0, 0));
    write_imagei(band, (int2)(3 * x + 1, y), (int4)(v.y, 0, 0, 0));
    write_imagei(band, (int2)(3 * x + 2, y), (int4)(v.z, 0, 0, 0));
}

__kernel void waveletBlurAddSub_C3(read_only image2d_t image, write_only image2d_t lowFreq, int width, int height,
                                   int radius) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= width || y >= height || x >= zb_rgb_width_w(lowFreq) || y >= get_image_height(lowFreq)) return;
    zb_write_rgb(lowFreq, x, y, zb_wavelet_low(image, x, y, width, height, radius));
}

// The first level: low band, and the band image - low.
__kernel void waveletBlurAddSubHigh0_C3(read_only image2d_t image, write_only image2d_t lowFreq,
                                        write_only image2d_t highFreqDst, int width, int height, int radius) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= width || y >= height || x >= zb_rgb_width_w(lowFreq) || y >= get_image_height(lowFreq)) return;
    const uint3 low = zb_wavelet_low(image, x, y, width, height, radius);
    zb_write_rgb(lowFreq, x, y, low);
    zb_write_band(highFreqDst, x, y, convert_int3(zb_read_rgb(image, x, y)) - convert_int3(low));
}

// Later levels: low band, and the band so far plus this level's band; highFreqSrc and
// highFreqDst are the same image, read before written at each position.
__kernel void waveletBlurAddSubHigh1_C3(read_only image2d_t image, write_only image2d_t lowFreq,
                                        read_only image2d_t highFreqSrc, write_only image2d_t highFreqDst, int width,
                                        int height, int radius) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= width || y >= height || x >= zb_rgb_width_w(lowFreq) || y >= get_image_height(lowFreq)) return;
    const uint3 low = zb_wavelet_low(image, x, y, width, height, radius);
    const int3 band = zb_read_band(highFreqSrc, x, y);
    zb_write_rgb(lowFreq, x, y, low);
    zb_write_band(highFreqDst, x, y, convert_int3(zb_read_rgb(image, x, y)) + band - convert_int3(low));
}

// High band plus low band, clamped to 0..255.
__kernel void waveletAdd_C3(read_only image2d_t input0, read_only image2d_t input1, write_only image2d_t dstBuf) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= zb_rgb_width_w(dstBuf) || y >= get_image_height(dstBuf)) return;
    const int3 v = zb_read_band(input0, x, y) + convert_int3(zb_read_rgb(input1, x, y));
    zb_write_rgb(dstBuf, x, y, convert_uint3(clamp(v, 0, 255)));
}
