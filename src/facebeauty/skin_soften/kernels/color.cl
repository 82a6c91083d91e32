// Skin-soften colour program: coarse-feature smoothing, the guided filter, YUV <-> Lab, the Lab
// colour-block guides and the flare correction. Follows pyramid.cl in one program (its samplers).

#define SS_WG(x) __attribute__((reqd_work_group_size(x, MAX_WORK_GROUP_SIZE / x, 1)))

inline bool ss_outside(int2 pos, int2 size) { return pos.x >= size.x || pos.y >= size.y; }
inline int2 ss_size(read_only image2d_t img) { return (int2)(get_image_width(img), get_image_height(img)); }
inline int2 ss_size_w(write_only image2d_t img) { return (int2)(get_image_width(img), get_image_height(img)); }
inline int2 ss_size_rw(read_write image2d_t img) { return (int2)(get_image_width(img), get_image_height(img)); }

// Process mask of the coarse features slightly brighter (dir +1) or darker (dir -1) than their
// surroundings weighted by mskInter.
__kernel SS_WG(16) void cf_gen_mask(read_only image2d_t imgSrc, read_only image2d_t mskInter,
                                    write_only image2d_t mskProc, float dir) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    const int2 size = ss_size(imgSrc);
    if (ss_outside(pos, size)) return;
    const float2 delta = 1.0f / convert_float2(size);
    const float2 normPos = (convert_float2(pos) + 0.5f) * delta;
    const float m = read_imagef(mskInter, samplerN, normPos).x;
    float out = 0.0f;
    if (m > 0.0f) {
        const float s = read_imagef(imgSrc, pos).x;
        float sum = 0.0f;
        float weight = 0.0f;
        for (int dy = -9; dy <= 9; ++dy) {
            for (int dx = -9; dx <= 9; ++dx) {
                const float2 p = normPos + (float2)(dx, dy) * delta;
                const float w = read_imagef(mskInter, samplerLN, p).x;
                sum += read_imagef(imgSrc, samplerN, p).x * w;
                weight += w;
            }
        }
        const float mean = weight > 0.0f ? sum / weight : s;
        const float e = mix(s, mean, m);
        const float diff = (s - e) * dir - 0.5f / 255.0f;
        if (diff > 0.0f && diff < 10.0f / 255.0f) out = (1.0f - pown(1.0f - 2.0f * diff, 8)) * m;
    }
    write_imagef(mskProc, pos, (float4)(out, 0.0f, 0.0f, 1.0f));
}

// One-sided smoothing of the marked features and the pull toward the tone curve.
__kernel void cf_process(read_only image2d_t imgSrc, read_write image2d_t imgDst, read_only image2d_t mskProc,
                         read_only image2d_t mskCF, read_only image2d_t mskInter, read_only image1d_t curveTab,
                         read_only image2d_t mskSkin, float cfLevel, float dir) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    const int2 size = ss_size(imgSrc);
    if (ss_outside(pos, size)) return;
    const float2 delta = 1.0f / convert_float2(size);
    const float2 normPos = (convert_float2(pos) + 0.5f) * delta;
    float m = 0.0f;
    for (int dy = -3; dy <= 3; ++dy) {
        for (int dx = -3; dx <= 3; ++dx) m += read_imagef(mskProc, sampler, pos + (int2)(dx, dy)).x;
    }
    m /= 49.0f;
    float d = read_imagef(imgSrc, pos).x;
    if (m > 2.0f / 255.0f) {
        const float s = d;
        float sum = 0.0f;
        float weight = 0.0f;
        for (int dy = -9; dy <= 9; ++dy) {
            for (int dx = -9; dx <= 9; ++dx) {
                const float2 p = normPos + (float2)(dx, dy) * delta;
                const float v = read_imagef(imgSrc, samplerN, p).x;
                const float w = v * dir <= s * dir ? read_imagef(mskInter, samplerN, p).x : 0.0f;
                sum += v * w;
                weight += w;
            }
        }
        const float mean = weight > 0.0f ? sum / weight : s;
        d = mix(s, mean, m);
        const float cf = read_imagef(mskCF, samplerN, normPos).x * cfLevel;
        if (cf > 0.0f) {
            const int index = clamp(convert_int_rte(s * 255.0f), 0, 255);
            const float c = read_imagef(curveTab, index).x;
            float alpha = m * cf;
            const float w = fmin(fabs((d - s) / (c - s)), 1.0f);
            alpha = fmin((alpha + w) * 0.5f, alpha);
            d = mix(s, c, alpha);
        } else {
            d = s;
        }
    }
    if (dir < 0.0f) d = mix(read_imagef(imgDst, pos).x, d, read_imagef(mskSkin, samplerN, normPos).x);
    write_imagef(imgDst, pos, (float4)(d, 0.0f, 0.0f, 1.0f));
}

