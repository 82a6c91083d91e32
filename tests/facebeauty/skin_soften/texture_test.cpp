// The light weighting of the detail-weight mask, the edge-protect mask and the texture step.
#include <gtest/gtest.h>

#include <cmath>

#include "ss_test_util.h"

namespace {

// The expected value is 200 times the light factor: luma 75 gives 200 * 0.68 = 136, 178 gives 198
// and 230 gives 2. Luma 50 and below or 240 gives 0, and mid-range 128 keeps the full 200.
TEST(UpdataMskByLight, DarkAndBrightSkinGetNoGrain) {
    struct Case {
        uint8_t luma;
        uint8_t expect;  // from 200
    };
    // 0.68 at 75, 1 mid-range, 0.99 at 178, 0.01 at 230.
    const Case cases[] = {{40, 0}, {240, 0}, {50, 0}, {75, 136}, {128, 200}, {230, 2}, {178, 198}};
    for (const Case& c : cases) {
        sst::Frame f(64, 32, c.luma);
        sst::Mask m(16, 8, 200);
        ASSERT_EQ(VUpdataMskByLight(nullptr, &f.v, m.get()), 0);
        EXPECT_EQ(m.at(3, 5), c.expect) << int(c.luma);
    }
    // The luma is read at the centre of each mask pixel's block.
    sst::Frame f(64, 32, 128);
    // Only column 6 is dark. Mask pixel 1 samples it, while pixel 0 has its centre at column 2 and
    // keeps 200, so sampling a block's corner or its average would be noticed.
    for (int32_t y = 0; y < 32; ++y) f.y(6, y) = 40;
    sst::Mask m(16, 8, 200);
    ASSERT_EQ(VUpdataMskByLight(nullptr, &f.v, m.get()), 0);
    EXPECT_EQ(m.at(1, 0), 0);  // (1 + 0.5) * 4 = 6
    EXPECT_EQ(m.at(0, 0), 200);
    // A missing mask is not an error: there is nothing to weight, and the call returns 0.
    EXPECT_EQ(VUpdataMskByLight(nullptr, &f.v, nullptr), 0);
    // Other formats are converted first: a grey BGR frame of 40.
    sst::Frame bgr(64, 32, 0, kVIFormatB8G8R8);
    // The frame's luma argument applies to NV21 only, so the grey has to be set here for BGR.
    // Equal channels of 40 must end like luma 40 in the table.
    VImgSetValue(&bgr.v, 40);
    sst::Mask k(16, 8, 200);
    ASSERT_EQ(VUpdataMskByLight(nullptr, &bgr.v, k.get()), 0);
    EXPECT_EQ(k.at(3, 3), 0);
}

// A step from 100 to 180 at column 40 must give 0 on both sides of it, columns 39 and 40, while
// flat areas give 255.
TEST(EdgeProtect, SmoothOpenEdgesClosedSmallRegionsNone) {
    sst::Mask level(80, 60, 100);
    for (int32_t y = 0; y < 60; ++y)
        for (int32_t x = 40; x < 80; ++x) level.at(x, y) = 180;
    VMask out{nullptr, 0, 0, 0};
    ASSERT_EQ(VCreateEdgeProtect_U8(nullptr, level.get(), nullptr, &out), 0);
    ASSERT_EQ(out.width, 80);
    EXPECT_EQ(out.data[30 * out.pitch + 10], 255);
    EXPECT_EQ(out.data[30 * out.pitch + 40], 0);
    EXPECT_EQ(out.data[30 * out.pitch + 39], 0);
    VMaskFree(nullptr, &out);
    // Left, top, right, bottom with the ends excluded: 45 - 5 = 40 wide and 40 - 10 = 30 high. The
    // output has its own origin, so the step at column 40 moves to 35.
    const int32_t rect[4] = {5, 10, 45, 40};
    ASSERT_EQ(VCreateEdgeProtect_U8(nullptr, level.get(), rect, &out), 0);
    EXPECT_EQ(out.width, 40);
    EXPECT_EQ(out.height, 30);
    EXPECT_EQ(out.data[15 * out.pitch + 35], 0);  // the step at x 40
    VMaskFree(nullptr, &out);
    // A side of 19 is too small: the call succeeds with 0 yet makes no mask. Callers have to test
    // the data pointer, not just the result. The low rectangle below checks the same for the
    // height.
    const int32_t narrow[4] = {0, 0, 19, 60};
    EXPECT_EQ(VCreateEdgeProtect_U8(nullptr, level.get(), narrow, &out), 0);
    EXPECT_EQ(out.data, nullptr);
    const int32_t low[4] = {0, 0, 80, 19};
    EXPECT_EQ(VCreateEdgeProtect_U8(nullptr, level.get(), low, &out), 0);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(VCreateEdgeProtect_U8(nullptr, nullptr, nullptr, &out), 2);
}

// Fixed seed for every test here, the clock again afterwards.
class AddTexture : public ::testing::Test {
protected:
    void SetUp() override { VAddTextureSetSeed(7); }
    void TearDown() override { VAddTextureSetSeed(-1); }
    // The mask stores unsigned bytes but the texture step works on signed residuals, so the same
    // byte is read as int8_t: -2 is stored as 254.
    static int8_t& at(sst::Mask& m, int32_t x, int32_t y) { return reinterpret_cast<int8_t&>(m.at(x, y)); }
};

// Grain is 0 and enhancement 100, so the table shows the shaping alone. It does not rise steadily:
// 2 becomes 3 and 4 becomes 5, but 5 falls to 2 and 12 to 1. Zero and negative residuals stay as
// they are.
TEST_F(AddTexture, ShapesPositiveResidualsWithoutGrain) {
    struct Case {
        int8_t d, expect;
    };
    const Case cases[] = {{2, 3}, {12, 1}, {1, 1}, {4, 5}, {5, 2}, {127, 1}, {0, 0}, {-2, -2}, {-60, -60}};
    for (const Case& c : cases) {
        sst::Mask level(8, 4);
        at(level, 3, 2) = c.d;
        const int32_t T[4] = {0, 0, 8, 4};
        ASSERT_EQ(VAddTexture(nullptr, T, 0, nullptr, T, T, nullptr, level.get(), 0.0f, 100.0f), 0);
        EXPECT_EQ(at(level, 3, 2), c.expect) << int(c.d);
    }
}

// The generator of the ISO C example from the same seed.
std::vector<uint32_t> draws(uint32_t seed, int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 32 bits, which the sequence depends on. From seed 7 the
        // first state is 3429651764, and the value drawn from it is 52332 % 32768 = 19564.
        seed = seed * 1103515245u + 12345u;
        v.push_back((seed / 65536u) % 32768u);
    }
    return v;
}

