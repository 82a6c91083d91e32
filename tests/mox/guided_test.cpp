// Guided filter: row kernels against their direct formulas, the front end's rules, the pool
// against the caller's thread, and the single-thread float filter against a double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filters_test_util.h"
#include "mox/mox.h"
#include "mox/mox_filter_seams.h"
#include "mox/mox_guidedfilter.h"
#include "mox/mox_mtpool.h"

namespace {

using moxtest::Image;

// Mirrors an index into 0..n-1 without repeating the edge sample: with n = 24, -1 gives 1 and 24
// gives 22. The loop handles offsets longer than the image by bouncing until the index fits. n
// must be at least 2, because with n = 1 the indices 1 and -1 would swap forever.
int32_t reflect(int32_t i, int32_t n) {
    while (i < 0 || i >= n) {
        i = i < 0 ? -i : 2 * (n - 1) - i;
    }
    return i;
}

// Rows of the box means: above reflected without the edge, below with it.
int32_t boxRow(int32_t j, int32_t h) { return j < 0 ? -j : (j >= h ? 2 * h - 1 - j : j); }

// Direct sum over the (2r+1) x (2r+1) window around (x, y), recomputed in full for each pixel so
// that it shares nothing with a sliding-window kernel. With b null it sums the samples of a,
// otherwise the products a*b. Columns mirror through reflect and rows through boxRow, so the
// bottom border repeats the edge row (row 24 of 24 reads row 23) while the top does not (row -1
// reads row 1).
int64_t boxWindow(const Image& a, const Image* b, int32_t x, int32_t y, int32_t r) {
    const int32_t w = static_cast<int32_t>(a.get()->width);
    const int32_t h = static_cast<int32_t>(a.get()->height);
    int64_t s = 0;
    for (int32_t dy = -r; dy <= r; ++dy) {
        for (int32_t dx = -r; dx <= r; ++dx) {
            const int32_t xx = reflect(x + dx, w);
            const int32_t yy = boxRow(y + dy, h);
            s += static_cast<int64_t>(a.at<uint8_t>(xx, yy)) * (b != nullptr ? b->at<uint8_t>(xx, yy) : 1);
        }
    }
    return s;
}

// Turns a window sum into a mean scaled by 128, using the reciprocal 2^22 / n^2 truncated to an
// integer and a rounding shift by 15. For r = 1 the reciprocal is 466033, so a window of ones
// gives (9 * 466033 + 16384) >> 15 = 128. Product sums need the 64-bit type: 65025 * 2^22 is far
// beyond 32 bits.
int64_t boxMeanOf(int64_t s, int32_t r) {
    const int64_t n = 2 * r + 1;
    return (s * ((int64_t{1} << 22) / (n * n)) + 16384) >> 15;
}

// extra is padding added to the source rows only; the output images stay packed.
struct BoxShape {
    int32_t w, h, r, extra;
};
// Each shape is at least 32 wide and 24 high, since BoxMeanRefusals expects status 4 for a width
// of 31 or a height of 23. Widths 33, 47 and 100 are not multiples of 8 or 16, so they leave a
// remainder after whole vectors.
const BoxShape kBoxShapes[] = {{32, 24, 1, 0}, {33, 25, 2, 3}, {47, 30, 3, 0}, {64, 40, 5, 8}, {100, 26, 1, 1}};

// For each shape the kernels run once with the CPU features masked and once without, the two
// results are compared, and then one of them is compared with the direct sums.
TEST(GuidedRows, BoxMeansMatchDirectSumsOnBothPaths) {
    uint32_t seed = 1;
    for (const BoxShape& s : kBoxShapes) {
        Image src(kVIFormatGray, s.w, s.h, s.extra);
        src.fillRandom(seed++);
        Image src2(kVIFormatGray, s.w, s.h, s.extra);
        src2.fillRandom(seed++);
        const std::string what = moxtest::shapeText(s.w, s.h, s.extra) + " r " + std::to_string(s.r);
        Image meanScalar(kVIFormatGrayU16, s.w, s.h);
        Image meanNeon(kVIFormatGrayU16, s.w, s.h);
        Image prodScalar(kVIFormatGrayU32, s.w, s.h);
        Image prodNeon(kVIFormatGrayU32, s.w, s.h);
        {
            // The mask must go away before the unmasked calls below, hence the inner block.
            // Widening its scope would make both sets of results scalar and the comparison empty.
            moxtest::ScalarOnly scalar;
            ASSERT_EQ(moxGuidedFilterBoxMean(src.get(), meanScalar.get(), s.r, 0, s.h), 0) << what;
            ASSERT_EQ(moxGuidedBoxSumProduct(src.get(), src2.get(), prodScalar.get(), s.r, 0, s.h), 0) << what;
        }
        ASSERT_EQ(moxGuidedFilterBoxMean(src.get(), meanNeon.get(), s.r, 0, s.h), 0) << what;
        ASSERT_EQ(moxGuidedBoxSumProduct(src.get(), src2.get(), prodNeon.get(), s.r, 0, s.h), 0) << what;
        // The loops below check only the unmasked results against the formula; these two
        // comparisons carry that check over to the scalar results.
        EXPECT_TRUE(meanScalar.samePixels(meanNeon)) << what;
        EXPECT_TRUE(prodScalar.samePixels(prodNeon)) << what;
        for (int32_t y = 0; y < s.h; ++y) {
            for (int32_t x = 0; x < s.w; ++x) {
                ASSERT_EQ(meanNeon.at<uint16_t>(x, y), boxMeanOf(boxWindow(src, nullptr, x, y, s.r), s.r))
                    << what << " at " << x << "," << y;
                ASSERT_EQ(prodNeon.at<uint32_t>(x, y), boxMeanOf(boxWindow(src, &src2, x, y, s.r), s.r))
                    << what << " at " << x << "," << y;
            }
        }
        // A band primes its own window: the same rows as the whole-image call.
        Image band(kVIFormatGrayU16, s.w, s.h);
        // Starting a third of the way down puts real image rows above the band, so its first
        // window has to be built from rows before b0 and not from mirrored ones.
        const int32_t b0 = s.h / 3;
        const int32_t b1 = s.h;
        // BoxMeanRefusals expects a refusal for a band of 3 rows at r = 1, which is exactly 2r +
        // 1, so a band has to be taller than that. Every listed shape passes: 24 rows at r = 1
        // leave 16 > 3, and 40 rows at r = 5 leave 27 > 11.
        if (b1 - b0 > 2 * s.r + 1) {
            ASSERT_EQ(moxGuidedFilterBoxMean(src.get(), band.get(), s.r, b0, b1), 0) << what;
            for (int32_t y = b0; y < b1; ++y) {
                ASSERT_EQ(std::memcmp(band.row(0, y), meanNeon.row(0, y), band.rowBytes(0)), 0) << what << " row " << y;
            }
        }
    }
}

// Pins down the loss from the truncated reciprocal. For r = 1, 9 * 466033 is 7 short of 2^22, so a
// constant window of value v comes out as 128*v - 7*v/32768, rounded. The result stays exact until
// 7*v passes 16384, that is up to v = 2340.
TEST(GuidedRows, ConstantImagesAndTruncatedReciprocal) {
    for (const int c : {0, 1, 48, 49, 200, 255}) {
        Image src(kVIFormatGray, 32, 24);
        src.fill(static_cast<uint8_t>(c));
        Image mean(kVIFormatGrayU16, 32, 24);
        Image prod(kVIFormatGrayU32, 32, 24);
        ASSERT_EQ(moxGuidedFilterBoxMean(src.get(), mean.get(), 1, 0, 24), 0);
        ASSERT_EQ(moxGuidedBoxSumProduct(src.get(), src.get(), prod.get(), 1, 0, 24), 0);
        EXPECT_EQ(mean.at<uint16_t>(7, 9), 128 * c) << c;
        // For products v is c*c: 48 * 48 = 2304 is still exact, while 49 * 49 = 2401 gives 7 *
        // 2401 = 16807 > 16384 and lands one below 128 * 2401.
        if (c <= 48) {
            EXPECT_EQ(prod.at<uint32_t>(7, 9), static_cast<uint32_t>(128 * c * c)) << c;
        } else {
            EXPECT_LT(prod.at<uint32_t>(7, 9), static_cast<uint32_t>(128 * c * c)) << c;
        }
        if (c == 255) {
            // 128 * 65025 = 8323200, and the shortfall 7 * 65025 / 32768 is about 13.9, which
            // after rounding takes off 14. The corner pixel shows that mirrored borders give the
            // same sum as the interior on a constant image.
            EXPECT_EQ(prod.at<uint32_t>(0, 23), 8323186u);
        }
    }
}

TEST(GuidedRows, BoxMeanRefusals) {
    Image g(kVIFormatGray, 32, 24);
    Image u16(kVIFormatGrayU16, 32, 24);
    Image u32(kVIFormatGrayU32, 32, 24);
    Image narrow(kVIFormatGray, 31, 24);
    Image narrowMean(kVIFormatGrayU16, 31, 24);
    Image shortImg(kVIFormatGray, 32, 23);
    Image shortMean(kVIFormatGrayU16, 32, 23);
    Image s16(kVIFormatGrayS16, 32, 24);
    // Three rows at radius 1 are only 2r + 1, too few for a band.
    EXPECT_EQ(moxGuidedFilterBoxMean(g.get(), u16.get(), 1, 0, 3), 4);
    EXPECT_EQ(moxGuidedFilterBoxMean(narrow.get(), narrowMean.get(), 1, 0, 24), 4);
    EXPECT_EQ(moxGuidedFilterBoxMean(shortImg.get(), shortMean.get(), 1, 0, 23), 4);
    EXPECT_EQ(moxGuidedFilterBoxMean(g.get(), s16.get(), 1, 0, 24), 4);
    EXPECT_EQ(moxGuidedBoxSumProduct(g.get(), g.get(), u32.get(), 1, 0, 3), 4);
    // The product kernel reports a wrong output format or differing input sizes with 3, whereas
    // the mean kernel above answers a wrong output format with 4. Callers see these numbers, so
    // the two must not be merged.
    EXPECT_EQ(moxGuidedBoxSumProduct(g.get(), g.get(), u16.get(), 1, 0, 24), 3);
    EXPECT_EQ(moxGuidedBoxSumProduct(g.get(), shortImg.get(), u32.get(), 1, 0, 24), 3);
    // Index 0 makes the first allocation of the next call fail. It is set again before the second
    // call so that this call's first allocation fails too.
    moxFilterFailAllocationAt(0);
    EXPECT_EQ(moxGuidedFilterBoxMean(g.get(), u16.get(), 1, 0, 24), 5);
    moxFilterFailAllocationAt(0);
    // The product kernel prints a message when its allocation fails. Capturing it keeps the test
    // log quiet and lets the text be checked below.
    testing::internal::CaptureStdout();
    EXPECT_EQ(moxGuidedBoxSumProduct(g.get(), g.get(), u32.get(), 1, 0, 24), 5);
    const std::string out = testing::internal::GetCapturedStdout();
    // Clears the injected failure before the checks, so that it cannot reach allocations made by
    // later tests in the same process.
    moxFilterFailAllocationAt(-1);
    EXPECT_NE(out.find("ptr="), std::string::npos) << out;
    EXPECT_NE(out.find("ret=5"), std::string::npos) << out;
    // A new Image is zero-filled, so this shows that none of the refused or failed calls that were
    // given u16 wrote to it.
    EXPECT_TRUE(u16.samePixels(Image(kVIFormatGrayU16, 32, 24)));
}

// The coefficient formulas in single precision, as written: a = cov*2048 / (128*eps' + var).
void coefficientsOracle(int mI, int mP, int64_t cII, int64_t cIp, float eps, int16_t* aOut, int16_t* bOut) {
    // Both means carry a factor of 128, so their product carries 128 * 128. The rounded shift by 7
    // brings it back to the factor of 128 that the correlations have, and only then can they be
    // subtracted.
    const int64_t var = cII - ((int64_t{mI} * mI + 64) >> 7);
    const int64_t cov = cIp - ((int64_t{mI} * mP + 64) >> 7);
    float den = 128.f * eps + static_cast<float>(var);
    // The floor of 1 covers a zero or negative eps and a variance pushed below zero by rounding.
    // Written as a negated comparison, it also catches a NaN.
    if (!(den >= 1.f)) {
        den = 1.f;
    }
    // Here a is scaled by 2048, so 2048 means a slope of 1, and below b is scaled by 16. The tests
    // compare with exact equality, so the float type and the order of these operations have to
    // stay as they are; computing in double could change the last unit.
    const float a = static_cast<float>(cov) * 2048.f / den;
    const float b = (static_cast<float>(mP) * 2048.f - a * static_cast<float>(mI)) / 16384.f;
    // Limits the value before the cast, since converting an out-of-range float to int16_t is
    // undefined. The callers add 0.5 and the value is then cut toward zero, so 2.6 becomes 3 but
    // -2.0 becomes -1; a kernel has to share this handling of negative values.
    auto sat = [](float v) {
        v = std::trunc(v);
        return static_cast<int16_t>(v < -32768.f ? -32768.f : (v > 32767.f ? 32767.f : v));
    };
    *aOut = sat(a + 0.5f);
    *bOut = sat(b + 0.5f);
}

TEST(GuidedRows, CoefficientsMatchTheFormulaOnBothPaths) {
    // 37 is four groups of 8 plus 5, so the end of each row has to be handled apart from whole
    // vectors.
    const int32_t w = 37;
    const int32_t h = 6;
    std::mt19937 rng(5);
    Image mI(kVIFormatGrayU16, w, h);
    Image mP(kVIFormatGrayU16, w, h);
    Image cII(kVIFormatGrayU32, w, h);
    Image cIP(kVIFormatGrayU32, w, h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // 32640 is 128 * 255, the largest mean an 8-bit image can give, so the draw covers the
            // full range of real inputs.
            const int i = static_cast<int>(rng() % 32641);
            const int p = static_cast<int>(rng() % 32641);
            mI.at<uint16_t>(x, y) = static_cast<uint16_t>(i);
            mP.at<uint16_t>(x, y) = static_cast<uint16_t>(p);
            // Correlations near the products of the means, with a spread that gives any sign.
            const int64_t ii = (int64_t{i} * i) / 128 + static_cast<int64_t>(rng() % 20000) - (y == 0 ? 30000 : 0);
            // ip may lie up to 20000 on either side of the product of the means, giving
            // covariances of both signs. In row 0 the line above also lowers the guide's own
            // correlation by 10001 to 30000, which makes the variance zero or negative and
            // exercises the floor on the denominator.
            const int64_t ip = (int64_t{i} * p) / 128 + static_cast<int64_t>(rng() % 40000) - 20000;
            // The correlations are stored unsigned, so a negative value would wrap to a huge one;
            // it is cut to 0 first.
            cII.at<uint32_t>(x, y) = static_cast<uint32_t>(std::max<int64_t>(0, ii));
            cIP.at<uint32_t>(x, y) = static_cast<uint32_t>(std::max<int64_t>(0, ip));
        }
    }
    // 3251.25 is 0.05 * 65025, an eps of 0.05 brought to squared 8-bit levels. It adds 416160 to
    // the denominator and so outweighs small variances, whereas 0 and 1e-3 leave the variance
    // nearly alone and -5 takes 640 off it.
    for (const float eps : {3251.25f, 0.f, -5.f, 1e-3f}) {
        for (const int variant : {0, 1}) {
            Image aS(kVIFormatGrayS16, w, h);
            Image bS(kVIFormatGrayS16, w, h);
            Image aN(kVIFormatGrayS16, w, h);
            Image bN(kVIFormatGrayS16, w, h);
            {
                moxtest::ScalarOnly scalar;
                moxGuidedCovariance(mI.get(), cII.get(), mP.get(), cIP.get(), aS.get(), bS.get(), w, variant, 0, h, eps);
            }
            moxGuidedCovariance(mI.get(), cII.get(), mP.get(), cIP.get(), aN.get(), bN.get(), w, variant, 0, h, eps);
            EXPECT_TRUE(aS.samePixels(aN)) << eps << " variant " << variant;
            EXPECT_TRUE(bS.samePixels(bN)) << eps << " variant " << variant;
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    // Variant 1 filters the guide by itself: the guide's mean and correlation
                    // replace the input's, so covariance equals variance. The mP and cIP images
                    // still hold unrelated values, so a kernel that read them here would miss the
                    // expected result.
                    const int p = variant == 1 ? mI.at<uint16_t>(x, y) : mP.at<uint16_t>(x, y);
                    const int64_t ip = variant == 1 ? cII.at<uint32_t>(x, y) : cIP.at<uint32_t>(x, y);
                    int16_t a;
                    int16_t b;
                    coefficientsOracle(mI.at<uint16_t>(x, y), p, cII.at<uint32_t>(x, y), ip, eps, &a, &b);
                    ASSERT_EQ(aN.at<int16_t>(x, y), a) << "eps " << eps << " at " << x << "," << y;
                    ASSERT_EQ(bN.at<int16_t>(x, y), b) << "eps " << eps << " at " << x << "," << y;
                }
            }
        }
    }
    // A flat region: no variance, no covariance, so a = 0 and b = 16 x the mean (x128 / 8).
    Image flatI(kVIFormatGrayU16, 8, 1);
    Image flatII(kVIFormatGrayU32, 8, 1);
    Image a(kVIFormatGrayS16, 8, 1);
    Image b(kVIFormatGrayS16, 8, 1);
    for (int32_t x = 0; x < 8; ++x) {
        flatI.at<uint16_t>(x, 0) = 128 * 100;
        flatII.at<uint32_t>(x, 0) = 128 * 100 * 100;
    }
    // The variance is 1280000 - ((12800 * 12800 + 64) >> 7) = 0 and eps is 0, so only the floor of
    // 1 keeps the formula from computing 0 / 0. b is then 12800 * 2048 / 16384 = 1600.
    moxGuidedCovariance(flatI.get(), flatII.get(), flatI.get(), flatII.get(), a.get(), b.get(), 8, 0, 0, 1, 0.f);
    EXPECT_EQ(a.at<int16_t>(3, 0), 0);
    EXPECT_EQ(b.at<int16_t>(3, 0), 1600);
}