// Guided-filter coefficients (a, b) of a 3 x 3 window, on the grid of imgInter.
__kernel void guide_gen_inter(read_only image2d_t imgSrc, write_only image2d_t imgInter, float guideLevel) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    const int2 size = zb_rg_size_w(imgInter);
    if (ss_outside(pos, size)) return;
    const float2 delta = 1.0f / convert_float2(size);
    const float2 normPos = (convert_float2(pos) + 0.5f) * delta;
    float mu = 0.0f;
    float nu = 0.0f;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const float v = read_imagef(imgSrc, samplerLN, normPos + (float2)(dx, dy) * delta).x;
            mu += v;
            nu += v * v;
        }
    }
    mu /= 9.0f;
    nu /= 9.0f;
    const float cov = nu - mu * mu;
    const float a = cov / (cov + guideLevel);
    zb_write_rg(imgInter, pos, (float2)(a, mu * (1.0f - a)));
}

// The texel a normalised nearest sampler reads, edges clamped.
inline int2 ss_nearest_texel(float2 normPos, int2 size) {
    return clamp(convert_int2(floor(normPos * convert_float2(size))), (int2)(0, 0), size - 1);
}

// Guided-filter output s a + b, blended into imgSrc by the skin mask. The linear and nearest
// samples are computed from texel reads, which the software devices serve much faster.
__kernel void guide_process(read_write image2d_t imgSrc, read_only image2d_t imgInter, read_only image2d_t mskSkin) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    const int2 size = ss_size_rw(imgSrc);
    if (ss_outside(pos, size)) return;
    const float2 normPos = (convert_float2(pos) + 0.5f) / convert_float2(size);
    const float m = read_imagef(mskSkin, ss_nearest_texel(normPos, ss_size(mskSkin))).x;
    if (m == 0.0f) return;  // the blend keeps the pixel
    const int2 isize = zb_rg_size(imgInter);
    const float2 p = normPos * convert_float2(isize) - 0.5f;
    const float2 base = floor(p);
    const float2 f = p - base;
    const int2 i0 = clamp(convert_int2(base), (int2)(0, 0), isize - 1);
    const int2 i1 = clamp(convert_int2(base) + 1, (int2)(0, 0), isize - 1);
    const float2 t00 = zb_read_rg(imgInter, i0);
    const float2 t10 = zb_read_rg(imgInter, (int2)(i1.x, i0.y));
    const float2 t01 = zb_read_rg(imgInter, (int2)(i0.x, i1.y));
    const float2 t11 = zb_read_rg(imgInter, i1);
    const float2 ab = mix(mix(t00, t10, f.x), mix(t01, t11, f.x), f.y);
    const float s = read_imagef(imgSrc, pos).x;
    const float d = s * ab.x + ab.y;
    write_imagef(imgSrc, pos, (float4)(mix(s, d, m), 0.0f, 0.0f, 1.0f));
}

// The powers of positive bases through exp2 and log2, far cheaper than pow on software devices.
inline float ss_srgb_to_linear(float t) {
    return t <= 0.04045f ? t / 12.92f : exp2(2.4f * log2((t + 0.055f) / 1.055f));
}
inline float ss_linear_to_srgb(float t) {
    return t <= 0.0031308f ? 12.92f * t : 1.055f * exp2(log2(t) * (1.0f / 2.4f)) - 0.055f;
}
inline float ss_lab_f(float t) { return t > 0.00885645f ? exp2(log2(t) * (1.0f / 3.0f)) : 7.787037f * t + 0.137931f; }
inline float ss_lab_finv(float t) { return t > 6.0f / 29.0f ? t * t * t : (108.0f / 841.0f) * (t - 4.0f / 29.0f); }

