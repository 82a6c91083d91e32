// The portrait enlarged to 2048 x 2048 at level 100 on both soften roads: the skin patches smoother,
// every plane outside the grown skin masks as it came in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "portrait_fixture.h"
#include "portrait_run.h"
#include "pyramid_model.h"
#include "require_opencl.h"
#include "test_support.h"

namespace {

constexpr int32_t kW = sst::SoftenRun::kW, kH = sst::SoftenRun::kH, kLevels = 4;

TEST(SoftenClPortrait, BothRoadsSmoothTheSkinAndKeepTheRest) {
    REQUIRE_OPENCL();
    const zbtest::PortraitFixture& fx = zbtest::PortraitFixture::get();
    ASSERT_TRUE(fx.ok()) << fx.error();
    const std::vector<uint8_t>& clean = fx.nv21x4.bytes;
    const std::vector<int32_t> cheek = sst::cheekPixels(fx);
    ASSERT_FALSE(cheek.empty());
    // The skin masks grown as the soften grows them: the widest guided window and the pyramid's reach.
    const int32_t grow = 2 * 12 * (kW / fx.skinMask.width) + (2 << kLevels);
    const std::vector<uint8_t> near = sst::grownSkin(fx, grow);
    const double before = ssc::meanPatchVariance(clean.data(), kW, kH, kW, cheek);
    // Floors a little under the measured drops (CPU 23.2 %, OpenCL 22.5 %).
    const struct {
        const char* name;
        int64_t gpu;
        double minDrop;
    } roads[] = {{"CPU", 0, 21.5}, {"OpenCL", 1, 21.0}};
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        sst::SoftenRun run(fx, 100, road.gpu);
        std::vector<uint8_t> out;
        {
            zbtest::LogCapture log;
            out = run.process(clean);
            EXPECT_EQ(log.contains("yuvSoften_CL Start!"), road.gpu != 0) << log.all();
            EXPECT_FALSE(log.contains("SkinSoften Fallback CPU!")) << log.all();
        }
        const double after = ssc::meanPatchVariance(out.data(), kW, kH, kW, cheek);
        int worst[3] = {0, 0, 0};  // Y, V, U
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
                if (near[static_cast<size_t>(y) * kW + x]) continue;
                const size_t i = static_cast<size_t>(y) * kW + x;
                worst[0] = std::max(worst[0], std::abs(out[i] - clean[i]));
                if ((y & 1) == 0) {
                    const size_t c = static_cast<size_t>(kW) * kH + static_cast<size_t>(y / 2) * kW + x;
                    const int p = 1 + (x & 1);
                    worst[p] = std::max(worst[p], std::abs(out[c] - clean[c]));
                }
            }
        }
        const double drop = 100.0 * (1.0 - after / before);
        printf("portrait 2048x2048 level 100, %s road: cheek 7x7 variance %.2f -> %.2f (%.1f %% lower); largest change "
               "outside the grown skin Y %d V %d U %d\n",
               road.name, before, after, drop, worst[0], worst[1], worst[2]);
        RecordProperty(std::string(road.name) + "_variance_drop_percent", std::to_string(drop));
        EXPECT_GE(drop, road.minDrop);
        EXPECT_LE(worst[0], 1);
        EXPECT_LE(worst[1], 1);
        EXPECT_LE(worst[2], 1);
    }
}

}  // namespace
