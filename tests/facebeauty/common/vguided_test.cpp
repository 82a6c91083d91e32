// Guided filters of 8-bit and float planes: a direct double-precision reference of the self-guided
// filter, OpenCV's guided filter for the separate-guide variants (host builds), refusals,
// allocation failures, and the byte median.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "facebeauty/vfilter.h"
#include "facebeauty/vseams.h"
#include "fb_test_util.h"

#ifdef FB_TEST_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>
#endif  // FB_TEST_HAVE_OPENCV

namespace {

using fbt::Img;

// Paints a bright disc (170) on a dark ground (60), a sine ripple and noise, so the filter meets a
// hard edge, slopes and grain at once. The same seed and size give the same picture, since the
// disc centre and the noise come from one generator in a fixed order.
void fillBlobs(VImage* v, uint32_t seed) {
    std::mt19937 rng(seed);
    const double cx = rng() % v->width, cy = rng() % v->height;
    const int32_t bpp = fbt::rowBytes(*v, 0) / static_cast<int32_t>(v->width);
    for (uint32_t y = 0; y < v->height; ++y) {
        uint8_t* r = v->data[0] + static_cast<int64_t>(y) * v->stride[0];
        for (uint32_t x = 0; x < v->width; ++x) {
            for (int32_t c = 0; c < bpp; ++c) {
                const double edge = std::hypot(x - cx, y - cy) < v->width / 3.0 ? 170 : 60;
                // Evaluated left to right, so the unsigned noise becomes a double before 10 is
                // taken off. Grouping the noise as (rng() % 21 - 10) would wrap for draws below
                // 10. The sum stays between 25 and 205, so the clamp below does not flatten
                // anything.
                const double f = edge + 25 * sin(0.3 * x + c) + (rng() % 21) - 10;
                r[x * bpp + c] = static_cast<uint8_t>(std::max(0.0, std::min(255.0, f)));
            }
        }
    }
}

// Mirrors an index at the border without repeating the edge sample: with n = 10, -1 gives 1 and 11
// gives 7. It folds once only, so i must lie within n - 1 of the valid range on either side.
inline int32_t reflect101(int32_t i, int32_t n) {
    if (i < 0) return -i;
    if (i >= n) return 2 * (n - 1) - i;
    return i;
}

// The self-guided filter in double precision: the reduction (exact averages for ratios 2 and 4,
// a copy for 1), window statistics, coefficients and a pixel-centre bilinear enlargement.
std::vector<double> selfGuidedRef(const VImage& in, int32_t radius, int32_t s, double eps) {
    // The integer divisions set the reduced size and the window: a radius of 10 at scale 2 gives d
    // = 5, which is the full window width and not a half-width.
    const int32_t W = in.width, H = in.height, w = W / s, h = H / s, d = radius / s;
    std::vector<double> g(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // At scale 4 only the central 2 x 2 pixels of each 4 x 4 cell are averaged: reduced
            // column 0 reads columns 1 and 2. At scale 2 the whole cell is used. The offsets suit
            // ratios 1, 2 and 4 only; at 3 the samples would sit off the cell's centre.
            const int32_t o = s == 4 ? 1 : 0;
            const int32_t k = s == 1 ? 1 : 2;
            double sum = 0;
            for (int32_t j = 0; j < k; ++j) {
                for (int32_t i = 0; i < k; ++i) sum += fbt::px(in, 0, s * x + o + i, s * y + o + j);
            }
            g[static_cast<size_t>(y) * w + x] = sum / (k * k);
        }
    }
    // eps is given for samples scaled to 0..1, so it is multiplied by 255 squared to match 8-bit
    // variances: 0.01 becomes 650.25.
    const double e = eps * 65025, N = d * d;
    std::vector<double> a(g.size()), b(g.size());
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            double S = 0, Q = 0;
            // The bounds give exactly d samples for either parity: d = 5 runs from -2 to 2, d = 4
            // from -2 to 1.
            for (int32_t j = -(d / 2); j <= (d - 1) / 2; ++j) {
                for (int32_t i = -(d / 2); i <= (d - 1) / 2; ++i) {
                    const double v = g[static_cast<size_t>(reflect101(y + j, h)) * w + reflect101(x + i, w)];
                    S += v;
                    Q += v * v;
                }
            }
            // This is N times the variance, which is why e is multiplied by N in the next line;
            // the ratio is the usual variance / (variance + e). On a flat window a is 0 and b is
            // the mean.
            const double var = Q - S * S / N;
            a[static_cast<size_t>(y) * w + x] = var / (N * e + var);
            b[static_cast<size_t>(y) * w + x] = (S - a[static_cast<size_t>(y) * w + x] * S) / N;
        }
    }
    // Samples a coefficient map at full-size pixel (x, y), with pixel centres aligned. At s = 4, x
    // = 5 maps to 5.5 / 4 - 0.5 = 0.875, so it takes 1/8 of column 0 and 7/8 of column 1.
    // Positions outside the outermost centres clamp to the edge value, and s = 1 reads the map
    // unchanged.
    auto up = [&](const std::vector<double>& m, int32_t x, int32_t y) {
        const double fx = std::max(0.0, std::min(w - 1.0, (x + 0.5) / s - 0.5));
        const double fy = std::max(0.0, std::min(h - 1.0, (y + 0.5) / s - 0.5));
        const int32_t ix = std::min(static_cast<int32_t>(fx), w - 1), iy = std::min(static_cast<int32_t>(fy), h - 1);
        const int32_t ix1 = std::min(ix + 1, w - 1), iy1 = std::min(iy + 1, h - 1);
        const double tx = fx - ix, ty = fy - iy;
        auto at = [&](int32_t xx, int32_t yy) { return m[static_cast<size_t>(yy) * w + xx]; };
        return (at(ix, iy) * (1 - tx) + at(ix1, iy) * tx) * (1 - ty) + (at(ix, iy1) * (1 - tx) + at(ix1, iy1) * tx) * ty;
    };
    std::vector<double> out(static_cast<size_t>(W) * H);
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            // The enlarged coefficients act on the full-size input, so detail lost in the
            // reduction still reaches the output. Neither a nor b is averaged over the window a
            // second time, unlike the textbook guided filter, so a reference that adds that step
            // would not match.
            out[static_cast<size_t>(y) * W + x] = std::max(0.0, std::min(255.0, up(a, x, y) * fbt::px(in, 0, x, y) + up(b, x, y)));
        }
    }
    return out;
}

