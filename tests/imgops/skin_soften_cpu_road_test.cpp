// The skin-soften adapter on the CPU road: a process whose OpenCL loader finds no platform, so the
// engine's OpenCL road declines every frame and the CPU road softens the sample portrait.
#include <gtest/gtest.h>

#include <cstdlib>

#include "skin_soften_portrait.h"
#include "test_support.h"

namespace {

// Before the first OpenCL call of the process: a vendor folder without any platform.
class NoOpenClPlatform : public ::testing::Environment {
public:
    void SetUp() override { setenv("OCL_ICD_VENDORS", vendors_.path().c_str(), 1); }

private:
    zbtest::TempDir vendors_;
};

const ::testing::Environment* const kNoPlatform = ::testing::AddGlobalTestEnvironment(new NoOpenClPlatform);

TEST_P(PortraitSoften, CheeksSmoothAndAllOutsideTheGrownSkinStays) { checkPortraitSoften(GetParam(), kPortraitCpu); }

INSTANTIATE_TEST_SUITE_P(Sizes, PortraitSoften, ::testing::Values(PortraitCase{1, 2}, PortraitCase{4, 4}));

}  // namespace
