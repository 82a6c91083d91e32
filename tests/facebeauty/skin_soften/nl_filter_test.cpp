// The non-local filters: the full search against a reference written from its rules (the reciprocal
// through the AArch64 estimate), the mask and strength edge cases, the directional search's paths,
// and the vector paths against the scalar ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "facebeauty/varm_estimate.h"
#include "skin_soften/vsoften_band.h"
#include "ss_cpu_util.h"
#include "ss_test_util.h"

namespace {

// Rows are copied one at a time because the plane is packed at w bytes a row, while a mask row
// takes pitch bytes, which can exceed its width.
void fill(sst::Mask& m, const ssc::Plane& p) {
    for (int32_t y = 0; y < p.h; ++y) memcpy(m.m.data + static_cast<int64_t>(y) * m.m.pitch, &p.px[static_cast<size_t>(y) * p.w], p.w);
}

// One block of the full search (every offset within r) or of the directional search (ring 1, then
// three offsets on each of rings 2 and 3 toward the best match), the level read with clamped
// coordinates.
void refBlock(const ssc::Plane& in, ssc::Plane& out, int32_t x, int32_t y, int32_t step, int32_t r, int32_t weight,
              int32_t h, bool directional = false) {
    // The patch is 8x8 whatever the block size, so it starts c pixels before the block to sit
    // centred on it: 2 pixels for a 4x4 block, 0 for an 8x8 one.
    const int32_t c = (8 - step) / 2;
    uint32_t total = 0;
    std::vector<uint32_t> acc(static_cast<size_t>(step * step), 0);
    // The patch distance of offset (dx, dy), its weight added when the scaled distance is in range.
    auto add = [&](int32_t dx, int32_t dy) {
        uint32_t d = 0;
        for (int32_t i = 0; i < 8; ++i) {
            for (int32_t j = 0; j < 8; ++j) {
                d += static_cast<uint32_t>(std::abs(in.clampedAt(x - c + j, y - c + i) -
                                                    in.clampedAt(x - c + j + dx, y - c + i + dy)));
            }
        }
        // At weight 19 a distance of 3449 gives 65531 and still counts, while 3450 gives 65550 and
        // is dropped. The distance is returned either way, so the directional search can rank an
        // offset that adds nothing to the average.
        if (static_cast<uint64_t>(d) * weight >= 65536) return d;
        // The shifted distance is 0 to 255 here, so the weight runs from 64 for a match down to 1.
        // Distance 1000 at weight 19: 19000 >> 8 is 74, and 64 * exp(-74 / 64) + 0.5 truncates to
        // 20.
        const uint32_t w = static_cast<uint32_t>(64.0 * std::exp(-static_cast<double>((d * weight) >> 8) / 64.0) + 0.5);
        total += w;
        for (int32_t i = 0; i < step; ++i) {
            // Samples come from the unfiltered input and not from out, so the result does not
            // depend on the order in which blocks are visited.
            for (int32_t j = 0; j < step; ++j) acc[i * step + j] += w * in.clampedAt(x + j + dx, y + i + dy);
        }
        return d;
    };
    if (!directional) {
        for (int32_t dy = -r; dy <= r; ++dy) {
            for (int32_t dx = -r; dx <= r; ++dx) add(dx, dy);
        }
    } else {
        // This is 4080 for step 4 and 16320 for step 8. The distance sums 64 pixels in both cases,
        // so at step 4 a neighbour can exceed the limit; when none of the eight falls below it,
        // the outer rings are skipped.
        const uint32_t limit = static_cast<uint32_t>(step * step * 255);
        uint32_t best = limit;
        int32_t bx = 0, by = 0;
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const uint32_t d = add(dx, dy);
                // The centre matches itself with distance 0, so it is weighted but kept out of the
                // contest. The strict comparison lets the first offset in row order win a tie.
                if ((dx != 0 || dy != 0) && d < best) best = d, bx = dx, by = dy;
            }
        }
        for (int32_t ring = 1; ring <= 2 && best < limit; ++ring) {
            const int32_t sx = bx < 1 ? -1 : 1, sy = by < 1 ? -1 : 1;
            std::vector<std::pair<int32_t, int32_t>> next;
            // From (1, 1) the next offsets are (2, 2), (1, 2) and (2, 1); from (0, 1) they are
            // (-1, 2), (0, 2) and (1, 2).
            if (std::abs(bx) == std::abs(by)) {
                next = {{bx + sx, by + sy}, {bx, by + sy}, {bx + sx, by}};
            } else if (std::abs(by) == ring) {
                next = {{bx - 1, by + sy}, {bx, by + sy}, {bx + 1, by + sy}};
            } else {
                next = {{bx + sx, by - 1}, {bx + sx, by}, {bx + sx, by + 1}};
            }
            // Restarting at the limit, not at the previous distance, lets the best of ring 2 steer
            // ring 3 even if it matches worse than ring 1 did.
            uint32_t ringBest = limit;
            for (const auto& o : next) {
                const uint32_t d = add(o.first, o.second);
                if (d < ringBest) ringBest = d, bx = o.first, by = o.second;
            }
        }
    }
    // Offset (0, 0) contributes 64 in both searches, so the total cannot be zero.
    const float t = static_cast<float>(total);
    const float e = fbtk::armRecipEstimate(t);
    // One Newton step refines the coarse estimate. The product is close to 1 / total but need not
    // equal it, and avg is truncated, so a plain division here could move avg by one.
    const float recip = e * fbtk::armRecipStep(t, e);
    for (int32_t i = 0; i < step && y + i < in.h; ++i) {
        for (int32_t j = 0; j < step && x + j < in.w; ++j) {
            const int32_t avg = static_cast<int32_t>(static_cast<float>(acc[i * step + j]) * recip);
            // h is the original pixel's share out of 256; at 256 the pixel comes back unchanged.
            out.at(x + j, y + i) = static_cast<uint8_t>((h * in.at(x + j, y + i) + (256 - h) * avg + 128) >> 8);
        }
    }
}

