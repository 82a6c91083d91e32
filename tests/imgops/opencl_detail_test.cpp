// Detail, normalisation and wavelet launchers on the host's OpenCL against CPU references.
//
// Tolerances: the wavelet fix is integer and exact; the detail transfer and the statistics
// transfer compute in float and may differ by 1 level.
#include <gtest/gtest.h>

#include "opencl_launch_util.h"
#include "test_support.h"

namespace {

using zbtest::Plane8;

constexpr int kLevelTolerance = 1;

// Samples as a linear filter does with pixel centres at half positions: u = 0.5 falls exactly on
// column 0. The result is on the 0 to 1 scale. Near an edge one of the neighbours lies outside the
// plane, which is why the reads go through clamped.
float bilinearPlane(const Plane8& p, float u, float v) {
    const float fx = u - 0.5f;
    const float fy = v - 0.5f;
    // floor, not a plain cast: at u = 0.26, fx is -0.24, so x0 must be -1 with a = 0.76. A cast
    // would give x0 = 0 and a negative weight.
    const int x0 = static_cast<int>(std::floor(fx));
    const int y0 = static_cast<int>(std::floor(fy));
    const float a = fx - x0;
    const float b = fy - y0;
    auto at = [&](int x, int y) { return p.clamped(x, y) / 255.0f; };
    return (1 - a) * (1 - b) * at(x0, y0) + a * (1 - b) * at(x0 + 1, y0) + (1 - a) * b * at(x0, y0 + 1) +
           a * b * at(x0 + 1, y0 + 1);
}

class DetailTest : public zbtest::LaunchTest {};

// The expected pixel is dst + mask * (src - low). The two launchers differ in where low comes
// from: addDetailCL samples a low version of another size, addDetailLanczosCL gets one that
// already has the output size.
TEST_F(DetailTest, AddsTheMaskedHighFrequencies) {
    struct Case {
        const char* name;
        int w, h, rw, rh;
        int maskMode;  // 0 random, 1 zero, 2 full
    };
    const Case cases[] = {
        {"shrunk low version, random mask", 37, 23, 19, 12, 0},
        {"enlarged low version, full mask", 20, 14, 41, 29, 2},
        {"zero mask leaves dst", 33, 17, 11, 6, 1},
    };
    for (const Case& c : cases) {
        for (const bool lanczos : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (lanczos ? ", re-resized" : ", sampled"));
            const Plane8 src = zbtest::photoPattern(c.w, c.h, 1, 301);
            // With lanczos set, rw and rh are not used and low is read pixel for pixel.
            const Plane8 low =
                lanczos ? zbtest::photoPattern(c.w, c.h, 1, 302) : zbtest::photoPattern(c.rw, c.rh, 1, 302);
            const Plane8 dst = zbtest::photoPattern(c.w, c.h, 1, 303);
            Plane8 mask = zbtest::randomPlane(c.w, c.h, 304);
            if (c.maskMode == 1) mask = Plane8(c.w, c.h, 0);
            if (c.maskMode == 2) mask = Plane8(c.w, c.h, 255);
            Plane8 expected(c.w, c.h);
            for (int y = 0; y < c.h; ++y) {
                for (int x = 0; x < c.w; ++x) {
                    // The pixel centre is scaled, not its index. For 20 columns read from 41, x =
                    // 0 gives u = 0.5 * 41 / 20 = 1.025, a blend of columns 0 and 1 with weights
                    // 0.475 and 0.525.
                    const float re = lanczos ? low.at(x, y) / 255.0f
                                             : bilinearPlane(low, (x + 0.5f) * c.rw / c.w, (y + 0.5f) * c.rh / c.h);
                    expected.at(x, y) = zbtest::unormLevel(dst.at(x, y) / 255.0f +
                                                           mask.at(x, y) / 255.0f * (src.at(x, y) / 255.0f - re));
                }
            }
            // d is both input and output of the launch, so the images are made afresh for each
            // case and dst keeps the values from before.
            Image s = lumaImage(src), l = lumaImage(low), m = u8Image(mask), d = lumaImage(dst);
            if (lanczos) {
                ASSERT_EQ(ubo::addDetailLanczosCL(*s, *l, *m, *d, c.w, c.h), 0);
            } else {
                ASSERT_EQ(ubo::addDetailCL(*s, *l, *m, *d, c.w, c.h, c.rw, c.rh), 0);
            }
            const Plane8 got = read8(*d);
            // A zero mask cancels the added term whatever src and low hold, so here dst has to
            // come back exactly, without the tolerance.
            if (c.maskMode == 1) {
                EXPECT_EQ(got.data, dst.data);
            }
            std::string where;
            EXPECT_LE(zbtest::maxDiff(got, expected, &where), kLevelTolerance) << where;
        }
    }
}