TEST(VGuidedU8, SelfGuidedMatchesTheDirectReference) {
    struct Case {
        int32_t W, H, radius, scale;
        float eps;
    };
    // The sizes and radii divide exactly by their scales, which keeps cropping and rounding of the
    // window out of the comparison. The windows come out as 5 or 3 pixels.
    const Case cases[] = {
        {40, 30, 5, 1, 0.01f},  {41, 29, 3, 1, 0.001f}, {64, 48, 10, 2, 0.01f},
        {66, 50, 6, 2, 0.05f},  {64, 64, 20, 4, 0.02f}, {80, 48, 12, 4, 0.002f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fbt::shape(c.W, c.H) + " r" + std::to_string(c.radius) + " s" + std::to_string(c.scale));
        Img in(c.W, c.H, kVIFormatGray), out(c.W, c.H, kVIFormatGray);
        fillBlobs(in.get(), static_cast<uint32_t>(c.W * 7 + c.radius));
        ASSERT_EQ(VGuidedfilter_U8Blk(in.get(), in.get(), out.get(), c.radius, c.scale, c.eps), 0);
        const auto want = selfGuidedRef(in.v, c.radius, c.scale, c.eps);
        int32_t worst = 0;
        for (int32_t y = 0; y < c.H; ++y) {
            for (int32_t x = 0; x < c.W; ++x) {
                // Adding 0.5 before the cast rounds the error to the nearest level: a difference
                // of 3.4 counts as 3 and passes, 3.5 counts as 4 and fails.
                worst = std::max(worst, static_cast<int32_t>(std::fabs(fbt::px(out.v, 0, x, y) - want[static_cast<size_t>(y) * c.W + x]) + 0.5));
            }
        }
        // Fixed-point coefficients (a in 1/2048, b in 1/8) and the reciprocal estimate.
        EXPECT_LE(worst, 3);
    }
}

