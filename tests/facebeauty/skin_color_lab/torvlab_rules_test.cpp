// Strength rules and targets of the Lab engine: levels, the Y zoom, the L ceiling, the entropy face
// weight, the tone curve, the target colour and the record range test; the analysis behind the
// exported call, its sampling grid and the skin statistics.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <vector>

#include "facebeauty/vseams.h"
#include "portrait_fixture.h"
#include "skin_color_lab/skincolorlab.h"
#include "test_support.h"
#include "torvlab_test_util.h"

namespace {

using labtest::LabFrame;
using labtest::blobFaces;

// The tone expectations all fit 0.6 times the level, cut to an integer: 26 gives 15.6 and so 15,
// 76 gives 45.6 and so 45. The light level rises more slowly past 50, from 12 to 14 at 75 and 16
// at 100. Levels below 0 act as 0 and levels above 100 as 100, so -5 and 1000 must give the same
// results as the two ends.
TEST(TorvlabRules, LightAndToneLevels) {
    struct Case {
        int64_t level, light, tone;
    };
    // The fused products are rounded to single precision before the truncation: 25 x 0.24f and
    // 100 x 0.08f + 14 land on 6 and 22.
    const Case cases[] = {{-5, 0, 0},   {0, 0, 0},    {10, 2, 6},   {25, 6, 15},  {26, 6, 15},
                          {50, 12, 30}, {51, 12, 30}, {75, 14, 45}, {76, 14, 45}, {100, 16, 60},
                          {101, 16, 60}, {1000, 16, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(_GetLightLevel(c.level), c.light);
        EXPECT_EQ(_GetToneLevel(c.level), c.tone);
    }
}

// Builds a record from the four lightness percentiles and the two strengths that the curve tests
// need. The rest is zeroed first, so a test that depends on another field, such as the median L,
// has to set it itself.
TORVLAB_FaceStat statOf(int64_t lo01, int64_t lo5, int64_t hi5, int64_t hi05, float sLow, float sHigh) {
    TORVLAB_FaceStat s;
    memset(&s, 0, sizeof(s));
    s.i64LLow01 = lo01;
    s.i64LLow5 = lo5;
    s.i64LHigh5 = hi5;
    s.i64LHigh05 = hi05;
    s.f32StrengthLow = sLow;
    s.f32StrengthHigh = sHigh;
    return s;
}

TEST(TorvlabRules, ToneCurvePiecesMeetAndRefuseBadInput) {
    // Percentiles 10, 30, 85 and 95 with strengths 5 and 10. At level 60 the strengths are scaled
    // by 0.6, so the curve's two anchors are lifted by 3 and by 6.
    const TORVLAB_FaceStat s = statOf(10, 30, 85, 95, 5.0f, 10.0f);
    // Evaluates the curve at one point and checks that the call succeeded. The output starts at
    // -999, outside the curve's range, so a call that reported success without writing a value
    // would show up in the comparison that follows.
    auto at = [&](float x, int64_t level = 60) {
        float y = -999.0f;
        EXPECT_EQ(_GetToneCurveL(&s, level, &y, x), 0);
        return y;
    };
    // C1 is the lift at the dark end, 5 x 0.6 = 3. It is also the value expected for any x below
    // 0, whereas x above 100 is held at 100.
    const float t = 0.6f, C1 = 5.0f * t;
    EXPECT_FLOAT_EQ(at(-3.0f), C1);
    EXPECT_FLOAT_EQ(at(100.5f), 100.0f);
    EXPECT_NEAR(at(100.0f), 100.0f, 1e-3f);
    // Continuous at p5 = 30 and at the knee K = 95 - 0.15 x 65 = 85.25.
    EXPECT_NEAR(at(29.999f), at(30.0f), 2e-3f);
    // The two points straddle the knee 0.002 apart, so even a continuous curve gives slightly
    // different values there. The tolerance of 0.005 leaves room for the slope but still catches a
    // real step.
    EXPECT_NEAR(at(85.249f), at(85.251f), 5e-3f);
    // The line between them runs from (10, 13) to (95, 101).
    const float m = (13.0f - 101.0f) / (10.0f - 95.0f);
    // The slope is 88 / 85, about 1.035, so the expected value at 50 is 101 - 45 x 1.035, about
    // 54.41. The anchors are the 0.1 % and 0.5 % percentiles plus their scaled strengths: 10 + 3 =
    // 13 and 95 + 6 = 101.
    EXPECT_NEAR(at(50.0f), 101.0f + m * (50.0f - 95.0f), 1e-4f);
    // The lower piece never falls below the identity.
    for (float x = 0.0f; x < 30.0f; x += 0.5f) EXPECT_GE(at(x), x);

    struct Bad {
        TORVLAB_FaceStat s;
        int64_t level;
    };
    // Two levels outside 0..100, then two percentile sets the curve cannot be built on. In the
    // third case both anchors of the line sit at x = 50, which would make the slope's divisor
    // zero. In the fourth the lower 5 % point, 96, lies above the upper anchor, 95.
    const Bad bad[] = {{s, 101}, {s, -1}, {statOf(50, 60, 80, 50, 5, 10), 60}, {statOf(10, 96, 90, 95, 5, 10), 60}};
    for (const Bad& b : bad) {
        // A refused call returns 2 and must leave the output alone, so the marker 42 has to
        // survive.
        float y = 42.0f;
        EXPECT_EQ(_GetToneCurveL(&b.s, b.level, &y, 50.0f), 2);
        EXPECT_EQ(y, 42.0f);
    }
}

// The weights scale how much of the tone lift is applied. When the full lift would carry the
// median L over the ceiling, the face weights and the Y zoom all shrink by the same factor, so
// that the lifted median lands on the ceiling.
TEST(TorvlabRules, LCeilingLimitsTheWeights) {
    TORVLAB_Param p;
    memset(&p, 0, sizeof(p));
    p.f32LCeiling = 85.0f;
    struct Case {
        float medianL, ceiling, want;  // want < 0: computed from the curve
    };
    // The first two medians already lie above their ceilings, so nothing may be lifted and the
    // factor is 0. With median 50 the curve gives about 54.41: a ceiling of 100 is not reached and
    // the factor stays 1, while a ceiling of 52 cuts the lift and takes the computed branch.
    const Case cases[] = {{99.5f, 85.0f, 0.0f}, {50.0f, 40.0f, 0.0f}, {50.0f, 100.0f, 1.0f}, {50.0f, 52.0f, -1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medianL);
        TORVLAB_FaceStat s = statOf(10, 30, 85, 95, 5.0f, 10.0f);
        s.f32MedianL = c.medianL;
        p.f32LCeiling = c.ceiling;
        // Different starting weights show that the factor multiplies what is there instead of
        // replacing it.
        float w[3] = {1.0f, 0.5f, 0.25f}, z = 0.8f;
        _LimitByLCeiling(&p, &s, 60, w, &z);
        float want = c.want;
        if (want < 0) {
            float y;
            ASSERT_EQ(_GetToneCurveL(&s, 60, &y, c.medianL), 0);
            // The share of the lift that fits under the ceiling: 2 of about 4.41 units for ceiling
            // 52, a factor of about 0.453.
            want = (c.ceiling - c.medianL) / (y - c.medianL);
        }
        EXPECT_FLOAT_EQ(w[0], want);
        EXPECT_FLOAT_EQ(w[1], 0.5f * want);
        EXPECT_FLOAT_EQ(z, 0.8f * want);
    }
}

// Mean luma drives X4, while the percentiles and their distance drive X5 and X6. The mode picks
// the set of ramps, so the same luma figures are run through several modes to pin down each set's
// constants.
TEST(TorvlabRules, ZoomFactorsByMeanAndRange) {
    struct Case {
        int64_t mean, lo, hi;
        int32_t mode;
        float x4, x5, x6;
    };
    // Worked values: mean 70 in mode 0 gives X4 = 0.333, and mean 90 in mode 1 gives 0.75. For the
    // range 100..200 the spread is 100 / 255 = 0.392, which makes X6 about 0.313 in mode 0, 0.445
    // in mode 1 and 0.642 in mode 2. A spread of 0 leaves X5 and X6 at 1. The negative X6 in the
    // last row means that it is not compared.
    const Case cases[] = {
        {50, 100, 100, 0, 0.0f, 1.0f, 1.0f},         // dark skin: X4 off
        {50, 100, 100, 1, 0.0f, 1.0f, 1.0f},
        {50, 100, 100, 2, 1.0f, 1.0f, 1.0f},         // mode 2 leaves X4 and X5
        {70, 100, 100, 0, 70 * 0.016666668f - 0.8333333f, 1.0f, 1.0f},
        {90, 100, 100, 1, 90 * 0.025f + 0.5f - 2.0f, 1.0f, 1.0f},
        {150, 100, 200, 0, 1.0f, 0.45f, 0.45f - 0.25f * (100.0f / 255.0f - 0.31f) / 0.15f},
        {150, 100, 200, 1, 1.0f, 0.45f, 0.65f - 0.25f * (100.0f / 255.0f - 0.31f) / 0.1f},
        {150, 100, 200, 2, 1.0f, 1.0f, 0.75f - 0.15f * (100.0f / 255.0f - 0.32f) / 0.1f},
        {150, 130, 200, 0, 1.0f, 1.0f - 0.3f * 0.6f * (70.0f / 255.0f - 0.27f) / 0.03999999f, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mean << " " << c.lo << " " << c.hi << " mode " << c.mode);
        // All three factors start at the neutral value 1, so a factor that a mode does not touch
        // reads as 1 in the table.
        float x4 = 1.0f, x5 = 1.0f, x6 = 1.0f;
        _GetZoomByHist(c.mean, c.lo, c.hi, c.hi - c.lo, &x4, &x5, &x6, c.mode);
        EXPECT_NEAR(x4, c.x4, 1e-5f);
        EXPECT_NEAR(x5, c.x5, 1e-5f);
        if (c.x6 >= 0) {
            EXPECT_NEAR(x6, c.x6, 1e-5f);
        }
    }
}

// The low percentile walks up from bin 0 and the high one walks down from bin 255, each with its
// own share. A bin counts as soon as the running sum reaches the share, not only when it passes
// it.
TEST(TorvlabRules, HistogramPercentileAndMean) {
    uint32_t hist[256] = {0};
    hist[10] = 50;
    hist[100] = 900;
    hist[240] = 50;
    int64_t lo = -1, hi = -1, mean = -1;
    // 15 % of 1000 is 150 samples: bin 10 holds 50 of them, so the walk goes on to bin 100. From
    // the top 5 % is 50 samples, which bin 240 covers exactly.
    EXPECT_EQ(_GetHistPercentile(hist, 1000, &lo, &hi, 0.15f, 0.05f), 0);
    EXPECT_EQ(lo, 100);
    EXPECT_EQ(hi, 240);
    // A share above 1 and a total of 0 are both refused with 2. The total is passed in separately
    // and is what gets checked, even though the histogram itself is filled.
    EXPECT_EQ(_GetHistPercentile(hist, 1000, &lo, &hi, 1.5f, 0.05f), 2);
    EXPECT_EQ(_GetHistPercentile(hist, 0, &lo, &hi, 0.15f, 0.05f), 2);
    EXPECT_EQ(_GetHistMean(hist, &mean), 0);
    // The exact mean is 102.5, and integer division cuts it to 102.
    EXPECT_EQ(mean, (500 + 90000 + 12000) / 1000);
    uint32_t empty[256] = {0};
    // An empty histogram has no mean, so the output must keep the value it had. Callers therefore
    // have to give it a sensible start value.
    mean = 7;
    _GetHistMean(empty, &mean);
    EXPECT_EQ(mean, 7);
}

// Two luma bands: rows above half at 100, below at 200; faces drawn as blobs in the upper band.
TEST(TorvlabRules, AdaptionZoomPaths) {
    // The frame agrees with the histogram below, which has equal counts at 100 and 200: mean 150,
    // low percentile 100, high percentile 200. Those are the figures handed to _GetZoomByHist to
    // build the expectations.
    LabFrame frame(400, 400, [](int32_t, int32_t y) { return y < 200 ? 100 : 200; }, 128, 128);
    labtest::Mask mask(100, 100, 255);
    uint32_t histY[256] = {0};
    histY[100] = 1000;
    histY[200] = 1000;
    float x4, x5, x6[3];
    // Collects X6 for each mode with the same inputs. The X4 and X5 results are dropped here
    // because the expected weights take them from the mode 0 call further down.
    for (int32_t mode = 0; mode < 3; ++mode) {
        float a = 1.0f, b = 1.0f;
        x6[mode] = 1.0f;
        _GetZoomByHist(150, 100, 200, 100, &a, &b, &x6[mode], mode);
    }
    x4 = 1.0f;
    x5 = 1.0f;
    float unused = 1.0f;
    _GetZoomByHist(150, 100, 200, 100, &x4, &x5, &unused, 0);  // X5 of modes 0 and 1 alike
    struct Case {
        int32_t faces;
        int64_t preview;
        float zoom, weight;
    };
    // The face weight is limited by a logistic curve centred on 0.6, fed with the 0.9 that is
    // passed to blobFaces: 1 / (1 + e^-4.8), about 0.992. The smaller of this and X4 x X5 wins, so
    // modes 0 and 1 end at 0.45.
    const float sig = 1.0f / (1.0f + expf(-16.0f * (0.9f - 0.6f)));
    // Multi-face capture: each face box sees only luma 100 (no factor); then the global mode 2.
    const Case cases[] = {{1, 0, x6[0], std::min(sig, x4 * x5)},
                          {2, 1, x6[1], std::min(sig, x4 * x5)},
                          {2, 0, x6[2], sig}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.faces << " faces, preview " << c.preview);
        auto faces = blobFaces(c.faces, 95, 100, 20, 200, 0.9f);
        float w[3] = {1.0f, 1.0f, 1.0f}, z = 1.0f;
        _GetAdaptionZoomForY(frame.get(), &faces->rec, mask.get(), c.faces, histY, 2000, c.preview, w, &z);
        EXPECT_NEAR(z, c.zoom, 1e-6f);
        EXPECT_NEAR(w[0], c.weight, 1e-6f);
        // Slot 2 belongs to no face in these cases, as there are at most two, and has to stay
        // untouched.
        EXPECT_EQ(w[2], 1.0f);
    }
    // Dark skin: X4 0 in mode 0 takes every weight to 0.
    uint32_t dark[256] = {0};
    // All samples lie at luma 40, so the mean is 40, below the 50 at which the mode 0 ramp for X4
    // is still at 0.
    dark[40] = 500;
    auto one = blobFaces(1, 95, 100, 20, 200, 0.9f);
    float w[3] = {1.0f, 1.0f, 1.0f}, z = 1.0f;
    _GetAdaptionZoomForY(frame.get(), &one->rec, mask.get(), 1, dark, 500, 0, w, &z);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(z, 0.0f);
    // Invalid input leaves everything.
    auto few = blobFaces(1, 94, 100, 20, 200, 0.9f);
    // The weights are reset to 1 and the same dark histogram is used again. Had the face with 94
    // outline points not been refused, the results would have dropped to 0 as they did just above.
    w[0] = 1.0f;
    z = 1.0f;
    _GetAdaptionZoomForY(frame.get(), &few->rec, mask.get(), 1, dark, 500, 0, w, &z);
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_EQ(z, 1.0f);
}

// The weight depends on the base 10 entropy of the skin luma. A flat region gives 0, a richly
// spread one leaves the weight alone, and the range between eases from one to the other. A bright
// background lowers the result further.
TEST(TorvlabRules, EntropyWeight) {
    // Skin (mask 255) on the left half with luma spread over n bins; background elsewhere at luma bg.
    struct Case {
        int32_t bins;
        uint8_t bg;
        float want;  // < 0: unchanged
    };
    // Reference for the easing: 0 below 1.5, two parabolas that meet near 0.72 at 1.65, and 1 from
    // 1.72 on. Both join their neighbours without a step, since the first has its lowest point at
    // 1.5 and the second its highest at 1.72.
    auto v = [](float E) {
        if (E < 1.5f) return 0.0f;
        if (E < 1.65f) return 32.00001f * E * E - 96.00003f * E + 72.00002f;
        if (E < 1.72f) return -57.142765f * E * E + 196.57112f * E - 168.05116f;
        return 1.0f;
    };
    // Luma spread evenly over n bins has entropy log10(n). That is 1.602 for 40 bins, a weight of
    // about 0.333, and 1.699 for 50 bins, about 0.975.
    const float e40 = log10f(40.0f), e50 = log10f(50.0f);
    // One bin has entropy 0 and 64 bins have 1.806, beyond the upper end, where the function must
    // not write at all. The row with background 250 carries an extra factor of 0.9, so about 0.877
    // is expected.
    const Case cases[] = {{1, 50, 0.0f}, {40, 50, v(e40)}, {64, 50, -1.0f}, {50, 250, v(e50) * 0.9f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bins);
        // Within the left half, x + 128 * y numbers the pixels consecutively, so the remainder
        // spreads them almost evenly over the bins. The counts differ by at most one, well inside
        // the tolerance.
        LabFrame frame(256, 256, [&](int32_t x, int32_t y) { return x < 128 ? 60 + (x + 128 * y) % c.bins : c.bg; },
                       128, 128);
        labtest::Mask mask(256, 256, 0);
        for (int32_t y = 0; y < 256; ++y) memset(mask.m.data + y * mask.m.pitch, 255, 128);
        // Points 8 and 10 draw a line across the top rows with point 9 above it: only rows 0, 1
        // count as below the jaw.
        auto faces = blobFaces(1, 95, 20, 5, 0, 0.9f);
        // Coordinates are interleaved, so point n sits at indices 2n and 2n + 1. These are point 8
        // at (0, 2), point 9 at (128, 0) and point 10 at (255, 2).
        int32_t* p = faces->points.data();
        p[16] = 0, p[17] = 2, p[18] = 128, p[19] = 0, p[20] = 255, p[21] = 2;
        float w = -1.0f;
        _GetFaceEntropyWeight(frame.get(), mask.get(), &faces->rec, &w);
        if (c.want < 0) {
            EXPECT_EQ(w, -1.0f);
        } else {
            EXPECT_NEAR(w, c.want, 2e-3f);
        }
    }
}

// Checks chroma and hue separately: a component that is already on target must not drift while the
// other one moves, and a component that moves must head for its target without passing it.
TEST(TorvlabRules, TargetColourKeepsWhatIsOnTarget) {
    TORVLAB_Param p;
    memset(&p, 0, sizeof(p));
    p.f32HueTarget = 42.0f;
    p.f32ChromaTarget = 27.0f;
    p.i32ColorLevel = 100;
    struct Case {
        float targetL, chroma, hue;
        bool keepChroma, keepHue;
    };
    // Target chroma: 27 at L 50 ((50 + 36) x 27 / 86).
    const Case cases[] = {{50.0f, 27.0f, 42.0f, true, true}, {50.0f, 27.0f, 20.0f, true, false},
                          {50.0f, 10.0f, 42.0f, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chroma << " " << c.hue);
        TORVLAB_FaceStat s;
        memset(&s, 0, sizeof(s));
        s.f32TargetL = c.targetL;
        // The median colour is given as chroma and hue in degrees and turned into a and b here;
        // the result is turned back the same way below. The same shortened value of pi is used in
        // both directions.
        s.f32MedianA = c.chroma * cosf(c.hue / 180.0f * 3.1415926f);
        s.f32MedianB = c.chroma * sinf(c.hue / 180.0f * 3.1415926f);
        ASSERT_EQ(_GetTargetAB(&s, &p), 0);
        const float C = std::hypot(s.f32TargetA, s.f32TargetB);
        const float h = atan2f(s.f32TargetB, s.f32TargetA) * 180.0f / 3.1415926f;
        if (c.keepChroma) {
            EXPECT_NEAR(C, c.chroma, 2e-3f);
        } else {
            EXPECT_GT(C, c.chroma);
            EXPECT_LE(C, 27.0f + 1e-3f);
        }
        if (c.keepHue) {
            EXPECT_NEAR(h, c.hue, 2e-3f);
        } else {
            EXPECT_GT(h, c.hue);
            EXPECT_LE(h, 42.0f + 1e-3f);
        }
        EXPECT_EQ(s.f32ColorStrength, 1.0f);
    }
    EXPECT_EQ(_GetTargetAB(nullptr, &p), -1);
}

// The target colour from the median colour, evaluated in double precision from the rule: chroma
// and hue each moved toward their targets by the eased step of the colour level.
TEST(TorvlabRules, TargetColourStepsAgainstTheRule) {
    struct Case {
        float targetL, chroma, hue;  // median colour as chroma and hue
        float chromaTarget, hueTarget;
        int32_t level;
    };
    const Case cases[] = {
        {50, 20, 42, 27, 42, 100},  // 0 < dC < 15, hue on target
        {50, 20, 42, 27, 42, 60},   // the same at level 60
        {40, 30, 42, 27, 42, 100},  // dC < 0, small
        {50, 5, 42, 27, 42, 100},   // dC >= 15
        {50, 5, 42, 27, 42, 30},
        {60, 12, 42, 27, 42, 100},  // 50 < tL <= 70
        {80, 12, 42, 27, 42, 80},   // above 70
        {50, 27, 20, 27, 42, 100},  // 0 < dh < 36
        {50, 27, 60, 27, 42, 50},   // dh < 0
        {50, 27, -10, 27, 42, 100}, // dh >= 36
        {50, 18, 70, 27, 30, 0},    // level 0: every step whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "L " << c.targetL << " C " << c.chroma << " h " << c.hue << " level "
                                        << c.level);
        TORVLAB_Param p;
        memset(&p, 0, sizeof(p));
        p.f32HueTarget = c.hueTarget;
        p.f32ChromaTarget = c.chromaTarget;
        p.i32ColorLevel = c.level;
        TORVLAB_FaceStat s;
        memset(&s, 0, sizeof(s));
        s.f32TargetL = c.targetL;
        s.f32MedianA = c.chroma * cosf(c.hue / 180.0f * 3.1415926f);
        s.f32MedianB = c.chroma * sinf(c.hue / 180.0f * 3.1415926f);
        ASSERT_EQ(_GetTargetAB(&s, &p), 0);
        // Alpha is the colour level as a fraction and beta its complement. They blend a curved
        // remainder with the plain distance, so at level 0 the remainder equals the whole distance
        // and the colour stays at the median.
        const double alpha = c.level / 100.0, beta = 1 - alpha, tL = c.targetL, ct = c.chromaTarget;
        // The chroma target depends on the target L: it rises up to L 50, falls again up to L 70
        // and is constant above. With a target of 27 it is 27 at L 50, about 22.34 at L 60 and
        // about 17.69 at L 80.
        const double Ct = std::max(tL <= 50 ? (tL + 36) / (86 / ct) : tL <= 70 ? (tL - 108) / (-58 / ct) : -38 / (-58 / ct),
                                   0.0);
        // Chroma is read back from the record's floats instead of taken from the case, so the
        // reference starts from the same rounded input as the function under test.
        const double C = std::hypot(double(s.f32MedianA), double(s.f32MedianB)), dC = Ct - C, adC = std::fabs(dC);
        // g is the distance left over after the step, not the step itself. From chroma 20 to 27 at
        // level 100, g = 49 / 15 = 3.27 and the new chroma is 23.73. At level 60, g = 1.96 + 2.8 =
        // 4.76 and the result is 22.24.
        const double g = adC < 15 ? alpha / 15 * dC * dC + beta * adC : alpha * 15 * 0.81 + (adC - 13.5) + beta * 15 * 0.9;
        const double Cn = dC == 0 ? C : C + (dC > 0 ? 1 : -1) * (adC - g);
        const double h = std::atan2(double(s.f32MedianB), double(s.f32MedianA)) * 180 / 3.1415926;
        const double dh = c.hueTarget - h, adh = std::fabs(dh);
        // The same scheme for hue, with a divisor of 40 and the bend at 36 degrees. From hue 20 to
        // 42 at level 100, k = 484 / 40 = 12.1, so the hue becomes 29.9.
        const double k = adh < 36 ? alpha / 40 * dh * dh + beta * adh : alpha * 40 * 0.81 + (adh - 36) + beta * 40 * 0.9;
        const double hn = dh == 0 ? c.hueTarget : h + (dh > 0 ? 1 : -1) * (adh - k);
        EXPECT_NEAR(s.f32TargetA, Cn * std::cos(hn / 180 * 3.1415926), 2e-3);
        EXPECT_NEAR(s.f32TargetB, Cn * std::sin(hn / 180 * 3.1415926), 2e-3);
        EXPECT_EQ(s.f32ColorStrength, 1.0f);
    }
}

