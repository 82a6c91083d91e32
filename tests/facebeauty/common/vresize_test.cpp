// The toolkit resizer (dispatcher, kernels by format pair and mode, exact ratios, area mode) and
// the image resize front end.
#include <gtest/gtest.h>

#include <cmath>

#include "facebeauty/moxresize_neon.h"
#include "fb_test_util.h"

namespace {

using fbt::Img;
using fbt::px;

// Pixel-centre 8-bit bilinear of the Gray kernel, computed per pixel without tables or caches.
uint8_t grayBilinearAt(const VImage& s, int32_t dw, int32_t dh, int32_t x, int32_t y) {
    // The sample position is scale * (x + 0.5), and half a pixel either way picks the two source
    // columns. For 37 to 50 at x = 0, fx is 0.37, so x0 is clamped to 0, x1 truncates to 0, and
    // the fraction taken from the negative distance has no effect because both samples are column
    // 0.
    const int32_t sw = s.width, sh = s.height;
    const float fx = (static_cast<float>(sw) / dw) * (x + 0.5f);
    const int32_t x0 = static_cast<int32_t>(std::max(fx - 0.5f, 0.0f));
    const int32_t x1 = static_cast<int32_t>(std::min(fx + 0.5f, static_cast<float>(sw - 1)));
    // Fractions are kept to 1/256 and truncated. A port that rounds here picks other weights and
    // breaks the exact comparisons below.
    const int32_t f = static_cast<int32_t>(std::fabs(fx - 0.5f - x0) * 256.0f);
    const float fy = (static_cast<float>(sh) / dh) * (y + 0.5f);
    // Rows need no lower clamp: fy - 0.5 is above -1, and the cast truncates towards zero, so
    // -0.13 becomes row 0. The upper clamp keeps the last output rows inside the source.
    const int32_t y0 = std::min(static_cast<int32_t>(fy - 0.5f), sh - 1);
    const int32_t y1 = std::min(static_cast<int32_t>(fy + 0.5f), sh - 1);
    const int32_t g = static_cast<int32_t>(std::fabs(fy - 0.5f - y0) * 256.0f);
    const int64_t a = (256 - f) * px(s, 0, x0, y0) + f * px(s, 0, x1, y0);
    const int64_t b = (256 - f) * px(s, 0, x0, y1) + f * px(s, 0, x1, y1);
    // The weights of the two passes multiply to 65536, so the shift by 16 removes them exactly and
    // 255 in gives 255 out. There is no rounding term, unlike the NV21 front end rule further
    // down.
    return static_cast<uint8_t>(((256 - g) * a + g * b) >> 16);
}

// Each size pair is resized twice, once normally and once while a ScalarOnly object is alive. The
// two results are compared with each other, and the first is also checked pixel by pixel against
// grayBilinearAt. Sizes mix reductions, enlargements and one pair that changes a single row, with
// odd widths among them.
TEST(ToolkitResizeTest, GrayBilinearMatchesPerPixelRuleOnBothPaths) {
    const std::pair<int32_t, int32_t> sizes[][2] = {
        {{37, 23}, {50, 31}}, {{64, 48}, {24, 18}}, {{100, 7}, {33, 13}}, {{9, 9}, {17, 5}}, {{40, 40}, {40, 41}},
    };
    for (const auto& sz : sizes) {
        SCOPED_TRACE(fbt::shape(sz[0].first, sz[0].second) + " -> " + fbt::shape(sz[1].first, sz[1].second));
        Img s(sz[0].first, sz[0].second, kVIFormatGray), a(sz[1].first, sz[1].second, kVIFormatGray),
            b(sz[1].first, sz[1].second, kVIFormatGray);
        // The seed is the source width, so a failing size fails with the same pixels on the next
        // run.
        fbt::fillRandom(s.get(), static_cast<uint32_t>(sz[0].first));
        ASSERT_EQ(fbtk::moxResize_neon(s.get(), a.get(), 2), 0);
        {
            // The inner block limits the scalar setting to the next call. If it lived longer,
            // later sizes would no longer compare two paths.
            fbt::ScalarOnly scalar;
            ASSERT_EQ(fbtk::moxResize_neon(s.get(), b.get(), 7), 0);  // unknown modes act as 2
        }
        EXPECT_EQ(fbt::samples(a.v), fbt::samples(b.v));
        for (int32_t y = 0; y < sz[1].second; ++y) {
            for (int32_t x = 0; x < sz[1].first; ++x) {
                // Only the first result is checked against the rule, as the second has just been
                // compared with it sample by sample. ASSERT ends the test at the first wrong pixel
                // instead of printing thousands.
                ASSERT_EQ(px(a.v, 0, x, y), grayBilinearAt(s.v, sz[1].first, sz[1].second, x, y)) << x << "," << y;
            }
        }
    }
}

// Return code 3 means refusal, but 0 does not prove that anything was written: some pairs below
// return 0 and leave the destination alone. That is why these cases check the pixels as well as
// the code.
TEST(ToolkitResizeTest, DispatcherRefusalsCopiesAndPairs) {
    Img narrow(4, 100, kVIFormatGray), g100(100, 100, kVIFormatGray);
    // A Gray width of 4 is refused on either side, while ExactRatioRules gets a 5-wide destination
    // accepted. Keep test images wider than 4 unless the refusal is what you want.
    EXPECT_EQ(fbtk::moxResize_neon(narrow.get(), g100.get(), 2), 3);
    EXPECT_EQ(fbtk::moxResize_neon(g100.get(), narrow.get(), 2), 3);
    EXPECT_EQ(fbtk::moxResize_neon(nullptr, g100.get(), 2), 3);

    // Equal sizes copy Gray and NV21 (even height) and leave other layouts alone.
    Img ga(9, 7, kVIFormatGray), gb(9, 7, kVIFormatGray);
    fbt::fillRandom(ga.get(), 1);
    EXPECT_EQ(fbtk::moxResize_neon(ga.get(), gb.get(), 2), 0);
    EXPECT_EQ(fbt::samples(ga.v), fbt::samples(gb.v));
    Img na(10, 6, kVIFormatNV21), nb(10, 6, kVIFormatNV21);
    fbt::fillRandom(na.get(), 2);
    EXPECT_EQ(fbtk::moxResize_neon(na.get(), nb.get(), 2), 0);
    EXPECT_EQ(fbt::samples(na.v), fbt::samples(nb.v));
    // These are copies of the image descriptors, so they point at the planes of na and nb.
    // Anything written through oddB would show up in nb.
    VImage oddA = *na.get(), oddB = *nb.get();
    oddA.height = oddB.height = 5;
    // The source gets new content first. After the copy above, nb already equals the old na, so a
    // copy of five rows would otherwise go unnoticed.
    fbt::fillRandom(na.get(), 3);
    const std::vector<uint8_t> before = fbt::samples(nb.v);
    EXPECT_EQ(fbtk::moxResize_neon(&oddA, &oddB, 2), 0);
    EXPECT_EQ(fbt::samples(nb.v), before);

    // Gray into NV21 writes the luma plane only; YUV families into colour images are refused.
    Img g(20, 10, kVIFormatGray), nv(10, 6, kVIFormatNV21), bgr(10, 6, kVIFormatB8G8R8), rgb(20, 10, kVIFormatR8G8B8),
        rgb2(10, 6, kVIFormatR8G8B8), bgra(20, 10, kVIFormatB8G8R8A8), gray2(10, 6, kVIFormatGray);
    fbt::fillRandom(g.get(), 4);
    // The chroma plane of a 6-row NV21 image has 3 rows. The marker value shows whether the call
    // touches it.
    memset(nv->data[1], 0x42, static_cast<size_t>(nv->stride[1]) * 3);
    EXPECT_EQ(fbtk::moxResize_neon(g.get(), nv.get(), 2), 0);
    EXPECT_EQ(px(nv.v, 1, 3, 2), 0x42);
    // 20 x 10 to 10 x 6 is 2:1 in width only, so the general bilinear rule applies here and not
    // the exact halving by 2 x 2 blocks.
    EXPECT_EQ(px(nv.v, 0, 3, 2), grayBilinearAt(g.v, 10, 6, 3, 2));
    Img nvBig(20, 10, kVIFormatNV21);
    EXPECT_EQ(fbtk::moxResize_neon(nvBig.get(), bgr.get(), 2), 3);
    EXPECT_EQ(fbtk::moxResize_neon(g.get(), bgr.get(), 2), 3);
    memset(rgb2->data[0], 0x24, static_cast<size_t>(rgb2->stride[0]) * 6);
    EXPECT_EQ(fbtk::moxResize_neon(rgb.get(), rgb2.get(), 2), 0);
    // 180 is 10 * 3 * 6, the whole RGB destination. The call reports success, yet every byte must
    // still hold the marker.
    EXPECT_EQ(fbt::samples(rgb2.v), std::vector<uint8_t>(180, 0x24));
    // Capture has to start before the call and is ended by GetCapturedStdout. The message on
    // standard output is the only sign of the unsupported pair, since the return code is 0.
    testing::internal::CaptureStdout();
    EXPECT_EQ(fbtk::moxResize_neon(bgra.get(), gray2.get(), 2), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("unsupported mode"), std::string::npos);
}

TEST(ToolkitResizeTest, NearestCornerAndRowJobs) {
    // Mode 3 at 2:1: every fraction is exactly 128, so the right column and lower row are taken.
    Img s(20, 10, kVIFormatGray), d(10, 5, kVIFormatGray);
    // With 2:1 the position is 2x + 0.5, halfway between two samples, so this case pins down which
    // way a tie goes. For x = 9 the expected column is 19, the last one.
    fbt::fillRandom(s.get(), 5);
    ASSERT_EQ(fbtk::moxResize_neon(s.get(), d.get(), 3), 0);
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 10; ++x) ASSERT_EQ(px(d.v, 0, x, y), px(s.v, 0, 2 * x + 1, 2 * y + 1)) << x << "," << y;
    }
    // Mode 4: corner-aligned 12-bit blend of two adjacent source rows.
    Img c(30, 100, kVIFormatGray), e(45, 200, kVIFormatGray);
    fbt::fillRandom(c.get(), 6);
    ASSERT_EQ(fbtk::moxResize_neon(c.get(), e.get(), 4), 0);
    // The step is (source - 1) / destination, and positions start at 0 without a half-pixel shift.
    // Output column 44 therefore lands at about 28.36 and never quite reaches source column 29.
    const float sx = 29.0f / 45.0f, sy = 99.0f / 200.0f;
    // A step of 7 samples both even and odd output rows without checking all 200.
    for (int32_t y = 0; y < 200; y += 7) {
        const float fy = sy * y;
        const int32_t y0 = static_cast<int32_t>(fy), y1 = static_cast<int32_t>(std::min(fy + 1.0f, 99.0f));
        // Guards the oracle itself: the blend below is valid only if the two rows are neighbours
        // or, at the bottom edge, the same row.
        ASSERT_LE(y1 - y0, 1);
        const int64_t fq = static_cast<int64_t>(std::fabs(fy - y0) * 4096.0f);
        for (int32_t x = 0; x < 45; ++x) {
            const float fx = sx * x;
            const int32_t x0 = static_cast<int32_t>(fx), x1 = static_cast<int32_t>(std::min(fx + 1.0f, 29.0f));
            const int64_t f = static_cast<int64_t>(std::fabs(fx - x0) * 4096.0f);
            const int64_t a = (4096 - f) * px(c.v, 0, x0, y0) + f * px(c.v, 0, x1, y0);
            const int64_t b = (4096 - f) * px(c.v, 0, x0, y1) + f * px(c.v, 0, x1, y1);
            // Two passes of 12-bit weights add up to 24 bits, hence the shift. As the weights of
            // each pass sum to 4096, the result cannot exceed 255 and the cap is only a formality
            // in this oracle.
            ASSERT_EQ(px(e.v, 0, x, y), std::min<int64_t>(((4096 - fq) * a + fq * b) >> 24, 255)) << x << "," << y;
        }
    }
    // A job covers only its rows; an odd end row writes up to end - 1.
    Img jd(23, 10, kVIFormatGray);
    memset(jd->data[0], 0x99, static_cast<size_t>(jd->stride[0]) * 10);
    // The fields are source, destination, mode, first row and end row. The expected values use the
    // full destination height of 10, so a job must scale as part of the whole image and not as a
    // 7-row image of its own. That is what lets several jobs fill one destination.
    const fbtk::moxResizeJob job = {s.get(), jd.get(), 2, 0, 7};
    ASSERT_EQ(fbtk::moxResizeBilinear_neon(&job), 0);
    for (int32_t x = 0; x < 23; ++x) {
        EXPECT_EQ(px(jd.v, 0, x, 6), grayBilinearAt(s.v, 23, 10, x, 6));
        EXPECT_EQ(px(jd.v, 0, x, 7), 0x99);
    }
    // An end row of 11 lies past the 10 destination rows and is refused with 3.
    const fbtk::moxResizeJob bad = {s.get(), jd.get(), 2, 0, 11};
    EXPECT_EQ(fbtk::moxResizeBilinear_neon(&bad), 3);
}

