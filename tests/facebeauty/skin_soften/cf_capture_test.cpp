// Coarse-feature capture: the curve builder against its control points, the S-curve, the box
// smoothing against direct sums, the capture of one level, and the coarse-texture mask of level 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "skin_soften/vsoften_cf.h"
#include "ss_cpu_util.h"
#include "ss_test_util.h"

namespace {

using sst::Mask;

// Rows are copied one by one because mask rows start pitch bytes apart, while the plane's rows are
// packed at p.w. The mask must already have at least the plane's size.
void fill(Mask& m, const ssc::Plane& p) {
    for (int32_t y = 0; y < p.h; ++y) memcpy(m.m.data + static_cast<int64_t>(y) * m.m.pitch, &p.px[static_cast<size_t>(y) * p.w], p.w);
}

// The window mean of the box smoothing from direct integer sums with replicated borders.
ssc::Plane refBox(const ssc::Plane& p, int32_t r) {
    ssc::Plane o(p.w, p.h);
    // The division by the window area is a multiply and a shift: q is 2^22 / n² rounded down, and
    // adding 2^21 rounds to nearest. For r = 3 and a flat 100, q = 85598 and s = 4900, which gives
    // 100 again. The sum stays within 32 bits, since s is at most 255 n² and so s * q at most 255
    // x 2^22.
    const uint32_t n = static_cast<uint32_t>(2 * r + 1), q = (1u << 22) / (n * n);
    for (int32_t y = 0; y < p.h; ++y) {
        for (int32_t x = 0; x < p.w; ++x) {
            uint32_t s = 0;
            for (int32_t dy = -r; dy <= r; ++dy) {
                for (int32_t dx = -r; dx <= r; ++dx) s += p.clampedAt(x + dx, y + dy);
            }
            o.at(x, y) = static_cast<uint8_t>((s * q + (1u << 21)) >> 22);
        }
    }
    return o;
}

TEST(CFCurve, TableThroughItsControlPoints) {
    struct Case {
        std::vector<int32_t> pts;
        std::vector<std::pair<int, float>> expect;  // index, value within 0.75
    };
    // Each list holds x, y pairs, so the call passes half its size as the point count. The first
    // list is level throughout and the second up to 132, where the curve must not swing between
    // points. The last is the identity, checked between its points too, at 64 and 200.
    const Case cases[] = {
        {{0, 24, 71, 24, 132, 24, 188, 24, 255, 24}, {{0, 24.0f}, {100, 24.0f}, {254, 24.0f}}},
        {{0, -7, 71, -7, 132, -7, 188, -9, 255, -20}, {{0, -7.0f}, {71, -7.0f}, {132, -7.0f}, {188, -9.0f}}},
        {{0, 0, 77, 110, 255, 255}, {{0, 0.0f}, {77, 110.0f}, {254, 254.0f}}},
        {{0, 0, 128, 128, 255, 255}, {{0, 0.0f}, {64, 64.0f}, {128, 128.0f}, {200, 200.0f}}},
    };
    for (const Case& c : cases) {
        float t[256];
        ASSERT_EQ(SkinSoften_CF_Ext_TableByCtrl_Capture(nullptr, c.pts.data(), static_cast<int64_t>(c.pts.size() / 2), t), 0);
        for (const auto& e : c.expect) EXPECT_NEAR(t[e.first], e.second, 0.75f) << "index " << e.first;
        for (int i = 0; i < 256; ++i) EXPECT_TRUE(std::isfinite(t[i])) << i;
    }
    // One point: 2 and the table unwritten.
    float t[256];
    // The table is filled with a marker value, so that the exact comparison below shows any entry
    // the refused call had written.
    for (float& v : t) v = -99.0f;
    const int32_t one[2] = {10, 10};
    EXPECT_EQ(SkinSoften_CF_Ext_TableByCtrl_Capture(nullptr, one, 1, t), 2);
    for (float v : t) ASSERT_EQ(v, -99.0f);
    // Points that stop before 255: the last sample's value from there on.
    const int32_t shortPts[6] = {0, 0, 50, 80, 100, 100};
    ASSERT_EQ(SkinSoften_CF_Ext_TableByCtrl_Capture(nullptr, shortPts, 3, t), 0);
    // The tail must repeat one value exactly, so this compares without tolerance; the level of
    // that tail, near the last point's 100, is checked separately with a tolerance of 1.
    for (int i = 101; i < 256; ++i) EXPECT_EQ(t[i], t[255]) << i;
    EXPECT_NEAR(t[255], 100.0f, 1.0f);
}

// Two points with the same x leave a segment of zero width, where a slope taken as a difference
// quotient would be 0 / 0. One NaN could spread over the table, so all 256 entries are checked.
TEST(CFCurve, LightPointAtTheOriginGivesAFiniteCurve) {
    // No counted sample gives the point (0, 0): the control list then repeats the origin.
    const int32_t pts[6] = {0, 0, 0, 0, 255, 255};
    float t[256];
    ASSERT_EQ(SkinSoften_CF_Ext_TableByCtrl_Capture(nullptr, pts, 3, t), 0);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(std::isfinite(t[i])) << i;
}

// The capture indexes this table with pixel minus local mean plus 128. Index 128 is thus a pixel
// equal to its mean, and its value 123 is the detail that the flat-area test below computes with.
// A pixel 43 or more below its mean gets more than 249, one 40 or more above it less than 6. The
// falling order means a brighter pixel against the same mean never gets a larger detail value.
TEST(CFCurve, SCurveStatedValuesAndNeverRising) {
    uint8_t s[256];
    ASSERT_EQ(SkinSoften_CF_SCurveTable(s), 0);
    for (int i = 0; i <= 15; ++i) EXPECT_EQ(s[i], 255) << i;
    EXPECT_EQ(s[127], 131);
    EXPECT_EQ(s[128], 123);
    for (int i = 186; i < 256; ++i) EXPECT_EQ(s[i], 0) << i;
    for (int i = 0; i <= 85; ++i) EXPECT_GT(s[i], 249) << i;
    for (int i = 168; i < 256; ++i) EXPECT_LT(s[i], 6) << i;
    for (int i = 1; i < 256; ++i) EXPECT_LE(s[i], s[i - 1]) << i;
}

TEST(CFBoxSmooth, MatchesDirectSumsWithReplicatedBorders) {
    struct Case {
        int32_t w, h, r;
        bool inPlace;
    };
    // Several windows are wider than the image: r = 5 spans 11 columns and rows on an 8 x 2 plane,
    // so replicated pixels make up most of the sum. The two in-place cases fail if the smoothing
    // reads back pixels it has already overwritten.
    const Case cases[] = {{1, 1, 1, false}, {3, 5, 3, false}, {17, 9, 1, false}, {40, 33, 3, true},
                          {8, 2, 5, false}, {31, 40, 5, true}};
    for (const Case& c : cases) {
        const ssc::Plane p = ssc::randomPlane(c.w, c.h, 7u + static_cast<uint32_t>(c.w));
        Mask src(c.w, c.h), dst(c.w, c.h);
        fill(src, p);
        VMask* out = c.inPlace ? src.get() : dst.get();
        ASSERT_EQ(SkinSoften_CF_BoxSmooth(src.get(), out, c.r), 0);
        // The reference comes from the plane and not from src, because an in-place call has
        // replaced src by now.
        const ssc::Plane ref = refBox(p, c.r);
        const Mask& o = c.inPlace ? src : dst;
        for (int32_t y = 0; y < c.h; ++y) {
            for (int32_t x = 0; x < c.w; ++x) {
                ASSERT_EQ(o.at(x, y), ref.at(x, y)) << c.w << "x" << c.h << " r" << c.r << " at " << x << "," << y;
            }
        }
    }
    // Unequal sizes and a radius of 0 are refused with 2, a null mask with -1.
    Mask a(4, 4), b(5, 4);
    EXPECT_EQ(SkinSoften_CF_BoxSmooth(a.get(), b.get(), 1), 2);
    EXPECT_EQ(SkinSoften_CF_BoxSmooth(a.get(), a.get(), 0), 2);
    EXPECT_EQ(SkinSoften_CF_BoxSmooth(nullptr, a.get(), 1), -1);
}

// Gain and offset are the same at every pixel value, so the expected result of a flat level can be
// worked out by hand from the S-curve alone.
struct CaptureCurves {
    float gain[256], offset[256];
    uint8_t s[256];
    CaptureCurves() {
        for (int i = 0; i < 256; ++i) {
            gain[i] = 24.0f;
            offset[i] = -7.0f;
        }
        SkinSoften_CF_SCurveTable(s);
    }
};

// A flat level equals its box mean everywhere, so the detail is s[128] and every pixel moves by
// the same step. Strength 0 scales gain and offset to nothing and leaves trunc(0.5) = 0. The guide
// blends between the old pixel at 0 and the full step at 255; without a guide the full step
// applies. The four sigma values, zero and a negative one included, must give the same 105.
TEST(CFCapture, FlatAreaStrengthAndGuide) {
    const CaptureCurves c;
    struct Case {
        int64_t strength;
        int guide;  // -1 none, else the guide's value
        float sigma;
        int expect;  // the flat level of 100 afterwards
    };
    // gain 24, offset -7 x 256, detail 123: trunc((24 x 123 - 1792) / 255 + 0.5) = 5.
    const Case cases[] = {{100, -1, 10.0f, 105}, {100, -1, 9.0f, 105}, {100, -1, 0.0f, 105},
                          {100, -1, -1.0f, 105}, {0, -1, 10.0f, 100},  {100, 0, 10.0f, 100},
                          {100, 255, 10.0f, 105}};
    for (const Case& k : cases) {
        // The case value -1 only selects the null guide in the call; it is raised to 0 here
        // because the cast would otherwise turn it into 255.
        Mask level(24, 12, 100), guide(12, 6, static_cast<uint8_t>(std::max(k.guide, 0)));
        ASSERT_EQ(SkinSoften_CF_Ext_Blk_Capture_neon(nullptr, level.get(), 3, k.strength, c.s, c.gain, c.offset,
                                                     k.guide < 0 ? nullptr : guide.get(), k.sigma),
                  0);
        for (uint8_t v : level.pixels()) ASSERT_EQ(v, k.expect) << "strength " << k.strength << " guide " << k.guide;
    }
    // A null level or curve returns -1, while a mask that exists but has no pixels returns 2.
    Mask level(4, 4, 100), empty;
    EXPECT_EQ(SkinSoften_CF_Ext_Blk_Capture_neon(nullptr, nullptr, 3, 100, c.s, c.gain, c.offset, nullptr, 10.0f), -1);
    EXPECT_EQ(SkinSoften_CF_Ext_Blk_Capture_neon(nullptr, level.get(), 3, 100, nullptr, c.gain, c.offset, nullptr, 10.0f), -1);
    EXPECT_EQ(SkinSoften_CF_Ext_Blk_Capture_neon(nullptr, empty.get(), 3, 100, c.s, c.gain, c.offset, nullptr, 10.0f), 2);
}

// The capture of a textured level against its formula: the box mean, the mapped detail, the fused
// step; vector lanes round with one fused multiply-add, the scalar columns in double.
TEST(CFCapture, TexturedLevelAgainstItsFormulaScalarAndVector) {
    const CaptureCurves c;
    // Gain and offset change with the pixel value, so a lookup at a wrong index changes the
    // expected step, which the constant curves above would not show.
    float gain[256], offset[256];
    for (int i = 0; i < 256; ++i) {
        gain[i] = 10.0f + static_cast<float>(i) / 7.0f;
        offset[i] = -3.0f + static_cast<float>(i % 13) / 5.0f;
    }
    // A width of 21 gives two vector groups of 8 and 5 scalar columns, so the vector run covers
    // both roundings in each row. The odd sizes make the guide 11 x 5, rounded up.
    const int32_t w = 21, h = 9;
    const ssc::Plane p = ssc::randomPlane(w, h, 5, 60, 200);
    const ssc::Plane g = ssc::randomPlane((w + 1) / 2, (h + 1) / 2, 6);
    ssc::scalarThenVector([&](bool vector) {
        // The masks are built anew for each run because the capture overwrites the level it reads.
        Mask level(w, h), guide((w + 1) / 2, (h + 1) / 2);
        fill(level, p);
        fill(guide, g);
        ASSERT_EQ(SkinSoften_CF_Ext_Blk_Capture_neon(nullptr, level.get(), 3, 80, c.s, gain, offset, guide.get(), 10.0f), 0);
        const ssc::Plane mean = refBox(p, 3);
        // A guide twice narrower: scale 7, so column x reads guide column x / 2.
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const int pv = p.at(x, y);
                const float d = c.s[std::min(std::max(pv - mean.at(x, y) + 128, 0), 255)];
                // Strength is a percentage, and the offset is scaled by 256 to match gain times an
                // 8-bit detail. For a pixel of 70 the gain is 20 and the offset -2, so gs = 16 and
                // os = -409.6. With detail 123, t = 1558.4, and t / 255 + 0.5 = 6.61 truncates to
                // a step of 6.
                const float gs = gain[pv] * 80.0f / 100.0f, os = offset[pv] * 80.0f * 256.0f / 100.0f;
                const float t = std::fma(gs, d, os);
                const bool lane = vector && x < (w & ~7);
                // Truncation goes toward zero after the 0.5 is added, so negative steps are not
                // rounded to nearest: -1.2 becomes -0.7 and then 0. Using floor here would give
                // -1.
                const int inc = lane ? static_cast<int>(std::trunc(std::fma(t, 1.0f / 255.0f, 0.5f)))
                                     : static_cast<int>(std::trunc(static_cast<double>(t) / 255.0 + 0.5));
                const int v = std::min(std::max(pv + inc, 0), 255);
                const int gv = g.at(std::min(x / 2, g.w - 1), std::min(y / 2, g.h - 1));
                // The step is clamped before the blend, and the blend truncates. Continuing with
                // 70 and 76, a guide of 128 gives 18618 / 255 = 73.01, so 73.
                const int expect = gv == 0 ? pv : static_cast<int>(static_cast<float>((255 - gv) * pv + gv * v) * (1.0f / 255.0f));
                ASSERT_EQ(level.at(x, y), expect) << x << "," << y << " vector " << vector;
            }
        }
    });
}