// The commit of one analysis: in preview after the first frame a low-pass of 206 parts old to 50
// parts new (integers truncated), otherwise a copy.
TEST(TorvlabRules, CommitSmoothsPreviewAndCopiesOtherwise) {
    // Builds a record in which neighbouring fields hold different values, so that a commit that
    // mixes up two fields is caught. It is zeroed first because the copy path is compared byte by
    // byte, padding included.
    auto record = [](float base, int64_t ibase) {
        TORVLAB_FaceStat s;
        memset(&s, 0, sizeof(s));
        float* f[] = {&s.f32StrengthLow, &s.f32StrengthHigh, &s.f32TargetA, &s.f32TargetB, &s.f32ColorStrength,
                      &s.f32MedianL, &s.f32TargetL, &s.f32MedianA, &s.f32MedianB, &s.f32SpareLevel};
        for (size_t k = 0; k < sizeof(f) / sizeof(f[0]); ++k) *f[k] = base + 3.25f * k;
        int64_t* n[] = {&s.i64LLow01, &s.i64LLow5, &s.i64LHigh5, &s.i64LHigh05};
        for (size_t k = 0; k < 4; ++k) *n[k] = ibase + 7 * static_cast<int64_t>(k);
        for (int k = 0; k < 101; ++k) {
            s.i64HistL[k] = ibase + k;
            s.i64HistChroma[k] = ibase + 2 * k;
        }
        s.i64SingleFace = ibase;
        return s;
    };
    const TORVLAB_FaceStat old = record(10.0f, 40), now = record(30.0f, 97);
    const int64_t light[4] = {9, 21, 33, 50};
    const float fw[3] = {0.25f, 0.5f, 1.0f};
    // Reference for the float fields. The low strength goes from 10 toward 30: (10 x 206 + 30 x
    // 50) / 256 = 13.91.
    auto lowF = [](double o, double n) { return (o * 206 + n * 50) / 256; };
    // Integers are blended in double precision and cut afterwards: from 40 toward 97 the exact
    // value is 51.13, stored as 51. Rounding at another point would shift some histogram bins by
    // one.
    auto lowI = [](int64_t o, int64_t n) { return static_cast<int64_t>((n * 50.0 + o * 206.0) / 256); };
    struct Case {
        int64_t preview, frames;
        bool smoothed;
    };
    // Smoothing needs both preview and at least one frame already counted. The very first preview
    // frame has no earlier record to blend with, and capture ignores the counter.
    for (const Case c : {Case{1, 1, true}, Case{1, 5, true}, Case{1, 0, false}, Case{0, 3, false}}) {
        SCOPED_TRACE(testing::Message() << "preview " << c.preview << " frames " << c.frames);
        TORVLAB_FaceStat stat = old;
        float weights[4] = {1.0f, 0.75f, 0.125f, 0.0f};
        TORVLAB_Handle h;
        // The handle lives on the stack and borrows the local record and weights, so it must not
        // go through TORVLAB_Release.
        memset(&h, 0, sizeof(h));
        h.i64IsPreview = c.preview;
        h.i64FrameCount = c.frames;
        h.pFaceStat = &stat;
        h.pFaceWeights = weights;
        for (int k = 0; k < 4; ++k) h.i64LightLevel[k] = 100 - k;
        h.i64ToneLevel = 30;
        // The value 77 tells the two paths apart: a copy overwrites this slot with the new tone
        // level 12, while smoothing leaves it alone.
        h.i64FullToneLevel[0] = 77;
        ASSERT_EQ(_CommitFaceStat(&h, &now, light, 12, fw, 0.6f), 0);
        EXPECT_EQ(h.f32AreaWeight, 0.6f);
        if (!c.smoothed) {
            // On the copy path the whole record must equal the new one, including the fields that
            // smoothing treats specially.
            EXPECT_EQ(memcmp(&stat, &now, sizeof(stat)), 0);
            for (int k = 0; k < 3; ++k) EXPECT_EQ(weights[k], fw[k]);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(h.i64LightLevel[k], light[k]);
            EXPECT_EQ(h.i64ToneLevel, 12);
            EXPECT_EQ(h.i64FullToneLevel[0], 12);
            continue;
        }
        EXPECT_EQ(stat.f32MedianL, now.f32MedianL);  // taken as it is
        // Pairs each committed value with its old and new source. The median L is left out because
        // it follows the current frame without delay.
        const std::pair<float, std::pair<float, float>> floats[] = {
            {stat.f32StrengthLow, {old.f32StrengthLow, now.f32StrengthLow}},
            {stat.f32StrengthHigh, {old.f32StrengthHigh, now.f32StrengthHigh}},
            {stat.f32TargetA, {old.f32TargetA, now.f32TargetA}},
            {stat.f32TargetB, {old.f32TargetB, now.f32TargetB}},
            {stat.f32ColorStrength, {old.f32ColorStrength, now.f32ColorStrength}},
            {stat.f32TargetL, {old.f32TargetL, now.f32TargetL}},
            {stat.f32MedianA, {old.f32MedianA, now.f32MedianA}},
            {stat.f32MedianB, {old.f32MedianB, now.f32MedianB}},
            {stat.f32SpareLevel, {old.f32SpareLevel, now.f32SpareLevel}}};
        for (size_t k = 0; k < sizeof(floats) / sizeof(floats[0]); ++k) {
            EXPECT_NEAR(floats[k].first, lowF(floats[k].second.first, floats[k].second.second), 1e-4) << "float " << k;
        }
        EXPECT_EQ(stat.i64LLow01, lowI(old.i64LLow01, now.i64LLow01));
        EXPECT_EQ(stat.i64LLow5, lowI(old.i64LLow5, now.i64LLow5));
        EXPECT_EQ(stat.i64LHigh5, lowI(old.i64LHigh5, now.i64LHigh5));
        EXPECT_EQ(stat.i64LHigh05, lowI(old.i64LHigh05, now.i64LHigh05));
        for (int k = 0; k < 101; ++k) {
            ASSERT_EQ(stat.i64HistL[k], lowI(old.i64HistL[k], now.i64HistL[k])) << k;
            ASSERT_EQ(stat.i64HistChroma[k], lowI(old.i64HistChroma[k], now.i64HistChroma[k])) << k;
        }
        // The single face marker is a state and not a quantity to average, and on the smoothed
        // path it keeps its old value.
        EXPECT_EQ(stat.i64SingleFace, old.i64SingleFace);
        const float oldWeights[3] = {1.0f, 0.75f, 0.125f};
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(weights[k], lowF(oldWeights[k], fw[k]), 1e-6) << "weight " << k;
        // The light levels start at 100, 99, 98 and 97. The first one goes toward 9: (20600 + 450)
        // / 256 = 82.2, so 82 is expected.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(h.i64LightLevel[k], lowI(100 - k, light[k])) << "light " << k;
        EXPECT_EQ(h.i64ToneLevel, lowI(30, 12));
        EXPECT_EQ(h.i64FullToneLevel[0], 77);
    }
    EXPECT_EQ(_CommitFaceStat(nullptr, &now, light, 12, fw, 0.6f), -1);
}