// A working copy for one run: the filters write the mask in place and at() reads it, so a run that
// must start from unfiltered pixels needs its own Level.
struct Level {
    ssc::Plane plane;
    sst::Mask mask;
    explicit Level(const ssc::Plane& p) : plane(p), mask(p.w, p.h) { fill(mask, p); }
    uint8_t at(int32_t x, int32_t y) const { return mask.at(x, y); }
};

TEST(NonLocalFilter, FullSearchMatchesTheReferenceForBothBlockSizes) {
    const ssc::Plane p = ssc::randomPlane(60, 52, 11, 90, 140);
    // The rectangle is 32 by 24, a multiple of both block sizes, so the reference blocks tile it
    // exactly.
    const int32_t R[4] = {12, 12, 44, 36}, P[4] = {0, 0, 0, 0}, A[4] = {0, 0, 32, 24};
    for (int32_t step : {4, 8}) {
        for (int32_t soften : {12, 90}) {
            const int32_t weight = 100 - 82 * 99 / 100;
            ssc::Plane ref = p;
            // The integer divisions must stay in this order. Soften 12 gives F = 256 - 225 = 31
            // and h = 256 - 7 = 249; soften 90 gives F = 231 and h = 199.
            const int32_t F = 256 - 256 * (100 - soften) / 100;
            const int32_t h = 256 - 64 * F / 255;  // no mask: 64
            for (int32_t y = R[1]; y < R[3]; y += step) {
                for (int32_t x = R[0]; x < R[2]; x += step) refBlock(p, ref, x, y, step, 3, weight, h);
            }
            std::vector<uint8_t> results[2];
            ssc::scalarThenVector([&](bool neon) {
                Level lv(p);
                ASSERT_EQ(VFilter_NL_U8_Ext(nullptr, lv.mask.get(), R, P, A, nullptr, step, 3, weight, 100 - soften), 0);
                for (int32_t y = 0; y < p.h; ++y) {
                    for (int32_t x = 0; x < p.w; ++x) {
                        // The whole plane is compared. ref began as a copy of p, so this also
                        // checks that pixels outside the rectangle stay untouched.
                        ASSERT_EQ(lv.at(x, y), ref.at(x, y)) << "step " << step << " soften " << soften << " neon " << neon
                                                             << " at " << x << "," << y;
                    }
                }
                results[neon] = lv.mask.pixels();
            });
            EXPECT_EQ(results[0], results[1]);
        }
    }
}