TEST(GuidedRows, OutputRuleAndDither) {
    const int32_t w = 37;
    std::vector<int16_t> a(w);
    std::vector<int16_t> b(w);
    std::vector<uint8_t> guide(w);
    std::vector<uint8_t> out(w);
    std::mt19937 rng(6);
    for (int32_t x = 0; x < w; ++x) {
        guide[x] = static_cast<uint8_t>(rng());
    }
    struct Case {
        int16_t a, b;
        const char* what;
    };
    // With a scaled by 2048 and b by 16, {2048, 0} returns the guide and {0, 1600} returns 100.
    // {-2048, 0} gives minus the guide and is cut to 0. {4096, 2000} gives 2 * guide + 125, which
    // passes 255 from a guide value of 66 upward.
    const Case cases[] = {{2048, 0, "identity"}, {0, 1600, "constant 100"}, {-2048, 0, "negative"},
                          {4096, 2000, "above 255"}};
    for (const Case& c : cases) {
        moxtest::forBothPaths([&](bool neon) {
            std::fill(a.begin(), a.end(), c.a);
            std::fill(b.begin(), b.end(), c.b);
            moxGuidedApplyRow(a.data(), b.data(), guide.data(), out.data(), w, 3, 0);
            for (int32_t x = 0; x < w; ++x) {
                // b * 2048 and a * guide * 16 both carry a factor of 32768, so they can be added
                // directly; 16384 is the half that makes the shift by 15 round to nearest.
                const int64_t v = (int64_t{c.b} * 2048 + int64_t{c.a} * guide[x] * 16 + 16384) >> 15;
                ASSERT_EQ(out[x], std::max<int64_t>(0, std::min<int64_t>(255, v))) << c.what << " neon " << neon;
            }
        });
    }
    // With dither, half a grey level rounds up exactly where the table byte is 64 or more.
    const uint8_t* table = moxGuidedDitherTable();
    for (const int32_t y : {0, 5, 700}) {
        moxtest::forBothPaths([&](bool neon) {
            std::fill(a.begin(), a.end(), 0);
            // 8 is half a level in b's scale: 8 * 2048 = 16384. Dithering adds 256 times the table
            // byte in place of the fixed 16384, so a byte of 64 reaches exactly 32768 and gives 1,
            // while 63 stops at 32512 and gives 0.
            std::fill(b.begin(), b.end(), 8);
            moxGuidedApplyRow(a.data(), b.data(), guide.data(), out.data(), w, y, 1);
            // Each row starts in the table where the previous one ended. Taking the remainder by
            // 2^21 - w, not by 2^21, keeps offset + x inside the 2^21 entries for the whole row.
            // Row 700 starts at 25900, so none of the rows tried here wraps.
            const int32_t offset = (y * w) % ((1 << 21) - w);
            for (int32_t x = 0; x < w; ++x) {
                ASSERT_EQ(out[x], table[offset + x] >= 64 ? 1 : 0) << "row " << y << " x " << x << " neon " << neon;
            }
        });
    }
}