TEST_F(AddTexture, GrainFromTheSeededGenerator) {
    sst::Mask level(4, 1), detail(4, 1, 255);
    // Residuals of 3 or less in size get grain and 9 does not. The masked pixel consumes no random
    // value, so the third pixel uses the second draw.
    const int8_t d[4] = {2, -3, 1, 9};
    for (int i = 0; i < 4; ++i) at(level, i, 0) = d[i];
    detail.at(1, 0) = 0;  // untouched, and takes no value
    const int32_t T[4] = {0, 0, 4, 1};
    ASSERT_EQ(VAddTexture(nullptr, T, 0, detail.get(), T, T, nullptr, level.get(), 100.0f, 0.0f), 0);
    const std::vector<uint32_t> r = draws(7, 3);
    auto grain = [](int8_t v, uint32_t R) {
        // At strength 100 a fifth of the residual remains, plus noise from -32 to 31 times 0.06.
        // The first draw 19564 gives (4891 & 63) - 32 = -5, so a residual of 2 becomes 0.4 - 0.3 =
        // 0.1 and rounds to 0.
        const float n = 0.2f * v + 0.06f * static_cast<float>(static_cast<int32_t>((R >> 2) & 63) - 32);
        return static_cast<int8_t>(std::round(n));
    };
    EXPECT_EQ(at(level, 0, 0), grain(2, r[0]));
    EXPECT_EQ(at(level, 1, 0), -3);
    EXPECT_EQ(at(level, 2, 0), grain(1, r[1]));
    EXPECT_EQ(at(level, 3, 0), 9);  // |d| above 3: no grain, no enhance
}

