// Common prelude, placed in front of every OpenCL program of the library when the library is built
// (the program's own lines start again at 1 after it).
//
// Precision: zb_half is half where the device has cl_khr_fp16 and float elsewhere. A result
// that is defined in half precision is rounded with zb_round_half, so both agree.
//
// Two-channel images (interleaved chroma): the host makes a CL_RG image where the device has
// one, else a CL_R image twice as wide (and then builds with -DZB_RG_AS_R). Kernels touch such
// images only through the zb_*_rg helpers, whose coordinates count pixel pairs. The helpers
// read with read_imagef, so they serve 8-bit normalised and float images alike.

#ifdef cl_khr_fp16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#define ZB_HAVE_FP16 1
typedef half zb_half;
typedef half2 zb_half2;
typedef half4 zb_half4;
#define zb_to_half2(v) convert_half2(v)
#define zb_to_half4(v) convert_half4(v)
#else
typedef float zb_half;
typedef float2 zb_half2;
typedef float4 zb_half4;
#define zb_to_half2(v) (v)
#define zb_to_half4(v) (v)
#endif
// A constant in the precision type (a plain literal would turn half arithmetic into float).
#define ZB_H(v) ((zb_half)(v))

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

// The same at a normalised position (0..1 across the image), as a normalised linear sampler.
inline float2 zb_sample_rg_bilinear_norm(read_only image2d_t img, float2 norm) {
    return zb_sample_rg_bilinear(img, norm * convert_float2(zb_rg_size(img)));
}

// Whether pos lies inside a two-channel image written by the kernel.
inline bool zb_rg_inside_w(write_only image2d_t img, int2 pos) {
    const int2 size = zb_rg_size_w(img);
    return pos.x >= 0 && pos.y >= 0 && pos.x < size.x && pos.y < size.y;
}

// Packed 8-bit images: one CL_UNSIGNED_INT8 channel, three entries per RGB pixel (one for masks).
inline int zb_rgb_width(read_only image2d_t img) { return get_image_width(img) / 3; }
inline int zb_rgb_width_w(write_only image2d_t img) { return get_image_width(img) / 3; }

inline uint zb_read_u8(read_only image2d_t img, int2 pos) {
    return read_imageui(img, ZB_SAMPLER_NEAREST, pos).x;
}

inline void zb_write_u8(write_only image2d_t img, int2 pos, uint v) {
    write_imageui(img, pos, (uint4)(min(v, 255u), 0u, 0u, 0u));
}

// The three channels of RGB pixel (x, y).
inline uint3 zb_read_rgb(read_only image2d_t img, int x, int y) {
    return (uint3)(zb_read_u8(img, (int2)(3 * x, y)), zb_read_u8(img, (int2)(3 * x + 1, y)),
                   zb_read_u8(img, (int2)(3 * x + 2, y)));
}

// Writes pixel (x, y), each channel saturated at 255.
inline void zb_write_rgb(write_only image2d_t img, int x, int y, uint3 v) {
    zb_write_u8(img, (int2)(3 * x, y), v.x);
    zb_write_u8(img, (int2)(3 * x + 1, y), v.y);
    zb_write_u8(img, (int2)(3 * x + 2, y), v.z);
}

// float to 0..255, truncated toward zero after saturation.
inline uint3 zb_trunc_u8(float3 v) { return convert_uint3(clamp(v, 0.0f, 255.0f)); }

// One-channel normalised plane (luma, gray).
inline float zb_read_unorm(read_only image2d_t img, int2 pos) {
    return read_imagef(img, ZB_SAMPLER_NEAREST, pos).x;
}

inline void zb_write_unorm(write_only image2d_t img, int2 pos, float v) {
    write_imagef(img, pos, (float4)(v, 0.0f, 0.0f, 1.0f));
}

inline bool zb_inside_w(write_only image2d_t img, int2 pos) {
    return pos.x >= 0 && pos.y >= 0 && pos.x < get_image_width(img) && pos.y < get_image_height(img);
}