// A flat block has zero variance, so the result must be exactly 137 whatever the scale. Both 48
// and 36 divide by each scale, and a radius of 3 * s keeps the reduced window at 3.
TEST(VGuidedU8, ConstantBlockIsUnchangedOnEveryPath) {
    // Scales 2 and 4 take the exact-ratio paths, 3 and 1 the resizer and the general enlargement.
    for (int32_t s : {1, 2, 3, 4}) {
        SCOPED_TRACE(s);
        Img in(48, 36, kVIFormatGray), out(48, 36, kVIFormatGray);
        for (int32_t y = 0; y < 36; ++y) memset(in->data[0] + y * in->stride[0], 137, 48);
        ASSERT_EQ(VGuidedfilter_U8Blk(in.get(), in.get(), out.get(), 3 * s, s, 0.01f), 0);
        for (int32_t y = 0; y < 36; ++y) {
            for (int32_t x = 0; x < 48; ++x) ASSERT_EQ(fbt::px(out.v, 0, x, y), 137) << x << "," << y;
        }
    }
}

TEST(VGuidedU8, RefusalsLeaveTheOutputAlone) {
    Img in(40, 40, kVIFormatGray), out(40, 40, kVIFormatGray), rgb(40, 40, kVIFormatB8G8R8);
    fillBlobs(in.get(), 1);
    fillBlobs(rgb.get(), 2);
    // Random output contents make a stray write visible. The snapshot serves all the cases,
    // because a refused call must leave these samples as they were.
    fbt::fillRandom(out.get(), 3);
    const auto before = fbt::samples(out.v);
    // These header copies share the planes of in and change only the format tag. They own nothing,
    // and in has to outlive them.
    VImage flt = in.v;
    flt.format = kVIFormatRF32GF32BF32;
    VImage guide25 = in.v;
    guide25.format = kVIFormatGrayFLOAT;
    struct Case {
        const char* name;
        const VImage* guide;
        const VImage* input;
        int32_t radius, scale, mode;
        int rc;
    };
    // Geometry problems expect 3 and format problems 4. For example, radius 3 at scale 4 leaves a
    // window of 0, and 90 / 2 = 45 is wider than the 20-pixel side of the reduced block.
    const Case cases[] = {
        {"radius below the scale", &in.v, &in.v, 3, 4, 2, 3},
        {"window wider than half the block", &in.v, &in.v, 90, 2, 2, 3},
        {"scale 0", &in.v, &in.v, 5, 0, 2, 3},
        {"small reduced block fails in the resizer", &in.v, &in.v, 3, 10, 2, 3},
        {"colour guide of an unserved format", &flt, &in.v, 5, 1, 0, 4},
        {"colour guide with a colour input", &rgb.v, &rgb.v, 5, 1, 0, 4},
        {"colour guide with a float-format input", &rgb.v, &guide25, 5, 1, 0, 4},
        {"wide window, separate guide", &in.v, &in.v, 45, 1, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vmoxGuidedfilter_U8Blk(c.guide, c.input, out.get(), c.radius, c.scale, c.mode, 0.01f), c.rc);
        EXPECT_EQ(fbt::samples(out.v), before);
    }
}

TEST(VGuidedU8, EveryAllocationFailureIsReported) {
    Img in(48, 40, kVIFormatGray), rgb(48, 40, kVIFormatB8G8R8), out(48, 40, kVIFormatGray);
    fillBlobs(in.get(), 4);
    fillBlobs(rgb.get(), 5);
    struct Case {
        const VImage* guide;
        int32_t scale, mode;
        // The code expected when an allocation fails. 5 is accepted in every row, and 0 stands for
        // a row where either -1 or 5 will do.
        int failure;
    };
    const Case cases[] = {{&in.v, 1, 2, -1}, {&in.v, 2, 2, -1}, {&in.v, 3, 2, -1},
                          {&in.v, 1, 0, 5},  {&in.v, 2, 1, 5},  {&rgb.v, 1, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.scale) + " mode " + std::to_string(c.mode));
        // Fails the first allocation, then the second, and so on, until the index passes the
        // number the call makes. With four allocations, 0 to 3 must report an error and 4 must
        // succeed, which ends the loop. This needs the count to cover one run only; a running
        // total would keep the loop going.
        for (int32_t at = 0;; ++at) {
            fbtk::vFailAllocationAt(at);
            const int rc = vmoxGuidedfilter_U8Blk(c.guide, &in.v, out.get(), 5 * c.scale, c.scale, c.mode, 0.01f);
            const int32_t made = fbtk::vAllocationCount();
            // Disarmed before any check, so that the assertions and later tests allocate normally.
            fbtk::vFailAllocationAt(-1);
            if (at >= made) {
                EXPECT_EQ(rc, 0);
                break;
            }
            if (c.failure != 0) {
                EXPECT_TRUE(rc == c.failure || rc == 5) << "allocation " << at << " gave " << rc;
            } else {
                EXPECT_TRUE(rc == -1 || rc == 5) << "allocation " << at << " gave " << rc;
            }
        }
    }
}

