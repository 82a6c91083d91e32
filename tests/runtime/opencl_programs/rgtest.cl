// The prelude's two-channel and half-precision helpers.

__kernel void rg_swap(read_only image2d_t src, write_only image2d_t dst) {
    const int2 p = (int2)(get_global_id(0), get_global_id(1));
    const int2 size = zb_rg_size_w(dst);
    if (p.x >= size.x || p.y >= size.y) return;
    zb_write_rg(dst, p, zb_read_rg(src, p).yx);
}

__kernel void rg_sample(read_only image2d_t src, __global float* out, int outW, int outH, float scaleX,
                        float scaleY, float offset) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= outW || y >= outH) return;
    const float2 v = zb_sample_rg_bilinear(src, (float2)((x + 0.5f) * scaleX + offset, (y + 0.5f) * scaleY + offset));
    out[(y * outW + x) * 2] = v.x;
    out[(y * outW + x) * 2 + 1] = v.y;
}

__kernel void round_half(__global const float* in, __global float* out) {
    const int i = get_global_id(0);
    out[i] = zb_round_half(in[i]);
}
