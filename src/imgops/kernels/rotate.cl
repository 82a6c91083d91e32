// Rotations by quarter turns into a place of a larger destination.
//
// (outW, outH) is the rotated size; output pixel (x, y) goes to (x + dstOffsetX, y + dstOffsetY).
// "_90" turns a quarter clockwise (the source's top-left lands at the output's top-right),
// "_270" a quarter counter-clockwise, "_180" half a turn. For quarter turns the source is outH
// wide and outW high, which gives the size a kernel is not passed. 4:2:0 chroma moves at even
// output positions only, to the halved write position.

inline void zb_rotate_luma(read_only image2d_t src, write_only image2d_t dst, int2 from, int2 to) {
    if (zb_inside_w(dst, to)) zb_write_unorm(dst, to, zb_read_unorm(src, from));
}

inline void zb_rotate_chroma(read_only image2d_t src, write_only image2d_t dst, int2 from, int2 to) {
    if (zb_rg_inside_w(dst, to)) zb_write_rg(dst, to, zb_read_rg(src, from));
}

__kernel void rotate_yuv_90(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dstY,
                            write_only image2d_t dstUV, int outW, int dstOffsetX, int dstOffsetY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= outW || y >= get_image_width(srcY)) return;
    const int2 to = (int2)(x + dstOffsetX, y + dstOffsetY);
    zb_rotate_luma(srcY, dstY, (int2)(y, outW - 1 - x), to);
    if ((x & 1) || (y & 1)) return;
    zb_rotate_chroma(srcUV, dstUV, (int2)(y / 2, (outW - 1 - x) / 2), to / 2);
}

__kernel void rotate_yuv_180(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dstY,
                             write_only image2d_t dstUV, int outW, int outH, int dstOffsetX, int dstOffsetY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= outW || y >= outH) return;
    const int2 to = (int2)(x + dstOffsetX, y + dstOffsetY);
    zb_rotate_luma(srcY, dstY, (int2)(outW - 1 - x, outH - 1 - y), to);
    if ((x & 1) || (y & 1)) return;
    zb_rotate_chroma(srcUV, dstUV, (int2)((outW - 1 - x) / 2, (outH - 1 - y) / 2), to / 2);
}

__kernel void rotate_yuv_270(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dstY,
                             write_only image2d_t dstUV, int outH, int dstOffsetX, int dstOffsetY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= get_image_height(srcY) || y >= outH) return;
    const int2 to = (int2)(x + dstOffsetX, y + dstOffsetY);
    zb_rotate_luma(srcY, dstY, (int2)(outH - 1 - y, x), to);
    if ((x & 1) || (y & 1)) return;
    zb_rotate_chroma(srcUV, dstUV, (int2)((outH - 1 - y) / 2, x / 2), to / 2);
}

// 4:4:4 chroma moves with every pixel.
__kernel void rotate_yuv444_90(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dstY,
                               write_only image2d_t dstUV, int outW, int dstOffsetX, int dstOffsetY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= outW || y >= get_image_width(srcY)) return;
    const int2 from = (int2)(y, outW - 1 - x);
    const int2 to = (int2)(x + dstOffsetX, y + dstOffsetY);
    zb_rotate_luma(srcY, dstY, from, to);
    zb_rotate_chroma(srcUV, dstUV, from, to);
}

__kernel void rotate_yuv444_180(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dstY,
                                write_only image2d_t dstUV, int outW, int outH, int dstOffsetX, int dstOffsetY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= outW || y >= outH) return;
    const int2 from = (int2)(outW - 1 - x, outH - 1 - y);
    const int2 to = (int2)(x + dstOffsetX, y + dstOffsetY);
    zb_rotate_luma(srcY, dstY, from, to);
    zb_rotate_chroma(srcUV, dstUV, from, to);
}

__kernel void rotate_yuv444_270(read_only image2d_t srcY, read_only image2d_t srcUV, write_only image2d_t dstY,
                                write_only image2d_t dstUV, int outH, int dstOffsetX, int dstOffsetY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= get_image_height(srcY) || y >= outH) return;
    const int2 from = (int2)(outH - 1 - y, x);
    const int2 to = (int2)(x + dstOffsetX, y + dstOffsetY);
    zb_rotate_luma(srcY, dstY, from, to);
    zb_rotate_chroma(srcUV, dstUV, from, to);
}

__kernel void rotate_gray_90(read_only image2d_t src, write_only image2d_t dst, int outW, int dstOffsetX,
                             int dstOffsetY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= outW || y >= get_image_width(src)) return;
    zb_rotate_luma(src, dst, (int2)(y, outW - 1 - x), (int2)(x + dstOffsetX, y + dstOffsetY));
}

__kernel void rotate_gray_180(read_only image2d_t src, write_only image2d_t dst, int outW, int outH, int dstOffsetX,
                              int dstOffsetY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= outW || y >= outH) return;
    zb_rotate_luma(src, dst, (int2)(outW - 1 - x, outH - 1 - y), (int2)(x + dstOffsetX, y + dstOffsetY));
}

__kernel void rotate_gray_270(read_only image2d_t src, write_only image2d_t dst, int outH, int dstOffsetX,
                              int dstOffsetY) {
    const int x = get_global_id(0);
    const int y = get_global_id(1);
    if (x >= get_image_height(src) || y >= outH) return;
    zb_rotate_luma(src, dst, (int2)(outH - 1 - y, x), (int2)(x + dstOffsetX, y + dstOffsetY));
}