TEST(TorvlabRules, FaceRecordRanges) {
    // A record that passes the check. Each edit below starts from a fresh one and breaks a single
    // field, so a result of 2 can come from that field alone.
    auto good = []() {
        TORVLAB_FaceStat s;
        memset(&s, 0, sizeof(s));
        s.f32StrengthLow = 5;
        s.f32StrengthHigh = 9;
        s.f32ColorStrength = 1;
        s.i64LHigh5 = s.i64LHigh05 = 100;
        return s;
    };
    EXPECT_EQ(_CheckFaceStat(nullptr), -1);
    TORVLAB_FaceStat ok = good();
    EXPECT_EQ(_CheckFaceStat(&ok), 0);
    using Edit = void (*)(TORVLAB_FaceStat*);
    // Each entry puts one field just outside its range or makes it NaN. NaN needs cases of its own
    // because ordinary comparisons with it are false, so a test written as "below the minimum or
    // above the maximum" would let it through. The target colour is refused at 50.5, while the
    // median colour has a wider range and is probed at 70.5.
    const Edit edits[] = {
        [](TORVLAB_FaceStat* s) { s->f32StrengthLow = NAN; },  [](TORVLAB_FaceStat* s) { s->f32StrengthHigh = 101; },
        [](TORVLAB_FaceStat* s) { s->f32MedianL = -0.5f; },    [](TORVLAB_FaceStat* s) { s->f32TargetL = 100.5f; },
        [](TORVLAB_FaceStat* s) { s->f32SpareLevel = NAN; },   [](TORVLAB_FaceStat* s) { s->i64LLow01 = -1; },
        [](TORVLAB_FaceStat* s) { s->i64LHigh05 = 101; },      [](TORVLAB_FaceStat* s) { s->f32TargetA = 50.5f; },
        [](TORVLAB_FaceStat* s) { s->f32TargetB = -51; },      [](TORVLAB_FaceStat* s) { s->f32ColorStrength = 1.01f; },
        [](TORVLAB_FaceStat* s) { s->f32MedianA = 70.5f; },    [](TORVLAB_FaceStat* s) { s->f32MedianB = -71; },
    };
    for (size_t i = 0; i < sizeof(edits) / sizeof(edits[0]); ++i) {
        SCOPED_TRACE(i);
        TORVLAB_FaceStat s = good();
        edits[i](&s);
        EXPECT_EQ(_CheckFaceStat(&s), 2);
    }
}

}  // namespace