// The table starts at 20 and not at 0, so even a difference of zero leaves a mark that the later
// shaping has to remove. With 10 as its parameter it reaches 255 at index 10 and stays there,
// which is what lets the checkerboard tests count as saturated.
TEST(CoarseTexture, ExpTableStartsAsStated) {
    uint8_t t[256];
    ASSERT_EQ(createCoarseExpTable(t, 10, 2), 0);
    const uint8_t head[10] = {20, 26, 34, 44, 56, 73, 93, 120, 154, 198};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(t[i], head[i]) << i;
    for (int i = 10; i < 256; ++i) EXPECT_EQ(t[i], 255) << i;
    EXPECT_EQ(createCoarseExpTable(nullptr, 10, 2), -1);
}

// Rectangles are left, top, right, bottom with the last two exclusive, here the whole level. The
// luma table holds 255 at every index, so the expected masks do not depend on pixel brightness.
// The width of 21 again leaves columns for both the vector groups and the per-pixel form.
struct TexCase {
    int32_t w = 21, h = 12;
    int32_t valid[4] = {0, 0, 21, 12};
    int32_t pad[4] = {0, 0, 0, 0};
    int32_t abs[4] = {0, 0, 21, 12};
    int32_t luma[256];
    TexCase() {
        for (int32_t& v : luma) v = 255;
    }
};

