// The GPU pipeline on whole NV21 frames: strengths 0 give the frame back, the guided filter
// smooths only under the skin mask, and the failures leave the frame as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "cl_test_util.h"

namespace {

struct Nv21 {
    int w, h;
    std::vector<uint8_t> y, uv;
    Nv21(int width, int height, uint32_t seed) : w(width), h(height), y(width * height), uv(width * height / 2) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> grain(-12, 12);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) y[j * w + i] = static_cast<uint8_t>(std::min(255, std::max(0, 60 + i / 2 + j / 3 + grain(rng))));
        for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(128 + (i % 2 ? 10 : -8) + grain(rng) / 3);
    }
    SoftenClPlane luma() { return {y.data(), w, w, h}; }
    SoftenClPlane chroma() { return {uv.data(), w, w / 2, h / 2}; }
};

struct OwnedMask {
    std::vector<uint8_t> data;
    VMask m;
    OwnedMask(int w, int h, uint8_t fill) : data(static_cast<size_t>(w) * h, fill), m{data.data(), w, w, h} {}
};

// Level records with every strength 0.
struct Levels {
    int64_t uvFlags[8] = {0, 1, 1, 0, 0, 0, 0, 0};
    int32_t zeros[8] = {};
    int32_t guideLevel[8] = {};
    int32_t guideRadius[8] = {};
    int32_t softenLevel[8] = {};
    int32_t decolorLevel[8] = {};
    int32_t decolorRadius[8] = {};
    OwnedMask skin, lskin, sharpen, bh, weight;
    SoftenClPyramid pyr{};
    Levels(int levels, uint8_t skinValue)
        : skin(64, 48, skinValue), lskin(64, 48, skinValue), sharpen(64, 48, 0), bh(64, 48, 0), weight(64, 48, 255) {
        pyr.lCurrentPyNum = levels;
        pyr.uvFlags = uvFlags;
        pyr.sharpenLevel = zeros;
        pyr.u32SharpenMode = 0;
        pyr.bValidDeBlackHead = 0;
        pyr.mskSkin = skin.m;
        pyr.mskLSkin = lskin.m;
        pyr.mskSharpen = sharpen.m;
        pyr.mskBH = bh.m;
    }
    SoftenClGuide guide() { return {guideLevel, guideRadius}; }
    SoftenClNL nl() { return {softenLevel, zeros, zeros}; }
    SoftenClColor color() { return {0, 1, decolorLevel, decolorRadius, weight.m}; }
};

// Mean 3 x 3 luma variance: what softening lowers.
double lumaVariance(const Nv21& f) {
    double sum = 0;
    int count = 0;
    for (int j = 1; j + 1 < f.h; ++j)
        for (int i = 1; i + 1 < f.w; ++i) {
            double m = 0, q = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const double v = f.y[(j + dy) * f.w + i + dx];
                    m += v;
                    q += v * v;
                }
            sum += q / 9 - (m / 9) * (m / 9);
            ++count;
        }
    return sum / count;
}

TEST(SoftenClPipeline, StrengthsZeroGiveTheFrameBack) {
    REQUIRE_OPENCL();
    const int sizes[][2] = {{128, 96}, {202, 138}};  // the second has odd sizes from level 1 on
    for (const auto& size : sizes) {
        for (int levels : {2, 3, 4}) {
            Nv21 frame(size[0], size[1], 5);
            const Nv21 input = frame;
            Levels s(levels, 255);
            SoftenClGuide g = s.guide();
            SoftenClNL nl = s.nl();
            SoftenClPlane y = frame.luma(), uv = frame.chroma();
            ASSERT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, nullptr, &nl, &g), 0) << levels;
            EXPECT_EQ(frame.y, input.y) << size[0] << " levels " << levels;
            EXPECT_EQ(frame.uv, input.uv) << size[0] << " levels " << levels;
        }
    }
}

TEST(SoftenClPipeline, GuidedFilterSmoothsUnderTheSkinOnly) {
    REQUIRE_OPENCL();
    for (uint8_t skinValue : {uint8_t(0), uint8_t(255)}) {
        Nv21 frame(160, 120, 9);
        const Nv21 input = frame;
        Levels s(3, skinValue);
        s.guideLevel[0] = 58;
        s.guideRadius[0] = 12;
        s.guideLevel[1] = 20;
        SoftenClGuide g = s.guide();
        SoftenClPlane y = frame.luma(), uv = frame.chroma();
        ASSERT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, nullptr, nullptr, &g), 0);
        if (skinValue == 0) {
            EXPECT_EQ(frame.y, input.y);
        } else {
            EXPECT_LT(lumaVariance(frame), 0.92 * lumaVariance(input));
        }
        // n = 3 with chroma flags at 1 and 2: nothing touches the chroma.
        EXPECT_EQ(frame.uv, input.uv);
    }
}

