// Quarter and half turns at the edges of the vector tiles: sizes just past a tile, the last tile
// moved back over its neighbour, cache blocks of rows and columns, and bands of destination rows
// that the moved-back tiles must not leave. Both paths are checked against the direct mapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "filters_test_util.h"
#include "mox/mox.h"
#include "mox/mox_rotate.h"

namespace {

using moxtest::Image;

void sourceOf(int angle, int32_t w, int32_t h, int32_t y, int32_t x, int32_t* sr, int32_t* sc) {
    if (angle == 90) {
        *sr = h - 1 - x;
        *sc = y;
    } else if (angle == -90) {
        *sr = x;
        *sc = w - 1 - y;
    } else {
        *sr = h - 1 - y;
        *sc = w - 1 - x;
    }
}

// Destination rows [y0, y1) hold the rotation of src; every other row still holds fill.
::testing::AssertionResult rotatedRows(const Image& src, const Image& dst, int angle, int unit, int32_t y0,
                                       int32_t y1, uint8_t fill) {
    const int32_t w = static_cast<int32_t>(src.get()->width);
    const int32_t h = static_cast<int32_t>(src.get()->height);
    const int32_t dw = static_cast<int32_t>(dst.get()->width);
    const int32_t dh = static_cast<int32_t>(dst.get()->height);
    for (int32_t y = 0; y < dh; ++y) {
        for (int32_t x = 0; x < dw; ++x) {
            int32_t sr;
            int32_t sc;
            sourceOf(angle, w, h, y, x, &sr, &sc);
            for (int b = 0; b < unit; ++b) {
                const uint8_t got = dst.row(0, y)[x * unit + b];
                const uint8_t want = y >= y0 && y < y1 ? src.row(0, sr)[sc * unit + b] : fill;
                if (got != want) {
                    return ::testing::AssertionFailure() << "angle " << angle << " unit " << unit << " at (" << x
                                                         << "," << y << "): got " << int(got) << " want "
                                                         << int(want);
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

int rotate(const Image& src, Image& dst, int angle, int unit, int32_t y0, int32_t y1) {
    return unit == 1 ? moxRotateYRestrictAngleRows(src.get(), dst.get(), angle, y0, y1)
                     : moxRotateUVRestrictAngleRows(src.get(), dst.get(), angle, y0, y1);
}

struct Shape {
    int32_t w, h, extra;
};

// Around the 16x16 byte tile and the 8x8 pair tile, and past the cache blocks of 128 bytes of
// rows and 128 units of columns.
const Shape kShapes[] = {{8, 8, 0},   {16, 16, 0}, {17, 16, 1}, {16, 17, 0},  {24, 9, 2},   {31, 33, 3},
                         {33, 47, 0}, {64, 65, 5}, {75, 290, 0}, {290, 75, 7}, {300, 70, 0}, {263, 129, 1}};

TEST(RotationEdges, ShapesMatchTheMappingOnBothPaths) {
    uint32_t seed = 500;
    for (const Shape& s : kShapes) {
        for (const int unit : {1, 2}) {
            const uint32_t format = unit == 1 ? kVIFormatGray : kVIFormatUV8;
            Image src(format, s.w, s.h, s.extra);
            src.fillRandom(seed++);
            for (const int angle : {90, -90, 180}) {
                const int32_t dw = angle == 180 ? s.w : s.h;
                const int32_t dh = angle == 180 ? s.h : s.w;
                const std::string what = moxtest::shapeText(s.w, s.h, s.extra) + " unit " + std::to_string(unit) +
                                         " angle " + std::to_string(angle);
                moxtest::forBothPaths([&](bool neon) {
                    Image dst(format, dw, dh, s.extra + 3);
                    dst.fill(0xC3);
                    ASSERT_EQ(rotate(src, dst, angle, unit, 0, dh), 0) << what;
                    EXPECT_TRUE(rotatedRows(src, dst, angle, unit, 0, dh, 0xC3)) << what << " neon " << neon;
                });
            }
        }
    }
}

// Bands that start off the tile grid, end past it or hold exactly one tile: the last row of tiles
// moves back inside the band, never above it.
TEST(RotationEdges, BandsWriteOnlyTheirRows) {
    struct Band {
        int32_t y0, y1;
    };
    const Band bands[] = {{5, 26}, {3, 19}, {0, 16}, {40, 75}, {11, 20}, {66, 75}, {7, 8}};
    uint32_t seed = 600;
    for (const int unit : {1, 2}) {
        const uint32_t format = unit == 1 ? kVIFormatGray : kVIFormatUV8;
        Image src(format, 75, 80, 2);
        src.fillRandom(seed++);
        for (const int angle : {90, -90, 180}) {
            const int32_t dw = angle == 180 ? 75 : 80;
            const int32_t dh = angle == 180 ? 80 : 75;
            for (const Band& b : bands) {
                moxtest::forBothPaths([&](bool neon) {
                    Image dst(format, dw, dh);
                    dst.fill(0x5A);
                    ASSERT_EQ(rotate(src, dst, angle, unit, b.y0, b.y1), 0);
                    EXPECT_TRUE(rotatedRows(src, dst, angle, unit, b.y0, b.y1, 0x5A))
                        << "band [" << b.y0 << "," << b.y1 << ") neon " << neon;
                });
            }
        }
    }
}

}  // namespace