// The directional search against its rule, on a level of oriented stripes and noise so that the
// best match lies on either axis or a diagonal.
TEST(NonLocalFilter, DirectionalSearchMatchesTheReference) {
    ssc::Plane p = ssc::randomPlane(64, 60, 5, 100, 130);
    for (int32_t y = 0; y < p.h; ++y) {
        for (int32_t x = 0; x < p.w; ++x) {
            const int32_t band = x < 22 ? x : (x < 44 ? y : x + y);  // vertical, horizontal, diagonal stripes
            // Bands are two pixels wide: columns 0 and 1 are raised by 40, columns 2 and 3 are
            // not.
            p.at(x, y) = static_cast<uint8_t>(p.at(x, y) + ((band / 2) % 2 == 0 ? 40 : 0));
        }
    }
    const int32_t R[4] = {12, 12, 44, 44}, P[4] = {0, 0, 0, 0}, A[4] = {0, 0, 32, 32};
    for (int32_t step : {4, 8}) {
        // Weight 1 keeps every offset, since the largest distance, 64 * 255 = 16320, is below
        // 65536; weight 19 drops distances from 3450 up.
        for (int32_t weight : {1, 19}) {
            const int32_t soften = 60;
            ssc::Plane ref = p;
            const int32_t F = 256 - 256 * (100 - soften) / 100;
            const int32_t h = 256 - 64 * F / 255;
            for (int32_t y = R[1]; y < R[3]; y += step) {
                for (int32_t x = R[0]; x < R[2]; x += step) refBlock(p, ref, x, y, step, 3, weight, h, true);
            }
            ssc::scalarThenVector([&](bool neon) {
                Level lv(p);
                ASSERT_EQ(VFilter_SNL_U8_Ext(nullptr, lv.mask.get(), R, P, A, nullptr, step, 3, weight, 100 - soften), 0);
                for (int32_t y = 0; y < p.h; ++y) {
                    for (int32_t x = 0; x < p.w; ++x) {
                        ASSERT_EQ(lv.at(x, y), ref.at(x, y)) << "step " << step << " weight " << weight << " neon "
                                                             << neon << " at " << x << "," << y;
                    }
                }
            });
        }
    }
}

TEST(NonLocalFilter, StrengthMaskAndRectangleEdgeCases) {
    const ssc::Plane p = ssc::randomPlane(52, 52, 3, 60, 200);
    const int32_t R[4] = {8, 8, 40, 40}, P[4] = {0, 0, 0, 0}, A[4] = {0, 0, 32, 32};
    for (auto* filter : {&VFilter_NL_U8_Ext, &VFilter_SNL_U8_Ext}) {
        {
            Level lv(p);  // soften level 0: returns at once
            EXPECT_EQ(filter(nullptr, lv.mask.get(), R, P, A, nullptr, 4, 3, 19, 100), 0);
            EXPECT_EQ(lv.mask.pixels(), Level(p).mask.pixels());
        }
        {
            // A mask of 0 over the left half keeps those blocks exactly; 255 elsewhere changes them.
            Level lv(p);
            // Mask column 0 lies on level column 8, so columns 0 to 15 cover 8 to 23, and at step
            // 8 the mask's edge falls between two blocks.
            sst::Mask m(32, 32, 255);
            for (int32_t y = 0; y < 32; ++y) {
                for (int32_t x = 0; x < 16; ++x) m.at(x, y) = 0;
            }
            EXPECT_EQ(filter(nullptr, lv.mask.get(), R, P, A, m.get(), 8, 3, 19, 10), 0);
            int changed = 0;
            for (int32_t y = 8; y < 40; ++y) {
                for (int32_t x = 8; x < 40; ++x) {
                    if (x < 24) {
                        ASSERT_EQ(lv.at(x, y), p.at(x, y)) << x << "," << y;
                    } else {
                        changed += lv.at(x, y) != p.at(x, y);
                    }
                }
            }
            // 512 pixels are compared, and a filtered pixel may round back to its old value, so
            // the bound is loose.
            EXPECT_GT(changed, 100);
            EXPECT_EQ(lv.at(5, 5), p.at(5, 5));  // outside the band rectangle
        }
        Level lv(p);
        // Each rectangle breaks one margin only, so a failure names the side whose check is wrong.
        const int32_t nearTop[4] = {8, 4, 40, 40}, nearLeft[4] = {4, 8, 40, 40}, nearRight[4] = {8, 8, 43, 40};
        EXPECT_EQ(filter(nullptr, lv.mask.get(), nearTop, P, A, nullptr, 4, 3, 19, 50), 2);  // 4 < 3 + 2
        EXPECT_EQ(filter(nullptr, lv.mask.get(), nearLeft, P, A, nullptr, 4, 3, 19, 50), 2);
        EXPECT_EQ(filter(nullptr, lv.mask.get(), nearRight, P, A, nullptr, 8, 3, 19, 50), 2);  // 43 + 3 + 7 >= 52
        EXPECT_EQ(filter(nullptr, lv.mask.get(), nullptr, P, A, nullptr, 4, 3, 19, 50), -1);
        EXPECT_EQ(filter(nullptr, nullptr, R, P, A, nullptr, 4, 3, 19, 50), -1);
    }
}