// ---- the analysis behind the exported call

namespace {

TEST(TorvlabAnalysis, GrayFrameWarnsOnceAndFails) {
    const zbtest::PortraitFixture& f = zbtest::PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    // The portrait's size, so that its outline lies inside the frame.
    constexpr int32_t side = zbtest::PortraitFixture::kSize;
    std::vector<uint8_t> gray(side * side, 120);
    VImage img{};
    img.format = kVIFormatGray;
    img.width = img.height = side;
    img.data[0] = gray.data();
    img.stride[0] = side;
    auto o = f.outlines(1);
    TORVLAB_Handle* h = nullptr;
    ASSERT_EQ(TORVLAB_Create(&h, 0), 0);
    // The log capture starts after the handle is created, so the count covers just the analysis
    // call. An exact count of 1 also fails when the warning is repeated.
    zbtest::LogCapture log;
    EXPECT_EQ(TORVLAB_Preprocess(h, &img, &o->rec, nullptr, nullptr), -4);
    EXPECT_EQ(log.count("Input image's format is WRONG!!"), 1) << log.all();
    // A failed analysis must not advance the frame counter, because the counter decides whether a
    // later preview commit smooths or copies.
    EXPECT_EQ(h->i64FrameCount, 0);
    TORVLAB_Release(h);
}

// Everything an analysis may change: the handle's own fields and the records behind it.
struct HandleState {
    // Copies the handle including its pointers, so replacing one of the records behind it counts
    // as a change even when the contents are equal.
    TORVLAB_Handle handle;
    TORVLAB_FaceStat stat;
    TORVLAB_Param param;
    float weights[4];
    // Byte copies, so that padding compares too.
    explicit HandleState(const TORVLAB_Handle* h) {
        memcpy(&handle, h, sizeof(handle));
        memcpy(&stat, h->pFaceStat, sizeof(stat));
        // A handle may have no parameter record. Filling this copy with zeros lets two snapshots
        // of such a handle compare equal instead of comparing leftover memory.
        memset(&param, 0, sizeof(param));
        if (h->pParam != nullptr) memcpy(&param, h->pParam, sizeof(param));
        memcpy(weights, h->pFaceWeights, sizeof(weights));
    }
    bool operator==(const HandleState& o) const {
        return memcmp(&handle, &o.handle, sizeof(handle)) == 0 && memcmp(&stat, &o.stat, sizeof(stat)) == 0 &&
               memcmp(&param, &o.param, sizeof(param)) == 0 && memcmp(weights, o.weights, sizeof(weights)) == 0;
    }
};

// An outline point more than a frame side outside the frame is refused before the enable, frame-skip
// and ramp steps: alike on analysed and skipped preview frames and in capture, for the formats
// analysed as they are, those converted first and one that cannot be converted; the handle stays as
// it was.
TEST(TorvlabAnalysis, AnOutlineFarOutsideIsRefusedOnEveryFrameAndFormat) {
    const zbtest::PortraitFixture& f = zbtest::PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    const int32_t side = zbtest::PortraitFixture::kSize;
    auto good = f.outlines(1);
    auto bad = f.outlines(1);
    // Index 2 * 40 is the x coordinate of point 40. Moving that one point to twice the side is
    // enough to have the whole outline refused.
    bad->rec.points[2 * 40] = 2 * side;
    for (uint32_t format : {kVIFormatNV21, kVIFormatNV12, kVIFormatYV12, kVIFormatB8G8R8, kVIFormatYUV,
                            kVIFormatGray}) {
        VImage frame;
        memset(&frame, 0, sizeof(frame));
        ASSERT_EQ(VImgCreate(nullptr, &frame, side, side, format), 0);
        // Gray is the format that cannot be converted, so the frame is filled by hand, row by row
        // because the stride may be larger than the width. The outline error 2 has to be reported
        // for it too, ahead of the format error -4.
        if (format == kVIFormatGray) {
            for (int32_t y = 0; y < side; ++y) memset(frame.data[0] + int64_t{y} * frame.stride[0], 120, side);
        } else {
            ASSERT_EQ(VImgConvert(&f.nv21.img, &frame), 0) << format;
        }
        for (int32_t preview : {1, 0}) {
            TORVLAB_Handle* h = nullptr;
            ASSERT_EQ(TORVLAB_Create(&h, preview), 0);
            TORVLAB_Param p;
            TORVLAB_GetDefaultParam(nullptr, &p);
            if (preview == 1) {
                ASSERT_EQ(TORVLAB_SetPreviewParam(h, &p), 0);
            }
            // Preview counters 0, 1, 2 and 4 are analysed, 3 and 5 skipped.
            for (int32_t counter = 0; counter <= 5; ++counter) {
                SCOPED_TRACE(testing::Message() << "format " << format << " preview " << preview << " counter "
                                                << h->i64FrameCount);
                // The snapshot is taken afresh in each round, because the good call at the end of
                // the previous round may have changed the handle.
                const HandleState before(h);
                EXPECT_EQ(TORVLAB_Preprocess(h, &frame, &bad->rec, nullptr, nullptr), 2);
                EXPECT_TRUE(HandleState(h) == before);
                // Moves the handle on to the next counter state. It always uses the NV21 portrait,
                // so the sequence also advances while the bad outline is being tried on a gray
                // frame.
                ASSERT_EQ(TORVLAB_Preprocess(h, &f.nv21.img, &good->rec, nullptr, nullptr), 0);
            }
            TORVLAB_Release(h);
        }
        VImgFree(nullptr, &frame);
    }
}

TEST(TorvlabAnalysis, EveryAllocationFailsInTurn) {
    const zbtest::PortraitFixture& f = zbtest::PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto o = f.outlines(1);
    for (int32_t preview : {0, 1}) {
        // Fails allocation number 0, then 1 and so on, with a new handle each time. The loop has
        // no end condition of its own and stops after the first run in which the chosen number was
        // never reached.
        for (int32_t at = 0;; ++at) {
            SCOPED_TRACE(testing::Message() << "preview " << preview << " allocation " << at);
            TORVLAB_Handle* h = nullptr;
            ASSERT_EQ(TORVLAB_Create(&h, preview), 0);
            TORVLAB_Param p;
            TORVLAB_GetDefaultParam(nullptr, &p);
            if (preview == 1) TORVLAB_SetPreviewParam(h, &p);
            // A first analysis, so that a failure must keep a committed record.
            ASSERT_EQ(TORVLAB_Preprocess(h, &f.nv21.img, &o->rec, nullptr, nullptr), 0);
            // The record and the counter are saved after a good analysis. A later analysis that
            // returns an error must leave both exactly as they are here.
            const TORVLAB_FaceStat before = h->pFaceStat[0];
            const int64_t counter = h->i64FrameCount;
            // The failure is armed just around the second analysis and switched off again straight
            // after, so neither the set-up nor the release is affected. The allocation count is
            // read before switching off.
            fbtk::vFailAllocationAt(at);
            const int rc = TORVLAB_Preprocess(h, &f.nv21.img, &o->rec, nullptr, nullptr);
            const int32_t made = fbtk::vAllocationCount();
            fbtk::vFailAllocationAt(-1);
            // If fewer allocations were made than the chosen index, the failure never happened.
            // The run was an ordinary one and has to succeed.
            const bool done = at >= made;
            if (!done) {
                // A failed face warp empties the statistics mask (the range check then refuses the
                // record: 2); failures inside the zoom rule leave its inputs as they were (0).
                EXPECT_TRUE(rc == -2 || rc == 2 || rc == 0) << rc;
                // A return of 0 means that the analysis went through in spite of the failed
                // allocation and may have committed a new record, so the comparison applies to
                // errors alone.
                if (rc != 0) {
                    EXPECT_EQ(memcmp(&h->pFaceStat[0], &before, sizeof(before)), 0);
                    EXPECT_EQ(h->i64FrameCount, counter);
                }
            } else {
                EXPECT_EQ(rc, 0);
            }
            TORVLAB_Release(h);
            if (done) break;
            // Guards against an endless loop should the number of allocations keep up with the
            // index.
            ASSERT_LT(at, 200);
        }
    }
    // Creation: every allocation in turn gives -2 and a handle that releases cleanly.
    for (int32_t preview : {0, 1}) {
        for (int32_t at = 0;; ++at) {
            TORVLAB_Handle* h = nullptr;
            fbtk::vFailAllocationAt(at);
            const int rc = TORVLAB_Create(&h, preview);
            const int32_t made = fbtk::vAllocationCount();
            fbtk::vFailAllocationAt(-1);
            // Release is called for failed creations as well, including the first round, where the
            // handle is null.
            TORVLAB_Release(h);
            if (at >= made) {
                EXPECT_EQ(rc, 0);
                break;
            }
            EXPECT_EQ(rc, -2);
            // When the very first allocation fails there is no handle at all. For later ones the
            // caller does get a handle together with -2 and has to release it.
            EXPECT_EQ(h == nullptr, at == 0);
        }
    }
}

}  // namespace

