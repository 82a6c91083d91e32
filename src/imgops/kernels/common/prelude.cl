// Common prelude, placed in front of every program of this folder when the library is built
// (the program's own lines start again at 1 after it).
//
// Precision: zb_half is half where the device has cl_khr_fp16 and float elsewhere. A result
// that is defined in half precision is rounded with zb_round_half, so both agree.
//
// Two-channel images (interleaved chroma): the host makes a CL_RG image where the device has
// one, else a CL_R image twice as wide (and then builds with -DZB_RG_AS_R). Kernels touch such
// images only through the zb_*_rg helpers, whose coordinates count pixel pairs.

#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#define ZB_HAVE_FP16 1
typedef half zb_half;
typedef half2 zb_half2;
typedef half4 zb_half4;
#else
typedef float zb_half;
typedef float2 zb_half2;
typedef float4 zb_half4;
#endif

// v rounded to the nearest half-precision value (ties to even), as a float.
inline float zb_round_half(float v) {
    ushort bits;
    vstore_half(v, 0, (__private half*)&bits);
    return vload_half(0, (__private half*)&bits);
}

#define ZB_SAMPLER_NEAREST (CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST)
#define ZB_SAMPLER_LINEAR (CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_LINEAR)

#ifdef ZB_RG_AS_R
#define ZB_RG_COLUMNS 2
#else
#define ZB_RG_COLUMNS 1
#endif

// Size of a two-channel image in pixel pairs.
inline int2 zb_rg_size(read_only image2d_t img) {
    return (int2)(get_image_width(img) / ZB_RG_COLUMNS, get_image_height(img));
}
inline int2 zb_rg_size_w(write_only image2d_t img) {
    return (int2)(get_image_width(img) / ZB_RG_COLUMNS, get_image_height(img));
}
inline int2 zb_rg_size_rw(read_write image2d_t img) {
    return (int2)(get_image_width(img) / ZB_RG_COLUMNS, get_image_height(img));
}

// The pair at pos; positions outside the image take the nearest edge pair.
inline float2 zb_read_rg(read_only image2d_t img, int2 pos) {
    const int2 size = zb_rg_size(img);
    pos = clamp(pos, (int2)(0, 0), size - 1);
#ifdef ZB_RG_AS_R
    return (float2)(read_imagef(img, ZB_SAMPLER_NEAREST, (int2)(2 * pos.x, pos.y)).x,
                    read_imagef(img, ZB_SAMPLER_NEAREST, (int2)(2 * pos.x + 1, pos.y)).x);
#else
    return read_imagef(img, ZB_SAMPLER_NEAREST, pos).xy;
#endif
}

inline float2 zb_read_rg_rw(read_write image2d_t img, int2 pos) {
    const int2 size = zb_rg_size_rw(img);
    pos = clamp(pos, (int2)(0, 0), size - 1);
#ifdef ZB_RG_AS_R
    return (float2)(read_imagef(img, (int2)(2 * pos.x, pos.y)).x, read_imagef(img, (int2)(2 * pos.x + 1, pos.y)).x);
#else
    return read_imagef(img, pos).xy;
#endif
}

// Writes the pair at pos (inside the image).
inline void zb_write_rg(write_only image2d_t img, int2 pos, float2 v) {
#ifdef ZB_RG_AS_R
    write_imagef(img, (int2)(2 * pos.x, pos.y), (float4)(v.x, 0.0f, 0.0f, 1.0f));
    write_imagef(img, (int2)(2 * pos.x + 1, pos.y), (float4)(v.y, 0.0f, 0.0f, 1.0f));
#else
    write_imagef(img, pos, (float4)(v.x, v.y, 0.0f, 1.0f));
#endif
}

inline void zb_write_rg_rw(read_write image2d_t img, int2 pos, float2 v) {
#ifdef ZB_RG_AS_R
    write_imagef(img, (int2)(2 * pos.x, pos.y), (float4)(v.x, 0.0f, 0.0f, 1.0f));
    write_imagef(img, (int2)(2 * pos.x + 1, pos.y), (float4)(v.y, 0.0f, 0.0f, 1.0f));
#else
    write_imagef(img, pos, (float4)(v.x, v.y, 0.0f, 1.0f));
#endif
}

// Bilinear sample at pos in pair units, pair centres at +0.5, edges clamped: the linear filter
// of OpenCL images.
inline float2 zb_sample_rg_bilinear(read_only image2d_t img, float2 pos) {
#ifdef ZB_RG_AS_R
    const float2 p = pos - 0.5f;
    const float2 base = floor(p);
    const float2 f = p - base;
    const int2 i0 = convert_int2(base);
    const float2 t00 = zb_read_rg(img, i0);
    const float2 t10 = zb_read_rg(img, i0 + (int2)(1, 0));
    const float2 t01 = zb_read_rg(img, i0 + (int2)(0, 1));
    const float2 t11 = zb_read_rg(img, i0 + (int2)(1, 1));
    return (1.0f - f.x) * (1.0f - f.y) * t00 + f.x * (1.0f - f.y) * t10 + (1.0f - f.x) * f.y * t01 +
           f.x * f.y * t11;
#else
    return read_imagef(img, ZB_SAMPLER_LINEAR, pos).xy;
#endif
}
