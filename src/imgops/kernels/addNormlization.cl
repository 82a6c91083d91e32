// Colour statistics transfer (adaptive instance normalisation) and de-quantisation of a network
// output around its input, on packed RGB.

#define ZB_STAT_SIDE 32
#define ZB_STAT_ITEMS (ZB_STAT_SIDE * ZB_STAT_SIDE)

// Per-channel mean and deviation of a packed RGB image in one work group of 32 x 32: strided
// partial sums per work-item, then one work-item adds the partials in index order.
__kernel void calcMeanAndVar(read_only image2d_t image, __global float* mean, __global float* stdDev, int width,
                             int height) {
    __local float sumR[ZB_STAT_ITEMS];
    __local float sumG[ZB_STAT_ITEMS];
    __local float sumB[ZB_STAT_ITEMS];
    __local float sqR[ZB_STAT_ITEMS];
    __local float sqG[ZB_STAT_ITEMS];
    __local float sqB[ZB_STAT_ITEMS];
    const int lx = get_local_id(0);
    const int ly = get_local_id(1);
    float3 sum = (float3)(0.0f);
    float3 sq = (float3)(0.0f);
    for (int py = ly; py < height; py += ZB_STAT_SIDE) {
        for (int px = lx; px < width; px += ZB_STAT_SIDE) {
            const float3 v = convert_float3(zb_read_rgb(image, px, py));
            sum += v;
            sq += v * v;
        }
    }
    const int index = ly * ZB_STAT_SIDE + lx;
    sumR[index] = sum.x;
    sumG[index] = sum.y;
    sumB[index] = sum.z;
    sqR[index] = sq.x;
    sqG[index] = sq.y;
    sqB[index] = sq.z;
    barrier(CLK_LOCAL_MEM_FENCE);
    if (index != 0) return;

    float3 total = (float3)(0.0f);
    float3 totalSq = (float3)(0.0f);
    for (int i = 0; i < ZB_STAT_ITEMS; ++i) {
        total += (float3)(sumR[i], sumG[i], sumB[i]);
        totalSq += (float3)(sqR[i], sqG[i], sqB[i]);
    }
    const float n = (float)width * (float)height;
    const float3 m = total / n;
    const float3 s = sqrt(fmax(totalSq / n - m * m, 0.0f));
    mean[0] = m.x;
    mean[1] = m.y;
    mean[2] = m.z;
    stdDev[0] = s.x;
    stdDev[1] = s.y;
    stdDev[2] = s.z;
}

// Per channel the statistics (outMean, outStd) of src become (inMean, inStd); a channel whose
// deviation is 0 has nothing to stretch and keeps its values.
__kernel void addNormlization(read_only image2d_t src, write_only image2d_t dst, __global const float* outMean,
                              __global const float* outStd, __global const float* inMean,
                              __global const float* inStd) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= zb_rgb_width_w(dst) || y >= get_image_height(dst)) return;
    const uint3 in = zb_read_rgb(src, x, y);
    const float3 v = convert_float3(in);
    const float3 fromMean = (float3)(outMean[0], outMean[1], outMean[2]);
    const float3 fromStd = (float3)(outStd[0], outStd[1], outStd[2]);
    const float3 toMean = (float3)(inMean[0], inMean[1], inMean[2]);
    const float3 toStd = (float3)(inStd[0], inStd[1], inStd[2]);
    const uint3 mapped = zb_trunc_u8((v - fromMean) / fromStd * toStd + toMean);
    const int3 flat = fromStd == (float3)(0.0f);
    zb_write_rgb(dst, x, y, (uint3)(flat.x ? in.x : mapped.x, flat.y ? in.y : mapped.y, flat.z ? in.z : mapped.z));
}

// The image holds a quantised residual of a network whose input was srcIn.
__kernel void imageNormalization(read_only image2d_t srcIn, read_only image2d_t image, write_only image2d_t imageOut,
                                 float scale, float zeroPoint) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (!zb_inside_w(imageOut, pos)) return;
    const float in = (float)zb_read_u8(srcIn, pos);
    const float out = (float)zb_read_u8(image, pos);
    const float v = in + (out - zeroPoint) * scale;
    zb_write_u8(imageOut, pos, convert_uint(clamp(v, 0.0f, 255.0f) + 0.5f));
}