// ---- sampling and skin statistics of the analysis

namespace {

// The side is divided by 150 in integers and rounded down to an even number, but never below 1. So
// 899 gives 5 and then 4, 900 gives 6, and 1080 gives 7 and then 6.
TEST(TorvlabSampling, GridStepsAreTheEvenPartOfASideOver150) {
    const int32_t cases[][2] = {{1, 1},   {150, 1}, {299, 1}, {300, 2},  {449, 2},  {450, 2},
                                {599, 2}, {600, 4}, {899, 4}, {900, 6}, {1080, 6}, {4000, 26}};
    for (const auto& c : cases) EXPECT_EQ(_LabSampleStep(c[0]), c[1]) << c[0];
}

// The grid visits x = 0, xstep, ... up to width - xstep (rows likewise), reads the mask through
// 15-bit ratios, takes mask values of 201 and more, and reads U and V as the format stores them.
TEST(TorvlabSampling, GridMaskThresholdAndChromaOrder) {
    // The odd width and a mask whose size is no simple fraction of the frame make the index
    // scaling matter. The chroma strides are wider than the rows, so code that took the width for
    // the stride would read other values.
    const int32_t w = 37, h = 22, mw = 11, mh = 9;
    std::vector<uint8_t> luma(w * h), uv(64 * 12), v2(32 * 11), u2(32 * 11);
    // Each plane is filled with its own step and offset, so a read from a wrong position or a
    // wrong plane ends up in different histogram bins.
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint8_t>(i * 13 + 5);
    for (size_t i = 0; i < v2.size(); ++i) {
        v2[i] = static_cast<uint8_t>(i * 3 + 1);
        u2[i] = static_cast<uint8_t>(i * 11 + 2);
    }
    labtest::Mask mask(mw, mh, 0);
    for (int32_t y = 0; y < mh; ++y) {
        // The values 200 and 201 sit on either side of the threshold, so both must be told apart
        // exactly.
        for (int32_t x = 0; x < mw; ++x) mask.at(x, y) = (x + y) % 3 == 0 ? 200 : (x * y) % 2 == 0 ? 201 : 255;
    }
    const struct {
        uint32_t format;
        int32_t xstep, ystep;
    } cases[] = {{kVIFormatNV21, 1, 1}, {kVIFormatNV12, 3, 2}, {kVIFormatYV12, 4, 6}, {kVIFormatNV21, 18, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " steps " << c.xstep << "," << c.ystep);
        VImage img{};
        img.format = c.format;
        img.width = w;
        img.height = h;
        img.data[0] = luma.data();
        img.stride[0] = w;
        // In YV12 the V plane comes first, in data[1], and U follows in data[2]. The semi-planar
        // formats share one plane of interleaved pairs.
        if (c.format == kVIFormatYV12) {
            img.data[1] = v2.data();
            img.data[2] = u2.data();
            img.stride[1] = img.stride[2] = 32;
        } else {
            img.data[1] = uv.data();
            img.stride[1] = 64;
        }
        uint32_t wantY[256] = {}, wantU[256] = {}, wantV[256] = {};
        uint64_t wantCount = 0;
        // The ratios are cut to whole numbers, so scaled positions lean slightly toward 0. For the
        // width rx = 9741, and x = 36 maps to mask column 10, the last one.
        const int64_t rx = (int64_t{mw} << 15) / w, ry = (int64_t{mh} << 15) / h;
        // A point is visited when a full step still fits after it. With steps 18 and 10 on 37 x 22
        // the columns are 0 and 18 and the rows 0 and 10; column 36 and row 20 are left out, which
        // leaves four points.
        for (int32_t y = 0; y + c.ystep <= h; y += c.ystep) {
            for (int32_t x = 0; x + c.xstep <= w; x += c.xstep) {
                const int64_t mx = std::min<int64_t>((x * rx) >> 15, mw - 1), my = std::min<int64_t>((y * ry) >> 15, mh - 1);
                if (mask.at(static_cast<int32_t>(mx), static_cast<int32_t>(my)) < 201) continue;
                ++wantCount;
                ++wantY[luma[y * w + x]];
                const size_t pair = static_cast<size_t>(y / 2) * 64 + 2 * (x / 2);
                const size_t planar = static_cast<size_t>(y / 2) * 32 + x / 2;
                // Chroma has half the resolution in both directions, so x and y are halved first.
                // NV12 stores U before V in a pair and NV21 stores V before U.
                const uint8_t U = c.format == kVIFormatYV12 ? u2[planar] : uv[pair + (c.format == kVIFormatNV12 ? 0 : 1)];
                const uint8_t V = c.format == kVIFormatYV12 ? v2[planar] : uv[pair + (c.format == kVIFormatNV12 ? 1 : 0)];
                ++wantU[U];
                ++wantV[V];
            }
        }
        uint32_t hy[256] = {}, hu[256] = {}, hv[256] = {};
        uint64_t count = 0;
        TORVLAB_FaceStat stat;
        memset(&stat, 0, sizeof(stat));
        ASSERT_EQ(_GetHistLab_YUV(&img, mask.get(), c.xstep, c.ystep, hy, hu, hv, &count, &stat), 0);
        // Makes sure that some points passed the mask; otherwise the comparisons below would match
        // on empty histograms.
        EXPECT_GT(wantCount, 0u);
        EXPECT_EQ(count, wantCount);
        EXPECT_EQ(memcmp(hy, wantY, sizeof(hy)), 0);
        EXPECT_EQ(memcmp(hu, wantU, sizeof(hu)), 0);
        EXPECT_EQ(memcmp(hv, wantV, sizeof(hv)), 0);
    }
}

// Frames of one face also count each sample's L* rounded and its chroma truncated, both cut to
// 0..100; frames of several faces leave those histograms empty.
TEST(TorvlabSampling, LightnessAndChromaBinsOfOneFaceFrames) {
    // The list mixes ordinary tones with neutral grays, where the chroma is close to 0, and with
    // extreme chroma bytes that push the results toward the limits of the bins.
    const uint8_t colours[][3] = {{150, 110, 150}, {60, 128, 128}, {235, 100, 170}, {90, 255, 255},
                                  {20, 0, 0},      {200, 60, 200}, {128, 140, 120}, {255, 128, 128}};
    for (const auto& c : colours) {
        SCOPED_TRACE(testing::Message() << "YUV " << int(c[0]) << " " << int(c[1]) << " " << int(c[2]));
        const LabFrame frame(8, 8, [&](int32_t, int32_t) { return c[0]; }, c[1], c[2]);
        labtest::Mask mask(8, 8, 255);
        float l, a, b;
        // The expectation uses the engine's own conversion, so this test covers the binning and
        // not the colour formula.
        _LabYuv2Lab(c[0], c[1], c[2], &l, &a, &b);
        // Adding 0.5 before the cut rounds L*, so 62.6 goes to bin 63, while a chroma of 37.9
        // stays in bin 37.
        const int64_t li = std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(double(l) + 0.5), 0), 100);
        const int64_t ci = std::min<int64_t>(
            static_cast<int64_t>(std::sqrt(double(a) * a + double(b) * b)), 100);
        for (int64_t single : {1, 0}) {
            uint32_t hy[256] = {}, hu[256] = {}, hv[256] = {};
            uint64_t count = 0;
            TORVLAB_FaceStat stat;
            memset(&stat, 0, sizeof(stat));
            stat.i64SingleFace = single;
            ASSERT_EQ(_GetHistLab_YUV(frame.get(), mask.get(), 1, 1, hy, hu, hv, &count, &stat), 0);
            // With step 1 and a full mask each of the 8 x 8 pixels is a sample, and since the
            // frame has one colour they all fall into a single bin.
            ASSERT_EQ(count, 64u);
            for (int32_t k = 0; k <= 100; ++k) {
                EXPECT_EQ(stat.i64HistL[k], single == 1 && k == li ? 64 : 0) << "L bin " << k << " single " << single;
                EXPECT_EQ(stat.i64HistChroma[k], single == 1 && k == ci ? 64 : 0)
                    << "chroma bin " << k << " single " << single;
            }
        }
    }
}

