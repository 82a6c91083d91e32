// Box smoothing: sliding-window sums against direct sums, the column rule of the fixed-point
// division, vector blocks against the scalar path, and the guided variant.
#include <gtest/gtest.h>

#include "facebeauty/varm_estimate.h"
#include "fb_test_util.h"

namespace {

using fbt::Mask;

// Compares both smoothing functions with references that sum each window afresh, so an error
// carried along by a running sum cannot hide in the expected value. The references split the
// columns into groups that multiply by an approximate reciprocal and the rest, which take an
// exactly rounded mean, because the two can round differently. The comparison tests make each call
// normally and under fbt::ScalarOnly, require equal pixels, then check the first result against
// the reference. Other tests pin return codes, in-place use and pixels that must stay untouched.
int64_t windowSum(Mask& m, int x0, int x1, int y0, int y1) {
    int64_t s = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) s += m.at(x, y);
    }
    return s;
}

// Expected output of the box smoothing at (x, y) from direct sums.
uint8_t expectedBox(Mask& src, int x, int y, int r) {
    const int W = src.m.width, H = src.m.height, K = 2 * r + 1;
    const int top = std::max(y - r, 0), bottom = std::min(y + r + 1, H), n = bottom - top;
    // Groups of eight start at column r and continue while the last of the eight still has its
    // full window. For W = 17 and r = 2 the bound is 8, so blockEnd goes from 2 to 10 and columns
    // 2 to 9 take the fixed-point path.
    int blockEnd = r;
    while (blockEnd < W - r - 7) blockEnd += 8;
    if (x >= r && x < blockEnd) {
        const int64_t D = windowSum(src, x - r, x + r + 1, top, bottom);
        // The multiplier passes through float and keeps that rounding: for nine pixels it is
        // 238609296, not 238609294. The reference must repeat this to agree bit for bit.
        const int64_t m = static_cast<int32_t>(2147483648.0f / static_cast<float>(K * n));
        // Adding 2^30, half of the divisor 2^31, rounds to nearest; the product does not fit 32
        // bits.
        return static_cast<uint8_t>(std::min<int64_t>((D * m + (int64_t{1} << 30)) >> 31, 255));
    }
    const int a = std::max(x - r, 0), b = std::min(x + r + 1, W);
    const int64_t area = static_cast<int64_t>(b - a) * n;
    return static_cast<uint8_t>((windowSum(src, a, b, top, bottom) + area / 2) / area);
}

TEST(VBlkSmoothTest, MatchesDirectSumsOnBothPaths) {
    struct Shape {
        // Each height exceeds K = 2r + 1, as the call demands. Widths 3, 9 and 23 give no group of
        // eight, and at 23 with r = 11 a single column has its full window.
        int32_t w, h, r;
    } shapes[] = {{3, 4, 1}, {9, 4, 1}, {16, 9, 1}, {17, 8, 2}, {31, 12, 3}, {64, 20, 5}, {100, 45, 20}, {23, 50, 11}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(fbt::shape(s.w, s.h) + " r" + std::to_string(s.r));
        Mask src(s.w, s.h), vec(s.w, s.h), sc(s.w, s.h);
        fbt::fillRandom(src.get(), static_cast<uint32_t>(s.w * s.h));
        ASSERT_EQ(VBlkSmooth(nullptr, src.get(), vec.get(), s.r, 0), 0);
        {
            fbt::ScalarOnly scalar;
            ASSERT_EQ(VBlkSmooth(nullptr, src.get(), sc.get(), s.r, 1), 0);
        }
        EXPECT_EQ(fbt::samples(vec.m), fbt::samples(sc.m));
        for (int y = 0; y < s.h; ++y) {
            for (int x = 0; x < s.w; ++x) ASSERT_EQ(vec.at(x, y), expectedBox(src, x, y, s.r)) << x << "," << y;
        }
    }
}