// Lab (L, a, b) of an 8-bit luma and (Cr, Cb) pair, each as stored (value / 255).
inline float3 ss_yuv_to_lab(float y, float2 uv) {
    const float c = 128.0f / 255.0f;
    const float cr = uv.x - c;
    const float cb = uv.y - c;
    const float r = ss_srgb_to_linear(y + 1.402f * cr);
    const float g = ss_srgb_to_linear(y - 0.34414f * cb - 0.71414f * cr);
    const float b = ss_srgb_to_linear(y + 1.772f * cb);
    const float fx = ss_lab_f((0.4866f * r + 0.2657f * g + 0.1982f * b) * (100.0f / 95.05f));
    const float fy = ss_lab_f(0.2290f * r + 0.6917f * g + 0.0793f * b);
    const float fz = ss_lab_f((0.0000f * r + 0.0451f * g + 1.0439f * b) * (100.0f / 108.9f));
    return (float3)(clamp(116.0f * fy - 16.0f, 0.0f, 100.0f), 500.0f * (fx - fy), 200.0f * (fy - fz));
}

__kernel void color_yuv2lab(read_only image2d_t imgY, read_only image2d_t imgUV, write_only image2d_t imgL,
                            write_only image2d_t imgA, write_only image2d_t imgB) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (ss_outside(pos, ss_size(imgY))) return;
    const float3 lab = ss_yuv_to_lab(read_imagef(imgY, pos).x, zb_read_rg(imgUV, pos));
    write_imagef(imgL, pos, (float4)(lab.x, 0.0f, 0.0f, 1.0f));
    write_imagef(imgA, pos, (float4)(lab.y, 0.0f, 0.0f, 1.0f));
    write_imagef(imgB, pos, (float4)(lab.z, 0.0f, 0.0f, 1.0f));
}

// Back to luma and chroma where the Lab steps moved the pixel's values; elsewhere its bytes stay,
// since the round trip cannot carry colours outside the gamut (the lightness is clamped to 0..100).
__kernel void color_lab2yuv(read_write image2d_t imgY, read_write image2d_t imgUV, read_only image2d_t imgL,
                            read_only image2d_t imgA, read_only image2d_t imgB) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (ss_outside(pos, ss_size_rw(imgY))) return;
    const float3 lab = (float3)(read_imagef(imgL, pos).x, read_imagef(imgA, pos).x, read_imagef(imgB, pos).x);
    const float3 was = ss_yuv_to_lab(read_imagef(imgY, pos).x, zb_read_rg_rw(imgUV, pos));
    const float3 moved = fabs(lab - was);
    if (moved.x <= 1e-3f && moved.y <= 1e-3f && moved.z <= 1e-3f) return;
    const float fy = (lab.x + 16.0f) / 116.0f;
    const float fx = lab.y / 500.0f + fy;
    const float fz = fy - lab.z / 200.0f;
    const float x = ss_lab_finv(fx) * 0.9505f;
    const float yl = ss_lab_finv(fy);
    const float z = ss_lab_finv(fz) * 1.089f;
    const float r = ss_linear_to_srgb(2.4935f * x - 0.9316f * yl - 0.4027f * z);
    const float g = ss_linear_to_srgb(-0.8296f * x + 1.7629f * yl + 0.0236f * z);
    const float b = ss_linear_to_srgb(0.0358f * x - 0.0762f * yl + 0.9569f * z);
    const float c = 128.0f / 255.0f;
    const float y = 0.299f * r + 0.587f * g + 0.114f * b;
    const float cb = -0.16874f * r - 0.33126f * g + 0.5f * b;
    const float cr = 0.5f * r - 0.41869f * g - 0.08131f * b;
    write_imagef(imgY, pos, (float4)(y, 0.0f, 0.0f, 1.0f));
    zb_write_rg_rw(imgUV, pos, (float2)(cr + c, cb + c));
}