TEST(CoarseTexture, ChecksAndRefusals) {
    TexCase c;
    // The output starts at 77 so that the zeroing is visible even when the call is refused; q2 is
    // one row taller to cause the size mismatch.
    Mask level(c.w, c.h, 100), skin(c.w, c.h, 255), quality(c.w, c.h, 255), q2(c.w, c.h + 1, 255), out(c.w, c.h, 77);
    EXPECT_EQ(createSkinCoarseTextureMask(nullptr, level.get(), skin.get(), q2.get(), c.valid, c.pad, c.abs, 30, 10, c.luma,
                                          out.get()),
              3);
    for (uint8_t v : out.pixels()) ASSERT_EQ(v, 0);  // zeroed before the size check
    EXPECT_EQ(createSkinCoarseTextureMask(nullptr, level.get(), skin.get(), quality.get(), c.valid, c.pad, c.abs, 257, 10,
                                          c.luma, out.get()),
              2);
    EXPECT_EQ(createSkinCoarseTextureMask(nullptr, level.get(), skin.get(), quality.get(), c.valid, c.pad, c.abs, 30, 256,
                                          c.luma, out.get()),
              2);
    // The two null arguments differ in their result: a null skin mask gives 2, a null valid
    // rectangle -1.
    EXPECT_EQ(createSkinCoarseTextureMask(nullptr, level.get(), nullptr, quality.get(), c.valid, c.pad, c.abs, 30, 10,
                                          c.luma, out.get()),
              2);
    EXPECT_EQ(createSkinCoarseTextureMask(nullptr, level.get(), skin.get(), quality.get(), nullptr, c.pad, c.abs, 30, 10,
                                          c.luma, out.get()),
              -1);
    // An output record without data is made at the level's size.
    VMask made{nullptr, 0, 0, 0};
    ASSERT_EQ(createSkinCoarseTextureMask(nullptr, level.get(), skin.get(), quality.get(), c.valid, c.pad, c.abs, 30, 10,
                                          c.luma, &made),
              0);
    EXPECT_EQ(made.width, c.w);
    EXPECT_EQ(made.height, c.h);
    // The pixels were allocated by the call into a bare record, so the test has to release them
    // itself.
    VMaskFree(nullptr, &made);
}

