// NV12/NV21 <-> R8G8B8 row conversions against the fixed-point BT.601 full-range formulas.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "filters_test_util.h"
#include "mox/mox.h"
#include "mox/mox_color_base.h"

namespace {

using moxtest::Image;

// floor(a * c / 32768) for non-negative a, written as a division to stay apart from the shifts.
int64_t q15(int64_t a, int64_t c) { return (a * c) / 32768; }

// Both bounds are needed after round6: Y 255 with V 255 gives a red of 433, and Y 0 with V 0 gives
// -179.
int64_t clamp255(int64_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// floor((x + 32) / 64) for any sign.
int64_t round6(int64_t x) {
    // Adding 32, half of 64, turns the floor into rounding to nearest.
    const int64_t s = x + 32;
    // Integer division truncates toward zero, so the negative branch negates, rounds up and
    // negates back to get a floor. For x = -33, s is -1 and the result is -((1 + 63) / 64) = -1,
    // where a plain s / 64 would give 0.
    return s >= 0 ? s / 64 : -((-s + 63) / 64);
}

// Works in units of 1/64 and returns bytes in R, G, B order. The chroma bytes are scaled unsigned,
// which keeps the arguments of q15 non-negative, and the constant at the end of each line takes
// out the bias of 128. With U = V = 128 the red term is q15(16384, 22970) = 11485, which cancels
// exactly, so all three channels come out equal to Y.
std::array<uint8_t, 3> refRgb(int y, int u, int v) {
    const int64_t r = 64 * y + q15(128 * v, 22970) - 11485;
    // Each product is floored on its own before the sum, and merging them could shift a result by
    // one. At the neutral point the two terms are 2819 and 5850, which add up to 8669. For Y = U =
    // V = 255 the sum is 16320 - 5616 - 11654 + 8669 = 7719, which rounds to 121.
    const int64_t g = 64 * y - q15(32 * u, 22553) - q15(64 * v, 23400) + 8669;
    const int64_t b = 64 * y + q15(128 * u, 29032) - 14516;
    return {static_cast<uint8_t>(clamp255(round6(r))), static_cast<uint8_t>(clamp255(round6(g))),
            static_cast<uint8_t>(clamp255(round6(b)))};
}

// No clamp is needed: white gives 4879 + 9579 + 1860 + 32 = 16350, and 16350 / 64 is 255. Pure red
// gives (4879 + 32) / 64 = 76. The three products are floored separately, as in refRgb.
int refY(int r, int g, int b) { return static_cast<int>((q15(32 * r, 19595) + q15(64 * g, 19234) + q15(8 * b, 29884) + 32) / 64); }
// The 8192 is 128 * 64, the bias that centres chroma on 128. It also keeps the sum positive: the
// lowest case, R 0 with G and B 255, still gives 1, so plain division is enough and only the top
// is limited.
int refV(int r, int g, int b) {
    const int64_t v = 32 * r - q15(32 * g, 27439) - q15(8 * b, 21312) + 8192;
    // Pure red reaches (8160 + 8192 + 32) / 64 = 256, one more than a byte holds, so the minimum
    // brings it back to 255.
    return static_cast<int>(std::min<int64_t>(255, (v + 32) / 64));
}
// Mirrors refV with blue as the leading channel: pure blue reaches 256 and is limited to 255,
// yellow gives the lowest value, 1, and pure red gives (8192 - 2753 + 32) / 64 = 85.
int refU(int r, int g, int b) {
    const int64_t u = 32 * b - q15(32 * g, 21712) - q15(16 * r, 22111) + 8192;
    return static_cast<int>(std::min<int64_t>(255, (u + 32) / 64));
}

// Checks every pixel of rows [y0, y1) of an NV frame converted to RGB against the formula.
::testing::AssertionResult matchesYuvFormula(const Image& nv, const Image& rgb, bool nv12, int32_t y0, int32_t y1) {
    const int32_t w = static_cast<int32_t>(nv.get()->width);
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // A chroma row holds one two-byte pair for every two pixels and serves two luma rows.
            // Clearing the low bit of x gives the byte offset of the pair: pixels 6 and 7 both
            // read bytes 6 and 7.
            const uint8_t* c = nv.row(1, y / 2) + (x & ~1);
            // NV12 stores U before V and NV21 stores V before U.
            const int u = nv12 ? c[0] : c[1];
            const int v = nv12 ? c[1] : c[0];
            const auto want = refRgb(nv.at<uint8_t>(x, y), u, v);
            const uint8_t* got = rgb.row(0, y) + 3 * x;
            if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) {
                // Stops at the first mismatch, since a broken conversion could otherwise report
                // millions of pixels.
                return ::testing::AssertionFailure()
                       << "pixel (" << x << "," << y << ") Y " << int(nv.at<uint8_t>(x, y)) << " U " << u << " V " << v
                       << ": got " << int(got[0]) << "," << int(got[1]) << "," << int(got[2]) << " want "
                       << int(want[0]) << "," << int(want[1]) << "," << int(want[2]);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult matchesRgbFormula(const Image& rgb, const Image& nv, int32_t y0, int32_t y1) {
    const int32_t w = static_cast<int32_t>(rgb.get()->width);
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* p = rgb.row(0, y) + 3 * x;
            if (nv.at<uint8_t>(x, y) != refY(p[0], p[1], p[2])) {
                return ::testing::AssertionFailure() << "Y at (" << x << "," << y << ")";
            }
        }
    }
    // Chroma is checked per 2x2 block, so an odd y0 is moved back to the first row of its pair.
    // The loop also reads row y + 1, so y1 has to be even when it is the frame height.
    for (int32_t y = y0 & ~1; y < y1; y += 2) {
        for (int32_t x = 0; x + 1 < w; x += 2) {
            int vs = 0;
            int us = 0;
            for (int k = 0; k < 4; ++k) {
                // k walks the block as (0,0), (1,0), (0,1), (1,1): k % 2 picks the column and k /
                // 2 the row.
                const uint8_t* p = rgb.row(0, y + k / 2) + 3 * (x + k % 2);
                vs += refV(p[0], p[1], p[2]);
                us += refU(p[0], p[1], p[2]);
            }
            const uint8_t* c = nv.row(1, y / 2) + x;
            // Each pixel is converted, rounded and limited to 255 first, and only then are the
            // four values averaged with rounding. Averaging the RGB values before converting could
            // give different bytes. V comes first because the destination is NV21.
            if (c[0] != (vs + 2) / 4 || c[1] != (us + 2) / 4) {
                return ::testing::AssertionFailure() << "chroma of block (" << x << "," << y << "): got " << int(c[0])
                                                     << "," << int(c[1]) << " want " << (vs + 2) / 4 << ","
                                                     << (us + 2) / 4;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Checks hand-worked values rather than the reference functions, so a mistake shared by the
// formulas and the conversions would still show up here.
TEST(ColorConversion, NamedColours) {
    struct Case {
        uint8_t y, u, v;
        uint8_t r, g, b;
    };
    // The two grey rows have neutral chroma and must pass Y through. The last two drive red and
    // blue beyond both ends of the byte range, while green stays inside it: for all zeros it is
    // (8669 + 32) / 64 = 135.
    const Case cases[] = {
        {16, 128, 128, 16, 16, 16}, {235, 128, 128, 235, 235, 235}, {255, 255, 255, 255, 121, 255}, {0, 0, 0, 0, 135, 0},
    };
    for (const Case& c : cases) {
        moxtest::forBothPaths([&](bool neon) {
            Image nv(kVIFormatNV21, 32, 2);
            Image rgb(kVIFormatR8G8B8, 32, 2);
            for (int32_t x = 0; x < 32; ++x) {
                nv.at<uint8_t>(x, 0) = c.y;
                nv.at<uint8_t>(x, 1) = c.y;
                // NV21 order: V in the even bytes, U in the odd ones.
                nv.row(1, 0)[x] = (x & 1) ? c.u : c.v;
            }
            // A fatal assertion inside a lambda returns from that lambda only, so the remaining
            // colours still run after a failure.
            ASSERT_EQ(zamuNV21ToRGBRows(nv.get(), rgb.get(), 0, 2), 0);
            for (int32_t x = 0; x < 32; ++x) {
                // Looks at the second row, which has to take its chroma from the same plane row as
                // the first.
                const uint8_t* p = rgb.row(0, 1) + 3 * x;
                ASSERT_EQ(p[0], c.r) << "Y " << int(c.y) << " neon " << neon << " x " << x;
                ASSERT_EQ(p[1], c.g) << "Y " << int(c.y) << " neon " << neon << " x " << x;
                ASSERT_EQ(p[2], c.b) << "Y " << int(c.y) << " neon " << neon << " x " << x;
            }
        });
    }
    // Pure red gives Y 76, V 255, U 85 for a uniform block.
    moxtest::forBothPaths([&](bool neon) {
        // Only the red bytes are set below, so the expected values depend on a new Image starting
        // out zeroed.
        Image rgb(kVIFormatR8G8B8, 32, 2);
        Image nv(kVIFormatNV21, 32, 2);
        for (int32_t y = 0; y < 2; ++y) {
            for (int32_t x = 0; x < 32; ++x) {
                rgb.row(0, y)[3 * x] = 255;
            }
        }
        ASSERT_EQ(zamuRGBToNV21Rows(rgb.get(), nv.get(), 0, 2), 0);
        for (int32_t x = 0; x < 32; x += 2) {
            // Even columns are sampled in the first row and odd columns in the second, so both
            // rows of a pair are covered.
            EXPECT_EQ(nv.at<uint8_t>(x, 0), 76) << neon;
            EXPECT_EQ(nv.at<uint8_t>(x + 1, 1), 76) << neon;
            EXPECT_EQ(nv.row(1, 0)[x], 255) << neon;
            EXPECT_EQ(nv.row(1, 0)[x + 1], 85) << neon;
        }
    });
}

// Every (Y, U, V) triple: each block holds four Y values under one chroma pair.
TEST(ColorConversion, EveryYuvTripleMatchesTheFormula) {
    const int32_t w = 1024;  // 512 blocks a block row: 8 chroma pairs of 64 blocks each
    const int32_t h = 4096;  // a quarter of the U values per frame
    for (int quarter = 0; quarter < 4; ++quarter) {
        for (const uint32_t format : {kVIFormatNV21, kVIFormatNV12}) {
            Image nv(format, w, h);
            for (int32_t by = 0; by < h / 2; ++by) {
                for (int32_t bx = 0; bx < w / 2; ++bx) {
                    // Numbers the chroma pairs across and then down, eight to a block row. With by
                    // = 33 and bx = 130 the pair is 264 + 2 = 266, giving V 10 and U 1 above the
                    // start of the quarter. The last block row ends at 2047 * 8 + 7 = 16383, which
                    // is 64 values of U times 256 of V.
                    const int32_t pair = by * 8 + bx / 64;  // 0 .. 16383 within the quarter
                    const int u = quarter * 64 + pair / 256;
                    const int v = pair % 256;
                    // The 64 blocks that share a pair hold four consecutive Y values each, so
                    // together they run from 0 to 255.
                    const int yBase = 4 * (bx % 64);
                    nv.at<uint8_t>(2 * bx, 2 * by) = static_cast<uint8_t>(yBase);
                    nv.at<uint8_t>(2 * bx + 1, 2 * by) = static_cast<uint8_t>(yBase + 1);
                    nv.at<uint8_t>(2 * bx, 2 * by + 1) = static_cast<uint8_t>(yBase + 2);
                    nv.at<uint8_t>(2 * bx + 1, 2 * by + 1) = static_cast<uint8_t>(yBase + 3);
                    uint8_t* c = nv.row(1, by) + 2 * bx;
                    c[0] = static_cast<uint8_t>(format == kVIFormatNV12 ? u : v);
                    c[1] = static_cast<uint8_t>(format == kVIFormatNV12 ? v : u);
                }
            }
            moxtest::forBothPaths([&](bool neon) {
                Image rgb(kVIFormatR8G8B8, w, h);
                const int ret = format == kVIFormatNV12 ? moxNV12ToRGBRows(nv.get(), rgb.get(), 0, h)
                                                        : moxNV21ToRGBRows(nv.get(), rgb.get(), 0, h);
                ASSERT_EQ(ret, 0);
                ASSERT_TRUE(matchesYuvFormula(nv, rgb, format == kVIFormatNV12, 0, h))
                    << "quarter " << quarter << " format " << format << " neon " << neon;
            });
        }
    }
}

// Every R8G8B8 colour once; the chroma of each block is checked against the four formulas.
TEST(ColorConversion, EveryRgbColourMatchesTheFormula) {
    // One frame has 4096 * 1024 = 2^22 pixels, so four parts cover all 2^24 colours without
    // holding them in memory at once.
    const int32_t w = 4096;
    const int32_t h = 1024;
    for (int part = 0; part < 4; ++part) {
        Image rgb(kVIFormatR8G8B8, w, h);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // The running pixel number is itself the colour, ending at 4095 * 4096 + 4095 =
                // 0xFFFFFF. Within a block, blue differs by 1 between columns and green by 16
                // between rows, so the chroma average works on four distinct colours.
                const uint32_t colour = static_cast<uint32_t>((part * h + y) * w + x);
                uint8_t* p = rgb.row(0, y) + 3 * x;
                p[0] = static_cast<uint8_t>(colour >> 16);
                p[1] = static_cast<uint8_t>(colour >> 8);
                p[2] = static_cast<uint8_t>(colour);
            }
        }
        moxtest::forBothPaths([&](bool neon) {
            Image nv(kVIFormatNV21, w, h);
            ASSERT_EQ(moxRGBToNV21Rows(rgb.get(), nv.get(), 0, h), 0);
            ASSERT_TRUE(matchesRgbFormula(rgb, nv, 0, h)) << "part " << part << " neon " << neon;
        });
    }
}

// Widths around the 16-pixel vector block, padded strides and regions inside larger frames:
// both paths give the formula's bytes.
TEST(ColorConversion, ShapesAgreeOnBothPaths) {
    struct Shape {
        int32_t w, h, extra;
    };
    // Widths below 16, exactly 16 or 32, and slightly above a multiple of 16 reach the cases with
    // no full block, with no remainder and with a short tail. The third number is the row padding
    // in bytes.
    const Shape shapes[] = {{2, 2, 0},  {4, 2, 3},   {14, 4, 0},  {16, 2, 0},  {18, 2, 0},
                            {30, 6, 5}, {32, 4, 16}, {34, 8, 1},  {130, 10, 7}, {254, 6, 0}};
    uint32_t seed = 1;
    for (const Shape& s : shapes) {
        const std::string shape = moxtest::shapeText(s.w, s.h, s.extra);
        for (const uint32_t format : {kVIFormatNV21, kVIFormatNV12}) {
            Image nv(format, s.w, s.h, s.extra);
            nv.fillRandom(seed++);
            Image rgbScalar(kVIFormatR8G8B8, s.w, s.h, s.extra);
            Image rgbNeon(kVIFormatR8G8B8, s.w, s.h, s.extra);
            auto run = [&](Image& out) {
                return format == kVIFormatNV12 ? zamuNV12ToRGBRows(nv.get(), out.get(), 0, s.h)
                                               : zamuNV21ToRGBRows(nv.get(), out.get(), 0, s.h);
            };
            {
                // The guard holds for its scope only. The braces must close before the second run,
                // or both outputs would come from the scalar path and the comparison would prove
                // nothing.
                moxtest::ScalarOnly scalar;
                ASSERT_EQ(run(rgbScalar), 0) << shape;
            }
            ASSERT_EQ(run(rgbNeon), 0) << shape;
            EXPECT_TRUE(rgbScalar.samePixels(rgbNeon)) << shape;
            // One formula check covers both outputs, since the line above has already compared
            // them with each other.
            EXPECT_TRUE(matchesYuvFormula(nv, rgbNeon, format == kVIFormatNV12, 0, s.h)) << shape;
        }
        Image rgb(kVIFormatR8G8B8, s.w, s.h, s.extra);
        rgb.fillRandom(seed++);
        Image nvScalar(kVIFormatNV21, s.w, s.h, s.extra);
        Image nvNeon(kVIFormatNV21, s.w, s.h, s.extra);
        {
            moxtest::ScalarOnly scalar;
            ASSERT_EQ(zamuRGBToNV21Rows(rgb.get(), nvScalar.get(), 0, s.h), 0) << shape;
        }
        ASSERT_EQ(zamuRGBToNV21Rows(rgb.get(), nvNeon.get(), 0, s.h), 0) << shape;
        EXPECT_TRUE(nvScalar.samePixels(nvNeon)) << shape;
        EXPECT_TRUE(matchesRgbFormula(rgb, nvNeon, 0, s.h)) << shape;
    }
}

// A 40x8 region at (6, 4) of a 64x16 frame: only the region's rows and columns are written.
TEST(ColorConversion, RegionInsideLargerFrame) {
    Image bigNv(kVIFormatNV21, 64, 16);
    bigNv.fillRandom(7);
    Image bigRgb(kVIFormatR8G8B8, 64, 16);
    bigRgb.fill(0xAB);
    // The view is a separate descriptor: its size and plane pointers change while the strides stay
    // those of the large frame, so each step to the next row skips the pixels outside the region.
    VImage nv = bigNv.view();
    nv.width = 40;
    nv.height = 8;
    nv.data[0] += 4 * nv.stride[0] + 6;
    // Luma row 4 belongs to chroma row 2, and pixel 6 starts at chroma byte 6. Both offsets of the
    // region must be even, or its pixels would be matched with the wrong chroma pairs.
    nv.data[1] += 2 * nv.stride[1] + 6;
    VImage rgb = bigRgb.view();
    rgb.width = 40;
    rgb.height = 8;
    // Three bytes per pixel make column 6 byte 18.
    rgb.data[0] += 4 * rgb.stride[0] + 18;
    ASSERT_EQ(zamuNV21ToRGBRows(&nv, &rgb, 0, 8), 0);
    for (int32_t y = 0; y < 16; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            const uint8_t* p = bigRgb.row(0, y) + 3 * x;
            const bool inside = y >= 4 && y < 12 && x >= 6 && x < 46;
            if (!inside) {
                ASSERT_TRUE(p[0] == 0xAB && p[1] == 0xAB && p[2] == 0xAB) << x << "," << y;
                continue;
            }
            // Chroma is looked up in the coordinates of the large frame, which gives the same pair
            // as the view because the region starts on even coordinates.
            const uint8_t* c = bigNv.row(1, y / 2) + (x & ~1);
            const auto want = refRgb(bigNv.at<uint8_t>(x, y), c[1], c[0]);
            ASSERT_TRUE(p[0] == want[0] && p[1] == want[1] && p[2] == want[2]) << x << "," << y;
        }
    }
}

// Row ranges cover whole row pairs: [3, 9) converts rows 2 to 7, and tiles that meet cover each
// pair once.
TEST(ColorConversion, RowRangesRoundToPairs) {
    Image nv(kVIFormatNV21, 32, 16);
    nv.fillRandom(11);
    Image rgb(kVIFormatR8G8B8, 32, 16);
    rgb.fill(0xEE);
    ASSERT_EQ(zamuNV21ToRGBRows(nv.get(), rgb.get(), 3, 9), 0);
    for (int32_t y = 0; y < 16; ++y) {
        // Both ends round down to an even row: 3 becomes 2 and 9 becomes 8, so row 8 is left to
        // the range that follows.
        const bool converted = y >= 2 && y < 8;
        bool untouched = true;
        for (int32_t i = 0; i < 96; ++i) {
            untouched = untouched && rgb.row(0, y)[i] == 0xEE;
        }
        EXPECT_EQ(untouched, !converted) << "row " << y;
    }
    EXPECT_TRUE(matchesYuvFormula(nv, rgb, false, 2, 8));

    Image whole(kVIFormatR8G8B8, 32, 16);
    ASSERT_EQ(zamuNV21ToRGBRows(nv.get(), whole.get(), 0, 16), 0);
    Image tiled(kVIFormatR8G8B8, 32, 16);
    // A shared boundary rounds the same way as the end of one tile and the start of the next, so
    // no pair is lost or done twice. The tiles convert rows 0 to 3, 4 to 9 and 10 to 15.
    for (const auto& tile : {std::pair<int, int>{0, 5}, {5, 11}, {11, 16}}) {
        ASSERT_EQ(zamuNV21ToRGBRows(nv.get(), tiled.get(), tile.first, tile.second), 0);
    }
    EXPECT_TRUE(whole.samePixels(tiled));

    Image rgbSrc(kVIFormatR8G8B8, 32, 16);
    rgbSrc.fillRandom(12);
    Image nvWhole(kVIFormatNV21, 32, 16);
    Image nvTiled(kVIFormatNV21, 32, 16);
    ASSERT_EQ(zamuRGBToNV21Rows(rgbSrc.get(), nvWhole.get(), 0, 16), 0);
    for (const auto& tile : {std::pair<int, int>{0, 7}, {7, 8}, {8, 16}}) {
        // [0, 7) stops before row 6; [7, 8) starts at its pair's first row and converts rows 6 and 7.
        EXPECT_EQ(zamuRGBToNV21Rows(rgbSrc.get(), nvTiled.get(), tile.first, tile.second), 0);
    }
    EXPECT_TRUE(nvWhole.samePixels(nvTiled));
}

// Collects the return codes of calls that have nothing to convert or invalid arguments, then
// checks that the shared RGB destination is still untouched.
TEST(ColorConversion, RefusalsWriteNothing) {
    Image nv21(kVIFormatNV21, 32, 16);
    nv21.fillRandom(3);
    Image nv12(kVIFormatNV12, 32, 16);
    nv12.fillRandom(4);
    Image rgb(kVIFormatR8G8B8, 32, 16);
    Image rgbSmall(kVIFormatR8G8B8, 30, 16);
    Image bgr(kVIFormatB8G8R8, 32, 16);
    Image rgbSrc(kVIFormatR8G8B8, 32, 16);
    rgbSrc.fillRandom(5);
    // Only the copied descriptor loses its chroma pointer, so nv21 stays usable for the other
    // cases.
    VImage noPlane = nv21.view();
    noPlane.data[1] = nullptr;

    struct Case {
        const char* what;
        int got;
        int want;
    };
    // The calls run while the array is being built, before the first comparison. Rows [4,5) round
    // to the empty range [4,4), and the expected code depends on the function: 0 for NV21 to RGB,
    // 3 for the other two.
    const Case cases[] = {
        {"NV21 rows [4,5) hold no pair", zamuNV21ToRGBRows(nv21.get(), rgb.get(), 4, 5), 0},
        {"NV12 rows [4,5)", zamuNV12ToRGBRows(nv12.get(), rgb.get(), 4, 5), 3},
        {"RGB to NV21 rows [4,5)", zamuRGBToNV21Rows(rgbSrc.get(), nv21.get(), 4, 5), 3},
        {"NV12 function given NV21", zamuNV12ToRGBRows(nv21.get(), rgb.get(), 0, 16), 3},
        {"NV21 function given NV12", zamuNV21ToRGBRows(nv12.get(), rgb.get(), 0, 16), 3},
        {"B8G8R8 destination", zamuNV21ToRGBRows(nv21.get(), bgr.get(), 0, 16), 3},
        {"widths differ", zamuNV21ToRGBRows(nv21.get(), rgbSmall.get(), 0, 16), 3},
        {"NV12 widths differ", zamuNV12ToRGBRows(nv12.get(), rgbSmall.get(), 0, 16), 3},
        {"row end past the frame", zamuNV21ToRGBRows(nv21.get(), rgb.get(), 0, 17), 3},
        {"negative row start", zamuNV12ToRGBRows(nv12.get(), rgb.get(), -2, 4), 3},
        {"null source", zamuNV12ToRGBRows(nullptr, rgb.get(), 0, 16), 3},
        {"null destination", zamuNV21ToRGBRows(nv21.get(), nullptr, 0, 16), 3},
        {"chroma plane missing", zamuNV21ToRGBRows(&noPlane, rgb.get(), 0, 16), 3},
        {"RGB to NV21 into NV12", zamuRGBToNV21Rows(rgbSrc.get(), nv12.get(), 0, 16), 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // A new Image serves as the reference for untouched content, so rgb must not be filled or
    // converted into before this point.
    Image zero(kVIFormatR8G8B8, 32, 16);
    EXPECT_TRUE(rgb.samePixels(zero)) << "a refused call wrote into the destination";
}

// Format and size are valid and match the source, so the refusal comes from the missing plane data
// and not from an earlier mismatch.
TEST(ColorConversion, FailedChecksAreLogged) {
    Image nv(kVIFormatNV21, 32, 16);
    VImage rgb{};
    rgb.format = kVIFormatR8G8B8;
    rgb.width = 32;
    rgb.height = 16;  // no plane
    testing::internal::CaptureStdout();
    const int ret = zamuNV21ToRGBRows(nv.get(), &rgb, 0, 16);
    // The capture ends before any expectation runs, so failure messages are not swallowed by it.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, 3);
    // The path is matched without a file extension or line number, so edits that move the check
    // within the source do not break the test.
    EXPECT_NE(out.find("src/moxBase/mox_color_base"), std::string::npos) << out;
    EXPECT_NE(out.find("ret=3"), std::string::npos) << out;
}

}  // namespace