// ---- Statistics transfer ----

struct Stats {
    // Values are in levels from 0 to 255, one entry per colour channel. std is the population
    // deviation, dividing by n and not by n - 1.
    float mean[3];
    float std[3];
};

// The kernel's order of summation: 32 x 32 strided partials, then added in index order.
Stats statsOf(const Plane8& rgb, int w, int h) {
    // Entries 0 to 2 hold the sums of the channels and 3 to 5 the sums of their squares. An image
    // below 32 x 32 leaves partials at zero: 13 x 9 fills 117 of the 1024, and the others add
    // nothing.
    float partial[1024][6] = {};
    for (int ly = 0; ly < 32; ++ly) {
        for (int lx = 0; lx < 32; ++lx) {
            float* p = partial[ly * 32 + lx];
            // Each partial takes every 32nd pixel in both directions. With 45 columns, lx = 0 to
            // 12 get two columns and the others one. Float sums depend on their order, so a plain
            // row by row loop could round differently from the kernel.
            for (int y = ly; y < h; y += 32) {
                for (int x = lx; x < w; x += 32) {
                    for (int c = 0; c < 3; ++c) {
                        const float v = rgb.at(3 * x + c, y);
                        p[c] += v;
                        p[3 + c] += v * v;
                    }
                }
            }
        }
    }
    float total[6] = {};
    for (const auto& p : partial) {
        for (int k = 0; k < 6; ++k) total[k] += p[k];
    }
    const float n = static_cast<float>(w) * static_cast<float>(h);
    Stats s;
    for (int c = 0; c < 3; ++c) {
        s.mean[c] = total[c] / n;
        // Rounding can push the difference slightly below zero for a nearly flat channel, and the
        // square root would then be NaN; the max prevents that.
        s.std[c] = std::sqrt(std::max(total[3 + c] / n - s.mean[c] * s.mean[c], 0.0f));
    }
    return s;
}

class NormalizationTest : public zbtest::LaunchTest {};

// Each channel is shifted and scaled on its own: subtract the image mean, divide by the image
// deviation, multiply by the reference deviation, add the reference mean.
TEST_F(NormalizationTest, AdainGivesTheImageTheReferenceStatistics) {
    struct Case {
        const char* name;
        int w, h;
        bool flatGreen;
    };
    const Case cases[] = {
        {"smaller than one work group", 13, 9, false},
        {"odd size above 32", 45, 37, false},
        {"flat channel keeps its values", 40, 33, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plane8 image = zbtest::photoPattern(c.w, c.h, 3, 311);
        const Plane8 reference = zbtest::randomPlane(3 * c.w, c.h, 312, 40, 220);
        // Must come before statsOf so that the deviation is exactly 0. For 40 x 33 pixels of 100
        // the sums are 132000 and 13200000, both exact in a float, giving mean 100 and variance
        // 10000 - 100 * 100 = 0.
        if (c.flatGreen) {
            for (int y = 0; y < c.h; ++y) {
                for (int x = 0; x < c.w; ++x) image.at(3 * x + 1, y) = 100;
            }
        }
        const Stats is = statsOf(image, c.w, c.h);
        const Stats rs = statsOf(reference, c.w, c.h);
        Plane8 expected(3 * c.w, c.h);
        for (int y = 0; y < c.h; ++y) {
            for (int col = 0; col < 3 * c.w; ++col) {
                const int ch = col % 3;
                // A flat channel has no spread to rescale and would divide by zero, so its values
                // are carried over unchanged.
                if (is.std[ch] == 0.0f) {
                    expected.at(col, y) = image.at(col, y);
                    continue;
                }
                const float v = (image.at(col, y) - is.mean[ch]) / is.std[ch] * rs.std[ch] + rs.mean[ch];
                // The fraction is cut off, not rounded: 200.9 becomes 200. Clamping first keeps
                // the value within the range of uint8_t.
                expected.at(col, y) = static_cast<uint8_t>(std::trunc(std::min(std::max(v, 0.0f), 255.0f)));
            }
        }
        Image img = u8Image(image), ref = u8Image(reference);
        ASSERT_EQ(ubo::adainColorFixCL(*img, *ref, c.w, c.h), 0);
        const Plane8 got = read8(*img);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(got, expected, &where), kLevelTolerance) << where;
        // The general check would let green move by one level; a flat channel must stay at 100
        // exactly.
        if (c.flatGreen) {
            for (int y = 0; y < c.h; ++y) {
                for (int x = 0; x < c.w; ++x) ASSERT_EQ(got.at(3 * x + 1, y), 100) << x << "," << y;
            }
        }
    }
}

