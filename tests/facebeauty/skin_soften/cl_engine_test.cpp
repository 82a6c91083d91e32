// The engine's OpenCL road through MOXCSS_Process and the soften stage: the road it takes, the frame
// back at strength 0, failures on the device, the frames it hands to the CPU road, two threads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pyramid_model.h"
#include "require_opencl.h"
#include "skin_soften/vsoften_band.h"
#include "ss_test_util.h"
#include "test_support.h"

namespace {

// A frame of grained luma and blotched chroma; the engine with the default record (OpenCL road on)
// and a segmentation mask covering the frame.
struct Shot {
    // Sizes have to be even: the chroma plane is h / 2 rows of w interleaved bytes, and the
    // segmentation mask is made at half the size both ways.
    int32_t w, h;
    sst::Frame in;
    sst::Mask seg;
    SkinSoftenParam param;
    Shot(int32_t width, int32_t height, uint32_t seed, uint32_t format = kVIFormatNV21)
        : w(width), h(height), in(width, height, 128, format), seg(width / 2, height / 2, 255) {
        memcpy(&param, &kSkinSoftenDefaultParam, sizeof(param));
        const ssc::Plane luma = ssc::randomPlane(w, h, seed, 90, 170);
        const ssc::Plane chroma = ssc::randomPlane(w, h / 2, seed + 1, 110, 150);
        // Row by row, because the random plane is packed at w bytes a row while the frame steps by
        // its own stride.
        for (int32_t y = 0; y < h; ++y) memcpy(row(0, y), &luma.px[static_cast<size_t>(y) * w], w);
        for (int32_t y = 0; y < h / 2; ++y) memcpy(row(1, y), &chroma.px[static_cast<size_t>(y) * w], w);
    }
    uint8_t* row(int plane, int32_t y) { return in.v.data[plane] + static_cast<int64_t>(y) * in.v.stride[plane]; }
    // Packs the visible luma and then the chroma without stride padding, so two frames compare
    // with ==. A 1000 x 702 frame gives 702000 + 351000 bytes.
    std::vector<uint8_t> bytes(const VImage& f) const {
        std::vector<uint8_t> b;
        for (int32_t y = 0; y < h; ++y) b.insert(b.end(), f.data[0] + y * f.stride[0], f.data[0] + y * f.stride[0] + w);
        for (int32_t y = 0; y < h / 2; ++y) b.insert(b.end(), f.data[1] + y * f.stride[1], f.data[1] + y * f.stride[1] + w);
        return b;
    }
    // The result points at p and at this Shot's mask and owns neither, so both must outlive its
    // use. The fields not set here stay zero or null.
    SkinSoftenEngine engine(SkinSoftenParam* p) {
        SkinSoftenEngine e{};
        e.pParam = p;
        e.bEnableSkinSeg = 1;
        e.pmskSkinSeg = seg.get();
        return e;
    }
    // MOXCSS_Process into a new frame with a copy of the record changed by tweak.
    std::vector<uint8_t> process(int* res, const std::function<void(SkinSoftenParam&)>& tweak = nullptr) {
        // The tweak works on a copy, so one Shot can be run repeatedly with different settings
        // without one run leaking into the next.
        SkinSoftenParam p = param;
        if (tweak) tweak(p);
        SkinSoftenEngine e = engine(&p);
        sst::Frame out(w, h, 0, in.v.format);
        *res = MOXCSS_Process(&e, &in.v, &out.v);
        return bytes(out.v);
    }
};

// Clears all kSoftenLevelNum entries and not just the levels in use, because the adaptation moves
// the caller's entries to other levels and a leftover could end up in one that runs.
void zeroStrengths(SkinSoftenParam& p) {
    for (int32_t* t : {p.softenLevel, p.sharpenLevel, p.nlWeight, p.cfLevel, p.guideLevel, p.deColorBlockLevel,
                       p.textureLevel}) {
        memset(t, 0, sizeof(int32_t) * kSoftenLevelNum);
    }
    // These steps hang on a flag, so zeroed level arrays alone need not stop them.
    p.bEnableSkinColor = 0;
    p.bEnableAddTexture = 0;
    p.bValidDeCoarseTex = 0;
    p.bValidDeBlackHead = 0;
}

// Sizes with their level counts after the adaptation (the caller's count raised for a small frame).
struct SizeCase {
    int32_t w, h, callerLevels, levels;
};
// The cases reach pyramids of 2, 3 and 4 levels. 1030 x 774 halves to 515 x 387, so it also brings
// in a level with both sizes odd.
const SizeCase kSizes[] = {{1000, 702, 5, 2}, {1030, 774, 5, 3}, {512, 384, 7, 4}};

TEST(SoftenClEngine, ZeroStrengthsGiveTheInputBackOnTheDevice) {
    REQUIRE_OPENCL();
    for (const SizeCase& c : kSizes) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Shot s(c.w, c.h, 3);
        s.param.lCurrentPyNum = c.callerLevels;
        SkinSoftenParam adapted;
        // Checked ahead of the run, so that a change in the adaptation fails here and does not
        // quietly test another pyramid depth.
        ASSERT_EQ(VAdjustSoftenParam(nullptr, nullptr, &s.param, nullptr, c.w, c.h, &adapted), 0);
        ASSERT_EQ(adapted.lCurrentPyNum, c.levels);
        zbtest::LogCapture log;
        int res = -9;
        const std::vector<uint8_t> out = s.process(&res, zeroStrengths);
        EXPECT_EQ(res, 0);
        // An unchanged frame alone does not tell which road made it; the two log checks show that
        // the device stage started and did not hand the frame over.
        EXPECT_TRUE(log.contains("yuvSoften_CL Start!")) << log.all();
        EXPECT_FALSE(log.contains("SkinSoften Fallback CPU!")) << log.all();
        EXPECT_TRUE(out == s.bytes(s.in.v));
    }
}