TEST(GuidedRows, DitherTableStatistics) {
    const uint8_t* t = moxGuidedDitherTable();
    std::vector<int64_t> counts(128);
    double neighbour = 0;
    for (int32_t i = 0; i < kMoxGuidedDitherTableSize; ++i) {
        // This must come before the increment below: a byte of 128 or more would index past the
        // end of counts.
        ASSERT_LT(t[i], 128) << i;
        ++counts[t[i]];
        if (i > 0) {
            // 63.5 is the mean of 0..127, so the sum collects products of deviations between
            // adjacent entries.
            neighbour += (t[i] - 63.5) * (t[i - 1] - 63.5);
        }
    }
    for (int v = 0; v < 128; ++v) {
        // An even spread of 2^21 entries over 128 values is 16384 each; the limits allow roughly 1
        // to 2 percent either way.
        EXPECT_GE(counts[v], 16200) << v;
        EXPECT_LE(counts[v], 16700) << v;
    }
    // No visible structure: neighbours uncorrelated, and every 1/64 of the table evenly spread.
    const double variance = (128.0 * 128.0 - 1) / 12.0;
    // The mean product divided by the variance, 1365.25 for evenly spread 0..127, is the
    // correlation between neighbours, so 0.01 is a limit on a ratio from -1 to 1.
    EXPECT_LT(std::fabs(neighbour / kMoxGuidedDitherTableSize / variance), 0.01);
    for (int part = 0; part < 64; ++part) {
        double mean = 0;
        for (int32_t i = part * (1 << 15); i < (part + 1) * (1 << 15); ++i) {
            mean += t[i];
        }
        // The mean of 32768 independent values with a deviation near 37 varies by about 0.2, so a
        // tolerance of 1 only trips on a real local bias.
        EXPECT_NEAR(mean / (1 << 15), 63.5, 1.0) << part;
    }
    EXPECT_EQ(moxGuidedDitherTable(), t) << "one table per process";
}