// The fix needs both kernels. Whichever is missing, the launcher returns 6 and the image, which is
// also the output, keeps its pixels.
TEST_F(NormalizationTest, MissingStatisticsKernelsLeaveTheImage) {
    const int w = 21, h = 11;
    const Plane8 image = zbtest::photoPattern(w, h, 3, 321);
    const Plane8 reference = zbtest::randomPlane(3 * w, h, 322);
    for (const char* hidden : {"calcMeanAndVar", "addNormlization"}) {
        SCOPED_TRACE(hidden);
        zbtest::LogCapture log;
        zbtest::HiddenKernel away(hidden);
        Image img = u8Image(image), ref = u8Image(reference);
        EXPECT_EQ(ubo::adainColorFixCL(*img, *ref, w, h), 6);
        EXPECT_TRUE(log.contains(std::string("can not find kernel name: ") + hidden)) << log.all();
        // Waits for whatever was queued before the failure, so that a late write to the image
        // would show in the comparison.
        ASSERT_EQ(clFinish(ctx().getQueue()()), CL_SUCCESS);
        EXPECT_EQ(read8(*img).data, image.data);
    }
}

// The result is input + (output - zeroPoint) * scale, written over the image that held the output.
// The cases include a negative scale and a zero point between two levels.
TEST_F(NormalizationTest, DequantisesAroundTheNetworkInput) {
    struct Case {
        float scale, zeroPoint;
    };
    const int w = 35, h = 13;
    const Plane8 input = zbtest::photoPattern(w, h, 3, 331);
    const Plane8 output = zbtest::randomPlane(3 * w, h, 332);
    for (const Case c : {Case{0.5f, 128.0f}, Case{2.0f, 10.0f}, Case{-1.25f, 100.0f}, Case{0.37f, 127.5f}}) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + " zero point " + std::to_string(c.zeroPoint));
        Plane8 expected(3 * w, h);
        for (size_t i = 0; i < expected.data.size(); ++i) {
            const float v = input.data[i] + (output.data[i] - c.zeroPoint) * c.scale;
            // Rounds to the nearest level, where the statistics transfer truncates. With scale 0.5
            // and zero point 128, an output of 200 adds 36; an input of 230 then gives 266,
            // clamped to 255. The clamp comes before the 0.5, so the largest value is 255.5 and
            // still truncates to 255.
            expected.data[i] = static_cast<uint8_t>(std::trunc(std::min(std::max(v, 0.0f), 255.0f) + 0.5f));
        }
        Image img = u8Image(output), in = u8Image(input);
        ASSERT_EQ(ubo::imageNormalizationCL(*img, *in, w, h, c.scale, c.zeroPoint), 0);
        std::string where;
        EXPECT_LE(zbtest::maxDiff(read8(*img), expected, &where), kLevelTolerance) << where;
    }
    // An output at the zero point gives the input back.
    Image img = u8Image(Plane8(3 * w, h, 77)), in = u8Image(input);
    // (77 - 77) * 0.8 is 0 for each byte, so nothing is left to round and the comparison can be
    // exact.
    ASSERT_EQ(ubo::imageNormalizationCL(*img, *in, w, h, 0.8f, 77.0f), 0);
    EXPECT_EQ(read8(*img).data, input.data);
}

// ---- Wavelet colour fix ----

// One binomial level with holes of size r, as integers.
Plane8 waveletLow(const Plane8& in, int w, int h, int r) {
    Plane8 out(3 * w, h);
    for (int y = 0; y < h; ++y) {
        // A neighbour outside the image is mirrored to the other side of y. Rows mirror already at
        // y == r, although row 0 exists, while columns mirror only at x < r; the comparison is
        // exact, so this difference has to stay.
        int up = y - r, down = y + r;
        if (y <= r) up = y + r;
        if (y + r >= h - 1) down = y - r;
        // A mirrored row can itself fall outside when r is large. With h = 20, r = 16 and y = 10,
        // up becomes 26 and down -6, which clamp to rows 19 and 0.
        const int rows[3] = {std::min(std::max(up, 0), h - 1), y, std::min(std::max(down, 0), h - 1)};
        for (int x = 0; x < w; ++x) {
            const int left = x < r ? x + r : x - r;
            // w - r may be negative. With w = 13 and r = 16 each column mirrors both ways: x = 5
            // gives left 21 and right -11, clamped to 12 and 0.
            const int right = x < w - r ? x + r : x - r;
            const int cols[3] = {std::min(std::max(left, 0), w - 1), x, std::min(std::max(right, 0), w - 1)};
            for (int c = 0; c < 3; ++c) {
                const int k[3] = {1, 2, 1};
                unsigned sum = 0;
                for (int j = 0; j < 3; ++j) {
                    for (int i = 0; i < 3; ++i) sum += k[i] * k[j] * in.at(3 * cols[i] + c, rows[j]);
                }
                // The nine weights add up to 16, so the shift divides by their sum and drops the
                // fraction: 1615 >> 4 is 100. A flat area keeps its value.
                out.at(3 * x + c, y) = static_cast<uint8_t>(sum >> 4);
            }
        }
    }
    return out;
}

