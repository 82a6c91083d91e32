// Small kernels of the runtime tests.

__kernel void fill_value(__global int* out, int value, int count) {
    const int i = (int)(get_global_id(1) * get_global_size(0) + get_global_id(0));
    if (i < count) out[i] = value;
}

// The launched sizes, as the runtime rounded them.
__kernel void global_size(__global int* out) {
    if (get_global_id(0) == 0 && get_global_id(1) == 0) {
        out[0] = (int)get_global_size(0);
        out[1] = (int)get_global_size(1);
        out[2] = (int)get_local_size(0);
        out[3] = (int)get_local_size(1);
    }
}

__kernel void ion_invert(read_only image2d_t src, write_only image2d_t dst) {
    const int2 p = (int2)(get_global_id(0), get_global_id(1));
    if (p.x >= get_image_width(dst) || p.y >= get_image_height(dst)) return;
    const uint v = read_imageui(src, ZB_SAMPLER_NEAREST, p).x;
    write_imageui(dst, p, (uint4)(255u - v, 0u, 0u, 0u));
}
