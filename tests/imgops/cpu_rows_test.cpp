// Vector row kernels against their scalar references, bit for bit, over widths around the
// vector block (1, 3, 15, 16, 17, ...) on fixed-seed data.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imgops/bilta_img_ops_rows.h"

using namespace imgops;

namespace {

// Each test gives the same seeded bytes to a _C kernel and its _NEON counterpart, keeps the two
// results in a pair such as a and b, and asserts equality with no tolerance. Seeds are derived
// from the width, so the width printed by a failing assertion is enough to rebuild the input.
// Buffers within one case use different seeds, so swapped arguments would not go unnoticed behind
// identical data.
std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() >> 24);
    return v;
}

// Widths cluster around multiples of 16 to vary the tail: 17 leaves 1 element after one block of
// 16, 37 leaves 5 after two. Tests skip the widths that a kernel cannot take.
const int32_t kWidths[] = {1, 3, 4, 5, 15, 16, 17, 18, 19, 20, 21, 31, 32, 33, 34, 35, 36, 37, 100, 127, 128, 129};

TEST(CpuRows, FaceGainBlocks) {
    const float factors[][3] = {{10.0f / 255, -3.0f / 255, -300.0f / 255}, {1.0f, 0.0f, -1.0f}, {0.37f, 2.5f, -0.01f}};
    // Only multiples of 16 are used here, so this test covers whole blocks and no tail.
    for (int32_t n : {16, 32, 48, 128}) {
        for (const auto& f : factors) {
            auto px = bytes(static_cast<size_t>(3 * n), static_cast<uint32_t>(n));
            auto m = bytes(static_cast<size_t>(n), static_cast<uint32_t>(n) + 1);
            // The kernel overwrites its first argument, so each version needs its own copy of px.
            auto a = px, b = px;
            faceGainRow_C(a.data(), m.data(), n, f);
            faceGainRow_NEON(b.data(), m.data(), n, f);
            ASSERT_EQ(a, b) << n << " " << f[0];
        }
    }
}

TEST(CpuRows, SharpenPasses) {
    for (int32_t w : kWidths) {
        // Widths 1 and 3 skip the horizontal pass but still go through the vertical one below.
        if (w >= 4) {
            auto src = bytes(static_cast<size_t>(w), static_cast<uint32_t>(w));
            std::vector<uint8_t> a(static_cast<size_t>(w)), b(static_cast<size_t>(w));
            sharpenHRow_C(src.data(), a.data(), w);
            sharpenHRow_NEON(src.data(), b.data(), w);
            ASSERT_EQ(a, b) << "horizontal " << w;
        }
        std::vector<std::vector<uint8_t>> rows;
        for (uint32_t k = 0; k < 5; ++k) rows.push_back(bytes(static_cast<size_t>(w), 100 * k + static_cast<uint32_t>(w)));
        const uint8_t* r[5] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), rows[4].data()};
        auto p = bytes(static_cast<size_t>(w), 7 + static_cast<uint32_t>(w));
        std::vector<uint8_t> a(static_cast<size_t>(w)), b(static_cast<size_t>(w));
        sharpenVRow_C(r, p.data(), a.data(), w);
        sharpenVRow_NEON(r, p.data(), b.data(), w);
        ASSERT_EQ(a, b) << "vertical " << w;
    }
}

TEST(CpuRows, UnsharpAndMinMax) {
    for (int32_t w : kWidths) {
        auto x = bytes(static_cast<size_t>(w), static_cast<uint32_t>(w));
        auto y = bytes(static_cast<size_t>(w), static_cast<uint32_t>(w) + 3);
        for (float k : {0.25f, 1.0f, 3.5f}) {
            std::vector<uint8_t> a(static_cast<size_t>(w)), b(static_cast<size_t>(w));
            unsharpRun_C(x.data(), y.data(), a.data(), static_cast<size_t>(w), k);
            unsharpRun_NEON(x.data(), y.data(), b.data(), static_cast<size_t>(w), k);
            ASSERT_EQ(a, b) << w << " k " << k;
        }
        // The pair 255 and 0 is an empty range that the first byte replaces. The pair 100 and 120
        // is a range already seen, whose bounds may survive: a row holding only 110 moves neither.
        for (auto start : {std::make_pair(255, 0), std::make_pair(100, 120)}) {
            uint8_t lo[2] = {static_cast<uint8_t>(start.first), static_cast<uint8_t>(start.first)};
            uint8_t hi[2] = {static_cast<uint8_t>(start.second), static_cast<uint8_t>(start.second)};
            minMaxRow_C(x.data(), w, &lo[0], &hi[0]);
            minMaxRow_NEON(x.data(), w, &lo[1], &hi[1]);
            ASSERT_EQ(lo[0], lo[1]) << w;
            ASSERT_EQ(hi[0], hi[1]) << w;
        }
    }
}

TEST(CpuRows, GainmapBlendInPlaceAndApart) {
    for (int32_t w : kWidths) {
        const size_t n = static_cast<size_t>(w);
        auto src = bytes(3 * n, static_cast<uint32_t>(w));
        auto second = bytes(3 * n, static_cast<uint32_t>(w) + 1);
        // On width 1 both mask ends are the same element and the later assignments win, leaving m1
        // at 255 and m2 at 0.
        auto m1 = bytes(n, static_cast<uint32_t>(w) + 2);
        auto m2 = bytes(n, static_cast<uint32_t>(w) + 3);
        // The mask ends 0 and 255 on every width.
        m1[0] = 0, m2[0] = 255, m1[n - 1] = 255, m2[n - 1] = 0;
        std::vector<uint8_t> a(3 * n), b(3 * n);
        gainmapBlendRow_C(src.data(), second.data(), m1.data(), m2.data(), a.data(), w);
        gainmapBlendRow_NEON(src.data(), second.data(), m1.data(), m2.data(), b.data(), w);
        ASSERT_EQ(a, b) << w;
        // This run must come last because it overwrites src, from which the two earlier results
        // were computed.
        gainmapBlendRow_NEON(src.data(), second.data(), m1.data(), m2.data(), src.data(), w);
        ASSERT_EQ(a, src) << "in place " << w;
    }
}

TEST(CpuRows, LaplacianSumsIncludingWrappedLanes) {
    for (int32_t w : kWidths) {
        if (w < 3) continue;
        // Extreme rows make large squares; many rows wrap the 32-bit lanes.
        std::vector<uint8_t> up(static_cast<size_t>(w), 255), down(static_cast<size_t>(w), 255);
        auto mid = bytes(static_cast<size_t>(w), static_cast<uint32_t>(w));
        for (int32_t i = 0; i < w; i += 2) mid[static_cast<size_t>(i)] = 0;
        // Both structs start at zero and then collect all 3000 rows. A 32-bit lane wraps once each
        // row adds more than about 1.43 million to it.
        LaplacianSums a{}, b{};
        for (int rep = 0; rep < 3000; ++rep) {
            laplacianRow_C(up.data(), mid.data(), down.data(), w, &a);
            laplacianRow_NEON(up.data(), mid.data(), down.data(), w, &b);
        }
        // Lanes are compared one by one, so both versions must assign columns to lanes alike;
        // equal totals are not enough.
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(a.laneL[i], b.laneL[i]) << w;
            ASSERT_EQ(a.laneL2[i], b.laneL2[i]) << w;
        }
        ASSERT_EQ(a.sumL, b.sumL) << w;
        ASSERT_EQ(a.sumL2, b.sumL2) << w;
    }
}

}  // namespace
