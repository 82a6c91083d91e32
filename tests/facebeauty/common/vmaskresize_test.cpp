// Mask resize: the exact enlargements and reductions, the general bilinear, box reduction, 3x3 mean.
#include <gtest/gtest.h>

#include <cmath>

#include "fb_test_util.h"
#include "test_support.h"

namespace {

using fbt::Mask;

TEST(VMaskResizeTest, ExactBilinearPaths) {
    Mask one(1, 1), two(2, 2);
    one.at(0, 0) = 93;
    ASSERT_EQ(VMaskResize(nullptr, one.get(), two.get(), 1), 0);
    EXPECT_EQ(fbt::samples(two.m), std::vector<uint8_t>(4, 93));

    // A single source row has no second row to blend with, so both destination rows must come out
    // the same.
    Mask row(2, 1), row2(4, 2);
    row.at(0, 0) = 0;
    row.at(1, 0) = 255;
    ASSERT_EQ(VMaskResize(nullptr, row.get(), row2.get(), 1), 0);
    EXPECT_EQ(fbt::samples(row2.m), (std::vector<uint8_t>{0, 64, 192, 255, 0, 64, 192, 255}));

    Mask q(4, 4), q2(2, 2);
    const uint8_t vals[16] = {1, 2, 9, 9, 2, 2, 9, 9, 0, 0, 4, 4, 0, 1, 4, 5};
    for (int i = 0; i < 16; ++i) q.at(i % 4, i / 4) = vals[i];
    // Each output is the rounded mean of a 2 x 2 block: 1 + 2 + 2 + 2 = 7 gives 2, and 0 + 0 + 0 +
    // 1 gives 0.
    ASSERT_EQ(VMaskResize(nullptr, q.get(), q2.get(), 1), 0);
    EXPECT_EQ(fbt::samples(q2.m), (std::vector<uint8_t>{2, 9, 0, 4}));

    // 4x enlargement against its per-pixel rule; 4:1 reduction from the central 2 x 2.
    Mask s(6, 5), u4(24, 20), back(6, 5);
    fbt::fillRandom(s.get(), 1);
    ASSERT_EQ(VMaskResize(nullptr, s.get(), u4.get(), 1), 0);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 24; ++x) {
            // One source row enlarged on its own. Destination centres 2 to 21 lie between source
            // centres and use weights 7:1, 5:3, 3:5 and 1:7 in eighths; the two columns at either
            // end lie beyond the outermost centres and repeat the edge sample.
            auto edge = [&](int r) {
                if (x < 2) return int(s.at(0, r));
                if (x >= 22) return int(s.at(5, r));
                const int i = (x - 2) / 4, p = (x - 2) % 4;
                return ((7 - 2 * p) * s.at(i, r) + (1 + 2 * p) * s.at(i + 1, r) + 4) >> 3;
            };
            int want;
            // The first and last two rows lie beyond the outermost source row centres, so they use
            // a single source row.
            if (y < 2 || y >= 18) {
                want = edge(y < 2 ? 0 : 4);
            } else {
                const int k = (y - 2) / 4, qq = (y - 2) % 4;
                const int wa = 7 - 2 * qq, wb = 1 + 2 * qq;
                // The side columns repeat the edge column but still blend vertically, with the
                // same eighths.
                if (x < 2 || x >= 22) {
                    const int c = x < 2 ? 0 : 5;
                    want = (wa * s.at(c, k) + wb * s.at(c, k + 1) + 4) >> 3;
                } else {
                    const int i = (x - 2) / 4, p = (x - 2) % 4, c0 = 7 - 2 * p, c1 = 1 + 2 * p;
                    // The four products of the weights add up to 64, for example 49, 7, 7, 1 at p
                    // = qq = 0. The sum is rounded once, by + 32 and >> 6; rounding the row blends
                    // first could give a different level.
                    const int V = wa * (c0 * s.at(i, k) + c1 * s.at(i + 1, k)) + wb * (c0 * s.at(i, k + 1) + c1 * s.at(i + 1, k + 1));
                    want = (V + 32) >> 6;
                }
            }
            ASSERT_EQ(u4.at(x, y), want) << x << "," << y;
        }
    }
    ASSERT_EQ(VMaskResize(nullptr, u4.get(), back.get(), 1), 0);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) {
            // Offsets 1 and 2 pick the middle four pixels of each 4 x 4 block. The outer twelve do
            // not contribute, so this is not a block mean.
            const int sum = u4.at(4 * x + 1, 4 * y + 1) + u4.at(4 * x + 2, 4 * y + 1) + u4.at(4 * x + 1, 4 * y + 2) +
                            u4.at(4 * x + 2, 4 * y + 2);
            ASSERT_EQ(back.at(x, y), (sum + 2) >> 2);
        }
    }
}