TEST(SoftenClPipeline, FailuresLeaveTheFrame) {
    REQUIRE_OPENCL();
    Nv21 frame(96, 64, 13);
    const Nv21 input = frame;
    SoftenClPlane y = frame.luma(), uv = frame.chroma();
    {
        Levels s(3, 255);
        s.uvFlags[0] = 1;  // a chroma flag at level 0
        EXPECT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, nullptr, nullptr, nullptr), -1);
    }
    {
        Levels s(1, 255);  // one level
        EXPECT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, nullptr, nullptr, nullptr), -1);
    }
    {
        Levels s(3, 255);
        SoftenClPlane half = uv;
        half.width -= 1;  // chroma not half the luma
        EXPECT_EQ(SkinSoftenCL_process(&y, &half, &s.pyr, nullptr, nullptr, nullptr, nullptr), -1);
    }
    {
        // A colour-block radius of 8 on a level that deblocks.
        Levels s(3, 255);
        s.decolorLevel[2] = 50;
        s.decolorRadius[2] = 8;
        SoftenClColor c = s.color();
        testing::internal::CaptureStdout();
        EXPECT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, &c, nullptr, nullptr), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[SkinSoftenCL] Error: (radius / scale) / 2 != 1"), std::string::npos) << out;
        EXPECT_NE(out.find("[SkinSoftenCL] Error: "), std::string::npos);
    }
    {
        // A failing Lab skin-colour hook (level n - 1 for n = 3): a handle without the brighten mask.
        Levels s(3, 255);
        TORVLAB_Handle handle{};
        SoftenClColor c = s.color();
        c.bEnableSkinColor = 1;
        c.hSkinColorLab = &handle;
        testing::internal::CaptureStdout();
        EXPECT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, &c, nullptr, nullptr), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[SkinSoftenCL] SkinColorLab on CPU"), std::string::npos) << out;
    }
    EXPECT_EQ(frame.y, input.y);
    EXPECT_EQ(frame.uv, input.uv);
}

// The Lab round trip of a level whose values no step moves leaves the frame as it was, saturated
// and dark colours included; so do the levels without chroma.
TEST(SoftenClPipeline, LabRoundTripWithoutChangesKeepsTheFrame) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        uint8_t y, v, u;  // 0: the graded noise frame
        bool chromaAtTheSkinLevel;
    } cases[] = {{"graded", 0, 0, 0, true},      {"red", 90, 240, 100, true}, {"blue", 40, 110, 250, true},
                 {"bright", 250, 200, 20, true}, {"black", 2, 128, 128, true}, {"no chroma there", 0, 0, 0, false}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Nv21 frame(128, 96, 41);
        if (t.y != 0) {
            std::fill(frame.y.begin(), frame.y.end(), t.y);
            for (size_t i = 0; i < frame.uv.size(); i += 2) {
                frame.uv[i] = t.v;
                frame.uv[i + 1] = t.u;
            }
        }
        const Nv21 input = frame;
        Levels s(3, 255);
        if (!t.chromaAtTheSkinLevel) s.uvFlags[2] = 0;
        SoftenClColor c = s.color();
        c.bEnableSkinColor = 1;  // no handle: the hook moves nothing
        SoftenClPlane y = frame.luma(), uv = frame.chroma();
        ASSERT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, &c, nullptr, nullptr), 0);
        int worst = 0;
        for (size_t i = 0; i < frame.y.size(); ++i) worst = std::max(worst, std::abs(frame.y[i] - input.y[i]));
        for (size_t i = 0; i < frame.uv.size(); ++i) worst = std::max(worst, std::abs(frame.uv[i] - input.uv[i]));
        EXPECT_EQ(worst, 0);
    }
}

TEST(SoftenClPipeline, DeblockMovesTheChroma) {
    REQUIRE_OPENCL();
    Nv21 frame(128, 96, 17);
    const Nv21 input = frame;
    Levels s(3, 255);
    s.decolorLevel[2] = 60;
    s.decolorRadius[2] = 6;
    SoftenClColor c = s.color();
    SoftenClPlane y = frame.luma(), uv = frame.chroma();
    ASSERT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, &c, nullptr, nullptr), 0);
    EXPECT_NE(frame.uv, input.uv);
    // Luma goes through Lab and back at level 2 only: within a few levels of the input.
    int worst = 0;
    for (size_t i = 0; i < frame.y.size(); ++i) worst = std::max(worst, std::abs(frame.y[i] - input.y[i]));
    EXPECT_LE(worst, 6);
}

TEST(SoftenClPipeline, NonLocalLevelsOnlyWarn) {
    REQUIRE_OPENCL();
    Nv21 frame(96, 64, 21);
    const Nv21 input = frame;
    Levels s(2, 255);
    s.softenLevel[1] = 12;
    SoftenClNL nl = s.nl();
    SoftenClPlane y = frame.luma(), uv = frame.chroma();
    testing::internal::CaptureStdout();
    EXPECT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, nullptr, &nl, nullptr), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[SkinSoftenCL] Warning: Skip NL! level 1"), std::string::npos) << out;
    EXPECT_EQ(frame.y, input.y);
}

TEST(SoftenClPipeline, ThreadsAtOnceGetTheirSingleRunResults) {
    REQUIRE_OPENCL();
    std::vector<Nv21> alone, together;
    for (uint32_t seed : {31u, 32u}) {
        alone.emplace_back(144, 100, seed);
        together.emplace_back(144, 100, seed);
    }
    const auto run = [](Nv21* f) {
        Levels s(3, 255);
        s.guideLevel[0] = 40;
        s.guideLevel[2] = 30;
        SoftenClGuide g = s.guide();
        SoftenClPlane y = f->luma(), uv = f->chroma();
        return SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, nullptr, nullptr, &g);
    };
    for (Nv21& f : alone) ASSERT_EQ(run(&f), 0);
    int results[2] = {-5, -5};
    std::thread a([&] { results[0] = run(&together[0]); });
    std::thread b([&] { results[1] = run(&together[1]); });
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i], 0);
        EXPECT_EQ(together[i].y, alone[i].y) << i;
        EXPECT_EQ(together[i].uv, alone[i].uv) << i;
    }
}

}  // namespace
