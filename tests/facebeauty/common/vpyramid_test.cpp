// Pyramid sharpen: the gain table at known values, mask mixing and mapping, vector rows.
#include <gtest/gtest.h>

#include <cmath>

#include "facebeauty/vpyramid.h"
#include "fb_test_util.h"

namespace {

// Gain in units of 1/32, so 32 leaves a value unchanged. The weight grows as i * i / 16 below 4
// and decays exponentially from there. For gain(4, 255), 0.8187 * 255 truncates to 208, 255 * 208
// >> 8 is 207, and adding 32 gives 239. Only the low eight bits of strength count, so 256 acts
// like zero extra gain.
int gain(int i, int strength) {
    const float w = i < 4 ? static_cast<float>(i * i) * 0.0625f : static_cast<float>(std::exp(-0.05 * i));
    return (((strength & 255) * static_cast<int>(w * 255.0f)) >> 8) + 32;
}

// Reference result for one sample d under mask value m: 255 keeps d and 0 takes the sharpened
// value. The two shifts stand in for a division by 255. For d = 4, m = 0 and strength 255, s = 239
// * 4 >> 5 = 29, v = 7395, and the result is 29.
int8_t expected(int d, int m, int strength) {
    const int s = (gain(std::abs(d), strength) * d) >> 5;
    const int v = m * d + s * (255 - m);
    const int r = ((v + 128) >> 8) + ((v + 32768) >> 16);
    return static_cast<int8_t>(std::min(std::max(r, -128), 127));
}

TEST(VPySharpenTest, KnownValuesWithoutMask) {
    EXPECT_EQ(gain(0, 255), 32);
    EXPECT_EQ(gain(4, 255), 239);
    EXPECT_EQ(gain(20, 255), 124);
    EXPECT_EQ(gain(128, 255), 32);
    struct Case {
        int8_t d;
        int32_t strength;
        int8_t out;
    } cases[] = {{4, 255, 29}, {0, 255, 0}, {127, 255, 127}, {-128, 255, -127}, {-4, 255, -30},
                 {4, 256, 4},  {-128, 256, -127}, {90, 256, 90}, {-77, 512, -77}};
    // Right shifts round towards minus infinity, so the signs are not symmetric: 4 becomes 29 but
    // -4 becomes -30. The approximate division also turns -128 into -127 even at unit gain. A
    // missing mask acts like m = 0.
    for (const Case& c : cases) {
        int8_t buf[16];
        memset(buf, c.d, sizeof(buf));
        const uint32_t rect[4] = {0, 0, 16, 1};
        ASSERT_EQ(VPySharpen(nullptr, buf, buf, 16, rect, nullptr, nullptr, nullptr, 0, c.strength), 0);
        for (int8_t v : buf) ASSERT_EQ(v, c.out) << "d " << int(c.d) << " strength " << c.strength;
    }
}

TEST(VPySharpenTest, RefusalsAndEmptyRectangles) {
    int8_t buf[32];
    memset(buf, 9, sizeof(buf));
    const uint32_t rect[4] = {0, 0, 8, 4};
    // Strength 0 has its own code, -5, apart from the 2 for a negative strength or a zero pitch
    // and the -1 for null pointers.
    EXPECT_EQ(VPySharpen(nullptr, buf, buf, 8, rect, nullptr, nullptr, nullptr, 0, 0), -5);
    EXPECT_EQ(VPySharpen(nullptr, buf, buf, 0, rect, nullptr, nullptr, nullptr, 0, 100), 2);
    EXPECT_EQ(VPySharpen(nullptr, buf, buf, 8, rect, nullptr, nullptr, nullptr, 0, -1), 2);
    EXPECT_EQ(VPySharpen(nullptr, nullptr, buf, 8, rect, nullptr, nullptr, nullptr, 0, 100), -1);
    EXPECT_EQ(VPySharpen(nullptr, buf, buf, 8, nullptr, nullptr, nullptr, nullptr, 0, 100), -1);
    // Top and bottom are both 2, so there are no rows to process. This succeeds, and the check
    // below shows that none of the calls touched the buffer.
    const uint32_t flat[4] = {0, 2, 8, 2};
    EXPECT_EQ(VPySharpen(nullptr, buf, buf, 8, flat, nullptr, nullptr, nullptr, 0, 100), 0);
    for (int8_t v : buf) EXPECT_EQ(v, 9);
}

TEST(VPySharpenTest, MaskedLevelMatchesTheRuleOnBothPaths) {
    struct Case {
        int32_t x0, y0, x1, y1;
        int32_t maskW, maskH;
        uint32_t mrect[4];
        int32_t pad1, pad3;
        uint32_t margin;
        int32_t strength;
    } cases[] = {
        {0, 0, 7, 3, 7, 3, {0, 0, 7, 3}, 0, 0, 0, 255},
        {3, 2, 27, 9, 24, 7, {0, 0, 24, 7}, 0, 0, 0, 180},
        {1, 4, 18, 10, 6, 4, {0, 0, 6, 4}, 1, 1, 2, 255},      // mask much smaller than the rectangle
        {0, 0, 33, 5, 4, 5, {0, 0, 4, 5}, 0, 0, 0, 77},        // columns past the mask's width clamp to it
        {2, 3, 19, 8, 34, 10, {10, 3, 27, 8}, 1, 0, 3, 255},
    };
    // The plane is larger than any of the rectangles, so the comparison also covers samples around
    // them that have to stay as they were.
    const int32_t pitch = 48, rows = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE("rect " + std::to_string(c.x0) + "," + std::to_string(c.y0) + " mask " + fbt::shape(c.maskW, c.maskH));
        std::vector<int8_t> src(pitch * rows);
        std::mt19937 rng(static_cast<uint32_t>(c.x1 * 7 + c.strength));
        for (int8_t& v : src) v = static_cast<int8_t>(rng());
        fbt::Mask mask(c.maskW, c.maskH);
        fbt::fillRandom(mask.get(), static_cast<uint32_t>(c.maskW));
        mask.at(0, 0) = 255;
        const uint32_t rect[4] = {static_cast<uint32_t>(c.x0), static_cast<uint32_t>(c.y0), static_cast<uint32_t>(c.x1),
                                  static_cast<uint32_t>(c.y1)};
        const int32_t pad[4] = {0, c.pad1, 0, c.pad3};
        // Both outputs start as copies of the source. Samples outside the rectangle are not
        // written, so they must compare equal to the source afterwards.
        std::vector<int8_t> vec = src, sc = src;
        ASSERT_EQ(VPySharpen(nullptr, src.data(), vec.data(), pitch, rect, mask.get(), c.mrect, pad, c.margin, c.strength), 0);
        {
            // The inner block limits the scalar setting to this one call, so the next case starts
            // on the vector path again.
            fbt::ScalarOnly scalar;
            ASSERT_EQ(VPySharpen(nullptr, src.data(), sc.data(), pitch, rect, mask.get(), c.mrect, pad, c.margin, c.strength), 0);
        }
        EXPECT_EQ(vec, sc);
        const int64_t mrw = c.mrect[2] - c.mrect[0];
        // Mask columns per rectangle column with 15 fractional bits: 34 columns over a mask
        // rectangle 17 wide give 65536, a step of two.
        const int64_t step = static_cast<int64_t>(c.maskW) * 32768 / mrw;
        const float ratio = static_cast<float>(c.maskW) / static_cast<float>(mrw);
        // A pad flag extends the rows by the margin on its side. The third case covers rows 4 to 9
        // and grows to 2 to 11; its mask row then starts at -2 and is clamped to 0.
        const int first = c.pad1 ? c.y0 - static_cast<int>(c.margin) : c.y0;
        const int end = c.pad3 ? c.y1 + static_cast<int>(c.margin) : c.y1;
        const int m1 = static_cast<int>(c.mrect[1]) - (c.pad1 ? static_cast<int>(c.margin) : 0);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < pitch; ++x) {
                const int8_t d = src[y * pitch + x];
                int8_t want = d;
                if (y >= first && y < end && x >= c.x0 && x < c.x1) {
                    const int k = y - first;
                    const int my = std::min(c.maskH - 1, std::max(0, static_cast<int>(ratio * static_cast<float>(m1 + k))));
                    // The column is limited by the rectangle's width as well as the mask's. In the
                    // last case, offset 10 maps to 20 but is held at 17 - 1 = 16. The row above
                    // uses the horizontal ratio too.
                    const int64_t col = std::min<int64_t>(std::min<int64_t>(c.x1 - c.x0 - 1, ((x - c.x0) * step) >> 15), c.maskW - 1);
                    want = expected(d, mask.at(static_cast<int32_t>(col), my), c.strength);
                }
                ASSERT_EQ(vec[y * pitch + x], want) << x << "," << y;
            }
        }
    }
}

}  // namespace
