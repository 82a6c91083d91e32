// Box blurs V1 and V2, mask expansion and the 5x5 Gaussian against direct integer sums, and in
// host builds against OpenCV's window sums, dilation and integer filtering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filters_test_util.h"
#include "mox/mox.h"
#include "mox/mox_boxblur.h"
#include "mox/mox_boxblurV1.h"
#include "mox/mox_expand.h"
#include "mox/mox_filter.h"
#include "mox/mox_filter_seams.h"

#ifdef MOX_TEST_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif  // MOX_TEST_HAVE_OPENCV

namespace {

using moxtest::Image;

// The rules for samples outside the image. V1 and V2 with flag 1 are held to kReplicate, V2 with
// flag 0 to kMirror.
enum class Border { kReplicate, kMirror };

// Mirroring does not repeat the edge sample: with n = 32, index -2 becomes 2 and 33 becomes 2 * 31
// - 33 = 29, while replication gives 0 and 31. One reflection is applied, so the overshoot must
// stay below n; the radii used here keep 2r+1 below both sides.
int32_t mapIndex(int32_t i, int32_t n, Border b) {
    if (i < 0) {
        return b == Border::kMirror ? -i : 0;
    }
    if (i >= n) {
        return b == Border::kMirror ? 2 * (n - 1) - i : n - 1;
    }
    return i;
}

// Widening to double is exact for these sample types, so integer results can be compared with ==.
// Formats not listed are read as float, so callers must pass just the four blur formats.
double sampleOf(const Image& img, int32_t x, int32_t y) {
    switch (img.get()->format) {
        case kVIFormatGray:
            return img.at<uint8_t>(x, y);
        case kVIFormatGrayU16:
            return img.at<uint16_t>(x, y);
        case kVIFormatGrayS16:
            return img.at<int16_t>(x, y);
        default:
            return img.at<float>(x, y);
    }
}

// The (2r+1)^2 window sum at (x, y) by direct summation.
double directSum(const Image& img, int32_t x, int32_t y, int32_t r, Border b) {
    const int32_t w = static_cast<int32_t>(img.get()->width);
    const int32_t h = static_cast<int32_t>(img.get()->height);
    // Nothing is carried over from one pixel to the next, unlike a running sum, so an error cannot
    // spread. Integer sums stay exact because they are far below 2^53. The price is (2r+1)^2 reads
    // per pixel.
    double s = 0;
    for (int32_t dy = -r; dy <= r; ++dy) {
        for (int32_t dx = -r; dx <= r; ++dx) {
            s += sampleOf(img, mapIndex(x + dx, w, b), mapIndex(y + dy, h, b));
        }
    }
    return s;
}

// The mean of a window sum by the format's rule.
double meanOf(int64_t d, int32_t r, uint32_t format, bool v1) {
    const int64_t n = 2 * r + 1;
    // The division is replaced by a reciprocal rounded down to 31 fractional bits. For r = 1, m =
    // 2^31 / 9 = 238609294, and a sum of 255 gives (255 * m + 2^30) >> 31 = 28. Rounding m down
    // means that large windows can lose a step, which ConstantImagesAndTheReciprocal pins.
    const int64_t m = (int64_t{1} << 31) / (n * n);
    // Rounds toward minus infinity without shifting a negative number: -1 gives -1, and so does
    // -2^31. Plain negation of a truncated shift would turn -1 into 0.
    auto floorShift31 = [](int64_t v) { return v >= 0 ? v >> 31 : -((-v + (int64_t{1} << 31) - 1) >> 31); };
    switch (format) {
        case kVIFormatGray:
            return std::min<int64_t>(255, (d * m + (int64_t{1} << 30)) >> 31);
        case kVIFormatGrayU16:
            return std::min<int64_t>(65535, (d * m + (int64_t{1} << 30)) >> 31);
        default: {
            // V1 rounds the magnitude and puts the sign back; V2 adds a half and floors. The two
            // differ for negative sums whose scaled value lies exactly halfway: -2.5 becomes -3 in
            // V1 and -2 in V2.
            if (v1) {
                const int64_t mag = ((d < 0 ? -d : d) * m + (int64_t{1} << 30)) >> 31;
                return static_cast<double>(d < 0 ? -mag : mag);
            }
            const int64_t v = floorShift31(d * m + (int64_t{1} << 30));
            return static_cast<double>(std::max<int64_t>(-32768, std::min<int64_t>(32767, v)));
        }
    }
}

::testing::AssertionResult blurMatchesOracle(const Image& src, const Image& dst, int32_t r, Border b, bool v1,
                                             int32_t y0, int32_t y1) {
    // Checks rows y0 up to but not including y1 and stops at the first wrong pixel. Integer
    // formats must match exactly through meanOf; float is compared with the true quotient, as its
    // mean is not defined by the reciprocal here.
    const uint32_t format = src.get()->format;
    const int32_t w = static_cast<int32_t>(src.get()->width);
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const double sum = directSum(src, x, y, r, b);
            const double got = sampleOf(dst, x, y);
            if (format == kVIFormatGrayFLOAT) {
                // The allowance grows with the mean and the window side: for a mean of 100 and r =
                // 1 it is 1e-5 * 101 * 3, about 0.003. The added 1 keeps it above zero when
                // positive and negative samples cancel.
                const double want = sum / ((2.0 * r + 1) * (2.0 * r + 1));
                // Single-precision running sums: a few units of the last place of the largest sums.
                if (std::fabs(got - want) > 1e-5 * (1.0 + std::fabs(want)) * (2 * r + 1)) {
                    return ::testing::AssertionFailure() << "(" << x << "," << y << ") got " << got << " want " << want;
                }
                continue;
            }
            const double want = meanOf(static_cast<int64_t>(sum), r, format, v1);
            if (got != want) {
                return ::testing::AssertionFailure()
                       << "(" << x << "," << y << ") sum " << sum << " got " << got << " want " << want;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Float samples are overwritten with values from -100 to 100, so window sums change sign and
// cancel. The other formats keep what fillRandom gave them.
void fillSigned(Image& img, uint32_t seed) {
    img.fillRandom(seed);
    if (img.get()->format == kVIFormatGrayFLOAT) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-100.f, 100.f);
        for (int32_t y = 0; y < static_cast<int32_t>(img.get()->height); ++y) {
            for (int32_t x = 0; x < static_cast<int32_t>(img.get()->width); ++x) {
                img.at<float>(x, y) = dist(rng);
            }
        }
    }
}

// extra is a padding unit that the tests scale themselves. Its values are even, so the OpenCV test
// can pass it unscaled and still have rows that are a whole number of 16-bit samples apart.
struct BlurShape {
    int32_t w, h, r, extra;
};

// Widths at vector boundaries and radii from 1 to the largest the size allows.
const BlurShape kBlurShapes[] = {{32, 24, 11, 0}, {32, 24, 1, 4}, {33, 25, 2, 0},
                                 {47, 30, 3, 6},  {64, 40, 7, 0}, {129, 26, 5, 2}};

TEST(BoxBlur, EveryFormatAndBorderMatchesDirectSums) {
    uint32_t seed = 10;
    const uint32_t formats[] = {kVIFormatGray, kVIFormatGrayU16, kVIFormatGrayS16, kVIFormatGrayFLOAT};
    for (const BlurShape& s : kBlurShapes) {
        for (const uint32_t format : formats) {
            // Strides stay multiples of the element size.
            Image src(format, s.w, s.h, 4 * s.extra);
            fillSigned(src, seed++);
            // One variant to run together with the border rule its result is held to. flag is
            // meaningless when v1 is set, since V1 takes none.
            struct Run {
                bool v1;
                int32_t flag;
                Border border;
            };
            for (const Run run : {Run{true, 0, Border::kReplicate}, Run{false, 1, Border::kReplicate},
                                  Run{false, 0, Border::kMirror}}) {
                // V1 refuses GrayFLOAT with 3, as the Refusals test checks.
                if (run.v1 && format == kVIFormatGrayFLOAT) {
                    continue;
                }
                const std::string what = moxtest::shapeText(s.w, s.h, s.extra) + " r " + std::to_string(s.r) +
                                         " format " + std::to_string(format) + (run.v1 ? " V1" : " V2 flag ") +
                                         (run.v1 ? "" : std::to_string(run.flag));
                // The destinations get 8 more padding than the source, so code that stepped
                // through one image with the other's stride would put rows in the wrong place.
                Image outScalar(format, s.w, s.h, 4 * s.extra + 8);
                Image outNeon(format, s.w, s.h, 4 * s.extra + 8);
                auto blur = [&](Image& out) {
                    return run.v1 ? zamuBoxBlurGrayV1(src.get(), out.get(), s.r)
                                  : zamuBoxBlurGrayV2(src.get(), out.get(), s.r, run.flag);
                };
                {
                    // The scalar path is forced for as long as this object lives. The inner block
                    // ends it before the next call, which otherwise would run the scalar code
                    // again and compare it with itself.
                    moxtest::ScalarOnly scalar;
                    ASSERT_EQ(blur(outScalar), 0) << what;
                }
                ASSERT_EQ(blur(outNeon), 0) << what;
                EXPECT_TRUE(blurMatchesOracle(src, outNeon, s.r, run.border, run.v1, 0, s.h)) << what;
                // For integers the vector result has already matched the direct sums, so equality
                // proves the scalar one too. Float paths may add in a different order and round
                // differently, so each is held to the tolerance separately.
                if (format != kVIFormatGrayFLOAT) {
                    EXPECT_TRUE(outScalar.samePixels(outNeon)) << what;
                } else {
                    EXPECT_TRUE(blurMatchesOracle(src, outScalar, s.r, run.border, run.v1, 0, s.h)) << what;
                }
            }
        }
    }
}

// A band of a larger image gives exactly the rows of the whole-image call; other rows untouched.
TEST(BoxBlur, BandsEqualWholeImageRows) {
    for (const uint32_t format : {kVIFormatGray, kVIFormatGrayS16, kVIFormatGrayU16}) {
        Image src(format, 40, 60);
        src.fillRandom(format);
        for (const int32_t flag : {0, 1}) {
            Image whole(format, 40, 60);
            ASSERT_EQ(zamuBoxBlurGrayV2(src.get(), whole.get(), 3, flag), 0);
            Image banded(format, 40, 60);
            // A known byte in the whole destination makes a stray write outside the band visible.
            banded.fill(0x77);
            // Rows 20 to 27 are 8 rows, one more than 2r+1 = 7; Refusals shows that a band of
            // exactly 2r+1 rows is turned down. The windows of row 20 reach up to row 17, so the
            // band has to read source rows outside itself and not treat its own ends as borders.
            ASSERT_EQ(zamuBoxBlurGrayRowsV2(src.get(), banded.get(), 3, 20, 28, flag), 0);
            for (int32_t y = 0; y < 60; ++y) {
                const bool inBand = y >= 20 && y < 28;
                const bool same = std::memcmp(whole.row(0, y), banded.row(0, y), banded.rowBytes(0)) == 0;
                bool untouched = true;
                for (int32_t i = 0; i < banded.rowBytes(0); ++i) {
                    untouched = untouched && banded.row(0, y)[i] == 0x77;
                }
                EXPECT_TRUE(inBand ? same : untouched) << "format " << format << " flag " << flag << " row " << y;
            }
            Image v1Whole(format, 40, 60);
            Image v1Band(format, 40, 60);
            ASSERT_EQ(zamuBoxBlurGrayV1(src.get(), v1Whole.get(), 2), 0);
            // Two bands that meet at row 30 must join without a seam: with r = 2, row 29 needs
            // source rows 30 and 31, and row 30 needs 28 and 29.
            ASSERT_EQ(moxBoxBlurGrayRowsV1(src.get(), v1Band.get(), 2, 0, 30), 0);
            ASSERT_EQ(moxBoxBlurGrayRowsV1(src.get(), v1Band.get(), 2, 30, 60), 0);
            EXPECT_TRUE(v1Whole.samePixels(v1Band)) << format;
        }
    }
}

TEST(BoxBlur, SingleSampleAndCorners) {
    Image src(kVIFormatGray, 32, 24);
    src.at<uint8_t>(10, 10) = 255;
    Image out(kVIFormatGray, 32, 24);
    ASSERT_EQ(zamuBoxBlurGrayV2(src.get(), out.get(), 1, 0), 0);
    for (int32_t y = 0; y < 24; ++y) {
        for (int32_t x = 0; x < 32; ++x) {
            // A window of r = 1 holds the sample exactly when the pixel is at most one step away
            // in both directions. The mean is then 255 / 9 = 28.33, rounded to 28.
            const bool near = std::abs(x - 10) <= 1 && std::abs(y - 10) <= 1;
            ASSERT_EQ(out.at<uint8_t>(x, y), near ? 28 : 0) << x << "," << y;
        }
    }
    Image corner(kVIFormatGray, 32, 24);
    corner.at<uint8_t>(0, 0) = 255;
    Image replicated(kVIFormatGray, 32, 24);
    Image mirrored(kVIFormatGray, 32, 24);
    Image v1(kVIFormatGray, 32, 24);
    ASSERT_EQ(zamuBoxBlurGrayV2(corner.get(), replicated.get(), 1, 1), 0);
    ASSERT_EQ(zamuBoxBlurGrayV2(corner.get(), mirrored.get(), 1, 0), 0);
    ASSERT_EQ(zamuBoxBlurGrayV1(corner.get(), v1.get(), 1), 0);
    // At the corner, offsets -1 and 0 both replicate to index 0, so the 255 is counted 2 * 2 = 4
    // times: 1020 / 9 gives 113. Mirroring sends -1 to index 1, so it is counted once and gives
    // 28.
    EXPECT_EQ(replicated.at<uint8_t>(0, 0), 113);
    EXPECT_EQ(v1.at<uint8_t>(0, 0), 113);
    EXPECT_EQ(mirrored.at<uint8_t>(0, 0), 28);
}

// Constant images stay constant while the reciprocal is exact enough, then move one step to zero.
TEST(BoxBlur, ConstantImagesAndTheReciprocal) {
    // value fills the source and want is the expected mean. Near the limit, r = 103 has n * n =
    // 42849 and a reciprocal short by 20315 / 2^31, which costs 32768 about 0.31 and rounds back.
    // At r = 104 the loss is 38326 / 65536, about 0.58, so -32768 becomes -32767.
    struct Case {
        uint32_t format;
        int32_t size, r;
        int32_t value, want;
        bool v1;
    };
    const Case cases[] = {
        {kVIFormatGrayU16, 150, 69, 65535, 65535, false}, {kVIFormatGrayS16, 220, 103, -32768, -32768, false},
        {kVIFormatGrayS16, 220, 104, -32768, -32767, true}, {kVIFormatGrayS16, 220, 103, 32767, 32767, true},
        {kVIFormatGray, 100, 40, 255, 255, true},
    };
    for (const Case& c : cases) {
        Image src(c.format, c.size, c.size);
        Image out(c.format, c.size, c.size);
        for (int32_t y = 0; y < c.size; ++y) {
            for (int32_t x = 0; x < c.size; ++x) {
                if (c.format == kVIFormatGray) {
                    src.at<uint8_t>(x, y) = static_cast<uint8_t>(c.value);
                } else if (c.format == kVIFormatGrayU16) {
                    src.at<uint16_t>(x, y) = static_cast<uint16_t>(c.value);
                } else {
                    src.at<int16_t>(x, y) = static_cast<int16_t>(c.value);
                }
            }
        }
        // V2 runs with flag 1, so both variants replicate and the corner window is as constant as
        // the central one.
        const int ret = c.v1 ? zamuBoxBlurGrayV1(src.get(), out.get(), c.r) : zamuBoxBlurGrayV2(src.get(), out.get(), c.r, 1);
        ASSERT_EQ(ret, 0) << c.format << " r " << c.r;
        EXPECT_EQ(sampleOf(out, c.size / 2, c.size / 2), c.want) << c.format << " r " << c.r;
        EXPECT_EQ(sampleOf(out, 0, c.size - 1), c.want) << c.format << " r " << c.r;
    }
}

// Gray windows whose sums could pass 2^31 are refused; the largest allowed one still works.
TEST(BoxBlur, GraySumsThatCouldOverflowAreRefused) {
    // One more than 2 * 1451 + 1 = 2903, so the size admits the radius and the refusal can come
    // from the sum alone: 255 * 2903^2 = 2148989295 is above 2^31, while 255 * 2901^2 = 2146029255
    // is below it.
    const int32_t size = 2904;
    Image src(kVIFormatGray, size, size);
    src.fill(255);
    Image out(kVIFormatGray, size, size);
    EXPECT_EQ(zamuBoxBlurGrayV2(src.get(), out.get(), 1451, 1), 4);
    EXPECT_EQ(zamuBoxBlurGrayV1(src.get(), out.get(), 1451), 4);
    // A new Image is all zero, so equality with one shows that neither refused call wrote
    // anything. This has to be checked before the accepted call below fills out.
    EXPECT_TRUE(out.samePixels(Image(kVIFormatGray, size, size)));
    ASSERT_EQ(zamuBoxBlurGrayV1(src.get(), out.get(), 1450), 0);
    // 64-bit, so the products in the expected value do not depend on the limit under test. Here m
    // is only 255, and the mean of 254.83 still rounds to 255.
    const int64_t n = 2 * 1450 + 1;
    EXPECT_EQ(out.at<uint8_t>(size / 2, size / 2), meanOf(255 * n * n, 1450, kVIFormatGray, true));
    EXPECT_EQ(out.at<uint8_t>(0, size - 1), meanOf(255 * n * n, 1450, kVIFormatGray, true));
}

TEST(BoxBlur, Refusals) {
    Image g(kVIFormatGray, 32, 24);
    g.fillRandom(1);
    Image gOut(kVIFormatGray, 32, 24);
    Image narrow(kVIFormatGray, 31, 24);
    Image narrowOut(kVIFormatGray, 31, 24);
    Image shortImg(kVIFormatGray, 32, 23);
    Image shortOut(kVIFormatGray, 32, 23);
    // 300 leaves room for a window of 257, so radius 128 is refused for its sum: 32768 * 255^2 =
    // 2130739200 stays below 2^31, while 32768 * 257^2 = 2164293632 does not.
    Image s16(kVIFormatGrayS16, 300, 300);
    Image s16Out(kVIFormatGrayS16, 300, 300);
    // The same limit for unsigned samples: 65535 * 181^2 = 2146992135 fits at radius 90, and 65535
    // * 183^2 = 2194701615 does not at radius 91. A window of 183 would still fit the 200 rows.
    Image u16(kVIFormatGrayU16, 200, 200);
    Image u16Out(kVIFormatGrayU16, 200, 200);
    Image f(kVIFormatGrayFLOAT, 32, 24);
    Image fOut(kVIFormatGrayFLOAT, 32, 24);
    Image s32(kVIFormatGrayS32, 32, 24);
    Image s32Out(kVIFormatGrayS32, 32, 24);
    Image u16Small(kVIFormatGrayU16, 32, 24);
    struct Case {
        const char* what;
        int got;
        int want;
    };
    // The calls run in order while the array is built, and the loop below merely compares. A null
    // image, an in-place call, differing formats, a zero radius, a bad flag or a row range past
    // the end give 3; a size, radius or band height out of range gives 4. The unsupported formats
    // differ: V1 answers 3 for GrayFLOAT and V2 answers 4 for GrayS32.
    const Case cases[] = {
        {"radius 11 on 32x24", zamuBoxBlurGrayV1(g.get(), gOut.get(), 11), 0},
        {"radius 12 on 32x24", zamuBoxBlurGrayV1(g.get(), gOut.get(), 12), 4},
        {"V2 radius 12 on 32x24", zamuBoxBlurGrayV2(g.get(), gOut.get(), 12, 0), 4},
        {"width 31", zamuBoxBlurGrayV1(narrow.get(), narrowOut.get(), 1), 4},
        {"height 23", zamuBoxBlurGrayV2(shortImg.get(), shortOut.get(), 1, 0), 4},
        {"radius 0", zamuBoxBlurGrayV1(g.get(), gOut.get(), 0), 3},
        {"V2 radius 0", zamuBoxBlurGrayV2(g.get(), gOut.get(), 0, 0), 3},
        {"in place V1", zamuBoxBlurGrayV1(g.get(), g.get(), 1), 3},
        {"in place V2", zamuBoxBlurGrayV2(g.get(), g.get(), 1, 0), 3},
        {"GrayS16 radius 127", zamuBoxBlurGrayV1(s16.get(), s16Out.get(), 127), 0},
        {"GrayS16 radius 128", zamuBoxBlurGrayV2(s16.get(), s16Out.get(), 128, 1), 4},
        {"GrayU16 radius 90", zamuBoxBlurGrayV2(u16.get(), u16Out.get(), 90, 1), 0},
        {"GrayU16 radius 91", zamuBoxBlurGrayV1(u16.get(), u16Out.get(), 91), 4},
        {"V1 GrayFLOAT", zamuBoxBlurGrayV1(f.get(), fOut.get(), 1), 3},
        {"V2 GrayS32", zamuBoxBlurGrayV2(s32.get(), s32Out.get(), 1, 0), 4},
        {"V2 flag 2", zamuBoxBlurGrayV2(g.get(), gOut.get(), 1, 2), 3},
        {"V2 formats differ", zamuBoxBlurGrayV2(g.get(), u16Small.get(), 1, 0), 3},
        {"V1 formats differ", zamuBoxBlurGrayV1(u16Small.get(), gOut.get(), 1), 3},
        {"V1 null", zamuBoxBlurGrayV1(nullptr, gOut.get(), 1), 3},
        {"band of 2r+1 rows", zamuBoxBlurGrayRowsV2(g.get(), gOut.get(), 2, 0, 5, 0), 4},
        {"rows past the end", zamuBoxBlurGrayRowsV2(g.get(), gOut.get(), 2, 0, 25, 0), 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    EXPECT_TRUE(narrowOut.samePixels(Image(kVIFormatGray, 31, 24)));
    EXPECT_TRUE(fOut.samePixels(Image(kVIFormatGrayFLOAT, 32, 24)));
    // Only the low byte of the flag is looked at: 256 mirrors like 0.
    Image flag0(kVIFormatGray, 32, 24);
    Image flag256(kVIFormatGray, 32, 24);
    ASSERT_EQ(zamuBoxBlurGrayV2(g.get(), flag0.get(), 2, 0), 0);
    ASSERT_EQ(zamuBoxBlurGrayV2(g.get(), flag256.get(), 2, 256), 0);
    EXPECT_TRUE(flag0.samePixels(flag256));
}

// Every variant returns 5 when its window row cannot be had, and leaves the destination alone.
TEST(BoxBlur, AllocationFailureReturns5) {
    for (const uint32_t format : {kVIFormatGray, kVIFormatGrayS16, kVIFormatGrayU16, kVIFormatGrayFLOAT}) {
        Image src(format, 32, 24);
        src.fillRandom(2);
        Image out(format, 32, 24);
        for (const bool v1 : {true, false}) {
            if (v1 && format == kVIFormatGrayFLOAT) {
                continue;
            }
            // Makes the first allocation of the next call fail. It is switched off with -1
            // straight after the call, before the checks, so the failure cannot leak into later
            // work.
            moxFilterFailAllocationAt(0);
            const int ret = v1 ? zamuBoxBlurGrayV1(src.get(), out.get(), 1) : zamuBoxBlurGrayV2(src.get(), out.get(), 1, 0);
            moxFilterFailAllocationAt(-1);
            EXPECT_EQ(ret, 5) << format << " v1 " << v1;
            // Still all zero, which requires the buffer to be obtained before the first row is
            // written.
            EXPECT_TRUE(out.samePixels(Image(format, 32, 24))) << format;
        }
    }
}

#ifdef MOX_TEST_HAVE_OPENCV
// OpenCV's unnormalised box filter gives the same window sums, so the same means.
TEST(BoxBlur, WindowSumsAgreeWithOpenCv) {
    struct Kind {
        uint32_t format;
        int cvType;
    };
    uint32_t seed = 40;
    for (const Kind k : {Kind{kVIFormatGray, CV_8UC1}, Kind{kVIFormatGrayU16, CV_16UC1}, Kind{kVIFormatGrayS16, CV_16SC1}}) {
        for (const BlurShape& s : kBlurShapes) {
            Image src(k.format, s.w, s.h, s.extra);
            src.fillRandom(seed++);
            // The matrix is a view of the source memory with its stride, not a copy, so src has to
            // outlive it.
            const cv::Mat in(s.h, s.w, k.cvType, src.get()->data[0], static_cast<size_t>(src.get()->stride[0]));
            for (const int32_t flag : {0, 1}) {
                cv::Mat sums;
                // The false argument turns normalisation off, which leaves raw 32-bit sums for
                // meanOf to scale. BORDER_REFLECT_101 does not repeat the edge sample, which is
                // the same rule as kMirror.
                cv::boxFilter(in, sums, CV_32S, cv::Size(2 * s.r + 1, 2 * s.r + 1), cv::Point(-1, -1), false,
                              flag == 1 ? cv::BORDER_REPLICATE : cv::BORDER_REFLECT_101);
                Image out(k.format, s.w, s.h);
                ASSERT_EQ(zamuBoxBlurGrayV2(src.get(), out.get(), s.r, flag), 0);
                for (int32_t y = 0; y < s.h; ++y) {
                    for (int32_t x = 0; x < s.w; ++x) {
                        const double want = meanOf(sums.at<int32_t>(y, x), s.r, k.format, false);
                        ASSERT_EQ(sampleOf(out, x, y), want)
                            << moxtest::shapeText(s.w, s.h, s.extra) << " r " << s.r << " flag " << flag << " at " << x
                            << "," << y;
                    }
                }
            }
        }
    }
}
#endif  // MOX_TEST_HAVE_OPENCV

// ---- Mask expansion ----

// a where some sample of the replicated window equals a, else b.
uint8_t expandOracle(const Image& src, int32_t x, int32_t y, int32_t r, uint8_t a, uint8_t b) {
    const int32_t w = static_cast<int32_t>(src.get()->width);
    const int32_t h = static_cast<int32_t>(src.get()->height);
    // One match is enough, so the search stops there. b is the answer only after the full window
    // has been read, whatever other values it held.
    for (int32_t dy = -r; dy <= r; ++dy) {
        for (int32_t dx = -r; dx <= r; ++dx) {
            if (src.at<uint8_t>(mapIndex(x + dx, w, Border::kReplicate), mapIndex(y + dy, h, Border::kReplicate)) == a) {
                return a;
            }
        }
    }
    return b;
}

TEST(MaskExpansion, SparseMasksMatchTheWindowRuleOnBothPaths) {
    uint32_t seed = 60;
    for (const BlurShape& s : kBlurShapes) {
        Image src(kVIFormatGray, s.w, s.h, s.extra);
        std::mt19937 rng(seed++);
        for (int32_t y = 0; y < s.h; ++y) {
            for (int32_t x = 0; x < s.w; ++x) {
                const uint32_t v = rng() % 100;
                // About 3 in 100 samples are 255 and 3 in 100 are 128, sparse enough that the
                // smaller windows give both results. 128 also serves as a value that is neither a
                // nor b for the first two pairs.
                src.at<uint8_t>(x, y) = v < 3 ? 255 : (v < 6 ? 128 : 0);
            }
        }
        // {0, 255} grows the background in place of the marks. {128, 7} uses a b that does not
        // occur in the source, so a result that copied source samples through would be caught.
        for (const auto& ab : {std::pair<int, int>{255, 0}, {0, 255}, {128, 7}}) {
            Image scalarOut(kVIFormatGray, s.w, s.h);
            Image neonOut(kVIFormatGray, s.w, s.h);
            {
                moxtest::ScalarOnly scalar;
                ASSERT_EQ(zamuImgExpandV2(src.get(), scalarOut.get(), s.r, ab.first, ab.second), 0);
            }
            ASSERT_EQ(zamuImgExpandV2(src.get(), neonOut.get(), s.r, ab.first, ab.second), 0);
            const std::string what = moxtest::shapeText(s.w, s.h, s.extra) + " r " + std::to_string(s.r) + " a " +
                                     std::to_string(ab.first);
            EXPECT_TRUE(scalarOut.samePixels(neonOut)) << what;
            for (int32_t y = 0; y < s.h; ++y) {
                for (int32_t x = 0; x < s.w; ++x) {
                    ASSERT_EQ(neonOut.at<uint8_t>(x, y),
                              expandOracle(src, x, y, s.r, static_cast<uint8_t>(ab.first), static_cast<uint8_t>(ab.second)))
                        << what << " at " << x << "," << y;
                }
            }
#ifdef MOX_TEST_HAVE_OPENCV
            // Dilation of the a-samples with replicated borders marks the same pixels.
            cv::Mat match(s.h, s.w, CV_8UC1);
            for (int32_t y = 0; y < s.h; ++y) {
                for (int32_t x = 0; x < s.w; ++x) {
                    match.at<uint8_t>(y, x) = src.at<uint8_t>(x, y) == ab.first ? 255 : 0;
                }
            }
            // The rectangular kernel has its anchor at the centre and is applied once, so a pixel
            // becomes non-zero exactly when a match lies within r in both directions. That is the
            // rule of expandOracle, reached by independent code.
            cv::Mat dilated;
            cv::dilate(match, dilated, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * s.r + 1, 2 * s.r + 1)),
                       cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
            for (int32_t y = 0; y < s.h; ++y) {
                for (int32_t x = 0; x < s.w; ++x) {
                    ASSERT_EQ(neonOut.at<uint8_t>(x, y), dilated.at<uint8_t>(y, x) ? ab.first : ab.second)
                        << what << " at " << x << "," << y;
                }
            }
#endif  // MOX_TEST_HAVE_OPENCV
        }
    }
}

TEST(MaskExpansion, NamedCases) {
    // A single 255 grows into a 3x3 square, clipped to 2x2 at a corner.
    Image dot(kVIFormatGray, 32, 24);
    dot.at<uint8_t>(10, 10) = 255;
    dot.at<uint8_t>(0, 0) = 255;
    Image out(kVIFormatGray, 32, 24);
    ASSERT_EQ(zamuImgExpandV2(dot.get(), out.get(), 1, 255, 0), 0);
    int whites = 0;
    for (int32_t y = 0; y < 24; ++y) {
        for (int32_t x = 0; x < 32; ++x) {
            whites += out.at<uint8_t>(x, y) == 255;
        }
    }
    // The square around (10, 10) covers 9 to 11 in both directions, and the one at the corner
    // covers 0 and 1. They do not overlap, so the areas add up.
    EXPECT_EQ(whites, 9 + 4);
    EXPECT_EQ(out.at<uint8_t>(11, 11), 255);
    EXPECT_EQ(out.at<uint8_t>(1, 1), 255);
    EXPECT_EQ(out.at<uint8_t>(2, 2), 0);
    // Growing the zeros around a 3x3 block of 255 leaves only its centre at 255.
    Image block(kVIFormatGray, 32, 24);
    for (int32_t y = 5; y < 8; ++y) {
        for (int32_t x = 5; x < 8; ++x) {
            block.at<uint8_t>(x, y) = 255;
        }
    }
    // Here a is 0, so a pixel keeps 255 only if its whole 3x3 window lies inside the block. out is
    // reused from the call above, which is fine because a successful call writes the full
    // destination.
    ASSERT_EQ(zamuImgExpandV2(block.get(), out.get(), 1, 0, 255), 0);
    for (int32_t y = 0; y < 24; ++y) {
        for (int32_t x = 0; x < 32; ++x) {
            ASSERT_EQ(out.at<uint8_t>(x, y), (x == 6 && y == 6) ? 255 : 0) << x << "," << y;
        }
    }
    // Values other than a and b disappear; an all-b source stays all b, an all-a source all a.
    Image grey(kVIFormatGray, 32, 24);
    grey.fill(128);
    ASSERT_EQ(zamuImgExpandV2(grey.get(), out.get(), 2, 255, 0), 0);
    EXPECT_TRUE(out.samePixels(Image(kVIFormatGray, 32, 24)));
    Image white(kVIFormatGray, 32, 24);
    white.fill(255);
    ASSERT_EQ(zamuImgExpandV2(white.get(), out.get(), 2, 255, 0), 0);
    EXPECT_TRUE(out.samePixels(white));
}

TEST(MaskExpansion, WindowsOfUpTo255RowsAndBeyond) {
    // A column of a with one gap: the windows over it count 2r+1 or 2r matches (up to 255 at
    // radius 127, the most a byte holds; 256 at radius 128, which a byte count would lose). The
    // column grows by r either way.
    const int32_t w = 300;
    // More than the 257 rows that radius 128 needs, so neither radius is refused for size. The
    // middle row, 140, has a window of rows 12 to 268 that lies wholly inside the image.
    const int32_t h = 280;
    const int32_t column = 60;
    Image src(kVIFormatGray, w, h);
    for (int32_t y = 0; y < h; ++y) {
        src.at<uint8_t>(column, y) = y == h / 2 ? 0 : 255;
    }
    Image full(kVIFormatGray, w, h);
    full.fill(255);
    // At 128 the windows over the gap hold 256 matches, which is 0 modulo 256 and would read as no
    // match at all.
    for (const int32_t r : {127, 128}) {
        Image scalarOut(kVIFormatGray, w, h);
        Image neonOut(kVIFormatGray, w, h);
        {
            moxtest::ScalarOnly scalar;
            ASSERT_EQ(zamuImgExpandV2(src.get(), scalarOut.get(), r, 255, 0), 0);
        }
        ASSERT_EQ(zamuImgExpandV2(src.get(), neonOut.get(), r, 255, 0), 0);
        EXPECT_TRUE(scalarOut.samePixels(neonOut)) << "r " << r;
        // Every seventh row is enough, as the expected value depends on x alone. Row 140, the one
        // with the gap, is among them because it is 20 * 7.
        for (int32_t y = 0; y < h; y += 7) {
            for (int32_t x = 0; x < w; ++x) {
                ASSERT_EQ(neonOut.at<uint8_t>(x, y), std::abs(x - column) <= r ? 255 : 0) << r << " at " << x << "," << y;
            }
        }
        Image out(kVIFormatGray, w, h);
        // Without the gap, each window column holds 2r+1 matches, so this covers 255 and 257 as
        // well, and with matches in all columns rather than in one.
        ASSERT_EQ(zamuImgExpandV2(full.get(), out.get(), r, 255, 0), 0);
        EXPECT_TRUE(out.samePixels(full)) << "all-a source, r " << r;
    }
}

TEST(MaskExpansion, RowBandsMatchTheWholeFrame) {
    const int32_t w = 47;
    const int32_t h = 40;
    Image src(kVIFormatGray, w, h);
    std::mt19937 rng(71);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            src.at<uint8_t>(x, y) = rng() % 40 == 0 ? 255 : 0;
        }
    }
    for (const bool scalarOnly : {false, true}) {
        // A pointer lets the scalar restriction be optional and still last for the whole
        // iteration, so the full frame and both bands run on the same path.
        std::unique_ptr<moxtest::ScalarOnly> scalar(scalarOnly ? new moxtest::ScalarOnly : nullptr);
        Image whole(kVIFormatGray, w, h);
        Image banded(kVIFormatGray, w, h);
        ASSERT_EQ(zamuImgExpandV2(src.get(), whole.get(), 3, 255, 0), 0);
        // The bands meet at row 13. With radius 3, row 12 needs source rows up to 15, so a mark
        // just below the seam has to grow up into the first band.
        ASSERT_EQ(moxImgExpandV2Rows(src.get(), banded.get(), 3, 255, 0, 0, 13), 0);
        ASSERT_EQ(moxImgExpandV2Rows(src.get(), banded.get(), 3, 255, 0, 13, h), 0);
        EXPECT_TRUE(whole.samePixels(banded)) << (scalarOnly ? "scalar" : "vector");
    }
}