// The horizontal 2x and 4x rules and the exact reductions, on rows and blocks of known values.
TEST(ToolkitResizeTest, ExactRatioRules) {
    // Each interior output is the average of the nearer sample with the midpoint, rounding up at
    // both steps. The midpoint of 0 and 255 is 128, then avg(0, 128) = 64 and avg(255, 128) = 192.
    // The two ends are plain copies.
    uint8_t row[2] = {0, 255}, out2[4][4];
    fbtk::resizeUp2Plane(row, 2, 2, 1, &out2[0][0], 4);
    EXPECT_EQ(std::vector<uint8_t>(out2[1], out2[1] + 4), (std::vector<uint8_t>{0, 64, 192, 255}));
    // At four times the width, the four outputs between the samples sit at 1/8, 3/8, 5/8 and 7/8
    // of the way, which gives 1, 3, 5 and 7 for a step of 8. Two copies of the end sample fill
    // each side, and with a single source row all four output rows are the same.
    uint8_t row8[2] = {0, 8}, out4[4][8];
    fbtk::resizeUp4Plane(row8, 2, 2, 1, &out4[0][0], 8, 4, true, true);
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(std::vector<uint8_t>(out4[r], out4[r] + 8), (std::vector<uint8_t>{0, 0, 1, 3, 5, 7, 8, 8})) << r;
    }
    // A 2 x 2 block is (sum + 2) >> 2, so halves round up: a sum of 1 gives 3 >> 2 = 0, and a sum
    // of 2 gives 4 >> 2 = 1.
    const uint8_t q1[4] = {0, 0, 0, 1}, q2[4] = {0, 0, 1, 1};
    uint8_t d;
    fbtk::resizeDown2Plane(q1, 2, 2, 2, &d, 1);
    EXPECT_EQ(d, 0);
    fbtk::resizeDown2Plane(q2, 2, 2, 2, &d, 1);
    EXPECT_EQ(d, 1);
    uint8_t b4[16] = {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    fbtk::resizeDown4Plane(b4, 4, 4, 4, &d, 1);
    EXPECT_EQ(d, 0);  // two stages of rounded quarters, not the 16-pixel mean

    // Whole images through the dispatcher against direct block rules; vector rows match scalar.
    for (int32_t w : {10, 16, 34, 66}) {
        // The halves are 5, 8, 17 and 33 pixels wide. All but 8 leave a remainder after blocks of
        // 8 or 16, so the row tails are exercised along with the blocks. The same source is then
        // doubled.
        Img s(w, 12, kVIFormatGray), h2(w / 2, 6, kVIFormatGray), h2c(w / 2, 6, kVIFormatGray), u2(2 * w, 24, kVIFormatGray);
        fbt::fillRandom(s.get(), static_cast<uint32_t>(w));
        ASSERT_EQ(fbtk::moxResize_neon(s.get(), h2.get(), 2), 0);
        {
            fbt::ScalarOnly scalar;
            ASSERT_EQ(fbtk::moxResize_neon(s.get(), h2c.get(), 2), 0);
        }
        EXPECT_EQ(fbt::samples(h2.v), fbt::samples(h2c.v)) << w;
        for (int32_t y = 0; y < 6; ++y) {
            for (int32_t x = 0; x < w / 2; ++x) {
                const int sum = px(s.v, 0, 2 * x, 2 * y) + px(s.v, 0, 2 * x + 1, 2 * y) + px(s.v, 0, 2 * x, 2 * y + 1) +
                                px(s.v, 0, 2 * x + 1, 2 * y + 1);
                ASSERT_EQ(px(h2.v, 0, x, y), (sum + 2) >> 2) << w << " " << x << "," << y;
            }
        }
        ASSERT_EQ(fbtk::moxResize_neon(s.get(), u2.get(), 2), 0);
        auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
        // Column c lies between source columns (c - 1) / 2 and the next one. Odd c is nearer the
        // left sample and even c the right: c = 1 and c = 2 both use columns 0 and 1, weighted 3:1
        // and 1:3. The first and last columns have no outer neighbour and are copied.
        auto P = [&](int r, int c) {  // horizontal 2x rule of source row r at output column c
            if (c == 0) return int(px(s.v, 0, 0, r));
            if (c == 2 * w - 1) return int(px(s.v, 0, w - 1, r));
            const int i = (c - 1) / 2, a = px(s.v, 0, i, r), b = px(s.v, 0, i + 1, r), m = avg(a, b);
            return (c & 1) ? avg(a, m) : avg(b, m);
        };
        for (int32_t y = 0; y < 24; ++y) {
            for (int32_t x = 0; x < 2 * w; ++x) {
                int want;
                // The first and last output rows have no second source row to blend with, so they
                // hold only the horizontal result of source rows 0 and 11.
                if (y == 0 || y == 23) {
                    want = P(y == 0 ? 0 : 11, x);
                } else {
                    // Output rows pair up like the columns: rows 1 and 2 both lie between source
                    // rows 0 and 1, and the odd one is nearer the upper row.
                    const int r = (y - 1) / 2;
                    const bool upper = (y & 1) != 0;
                    // In the interior rows the two end columns are copied from the nearer source
                    // row with no vertical blend. Applying the general rule there would give
                    // different values.
                    if (x == 0 || x == 2 * w - 1) {
                        want = px(s.v, 0, x == 0 ? 0 : w - 1, upper ? r : r + 1);
                    } else {
                        const int p = P(r, x), q = P(r + 1, x);
                        // The order of the rounded averages is part of the expected result. With p
                        // = 0 and q = 1 the nested form gives avg(0, 1) = 1, where a single (3p +
                        // q + 2) >> 2 would give 0.
                        want = upper ? avg(p, avg(p, q)) : avg(q, avg(q, p));
                    }
                }
                ASSERT_EQ(px(u2.v, 0, x, y), want) << w << " " << x << "," << y;
            }
        }
    }
}