// The x4 kernel by its two passes written out: buffers including the 2 border columns, and output.
TEST(GuidedRows, UpScaleX4MatchesItsPasses) {
    // Small coefficient images of 9 x 5, so the upscaled guide and output are 36 x 20.
    const int32_t sw = 9;
    const int32_t sh = 5;
    const int32_t W = 4 * sw;
    Image meanA(kVIFormatGrayS16, sw, sh);
    Image meanB(kVIFormatGrayS16, sw, sh);
    std::mt19937 rng(8);
    for (int32_t y = 0; y < sh; ++y) {
        for (int32_t x = 0; x < sw; ++x) {
            meanA.at<int16_t>(x, y) = static_cast<int16_t>(static_cast<int32_t>(rng() % 4096) - 1024);
            meanB.at<int16_t>(x, y) = static_cast<int16_t>(static_cast<int32_t>(rng() % 4096) - 2048);
        }
    }
    Image guide(kVIFormatGray, W, 4 * sh);
    guide.fillRandom(9);
    // Divides by 8 with halves rounded up, as (v + 4) >> 3 would, then limits to 16 bits: 12 gives
    // 2 and -4 gives 0.
    auto R = [](int32_t v) { return std::max(-32768, std::min(32767, (v >> 3) + ((v >> 2) & 1))); };
    // Blends coefficient columns j - 1 and j for output column X, where X runs from -2 to W + 1. X
    // = 2 gives j = 1, q = 0 and weights 7 and 1 on columns 0 and 1. At the borders both indices
    // are held to the same column, and as the weights sum to 8 the result is that sample
    // unchanged.
    auto horizontal = [&](const Image& m, int32_t row, int32_t X) {
        const int32_t j = (X + 2) / 4;
        const int32_t q = (X + 2) % 4;
        const int32_t l = m.at<int16_t>(std::max(0, j - 1), row);
        const int32_t r = m.at<int16_t>(std::min(sw - 1, j), row);
        const int32_t wl[4] = {7, 5, 3, 1};
        return R(wl[q] * l + (8 - wl[q]) * r);
    };
    for (const int dither : {0, 1}) {
        // The first, a middle and the last coefficient row: the outer two lack a neighbour on one
        // side.
        for (const int32_t y : {0, 2, sh - 1}) {
            moxtest::forBothPaths([&](bool neon) {
                // Buffers with 2 spare samples at each end of every row.
                std::vector<int16_t> memA((W + 4) * 4, 0x5555);
                // The fill value makes a buffer sample the kernel leaves unwritten show up as a
                // mismatch, including the spare columns.
                std::vector<int16_t> memB((W + 4) * 4, 0x5555);
                VImage bufA{};
                bufA.format = kVIFormatGrayS16;
                bufA.width = W;
                bufA.height = 4;
                bufA.stride[0] = (W + 4) * 2;
                // Width covers only the W output columns while the stride covers W + 4. Starting 2
                // samples in lets the kernel write at X = -2 and at X = W + 1 without leaving the
                // row.
                bufA.data[0] = reinterpret_cast<uint8_t*>(memA.data() + 2);
                // Copying the header keeps format, size and stride equal; the data pointer has to
                // be replaced, or both coefficients would be written to memA.
                VImage bufB = bufA;
                bufB.data[0] = reinterpret_cast<uint8_t*>(memB.data() + 2);
                Image out(kVIFormatGray, W, 4 * sh);
                moxGuidedUpScaleApply(meanA.get(), meanB.get(), &bufA, &bufB, guide.get()->data[0], out.get()->data[0],
                                      sh, sw, W, guide.get()->stride[0], out.get()->stride[0], dither, y, y + 1);
                // Missing neighbour rows are replaced by the row itself, so at y = 0 the weights 3
                // and 5 both fall on row 0.
                const int32_t yp = std::max(0, y - 1);
                const int32_t yn = std::min(sh - 1, y + 1);
                for (int k = 0; k < 4; ++k) {
                    for (int32_t X = -2; X < W + 2; ++X) {
                        int32_t want[2];
                        const Image* means[2] = {&meanA, &meanB};
                        for (int c = 0; c < 2; ++c) {
                            const int32_t hp = horizontal(*means[c], yp, X);
                            const int32_t hc = horizontal(*means[c], y, X);
                            const int32_t hn = horizontal(*means[c], yn, X);
                            // One coefficient row yields four output rows. The upper two lean on
                            // the previous row and the lower two on the next, again with weights
                            // that sum to 8. The horizontal results are already rounded, so
                            // swapping the two passes could change the last unit.
                            const int32_t v[4] = {3 * hp + 5 * hc, hp + 7 * hc, 7 * hc + hn, 5 * hc + 3 * hn};
                            want[c] = R(v[k]);
                        }
                        ASSERT_EQ(memA[k * (W + 4) + 2 + X], want[0]) << "k " << k << " X " << X << " neon " << neon;
                        ASSERT_EQ(memB[k * (W + 4) + 2 + X], want[1]) << "k " << k << " X " << X << " neon " << neon;
                        // The two spare columns on each side exist only in the coefficient
                        // buffers; the output has no such pixels.
                        if (X >= 0 && X < W) {
                            const int32_t oy = 4 * y + k;
                            // The table offset follows the output row 4 * y + k, not the
                            // coefficient row, so the dither pattern does not repeat within a
                            // group of four rows.
                            const int32_t t = dither ? 256 * moxGuidedDitherTable()[(oy * W) % ((1 << 21) - W) + X] : 16384;
                            const int64_t q = (int64_t{want[1]} * 2048 + int64_t{want[0]} * guide.at<uint8_t>(X, oy) * 16 + t) >> 15;
                            ASSERT_EQ(out.at<uint8_t>(X, oy), std::max<int64_t>(0, std::min<int64_t>(255, q)))
                                << "k " << k << " X " << X;
                        }
                    }
                }
            });
        }
    }
}