TEST(MaskExpansion, Refusals) {
    Image m(kVIFormatGray, 32, 24);
    m.fillRandom(3);
    Image out(kVIFormatGray, 32, 24);
    Image narrow(kVIFormatGray, 31, 24);
    Image narrowOut(kVIFormatGray, 31, 24);
    Image shortImg(kVIFormatGray, 32, 23);
    Image shortOut(kVIFormatGray, 32, 23);
    Image s16(kVIFormatGrayS16, 32, 24);
    Image other(kVIFormatGray, 32, 26);
    struct Case {
        const char* what;
        int got;
        int want;
    };
    // The calls run while the array is built. Unlike the blurs, a radius of zero gives 4 here and
    // not 3. The accepted call writes to out, which is why the allocation check further down uses
    // a fresh image.
    const Case cases[] = {
        {"radius 11 on 32x24", zamuImgExpandV2(m.get(), out.get(), 11, 255, 0), 0},
        {"radius 12 on 32x24", zamuImgExpandV2(m.get(), out.get(), 12, 255, 0), 4},
        {"radius 0", zamuImgExpandV2(m.get(), out.get(), 0, 255, 0), 4},
        {"negative radius", zamuImgExpandV2(m.get(), out.get(), -2, 255, 0), 4},
        {"width 31", zamuImgExpandV2(narrow.get(), narrowOut.get(), 1, 255, 0), 4},
        {"height 23", zamuImgExpandV2(shortImg.get(), shortOut.get(), 1, 255, 0), 4},
        {"band of 2r+1 rows", moxImgExpandV2Rows(m.get(), out.get(), 1, 255, 0, 0, 3), 4},
        {"GrayS16 destination", zamuImgExpandV2(m.get(), s16.get(), 1, 255, 0), 3},
        {"heights differ", zamuImgExpandV2(m.get(), other.get(), 1, 255, 0), 3},
        {"null source", zamuImgExpandV2(nullptr, out.get(), 1, 255, 0), 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // The destination may not be the source: later rows would read expanded samples.
    Image before(kVIFormatGray, 32, 24);
    // One copy for the full image works because it was created without extra stride, so rows
    // follow each other directly.
    std::memcpy(before.get()->data[0], m.get()->data[0], 32 * 24);
    EXPECT_EQ(zamuImgExpandV2(m.get(), m.get(), 1, 255, 0), 3);
    EXPECT_TRUE(m.samePixels(before));
    // A window count row that cannot be had is reported.
    Image fresh(kVIFormatGray, 32, 24);
    moxFilterFailAllocationAt(0);
    EXPECT_EQ(zamuImgExpandV2(m.get(), fresh.get(), 1, 255, 0), 5);
    moxFilterFailAllocationAt(-1);
    EXPECT_TRUE(fresh.samePixels(Image(kVIFormatGray, 32, 24)));
}

// ---- 5x5 Gaussian ----

// Two truncating passes written out directly.
template <typename T>
std::vector<int64_t> gaussianOracle(const Image& src) {
    const int32_t w = static_cast<int32_t>(src.get()->width);
    const int32_t h = static_cast<int32_t>(src.get()->height);
    // Integer division truncates toward zero, so negative sums are rounded by hand: -1 gives -1
    // and -16 gives -1, the same as an arithmetic shift by 4.
    auto floor16 = [](int64_t v) { return v >= 0 ? v / 16 : -((-v + 15) / 16); };
    std::vector<int64_t> t(static_cast<size_t>(w) * h);
    std::vector<int64_t> d(static_cast<size_t>(w) * h);
    const int64_t k[5] = {1, 4, 6, 4, 1};
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // The outer two rows are copied because their five-row window would leave the image.
            // With a height of 4 or less this covers all rows.
            if (y < 2 || y >= h - 2) {
                t[y * w + x] = src.at<T>(x, y);
                continue;
            }
            int64_t s = 0;
            for (int i = 0; i < 5; ++i) {
                s += k[i] * src.at<T>(x, y - 2 + i);
            }
            t[y * w + x] = floor16(s);
        }
    }
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // The outer two columns keep the result of the vertical pass, not the source sample,
            // so they are still smoothed vertically in the inner rows.
            if (x < 2 || x >= w - 2) {
                d[y * w + x] = t[y * w + x];
                continue;
            }
            int64_t s = 0;
            for (int i = 0; i < 5; ++i) {
                // Reads t and writes d; with a single array the pass would pick up its own output
                // from the left. t is already divided by 16 and floored, so the result can differ
                // from one division by 256.
                s += k[i] * t[y * w + x - 2 + i];
            }
            d[y * w + x] = floor16(s);
        }
    }
    return d;
}