TEST(VBlkSmoothTest, RefusalsInPlaceAndKnownValues) {
    Mask a(3, 3), b(3, 3), c(4, 3);
    EXPECT_EQ(VBlkSmooth(nullptr, a.get(), b.get(), 1, 0), 4);  // K = 3 is not below the height
    EXPECT_EQ(VBlkSmooth(nullptr, a.get(), b.get(), 0, 0), -1);
    // The size mismatch is reported ahead of the height rule, which this 3-row input would also
    // break.
    EXPECT_EQ(VBlkSmooth(nullptr, a.get(), c.get(), 1, 0), 2);
    Mask tall(3, 4), tallOut(3, 4);
    EXPECT_EQ(VBlkSmooth(nullptr, tall.get(), tallOut.get(), 1, 2), 4);
    EXPECT_EQ(VBlkSmooth(nullptr, tall.get(), tallOut.get(), 1, 0), 0);  // K equal to the width is fine

    // A single 255 in zeros becomes 28 over its 3 x 3 window.
    Mask dot(20, 12), out(20, 12);
    memset(dot.m.data, 0, static_cast<size_t>(dot.m.pitch) * 12);
    dot.at(10, 6) = 255;
    ASSERT_EQ(VBlkSmooth(nullptr, dot.get(), out.get(), 1, 0), 0);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 20; ++x) {
            // Both formulas give 28 here: (255 + 4) / 9 in integers, and about 28.83 before the
            // fixed-point shift drops the fraction.
            const bool in = std::abs(x - 10) <= 1 && std::abs(y - 6) <= 1;
            EXPECT_EQ(out.at(x, y), in ? 28 : 0) << x << "," << y;
        }
    }
    // Constant stays constant, borders included; in place equals out of place.
    Mask flat(40, 13), fo(40, 13);
    memset(flat.m.data, 201, static_cast<size_t>(flat.m.pitch) * 13);
    ASSERT_EQ(VBlkSmooth(nullptr, flat.get(), fo.get(), 4, 0), 0);
    // Borders hold because the divisor is the clipped area: at the corner 25 pixels sum to 5025,
    // and (5025 + 12) / 25 is 201.
    EXPECT_EQ(fbt::samples(fo.m), std::vector<uint8_t>(40 * 13, 201));
    Mask rnd(37, 15), ref(37, 15);
    fbt::fillRandom(rnd.get(), 9);
    // The reference must be taken first, since the next call overwrites its own input.
    ASSERT_EQ(VBlkSmooth(nullptr, rnd.get(), ref.get(), 3, 0), 0);
    ASSERT_EQ(VBlkSmooth(nullptr, rnd.get(), rnd.get(), 3, 0), 0);
    EXPECT_EQ(fbt::samples(rnd.m), fbt::samples(ref.m));
    // Two records over the same pixels are smoothed in place as well.
    fbt::fillRandom(rnd.get(), 9);
    // The copied record has another address but the same data pointer, so comparing record
    // pointers would not reveal the overlap.
    VMask alias = rnd.m;
    ASSERT_EQ(VBlkSmooth(nullptr, rnd.get(), &alias, 3, 0), 0);
    EXPECT_EQ(fbt::samples(rnd.m), fbt::samples(ref.m));
}

// Expected output of the guided smoothing at (x, y): the exact mean outside the groups, the
// refined reciprocal estimate inside.
uint8_t expectedGuided(Mask& src, int x, int y, int r, bool group) {
    const int W = src.m.width, H = src.m.height, K = 2 * r + 1;
    const int top = std::max(y - r, 0), bottom = std::min(y + r + 1, H), n = bottom - top;
    if (group) {
        const float N = static_cast<float>(n * K);
        // Half the pixel count goes into the sum because the float product is truncated later. For
        // 49 pixels of 255 that is 12495 + 24 = 12519, about 255.49, which leaves room for a
        // slightly low reciprocal.
        const uint32_t S = static_cast<uint32_t>(windowSum(src, x - r, x + r + 1, top, bottom)) + static_cast<uint32_t>(n * K) / 2;
        const float e = fbtk::armRecipEstimate(N);
        const float recip = e * fbtk::armRecipStep(N, e);
        return static_cast<uint8_t>(std::min(static_cast<uint32_t>(recip * static_cast<float>(S)), 255u));
    }
    const int a = std::max(x - r, 0), b = std::min(x + r + 1, W);
    const int64_t area = static_cast<int64_t>(b - a) * n;
    return static_cast<uint8_t>((windowSum(src, a, b, top, bottom) + area / 2) / area);
}

