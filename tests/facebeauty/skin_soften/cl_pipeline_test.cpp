// The GPU pipeline on whole NV21 frames: strengths 0 give the frame back, the guided filter
// smooths only under the skin mask, and the failures leave the frame as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cl_test_util.h"
#include "runtime/opencl_symbols.h"
#include "skin_soften/vsoften_flare_table.h"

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
    SoftenClColor color() {
        SoftenClColor c{};
        c.bEnableDeColorBlock = 1;
        c.deColorBlockLevel = decolorLevel;
        c.deColorBlockRadius = decolorRadius;
        c.mskWeight = weight.m;
        return c;
    }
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

// The read-back maps both levels before it writes either plane: a failing map of the luma level
// (the second one mapped) leaves the chroma as it was too.
decltype(&::clEnqueueMapImage) gRealMap = nullptr;
size_t gFailReadHeight = 0;

void* CL_API_CALL mapFailingReadBack(cl_command_queue q, cl_mem img, cl_bool blocking, cl_map_flags flags,
                                     const size_t* origin, const size_t* region, size_t* rowPitch, size_t* slicePitch,
                                     cl_uint waits, const cl_event* waitList, cl_event* event, cl_int* err) {
    if (flags == CL_MAP_READ && region[1] == gFailReadHeight) {
        if (err) *err = CL_MAP_FAILURE;
        return nullptr;
    }
    return gRealMap(q, img, blocking, flags, origin, region, rowPitch, slicePitch, waits, waitList, event, err);
}

TEST(SoftenClPipeline, AFailingReadBackLeavesTheWholeFrame) {
    REQUIRE_OPENCL();
    ubo::OpenclSymbols& symbols = ubo::OpenclSymbols::getInstance();
    const int w = 96, h = 64;
    for (int levels : {2, 3}) {
        Nv21 frame(w, h, 21);
        const Nv21 input = frame;
        Levels s(levels, 255);
        s.guideLevel[0] = 58;  // a luma change
        s.guideRadius[0] = 12;
        TORVLAB_FaceStat flare{};  // a chroma change at level 1
        flare.f32SpareLevel = 1.0f;
        for (float& l : flare.f32FlareLevel) l = 100.0f;
        SoftenClColor color = s.color();
        color.faceStat = &flare;
        SoftenClGuide g = s.guide();
        SoftenClPlane y = frame.luma(), uv = frame.chroma();
        // Without the failure both planes change.
        ASSERT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, &color, nullptr, &g), 0) << levels;
        ASSERT_NE(frame.y, input.y);
        ASSERT_NE(frame.uv, input.uv);
        frame = input;
        y = frame.luma();
        uv = frame.chroma();
        gRealMap = symbols.clEnqueueMapImage;
        gFailReadHeight = static_cast<size_t>(h);
        symbols.clEnqueueMapImage = mapFailingReadBack;
        testing::internal::CaptureStdout();
        const int rc = SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, &color, nullptr, &g);
        const std::string out = testing::internal::GetCapturedStdout();
        symbols.clEnqueueMapImage = gRealMap;
        EXPECT_EQ(rc, -1) << levels;
        EXPECT_NE(out.find("[SkinSoftenCL] Error: "), std::string::npos) << out;
        EXPECT_EQ(frame.y, input.y) << levels;
        EXPECT_EQ(frame.uv, input.uv) << levels;
    }
    // The pipeline works as before once the map is back.
    Nv21 frame(w, h, 21);
    const Nv21 input = frame;
    Levels s(2, 255);
    SoftenClPlane y = frame.luma(), uv = frame.chroma();
    EXPECT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(frame.y, input.y);
}

// A runtime that reports success for a null mapping: the map fails the call as a failed map does
// (CL_MAP_FAILURE reported, nothing written through the null pointer, no later map), for the uploads,
// the Lab planes handed to the CPU hook and the read-back.
cl_map_flags gNullFlags = 0;
int gNullMaps = 0;

void* CL_API_CALL mapNullOnSuccess(cl_command_queue q, cl_mem img, cl_bool blocking, cl_map_flags flags,
                                   const size_t* origin, const size_t* region, size_t* rowPitch, size_t* slicePitch,
                                   cl_uint waits, const cl_event* waitList, cl_event* event, cl_int* err) {
    if (flags == gNullFlags) {
        ++gNullMaps;
        if (err) *err = CL_SUCCESS;
        return nullptr;
    }
    return gRealMap(q, img, blocking, flags, origin, region, rowPitch, slicePitch, waits, waitList, event, err);
}