#ifdef FB_TEST_HAVE_OPENCV
TEST(VGuidedU8, SeparateGuidesMatchOpenCv) {
    const int32_t W = 56, H = 44, radius = 7;
    const float eps = 0.01f;
    struct Case {
        uint32_t guideFormat;
        int32_t mode;
    };
    const Case cases[] = {{kVIFormatGray, 0}, {kVIFormatGray, 1}, {kVIFormatB8G8R8, 0}, {kVIFormatB8G8R8A8, 0},
                          {kVIFormatA8R8G8B8, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.guideFormat) + " mode " + std::to_string(c.mode));
        const bool a8 = c.guideFormat == kVIFormatA8R8G8B8;
        // The A8R8G8B8 guide is allocated as B8G8R8A8, which has the same four bytes per pixel,
        // and is then relabelled through the header copy g. The pixel bytes stay the same; only
        // their meaning changes.
        Img guide(W, H, a8 ? static_cast<uint32_t>(kVIFormatB8G8R8A8) : c.guideFormat), in(W, H, kVIFormatGray), out(W, H, kVIFormatGray);
        fillBlobs(guide.get(), 21);
        fillBlobs(in.get(), 22);
        VImage g = guide.v;
        g.format = c.guideFormat;
        ASSERT_EQ(vmoxGuidedfilter_U8Blk(&g, in.get(), out.get(), radius, 1, c.mode, eps), 0);
        const int32_t bpp = c.guideFormat == kVIFormatGray ? 1 : (c.guideFormat == kVIFormatB8G8R8 ? 3 : 4);
        cv::Mat gm(H, W, CV_8UC(bpp), guide->data[0], guide->stride[0]);
        cv::Mat gc;
        if (bpp == 4) {
            std::vector<cv::Mat> ch;
            cv::split(gm, ch);
            // OpenCV gets the three colour channels without alpha: bytes 1 to 3 when alpha comes
            // first, bytes 0 to 2 otherwise. Including alpha would add a fourth guide channel and
            // change the result.
            if (a8) {
                cv::merge(std::vector<cv::Mat>{ch[1], ch[2], ch[3]}, gc);
            } else {
                cv::merge(std::vector<cv::Mat>{ch[0], ch[1], ch[2]}, gc);
            }
        } else {
            gc = gm.clone();
        }
        cv::Mat im(H, W, CV_8UC1, in->data[0], in->stride[0]);
        cv::Mat want;
        // OpenCV takes a half-width where this filter takes the full window: 7 / 2 = 3 gives 2 * 3
        // + 1 = 7 pixels. eps is scaled to 8-bit units here because the samples are passed as they
        // are.
        cv::ximgproc::guidedFilter(gc, im, want, radius / 2, eps * 65025.0, -1);
        int32_t worst = 0;
        double total = 0;
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) {
                const int32_t e = std::abs(fbt::px(out.v, 0, x, y) - want.at<uint8_t>(y, x));
                worst = std::max(worst, e);
                total += e;
            }
        }
        // The fixed-point means scale by trunc(2048 / N) / 2048, a bias of up to a few levels.
        EXPECT_LE(worst, c.mode == 1 ? 3 : 6);
        EXPECT_LE(total / (W * H), c.mode == 1 ? 0.8 : 2.0);
    }
}
#endif  // FB_TEST_HAVE_OPENCV

// The expected values are those of the (n / 2)-th smallest sample with integer division: three
// samples give the smallest, 10, and four give the second, 20. A single sample has rank 0 and
// yields 0, as does a null pointer.
TEST(VMedianU8, LowerMiddleValue) {
    struct Case {
        std::vector<uint8_t> v;
        uint32_t want;
    };
    const Case cases[] = {{{10, 20}, 10}, {{10, 20, 30}, 10}, {{255, 255}, 255}, {{9}, 0},
                          {{30, 10, 20, 40}, 20}, {{7, 7, 7, 1, 250}, 7}};
    for (const Case& c : cases) EXPECT_EQ(VGetMedian_U8(c.v.data(), static_cast<int64_t>(c.v.size())), c.want);
    EXPECT_EQ(VGetMedian_U8(nullptr, 5), 0u);
}