TEST(NonLocalFilter, StrengthTwelveKeeps225Of256OfTheBlock) {
    // A flat level: every patch distance is 0, so avg is the value itself up to the reciprocal's
    // truncation, and the output is (225 v + 31 avg + 128) >> 8.
    ssc::Plane p(44, 44, 100);
    Level lv(p);
    sst::Mask m(24, 24, 255);
    const int32_t R[4] = {8, 8, 32, 32}, P[4] = {0, 0, 0, 0}, A[4] = {0, 0, 24, 24};
    // 88 gives F = 256 - 225 = 31, and the mask of 255 applies all of it; without a mask the share
    // would be 249.
    ASSERT_EQ(VFilter_NL_U8_Ext(nullptr, lv.mask.get(), R, P, A, m.get(), 4, 3, 19, 88), 0);
    const float t = 49.0f * 64.0f;
    const float e = fbtk::armRecipEstimate(t);
    // 100 * t is 313600, the sum over 49 offsets of weight 64, multiplied in the same order as in
    // refBlock. Whether avg truncates to 99 or stays 100, the expected output is 100: (22500 +
    // 3069 + 128) >> 8.
    const int32_t avg = static_cast<int32_t>(100.0f * t * (e * fbtk::armRecipStep(t, e)));
    EXPECT_EQ(lv.at(10, 10), (225 * 100 + 31 * avg + 128) >> 8);
}

TEST(NonLocalFilter, DirectionalSearchOnBothPathsAndOtherRadiiPassUnchanged) {
    const ssc::Plane p = ssc::randomPlane(64, 56, 21, 80, 160);
    const int32_t R[4] = {12, 16, 48, 40}, P[4] = {0, 8, 0, 8}, A[4] = {0, 40, 36, 64};
    sst::Mask m(18, 40, 200);
    std::vector<uint8_t> results[2];
    ssc::scalarThenVector([&](bool neon) {
        Level lv(p);
        ASSERT_EQ(VFilter_SNL_U8_Ext(nullptr, lv.mask.get(), R, P, A, m.get(), 8, 3, 19, 50), 0);
        results[neon] = lv.mask.pixels();
    });
    EXPECT_EQ(results[0], results[1]);
    // The neighbour rows above and below the band are filtered too.
    EXPECT_NE(results[0][static_cast<size_t>(10) * 64 + 20], Level(p).mask.pixels()[static_cast<size_t>(10) * 64 + 20]);
    Level lv(p);
    // Radius 2 returns 0 yet leaves the level as it was, so the return value does not tell a
    // caller whether filtering took place.
    ASSERT_EQ(VFilter_SNL_U8_Ext(nullptr, lv.mask.get(), R, P, A, m.get(), 8, 2, 19, 50), 0);
    EXPECT_EQ(lv.mask.pixels(), Level(p).mask.pixels());
}

}  // namespace