TEST(SoftenClEngine, TheRoadTaken) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        uint32_t format;
        int64_t gpu;
        int32_t workFormat;
        // enableLine is whether the log reports the GPU as enabled, gpuRun whether the device
        // stage starts. They are separate because a frame can pass the first and still be turned
        // away before the second.
        bool enableLine, gpuRun;
        // kCpuRoad expects the bytes of a run with OpenCL off, kInput the untouched input frame.
        enum { kCpuRoad, kInput } expect;
    } cases[] = {
        {"OpenCL off", kVIFormatNV21, 0, kVIFormatNV21, false, false, Case::kCpuRoad},
        {"NV12 frame", kVIFormatNV12, 1, kVIFormatNV21, true, false, Case::kCpuRoad},
        {"working format not NV21", kVIFormatNV21, 1, kVIFormatNV12, true, false, Case::kInput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shot s(640, 480, 7, c.format);
        // Set on the Shot's own record, so the reference run below gets the same working format
        // and differs in bEnableGPU alone.
        s.param.lWorkFormat = c.workFormat;
        int cpuRes = -9, res = -9;
        const std::vector<uint8_t> cpu = s.process(&cpuRes, [](SkinSoftenParam& p) { p.bEnableGPU = 0; });
        // Starts after the reference run, so the log checks concern the second run only.
        zbtest::LogCapture log;
        const std::vector<uint8_t> out = s.process(&res, [&](SkinSoftenParam& p) { p.bEnableGPU = c.gpu; });
        EXPECT_EQ(res, 0);
        EXPECT_EQ(cpuRes, 0);
        EXPECT_EQ(log.contains("SkinSoften Enable GPU!"), c.enableLine) << log.all();
        EXPECT_EQ(log.contains("yuvSoften_CL Start!"), c.gpuRun) << log.all();
        EXPECT_FALSE(log.contains("SkinSoften Fallback CPU!")) << log.all();
        EXPECT_TRUE(out == (c.expect == Case::kInput ? s.bytes(s.in.v) : cpu));
        // Where the CPU road is expected it must really have softened; otherwise matching it would
        // prove no more than matching the input.
        if (c.expect == Case::kCpuRoad && c.workFormat == kVIFormatNV21) {
            EXPECT_FALSE(cpu == s.bytes(s.in.v));
        }
    }
}

