// The AArch64 reciprocal estimate and step reproduced in software: checked against the hardware
// instruction on AArch64 (qemu implements it exactly), and against known values everywhere.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "facebeauty/varm_estimate.h"

namespace {

using fbtk::armRecipEstimate;
using fbtk::armRecipStep;
using fbtk::bitsFloat;
using fbtk::floatBits;

// The listed values are 20 edge cases. The exponent loop adds 1280 bit patterns, where exponent 0
// gives zeros and denormals and exponent 255 gives infinity and NaNs. With 20000 random values and
// 4000 integers that makes 25300.
std::vector<float> probeValues() {
    std::vector<float> v = {1.0f, 2.0f, 3.0f, 9.0f, 49.0f, 0.5f, 1e-3f, 65535.0f, 1e30f, -7.0f, 0.0f, -0.0f,
                            std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(), 1.5e-39f, 3e-39f, 1e-45f, 2e38f, 3.4e38f};
    for (uint32_t e = 0; e < 256; ++e) {
        for (uint32_t m : {0u, 1u, 0x7fffffu, 0x400000u, 0x123456u}) v.push_back(bitsFloat((e << 23) | m));
    }
    std::mt19937 rng(1);
    // The mask clears the sign bit, so the sign comes from the parity of i alone: odd i positive,
    // even i negative.
    for (int i = 0; i < 20000; ++i) v.push_back(bitsFloat(rng() & 0x7fffffffu) * ((i & 1) ? 1.0f : -1.0f));
    for (int n = 1; n <= 4000; ++n) v.push_back(static_cast<float>(n));  // window areas
    return v;
}

TEST(ArmEstimateTest, KnownEstimates) {
    // 1/1 estimates to 0.998046875, 1/3 to 0.3330078125 (8-bit mantissas of the estimate table).
    EXPECT_EQ(armRecipEstimate(1.0f), 0.998046875f);
    EXPECT_EQ(armRecipEstimate(3.0f), 0.3330078125f);
    EXPECT_EQ(armRecipEstimate(-2.0f), -0.4990234375f);
    EXPECT_TRUE(std::isinf(armRecipEstimate(0.0f)));
    EXPECT_TRUE(std::signbit(armRecipEstimate(-0.0f)));
    EXPECT_EQ(armRecipEstimate(std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_TRUE(std::isinf(armRecipEstimate(1e-45f)));   // below 2^-128: overflows
    EXPECT_TRUE(std::isnan(armRecipEstimate(NAN)));
    // 1/3e38 is about 3.3e-39, below the smallest normal float, so a result flushed to zero would
    // make this product 0.
    EXPECT_EQ(armRecipEstimate(3e38f) * 3e38f > 0.9f, true);  // denormal result
    EXPECT_EQ(armRecipStep(3.0f, 0.3330078125f), std::fma(-3.0f, 0.3330078125f, 2.0f));
    // Infinity times zero would be NaN in plain arithmetic; the step has to return 2 for that
    // pair.
    EXPECT_EQ(armRecipStep(std::numeric_limits<float>::infinity(), 0.0f), 2.0f);
    // The refined reciprocal of a window area is within 2^-16 of the quotient.
    for (int n = 1; n < 5000; ++n) {
        const float N = static_cast<float>(n), e = armRecipEstimate(N);
        // One step turns a relative error d into d squared. For N = 1 the estimate is off by 2^-9,
        // and 0.998046875 * 1.001953125 is off by only 2^-18.
        EXPECT_NEAR(e * armRecipStep(N, e) * N, 1.0, 1.0 / 65536) << n;
    }
}

TEST(ArmEstimateTest, VectorFormsAgreeWithTheScalarEmulation) {
    const std::vector<float> v = probeValues();
    // The 25300 probe values divide evenly by four, so no tail is skipped; keep the total a
    // multiple of four when adding values.
    for (size_t i = 0; i + 4 <= v.size(); i += 4) {
        const float32x4_t x = vld1q_f32(&v[i]);
        float e[4], s[4];
        vst1q_f32(e, fbtk::vrecpeqArm(x));
        vst1q_f32(s, fbtk::vrecpsqArm(x, vld1q_f32(e)));
        for (int k = 0; k < 4; ++k) {
            const float want = armRecipEstimate(v[i + k]);
            // NaNs are compared only as NaNs, because their payload bits may differ.
            if (std::isnan(want)) {
                ASSERT_TRUE(std::isnan(e[k])) << std::hexfloat << v[i + k];
                continue;
            }
            // Comparing bits also tells -0 from +0, which float equality would accept. It also
            // makes the step check below fair, since s was computed from e and the expected step
            // from want.
            ASSERT_EQ(floatBits(e[k]), floatBits(want)) << std::hexfloat << v[i + k];
            const float step = armRecipStep(v[i + k], want);
            if (!std::isnan(step)) {
                ASSERT_EQ(floatBits(s[k]), floatBits(step)) << std::hexfloat << v[i + k];
            }
        }
    }
#if !defined(__aarch64__)
    GTEST_LOG_(INFO) << "compared with the hardware estimate only in the AArch64 build";
#endif  // !defined(__aarch64__)
}

}  // namespace