__kernel void deblock_ab_pre(read_only image2d_t imgSrc, write_only image2d_t imgGuide) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (ss_outside(pos, ss_size(imgSrc))) return;
    write_imagef(imgGuide, pos, (float4)(fabs(read_imagef(imgSrc, pos).x) / 128.0f, 0.0f, 0.0f, 1.0f));
}

__kernel void deblock_ab_post(read_write image2d_t imgSrc, read_only image2d_t imgGuide) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (ss_outside(pos, ss_size_rw(imgSrc))) return;
    const float v = read_imagef(imgSrc, pos).x;
    const float g0 = fabs(v) / 128.0f;
    if (g0 > 0.0f) write_imagef(imgSrc, pos, (float4)(v * read_imagef(imgGuide, pos).x / g0, 0.0f, 0.0f, 1.0f));
}

inline float ss_lab_guide(float l, float a, float b) { return sqrt(a * a + b * b + 0.5f * (100.0f - l) * (100.0f - l)) / 160.0f; }

__kernel void deblock_lab_pre(read_only image2d_t imgL, read_only image2d_t imgA, read_only image2d_t imgB,
                              write_only image2d_t imgGuide) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (ss_outside(pos, ss_size_w(imgGuide))) return;
    const float g = ss_lab_guide(read_imagef(imgL, pos).x, read_imagef(imgA, pos).x, read_imagef(imgB, pos).x);
    write_imagef(imgGuide, pos, (float4)(g, 0.0f, 0.0f, 1.0f));
}

__kernel void deblock_lab_post(read_write image2d_t imgL, read_write image2d_t imgA, read_write image2d_t imgB,
                               read_only image2d_t imgGuide) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (ss_outside(pos, ss_size(imgGuide))) return;
    const float l = read_imagef(imgL, pos).x;
    const float a = read_imagef(imgA, pos).x;
    const float b = read_imagef(imgB, pos).x;
    const float g0 = ss_lab_guide(l, a, b);
    if (g0 > 0.0f) {
        const float q = read_imagef(imgGuide, pos).x / g0;
        write_imagef(imgL, pos, (float4)(100.0f + (l - 100.0f) * q, 0.0f, 0.0f, 1.0f));
        write_imagef(imgA, pos, (float4)(a * q, 0.0f, 0.0f, 1.0f));
        write_imagef(imgB, pos, (float4)(b * q, 0.0f, 0.0f, 1.0f));
    }
}

// Flare correction: R, G and B each through its own row of tabCorr (values on the 0..255 scale).
__kernel SS_WG(8) void pro_flare(read_write image2d_t imgY, read_only image2d_t imgUV, write_only image2d_t outUV,
                                 float levelR, float levelG, float levelB, read_only image2d_t tabCorr) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (ss_outside(pos, ss_size_rw(imgY))) return;
    const float y = 255.0f * read_imagef(imgY, pos).x;
    const float2 uv = 255.0f * zb_read_rg(imgUV, pos) - 128.0f;
    const float cr = uv.x;
    const float cb = uv.y;
    float r = y + 1.402f * cr;
    float g = y - 0.34414f * cb - 0.71414f * cr;
    float b = y + 1.772f * cb;
    r = read_imagef(tabCorr, samplerL, (float2)(r + 0.5f, levelR + 0.5f)).x;
    g = read_imagef(tabCorr, samplerL, (float2)(g + 0.5f, levelG + 0.5f)).x;
    b = read_imagef(tabCorr, samplerL, (float2)(b + 0.5f, levelB + 0.5f)).x;
    const float yo = 0.299f * r + 0.587f * g + 0.114f * b;
    const float cbo = -0.16874f * r - 0.33126f * g + 0.5f * b;
    const float cro = 0.5f * r - 0.41869f * g - 0.08131f * b;
    write_imagef(imgY, pos, (float4)(yo / 255.0f, 0.0f, 0.0f, 1.0f));
    zb_write_rg(outUV, pos, (float2)((cro + 128.0f) / 255.0f, (cbo + 128.0f) / 255.0f));
}