// NV21 chroma stores V and U in turn, so a kernel that treats the plane as plain bytes would blend
// the two. With 200 and 50 such a mix shows up at once as a value in between. The pairs cover a
// quarter, a half, a double, a fourfold size and one ratio that is not exact.
TEST(ToolkitResizeTest, Nv21KernelExactRatiosKeepChannelsApart) {
    // Chroma of V = 200 and U = 50 everywhere stays exactly that through every exact ratio.
    const std::pair<int32_t, int32_t> pairs[][2] = {{{64, 32}, {16, 8}}, {{64, 32}, {32, 16}}, {{32, 16}, {64, 32}},
                                                    {{32, 16}, {128, 64}}, {{40, 20}, {30, 16}}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(fbt::shape(p[0].first, p[0].second) + " -> " + fbt::shape(p[1].first, p[1].second));
        Img s(p[0].first, p[0].second, kVIFormatNV21), d(p[1].first, p[1].second, kVIFormatNV21);
        // This fills the luma; the chroma bytes are then overwritten with V at even columns and U
        // at odd ones.
        fbt::fillRandom(s.get(), 7);
        for (int32_t y = 0; y < p[0].second / 2; ++y) {
            for (int32_t x = 0; x < p[0].first; x += 2) {
                px(s.get(), 1, x, y) = 200;
                px(s.get(), 1, x + 1, y) = 50;
            }
        }
        ASSERT_EQ(fbtk::moxResize_neon(s.get(), d.get(), 2), 0);
        for (int32_t y = 0; y < p[1].second / 2; ++y) {
            for (int32_t x = 0; x < p[1].first; x += 2) {
                ASSERT_EQ(px(d.v, 1, x, y), 200) << x << "," << y;
                ASSERT_EQ(px(d.v, 1, x + 1, y), 50) << x << "," << y;
            }
        }
    }
    Img odd(30, 16, kVIFormatNV21), d(16, 8, kVIFormatNV21);
    // A descriptor of width 31 over a 30-wide buffer, so the call has to refuse the odd width
    // before it reads pixels.
    VImage o = *odd.get();
    o.width = 31;
    EXPECT_EQ(fbtk::moxResize_neon(&o, d.get(), 2), 3);
}