template <typename T>
::testing::AssertionResult gaussianMatches(const Image& src, const Image& out) {
    // The oracle is computed for the full image first, so src must still hold the original samples
    // at this point. The printed value is widened because a uint8_t would appear as a character.
    const auto want = gaussianOracle<T>(src);
    const int32_t w = static_cast<int32_t>(src.get()->width);
    for (int32_t y = 0; y < static_cast<int32_t>(src.get()->height); ++y) {
        for (int32_t x = 0; x < w; ++x) {
            if (out.at<T>(x, y) != want[y * w + x]) {
                return ::testing::AssertionFailure() << "(" << x << "," << y << ") got " << int64_t(out.at<T>(x, y))
                                                     << " want " << want[y * w + x];
            }
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(Gaussian5x5, ShapesMatchTheTwoPassesOnBothPaths) {
    struct Shape {
        int32_t w, h, extra;
    };
    // Sides below 5 have no inner part, so that pass only copies: 3x7 is filtered vertically alone
    // and 2x2 not at all. 21x5 has a single inner row. The wider ones leave different remainders
    // for a vector loop.
    const Shape shapes[] = {{2, 2, 0}, {3, 7, 1}, {4, 4, 0}, {5, 5, 2}, {9, 9, 0}, {12, 11, 3}, {13, 6, 0},
                            {16, 17, 0}, {21, 5, 4}, {64, 33, 1}};
    uint32_t seed = 80;
    for (const Shape& s : shapes) {
        for (const uint32_t format : {kVIFormatGray, kVIFormatGrayU16, kVIFormatGrayS16}) {
            Image src(format, s.w, s.h, 2 * s.extra);
            src.fillRandom(seed++);
            Image scalarOut(format, s.w, s.h, 2 * s.extra);
            Image neonOut(format, s.w, s.h, 2 * s.extra + 2);
            {
                moxtest::ScalarOnly scalar;
                ASSERT_EQ(zamuFilterGaussian5x5(src.get(), scalarOut.get()), 0);
            }
            ASSERT_EQ(zamuFilterGaussian5x5(src.get(), neonOut.get()), 0);
            const std::string what = moxtest::shapeText(s.w, s.h, s.extra) + " format " + std::to_string(format);
            EXPECT_TRUE(scalarOut.samePixels(neonOut)) << what;
            ::testing::AssertionResult ok = format == kVIFormatGray      ? gaussianMatches<uint8_t>(src, neonOut)
                                            : format == kVIFormatGrayU16 ? gaussianMatches<uint16_t>(src, neonOut)
                                                                         : gaussianMatches<int16_t>(src, neonOut);
            EXPECT_TRUE(ok) << what;
            // In place: the vertical pass is finished before the first write.
            ASSERT_EQ(zamuFilterGaussian5x5(src.get(), src.get()), 0);
            // src now holds the result, so this has to stay after the oracle check, which needs
            // the original samples.
            EXPECT_TRUE(src.samePixels(neonOut)) << what << " in place";
        }
    }
}

TEST(Gaussian5x5, NamedPatterns) {
    Image dot(kVIFormatGray, 9, 9);
    dot.at<uint8_t>(4, 4) = 160;
    Image out(kVIFormatGray, 9, 9);
    ASSERT_EQ(zamuFilterGaussian5x5(dot.get(), out.get()), 0);
    // The vertical pass turns the 160 into 10, 40, 60, 40, 10 down column 4, and the values below
    // follow from those: 60 * 6 / 16 = 22 at the centre, 60 * 4 / 16 = 15 beside it, 40 * 4 / 16 =
    // 10 on the diagonal, and 10 / 16 = 0 at (6, 6).
    EXPECT_EQ(out.at<uint8_t>(4, 4), 22);
    EXPECT_EQ(out.at<uint8_t>(5, 4), 15);
    EXPECT_EQ(out.at<uint8_t>(4, 3), 15);
    EXPECT_EQ(out.at<uint8_t>(5, 5), 10);
    EXPECT_EQ(out.at<uint8_t>(6, 4), 3);
    EXPECT_EQ(out.at<uint8_t>(4, 2), 3);
    EXPECT_EQ(out.at<uint8_t>(6, 5), 2);
    EXPECT_EQ(out.at<uint8_t>(6, 6), 0);
    EXPECT_EQ(out.at<uint8_t>(0, 0), 0);

    Image small(kVIFormatGray, 5, 5);
    small.at<uint8_t>(2, 2) = 160;
    Image smallOut(kVIFormatGray, 5, 5);
    ASSERT_EQ(zamuFilterGaussian5x5(small.get(), smallOut.get()), 0);
    for (int32_t y = 0; y < 5; ++y) {
        for (int32_t x = 0; x < 5; ++x) {
            // In a 5x5 image only row 2 is filtered vertically and only column 2 horizontally. The
            // centre gets both passes, 160 to 60 to 22, and the other pixels copy zeros.
            EXPECT_EQ(smallOut.at<uint8_t>(x, y), (x == 2 && y == 2) ? 22 : 0) << x << "," << y;
        }
    }

    Image neg(kVIFormatGrayS16, 9, 9);
    neg.at<int16_t>(4, 4) = -1;
    Image negOut(kVIFormatGrayS16, 9, 9);
    ASSERT_EQ(zamuFilterGaussian5x5(neg.get(), negOut.get()), 0);
    for (int32_t y = 0; y < 9; ++y) {
        for (int32_t x = 0; x < 9; ++x) {
            // Weighted sums from -1 to -6 all floor to -1, so the sample spreads at full strength
            // over the 5x5 block. Rounding toward zero would erase it.
            const bool inBlock = std::abs(x - 4) <= 2 && std::abs(y - 4) <= 2;
            EXPECT_EQ(negOut.at<int16_t>(x, y), inBlock ? -1 : 0) << x << "," << y;
        }
    }

    // Neither size has an inner row or column, so the output must equal the input.
    for (const int32_t size : {2, 4}) {
        Image tiny(kVIFormatGrayU16, size, size);
        tiny.fillRandom(static_cast<uint32_t>(size));
        Image tinyOut(kVIFormatGrayU16, size, size);
        ASSERT_EQ(zamuFilterGaussian5x5(tiny.get(), tinyOut.get()), 0);
        EXPECT_TRUE(tiny.samePixels(tinyOut)) << size;
    }
    Image flat(kVIFormatGrayU16, 20, 20);
    for (int32_t y = 0; y < 20; ++y) {
        for (int32_t x = 0; x < 20; ++x) {
            // The weights add up to 16, so the sum is 1048560, beyond 16 bits. It must be held in
            // a wider type to come back as exactly 65535.
            flat.at<uint16_t>(x, y) = 65535;
        }
    }
    Image flatOut(kVIFormatGrayU16, 20, 20);
    ASSERT_EQ(zamuFilterGaussian5x5(flat.get(), flatOut.get()), 0);
    EXPECT_TRUE(flat.samePixels(flatOut));
}

TEST(Gaussian5x5, Refusals) {
    Image a(kVIFormatGray, 8, 8);
    Image b(kVIFormatGray, 8, 9);
    Image thin(kVIFormatGray, 1, 8);
    Image thinOut(kVIFormatGray, 1, 8);
    Image f(kVIFormatGrayFLOAT, 8, 8);
    Image fOut(kVIFormatGrayFLOAT, 8, 8);
    Image s16(kVIFormatGrayS16, 8, 8);
    VImage noPlanes{};
    noPlanes.format = 3;  // a code without a layout passes the record check without planes
    noPlanes.width = 8;
    noPlanes.height = 8;
    EXPECT_EQ(zamuFilterGaussian5x5(a.get(), b.get()), 3);
    EXPECT_EQ(zamuFilterGaussian5x5(a.get(), s16.get()), 3);
    // Using one record for both sides is not itself an error, as the filter may run in place, so
    // the -1 comes from the format.
    EXPECT_EQ(zamuFilterGaussian5x5(&noPlanes, &noPlanes), -1);
    EXPECT_EQ(zamuFilterGaussian5x5(thin.get(), thinOut.get()), -2);
    // Capture must start before the call and be read after it. The expected text has no line
    // break, and the comparison is exact.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zamuFilterGaussian5x5(f.get(), fOut.get()), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unsupported image format");
    // Changes a copy of the record, so a itself keeps its plane pointer and can serve as the
    // destination.
    VImage missing = a.view();
    missing.data[0] = nullptr;
    EXPECT_EQ(zamuFilterGaussian5x5(&missing, a.get()), 3);

    Image src(kVIFormatGray, 8, 8);
    src.fillRandom(4);
    Image out(kVIFormatGray, 8, 8);
    moxFilterFailAllocationAt(0);
    EXPECT_EQ(zamuFilterGaussian5x5(src.get(), out.get()), 5);
    moxFilterFailAllocationAt(-1);
    EXPECT_TRUE(out.samePixels(Image(kVIFormatGray, 8, 8)));
}

#ifdef MOX_TEST_HAVE_OPENCV
// OpenCV integer filtering, column pass then row pass with the same truncation, on the interior.
TEST(Gaussian5x5, InteriorAgreesWithOpenCvIntegerFiltering) {
    Image src(kVIFormatGrayS16, 77, 45, 4);
    src.fillRandom(90);
    Image out(kVIFormatGrayS16, 77, 45);
    ASSERT_EQ(zamuFilterGaussian5x5(src.get(), out.get()), 0);
    cv::Mat in(45, 77, CV_16SC1, src.get()->data[0], static_cast<size_t>(src.get()->stride[0]));
    cv::Mat wide;
    in.convertTo(wide, CV_32S);
    const cv::Mat k = (cv::Mat_<float>(5, 1) << 1, 4, 6, 4, 1);
    // One pass in double precision, where these sums are exact, followed by a floor of the
    // sixteenth. OpenCV applies the kernel without flipping it, which makes no difference for
    // symmetric weights.
    auto pass = [](const cv::Mat& m, const cv::Mat& kernel) {
        cv::Mat f;
        cv::Mat m64;
        m.convertTo(m64, CV_64F);
        cv::Mat k64;
        kernel.convertTo(k64, CV_64F);
        cv::filter2D(m64, f, CV_64F, k64, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        cv::Mat q(f.size(), CV_32S);
        for (int y = 0; y < f.rows; ++y) {
            for (int x = 0; x < f.cols; ++x) {
                q.at<int32_t>(y, x) = static_cast<int32_t>(std::floor(f.at<double>(y, x) / 16.0));
            }
        }
        return q;
    };
    // The column pass is floored before the row pass starts. Swapping the two passes, or flooring
    // once at the end, could change single values by one.
    const cv::Mat vertical = pass(wide, k);
    const cv::Mat both = pass(vertical, k.t());
    // The outer two rows and columns are skipped because OpenCV replicates samples there, while
    // the filter copies them.
    for (int y = 2; y < 45 - 2; ++y) {
        for (int x = 2; x < 77 - 2; ++x) {
            ASSERT_EQ(out.at<int16_t>(x, y), both.at<int32_t>(y, x)) << x << "," << y;
        }
    }
}
#endif  // MOX_TEST_HAVE_OPENCV

}  // namespace