TEST(SoftenClPipeline, ANullMappingReportedAsSuccessFailsTheCall) {
    REQUIRE_OPENCL();
    ubo::OpenclSymbols& symbols = ubo::OpenclSymbols::getInstance();
    const struct {
        const char* name;
        cl_map_flags flags;
    } cases[] = {{"upload", CL_MAP_WRITE}, {"Lab planes", CL_MAP_READ | CL_MAP_WRITE}, {"read-back", CL_MAP_READ}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Nv21 frame(96, 64, 23);
        const Nv21 input = frame;
        Levels s(3, 255);
        s.guideLevel[0] = 58;  // a luma change
        s.guideRadius[0] = 12;
        SoftenClGuide g = s.guide();
        SoftenClColor color = s.color();
        color.bEnableSkinColor = 1;  // the Lab hook at level 2
        SoftenClPlane y = frame.luma(), uv = frame.chroma();
        gRealMap = symbols.clEnqueueMapImage;
        gNullFlags = c.flags;
        gNullMaps = 0;
        symbols.clEnqueueMapImage = mapNullOnSuccess;
        testing::internal::CaptureStdout();
        const int rc = SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, &color, nullptr, &g);
        const std::string out = testing::internal::GetCapturedStdout();
        symbols.clEnqueueMapImage = gRealMap;
        EXPECT_EQ(rc, -1);
        EXPECT_NE(out.find("[SkinSoftenCL] Error: " + std::to_string(CL_MAP_FAILURE) + ","), std::string::npos) << out;
        EXPECT_EQ(gNullMaps, 1);
        EXPECT_EQ(frame.y, input.y);
        EXPECT_EQ(frame.uv, input.uv);
    }
    // The same frame goes through once the map is back.
    Nv21 frame(96, 64, 23);
    Levels s(3, 255);
    SoftenClColor color = s.color();
    color.bEnableSkinColor = 1;
    SoftenClPlane y = frame.luma(), uv = frame.chroma();
    EXPECT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, &color, nullptr, nullptr), 0);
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

// n = 2: level 1 is the coarsest, so only the flare step can change its chroma, and it does so
// only for a face record with a strength and levels of the table.
TEST(SoftenClPipeline, FlareCorrectsLevelOneForAFaceRecordThatAsksForIt) {
    REQUIRE_OPENCL();
    const int w = 98, h = 70;
    TORVLAB_FaceStat off{}, on{}, outOfTable{};
    on.f32SpareLevel = 1.0f;
    on.f32FlareLevel[0] = 40;
    on.f32FlareLevel[1] = 10;
    on.f32FlareLevel[2] = 90;
    outOfTable = on;
    outOfTable.f32FlareLevel[1] = 128;
    // The levels the CPU road refuses (below 0 after truncation toward zero, or not a number) skip
    // the step here; a level that truncates to 0 is row 0.
    TORVLAB_FaceStat belowTable = on, farBelow = on, notANumber = on, almostZero = on;
    belowTable.f32FlareLevel[2] = -1.0f;
    farBelow.f32FlareLevel[0] = -200.0f;
    notANumber.f32FlareLevel[1] = std::nanf("");
    almostZero.f32FlareLevel[1] = -0.5f;
    struct Case {
        const char* name;
        const TORVLAB_FaceStat* face;
        const TORVLAB_FaceStat* applied;  // the levels the step runs with; null: skipped
    } cases[] = {{"no face record", nullptr, nullptr},     {"strength 0", &off, nullptr},
                 {"a level above the table", &outOfTable, nullptr}, {"a level of -1", &belowTable, nullptr},
                 {"a level of -200", &farBelow, nullptr},   {"a level that is not a number", &notANumber, nullptr},
                 {"flare", &on, &on},                       {"a level of -0.5", &almostZero, &almostZero}};
    // Level 1 of the luma as the device makes it, and tabCorr one row per level.
    const Nv21 source(w, h, 51);
    sscltest::Img level1(w / 2, h / 2, 1), tab(kFlareValues, kFlareLevels, 1);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            auto at = [&](int i, int j) {
                return source.y[std::min(std::max(j, 0), h - 1) * w + std::min(std::max(i, 0), w - 1)] / 255.0f;
            };
            float r[3];
            for (int j = -1; j <= 1; ++j) r[j + 1] = at(2 * x - 1, 2 * y + j) + 2 * at(2 * x, 2 * y + j) + at(2 * x + 1, 2 * y + j);
            level1.at(x, y) = std::round((r[0] + 2 * r[1] + r[2] - 8.0f / 255) / 16 * 255);
        }
    for (int l = 0; l < kFlareLevels; ++l)
        for (int v = 0; v < kFlareValues; ++v) tab.at(v, l) = tabCorr()[v * kFlareLevels + l];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nv21 frame = source;
        Levels s(2, 255);
        SoftenClColor color = s.color();
        color.faceStat = c.face;
        SoftenClPlane y = frame.luma(), uv = frame.chroma();
        ASSERT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, &color, nullptr, nullptr), 0);
        if (c.applied == nullptr) {
            EXPECT_EQ(frame.y, source.y);
            EXPECT_EQ(frame.uv, source.uv);
            continue;
        }
        // Row l of the table is read for every level that truncates to l.
        float rows[3];
        for (int i = 0; i < 3; ++i) rows[i] = std::trunc(c.applied->f32FlareLevel[i]);
        EXPECT_NE(frame.y, source.y);
        int worst = 0;
        for (int j = 0; j < h / 2; ++j)
            for (int i = 0; i < w / 2; ++i) {
                const float Y = level1.at(i, j), cr = source.uv[j * w + 2 * i] - 128.0f, cb = source.uv[j * w + 2 * i + 1] - 128.0f;
                const float r = tab.linear(Y + 1.402f * cr + 0.5f, rows[0] + 0.5f);
                const float g = tab.linear(Y - 0.34414f * cb - 0.71414f * cr + 0.5f, rows[1] + 0.5f);
                const float b = tab.linear(Y + 1.772f * cb + 0.5f, rows[2] + 0.5f);
                const float v = std::min(255.0f, std::max(0.0f, 0.5f * r - 0.41869f * g - 0.08131f * b + 128));
                const float u = std::min(255.0f, std::max(0.0f, -0.16874f * r - 0.33126f * g + 0.5f * b + 128));
                worst = std::max(worst, static_cast<int>(std::ceil(std::fabs(frame.uv[j * w + 2 * i] - v) - 0.5f)));
                worst = std::max(worst, static_cast<int>(std::ceil(std::fabs(frame.uv[j * w + 2 * i + 1] - u) - 0.5f)));
            }
        EXPECT_LE(worst, 1);
        EXPECT_NE(frame.uv, source.uv);
    }
}