// ---- float planes

struct F32 {
    VMaskF32 m{};
    F32(int32_t w, int32_t h) { EXPECT_EQ(VMaskCreateF32(nullptr, &m, w, h), 0); }
    ~F32() { VMaskFreeF32(nullptr, &m); }
    float& at(int32_t x, int32_t y) { return m.data[static_cast<int64_t>(y) * m.pitch + x]; }
};

// A step from 20 to 60 just right of the middle column, with a vertical ripple and noise on top.
// Values stay between 15 and 70, which lets the blending test use -7 as an unmistakable marker.
void fillF(F32* f, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < f->m.height; ++y) {
        for (int32_t x = 0; x < f->m.width; ++x) {
            f->at(x, y) = (x > f->m.width / 2 ? 60.0f : 20.0f) + 5.0f * sinf(0.4f * y) + static_cast<float>(rng() % 100) * 0.05f;
        }
    }
}

TEST(VGuidedF32, ConstantPlaneAndWindowRule) {
    // The expected values in these float tests depend on the first plane alone. The second is
    // passed along without ever being filled here.
    F32 in(32, 24), second(32, 24), out(32, 24);
    for (int32_t y = 0; y < 24; ++y) {
        for (int32_t x = 0; x < 32; ++x) in.at(x, y) = 42.5f;
    }
    ASSERT_EQ(VGuidedfilter_F32Blk(nullptr, &in.m, &second.m, nullptr, nullptr, &out.m, 6, 2, 1.0f), 0);
    for (int32_t y = 0; y < 24; ++y) {
        for (int32_t x = 0; x < 32; ++x) ASSERT_NEAR(out.at(x, y), 42.5f, 1e-3f);
    }
    // Even windows shrink by one: radius / scale 4 is the 3 x 3 window, 6 the 5 x 5 one.
    fillF(&in, 9);
    F32 o3(32, 24), o4(32, 24), o5(32, 24), o6(32, 24);
    ASSERT_EQ(vmoxGuidedfilter_F32Blk(nullptr, &in.m, &second.m, nullptr, nullptr, &o3.m, 3, 1, 4.0f), 0);
    ASSERT_EQ(vmoxGuidedfilter_F32Blk(nullptr, &in.m, &second.m, nullptr, nullptr, &o4.m, 4, 1, 4.0f), 0);
    ASSERT_EQ(vmoxGuidedfilter_F32Blk(nullptr, &in.m, &second.m, nullptr, nullptr, &o5.m, 5, 1, 4.0f), 0);
    ASSERT_EQ(vmoxGuidedfilter_F32Blk(nullptr, &in.m, &second.m, nullptr, nullptr, &o6.m, 6, 1, 4.0f), 0);
    for (int32_t y = 0; y < 24; ++y) {
        for (int32_t x = 0; x < 32; ++x) {
            // Exact equality is intended: both widths should select the same window and so run the
            // same arithmetic.
            ASSERT_EQ(o3.at(x, y), o4.at(x, y));
            ASSERT_EQ(o5.at(x, y), o6.at(x, y));
        }
    }
}

TEST(VGuidedF32, MatchesADirectReferenceAwayFromTheBorder) {
    const int32_t W = 40, H = 30, d = 5;
    const float eps = 9.0f;
    F32 in(W, H), second(W, H), out(W, H);
    fillF(&in, 3);
    ASSERT_EQ(vmoxGuidedfilter_F32Blk(nullptr, &in.m, &second.m, nullptr, nullptr, &out.m, d, 1, eps), 0);
    // Takes any function of (x, y), so the same 5 x 5 average serves both the samples and their
    // squares.
    auto mean = [&](auto f, int32_t x, int32_t y) {
        double s = 0;
        for (int32_t j = -2; j <= 2; ++j) {
            for (int32_t i = -2; i <= 2; ++i) s += f(x + i, y + j);
        }
        return s / 25;
    };
    auto I = [&](int32_t x, int32_t y) { return static_cast<double>(in.at(x, y)); };
    auto a = [&](int32_t x, int32_t y) {
        const double m = mean(I, x, y), m2 = mean([&](int32_t u, int32_t v) { return I(u, v) * I(u, v); }, x, y);
        // eps is in squared sample units here, with no factor of 65025: a variance of 27 with eps
        // 9 gives a = 0.75.
        return (m2 - m * m) / (m2 - m * m + eps);
    };
    // The reference has no border rule. Its windows reach 2 pixels, so a margin of 4 keeps every
    // read inside the plane.
    for (int32_t y = 4; y < H - 4; ++y) {
        for (int32_t x = 4; x < W - 4; ++x) {
            const double m = mean(I, x, y);
            const double want = a(x, y) * I(x, y) + m - a(x, y) * m;
            ASSERT_NEAR(out.at(x, y), want, 1e-2) << x << "," << y;
        }
    }
}