// Each level blurs the already truncated 8-bit result of the one before, so the radii must run in
// this order and the levels cannot be merged into one wide filter. Together they reach 31 pixels
// each way.
Plane8 fifthLowBand(const Plane8& in, int w, int h) {
    Plane8 band = in;
    for (const int r : {1, 2, 4, 8, 16}) band = waveletLow(band, w, h, r);
    return band;
}

class WaveletTest : public zbtest::LaunchTest {};

TEST_F(WaveletTest, HighBandOfTheImagePlusLowBandOfTheReference) {
    struct Case {
        const char* name;
        int w, h;
        bool same;
    };
    const Case cases[] = {
        {"odd size", 37, 23, false},
        {"20 rows: radius 16 mirrors and clamps", 29, 20, false},
        {"smaller than the widest radius", 13, 9, false},
        {"identical image and reference", 31, 19, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Plane8 image = zbtest::photoPattern(c.w, c.h, 3, 341);
        const Plane8 reference = c.same ? image : zbtest::photoPattern(c.w, c.h, 3, 342);
        // image - L5(image) + L5(reference), clamped.
        const Plane8 lowImage = fifthLowBand(image, c.w, c.h);
        const Plane8 lowRef = fifthLowBand(reference, c.w, c.h);
        Plane8 expected(3 * c.w, c.h);
        for (size_t i = 0; i < expected.data.size(); ++i) {
            // The bytes promote to int, so the difference may go negative and the sum above 255
            // before the clamp: 250 - 120 + 180 = 310 gives 255.
            const int v = image.data[i] - lowImage.data[i] + lowRef.data[i];
            expected.data[i] = static_cast<uint8_t>(std::min(std::max(v, 0), 255));
        }
        Image img = u8Image(image), ref = u8Image(reference);
        ASSERT_EQ(ubo::WaveletCL(*img, *ref, c.w, c.h), 0);
        const Plane8 got = read8(*img);
        std::string where;
        EXPECT_EQ(zbtest::maxDiff(got, expected, &where), 0) << where;
        // With equal inputs the two low bands cancel, so the image must return unchanged. This
        // holds without relying on waveletLow.
        if (c.same) {
            EXPECT_EQ(got.data, image.data);
        }
    }
}

TEST_F(WaveletTest, MissingKernelReportsTheDecompositionAndLeavesTheImage) {
    const int w = 17, h = 12;
    const Plane8 image = zbtest::photoPattern(w, h, 3, 351);
    const Plane8 reference = zbtest::photoPattern(w, h, 3, 352);
    // These kernels belong to the decompositions. Losing any one of them must end the call with 6
    // before the image is written.
    for (const char* hidden : {"waveletBlurAddSub_C3", "waveletBlurAddSubHigh0_C3", "waveletBlurAddSubHigh1_C3"}) {
        SCOPED_TRACE(hidden);
        zbtest::LogCapture log;
        zbtest::HiddenKernel away(hidden);
        Image img = u8Image(image), ref = u8Image(reference);
        EXPECT_EQ(ubo::WaveletCL(*img, *ref, w, h), 6);
        EXPECT_TRUE(log.contains("waveletDecomposition failed! ret 6")) << log.all();
        EXPECT_EQ(read8(*img).data, image.data);
    }
    // The image's decomposition still runs after the reference's failed: with both first
    // kernels away, both are looked for, each once.
    zbtest::LogCapture log;
    zbtest::HiddenKernel awayRef("waveletBlurAddSub_C3");
    zbtest::HiddenKernel awayImage("waveletBlurAddSubHigh0_C3");
    Image img = u8Image(image), ref = u8Image(reference);
    EXPECT_EQ(ubo::WaveletCL(*img, *ref, w, h), 6);
    EXPECT_EQ(log.count("can not find kernel name: waveletBlurAddSub_C3,"), 1) << log.all();
    EXPECT_EQ(log.count("can not find kernel name: waveletBlurAddSubHigh0_C3,"), 1) << log.all();
    // After a failed decomposition no message may mention the final add, and the unchanged pixels
    // below show that it did not write.
    EXPECT_FALSE(log.contains("waveletAdd_C3")) << log.all();
    EXPECT_EQ(read8(*img).data, image.data);
}

}  // namespace