TEST(CoarseTexture, FlatLevelAndZeroQualityStayAndGiveNoMask) {
    const TexCase c;
    ssc::Plane checker(c.w, c.h);
    for (int32_t y = 0; y < c.h; ++y) {
        for (int32_t x = 0; x < c.w; ++x) checker.at(x, y) = ((x + y) & 1) ? 140 : 100;
    }
    struct Case {
        bool flat;
        uint8_t quality;
    };
    ssc::scalarThenVector([&](bool vector) {
        for (const Case k : {Case{true, 255}, Case{false, 0}}) {
            Mask level(c.w, c.h, 100), skin(c.w, c.h, 255), quality(c.w, c.h, k.quality), out(c.w, c.h);
            if (!k.flat) fill(level, checker);
            // The call changes the level in place, so the pixels are copied first. The copy is
            // packed, hence the index y * c.w + x.
            const std::vector<uint8_t> before = level.pixels();
            ASSERT_EQ(createSkinCoarseTextureMask(nullptr, level.get(), skin.get(), quality.get(), c.valid, c.pad, c.abs,
                                                  30, 10, c.luma, out.get()),
                      0);
            // A flat level marks 20 before the shaping curve, which maps 20 to 0.
            for (uint8_t v : out.pixels()) ASSERT_EQ(v, 0) << "flat " << k.flat;
            for (int32_t y = 0; y < c.h; ++y) {
                for (int32_t x = 0; x < c.w; ++x) {
                    // The vector groups divide by 256: a flat 100 there becomes a flat 99.
                    const int expect = before[static_cast<size_t>(y) * c.w + x] - (vector && k.flat && x < 16 ? 1 : 0);
                    ASSERT_EQ(level.at(x, y), expect) << x << "," << y << " flat " << k.flat << " vector " << vector;
                }
            }
        }
    });
}