// Percentiles: the first bin, walking up (or down) the luma histogram, by which the share of the
// samples is reached, on a 0..100 scale; a share below one sample is the end bin itself; sparse skin
// (ratio up to 0.006) gives 0, 0, 100, 100. Medians: the first bin by which half is reached.
TEST(TorvlabSampling, PercentilesAndMediansOfTheHistograms) {
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, uint32_t>> y;  // bin, samples
        float ratio;
    };
    // In the spread of 1000 samples 0.1 % is one sample, which is bin 10, and the low 5 % is
    // reached at bin 40. From the top, 5 samples end at bin 250 and 50 at bin 200. With 500
    // samples in one bin 0.1 % is half a sample, so the end bin 0 is expected. The last case
    // doubles the spread.
    const Case cases[] = {
        {"spread", {{10, 1}, {40, 49}, {128, 900}, {200, 45}, {250, 5}}, 0.5f},
        {"one bin, 500 samples", {{60, 500}}, 0.5f},
        {"sparse", {{10, 1}, {40, 49}, {128, 900}, {200, 45}, {250, 5}}, 0.006f},
        {"just above sparse", {{10, 2}, {40, 98}, {128, 1800}, {200, 90}, {250, 10}}, 0.0061f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t hy[256] = {}, hu[256] = {}, hv[256] = {};
        std::vector<int32_t> sorted;
        for (const auto& [bin, n] : c.y) {
            hy[bin] = n;
            // Lists the samples one by one so that percentiles can be looked up by position. No
            // sort follows, so the bins of a case must be given in ascending order.
            sorted.insert(sorted.end(), n, bin);
        }
        const uint64_t count = sorted.size();
        // U reaches half exactly at its first bin, V only at its second.
        hu[100] = static_cast<uint32_t>(count / 2);
        hu[140] = static_cast<uint32_t>(count - hu[100]);
        // V has 40 % of its samples at 120, which falls short of half, so its median is 160. U has
        // exactly half at 100, which is enough.
        hv[120] = static_cast<uint32_t>(count * 2 / 5);
        hv[160] = static_cast<uint32_t>(count - hv[120]);
        // The k-th sample from below or above; k below 1: the end bin.
        auto low = [&](double share) {
            const size_t k = static_cast<size_t>(count * share);
            return k < 1 ? 0 : sorted[k - 1];
        };
        auto high = [&](double share) {
            const size_t k = static_cast<size_t>(count * share);
            return k < 1 ? 255 : sorted[count - k];
        };
        // Turns a luma bin into the 0..100 scale with the fraction cut off: bin 40 becomes 15, bin
        // 200 becomes 78 and bin 255 becomes 100.
        auto scale = [](int32_t bin) { return int64_t{bin} * 100 / 255; };
        TORVLAB_FaceStat s;
        memset(&s, 0, sizeof(s));
        ASSERT_EQ(_GetMedianLab(hy, hu, hv, count, c.ratio, &s), 0);
        if (c.ratio > 0.006f) {
            EXPECT_EQ(s.i64LLow01, scale(low(0.001)));
            EXPECT_EQ(s.i64LLow5, scale(low(0.05)));
            EXPECT_EQ(s.i64LHigh5, scale(high(0.05)));
            EXPECT_EQ(s.i64LHigh05, scale(high(0.005)));
        } else {
            EXPECT_EQ(s.i64LLow01, 0);
            EXPECT_EQ(s.i64LLow5, 0);
            EXPECT_EQ(s.i64LHigh5, 100);
            EXPECT_EQ(s.i64LHigh05, 100);
        }
        float l, a, b;
        // The median colour is the conversion of the three separate medians, not the median of
        // converted samples. The ratio plays no part here, so the sparse case has to give its real
        // medians too.
        _LabYuv2Lab(static_cast<float>(low(0.5)), 100.0f, 160.0f, &l, &a, &b);
        EXPECT_EQ(s.f32MedianL, l);
        EXPECT_EQ(s.f32MedianA, a);
        EXPECT_EQ(s.f32MedianB, b);
    }
}

