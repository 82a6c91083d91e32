// Triangle-mesh warps against a direct per-pixel reference, the four-task split against the
// single-thread pass, the raster rules, the list filters and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "facebeauty/vseams.h"
#include "facebeauty/vwarp.h"
#include "fb_test_util.h"

namespace {

using fbt::Img;

// A smooth picture, so that the 7-bit weights of the block paths stay within a level or two.
void fillSmooth(VImage* v) {
    for (int p = 0; p < 4 && v->data[p] != nullptr; ++p) {
        for (int32_t y = 0; y < fbt::planeRows(*v, p); ++y) {
            uint8_t* r = v->data[p] + static_cast<int64_t>(y) * v->stride[p];
            for (int32_t x = 0; x < fbt::rowBytes(*v, p); ++x) {
                const double f = 128 + 90 * sin(0.11 * x + 0.7 * p) * cos(0.09 * y - 0.3 * p) + 0.2 * x - 0.1 * y;
                r[x] = static_cast<uint8_t>(std::max(0.0, std::min(255.0, f)));
            }
        }
    }
}

struct Mesh {
    std::vector<int32_t> src, dst, tris;
    int64_t points() const { return static_cast<int64_t>(src.size() / 2); }
    int64_t count() const { return static_cast<int64_t>(tris.size() / 3); }
};

// A (cols + 1) x (rows + 1) grid over the image; destination points moved inward by a smooth field.
Mesh gridMesh(int32_t w, int32_t h, int32_t cols, int32_t rows) {
    Mesh m;
    for (int32_t j = 0; j <= rows; ++j) {
        for (int32_t i = 0; i <= cols; ++i) {
            const int32_t x = i * (w - 1) / cols, y = j * (h - 1) / rows;
            m.src.push_back(x);
            m.src.push_back(y);
            const bool edge = i == 0 || j == 0 || i == cols || j == rows;
            m.dst.push_back(edge ? x : x + ((i * 7 + j * 3) % 5) - 2);
            m.dst.push_back(edge ? y : y + ((i * 5 + j * 11) % 5) - 2);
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

struct Ref {
    bool inside;
    double sx, sy;
};

// The affine map of the triangle that holds (x, y) at least margin pixels from its edges.
Ref refMap(const Mesh& m, double x, double y, double margin) {
    for (int64_t t = 0; t < m.count(); ++t) {
        const int32_t* v = &m.tris[3 * t];
        double X[3], Y[3];
        for (int k = 0; k < 3; ++k) {
            X[k] = m.dst[2 * v[k]];
            Y[k] = m.dst[2 * v[k] + 1];
        }
        const double D = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
        const double u = ((x - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (y - Y[0])) / D;
        const double w = ((X[1] - X[0]) * (y - Y[0]) - (x - X[0]) * (Y[1] - Y[0])) / D;
        const double b0 = 1 - u - w;
        // Distance to each edge: barycentric coordinate times the altitude.
        auto alt = [&](int a, int b) { return std::fabs(D) / std::hypot(X[b] - X[a], Y[b] - Y[a]); };
        if (u * alt(0, 2) >= margin && w * alt(0, 1) >= margin && b0 * alt(1, 2) >= margin) {
            double sx = 0, sy = 0;
            const double wt[3] = {b0, u, w};
            for (int k = 0; k < 3; ++k) {
                sx += wt[k] * m.src[2 * v[k]];
                sy += wt[k] * m.src[2 * v[k] + 1];
            }
            return {true, sx, sy};
        }
    }
    return {false, 0, 0};
}

double bilinearRef(const uint8_t* p, int32_t stride, int32_t w, int32_t h, int32_t bpp, int32_t ch, double sx,
                   double sy) {
    const int32_t ix = static_cast<int32_t>(sx), iy = static_cast<int32_t>(sy);
    const int32_t ix1 = std::min(ix + 1, w - 1), iy1 = std::min(iy + 1, h - 1);
    const double fx = sx - ix, fy = sy - iy;
    auto at = [&](int32_t x, int32_t y) { return static_cast<double>(p[static_cast<int64_t>(y) * stride + x * bpp + ch]); };
    return (at(ix, iy) * (1 - fx) + at(ix1, iy) * fx) * (1 - fy) + (at(ix, iy1) * (1 - fx) + at(ix1, iy1) * fx) * fy;
}

struct PlaneSpec {
    int plane;
    int32_t bpp;   // interleaved bytes per sample
    int32_t div;   // subsampling
};

std::vector<PlaneSpec> planesOf(uint32_t f) {
    switch (f) {
        case kVIFormatGray:
            return {{0, 1, 1}};
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            return {{0, 3, 1}};
        case kVIFormatB8G8R8A8:
            return {{0, 4, 1}};
        case kVIFormatNV21:
        case kVIFormatNV12:
            return {{0, 1, 1}, {1, 2, 2}};
        case kVIFormatYV12:
            return {{0, 1, 1}, {1, 1, 2}, {2, 1, 2}};
        default:
            return {};
    }
}

TEST(VWarp, MeshWarpMatchesDirectPerPixelReference) {
    const uint32_t formats[] = {kVIFormatGray, kVIFormatB8G8R8, kVIFormatR8G8B8, kVIFormatB8G8R8A8,
                                kVIFormatNV21, kVIFormatNV12, kVIFormatYV12};
    const int32_t W = 96, H = 72;
    const Mesh m = gridMesh(W, H, 4, 3);
    for (uint32_t f : formats) {
        SCOPED_TRACE(f);
        Img src(W, H, f), out(W, H, f);
        ASSERT_EQ(src.rc, 0);
        ASSERT_EQ(out.rc, 0);
        fillSmooth(src.get());
        for (const PlaneSpec& ps : planesOf(f)) {
            for (int32_t y = 0; y < H / ps.div; ++y) memset(out->data[ps.plane] + y * out->stride[ps.plane], 7, (W / ps.div) * ps.bpp);
        }
        ASSERT_EQ(WarpInTriSeries_SingleThread(nullptr, m.src.data(), m.dst.data(), m.tris.data(), m.count(), src.get(),
                                               out.get()),
                  0);
        for (const PlaneSpec& ps : planesOf(f)) {
            const int32_t pw = W / ps.div, ph = H / ps.div;
            int64_t compared = 0;
            int32_t worst = 0;
            for (int32_t y = 0; y < ph; ++y) {
                for (int32_t x = 0; x < pw; ++x) {
                    // A chroma sample is drawn from its luma pixel (2x, 2y).
                    const Ref r = refMap(m, x * ps.div, y * ps.div, 2.0);
                    if (!r.inside) continue;
                    const double sx = r.sx / ps.div, sy = r.sy / ps.div;
                    if (sx >= pw - 1 || sy >= ph - 1) continue;
                    for (int32_t ch = 0; ch < ps.bpp; ++ch) {
                        const double want = bilinearRef(src->data[ps.plane], src->stride[ps.plane], pw, ph, ps.bpp, ch, sx, sy);
                        const int32_t got = out->data[ps.plane][static_cast<int64_t>(y) * out->stride[ps.plane] + x * ps.bpp + ch];
                        worst = std::max(worst, static_cast<int32_t>(std::fabs(got - want) + 0.999));
                        ++compared;
                    }
                }
            }
            EXPECT_GT(compared, pw * ph * ps.bpp / 3) << "plane " << ps.plane;
            // 7-bit weights on Q12 positions; the interleaved chroma pairs vary twice as fast.
            EXPECT_LE(worst, ps.bpp == 2 ? 3 : 2) << "plane " << ps.plane;
        }
    }
}

// A list whose triangles overlap across the image: the grid, then large triangles over it and
// reversed copies of grid triangles, so many bytes are written by triangles far apart in the list.
Mesh overlappingMesh(int32_t w, int32_t h) {
    Mesh m = gridMesh(w, h, 8, 6);
    const int32_t base = static_cast<int32_t>(m.points());
    const int32_t extra[] = {3, 2, w - 9, h / 3, w / 4, h - 2, 1, h - 3, w - 2, 4, w / 2, h / 2 + 5};
    for (size_t i = 0; i < 12; i += 2) {
        m.dst.push_back(extra[i]);
        m.dst.push_back(extra[i + 1]);
        m.src.push_back(w - 1 - extra[i]);
        m.src.push_back(extra[i + 1]);
    }
    m.tris.insert(m.tris.end(), {base, base + 1, base + 2, base + 3, base + 4, base + 5});
    const int64_t grid = m.count() - 2;
    for (int64_t t = grid - 1; t >= 0; t -= 5) m.tris.insert(m.tris.end(), {m.tris[3 * t + 2], m.tris[3 * t + 1], m.tris[3 * t]});
    return m;
}

// Every byte of every plane, edges and uncovered pixels included.
void expectSameImage(const VImage& one, const VImage& four) {
    ASSERT_EQ(fbt::samples(one), fbt::samples(four));
}

TEST(VWarp, FourTasksEqualOneThreadOverTheWholeImage) {
    moxThreadPool* pool = moxThreadPoolCreateDefault(nullptr, 4);
    ASSERT_NE(pool, nullptr);
    struct Case {
        int32_t w, h;
        bool overlap;
    };
    // An odd height (the formats without subsampled planes) leaves an unpaired last row.
    for (const Case& c : {Case{128, 96, false}, Case{128, 96, true}, Case{90, 67, true}, Case{64, 250, false}}) {
        const Mesh m = c.overlap ? overlappingMesh(c.w, c.h) : gridMesh(c.w, c.h, 8, 6);
        for (uint32_t f : {kVIFormatGray, kVIFormatNV21, kVIFormatNV12, kVIFormatB8G8R8A8, kVIFormatB8G8R8,
                           kVIFormatYV12}) {
            const bool subsampled = f == kVIFormatNV21 || f == kVIFormatNV12 || f == kVIFormatYV12;
            if (subsampled && c.h % 2 != 0) continue;
            // With the caller's pool, and with the pool the call makes for itself.
            for (moxThreadPool* p : {pool, static_cast<moxThreadPool*>(nullptr)}) {
                SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " overlap " << c.overlap << " format " << f);
                Img src(c.w, c.h, f), one(c.w, c.h, f), four(c.w, c.h, f);
                ASSERT_EQ(src.rc | one.rc | four.rc, 0);
                fillSmooth(src.get());
                fbt::fillRandom(one.get(), 3);
                fbt::fillRandom(four.get(), 3);
                ASSERT_EQ(WarpInTriSeries_SingleThread(nullptr, m.src.data(), m.dst.data(), m.tris.data(), m.count(),
                                                       src.get(), one.get()),
                          0);
                ASSERT_EQ(WarpInTriSeries_MultiThreads(nullptr, p, m.src.data(), m.dst.data(), m.points(),
                                                       m.tris.data(), m.count(), src.get(), four.get()),
                          0);
                expectSameImage(one.v, four.v);
            }
        }
    }
    moxThreadPoolDestroy(pool);
}

TEST(VWarp, FourTasksReportAFailingTaskInAnyRange) {
    const int32_t W = 64, H = 48;
    moxThreadPool* pool = moxThreadPoolCreateDefault(nullptr, 4);
    ASSERT_NE(pool, nullptr);
    for (int failAt : {0, 1, 2}) {
        SCOPED_TRACE(failAt);
        Mesh m = gridMesh(W, H, 4, 4);
        // A destination vertex that rounds outside the result fails its triangles: the first corner,
        // an inner point (triangles in the middle of the list), the last corner.
        const int32_t point = failAt == 0 ? 0 : failAt == 1 ? 12 : static_cast<int32_t>(m.points() - 1);
        m.dst[2 * point] = failAt == 2 ? W : -2;
        for (uint32_t f : {kVIFormatGray, kVIFormatNV21}) {
            Img src(W, H, f), one(W, H, f), four(W, H, f);
            fbt::fillRandom(src.get(), 5);
            fbt::fillRandom(one.get(), 6);
            fbt::fillRandom(four.get(), 6);
            EXPECT_EQ(WarpInTriSeries_SingleThread(nullptr, m.src.data(), m.dst.data(), m.tris.data(), m.count(),
                                                   src.get(), one.get()),
                      2);
            EXPECT_EQ(WarpInTriSeries_MultiThreads(nullptr, pool, m.src.data(), m.dst.data(), m.points(),
                                                   m.tris.data(), m.count(), src.get(), four.get()),
                      2);
            // The triangles before the failing one are drawn, the later ones are not, in every band.
            expectSameImage(one.v, four.v);
        }
    }
    Img src(W, H, kVIFormatGray);
    const Mesh m = gridMesh(W, H, 2, 2);
    EXPECT_EQ(WarpInTriSeries_MultiThreads(nullptr, pool, m.src.data(), m.dst.data(), m.points(), m.tris.data(),
                                           m.count(), src.get(), src.get()),
              -1);
    Img other(W, H, kVIFormatGray);
    EXPECT_EQ(WarpInTriSeries_MultiThreads(nullptr, pool, m.src.data(), m.dst.data(), m.points(), m.tris.data(), 0,
                                           src.get(), other.get()),
              -2);
    moxThreadPoolDestroy(pool);
}

// Rows drawn by one triangle in a 1-pixel-per-value picture of a constant source.
std::vector<std::vector<uint8_t>> drawOne(const float* dstTri, int32_t W, int32_t H, int* rc) {
    Img src(W, H, kVIFormatGray), out(W, H, kVIFormatGray);
    for (int32_t y = 0; y < H; ++y) memset(src->data[0] + y * src->stride[0], 200, W);
    for (int32_t y = 0; y < H; ++y) memset(out->data[0] + y * out->stride[0], 0, W);
    const float srcTri[6] = {1, 1, static_cast<float>(W - 3), 1, 1, static_cast<float>(H - 3)};
    *rc = WarpInTriangle(nullptr, srcTri, dstTri, src.get(), out.get());
    std::vector<std::vector<uint8_t>> rows(H);
    for (int32_t y = 0; y < H; ++y) rows[y].assign(out->data[0] + y * out->stride[0], out->data[0] + y * out->stride[0] + W);
    return rows;
}

bool rowTouched(const std::vector<uint8_t>& r) {
    for (uint8_t v : r) {
        if (v != 0) return true;
    }
    return false;
}

TEST(VWarp, RasterRulesOfOneTriangle) {
    int rc;
    {
        // All three vertices on one row have no area (D = 0): nothing is drawn.
        const float t[6] = {2, 5, 9, 5, 14, 5};
        auto rows = drawOne(t, 20, 10, &rc);
        EXPECT_EQ(rc, 0);
        for (auto& r : rows) EXPECT_FALSE(rowTouched(r));
    }
    {
        // Collinear but not on one row: nothing drawn, status 0.
        const float t[6] = {1, 1, 3, 3, 5, 5};
        auto rows = drawOne(t, 20, 10, &rc);
        EXPECT_EQ(rc, 0);
        for (auto& r : rows) EXPECT_FALSE(rowTouched(r));
    }
    {
        // Two lower vertices on one row: that bottom row stays undrawn.
        const float t[6] = {8, 1, 2, 7, 15, 7};
        auto rows = drawOne(t, 20, 10, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(rowTouched(rows[1]));
        EXPECT_TRUE(rowTouched(rows[6]));
        EXPECT_FALSE(rowTouched(rows[7]));
    }
    {
        // Two upper vertices on one row: the top row is drawn.
        const float t[6] = {2, 2, 15, 2, 8, 8};
        auto rows = drawOne(t, 20, 10, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(rowTouched(rows[2]));
        EXPECT_TRUE(rowTouched(rows[8]));
        EXPECT_FALSE(rowTouched(rows[1]));
    }
    {
        // A vertex at -0.4 rounds to column 0; one that rounds to the width is refused.
        const float ok[6] = {-0.4f, 1, 10, 1, 5, 8};
        drawOne(ok, 20, 10, &rc);
        EXPECT_EQ(rc, 0);
        const float bad[6] = {0, 1, 19.5f, 1, 5, 8};
        auto rows = drawOne(bad, 20, 10, &rc);
        EXPECT_EQ(rc, 2);
        for (auto& r : rows) EXPECT_FALSE(rowTouched(r));
    }
}

TEST(VWarp, FormatsAreCheckedAndYuvIsRefused) {
    const float t[6] = {1, 1, 10, 1, 1, 10};
    struct Case {
        uint32_t src, dst;
        int rc;
    };
    const Case cases[] = {
        {kVIFormatYUV, kVIFormatYUV, 2},
        {kVIFormatGray, kVIFormatNV21, 2},
        {kVIFormatR8G8B8A8, kVIFormatR8G8B8A8, 2},
        {kVIFormatNV21, kVIFormatNV21, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        Img a(16, 16, c.src), b(16, 16, c.dst);
        fbt::fillRandom(a.get(), 1);
        fbt::fillRandom(b.get(), 2);
        const auto before = fbt::samples(b.v);
        EXPECT_EQ(WarpInTriangle(nullptr, t, t, a.get(), b.get()), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(fbt::samples(b.v), before);
        }
    }
}

TEST(VWarp, NvRowOutsideTheResultIsNotWritten) {
    // The result sits in a buffer with a guard band right after its chroma plane.
    const int32_t W = 16, H = 8;
    std::vector<uint8_t> buf(W * H + W * H / 2 + 64, 0xAB);
    VImage r;
    memset(&r, 0, sizeof(r));
    r.format = kVIFormatNV21;
    r.width = W;
    r.height = H;
    r.data[0] = buf.data();
    r.data[1] = buf.data() + W * H;
    r.stride[0] = r.stride[1] = W;
    Img src(W, H, kVIFormatNV21);
    fbt::fillRandom(src.get(), 4);
    const float coef[6] = {1.0f / 15, 0, 0, 0, 1.0f / 7, 0};
    const float tri[6] = {0, 0, 15, 0, 0, 7};
    const std::vector<uint8_t> before = buf;
    for (int32_t y : {H, H + 1, -1}) WarpSect_line_nv(y, 0, 5, coef, tri, src.get(), &r);
    WarpSect_line_nv(2, 0, W, coef, tri, src.get(), &r);  // right end past the width
    EXPECT_EQ(buf, before);
    WarpSect_line_nv(2, 0, W - 1, coef, tri, src.get(), &r);
    EXPECT_NE(buf, before);
    for (size_t i = W * H + W * H / 2; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAB) << i;
}

TEST(VWarp, CreatedResultCoversTheDestinationBox) {
    // Destination x from 3 to 10, y from 5 to 12: origin (2, 4), 10 x 10.
    const std::vector<int32_t> src = {0, 0, 7, 0, 0, 7, 7, 7};
    const std::vector<int32_t> dst = {3, 5, 10, 5, 3, 12, 10, 12};
    const std::vector<int32_t> tris = {0, 1, 3, 0, 3, 2};
    Img s(8, 8, kVIFormatGray);
    for (int32_t y = 0; y < 8; ++y) memset(s->data[0] + y * s->stride[0], 120, 8);
    VImage out;
    memset(&out, 0, sizeof(out));
    int32_t origin[2] = {-9, -9};
    ASSERT_EQ(CreateWarpedImgByTriSeries(nullptr, nullptr, src.data(), dst.data(), 4, tris.data(), 2, s.get(), 33, &out,
                                         origin),
              0);
    EXPECT_EQ(origin[0], 2);
    EXPECT_EQ(origin[1], 4);
    EXPECT_EQ(out.width, 10u);
    EXPECT_EQ(out.height, 10u);
    // Gray results are filled too; the warped square lands at (1, 1)..(8, 8) of the box.
    EXPECT_EQ(fbt::px(out, 0, 0, 0), 33);
    EXPECT_EQ(fbt::px(out, 0, 9, 9), 33);
    EXPECT_EQ(fbt::px(out, 0, 4, 4), 120);
    VImgFree(nullptr, &out);

    // Without the origin the points are used as given: the far corners fall outside the 10 x 10
    // box and their triangles are refused.
    EXPECT_EQ(CreateWarpedImgByTriSeries(nullptr, nullptr, src.data(), dst.data(), 4, tris.data(), 2, s.get(), 33,
                                         &out, nullptr),
              2);
    EXPECT_EQ(out.width, 10u);
    VImgFree(nullptr, &out);
}

TEST(VWarp, ListFiltersAndEmptyLists) {
    const int32_t W = 16, H = 16;
    Img s(W, H, kVIFormatGray);
    for (int32_t y = 0; y < H; ++y) memset(s->data[0] + y * s->stride[0], 90, W);
    const std::vector<int32_t> pts = {0, 0, 15, 0, 0, 15, 15, 15};
    const std::vector<int32_t> flipped = {15, 0, 0, 0, 15, 15, 0, 15};  // mirrored
    const std::vector<int32_t> tris = {0, 1, 3, 0, 3, 2};
    struct Case {
        const char* name;
        const std::vector<int32_t>* dst;
        int64_t count;
        int rc;
        bool drawn;
    };
    const Case cases[] = {
        {"unmoved triangles are dropped", &pts, 2, 0, false},
        {"flipped triangles are dropped", &flipped, 2, 0, false},
        {"empty list", &pts, 0, -2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VImage out;
        memset(&out, 0, sizeof(out));
        EXPECT_EQ(CreateWarpedImgByTriSeries(nullptr, nullptr, pts.data(), c.dst->data(), 4, tris.data(), c.count,
                                             s.get(), 5, &out, nullptr),
                  c.rc);
        ASSERT_NE(out.data[0], nullptr);
        bool any = false;
        for (int32_t y = 0; y < static_cast<int32_t>(out.height); ++y) {
            for (int32_t x = 0; x < static_cast<int32_t>(out.width); ++x) any |= fbt::px(out, 0, x, y) != 5;
        }
        EXPECT_EQ(any, c.drawn);
        VImgFree(nullptr, &out);
    }
    // The mask variant without a pool draws every triangle as given, the flipped ones too.
    fbt::Mask src(W, H);
    for (int32_t y = 0; y < H; ++y) memset(src.m.data + y * src.m.pitch, 90, W);
    VMask out = {nullptr, 0, 0, 0};
    int32_t origin[2];
    ASSERT_EQ(CreateWarpedMaskByTriSeries(nullptr, nullptr, pts.data(), flipped.data(), 4, tris.data(), 2, &src.m, 5,
                                          &out, origin),
              0);
    EXPECT_EQ(out.width, 16);
    EXPECT_EQ(out.height, 16);
    EXPECT_EQ(out.data[8 * out.pitch + 8], 90);
    VMaskFree(nullptr, &out);
    moxThreadPool* pool = moxThreadPoolCreateDefault(nullptr, 2);
    ASSERT_EQ(CreateWarpedMaskByTriSeries(nullptr, pool, pts.data(), flipped.data(), 4, tris.data(), 2, &src.m, 5,
                                          &out, origin),
              0);
    EXPECT_EQ(out.data[8 * out.pitch + 8], 5);
    VMaskFree(nullptr, &out);
    moxThreadPoolDestroy(pool);
}

TEST(VWarp, SingleThreadStopsAtTheFirstFailingTriangle) {
    const int32_t W = 16, H = 16;
    Img s(W, H, kVIFormatGray), out(W, H, kVIFormatGray);
    for (int32_t y = 0; y < H; ++y) memset(s->data[0] + y * s->stride[0], 90, W);
    for (int32_t y = 0; y < H; ++y) memset(out->data[0] + y * out->stride[0], 0, W);
    const std::vector<int32_t> pts = {0, 0, 7, 0, 0, 7, 12, 12, 16, 12, 12, 15};
    const std::vector<int32_t> tris = {0, 1, 2, 3, 4, 5, 0, 2, 3};
    EXPECT_EQ(WarpInTriSeries_SingleThread(nullptr, pts.data(), pts.data(), tris.data(), 3, s.get(), out.get()), 2);
    EXPECT_EQ(fbt::px(out.v, 0, 2, 2), 90);   // first triangle drawn
    EXPECT_EQ(fbt::px(out.v, 0, 13, 13), 0);  // second refused
    EXPECT_EQ(fbt::px(out.v, 0, 3, 10), 0);   // third never reached
}

TEST(VWarp, AllocationFailuresAreReported) {
    const int32_t W = 32, H = 32;
    const Mesh m = gridMesh(W, H, 2, 2);
    Img s(W, H, kVIFormatGray);
    moxThreadPool* pool = moxThreadPoolCreateDefault(nullptr, 2);
    for (int32_t at = 0; at < 3; ++at) {
        SCOPED_TRACE(at);
        fbt::Mask src(W, H);
        VMask out = {nullptr, 0, 0, 0};
        fbtk::vFailAllocationAt(at);
        const int rc = CreateWarpedMaskByTriSeries(nullptr, pool, m.src.data(), m.dst.data(), m.points(),
                                                   m.tris.data(), m.count(), &src.m, 0, &out, nullptr);
        const int32_t made = fbtk::vAllocationCount();
        fbtk::vFailAllocationAt(-1);
        EXPECT_EQ(rc, at < made ? -2 : 0);
        VMaskFree(nullptr, &out);
    }
    moxThreadPoolDestroy(pool);
}

}  // namespace