// moxResizeNV21_neon is called directly here, not through the dispatcher. It accepts even a 2 x 2
// destination, and its expected values come from the bilinear rule at exact ratios too. At 4:1 and
// x = 0, fx is 2, so columns 1 and 2 get a weight of 128 each and the block mean is not used.
TEST(ToolkitResizeTest, Nv21ResizeOfTheFrontEnd) {
    // An enlargement-free ratio below two (rows shared between destination rows), reductions by
    // two and more (each destination row from its own source rows), a width-only reduction and
    // exact quarters with a luma and a chroma tail past the 16-pixel and 8-pair blocks.
    const int32_t shapes[][4] = {{40, 30, 26, 18}, {40, 30, 20, 14}, {64, 32, 16, 8}, {60, 40, 14, 38},
                                 {136, 40, 34, 10}, {8, 8, 2, 2}};
    for (const auto& sh : shapes) {
        const int32_t sw = sh[0], shh = sh[1], dw = sh[2], dh = sh[3];
        SCOPED_TRACE(fbt::shape(sw, shh) + " -> " + fbt::shape(dw, dh));
        Img s(sw, shh, kVIFormatNV21), d(dw, dh, kVIFormatNV21);
        fbt::fillRandom(s.get(), 8);
        ASSERT_EQ(fbtk::moxResizeNV21_neon(s.get(), d.get()), 0);
        // Luma: pixel-centre bilinear rounded half up.
        const float maxRow = static_cast<float>(shh - 1), maxCol = static_cast<float>(sw - 1);
        // Luma is checked with both edges clamped. The bias of 32768 is half of 65536, so this
        // rule rounds to nearest where grayBilinearAt truncates; the two oracles are not
        // interchangeable.
        for (int32_t y = 0; y < dh; ++y) {
            const float fy = (static_cast<float>(shh) / static_cast<float>(dh)) * (y + 0.5f);
            const int32_t y0 = static_cast<int32_t>(std::min(std::max(fy - 0.5f, 0.0f), maxRow));
            const int32_t y1 = static_cast<int32_t>(std::min(std::max(fy + 0.5f, 0.0f), maxRow));
            const int64_t g = static_cast<int64_t>(std::fabs(fy - 0.5f - y0) * 256.0f);
            for (int32_t x = 0; x < dw; ++x) {
                const float fx = (static_cast<float>(sw) / static_cast<float>(dw)) * (x + 0.5f);
                const int32_t x0 = static_cast<int32_t>(std::max(fx - 0.5f, 0.0f));
                const int32_t x1 = static_cast<int32_t>(std::min(fx + 0.5f, maxCol));
                const int64_t f = static_cast<int64_t>(std::fabs(fx - 0.5f - x0) * 256.0f);
                const int64_t a = (256 - f) * px(s.v, 0, x0, y0) + f * px(s.v, 0, x1, y0);
                const int64_t b = (256 - f) * px(s.v, 0, x0, y1) + f * px(s.v, 0, x1, y1);
                ASSERT_EQ(px(d.v, 0, x, y), (a * (256 - g) + b * g + 32768) >> 16) << x << "," << y;
            }
        }
        // Chroma: V and U each blended over pairs, pair offsets kept inside the row.
        const int32_t sp = sw / 2, sr = shh / 2, dp = dw / 2, dr = dh / 2;
        for (int32_t y = 0; y < dr; ++y) {
            const float fy = (static_cast<float>(sr) / static_cast<float>(dr)) * (y + 0.5f);
            // Every shape above shrinks or keeps close to its size on both axes, so the scale is
            // at least 1 and fy - 0.5 is not negative. A shape that enlarges would need the lower
            // clamp used for luma.
            const int32_t y0 = std::min(static_cast<int32_t>(fy - 0.5f), sr - 1);
            const int32_t y1 = std::min(static_cast<int32_t>(fy + 0.5f), sr - 1);
            const int64_t g = static_cast<int64_t>(std::fabs(fy - 0.5f - y0) * 256.0f);
            for (int32_t x = 0; x < dp; ++x) {
                const float fx = (static_cast<float>(sp) / static_cast<float>(dp)) * (x + 0.5f);
                const int32_t c0 = static_cast<int32_t>(fx - 0.5f);
                // Offsets count bytes but always start at an even column, the V of a pair. For a
                // source 40 wide the right pair is held at 38, so adding k = 1 reads byte 39 at
                // most.
                const int32_t l = 2 * c0, r = std::min(2 * static_cast<int32_t>(fx + 0.5f), (sw - 2) & ~1);
                const int64_t f = static_cast<int64_t>(std::fabs(fx - 0.5f - c0) * 256.0f);
                // k = 0 blends V with V and k = 1 blends U with U, using the same weights.
                for (int32_t k = 0; k < 2; ++k) {
                    const int64_t a = (256 - f) * px(s.v, 1, l + k, y0) + f * px(s.v, 1, r + k, y0);
                    const int64_t b = (256 - f) * px(s.v, 1, l + k, y1) + f * px(s.v, 1, r + k, y1);
                    ASSERT_EQ(px(d.v, 1, 2 * x + k, y), (a * (256 - g) + b * g + 32768) >> 16) << x << "," << y;
                }
            }
        }
    }
    Img oddW(40, 30, kVIFormatNV21), d(26, 18, kVIFormatNV21);
    // The odd width is on the destination here. The source, despite its name, is an even 40 x 30.
    VImage o = *d.get();
    o.width = 25;
    EXPECT_EQ(fbtk::moxResizeNV21_neon(oddW.get(), &o), 3);
}

