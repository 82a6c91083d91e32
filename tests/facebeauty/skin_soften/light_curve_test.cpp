// Coarse-feature light curve: the light points against sorted samples, the window means against
// direct sums, the light and dark masks, the curve blend, and the level pass on painted spots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "skin_soften/vsoften_cf.h"
#include "ss_cpu_util.h"
#include "ss_test_util.h"

namespace {

using sst::Mask;

void fill(Mask& m, const ssc::Plane& p) {
    for (int32_t y = 0; y < p.h; ++y) memcpy(m.m.data + static_cast<int64_t>(y) * m.m.pitch, &p.px[static_cast<size_t>(y) * p.w], p.w);
}

// 1 + the value of rank trunc(q n) among the samples (1-based), 0 below rank 1.
uint32_t refPercentile(std::vector<int> v, float q) {
    std::sort(v.begin(), v.end());
    const uint32_t t = static_cast<uint32_t>(q * static_cast<float>(v.size()));
    return t < 1 ? 0 : static_cast<uint32_t>(v[t - 1] + 1);
}

TEST(LightPoints, PercentilesOfTheSampledLuma) {
    const int32_t w = 200, h = 120;
    const ssc::Plane p = ssc::randomPlane(w, h, 3, 40, 220);
    Mask luma(w, h), cf(w / 2, h / 2);
    fill(luma, p);
    for (int32_t y = 0; y < cf.m.height; ++y) {
        for (int32_t x = 0; x < cf.m.width; ++x) cf.at(x, y) = x < 40 ? 255 : (x < 60 ? 200 : 201);
    }
    for (bool masked : {false, true}) {
        std::vector<int> samples;
        for (int32_t y = 0; y < h; y += 8) {
            for (int32_t x = 0; x < w; x += 8) {
                // The mask is sampled at the nearest of its pixels (ratio 1/2).
                const int32_t mx = std::min((x * 32768 + 32768) >> 16, cf.m.width - 1);
                const int32_t my = std::min((y * 32768 + 32768) >> 16, cf.m.height - 1);
                if (!masked || cf.at(mx, my) >= 201) samples.push_back(p.at(x, y));
            }
        }
        uint32_t up[2], down[2];
        ASSERT_EQ(GenLightPoint_blk(nullptr, luma.get(), masked ? cf.get() : nullptr, up, down, 0.3f, 0.55f, 0.7f, 0.55f), 0);
        EXPECT_EQ(up[0], refPercentile(samples, 0.3f));
        EXPECT_EQ(up[1], refPercentile(samples, 0.55f));
        EXPECT_EQ(down[0], refPercentile(samples, 0.7f));
        EXPECT_EQ(down[1], refPercentile(samples, 0.55f));
    }
}

TEST(LightPoints, EmptyMaskWhiteFrameAndBadArguments) {
    Mask luma(64, 64, 255), none(32, 32, 200), all(32, 32, 255);
    uint32_t up[2], down[2];
    ASSERT_EQ(GenLightPoint_blk(nullptr, luma.get(), none.get(), up, down, 0.3f, 0.55f, 0.7f, 0.55f), 0);
    EXPECT_EQ(up[0], 0u);
    EXPECT_EQ(up[1], 0u);
    EXPECT_EQ(down[0], 0u);
    EXPECT_EQ(down[1], 0u);
    ASSERT_EQ(GenLightPoint_blk(nullptr, luma.get(), all.get(), up, down, 0.3f, 0.55f, 0.7f, 0.55f), 0);
    EXPECT_EQ(up[0], 256u);
    EXPECT_EQ(up[1], 256u);
    EXPECT_EQ(down[0], 256u);
    EXPECT_EQ(down[1], 256u);
    const float bad[][4] = {{-0.1f, 0.5f, 0.7f, 0.5f}, {0.6f, 0.5f, 0.7f, 0.5f}, {0.3f, 1.1f, 0.7f, 0.5f},
                            {0.3f, 0.5f, 1.1f, 0.5f}, {0.3f, 0.5f, 0.4f, 0.5f}, {0.3f, 0.5f, 0.7f, -0.1f}};
    for (const auto& b : bad) {
        EXPECT_EQ(GenLightPoint_blk(nullptr, luma.get(), nullptr, up, down, b[0], b[1], b[2], b[3]), 2) << b[0] << b[1];
    }
    EXPECT_EQ(GenLightPoint_blk(nullptr, nullptr, nullptr, up, down, 0.3f, 0.55f, 0.7f, 0.55f), 2);
    EXPECT_EQ(GenLightPoint_blk(nullptr, luma.get(), nullptr, nullptr, down, 0.3f, 0.55f, 0.7f, 0.55f), 2);
    // Another format is converted first: the luma of an NV12 frame gives the same points.
    sst::Frame nv21(64, 64, 90), nv12(64, 64, 90, kVIFormatNV12);
    for (int32_t y = 0; y < 64; ++y) memset(nv12.v.data[0] + y * nv12.v.stride[0], 90, 64);
    uint32_t up2[2], down2[2];
    ASSERT_EQ(GenLightPoint_Img(nullptr, &nv21.v, nullptr, up, down, 0.3f, 0.55f, 0.7f, 0.55f), 0);
    ASSERT_EQ(GenLightPoint_Img(nullptr, &nv12.v, nullptr, up2, down2, 0.3f, 0.55f, 0.7f, 0.55f), 0);
    EXPECT_EQ(up[0], 91u);
    EXPECT_EQ(up2[0], up[0]);
    EXPECT_EQ(down2[0], down[0]);
}

TEST(WindowMeans, IntegralAgainstDirectSums) {
    const ssc::Plane p = ssc::randomPlane(13, 7, 9);
    Mask m(13, 7);
    fill(m, p);
    const int64_t stride = 16;
    std::vector<uint32_t> t(static_cast<size_t>(stride) * 8, 99);
    ASSERT_EQ(_VIntegralMsk(m.get(), t.data(), stride), 0);
    for (int32_t r = 0; r <= 7; ++r) {
        for (int32_t c = 0; c <= 13; ++c) {
            uint32_t s = 0;
            for (int32_t y = 0; y < r; ++y) {
                for (int32_t x = 0; x < c; ++x) s += p.at(x, y);
            }
            ASSERT_EQ(t[static_cast<size_t>(r) * stride + c], s) << r << "," << c;
        }
    }
    EXPECT_EQ(_VIntegralMsk(m.get(), t.data(), 7), 2);
    EXPECT_EQ(_VIntegralMsk(nullptr, t.data(), 16), 2);
}

// The standard mode without weights and guide is the 19 x 19 mean clipped at the borders: the scalar
// columns divide exactly (the rounded mean within a half level of the double mean), the vector groups
// may differ by one unit of the mean.
TEST(WindowMeans, StandardModeIsTheClippedWindowMean) {
    struct Case {
        int32_t w, h;
    };
    for (const Case c : {Case{1, 30}, Case{40, 25}, Case{19, 3}}) {
        const ssc::Plane p = ssc::randomPlane(c.w, c.h, 11, 0, 255);
        ssc::scalarThenVector([&](bool vector) {
            Mask src(c.w, c.h), dst(c.w, c.h);
            fill(src, p);
            ASSERT_EQ(_SmoothWithMsk(nullptr, src.get(), dst.get(), nullptr, nullptr, 2), 0);
            for (int32_t y = 0; y < c.h; ++y) {
                for (int32_t x = 0; x < c.w; ++x) {
                    uint64_t s = 0, n = 0;
                    for (int32_t r = std::max(y - 9, 0); r <= std::min(y + 9, c.h - 1); ++r) {
                        for (int32_t q = std::max(x - 9, 0); q <= std::min(x + 9, c.w - 1); ++q) {
                            s += p.at(q, r);
                            ++n;
                        }
                    }
                    // Exact form: mean16 = (sV << 12) / sW with V = Y and W = 255.
                    const uint32_t mean = static_cast<uint32_t>((s << 12) / (255 * n));
                    const uint32_t exact = std::min<uint32_t>(255, ((((mean * 255 + 8) >> 4) * 257) + 32768) >> 16);
                    const int diff = std::abs(dst.at(x, y) - static_cast<int>(exact));
                    ASSERT_LE(diff, vector ? 1 : 0) << c.w << "x" << c.h << " at " << x << "," << y;
                    // The fixed-point scale is 4096 / 255 of the mean level: within 0.4 % and a rounding.
                    ASSERT_NEAR(dst.at(x, y), static_cast<double>(s) / n, 0.5 + 0.004 * s / n + 0.5);
                }
            }
        });
    }
}

// The one-sided means against direct sums: neighbours not brighter (mode 0) or not darker (mode 1).
TEST(WindowMeans, OneSidedModesAgainstDirectSums) {
    const int32_t w = 30, h = 24;
    const ssc::Plane p = ssc::randomPlane(w, h, 13);
    for (uint32_t mode : {0u, 1u}) {
        Mask src(w, h), dst(w, h);
        fill(src, p);
        ASSERT_EQ(_SmoothWithMsk(nullptr, src.get(), dst.get(), nullptr, nullptr, mode), 0);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const int pv = p.at(x, y);
                uint32_t s = 0, n = 0;
                for (int32_t r = std::max(y - 9, 0); r <= std::min(y + 9, h - 1); ++r) {
                    for (int32_t q = std::max(x - 9, 0); q <= std::min(x + 9, w - 1); ++q) {
                        const int v = p.at(q, r);
                        if (mode == 0 ? v <= pv : v >= pv) {
                            s += 255u * v;
                            n += 255;
                        }
                    }
                }
                const uint32_t mean = s * 16 / n;
                ASSERT_EQ(dst.at(x, y), std::min<uint32_t>(255, (mean + 8) >> 4)) << "mode " << mode << " " << x << "," << y;
            }
        }
    }
    // A pixel darker than all its neighbours keeps its value in mode 0, a brighter one in mode 1.
    Mask dip(21, 21, 150), dst(21, 21);
    dip.at(10, 10) = 20;
    ASSERT_EQ(_SmoothWithMsk(nullptr, dip.get(), dst.get(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(dst.at(10, 10), 20);
    dip.at(10, 10) = 240;
    ASSERT_EQ(_SmoothWithMsk(nullptr, dip.get(), dst.get(), nullptr, nullptr, 1), 0);
    EXPECT_EQ(dst.at(10, 10), 240);
}

TEST(WindowMeans, ModesGuidesAndChecks) {
    const int32_t w = 24, h = 20;
    const ssc::Plane p = ssc::randomPlane(w, h, 17);
    // Mode 3 writes nothing; a zero guide leaves the source in every mode.
    {
        Mask src(w, h), dst(w, h, 7);
        fill(src, p);
        ASSERT_EQ(_SmoothWithMsk(nullptr, src.get(), dst.get(), nullptr, nullptr, 3), 0);
        for (uint8_t v : dst.pixels()) ASSERT_EQ(v, 7);
    }
    for (uint32_t mode : {0u, 1u, 2u}) {
        Mask src(w, h), dst(w, h), zeroSame(w, h, 0), zeroHalf(w / 2, h / 2, 0), wts(w / 2, h / 2, 255);
        fill(src, p);
        ASSERT_EQ(_SmoothWithMsk(nullptr, src.get(), dst.get(), nullptr, zeroSame.get(), mode), 0);
        EXPECT_EQ(dst.pixels(), src.pixels()) << mode;
        ASSERT_EQ(_SmoothWithMsk(nullptr, src.get(), dst.get(), wts.get(), zeroHalf.get(), mode), 0);
        EXPECT_EQ(dst.pixels(), src.pixels()) << mode;
    }
    // Zero weights everywhere: the counted weights are all zero and the pixel comes back.
    {
        Mask src(w, h), dst(w, h), zero(w, h, 0);
        fill(src, p);
        for (uint32_t mode : {0u, 1u}) {
            ASSERT_EQ(_SmoothWithMsk(nullptr, src.get(), dst.get(), zero.get(), nullptr, mode), 0);
            EXPECT_EQ(dst.pixels(), src.pixels()) << mode;
        }
    }
    // Guide value 1: the general one-sided form leaves the pixel, the half-size-weight form rewrites it
    // with weight 1 / 255 (a dark pixel among 255s: 0 becomes 1).
    {
        Mask src(40, 40, 255), dst(40, 40), guide(40, 40, 1), half(20, 20, 255), same(40, 40, 255);
        src.at(20, 20) = 0;
        ASSERT_EQ(_SmoothWithMsk(nullptr, src.get(), dst.get(), same.get(), guide.get(), 1), 0);
        EXPECT_EQ(dst.at(20, 20), 0);
        ASSERT_EQ(_SmoothWithMsk(nullptr, src.get(), dst.get(), half.get(), guide.get(), 1), 0);
        EXPECT_EQ(dst.at(20, 20), 1);
    }
    Mask a(4, 4), b(5, 4), empty;
    EXPECT_EQ(_SmoothWithMsk(nullptr, nullptr, a.get(), nullptr, nullptr, 2), 2);
    EXPECT_EQ(_SmoothWithMsk(nullptr, a.get(), empty.get(), nullptr, nullptr, 2), -4);
    EXPECT_EQ(_SmoothWithMsk(nullptr, a.get(), b.get(), nullptr, nullptr, 2), 2);
}

TEST(CFMasks, DifferencesUpToTenAreMarked) {
    uint8_t s[256];
    SkinSoften_CF_SCurveTable(s);
    struct Case {
        int delta;
        bool light, dark;
    };
    const Case cases[] = {{10, true, false}, {11, false, false}, {0, false, false}, {-10, false, true}, {-11, false, false}};
    for (const Case& c : cases) {
        Mask level(31, 31, 100), dark(31, 31), light(31, 31);
        level.at(15, 15) = static_cast<uint8_t>(100 + c.delta);
        ASSERT_EQ(_VGenCFMsk(nullptr, level.get(), nullptr, s, dark.get(), light.get()), 0);
        EXPECT_EQ(light.at(15, 15) > 0, c.light) << c.delta;
        EXPECT_EQ(dark.at(15, 15) > 0, c.dark) << c.delta;
        for (int32_t y = 0; y < 31; ++y) EXPECT_EQ(light.at(0, y) + dark.at(0, y), 0);
    }
    Mask level(8, 8), dark(8, 8), light(9, 8);
    EXPECT_EQ(_VGenCFMsk(nullptr, level.get(), nullptr, s, dark.get(), light.get()), 2);
    EXPECT_EQ(_VGenCFMsk(nullptr, level.get(), nullptr, nullptr, dark.get(), dark.get()), 2);
}

// A half-size guide takes the half-size forms: its zero quadrant keeps every mask at 0.
TEST(CFMasks, HalfSizeGuideIsReadAtHalfTheCoordinates) {
    uint8_t s[256];
    SkinSoften_CF_SCurveTable(s);
    Mask level(40, 40, 100), dark(40, 40), light(40, 40), guide(20, 20, 255);
    for (int32_t y = 0; y < 10; ++y) {
        for (int32_t x = 0; x < 10; ++x) guide.at(x, y) = 0;
    }
    for (int32_t y = 2; y < 40; y += 6) {
        for (int32_t x = 2; x < 40; x += 6) level.at(x, y) = 106;
    }
    ASSERT_EQ(_VGenCFMsk(nullptr, level.get(), guide.get(), s, dark.get(), light.get()), 0);
    EXPECT_EQ(light.at(8, 8), 0);
    EXPECT_GT(light.at(32, 32), 0);
}

struct Curves {
    float up[256], down[256], id[256];
    Curves() {
        for (int i = 0; i < 256; ++i) {
            id[i] = static_cast<float>(i);
            up[i] = std::min(255.0f, i + 20.0f);
            down[i] = std::max(0.0f, i - 20.0f);
        }
    }
};

TEST(CFCurveBlend, StepsWeightsAndFixedPoints) {
    const Curves cv;
    const int32_t w = 16, h = 4;
    Mask level(w, h, 120), ls(w, h, 100), ds(w, h, 140), light(w, h), dark(w, h), dst(w, h), guide(w, h, 255);
    // Column groups: light 1, 2 never move; light 200 pulls down; dark 200 pulls up.
    for (int32_t y = 0; y < h; ++y) {
        light.at(0, y) = 1;
        light.at(1, y) = 2;
        light.at(2, y) = 200;
        dark.at(3, y) = 200;
    }
    ASSERT_EQ(_VCFCurveBlend(level.get(), ls.get(), ds.get(), nullptr, cv.up, cv.down, dark.get(), light.get(), dst.get(), 50), 0);
    EXPECT_EQ(dst.at(0, 0), 120);
    EXPECT_EQ(dst.at(1, 0), 120);
    EXPECT_LT(dst.at(2, 0), 120);
    EXPECT_GT(dst.at(3, 0), 120);
    EXPECT_EQ(dst.at(5, 0), 120);
    // The light step against its formula: p 120, s 100, t 100, v 200 without a guide.
    {
        const uint32_t W = (200u * 255u * 66049u) >> 16;
        const uint32_t r = std::min<uint32_t>(65536, (20u << 20) / (1 | (16 * 20)));
        const uint32_t m = std::min(W, (r >> 1) + (W >> 1));
        EXPECT_EQ(dst.at(2, 0), static_cast<int>((m * 100 + (65536 - m) * 120 + 32768) >> 16));
    }
    // The identity curve keeps every pixel; strength 0 with a guide keeps every pixel.
    ASSERT_EQ(_VCFCurveBlend(level.get(), ls.get(), ds.get(), nullptr, cv.id, cv.id, dark.get(), light.get(), dst.get(), 100), 0);
    for (uint8_t v : dst.pixels()) ASSERT_EQ(v, 120);
    ASSERT_EQ(_VCFCurveBlend(level.get(), ls.get(), ds.get(), guide.get(), cv.up, cv.down, dark.get(), light.get(), dst.get(), 0), 0);
    for (uint8_t v : dst.pixels()) ASSERT_EQ(v, 120);
    Mask empty;
    EXPECT_EQ(_VCFCurveBlend(level.get(), ls.get(), ds.get(), nullptr, cv.up, cv.down, dark.get(), light.get(), dst.get(), 101), 2);
    EXPECT_EQ(_VCFCurveBlend(level.get(), empty.get(), ds.get(), nullptr, cv.up, cv.down, dark.get(), light.get(), dst.get(), 50), -1);
    EXPECT_EQ(_VCFCurveBlend(level.get(), ls.get(), ds.get(), nullptr, nullptr, cv.down, dark.get(), light.get(), dst.get(), 50), 2);
}

// A dark frame's curve through (0,0), (250,20), (255,255) dips below 0; a bright one can pass 255.
// The targets are held to 0..255, so a dark pixel pulled toward a negative target gets darker, never white.
TEST(CFCurveBlend, TargetsOutsideTheByteRangeAreClamped) {
    const int32_t dipPoints[6] = {0, 0, 250, 20, 255, 255};
    float dip[256], over[256];
    ASSERT_EQ(SkinSoften_CF_Ext_TableByCtrl_Capture(nullptr, dipPoints, 3, dip), 0);
    ASSERT_LT(dip[111], -1.0f);
    for (int i = 0; i < 256; ++i) over[i] = 300.0f;
    const int32_t w = 4, h = 2;
    // Column 0 takes the light step (target from the down curve), column 1 the dark step (up curve).
    Mask level(w, h, 111), ls(w, h, 100), ds(w, h, 140), light(w, h), dark(w, h), dst(w, h);
    for (int32_t y = 0; y < h; ++y) {
        light.at(0, y) = 200;
        dark.at(1, y) = 200;
    }
    ASSERT_EQ(_VCFCurveBlend(level.get(), ls.get(), ds.get(), nullptr, over, dip, dark.get(), light.get(), dst.get(), 50), 0);
    auto step = [](uint32_t p, uint32_t s, uint32_t t) {
        const uint32_t W = (200u * 255u * 66049u) >> 16;
        const uint32_t dsv = s > p ? s - p : p - s, dt = t > p ? t - p : p - t;
        const uint32_t r = std::min<uint32_t>(65536, static_cast<uint32_t>((static_cast<uint64_t>(dsv) << 20) / (1 | (16 * dt))));
        const uint32_t m = std::min(W, (r >> 1) + (W >> 1));
        const uint64_t v = static_cast<uint64_t>(m) * t + static_cast<uint64_t>(65536 - m) * p + 32768;
        return static_cast<int>(std::min<uint64_t>(255, v >> 16));
    };
    for (int32_t y = 0; y < h; ++y) {
        EXPECT_EQ(dst.at(0, y), step(111, 100, 0)) << "row " << y;
        EXPECT_LT(dst.at(0, y), 111);
        EXPECT_EQ(dst.at(1, y), step(111, 140, 255)) << "row " << y;
        EXPECT_EQ(dst.at(2, y), 111);
    }
}

// Spread of the painted spots: the standard deviation of the level over the spot pixels.
double spotContrast(const Mask& m, const std::vector<std::pair<int, int>>& spots, int base) {
    double s = 0;
    for (const auto& p : spots) s += std::pow(m.at(p.first, p.second) - base, 2.0);
    return std::sqrt(s / spots.size());
}

TEST(CFLightCurve, PaintedSpotsLoseContrastAndStrengthZeroKeeps) {
    uint8_t s[256];
    SkinSoften_CF_SCurveTable(s);
    float up[256], down[256];
    const int32_t cu[6] = {0, 0, 110, 130, 255, 255}, cd[6] = {0, 0, 130, 110, 255, 255};
    ASSERT_EQ(SkinSoften_CF_Ext_TableByCtrl_Capture(nullptr, cu, 3, up), 0);
    ASSERT_EQ(SkinSoften_CF_Ext_TableByCtrl_Capture(nullptr, cd, 3, down), 0);
    const int32_t w = 96, h = 64;
    std::vector<std::pair<int, int>> spots;
    Mask base(w, h, 120);
    // Spots of 4 x 4: the light and dark masks are smoothed over 7 x 7 before they weigh the pull.
    for (int32_t y = 6; y < h - 9; y += 12) {
        for (int32_t x = 6; x < w - 9; x += 12) {
            for (int32_t dy = 0; dy < 4; ++dy) {
                for (int32_t dx = 0; dx < 4; ++dx) {
                    base.at(x + dx, y + dy) = static_cast<uint8_t>(((x + y) / 12) % 2 ? 126 : 114);
                    spots.emplace_back(x + dx, y + dy);
                }
            }
        }
    }
    Mask cf(w / 4, h / 4, 255);
    const int32_t band[4] = {0, 0, 0, h};
    struct Case {
        uint32_t strength;
        bool masked;
    };
    for (const Case c : {Case{100, true}, Case{0, true}, Case{60, false}}) {
        Mask level(w, h);
        VMaskCopy(base.get(), level.get());
        ASSERT_EQ(CFLightCurvePorcess_opt(nullptr, level.get(), c.masked ? cf.get() : nullptr, band, s, up, down, c.strength), 0);
        const double before = spotContrast(base, spots, 120), after = spotContrast(level, spots, 120);
        if (c.strength == 0) {
            EXPECT_EQ(level.pixels(), base.pixels());
        } else {
            EXPECT_LT(after, 0.9 * before) << "strength " << c.strength << " masked " << c.masked;
        }
    }
    // A band reaching above the mask reads the mask from its first row (the mask starts its own
    // allocation, so the sanitizer build sees a read above it).
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(w / 4) * (h / 4), 255);
        VMask own{bytes.data(), w / 4, w / 4, h / 4};
        Mask level(w, h);
        VMaskCopy(base.get(), level.get());
        const int32_t above[4] = {0, -4, 0, h - 4};
        EXPECT_EQ(CFLightCurvePorcess_opt(nullptr, level.get(), &own, above, s, up, down, 100), 0);
        // The rows above the frame count as its first rows: the same as the band from row 0.
        Mask fromTop(w, h);
        VMaskCopy(base.get(), fromTop.get());
        const int32_t top[4] = {0, 0, 0, h - 4};
        EXPECT_EQ(CFLightCurvePorcess_opt(nullptr, fromTop.get(), &own, top, s, up, down, 100), 0);
        EXPECT_EQ(level.pixels(), fromTop.pixels());
    }
    Mask level(8, 8);
    EXPECT_EQ(CFLightCurvePorcess_opt(nullptr, nullptr, nullptr, band, s, up, down, 50), 2);
    EXPECT_EQ(CFLightCurvePorcess_opt(nullptr, level.get(), nullptr, band, nullptr, up, down, 50), 2);
    EXPECT_EQ(CFLightCurvePorcess_opt(nullptr, level.get(), nullptr, band, s, up, nullptr, 50), 2);
}

TEST(CFErode, ThresholdAndChecks) {
    Mask src(30, 30, 0), dst(30, 30);
    for (int32_t y = 5; y < 25; ++y) {
        for (int32_t x = 5; x < 25; ++x) src.at(x, y) = 255;
    }
    ASSERT_EQ(_VBlkErode(nullptr, src.get(), dst.get(), 1), 0);
    EXPECT_EQ(dst.at(15, 15), 255);
    EXPECT_EQ(dst.at(0, 0), 0);
    EXPECT_LT(dst.at(5, 15), 255);
    Mask other(31, 30);
    EXPECT_EQ(_VBlkErode(nullptr, src.get(), other.get(), 1), 2);
    EXPECT_EQ(_VBlkErode(nullptr, src.get(), dst.get(), 0), 2);
}

}  // namespace