TEST(VMaskResizeTest, GeneralBilinearAndOddHeights) {
    // Equal sizes copy, except that an odd height repeats the row above in the last row.
    Mask a(9, 5), b(9, 5);
    fbt::fillRandom(a.get(), 2);
    ASSERT_EQ(VMaskResize(nullptr, a.get(), b.get(), 1), 0);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 9; ++x) ASSERT_EQ(b.at(x, y), a.at(x, y == 4 ? 3 : y)) << x << "," << y;
    }
    // Any ratio: within one level of the exact pixel-centre bilinear value.
    Mask s(23, 17), d(31, 12);
    fbt::fillRandom(s.get(), 3);
    ASSERT_EQ(VMaskResize(nullptr, s.get(), d.get(), 1), 0);
    for (int y = 0; y < 12; ++y) {
        // Pixel centres are mapped, hence the half-pixel shifts: row 0 maps to 17 / 12 * 0.5 -
        // 0.5, about 0.21.
        const double fy = (17.0 / 12.0) * (y + 0.5) - 0.5;
        const int y0 = static_cast<int>(std::max(fy, 0.0)), y1 = std::min(y0 + 1, 16);
        const double wy = std::max(fy, 0.0) - y0;
        for (int x = 0; x < 31; ++x) {
            const double fx = (23.0 / 31.0) * (x + 0.5) - 0.5;
            // Column 0 maps to about -0.13 and is clamped to 0 before the weight is taken, so it
            // equals the edge sample. Column 30 maps to about 22.13, where x1 would be 23 and is
            // held at the last column, 22.
            const int x0 = static_cast<int>(std::max(fx, 0.0)), x1 = std::min(x0 + 1, 22);
            const double wx = std::max(fx, 0.0) - x0;
            const double top = s.at(x0, y0) + wx * (s.at(x1, y0) - s.at(x0, y0));
            const double bot = s.at(x0, y1) + wx * (s.at(x1, y1) - s.at(x0, y1));
            ASSERT_NEAR(d.at(x, y), top + wy * (bot - top), 1.0) << x << "," << y;
        }
    }
    // A destination of one row is computed, not copied from a row above it.
    Mask flat(10, 4), single(7, 1);
    memset(flat.m.data, 66, static_cast<size_t>(flat.m.pitch) * 4);
    // The destination is cleared together with its 128-byte tail, so the expected 66 can't be left
    // over from earlier contents.
    memset(single.m.data, 0, static_cast<size_t>(single.m.pitch) + 128);
    ASSERT_EQ(VMaskResize(nullptr, flat.get(), single.get(), 1), 0);
    EXPECT_EQ(fbt::samples(single.m), std::vector<uint8_t>(7, 66));
}

TEST(VMaskResizeTest, NearestBoxAndMeanModes) {
    Mask r4(4, 1), r2(2, 1);
    for (int i = 0; i < 4; ++i) r4.at(i, 0) = static_cast<uint8_t>(10 * i);
    ASSERT_EQ(VMaskResize(nullptr, r4.get(), r2.get(), 0), 0);
    // Nearest takes the left sample of each pair: 0 and 20 out of 0, 10, 20, 30, with no
    // averaging.
    EXPECT_EQ(fbt::samples(r2.m), (std::vector<uint8_t>{0, 20}));
    // Both altered headers share pixels with their masks. An empty destination is a successful
    // no-op, while an empty source has nothing to sample and is refused.
    VMask zeroH = r2.m;
    zeroH.height = 0;
    EXPECT_EQ(VMaskResize(nullptr, r4.get(), &zeroH, 0), 0);
    VMask emptySrc = r4.m;
    emptySrc.width = 0;
    EXPECT_EQ(VMaskResize(nullptr, &emptySrc, r2.get(), 0), 2);

    // Box reduction by 2: columns 2x - 2 .. 2x + 1 and rows likewise, clamped to the mask.
    Mask s(12, 10), d(6, 5);
    fbt::fillRandom(s.get(), 4);
    ASSERT_EQ(VMaskResize(nullptr, s.get(), d.get(), 2), 0);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) {
            // The divisor is the number of samples inside the mask: 16 in the interior, 8 along
            // the top or left edge and 4 in the top left corner. The quotient is truncated.
            int sum = 0, n = 0;
            for (int yy = std::max(2 * y - 2, 0); yy < std::min(2 * y + 2, 10); ++yy) {
                for (int xx = std::max(2 * x - 2, 0); xx < std::min(2 * x + 2, 12); ++xx) sum += s.at(xx, yy), ++n;
            }
            ASSERT_EQ(d.at(x, y), sum / n) << x << "," << y;
        }
    }
    // This mode only reduces; a destination as large as the source gets its own code, 3, not the 2
    // given for an unknown mode.
    Mask same(12, 10);
    EXPECT_EQ(VMaskResize(nullptr, s.get(), same.get(), 2), 3);

    // 3 x 3 mean: 255 stays 255; random values give the truncated ninth.
    Mask full(9, 9), fo(3, 3);
    memset(full.m.data, 255, static_cast<size_t>(full.m.pitch) * 9);
    ASSERT_EQ(VMaskResize(nullptr, full.get(), fo.get(), 3), 0);
    EXPECT_EQ(fbt::samples(fo.m), std::vector<uint8_t>(9, 255));
    fbt::fillRandom(full.get(), 5);
    ASSERT_EQ(VMaskResize(nullptr, full.get(), fo.get(), 3), 0);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                // The window is centred on (3x, 3y) and clamped per coordinate, so at x = 0 column
                // 0 is read twice. The divisor therefore stays 9 at the borders, unlike in the box
                // mode.
                for (int dx = -1; dx <= 1; ++dx) sum += full.at(std::min(std::max(3 * x + dx, 0), 8), std::min(std::max(3 * y + dy, 0), 8));
            }
            ASSERT_EQ(fo.at(x, y), sum / 9) << x << "," << y;
        }
    }
    // Mode numbers outside the supported ones are refused on both sides of the range.
    EXPECT_EQ(VMaskResize(nullptr, full.get(), fo.get(), 5), 2);
    EXPECT_EQ(VMaskResize(nullptr, full.get(), fo.get(), -1), 2);
}

}  // namespace
