// Sharpness measure, depth to distance and the 16-bit tensor quantisation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cpu_test_util.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/bilta_img_ops_seams.h"
#include "mox/mox.h"
#include "test_support.h"

using namespace cputest;

namespace {

// Variance of the Laplacian of the resized luma, summed in 64-bit integers.
double laplacianOracle(const VImage& img, int32_t w, int32_t h) {
    // Copies the descriptor, not the pixels. Relabelling it as gray and dropping the second plane
    // lets the luma of NV12 and NV21 images go through the same resize as a gray image.
    VImage luma = img;
    luma.format = kVIFormatGray;
    luma.data[1] = nullptr;
    auto g = makeTestImage(static_cast<uint32_t>(w), static_cast<uint32_t>(h), kVIFormatGray);
    EXPECT_EQ(zamuResizeBilinear(&luma, &g->img, nullptr), 0);
    int64_t s = 0, s2 = 0;
    // The border is skipped because the four neighbours must exist. A 17 by 12 image leaves 15 *
    // 10 = 150 samples, a 3 by 3 image a single one, whose variance is 0.
    for (uint32_t y = 1; y + 1 < static_cast<uint32_t>(h); ++y) {
        for (uint32_t x = 1; x + 1 < static_cast<uint32_t>(w); ++x) {
            const int64_t l = at(g->img, x, y - 1) + at(g->img, x, y + 1) + at(g->img, x - 1, y) + at(g->img, x + 1, y) -
                              4 * at(g->img, x, y);
            s += l;
            s2 += l * l;
        }
    }
    const double n = static_cast<double>((w - 2) * (h - 2));
    const double mean = static_cast<double>(s) / n;
    // Mean of the squares minus the square of the mean. The sums are exact integers, so rounding
    // enters just in these last divisions.
    return static_cast<double>(s2) / n - mean * mean;
}

TEST(CpuLaplacianVar, MatchesTheDirectVarianceOnBothPaths) {
    struct Case {
        uint32_t format, sw, sh;
        int32_t w, h;
    } cases[] = {
        {kVIFormatGray, 120, 90, 17, 12},  {kVIFormatGray, 120, 90, 18, 18}, {kVIFormatNV12, 200, 160, 34, 20},
        {kVIFormatNV21, 128, 96, 64, 48},  {kVIFormatGray, 40, 40, 3, 3},
    };
    for (const Case& c : cases) {
        auto img = randomImage(c.sw, c.sh, c.format, c.sw + static_cast<uint32_t>(c.w), 2);
        const double want = laplacianOracle(img->img, c.w, c.h);
        float got[2];
        for (int scalar = 0; scalar < 2; ++scalar) {
            // The guard lives for one pass of the loop, so the first pass takes the default path
            // and the second the scalar one.
            std::unique_ptr<ScalarOnly> off;
            if (scalar) off = std::make_unique<ScalarOnly>();
            int32_t status = -1;
            got[scalar] = calcLaplacianVar(img->img, c.w, c.h, &status);
            EXPECT_EQ(status, 0);
        }
        // Both paths must agree to the last bit; the tolerance applies just to the comparison with
        // the oracle.
        EXPECT_EQ(got[0], got[1]) << c.w << "x" << c.h;
        // Relative for large values, absolute near zero: 5000 allows 0.5, while the 3 by 3 case
        // with variance 0 allows 0.001.
        EXPECT_NEAR(got[0], want, std::max(1e-3, 1e-4 * want)) << c.w << "x" << c.h;
    }
    // On a constant image each Laplacian is 4 * 77 - 4 * 77 = 0, so the result must be exactly 0.
    auto flat = makeTestImage(64, 64, kVIFormatGray, 0, 77);
    int32_t status = -1;
    EXPECT_EQ(calcLaplacianVar(flat->img, 32, 32, &status), 0.0f);
    EXPECT_EQ(status, 0);
}

TEST(CpuLaplacianVar, FailuresKeepTheirValuesAndReportTheirStatus) {
    auto bgr = makeTestImage(32, 32, kVIFormatB8G8R8);
    auto gray = randomImage(32, 32, kVIFormatGray, 1);
    int32_t status = 0;
    {
        zbtest::LogCapture log;
        // On failure the return value is the status as a float. It looks like a valid measure, so
        // callers have to read status to tell them apart.
        EXPECT_EQ(calcLaplacianVar(bgr->img, 16, 16, &status), 3.0f);
        EXPECT_EQ(status, 3);
        EXPECT_TRUE(log.contains("invalid image!") && log.contains("boxImg wid")) << log.all();
    }
    // A side below 3 leaves no inner pixel, and the sample count to divide by would be 0.
    for (auto wh : {std::make_pair(2, 10), std::make_pair(10, 2), std::make_pair(0, 0)}) {
        status = 0;
        EXPECT_EQ(calcLaplacianVar(gray->img, wh.first, wh.second, &status), 3.0f);
        EXPECT_EQ(status, 3);
    }
    {
        zbtest::LogCapture log;
        imgOpsFailAllocAfter(1);
        EXPECT_EQ(calcLaplacianVar(gray->img, 16, 16, &status), 5.0f);
        imgOpsFailAllocAfter(0);
        EXPECT_EQ(status, 5);
        EXPECT_TRUE(log.contains("createImage failed!")) << log.all();
    }
    VImage broken = gray->img;
    broken.stride[0] = 4;  // narrower than a row: the resize refuses it
    VImage tmp = makeTestImage(16, 16, kVIFormatGray)->img;
    // The expected code is taken from the resize itself, so the test checks that it is passed on
    // unchanged without fixing its number.
    const int code = zamuResizeBilinear(&broken, &tmp, nullptr);
    ASSERT_NE(code, 0);
    zbtest::LogCapture log;
    EXPECT_EQ(calcLaplacianVar(broken, 16, 16, &status), static_cast<float>(code));
    EXPECT_EQ(status, code);
    EXPECT_TRUE(log.contains("grayResize failed! ret")) << log.all();
}

TEST(CpuDepthToDistance, CapZeroAndScale) {
    auto depth = makeTestImage(5, 2, kVIFormatGrayU16, 2);
    auto dist = makeTestImage(5, 2, kVIFormatGrayFLOAT, 4);
    // Depths 1 and 2 would give 100000 and 50000 and hit the cap of 40000; 3 stays below it at
    // about 33333. Depth 0 gives 0 instead of a division by zero.
    const uint16_t d[2][5] = {{1, 0, 500, 3, 65535}, {2, 25, 250, 0, 7}};
    for (uint32_t y = 0; y < 2; ++y) std::memcpy(rowOf(depth->img, y), d[y], sizeof(d[y]));
    depthToDistance(depth->img, dist->img, 1000.0f);
    for (uint32_t y = 0; y < 2; ++y) {
        const float* o = reinterpret_cast<const float*>(rowOf(dist->img, y));
        for (uint32_t x = 0; x < 5; ++x) {
            const float want = d[y][x] == 0 ? 0.0f : static_cast<float>(std::min(100000.0 / d[y][x], 40000.0));
            EXPECT_EQ(o[x], want) << x << "," << y;
        }
    }
    // Literal values guard against the same mistake in the formula above: the cap, and 100000 /
    // 500 = 200.
    EXPECT_EQ(reinterpret_cast<const float*>(rowOf(dist->img, 0))[0], 40000.0f);
    EXPECT_EQ(reinterpret_cast<const float*>(rowOf(dist->img, 0))[2], 200.0f);
}

TEST(CpuQuantizeU16, RoundingClampingZeroPointAndZeroScale) {
    // 0.5 must give 1, which rules out rounding halves to even; 70000 and -3 clamp to the ends of
    // the range.
    const float xs[] = {0.4f, 0.5f, 70000.0f, -3.0f, 1.49f, 65535.0f, 12345.5f};
    const uint16_t want[] = {0, 1, 65535, 0, 1, 65535, 12346};
    uint16_t q[7];
    quantizeU16(xs, q, 7, 0, 1.0f);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(q[i], want[i]) << xs[i];

    // The round trip keeps every code.
    std::vector<uint16_t> codes(65536), back(65536);
    std::vector<float> vals(65536);
    for (int i = 0; i < 65536; ++i) codes[static_cast<size_t>(i)] = static_cast<uint16_t>(i);
    dequantizeU16(codes.data(), vals.data(), 65536, 0, 1.0f);
    quantizeU16(vals.data(), back.data(), 65536, 0, 1.0f);
    EXPECT_EQ(back, codes);
    // With a zero point and scale: the zero point's value maps to itself, scale 0 to the zero point.
    dequantizeU16(codes.data(), vals.data(), 65536, 100, 0.5f);
    EXPECT_EQ(vals[100], 0.0f);
    // (0 - 100) * 0.5 = -50, and back again -50 / 0.5 + 100 = 0.
    EXPECT_EQ(vals[0], -50.0f);
    quantizeU16(vals.data(), back.data(), 65536, 100, 0.5f);
    EXPECT_EQ(back, codes);
    // With scale 0 the input must not matter at all, not even when it is huge or NaN.
    const float some[] = {0.0f, 1e30f, -1e30f, std::nanf("")};
    quantizeU16(some, q, 4, 100, 0.0f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q[i], 100);
    // The zero point itself is clamped to 16 bits, so 70000 gives 65535.
    quantizeU16(some, q, 4, 70000, 0.0f);
    EXPECT_EQ(q[0], 65535);
    // A marker value: with a count of 0 nothing may be written, so it has to survive. A negative
    // count must likewise do no work.
    q[0] = 7;
    quantizeU16(xs, q, 0, 0, 1.0f);
    dequantizeU16(codes.data(), vals.data(), -1, 0, 1.0f);
    EXPECT_EQ(q[0], 7);
}

}  // namespace