// ---- The filter ----

struct FilterCase {
    // Each case has a radius of at least 2 x scale, as the front end requires, and a sub-sampled
    // size of 64 x 48, above the box means' lower limits.
    int32_t w, h, radius, scale;
    const char* path;
};

// The x4 path, the scale-2 path and the general path (odd size; scale 3).
const FilterCase kFilterCases[] = {
    {256, 192, 12, 4, "x4"}, {128, 96, 5, 2, "scale 2"}, {129, 97, 5, 2, "general, odd"}, {192, 144, 9, 3, "general, scale 3"}};

// Fills an image with slow waves, a step of 60 right of the middle and noise of -10 to 10, so
// there are flat parts, an edge and texture. The seed sets both the wave's frequency and the
// noise, so equal seeds and sizes give equal images. Values stay within 40 to 220, so the limits
// to 0 and 255 do not flatten anything.
void smoothScene(Image& img, uint32_t seed) {
    std::mt19937 rng(seed);
    const int32_t w = static_cast<int32_t>(img.get()->width);
    const int32_t h = static_cast<int32_t>(img.get()->height);
    const double fx = 0.05 + (rng() % 100) / 2000.0;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const double edge = x > w / 2 ? 60 : 0;
            const double v = 100 + 50 * std::sin(fx * x) * std::cos(0.07 * y) + edge + static_cast<double>(rng() % 21) - 10;
            img.at<uint8_t>(x, y) = static_cast<uint8_t>(std::max(0.0, std::min(255.0, v)));
        }
    }
}

TEST(GuidedFilter, PoolGivesTheSameBytesAsTheCallersThread) {
    uint32_t seed = 20;
    for (const FilterCase& c : kFilterCases) {
        Image guide(kVIFormatGray, c.w, c.h, 5);
        // Guide, input and output have paddings of 5, 3 and 0, so using one image's stride for
        // another would change the result.
        Image input(kVIFormatGray, c.w, c.h, 3);
        smoothScene(guide, seed++);
        smoothScene(input, seed++);
        // Mode 1, the single-thread float filter, is left out here. Modes 0 and 2 each run with
        // and without bit 8.
        for (const int32_t mode : {0, 0x100, 2, 0x102}) {
            Image direct(kVIFormatGray, c.w, c.h);
            ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), input.get(), direct.get(), c.radius, c.scale, mode, nullptr,
                                         0.05f),
                      0)
                << c.path << " mode " << mode;
            {
                moxtest::ScalarOnly scalar;
                Image scalarOut(kVIFormatGray, c.w, c.h);
                ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), input.get(), scalarOut.get(), c.radius, c.scale, mode,
                                             nullptr, 0.05f),
                          0);
                EXPECT_TRUE(direct.samePixels(scalarOut)) << c.path << " mode " << mode << " scalar path";
            }
            // One thread still goes through the pool's code path. Comparing each count with the
            // direct result also shows that how the work is split does not affect the bytes.
            for (const uint32_t threads : {1u, 2u, 8u}) {
                MultiThreadPool pool(threads, nullptr, 0, "gf_test", 0, 0, 200);
                Image pooled(kVIFormatGray, c.w, c.h);
                ASSERT_EQ(zamuGuidedfilterV1(&pool, guide.get(), input.get(), pooled.get(), c.radius, c.scale, mode,
                                             nullptr, 0.05f),
                          0)
                    << c.path << " threads " << threads;
                EXPECT_TRUE(direct.samePixels(pooled)) << c.path << " mode " << mode << " threads " << threads;
            }
        }
    }
}

