// The 98-point mesh, built on its first use, in a process of its own: a triangulation that cannot
// allocate leaves no mesh (null, not a list of zeros), and the next call builds it.
#include <gtest/gtest.h>

#include "facebeauty/vfacetempl.h"
#include "facebeauty/vseams.h"

namespace {

TEST(VFaceTemplMesh, AFailedBuildIsReportedAndTriedAgain) {
    fbtk::vFailAllocationAt(0);
    const int32_t* failed = GetTemplTri98pt();
    fbtk::vFailAllocationAt(-1);
    EXPECT_EQ(failed, nullptr);
    const int32_t* built = GetTemplTri98pt();
    ASSERT_NE(built, nullptr);
    int32_t nonZero = 0;
    for (int32_t i = 0; i < 3 * kTemplTri98Num; ++i) nonZero += built[i] != 0;
    EXPECT_GT(nonZero, 3 * kTemplTri98Num / 2);
    EXPECT_EQ(GetTemplTri98pt(), built);
}

}  // namespace