// A checkerboard saturates the texture (every difference is 10 or more): the mask becomes 254 per pixel
// (253 in the vector groups), and the level moves toward its 7 x 7 mean by k = 29 / 255 (the groups
// divide by 256).
TEST(CoarseTexture, SaturatedTextureScalarAndVectorForms) {
    const TexCase c;
    ssc::Plane p(c.w, c.h);
    for (int32_t y = 0; y < c.h; ++y) {
        for (int32_t x = 0; x < c.w; ++x) p.at(x, y) = ((x + y) & 1) ? 140 : 100;
    }
    const ssc::Plane mean = refBox(p, 3);
    ssc::scalarThenVector([&](bool vector) {
        Mask level(c.w, c.h), skin(c.w, c.h, 255), quality(c.w, c.h, 255), out(c.w, c.h);
        fill(level, p);
        ASSERT_EQ(createSkinCoarseTextureMask(nullptr, level.get(), skin.get(), quality.get(), c.valid, c.pad, c.abs, 30,
                                              10, c.luma, out.get()),
                  0);
        for (int32_t y = 0; y < c.h; ++y) {
            for (int32_t x = 0; x < c.w; ++x) {
                // The bound 16 holds for this width only: after two groups 5 columns remain, too
                // few for a third.
                const bool group = vector && x < 16;  // groups of 8 while 9 columns remain
                const int pv = p.at(x, y), tv = mean.at(x, y);
                const int o = group ? 253 : 254;
                const int k = group ? (30 * 253) >> 8 : (254 * 30) >> 8;
                // Inside the level a pixel of 100 has 25 pixels of 100 and 24 of 140 in its
                // window, so its mean is 120. The per-pixel form gives (226 * 100 + 29 * 120) /
                // 255 = 102. The group shifts each product separately, 13 + 88 = 101, so the two
                // terms must not be merged before the shift.
                const int expect = group ? ((tv * k) >> 8) + ((pv * (255 - k)) >> 8) : ((255 - k) * pv + k * tv) / 255;
                ASSERT_EQ(out.at(x, y), o) << x << "," << y << " vector " << vector;
                ASSERT_EQ(level.at(x, y), expect) << x << "," << y << " vector " << vector;
            }
        }
    });
}