TEST(GuidedFilter, FlatAndSelfGuidedProperties) {
    for (const FilterCase& c : kFilterCases) {
        // A constant guide and input come back unchanged.
        Image flat(kVIFormatGray, c.w, c.h);
        // With no variance and no covariance a is 0 and b is the constant itself, so scaling, box
        // means and upscaling must all bring back 137 exactly.
        flat.fill(137);
        Image out(kVIFormatGray, c.w, c.h);
        ASSERT_EQ(zamuGuidedfilterV1(nullptr, flat.get(), flat.get(), out.get(), c.radius, c.scale, 0, nullptr, 0.05f), 0);
        EXPECT_TRUE(out.samePixels(flat)) << c.path;

        // Variant 1 never reads the input plane.
        Image guide(kVIFormatGray, c.w, c.h);
        smoothScene(guide, 77);
        Image noise(kVIFormatGray, c.w, c.h);
        noise.fillRandom(78);
        Image selfA(kVIFormatGray, c.w, c.h);
        Image selfB(kVIFormatGray, c.w, c.h);
        // Two very different inputs with the same guide in mode 2: equal outputs mean that the
        // input's samples play no part.
        ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), flat.get(), selfA.get(), c.radius, c.scale, 2, nullptr, 0.05f), 0);
        ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), noise.get(), selfB.get(), c.radius, c.scale, 2, nullptr, 0.05f), 0);
        EXPECT_TRUE(selfA.samePixels(selfB)) << c.path;

        // Guided by itself with a tiny eps the filter keeps the image (a near 1, b near 0);
        // with a large eps it flattens it towards local means.
        Image keep(kVIFormatGray, c.w, c.h);
        // 1e-6 * 65025 is about 0.07 squared levels, tiny next to the scene's noise.
        ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), guide.get(), keep.get(), c.radius, c.scale, 0, nullptr, 1e-6f), 0);
        Image smooth(kVIFormatGray, c.w, c.h);
        // 10 * 65025 = 650250 is about 40 times the largest variance 8-bit samples can have (127.5
        // squared, about 16256), so a is close to 0 and the output close to a local mean.
        ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), guide.get(), smooth.get(), c.radius, c.scale, 0, nullptr, 10.f), 0);
        double keepErr = 0;
        double smoothVar = 0;
        double guideVar = 0;
        int64_t count = 0;
        for (int32_t y = 1; y + 1 < c.h; ++y) {
            for (int32_t x = 1; x + 1 < c.w; ++x) {
                keepErr += std::abs(keep.at<uint8_t>(x, y) - guide.at<uint8_t>(x, y));
                // The squared step between horizontal neighbours measures roughness. Starting x at
                // 1 keeps x - 1 inside the row, and the outermost pixels are left out of all three
                // sums.
                smoothVar += std::pow(smooth.at<uint8_t>(x, y) - smooth.at<uint8_t>(x - 1, y), 2);
                guideVar += std::pow(guide.at<uint8_t>(x, y) - guide.at<uint8_t>(x - 1, y), 2);
                ++count;
            }
        }
        EXPECT_LT(keepErr / count, 1.5) << c.path;
        EXPECT_LT(smoothVar, guideVar * 0.5) << c.path;
    }
}

TEST(GuidedFilter, FrontEndRules) {
    Image guide(kVIFormatGray, 128, 96);
    smoothScene(guide, 30);
    Image input(kVIFormatGray, 128, 96);
    smoothScene(input, 31);
    const Image zero(kVIFormatGray, 128, 96);

    Image out(kVIFormatGray, 128, 96);
    testing::internal::CaptureStdout();
    // A scale of 1 is turned away with -1 and a printed message, unlike the positive status codes
    // below, and the output stays as it was.
    EXPECT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), input.get(), out.get(), 5, 1, 0, nullptr, 0.05f), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "scale must big than 1 \n");
    EXPECT_TRUE(out.samePixels(zero));

    struct Case {
        int32_t h, radius, scale, mode;
        int want;
        bool copied;
        const char* what;
    };
    // All four return 3, but what happens to the output differs: a size or radius that cannot be
    // filtered leaves a copy of the input there, whereas a mode that is turned away leaves it
    // untouched. For the second case the limit is 2 * 2 = 4, and the radius is 3.
    const Case cases[] = {
        {56, 5, 8, 0, 3, true, "H / scale = 7"},
        {96, 3, 2, 0, 3, true, "radius below 2 x scale"},
        {96, 5, 2, 0x104, 3, false, "mode 0x104"},
        {96, 5, 2, 3, 3, false, "mode 3 needs a sub-sampled input"},
    };
    for (const Case& c : cases) {
        Image g(kVIFormatGray, 128, c.h);
        smoothScene(g, 32);
        Image in(kVIFormatGray, 128, c.h);
        smoothScene(in, 33);
        Image o(kVIFormatGray, 128, c.h);
        EXPECT_EQ(zamuGuidedfilterV1(nullptr, g.get(), in.get(), o.get(), c.radius, c.scale, c.mode, nullptr, 0.05f), c.want)
            << c.what;
        EXPECT_TRUE(c.copied ? o.samePixels(in) : o.samePixels(Image(kVIFormatGray, 128, c.h))) << c.what;
    }
    // 3 / 4 gives a sub-sampled width of 0. The height (96 / 4 = 24) and the radius (20 against 8)
    // are within the rules, so the width alone triggers the copy.
    Image wide(kVIFormatGray, 3, 96);
    Image wideIn(kVIFormatGray, 3, 96);
    // A nonzero fill lets a copy be told apart from an output that was never written.
    wideIn.fill(9);
    Image wideOut(kVIFormatGray, 3, 96);
    EXPECT_EQ(zamuGuidedfilterV1(nullptr, wide.get(), wideIn.get(), wideOut.get(), 20, 4, 0, nullptr, 0.05f), 3);
    EXPECT_TRUE(wideOut.samePixels(wideIn)) << "W < scale copies";

    // An input one row shorter than the guide, and below an input of another format, are both
    // refused with 3.
    Image small(kVIFormatGray, 128, 95);
    EXPECT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), small.get(), out.get(), 5, 2, 0, nullptr, 0.05f), 3);
    Image s16(kVIFormatGrayS16, 128, 96);
    EXPECT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), s16.get(), out.get(), 5, 2, 0, nullptr, 0.05f), 3);

    // Float samples are refused instead of being read as bytes.
    Image f(kVIFormatGrayFLOAT, 128, 96);
    Image fIn(kVIFormatGrayFLOAT, 128, 96);
    Image fOut(kVIFormatGrayFLOAT, 128, 96);
    EXPECT_EQ(zamuGuidedfilterV1(nullptr, f.get(), fIn.get(), fOut.get(), 5, 2, 0, nullptr, 0.05f), 4);
    // Covers every refused call above that was given out: scale 1, the size mismatch and the
    // format mismatch.
    EXPECT_TRUE(out.samePixels(zero));

    // Bit 8 has no effect on the single-thread filter.
    Image m1(kVIFormatGray, 128, 96);
    Image m101(kVIFormatGray, 128, 96);
    ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), input.get(), m1.get(), 5, 2, 1, nullptr, 0.05f), 0);
    ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), input.get(), m101.get(), 5, 2, 0x101, nullptr, 0.05f), 0);
    EXPECT_TRUE(m1.samePixels(m101));
    // radius 5 / scale 2 and radius 12 / scale 4 both use a 3x3 box: on a 4x-sized copy
    // nothing distinguishes them but the sub-sampling.
    Image m0(kVIFormatGray, 128, 96);
    ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), input.get(), m0.get(), 5, 2, 0, nullptr, 0.05f), 0);
    // Guards against a call that reports success but leaves the output blank.
    EXPECT_FALSE(m0.samePixels(zero));
}