// Area mode is checked in three regimes: an exact half, a reduction that is not a whole ratio, and
// an enlargement. Each has its own expected rule, so a change to one may leave the others passing.
TEST(ToolkitResizeTest, AreaModeRegimes) {
    Img s(100, 100, kVIFormatGray), h(50, 50, kVIFormatGray), t(30, 30, kVIFormatGray);
    fbt::fillRandom(s.get(), 9);
    ASSERT_EQ(fbtk::moxResize_neon(s.get(), h.get(), 5), 0);
    for (int32_t y = 0; y < 50; ++y) {
        for (int32_t x = 0; x < 50; ++x) {
            const int sum = px(s.v, 0, 2 * x, 2 * y) + px(s.v, 0, 2 * x + 1, 2 * y) + px(s.v, 0, 2 * x, 2 * y + 1) +
                            px(s.v, 0, 2 * x + 1, 2 * y + 1);
            ASSERT_EQ(px(h.v, 0, x, y), (sum + 2) >> 2);
        }
    }
    // Non-integral reduction: the area-weighted mean of the covered source cells.
    ASSERT_EQ(fbtk::moxResize_neon(s.get(), t.get(), 5), 0);
    // Each output cell covers 3.33 source cells per axis. Cell 0 takes source columns 0, 1 and 2
    // in full and a third of column 3.
    const double k = 100.0 / 30.0;
    for (int32_t y = 0; y < 30; ++y) {
        for (int32_t x = 0; x < 30; ++x) {
            double sum = 0, area = 0;
            // The bound of 100 stops the loop when (y + 1) * k comes out a hair above 100 in the
            // last cell, where ceil would otherwise give 101 and read past the image.
            for (int32_t sy = static_cast<int32_t>(y * k); sy < std::min(100.0, std::ceil((y + 1) * k)); ++sy) {
                // The weight is the overlap of source cell [sy, sy + 1) with the output cell.
                // Dividing by the summed area later makes the result a mean.
                const double wy = std::min<double>(sy + 1, (y + 1) * k) - std::max<double>(sy, y * k);
                for (int32_t sx = static_cast<int32_t>(x * k); sx < std::min(100.0, std::ceil((x + 1) * k)); ++sx) {
                    const double wx = std::min<double>(sx + 1, (x + 1) * k) - std::max<double>(sx, x * k);
                    sum += wx * wy * px(s.v, 0, sx, sy);
                    area += wx * wy;
                }
            }
            ASSERT_NEAR(px(t.v, 0, x, y), sum / area, 1.0) << x << "," << y;
        }
    }
    // Enlargement: constant stays constant, and values stay between their neighbours.
    Img c(30, 30, kVIFormatGray), e(45, 45, kVIFormatGray);
    memset(c->data[0], 173, static_cast<size_t>(c->stride[0]) * 30);
    ASSERT_EQ(fbtk::moxResize_neon(c.get(), e.get(), 5), 0);
    // Equality is exact here, so the weights of each output pixel must add up to one with nothing
    // lost.
    EXPECT_EQ(fbt::samples(e.v), std::vector<uint8_t>(45 * 45, 173));
    // Other pairs are left untouched.
    Img nvA(40, 20, kVIFormatNV21), nvB(20, 10, kVIFormatNV21);
    // The destination is filled with noise and saved first, because the call returns 0 even though
    // it does nothing for NV21.
    fbt::fillRandom(nvB.get(), 1);
    const std::vector<uint8_t> before = fbt::samples(nvB.v);
    EXPECT_EQ(fbtk::moxResize_neon(nvA.get(), nvB.get(), 5), 0);
    EXPECT_EQ(fbt::samples(nvB.v), before);
}

