// Detail transfer: the high frequencies of src (src minus its low-resolution version) added to
// dst where the mask allows, on normalised planes.

inline void zb_add_detail(read_only image2d_t src, float4 lowRes, read_only image2d_t mask, read_only image2d_t dst,
                          write_only image2d_t dstOut, int2 pos) {
    const zb_half4 s = zb_to_half4(read_imagef(src, ZB_SAMPLER_NEAREST, pos));
    const zb_half4 low = zb_to_half4(lowRes);
    const zb_half4 d = zb_to_half4(read_imagef(dst, ZB_SAMPLER_NEAREST, pos));
    const zb_half4 m = zb_to_half4(convert_float4(read_imageui(mask, ZB_SAMPLER_NEAREST, pos))) / ZB_H(255.0f);
    write_imagef(dstOut, pos, clamp(convert_float4(d + m * (s - low)), 0.0f, 1.0f));
}

// The low-resolution version sampled bilinearly from the resized image.
__kernel void addDetail(read_only image2d_t src, read_only image2d_t resized, read_only image2d_t mask,
                        read_only image2d_t dst, write_only image2d_t dstOut, float factorX, float factorY) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (!zb_inside_w(dstOut, pos)) return;
    const float2 at = (float2)(((float)pos.x + 0.5f) * factorX, ((float)pos.y + 0.5f) * factorY);
    zb_add_detail(src, read_imagef(resized, ZB_SAMPLER_LINEAR, at), mask, dst, dstOut, pos);
}

// The low-resolution version already resized back to full size.
__kernel void addDetailLanczos(read_only image2d_t src, read_only image2d_t reresized, read_only image2d_t mask,
                               read_only image2d_t dst, write_only image2d_t dstOut) {
    const int2 pos = (int2)(get_global_id(0), get_global_id(1));
    if (!zb_inside_w(dstOut, pos)) return;
    zb_add_detail(src, read_imagef(reresized, ZB_SAMPLER_NEAREST, pos), mask, dst, dstOut, pos);
}