// The vector groups take the skin and quality of their first column for all eight: a skin mask that
// is 0 in column 0 only drops the whole first group there, the per-pixel form keeps columns 1..7.
TEST(CoarseTexture, VectorGroupsReadTheMaskAtTheirFirstColumn) {
    const TexCase c;
    ssc::scalarThenVector([&](bool vector) {
        Mask level(c.w, c.h), skin(c.w, c.h, 255), quality(c.w, c.h, 255), out(c.w, c.h);
        for (int32_t y = 0; y < c.h; ++y) {
            skin.at(0, y) = 0;
            for (int32_t x = 0; x < c.w; ++x) level.at(x, y) = ((x + y) & 1) ? 140 : 100;
        }
        const std::vector<uint8_t> before = level.pixels();
        ASSERT_EQ(createSkinCoarseTextureMask(nullptr, level.get(), skin.get(), quality.get(), c.valid, c.pad, c.abs, 30,
                                              10, c.luma, out.get()),
                  0);
        for (int32_t y = 0; y < c.h; ++y) {
            EXPECT_EQ(out.at(0, y), 0);
            for (int32_t x = 1; x < 8; ++x) {
                // One comparison serves both forms: the mask must be zero in the vector run and
                // nonzero in the scalar run. The level is compared only in the vector run, where
                // the dropped group must also keep its pixels.
                EXPECT_EQ(out.at(x, y) == 0, vector) << x << "," << y << " vector " << vector;
                if (vector) {
                    EXPECT_EQ(level.at(x, y), before[static_cast<size_t>(y) * c.w + x]) << x << "," << y;
                }
            }
            // Column 12 belongs to the second group, whose first column, 8, has full skin, so it
            // is marked in both forms.
            EXPECT_GT(out.at(12, y), 0) << y;
        }
    });
}

// Without neighbours the region is the valid rows; with them it grows by pad + 12 rows, clamped.
TEST(CoarseTexture, RegionRowsFollowTheNeighbours) {
    struct Case {
        int32_t padTop, padBottom;
        int32_t first, last;  // rows written, inclusive
    };
    // The valid rows are 30 to 49. A top pad of 8 moves the start to 30 - (8 + 12) = 10, and a
    // bottom pad of 8 moves the end to 49 + 20 = 69. A top pad of 20 would start at -2 and is
    // clamped to 0. A pad of 0 means no neighbour, so the extra 12 rows are not added on that
    // side.
    const Case cases[] = {{0, 0, 30, 49}, {8, 0, 10, 49}, {0, 8, 30, 69}, {8, 8, 10, 69}, {20, 0, 0, 49}};
    for (const Case& k : cases) {
        const int32_t w = 21, h = 80;
        Mask level(w, h), skin(w, h, 255), quality(w, h, 255), out(w, h);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) level.at(x, y) = ((x + y) & 1) ? 140 : 100;
        }
        // The second and fourth pad entries are top and bottom, and the end row 50 is exclusive.
        const int32_t valid[4] = {0, 30, w, 50}, pad[4] = {0, k.padTop, 0, k.padBottom}, abs[4] = {0, 30, w, 50};
        int32_t luma[256];
        for (int32_t& v : luma) v = 255;
        ASSERT_EQ(createSkinCoarseTextureMask(nullptr, level.get(), skin.get(), quality.get(), valid, pad, abs, 30, 10, luma,
                                              out.get()),
                  0);
        for (int32_t y = 0; y < h; ++y) {
            const bool inside = y >= k.first && y <= k.last;
            // One column is enough, since the checkerboard marks every pixel inside the region,
            // while rows outside keep the zero written at the start of the call.
            EXPECT_EQ(out.at(5, y) != 0, inside) << "pad " << k.padTop << "/" << k.padBottom << " row " << y;
        }
    }
}

}  // namespace