TEST(SoftenClEngine, DeviceRunsWarnAndFailWithoutTheCpuRoad) {
    REQUIRE_OPENCL();
    // 1030 x 774: three levels, the caller's entries 2..4 become levels 0..2.
    struct Case {
        const char* name;
        // Tweaks index the caller's record: entry 4 becomes level 4 - 2 = 2, and entry 3 becomes
        // level 1, the level named in the warning.
        std::function<void(SkinSoftenParam&)> tweak;
        int res;
        const char* stdoutLine;
    } cases[] = {
        {"colour-block radius 8", [](SkinSoftenParam& p) { p.deColorBlockRadius[4] = 8; }, 2,
         "[SkinSoftenCL] Error: (radius / scale) / 2 != 1"},
        {"non-local level", [](SkinSoftenParam& p) { p.softenLevel[3] = 30; }, 0,
         "[SkinSoftenCL] Warning: Skip NL! level 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shot s(1030, 774, 11);
        zbtest::LogCapture log;
        // The device messages are looked for on stdout, not in the log. GoogleTest allows one
        // stdout capture at a time, so it is closed right after the run.
        testing::internal::CaptureStdout();
        int res = -9;
        const std::vector<uint8_t> out = s.process(&res, c.tweak);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(res, c.res);
        EXPECT_NE(printed.find(c.stdoutLine), std::string::npos) << printed;
        EXPECT_FALSE(log.contains("SkinSoften Fallback CPU!")) << log.all();
        // A failed run leaves the copied input; a warned one still softens.
        EXPECT_EQ(out == s.bytes(s.in.v), c.res != 0);
    }
}

// The soften stage over the masks of the mask stage, with the record changed after it.
struct Stage {
    // Declaration order matters: e is built from shot's mask and the address of param, so both
    // come first. As e keeps pointing at this param, a copied Stage would still refer to the
    // original's record.
    Shot shot;
    SkinSoftenParam param;
    SkinSoftenEngine e;
    sst::StageRecords rec;
    int maskRes;
    // engine() only stores the address of param, which is still unset at this point; the
    // adaptation in the body fills it before the mask stage reads it.
    Stage() : shot(1030, 774, 13), e(shot.engine(&param)) {
        VAdjustSoftenParam(nullptr, nullptr, &shot.param, nullptr, shot.w, shot.h, &param);
        // Kept for the tests to check, since a fatal GoogleTest assertion cannot be used in a
        // constructor.
        maskRes = VGetCurrentMask_MultiThread(&e, &shot.in.v, rec.masks, rec.imgs);
    }
    // Works in place on a fresh copy of the input, so shot.in stays intact and the CPU and OpenCL
    // runs start from the same bytes. The record is reached through e.pParam, so a tweak made
    // between calls takes effect.
    std::vector<uint8_t> soften(int64_t gpu, int* res) {
        sst::Frame f(shot.w, shot.h);
        VImgCopy(&shot.in.v, &f.v);
        param.bEnableGPU = gpu;
        *res = VProCurrentSkinArea(&e, &f.v, &f.v);
        return shot.bytes(f.v);
    }
};

TEST(SoftenClEngine, FramesTheDeviceCannotTakeAreSoftenedOnTheCpu) {
    REQUIRE_OPENCL();
    // Only addresses go into the record, so both objects live outside the loop and outlast the
    // Stages that refer to them.
    TORVLAB_Param hsvMode{};
    hsvMode.i32Mode = 2;
    TORVLAB_Handle lab{};
    lab.pParam = &hsvMode;
    struct Case {
        const char* name;
        std::function<void(Stage&)> tweak;
    } cases[] = {
        {"black heads without their mask",
         [](Stage& s) {
             s.param.bValidDeBlackHead = 1;
             s.e.pmskBH = nullptr;
         }},
        {"a colour mode other than Lab", [&](Stage& s) { s.param.hSkinColorLab = &lab; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s;
        ASSERT_EQ(s.maskRes, 0);
        ASSERT_EQ(s.param.lCurrentPyNum, 3);
        // Applied after the constructor has made the masks, so the change reaches the soften stage
        // alone.
        c.tweak(s);
        int cpuRes = -9, res = -9;
        const std::vector<uint8_t> cpu = s.soften(0, &cpuRes);
        zbtest::LogCapture log;
        const std::vector<uint8_t> out = s.soften(1, &res);
        EXPECT_EQ(cpuRes, 0);
        EXPECT_EQ(res, 0);
        // Both lines are needed: the device stage has to start and then give the frame up, which
        // differs from never being chosen.
        EXPECT_TRUE(log.contains("yuvSoften_CL Start!")) << log.all();
        EXPECT_TRUE(log.contains("SkinSoften Fallback CPU!")) << log.all();
        EXPECT_TRUE(out == cpu);
        // Rules out a match in which both runs merely returned the input.
        EXPECT_FALSE(out == s.shot.bytes(s.shot.in.v));
    }
}

// Sharpen mode 1 sharpens without the sharpen mask on both roads; mode 0 lets a full mask protect
// every pixel.
TEST(SoftenClEngine, SharpenModeOneIgnoresTheSharpenMaskOnBothRoads) {
    REQUIRE_OPENCL();
    for (int64_t gpu : {0, 1}) {
        SCOPED_TRACE(gpu ? "OpenCL" : "CPU");
        std::vector<uint8_t> outs[2];
        std::vector<uint8_t> input;
        for (uint32_t mode : {0u, 1u}) {
            Stage s;
            ASSERT_EQ(s.maskRes, 0);
            // With everything else at zero, any change in the output comes from the sharpening.
            // The loop below writes levels from 0 up because this record is already adapted.
            zeroStrengths(s.param);
            for (int32_t k = 0; k < s.param.lCurrentPyNum; ++k) s.param.sharpenLevel[k] = 4000;
            s.param.u32SharpenMode = mode;
            // engine() leaves this pointer null, so a mask here was set by the mask stage.
            ASSERT_NE(s.e.pmskSharpen, nullptr);
            for (int32_t y = 0; y < s.e.pmskSharpen->height; ++y) {
                memset(s.e.pmskSharpen->data + static_cast<int64_t>(y) * s.e.pmskSharpen->pitch, 255,
                       s.e.pmskSharpen->width);
            }
            int res = -9;
            zbtest::LogCapture log;
            outs[mode] = s.soften(gpu, &res);
            EXPECT_EQ(res, 0) << mode;
            EXPECT_FALSE(log.contains("SkinSoften Fallback CPU!")) << log.all();
            // The Stage is built from a fixed seed, so both modes work on the same input and
            // keeping the last copy is enough.
            input = s.shot.bytes(s.shot.in.v);
        }
        EXPECT_TRUE(outs[0] == input) << "mode 0: the full mask protects every pixel";
        EXPECT_FALSE(outs[1] == input) << "mode 1: sharpened without the mask";
        int changed = 0;
        for (size_t i = 0; i < input.size(); ++i) changed += outs[1][i] != input[i];
        // The count runs over luma and chroma bytes together: 1030 x 774 x 1.5 = 1195830, so more
        // than 119583 must differ. A few stray pixels do not pass.
        EXPECT_GT(changed, static_cast<int>(input.size() / 10));
    }
}

TEST(SoftenClEngine, TwoThreadsAtOnceGetTheirSingleRunResults) {
    REQUIRE_OPENCL();
    // Different seeds, so results swapped or mixed between the threads would not match the single
    // runs.
    Shot a(1030, 774, 21), b(1030, 774, 22);
    int ra = -9, rb = -9;
    const std::vector<uint8_t> aloneA = a.process(&ra), aloneB = b.process(&rb);
    // Fatal checks stay ahead of the threads: returning from the test with a joinable std::thread
    // would terminate the program.
    ASSERT_EQ(ra, 0);
    ASSERT_EQ(rb, 0);
    std::vector<uint8_t> togetherA, togetherB;
    int ta = -9, tb = -9;
    // The threads share nothing on the test's side: each has its own Shot, result code and output
    // vector, read only after the joins.
    std::thread first([&] { togetherA = a.process(&ta); });
    std::thread second([&] { togetherB = b.process(&tb); });
    first.join();
    second.join();
    EXPECT_EQ(ta, 0);
    EXPECT_EQ(tb, 0);
    EXPECT_TRUE(togetherA == aloneA);
    EXPECT_TRUE(togetherB == aloneB);
    EXPECT_FALSE(aloneA == a.bytes(a.in.v));
}

}  // namespace