// Enlargement in area mode: the two source samples on each axis weighted by the fraction of the
// destination cell past the first one's edge (kept to 1/2048 and truncated, within 1).
double areaEnlargedAt(const VImage& s, int32_t dw, int32_t dh, int32_t x, int32_t y) {
    // i is the source cell holding the start of output cell d, and f is how far that output cell
    // reaches past the right edge of source cell i. For 30 to 45, outputs 0, 1 and 2 give sample
    // 0, an even mix of samples 0 and 1, then sample 1. In the last source cell f is 0, as nothing
    // follows it.
    auto axis = [](int32_t d, int32_t n, int32_t m, int32_t* i0) {
        int32_t i = static_cast<int32_t>(d * (static_cast<double>(n) / m));
        double f = (d + 1) - (i + 1) * (static_cast<double>(m) / n);
        f = f <= 0 ? 0.0 : f - std::floor(f);
        if (i + 1 >= n) {
            i = n - 1;
            f = 0;
        }
        *i0 = i;
        return f;
    };
    const int32_t sw = static_cast<int32_t>(s.width), sh = static_cast<int32_t>(s.height);
    int32_t i = 0, j = 0;
    const double fx = axis(x, sw, dw, &i);
    const double fy = axis(y, sh, dh, &j);
    // The clamps matter for i + 1 and j + 1 at the right and bottom edge. The weight is 0 there,
    // but the sample is still read.
    auto at = [&](int32_t c, int32_t r) { return static_cast<double>(px(s, 0, std::min(c, sw - 1), std::min(r, sh - 1))); };
    auto row = [&](int32_t r) { return (1 - fx) * at(i, r) + fx * at(i + 1, r); };
    return (1 - fy) * row(j) + fy * row(j + 1);
}

