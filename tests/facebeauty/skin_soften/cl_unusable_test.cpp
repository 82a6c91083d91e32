// A process whose OpenCL loader finds no platform: the engine's default road answers 3 and the CPU
// road softens every frame, the unusable context reported once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pyramid_model.h"
#include "skin_soften/vsoften_band.h"
#include "ss_test_util.h"
#include "test_support.h"

namespace {

std::vector<uint8_t> soften(const sst::Frame& in, int64_t gpu, int* res) {
    SkinSoftenParam p;
    memcpy(&p, &kSkinSoftenDefaultParam, sizeof(p));
    p.bEnableGPU = gpu;
    const int32_t w = static_cast<int32_t>(in.v.width), h = static_cast<int32_t>(in.v.height);
    sst::Mask seg(w / 2, h / 2, 255);
    SkinSoftenEngine e{};
    e.pParam = &p;
    e.bEnableSkinSeg = 1;
    e.pmskSkinSeg = seg.get();
    sst::Frame out(w, h);
    *res = MOXCSS_Process(&e, &in.v, &out.v);
    std::vector<uint8_t> b;
    for (int32_t y = 0; y < h; ++y) b.insert(b.end(), out.v.data[0] + y * out.v.stride[0], out.v.data[0] + y * out.v.stride[0] + w);
    for (int32_t y = 0; y < h / 2; ++y) b.insert(b.end(), out.v.data[1] + y * out.v.stride[1], out.v.data[1] + y * out.v.stride[1] + w);
    return b;
}

TEST(SoftenClUnusable, EveryFrameGoesToTheCpuRoad) {
    // Before the first OpenCL call of the process: a vendor folder without any platform.
    zbtest::TempDir vendors;
    ASSERT_EQ(setenv("OCL_ICD_VENDORS", vendors.path().c_str(), 1), 0);
    sst::Frame in(640, 480);
    const ssc::Plane luma = ssc::randomPlane(640, 480, 5, 90, 170);
    for (int32_t y = 0; y < 480; ++y) memcpy(in.v.data[0] + y * in.v.stride[0], &luma.px[static_cast<size_t>(y) * 640], 640);
    int cpuRes = -9;
    const std::vector<uint8_t> cpu = soften(in, 0, &cpuRes);
    ASSERT_EQ(cpuRes, 0);
    zbtest::LogCapture log;
    for (int frame = 0; frame < 2; ++frame) {
        int res = -9;
        EXPECT_TRUE(soften(in, 1, &res) == cpu) << frame;
        EXPECT_EQ(res, 0) << frame;
    }
    EXPECT_EQ(log.count("SkinSoften Fallback CPU!"), 2) << log.all();
    EXPECT_EQ(log.count("SkinSoften GPU road unusable"), 1) << log.all();
}

}  // namespace