// The strengths from the four percentiles, evaluated in double precision from the rule.
TEST(TorvlabSampling, StrengthsFromThePercentiles) {
    const int64_t cases[][4] = {
        {0, 0, 100, 100},   // the defaults of sparse skin: 7.0 and 8.0
        {2, 10, 90, 97},    // both curves inside their ellipses
        {10, 30, 80, 95},   // the upper ellipse left: strength high 15
        {30, 20, 80, 95},   // 5 % below 0.1 %: strength low stays 3.5
        {50, 100, 80, 95},  // the lower ellipse left: 3.5
        {5, 15, 90, 80},    // 0.5 % high below 5 % high: strength high kept
        {0, 12, 60, 61},    // strength low + 1 above the upper curve
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << " " << c[1] << " " << c[2] << " " << c[3]);
        TORVLAB_FaceStat s;
        memset(&s, 0, sizeof(s));
        s.i64LLow01 = c[0];
        s.i64LLow5 = c[1];
        s.i64LHigh5 = c[2];
        s.i64LHigh05 = c[3];
        // A marker that shows whether the high strength was written. It must still be 42 when the
        // 0.5 % point lies below the 5 % point.
        s.f32StrengthHigh = 42.0f;
        ASSERT_EQ(_GetLStrength(&s), 0);
        // The low strength falls back to 3.5, while the high strength keeps whatever the record
        // held before the call.
        double low = 3.5, high = 42.0;
        const double d = double(c[1] - c[0]);
        // The lower curve is a quarter ellipse above 3.5. Distances up to 10 between the two low
        // percentiles and a 0.1 % point up to 4 cost nothing, which gives the full 3.5 + 3.5 = 7.
        // For 10 and 30 the excesses are 10 and 6, q is 0.061 and the strength about 6.89.
        if (d >= 0) {
            const double A = std::max(d - 10, 0.0), B = std::max(double(c[0]) - 4, 0.0);
            const double q = B * B * 0.000594884 + A * A * 0.0004;
            if (q <= 1) low = 3.5 + std::sqrt((1 - q) / 0.08163265);
        }
        const double e = double(c[3] - c[2]);
        // With 90 and 97, F = 3 and e = 7, so q2 is 0.257, r squared 0.364 and the strength about
        // 9.54. Outside the ellipse r is 0 and the full 15 applies. The result never falls below
        // the low strength plus 1, which is why the low strength has to be worked out first.
        if (e >= 0) {
            const double F = 100.0 - double(c[3]);
            const double q2 = F * F * 0.00077160494 + e * e * 0.0051020407;
            const double r = std::min(q2 <= 1 ? std::sqrt((1 - q2) / 2.0408163) : 0.0, 1.0);
            high = std::max(15 * (1 - r * r), low + 1);
        }
        EXPECT_NEAR(s.f32StrengthLow, low, 1e-4);
        EXPECT_NEAR(s.f32StrengthHigh, high, 1e-4);
    }
    // Repeats the sparse skin defaults against plain numbers, independently of the reference
    // formula. The upper curve alone would give 7.65 here, so the 8 comes from the low strength
    // plus 1.
    TORVLAB_FaceStat sparse;
    memset(&sparse, 0, sizeof(sparse));
    sparse.i64LHigh5 = sparse.i64LHigh05 = 100;
    ASSERT_EQ(_GetLStrength(&sparse), 0);
    EXPECT_NEAR(sparse.f32StrengthLow, 7.0f, 1e-5);
    EXPECT_NEAR(sparse.f32StrengthHigh, 8.0f, 1e-5);
    EXPECT_EQ(_GetLStrength(nullptr), -1);
}

}  // namespace