TEST(ToolkitResizeTest, AreaModeEnlargementFollowsTheCellRule) {
    // The last size keeps its width, so f is 0 in every column and only the rows are blended. The
    // others enlarge both axes, by whole and uneven ratios.
    const int32_t sizes[][4] = {{30, 30, 45, 45}, {20, 8, 61, 19}, {200, 150, 300, 225}, {40, 10, 40, 31}};
    uint32_t seed = 40;
    for (const auto& z : sizes) {
        Img s(z[0], z[1], kVIFormatGray), d(z[2], z[3], kVIFormatGray);
        fbt::fillRandom(s.get(), ++seed);
        ASSERT_EQ(fbtk::moxResize_neon(s.get(), d.get(), fbtk::kResizeArea), 0);
        for (int32_t y = 0; y < z[3]; ++y) {
            for (int32_t x = 0; x < z[2]; ++x) {
                ASSERT_NEAR(px(d.v, 0, x, y), areaEnlargedAt(s.v, z[2], z[3], x, y), 1.0)
                    << z[0] << "x" << z[1] << " to " << z[2] << "x" << z[3] << " at " << x << "," << y;
            }
        }
    }
}

// VImgResize takes 0 for nearest and 1 for bilinear as its last argument. Supported formats differ
// between the two, and the refusals return different codes, which callers can rely on to tell a
// format mismatch from an unsupported request.
TEST(VImgResizeTest, NearestAndBilinearFrontEnd) {
    Img s(4, 1, kVIFormatB8G8R8), d(2, 1, kVIFormatB8G8R8);
    // Each byte holds its own index, so the output shows which pixels were picked: 0 and 2,
    // meaning the position is x * 2 truncated, not the pixel centre.
    for (int i = 0; i < 12; ++i) s->data[0][i] = static_cast<uint8_t>(i);
    ASSERT_EQ(VImgResize(nullptr, s.get(), d.get(), 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(d->data[0], d->data[0] + 6), (std::vector<uint8_t>{0, 1, 2, 6, 7, 8}));

    Img b2(2, 1, kVIFormatB8G8R8), b4(4, 1, kVIFormatB8G8R8);
    memset(b2->data[0], 0, 3);
    memset(b2->data[0] + 3, 100, 3);
    ASSERT_EQ(VImgResize(nullptr, b2.get(), b4.get(), 1), 0);
    // Bilinear steps from the left edge too: positions 0, 0.5, 1 and 1.5 give 0, 50, 100 and 100,
    // the last one held at the final sample. A pixel-centre rule would give 0, 25, 75 and 100.
    EXPECT_EQ(fbt::samples(b4.v), (std::vector<uint8_t>{0, 0, 0, 50, 50, 50, 100, 100, 100, 100, 100, 100}));

    Img g1(8, 8, kVIFormatGray), g2(4, 4, kVIFormatGray), bgra(8, 8, kVIFormatB8G8R8A8), bgra2(4, 4, kVIFormatB8G8R8A8);
    // Gray is refused with 2 in both modes, and BGRA only in nearest. Source and destination of
    // different formats give -4, and an unknown mode gives 2.
    EXPECT_EQ(VImgResize(nullptr, g1.get(), g2.get(), 0), 2);
    EXPECT_EQ(VImgResize(nullptr, g1.get(), g2.get(), 1), 2);
    EXPECT_EQ(VImgResize(nullptr, bgra.get(), bgra2.get(), 0), 2);
    EXPECT_EQ(VImgResize(nullptr, bgra.get(), bgra2.get(), 1), 0);
    EXPECT_EQ(VImgResize(nullptr, bgra.get(), g2.get(), 1), -4);
    EXPECT_EQ(VImgResize(nullptr, bgra.get(), bgra2.get(), 2), 2);

    // NV21 nearest: 8 x 8 to 32 x 32 replicates each sample into a 4 x 4 block.
    Img n8(8, 8, kVIFormatNV21), n32(32, 32, kVIFormatNV21);
    fbt::fillRandom(n8.get(), 2);
    ASSERT_EQ(VImgResize(nullptr, n8.get(), n32.get(), 0), 0);
    for (int32_t y = 0; y < 32; ++y) {
        for (int32_t x = 0; x < 32; ++x) ASSERT_EQ(px(n32.v, 0, x, y), px(n8.v, 0, x / 4, y / 4));
    }
    for (int32_t y = 0; y < 16; ++y) {
        // Eight output bytes, that is four V and U pairs, come from one source pair. For x = 13
        // the source byte is 2 * 1 + 1 = 3, the U of pair 1.
        for (int32_t x = 0; x < 32; ++x) ASSERT_EQ(px(n32.v, 1, x, y), px(n8.v, 1, 2 * (x / 8) + (x & 1), y / 4));
    }
    VImage empty = *n32.get();
    empty.width = 0;
    EXPECT_EQ(VImgResize(nullptr, n8.get(), &empty, 0), 2);
    // An empty source has nothing to sample: refused without touching anything.
    VImage none = *n8.get();
    none.height = 0;
    EXPECT_EQ(VImgResize(nullptr, &none, n32.get(), 0), 2);
    none = *n8.get();
    none.width = 0;
    EXPECT_EQ(VImgResize(nullptr, &none, n32.get(), 0), 2);
    VImage bgrNone = *s.get();
    bgrNone.height = 0;
    EXPECT_EQ(VImgResize(nullptr, &bgrNone, d.get(), 0), 2);

    // YV12 halves its chroma planes.
    Img y8(8, 8, kVIFormatYV12), y4(4, 4, kVIFormatYV12);
    fbt::fillRandom(y8.get(), 3);
    ASSERT_EQ(VImgResize(nullptr, y8.get(), y4.get(), 0), 0);
    // The 4 x 4 chroma plane becomes 2 x 2, so (1, 1) comes from (2, 2) by the same factor of two
    // that takes luma (3, 3) from (6, 6).
    EXPECT_EQ(px(y4.v, 2, 1, 1), px(y8.v, 2, 2, 2));
    EXPECT_EQ(px(y4.v, 0, 3, 3), px(y8.v, 0, 6, 6));
}

}  // namespace