// 8-bit rows as the kernels see them (value / 255).
sscltest::Img imgOf(const uint8_t* data, int w, int h, int pitch) {
    sscltest::Img img(w, h, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at(x, y) = data[y * pitch + x] / 255.0f;
    return img;
}

// Bytes of a plane that differ from an 8-bit image read back from the device.
int differing(const std::vector<uint8_t>& plane, const sscltest::Img& img) {
    int n = 0;
    for (size_t i = 0; i < plane.size(); ++i) n += plane[i] != static_cast<uint8_t>(std::lround(img.v[i] * 255));
    return n;
}

// The luma levels' factors: level k is rebuilt with the sharpen factor sharpenLevel[k] x 255 / 8192
// and the black-head factor 0, 0.5, 0.9, 0.5, 0 of its index; the frame equals the same kernels run
// by hand with the factors of the rule (no chroma levels).
TEST(SoftenClPipeline, LumaLevelsSharpenAndDampWithTheFactorsOfTheirIndex) {
    REQUIRE_OPENCL();
    const struct {
        int levels;
        int32_t sharpen[5];
        bool blackHead;
    } cases[] = {{2, {2000, 0, 0, 0, 0}, false}, {3, {0, 0, 0, 0, 0}, true}, {4, {0, 0, 0, 0, 0}, true},
                 {5, {100, 300, 0, 700, 0}, true}, {4, {40, 0, 900, 0, 0}, false}};
    const float bhOfLevel[5] = {0.0f, 0.5f, 0.9f, 0.5f, 0.0f};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "levels " << c.levels << " black-head " << c.blackHead);
        const int W = 128, H = 96;
        Nv21 frame(W, H, 29);
        const Nv21 input = frame;
        Levels s(c.levels, 255);
        for (int64_t& f : s.uvFlags) f = 0;
        int32_t sharpenLevel[8] = {};
        std::copy(c.sharpen, c.sharpen + 5, sharpenLevel);
        s.pyr.sharpenLevel = sharpenLevel;
        s.pyr.bValidDeBlackHead = c.blackHead ? 1 : 0;
        for (size_t i = 0; i < s.sharpen.data.size(); ++i) {
            s.sharpen.data[i] = static_cast<uint8_t>(i * 7 % 160);
            s.bh.data[i] = static_cast<uint8_t>(255 - i * 5 % 200);
        }
        SoftenClPlane y = frame.luma(), uv = frame.chroma();
        ASSERT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(frame.uv, input.uv);

        sscltest::Device dev;
        std::vector<cl_mem> L(c.levels), S(c.levels);
        L[0] = dev.image(imgOf(input.y.data(), W, H, W), sscltest::Kind::U8);
        for (int i = 1; i < c.levels; ++i) {
            L[i] = dev.image(sscltest::Img(W >> i, H >> i, 1), sscltest::Kind::U8);
            dev.run("pyramid_down_y", W >> i, H >> i, L[i - 1], L[i]);
        }
        const cl_mem sharpenMask = dev.image(imgOf(s.sharpen.data.data(), 64, 48, 64), sscltest::Kind::U8);
        const cl_mem bhMask = dev.image(imgOf(s.bh.data.data(), 64, 48, 64), sscltest::Kind::U8);
        const int top = c.levels - 1;
        S[top] = L[top];  // the coarsest level is its own synthesis
        for (int k = top - 1; k >= 0; --k) {
            S[k] = k == 0 ? L[0] : dev.image(sscltest::Img(W >> k, H >> k, 1), sscltest::Kind::U8);
            const float sharpen = c.sharpen[k] * 255.0f / 8192.0f;
            sscltest::Img tab(256, 1, 1, 1.0f);
            for (int i = 0; sharpen > 0 && i < 128; ++i) tab.at(i, 0) = (i < 4 ? i * i / 16.0f : std::exp(-0.05f * i)) * sharpen + 1;
            const cl_mem sharpenTab = dev.image(tab, sscltest::Kind::F32, true);
            const float bh = c.blackHead ? bhOfLevel[k] : 0.0f;
            dev.run("pyramid_syn_y", W >> k, H >> k, L[k], S[k], L[k + 1], S[k + 1], sharpen, sharpenMask, sharpenTab,
                    bh, bhMask);
        }
        const sscltest::Img want = dev.read(L[0], W, H, 1, sscltest::Kind::U8);
        EXPECT_EQ(differing(frame.y, want), 0);
        EXPECT_NE(frame.y, input.y);
    }
}