// Sizes below the row operations' limits are reported with their status, and nothing is written.
TEST(GuidedFilter, RowOperationFailuresAreReturned) {
    struct Case {
        int32_t size, radius, scale;
        int want;
        const char* what;
    };
    // Both radii equal 2 x scale and both sub-sampled heights exceed the 7 that the front end
    // rejects, so the calls get past its rules and stop in a later step. 60 / 4 = 15 fails in the
    // sub-sampling, while 100 / 4 = 25 passes it and then falls below the 32 columns the box means
    // need.
    const Case cases[] = {
        {60, 8, 4, 3, "sub-sampled width 15 refused by the sub-sampling"},
        {100, 8, 4, 4, "sub-sampled width 25 refused by the box means"},
    };
    for (const Case& c : cases) {
        Image guide(kVIFormatGray, c.size, c.size);
        smoothScene(guide, 40);
        Image out(kVIFormatGray, c.size, c.size);
        EXPECT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), guide.get(), out.get(), c.radius, c.scale, 0, nullptr, 0.05f),
                  c.want)
            << c.what;
        // Unlike the front end's size and radius rules, these failures do not copy the input to
        // the output.
        EXPECT_TRUE(out.samePixels(Image(kVIFormatGray, c.size, c.size))) << c.what;
    }
}

// Every allocation of the filter may fail: the call returns 5, writes nothing and (under the
// sanitizer) leaks nothing.
TEST(GuidedFilter, EveryAllocationFailureReturns5) {
    for (const FilterCase& c : kFilterCases) {
        Image guide(kVIFormatGray, c.w, c.h);
        smoothScene(guide, 50);
        for (const int32_t mode : {0, 1, 2}) {
            // Run once without an injected failure to learn how many allocations this path makes.
            // The count depends on shape and mode, so it is taken anew for each pair.
            moxFilterFailAllocationAt(-1);
            Image ok(kVIFormatGray, c.w, c.h);
            ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), guide.get(), ok.get(), c.radius, c.scale, mode, nullptr, 0.05f), 0);
            const int32_t allocations = moxFilterAllocationCount();
            // With a count of 0 the loop below would check nothing and still pass.
            ASSERT_GT(allocations, 0);
            for (int32_t i = 0; i < allocations; ++i) {
                moxFilterFailAllocationAt(i);
                Image out(kVIFormatGray, c.w, c.h);
                EXPECT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), guide.get(), out.get(), c.radius, c.scale, mode, nullptr,
                                             0.05f),
                          5)
                    << c.path << " mode " << mode << " allocation " << i;
                EXPECT_TRUE(out.samePixels(Image(kVIFormatGray, c.w, c.h))) << c.path << " allocation " << i;
            }
            // Clears the failure left from the last round before another mode or test runs.
            moxFilterFailAllocationAt(-1);
        }
    }
}

// eps of 0 or below: no division by zero, a result in range, the same on both paths.
TEST(GuidedFilter, NonPositiveEps) {
    Image guide(kVIFormatGray, 128, 96);
    Image flatPart(kVIFormatGray, 128, 96);
    smoothScene(guide, 60);
    flatPart.fill(50);
    for (const float eps : {0.f, -1.f}) {
        for (const int32_t mode : {0, 1}) {
            Image a(kVIFormatGray, 128, 96);
            Image b(kVIFormatGray, 128, 96);
            // The constant image is the guide here, so the variance is 0 and eps alone would make
            // the denominator zero or negative. Mode 0 and the float filter of mode 1 both have to
            // cope with it.
            ASSERT_EQ(zamuGuidedfilterV1(nullptr, flatPart.get(), guide.get(), a.get(), 5, 2, mode, nullptr, eps), 0);
            {
                moxtest::ScalarOnly scalar;
                ASSERT_EQ(zamuGuidedfilterV1(nullptr, flatPart.get(), guide.get(), b.get(), 5, 2, mode, nullptr, eps), 0);
            }
            EXPECT_TRUE(a.samePixels(b)) << eps << " mode " << mode;
        }
    }
}

// ---- Single-thread float filter against a double-precision reference ----

