// Colour rows at the edges of the 16-pixel vector blocks: every even width up to a few blocks,
// where the last block overlaps its neighbour. Both paths give the same bytes and write nothing
// past the row.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "filters_test_util.h"
#include "mox/mox.h"
#include "mox/mox_color_base.h"

namespace {

using moxtest::Image;

TEST(ColorEdges, EveryWidthAgreesOnBothPaths) {
    uint32_t seed = 40;
    for (int32_t w = 2; w <= 66; w += 2) {
        const int32_t h = 4;
        const int32_t extra = w % 3;  // padding bytes stay as filled
        const std::string shape = moxtest::shapeText(w, h, extra);
        for (const uint32_t format : {kVIFormatNV21, kVIFormatNV12}) {
            Image nv(format, w, h, extra);
            nv.fillRandom(seed++);
            Image scalarOut(kVIFormatR8G8B8, w, h, extra);
            Image neonOut(kVIFormatR8G8B8, w, h, extra);
            scalarOut.fill(0x6B);
            neonOut.fill(0x6B);
            auto run = [&](Image& out) {
                return format == kVIFormatNV12 ? moxNV12ToRGBRows(nv.get(), out.get(), 0, h)
                                               : moxNV21ToRGBRows(nv.get(), out.get(), 0, h);
            };
            {
                moxtest::ScalarOnly scalar;
                ASSERT_EQ(run(scalarOut), 0) << shape;
            }
            ASSERT_EQ(run(neonOut), 0) << shape;
            EXPECT_TRUE(scalarOut.samePixels(neonOut)) << shape << " format " << format;
            for (int32_t y = 0; y + 1 < h; ++y) {
                for (int32_t i = 3 * w; i < 3 * w + extra; ++i) {
                    EXPECT_EQ(neonOut.row(0, y)[i], 0x6B) << shape << " padding of row " << y;
                }
            }
        }
        Image rgb(kVIFormatR8G8B8, w, h, extra);
        rgb.fillRandom(seed++);
        Image scalarNv(kVIFormatNV21, w, h, extra);
        Image neonNv(kVIFormatNV21, w, h, extra);
        {
            moxtest::ScalarOnly scalar;
            ASSERT_EQ(moxRGBToNV21Rows(rgb.get(), scalarNv.get(), 0, h), 0) << shape;
        }
        ASSERT_EQ(moxRGBToNV21Rows(rgb.get(), neonNv.get(), 0, h), 0) << shape;
        EXPECT_TRUE(scalarNv.samePixels(neonNv)) << shape;
    }
}

}  // namespace