TEST(VBlkSmoothTest, GuidedSmoothingWritesOnlyWhereTheGuideIsSet) {
    struct Case {
        int32_t w, h, r, guideShift;  // guide width = w >> guideShift
    } cases[] = {{40, 12, 3, 0}, {41, 9, 1, 0}, {64, 16, 3, 2}, {66, 10, 2, 0}, {48, 20, 5, 3}, {35, 11, 7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fbt::shape(c.w, c.h) + " r" + std::to_string(c.r) + " shift" + std::to_string(c.guideShift));
        // The guide height rounds up so the last rows still have a guide row: 20 rows at shift 3
        // need 3, as row 19 maps to guide row 2.
        const int gw = c.w >> c.guideShift, gh = (c.h + (1 << c.guideShift) - 1) >> c.guideShift;
        Mask src(c.w, c.h), guide(gw, gh), vec(c.w, c.h), sc(c.w, c.h);
        memset(guide.m.data, 0, static_cast<size_t>(guide.m.pitch) * gh + 128);
        fbt::fillRandom(src.get(), static_cast<uint32_t>(c.w + c.r));
        fbt::fillRandom(guide.get(), 5);
        for (int y = 0; y < guide.m.height; ++y) {
            for (int x = 0; x < gw; ++x) guide.at(x, y) = guide.at(x, y) < 120 ? 0 : 1;
        }
        // The fill value marks pixels that were not written, so a stray write under an unset guide
        // shows up.
        memset(vec.m.data, 0xab, static_cast<size_t>(vec.m.pitch) * c.h);
        memset(sc.m.data, 0xab, static_cast<size_t>(sc.m.pitch) * c.h);
        const int32_t offset[2] = {0, 0};
        ASSERT_EQ(VBlkSmooth_neon_ext(nullptr, src.get(), guide.get(), offset, vec.get(), c.r), 0);
        {
            fbt::ScalarOnly scalar;
            ASSERT_EQ(VBlkSmooth_neon_ext(nullptr, src.get(), guide.get(), offset, sc.get(), c.r), 0);
        }
        EXPECT_EQ(fbt::samples(vec.m), fbt::samples(sc.m));
        // Guide positions advance in 1/256 steps of 2^j. At shift 2, j is 6 and column 7 maps to
        // 448 >> 8 = 1.
        const int j = c.guideShift == 0 ? 8 : 8 - c.guideShift;
        auto g = [&](int x, int y) { return j == 8 ? guide.at(x, y) : guide.at((x << j) >> 8, (y << j) >> 8); };
        // The first group starts at r + 1 rounded down to a multiple of four, but not before r: 4
        // for r = 3, 5 for r = 5. With r = 3, column 3 therefore takes the exact mean despite its
        // full window.
        const int groupStart = std::max((c.r + 1) & ~3, c.r);
        for (int y = 0; y < c.h; ++y) {
            int x = 0;
            for (; x < groupStart; ++x) {
                ASSERT_EQ(vec.at(x, y), g(x, y) ? expectedGuided(src, x, y, c.r, false) : 0xab) << x << "," << y;
            }
            for (; x < c.w - c.r - 5; x += 4) {
                bool pass = false;
                if (j == 8) {
                    // Eight guide values decide a group of four, so a pixel can be written
                    // although its own guide value is 0.
                    for (int k = 0; k < 8; ++k) pass = pass || (x + k < gw && g(x + k, y));
                } else {
                    // With a reduced guide the group's first column decides for all four. At shift
                    // 3 the group at column 5 uses guide column 0 even for column 8, which maps to
                    // column 1.
                    pass = g(x, y) != 0;
                }
                for (int k = 0; k < 4; ++k) {
                    ASSERT_EQ(vec.at(x + k, y), pass ? expectedGuided(src, x + k, y, c.r, true) : 0xab) << x + k << "," << y;
                }
            }
            for (; x < c.w; ++x) {
                ASSERT_EQ(vec.at(x, y), g(x, y) ? expectedGuided(src, x, y, c.r, false) : 0xab) << x << "," << y;
            }
        }
    }
}

TEST(VBlkSmoothTest, GuidedSmoothingEdgeCases) {
    Mask src(32, 10), out(32, 10), zero(32, 10), half(16, 5);
    fbt::fillRandom(src.get(), 3);
    memset(zero.m.data, 0, static_cast<size_t>(zero.m.pitch) * 10);
    // This guide is set everywhere, so the unchanged output below comes from its half-size ratio
    // and not from its values; the call still returns 0.
    memset(half.m.data, 1, static_cast<size_t>(half.m.pitch) * 5);
    memset(out.m.data, 0x3c, static_cast<size_t>(out.m.pitch) * 10);
    const int32_t offset[2] = {0, 0};
    EXPECT_EQ(VBlkSmooth_neon_ext(nullptr, src.get(), zero.get(), offset, out.get(), 3), 0);
    EXPECT_EQ(fbt::samples(out.m), std::vector<uint8_t>(320, 0x3c));
    EXPECT_EQ(VBlkSmooth_neon_ext(nullptr, src.get(), half.get(), offset, out.get(), 3), 0);  // not served
    EXPECT_EQ(fbt::samples(out.m), std::vector<uint8_t>(320, 0x3c));
    EXPECT_EQ(VBlkSmooth_neon_ext(nullptr, src.get(), zero.get(), offset, out.get(), 0), -1);
    EXPECT_EQ(VBlkSmooth_neon_ext(nullptr, src.get(), zero.get(), nullptr, out.get(), 3), -1);
    Mask small(31, 10);
    EXPECT_EQ(VBlkSmooth_neon_ext(nullptr, src.get(), zero.get(), offset, small.get(), 3), 2);
    // A constant mask stays constant under the guided smoothing too (exact and estimated columns).
    Mask flat(50, 12), all(50, 12), fo(50, 12);
    // At 255 a reciprocal that is too low would show as 254, and one that is too high must be held
    // by the clamp.
    memset(flat.m.data, 255, static_cast<size_t>(flat.m.pitch) * 12);
    memset(all.m.data, 1, static_cast<size_t>(all.m.pitch) * 12);
    ASSERT_EQ(VBlkSmooth_neon_ext(nullptr, flat.get(), all.get(), offset, fo.get(), 3), 0);
    EXPECT_EQ(fbt::samples(fo.m), std::vector<uint8_t>(600, 255));
}

}  // namespace
