// The portrait enlarged to 2048 x 2048 through the entry with the adapter's record: painted chroma
// blotches, light and dark spots and the coarse texture of the cheek, and the frame outside the grown
// skin masks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "portrait_fixture.h"
#include "portrait_run.h"
#include "pyramid_model.h"

namespace {

constexpr int32_t kW = 2048, kH = 2048, kLevels = 4;

using sst::SoftenRun;

// Painted pattern: +amp on one set of cells and -amp on the other, over the cheek's cells of cell x cell.
struct Paint {
    std::vector<int32_t> pixels;  // frame indices (luma) or chroma sample indices
    std::vector<int> sign;
};

Paint paintCells(const std::vector<int32_t>& cheek, int32_t cell, int32_t every, bool chroma) {
    Paint p;
    std::vector<uint8_t> seen(static_cast<size_t>(kW) * kH, 0);
    for (int32_t i : cheek) {
        int32_t x = i % kW, y = i / kW;
        if (chroma) {
            x = (x / 2) * 2;
            y /= 2;
        }
        const int32_t cx = (chroma ? x / 2 : x) / cell, cy = y / cell;
        if (cx % every != 0 || cy % every != 0) continue;
        const size_t k = chroma ? static_cast<size_t>(kW) * kH + static_cast<size_t>(y) * kW + x : static_cast<size_t>(i);
        if (seen[chroma ? static_cast<size_t>(y) * kW + x : k]) continue;
        seen[chroma ? static_cast<size_t>(y) * kW + x : k] = 1;
        p.pixels.push_back(static_cast<int32_t>(k));
        p.sign.push_back(((cx / every + cy / every) & 1) ? 1 : -1);
    }
    return p;
}

void apply(std::vector<uint8_t>& f, const Paint& p, int amp, bool chroma) {
    for (size_t j = 0; j < p.pixels.size(); ++j) {
        const size_t k = static_cast<size_t>(p.pixels[j]);
        for (size_t c = 0; c < (chroma ? 2u : 1u); ++c) {
            f[k + c] = static_cast<uint8_t>(std::min(std::max(f[k + c] + p.sign[j] * amp, 0), 255));
        }
    }
}

// Mean signed amplitude of the pattern: the painted frame's result against the clean frame's.
double amplitude(const std::vector<uint8_t>& painted, const std::vector<uint8_t>& clean, const Paint& p, bool chroma) {
    double s = 0;
    for (size_t j = 0; j < p.pixels.size(); ++j) {
        const size_t k = static_cast<size_t>(p.pixels[j]);
        for (size_t c = 0; c < (chroma ? 2u : 1u); ++c) s += p.sign[j] * (painted[k + c] - clean[k + c]);
    }
    return s / (p.pixels.size() * (chroma ? 2 : 1));
}

TEST(SpotPortrait, BlotchesSpotsAndCoarseTextureAndTheFrameOutsideTheSkin) {
    const zbtest::PortraitFixture& fx = zbtest::PortraitFixture::get();
    ASSERT_TRUE(fx.ok()) << fx.error();
    ASSERT_EQ(fx.nv21x4.img.width, static_cast<uint32_t>(kW));
    const std::vector<uint8_t>& clean = fx.nv21x4.bytes;
    const std::vector<int32_t> cheek = sst::cheekPixels(fx);
    ASSERT_FALSE(cheek.empty());

    // Chroma blotches of 3 levels in U and V at level 100.
    SoftenRun run(fx, 100);
    const Paint blotch = paintCells(cheek, 12, 2, true);
    ASSERT_FALSE(blotch.pixels.empty());
    std::vector<uint8_t> painted = clean;
    apply(painted, blotch, 3, true);
    const std::vector<uint8_t> outClean = run.process(clean);
    const std::vector<uint8_t> outBlotch = run.process(painted);
    const double chromaRatio = amplitude(outBlotch, outClean, blotch, true) / amplitude(painted, clean, blotch, true);
    printf("portrait 2048x2048: chroma blotch amplitude ratio %.3f\n", chromaRatio);
    RecordProperty("chroma_blotch_ratio", std::to_string(chromaRatio));
    EXPECT_LT(chromaRatio, 0.9);  // measured: 0.589

    // Outside the skin masks grown as the soften grows them: luma the pyramid's round trip, chroma the input.
    const int32_t grow = 2 * 12 * (kW / fx.skinMask.width) + (2 << kLevels);
    const std::vector<uint8_t> near = sst::grownSkin(fx, grow);
    ssc::Plane luma(kW, kH);
    memcpy(luma.px.data(), clean.data(), static_cast<size_t>(kW) * kH);
    const int32_t margin = 7 << kLevels;
    const ssc::Plane model = ssc::refRoundTrip(ssc::refPad(luma, margin), kLevels);
    int worstY = 0, worstC = 0;
    for (int32_t y = 0; y < kH; ++y) {
        for (int32_t x = 0; x < kW; ++x) {
            if (near[static_cast<size_t>(y) * kW + x]) continue;
            worstY = std::max(worstY, std::abs(outClean[static_cast<size_t>(y) * kW + x] - model.at(x + margin, y + margin)));
            if ((y & 1) == 0) {
                const size_t c = static_cast<size_t>(kW) * kH + static_cast<size_t>(y / 2) * kW + x;
                worstC = std::max(worstC, std::abs(outClean[c] - clean[c]));
            }
        }
    }
    EXPECT_LE(worstY, 1);
    EXPECT_LE(worstC, 1);

    // Light and dark spots of 6 levels, 16 x 16 pixels (2 x 2 at the coarse-feature level): that
    // level at 100 against off (measured: 0.982).
    const Paint spots = paintCells(cheek, 16, 2, false);
    std::vector<uint8_t> spotted = clean;
    apply(spotted, spots, 6, false);
    SoftenRun cfOn(fx, 100), cfOff(fx, 100);
    bool any = false;
    for (int32_t i = 0; i < kSoftenLevelNum; ++i) {
        if (cfOn.param.cfLevel[i] > 0) {
            cfOn.param.cfLevel[i] = 100;
            cfOff.param.cfLevel[i] = 0;
            any = true;
        }
    }
    ASSERT_TRUE(any);
    const double spotOn = amplitude(cfOn.process(spotted), cfOn.process(clean), spots, false);
    const double spotOff = amplitude(cfOff.process(spotted), cfOff.process(clean), spots, false);
    const double spotRatio = spotOn / spotOff;
    printf("portrait 2048x2048: spot amplitude %.3f (light curve off) -> %.3f (cfLevel 100), ratio %.3f\n", spotOff,
           spotOn, spotRatio);
    RecordProperty("spot_ratio", std::to_string(spotRatio));
    EXPECT_LT(spotRatio, 1.0);

    // The coarse texture: cheek relief with the capture against without it.
    SoftenRun texOn(fx, 100), texOff(fx, 100);
    texOn.param.bValidDeCoarseTex = 1;
    texOff.param.bValidDeCoarseTex = 0;
    const std::vector<uint8_t> tOn = texOn.process(clean), tOff = texOff.process(clean);
    const double vOn = ssc::meanPatchVariance(tOn.data(), kW, kH, kW, cheek);
    const double vOff = ssc::meanPatchVariance(tOff.data(), kW, kH, kW, cheek);
    printf("portrait 2048x2048: cheek relief %.3f (coarse texture off) -> %.3f (on), ratio %.3f\n", vOff, vOn, vOn / vOff);
    RecordProperty("coarse_texture_ratio", std::to_string(vOn / vOff));
    EXPECT_LT(vOn, vOff);  // measured: 0.979
}

}  // namespace