// The same steps in double: 8-bit reduction (integer), exact box sums, coefficients, means,
// bilinear upscale, output. Float rounding in the filter can move a result by one grey level.
std::vector<uint8_t> floatFilterReference(const Image& guide, const Image& input, int32_t radius, int32_t scale,
                                          double eps) {
    const int32_t W = static_cast<int32_t>(guide.get()->width);
    const int32_t H = static_cast<int32_t>(guide.get()->height);
    const int32_t sw = W / scale;
    const int32_t sh = H / scale;
    // n is the side of the window in sub-sampled pixels, with hb samples before the centre and ha
    // after it, so n = hb + ha + 1. A side of 3 gives 1 and 1; a side of 4 gives 2 and 1.
    const int32_t n = radius / scale;
    const int32_t hb = n / 2;
    const int32_t ha = (n - 1) / 2;
    // w0 is the weight of sample i0 out of 256; i1 gets the rest.
    struct Tap {
        int32_t i0, i1, w0;
    };
    // Builds the sampling positions for the reduction. It uses float on purpose, since the weights
    // are truncated to integers and double could give a neighbouring weight. From 128 to 64 the
    // ratio is 2, so i = 0 gives s = 0.5, i0 = 0 and w0 = 128. Only the lower end is limited: with
    // a ratio of at least 2, i0 + 1 cannot pass the last sample.
    auto table = [](int32_t src, int32_t dst) {
        std::vector<Tap> t(dst);
        const float ratio = static_cast<float>(src) / static_cast<float>(dst);
        for (int32_t i = 0; i < dst; ++i) {
            const float s = (static_cast<float>(i) + 0.5f) * ratio - 0.5f;
            const int32_t i0 = static_cast<int32_t>(std::floor(s));
            t[i] = i0 < 0 ? Tap{0, 0, 256} : Tap{i0, i0 + 1, static_cast<int32_t>((static_cast<float>(i0) - s + 1.f) * 256.f)};
        }
        return t;
    };
    const auto xt = table(W, sw);
    const auto yt = table(H, sh);
    // Reduces columns first and then rows, rounding to a whole grey level after each pass. Both
    // roundings and their order are part of the expected result, so this step is done in integers
    // and only stored as double.
    auto reduce = [&](const Image& img) {
        std::vector<int32_t> rows(static_cast<size_t>(sw) * H);
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < sw; ++x) {
                rows[y * sw + x] = (xt[x].w0 * img.at<uint8_t>(xt[x].i0, y) + (256 - xt[x].w0) * img.at<uint8_t>(xt[x].i1, y) + 128) >> 8;
            }
        }
        std::vector<double> out(static_cast<size_t>(sw) * sh);
        for (int32_t y = 0; y < sh; ++y) {
            for (int32_t x = 0; x < sw; ++x) {
                out[y * sw + x] = (yt[y].w0 * rows[yt[y].i0 * sw + x] + (256 - yt[y].w0) * rows[yt[y].i1 * sw + x] + 128) >> 8;
            }
        }
        return out;
    };
    const auto I = reduce(guide);
    const auto P = reduce(input);
    // Plain window sums, not divided by the pixel count. Both directions mirror without repeating
    // the edge, unlike boxWindow's bottom border.
    auto box = [&](const std::vector<double>& v) {
        std::vector<double> out(v.size());
        for (int32_t y = 0; y < sh; ++y) {
            for (int32_t x = 0; x < sw; ++x) {
                double s = 0;
                for (int32_t dy = -hb; dy <= ha; ++dy) {
                    for (int32_t dx = -hb; dx <= ha; ++dx) {
                        s += v[reflect(y + dy, sh) * sw + reflect(x + dx, sw)];
                    }
                }
                out[y * sw + x] = s;
            }
        }
        return out;
    };
    std::vector<double> II(I.size());
    std::vector<double> IP(I.size());
    for (size_t i = 0; i < I.size(); ++i) {
        II[i] = I[i] * I[i];
        IP[i] = I[i] * P[i];
    }
    const auto sI = box(I);
    const auto sII = box(II);
    const auto sP = box(P);
    const auto sIP = box(IP);
    const double n2 = static_cast<double>(n) * n;
    std::vector<double> a(I.size());
    std::vector<double> b(I.size());
    for (size_t i = 0; i < I.size(); ++i) {
        const double mI = sI[i] / n2;
        // Numerator and denominator both stay multiplied by n2, so their ratio a is the usual
        // slope, but the floor of 1 applies to the multiplied value. 65025 is 255 squared and
        // moves eps from samples in 0..1 to 8-bit levels.
        const double den = std::max(1.0, n2 * eps * 65025.0 + sII[i] - mI * sI[i]);
        a[i] = (sIP[i] - mI * sP[i]) / den;
        // Built from sums, so b is n2 times the true offset; the final division makes up for it.
        b[i] = sP[i] - a[i] * sI[i];
    }
    const auto sa = box(a);
    const auto sb = box(b);
    auto up = [](int32_t small, int32_t large, int32_t i, int32_t* i0, int32_t* i1, double* w0) {
        // Pixel centres are aligned: from 48 to 96, i = 2 gives s = 0.75, so samples 0 and 1 get
        // weights 0.25 and 0.75. Positions before the first or from the last sample on use that
        // single sample with full weight.
        const double s = (i + 0.5) * small / large - 0.5;
        *i0 = static_cast<int32_t>(std::floor(s));
        if (*i0 < 0) {
            *i0 = *i1 = 0;
            *w0 = 1;
        } else if (*i0 >= small - 1) {
            *i0 = *i1 = small - 1;
            *w0 = 1;
        } else {
            *i1 = *i0 + 1;
            *w0 = *i0 - s + 1;
        }
    };
    std::vector<uint8_t> out(static_cast<size_t>(W) * H);
    for (int32_t y = 0; y < H; ++y) {
        int32_t y0, y1;
        double wy;
        up(sh, H, y, &y0, &y1, &wy);
        for (int32_t x = 0; x < W; ++x) {
            int32_t x0, x1;
            double wx;
            up(sw, W, x, &x0, &x1, &wx);
            // Interpolates the summed coefficients over both directions first and divides by norm
            // last.
            auto at = [&](const std::vector<double>& v, double norm) {
                auto row = [&](int32_t yy) { return wx * v[yy * sw + x0] + (1 - wx) * v[yy * sw + x1]; };
                return (wy * row(y0) + (1 - wy) * row(y1)) / norm;
            };
            // sa went through one summation without division and sb through two, counting the
            // factor already in b, so they are divided by n2 and n2 * n2. The 0.5 makes the
            // truncation below round to nearest.
            const double q = at(sb, n2 * n2) + at(sa, n2) * guide.at<uint8_t>(x, y) + 0.5;
            out[y * W + x] = static_cast<uint8_t>(std::max(0.0, std::min(255.0, std::trunc(q))));
        }
    }
    return out;
}

TEST(GuidedFilterFloat, AgreesWithDoubleReferenceWithinOneLevel) {
    struct Case {
        int32_t w, h, radius, scale;
        float eps;
    };
    // Odd and even window sides (an even side reaches one further up and left), several scales.
    const Case cases[] = {{128, 96, 6, 2, 0.05f}, {128, 96, 8, 2, 0.01f}, {150, 101, 12, 4, 0.05f}, {99, 80, 9, 3, 0.2f}};
    uint32_t seed = 70;
    for (const Case& c : cases) {
        Image guide(kVIFormatGray, c.w, c.h, 3);
        Image input(kVIFormatGray, c.w, c.h, 1);
        smoothScene(guide, seed++);
        smoothScene(input, seed++);
        Image out(kVIFormatGray, c.w, c.h, 2);
        // Mode 1 selects the float filter. All three images have different paddings, and the
        // reference reads its images through at(), so padding cannot reach the expected values.
        ASSERT_EQ(zamuGuidedfilterV1(nullptr, guide.get(), input.get(), out.get(), c.radius, c.scale, 1, nullptr, c.eps), 0);
        const auto want = floatFilterReference(guide, input, c.radius, c.scale, c.eps);
        int64_t exact = 0;
        for (int32_t y = 0; y < c.h; ++y) {
            for (int32_t x = 0; x < c.w; ++x) {
                const int d = std::abs(out.at<uint8_t>(x, y) - want[y * c.w + x]);
                ASSERT_LE(d, 1) << c.w << "x" << c.h << " r " << c.radius << " at " << x << "," << y;
                exact += d == 0;
            }
        }
        // A one-level difference is allowed anywhere but on no more than about 1 percent of the
        // pixels, so a small systematic offset would still fail.
        EXPECT_GE(exact, static_cast<int64_t>(c.w) * c.h * 99 / 100) << c.w << "x" << c.h;
    }
    // A constant guide and input give back the constant.
    Image flat(kVIFormatGray, 64, 48);
    flat.fill(201);
    Image out(kVIFormatGray, 64, 48);
    // Radius 4 at scale 2 gives a window side of 2, so this also covers an even window, on a
    // sub-sampled image of 32 x 24.
    ASSERT_EQ(zamuGuidedfilterV1(nullptr, flat.get(), flat.get(), out.get(), 4, 2, 1, nullptr, 0.05f), 0);
    EXPECT_TRUE(out.samePixels(flat));
}

}  // namespace