// The guided filter of a level: its intermediate is the level size divided by radius / 3 (1 below a
// radius of 4) and truncated, eps = guideLevel x 1e-5, under the fine skin mask at level 0; the frame
// equals the two kernels run by hand with the sizes of the rule.
TEST(SoftenClPipeline, GuidedFilterIntermediateSizeAndEpsOfTheRule) {
    REQUIRE_OPENCL();
    const int W = 98, H = 66;  // no size an exact multiple of 4 / 3
    const struct {
        int radius, level, iw, ih;
    } cases[] = {{2, 58, 98, 66}, {4, 58, 73, 49}, {6, 20, 49, 33}, {12, 58, 24, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "radius " << c.radius << " level " << c.level);
        Nv21 frame(W, H, 37);
        const Nv21 input = frame;
        Levels s(2, 255);
        for (size_t i = 0; i < s.skin.data.size(); ++i) s.skin.data[i] = static_cast<uint8_t>(i * 3 % 256);
        s.guideLevel[0] = c.level;
        s.guideRadius[0] = c.radius;
        SoftenClGuide g = s.guide();
        SoftenClPlane y = frame.luma(), uv = frame.chroma();
        ASSERT_EQ(SkinSoftenCL_process(&y, &uv, &s.pyr, nullptr, nullptr, nullptr, &g), 0);

        sscltest::Device dev;
        const cl_mem S = dev.image(imgOf(input.y.data(), W, H, W), sscltest::Kind::U8);
        const cl_mem I = dev.image(sscltest::Img(c.iw, c.ih, 2), sscltest::Kind::U8);
        const cl_mem skin = dev.image(imgOf(s.skin.data.data(), 64, 48, 64), sscltest::Kind::U8);
        dev.run("guide_gen_inter", c.iw, c.ih, S, I, c.level * 1e-5f);
        dev.run("guide_process", W, H, S, I, skin);
        const sscltest::Img want = dev.read(S, W, H, 1, sscltest::Kind::U8);
        EXPECT_EQ(differing(frame.y, want), 0);
        EXPECT_NE(frame.y, input.y);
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