TEST(VGuidedF32, WeightMaskBlends) {
    const int32_t W = 24, H = 16;
    F32 in(W, H), second(W, H), plain(W, H), out(W, H);
    fillF(&in, 5);
    ASSERT_EQ(vmoxGuidedfilter_F32Blk(nullptr, &in.m, &second.m, nullptr, nullptr, &plain.m, 3, 1, 1.0f), 0);
    const int32_t rect[4] = {0, 0, W, H};
    // The two ends of the weight range: 0 must keep what the output already held, 255 must give
    // the unmasked result.
    for (uint8_t v : {0, 255}) {
        SCOPED_TRACE(static_cast<int>(v));
        fbt::Mask mk(W, H);
        for (int32_t y = 0; y < H; ++y) memset(mk.m.data + y * mk.m.pitch, v, W);
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) out.at(x, y) = -7.0f;
        }
        ASSERT_EQ(vmoxGuidedfilter_F32Blk(nullptr, &in.m, &second.m, &mk.m, rect, &out.m, 3, 1, 1.0f), 0);
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) ASSERT_NEAR(out.at(x, y), v == 0 ? -7.0f : plain.at(x, y), 1e-4f);
        }
    }
    // A half-size mask over the right half: columns step by the 8.8 ratio.
    fbt::Mask half(W / 2, H);
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W / 2; ++x) half.at(x, y) = x < W / 4 ? 0 : 255;
    }
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) out.at(x, y) = -7.0f;
    }
    const int32_t right[4] = {0, 0, W, H};
    ASSERT_EQ(vmoxGuidedfilter_F32Blk(nullptr, &in.m, &second.m, &half.m, right, &out.m, 3, 1, 1.0f), 0);
    for (int32_t x = 0; x < W; ++x) EXPECT_NEAR(out.at(x, 3), x < W / 2 ? -7.0f : plain.at(x, 3), 1e-4f) << x;
}

TEST(VGuidedF32, RefusalsAndAllocationFailures) {
    F32 in(20, 20), other(20, 18), second(20, 20), out(20, 20);
    fillF(&in, 1);
    // Mismatched plane sizes, a window of 25 on a 20-pixel plane and a window of 1 / 2 = 0 all
    // give 2; a missing input gives -1.
    EXPECT_EQ(VGuidedfilter_F32Blk(nullptr, &in.m, &other.m, nullptr, nullptr, &out.m, 3, 1, 1.0f), 2);
    EXPECT_EQ(VGuidedfilter_F32Blk(nullptr, &in.m, &second.m, nullptr, nullptr, &out.m, 25, 1, 1.0f), 2);
    EXPECT_EQ(VGuidedfilter_F32Blk(nullptr, &in.m, &second.m, nullptr, nullptr, &out.m, 1, 2, 1.0f), 2);
    EXPECT_EQ(VGuidedfilter_F32Blk(nullptr, nullptr, &second.m, nullptr, nullptr, &out.m, 3, 1, 1.0f), -1);
    // Doubling d at scale 2 gives reduced windows of 3 and 5, so both sizes go through the failure
    // sweep. Unlike the 8-bit filter, every failed allocation here must report -2.
    for (int32_t d : {3, 5}) {
        for (int32_t at = 0;; ++at) {
            fbtk::vFailAllocationAt(at);
            const int rc = VGuidedfilter_F32Blk(nullptr, &in.m, &second.m, nullptr, nullptr, &out.m, 2 * d, 2, 1.0f);
            const int32_t made = fbtk::vAllocationCount();
            fbtk::vFailAllocationAt(-1);
            if (at >= made) {
                EXPECT_EQ(rc, 0);
                break;
            }
            EXPECT_EQ(rc, -2) << "allocation " << at;
        }
    }
}

}  // namespace
