// The block kernels of the warp spans with NEON masked off and on: the same bytes for every span
// width (below one block, whole blocks, blocks with a tail), stride and map, and for whole mesh
// warps of every format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "facebeauty/vwarp.h"
#include "fb_test_util.h"
#include "fb_tight_image.h"

namespace {

using fbt::TightImage;

// An affine source map through the coefficients of the destination triangle (0, 0), (1000, 0),
// (0, 1000): u = x / 1000, v = y / 1000, so the source triangle holds the map's images of those
// three points.
struct Map {
    const char* name;
    float ox, oy;      // source position of destination (0, 0)
    float xx, xy;      // source step per destination column
    float yx, yy;      // source step per destination row
};

struct Span {
    float coef[6];
    float tri[6];
};

Span spanOf(const Map& m) {
    Span s = {{1.0f / 1000, 0, 0, 0, 1.0f / 1000, 0}, {}};
    s.tri[0] = m.ox;
    s.tri[1] = m.oy;
    s.tri[2] = m.ox + 1000 * m.xx;
    s.tri[3] = m.oy + 1000 * m.xy;
    s.tri[4] = m.ox + 1000 * m.yx;
    s.tri[5] = m.oy + 1000 * m.yy;
    return s;
}

const Map kMaps[] = {
    {"shrink-rotate", 4.3f, 3.7f, 0.61f, 0.21f, -0.2f, 0.6f},
    {"enlarge", 2.2f, 5.1f, 0.43f, 0.05f, 0.07f, 0.45f},
    {"mirror", 180.6f, 6.2f, -0.83f, 0.11f, 0.0f, 0.9f},
    {"integer", 3.0f, 4.0f, 1.0f, 0.0f, 0.0f, 1.0f},
};

enum Kernel { kGray, kQuad, kNv };

const char* kernelName(Kernel k) { return k == kGray ? "gray" : (k == kQuad ? "4ch" : "nv"); }

void drawSpan(Kernel k, int32_t y, int32_t xl, int32_t xr, const Span& s, TightImage& src, TightImage& dst) {
    const int32_t w = static_cast<int32_t>(src.v.width), h = static_cast<int32_t>(src.v.height);
    switch (k) {
        case kGray:
            WarpSect_line_gray_neon(y, xl, xr, s.coef, s.tri, src.v.data[0], src.v.stride[0], dst.v.data[0],
                                    dst.v.stride[0], w, h, 1);
            break;
        case kQuad:
            WarpSect_line_4ch_neon(y, xl, xr, s.coef, s.tri, src.v.data[0], src.v.stride[0], dst.v.data[0],
                                   dst.v.stride[0], w, h, 4);
            break;
        case kNv:
            WarpSect_line_nv_neon(y, xl, xr, s.coef, s.tri, src.get(), dst.get());
            break;
    }
}

TEST(VWarpNeon, SpanBlocksEqualTheScalarBlocks) {
    // Widths around the eight-column (gray, chroma) and four-pixel blocks: below one block, one
    // block, blocks with every tail length, many blocks.
    const int32_t widths[] = {1, 3, 6, 7, 10, 11, 12, 13, 17, 18, 19, 20, 25, 26, 27, 34, 63, 64, 65, 127, 128, 129};
    const int32_t pads[] = {0, 3};
    const uint32_t formats[] = {kVIFormatGray, kVIFormatB8G8R8A8, kVIFormatNV21};
    int64_t blockDiffers = 0;
    for (uint32_t f : formats) {
        const Kernel k = f == kVIFormatGray ? kGray : (f == kVIFormatB8G8R8A8 ? kQuad : kNv);
        for (int32_t pad : pads) {
            TightImage src(f, 196, 150, pad);
            src.fill(11 + pad);
            for (const Map& m : kMaps) {
                const Span s = spanOf(m);
                for (int32_t width : widths) {
                    // Odd and even rows: the chroma of the NV spans is written on odd rows only.
                    for (int32_t y : {5, 8, 9}) {
                        const int32_t xl = 2 + (y & 1), xr = xl + width - 1;
                        const std::string shape = std::string(kernelName(k)) + " " + m.name + " width " +
                                                  std::to_string(width) + " row " + std::to_string(y) + " pad " +
                                                  std::to_string(pad);
                        TightImage a(f, 136, 12, pad), b(f, 136, 12, pad);
                        a.fill(7);
                        b.fill(7);
                        {
                            fbt::ScalarOnly scalar;
                            drawSpan(k, y, xl, xr, s, src, a);
                        }
                        drawSpan(k, y, xl, xr, s, src, b);
                        ASSERT_EQ(a.planes, b.planes) << shape;
                        if (k != kQuad && width >= 12) {
                            // The fixed-point blocks must really have run: they differ from the
                            // single-precision span somewhere on a random picture.
                            TightImage c(f, 136, 12, pad);
                            c.fill(7);
                            if (k == kGray) {
                                WarpSect_line(y, xl, xr, s.coef, s.tri, src.v.data[0], src.v.stride[0], c.v.data[0],
                                              c.v.stride[0], 196, 150, 1);
                            } else {
                                WarpSect_line_nv(y, xl, xr, s.coef, s.tri, src.get(), c.get());
                            }
                            if (c.planes != b.planes) ++blockDiffers;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(blockDiffers, 100);
}

// A grid over the image with interior points moved by a smooth field.
struct Mesh {
    std::vector<int32_t> src, dst, tris;
    int64_t points() const { return static_cast<int64_t>(src.size() / 2); }
    int64_t count() const { return static_cast<int64_t>(tris.size() / 3); }
};

Mesh warpedGrid(int32_t w, int32_t h, int32_t cols, int32_t rows, double amount) {
    Mesh m;
    for (int32_t j = 0; j <= rows; ++j) {
        for (int32_t i = 0; i <= cols; ++i) {
            const int32_t x = i * (w - 1) / cols, y = j * (h - 1) / rows;
            const bool edge = i == 0 || j == 0 || i == cols || j == rows;
            m.src.insert(m.src.end(), {x, y});
            m.dst.push_back(edge ? x : x + static_cast<int32_t>(std::lround(amount * std::sin(0.9 * i + 0.4 * j))));
            m.dst.push_back(edge ? y : y + static_cast<int32_t>(std::lround(amount * std::cos(0.7 * i - 0.5 * j))));
        }
    }
    for (int32_t j = 0; j < rows; ++j) {
        for (int32_t i = 0; i < cols; ++i) {
            const int32_t a = j * (cols + 1) + i, b = a + 1, c = a + cols + 1, d = c + 1;
            m.tris.insert(m.tris.end(), {a, b, d, a, d, c});
        }
    }
    return m;
}

TEST(VWarpNeon, MeshWarpsEqualTheScalarPass) {
    struct Case {
        uint32_t format;
        int32_t w, h, pad, cols, rows;
        double amount;
    };
    const Case cases[] = {
        {kVIFormatGray, 123, 91, 0, 5, 4, 6},       {kVIFormatGray, 200, 64, 5, 3, 2, 9},
        {kVIFormatB8G8R8A8, 123, 91, 0, 5, 4, 6},   {kVIFormatB8G8R8A8, 97, 130, 8, 3, 5, 8},
        {kVIFormatNV21, 122, 90, 0, 5, 4, 6},       {kVIFormatNV12, 160, 72, 6, 4, 3, 7},
        {kVIFormatYV12, 122, 90, 0, 5, 4, 6},       {kVIFormatB8G8R8, 64, 48, 1, 3, 3, 4},
    };
    for (const Case& c : cases) {
        const std::string shape =
            std::to_string(c.format) + " " + fbt::shape(c.w, c.h) + " pad " + std::to_string(c.pad);
        const Mesh m = warpedGrid(c.w, c.h, c.cols, c.rows, c.amount);
        TightImage src(c.format, c.w, c.h, c.pad), a(c.format, c.w, c.h, c.pad), b(c.format, c.w, c.h, c.pad);
        src.fill(21);
        a.fill(3);
        b.fill(3);
        {
            fbt::ScalarOnly scalar;
            ASSERT_EQ(WarpInTriSeries_SingleThread(nullptr, m.src.data(), m.dst.data(), m.tris.data(), m.count(),
                                                   src.get(), a.get()),
                      0)
                << shape;
        }
        ASSERT_EQ(WarpInTriSeries_SingleThread(nullptr, m.src.data(), m.dst.data(), m.tris.data(), m.count(),
                                               src.get(), b.get()),
                  0)
            << shape;
        EXPECT_EQ(a.planes, b.planes) << shape;
    }
}

TEST(VWarpNeon, CreatedMaskWarpEqualsTheScalarPass) {
    fbt::Mask src(150, 110);
    ASSERT_EQ(src.rc, 0);
    fbt::fillRandom(src.get(), 9);
    Mesh m = warpedGrid(150, 110, 5, 4, 7);
    // Enlarged onto a bigger box, as the template warps do.
    for (size_t i = 0; i < m.dst.size(); ++i) m.dst[i] = m.dst[i] * 3 / 2 + 11;
    std::vector<uint8_t> out[2];
    for (int pass = 0; pass < 2; ++pass) {
        VMask result{};
        int32_t origin[2];
        int rc;
        if (pass == 0) {
            fbt::ScalarOnly scalar;
            rc = CreateWarpedMaskByTriSeries(nullptr, nullptr, m.src.data(), m.dst.data(), m.points(), m.tris.data(),
                                             m.count(), src.get(), 0, &result, origin);
        } else {
            rc = CreateWarpedMaskByTriSeries(nullptr, nullptr, m.src.data(), m.dst.data(), m.points(), m.tris.data(),
                                             m.count(), src.get(), 0, &result, origin);
        }
        out[pass] = fbt::samples(result);
        VMaskFree(nullptr, &result);
        ASSERT_EQ(rc, 0);
    }
    EXPECT_EQ(out[0], out[1]);
}

}  // namespace