TEST_F(AddTexture, MaskWeightsAndRectangles) {
    // Detail mask half as wide as the band, edge mask over the texture rectangle with its margin.
    sst::Mask level(20, 10), detail(10, 5, 255), edge(24, 14, 255);
    // A residual of 2 turns into 3 wherever the step acts, so any pixel still at 2 was held back
    // by a mask or lies outside the rectangle.
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 20; ++x) at(level, x, y) = 2;
    for (int32_t y = 0; y < 5; ++y) detail.at(2, y) = 0;  // level columns 4, 5
    for (int32_t y = 0; y < 14; ++y) edge.at(20, y) = 0;   // level column 18 with the margin 2
    const int32_t T[4] = {0, 0, 20, 10};
    ASSERT_EQ(VAddTexture(nullptr, T, 2, detail.get(), T, T, edge.get(), level.get(), 0.0f, 100.0f), 0);
    EXPECT_EQ(at(level, 0, 0), 3);
    EXPECT_EQ(at(level, 4, 3), 2);
    EXPECT_EQ(at(level, 5, 3), 2);
    EXPECT_EQ(at(level, 6, 3), 3);
    EXPECT_EQ(at(level, 18, 9), 2);
    EXPECT_EQ(at(level, 19, 9), 3);

    // Texture rows 4..6 of a band 2..8 placed at level row 1: level rows 3..5.
    sst::Mask band(20, 10);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 20; ++x) at(band, x, y) = 2;
    // Ends are excluded. Columns 10 to 13 less the band's left edge 8 give level columns 2 to 5;
    // rows 4 to 6 less the band's top 2, plus the placement row 1, give level rows 3 to 5.
    const int32_t T2[4] = {10, 4, 14, 7}, A[4] = {8, 2, 28, 8}, V[4] = {0, 1, 20, 7};
    ASSERT_EQ(VAddTexture(nullptr, T2, 0, nullptr, A, V, nullptr, band.get(), 0.0f, 100.0f), 0);
    for (int32_t y = 0; y < 10; ++y) {
        for (int32_t x = 0; x < 20; ++x) {
            const bool inside = y >= 3 && y < 6 && x >= 2 && x < 6;
            EXPECT_EQ(at(band, x, y), inside ? 3 : 2) << x << "," << y;
        }
    }
}

// Bad input gives 2, but a request with nothing to do, either both strengths 0 or a rectangle
// without rows, gives 0. In each case the residual must stay at 2.
TEST_F(AddTexture, ChecksAndNoStrength) {
    sst::Mask level(8, 4);
    at(level, 1, 1) = 2;
    const int32_t T[4] = {0, 0, 8, 4}, A[4] = {0, 1, 8, 4}, tall[4] = {0, 0, 8, 5}, flat[4] = {0, 2, 8, 2};
    struct Case {
        const char* name;
        const int32_t* t;
        const int32_t* a;
        VMask* lv;
        float grain, enhance;
        int expect;
    };
    const Case cases[] = {
        {"both strengths 0", T, T, level.get(), 0, 0, 0},
        {"null level", T, T, nullptr, 0, 50, 2},
        {"null rectangle", nullptr, T, level.get(), 0, 50, 2},
        {"texture above the band", T, A, level.get(), 0, 50, 2},
        {"texture below the band", tall, T, level.get(), 0, 50, 2},
        {"negative grain", T, T, level.get(), -1, 50, 2},
        {"no rows", flat, T, level.get(), 0, 50, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VAddTexture(nullptr, c.t, 0, nullptr, c.a, T, nullptr, c.lv, c.grain, c.enhance), c.expect)
            << c.name;
        EXPECT_EQ(at(level, 1, 1), 2) << c.name;
    }
}

TEST(AddTextureSeed, EveryCallReseedsFromTheClock) {
    // Without a fixed seed each call starts from the clock's seconds & 255: two calls within one second agree.
    sst::Mask a(16, 1), b(16, 1);
    const int32_t T[4] = {0, 0, 16, 1};
    // The clock may tick between the two calls and give them different seeds, so a spoiled attempt
    // is repeated.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The step works in place, so both masks need the same fresh residuals before each
        // attempt.
        for (int i = 0; i < 16; ++i) a.m.data[i] = b.m.data[i] = 1;
        const time_t t0 = time(nullptr);
        VAddTexture(nullptr, T, 0, nullptr, T, T, nullptr, a.get(), 100.0f, 0.0f);
        VAddTexture(nullptr, T, 0, nullptr, T, T, nullptr, b.get(), 100.0f, 0.0f);
        // The time was first read before both calls, so an unchanged second here means both
        // started from the same seed.
        if (time(nullptr) != t0) continue;
        EXPECT_EQ(a.pixels(), b.pixels());
        return;
    }
}

}  // namespace
