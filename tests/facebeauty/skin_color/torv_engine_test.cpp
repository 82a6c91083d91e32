// The HSV engine's analysis helpers, strength rules, capture stripes and allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "facebeauty/vseams.h"
#include "fb_test_util.h"
#include "portrait_fixture.h"
#include "torv_test_util.h"
#include "skin_color/mox_skincolor.h"

namespace {

using zbtest::PortraitFixture;

using torvtest::defaults;
using torvtest::Handle;

// ---- histograms and ranges

TEST(TorvAnalysis, HistogramHelpers) {
    // All the counts sit in one bin, so both bounds have to land on 120. The start values 1 and 2
    // differ from that, which shows that both were written.
    uint32_t hist[256] = {};
    hist[120] = 1000;
    uint8_t lo = 1, hi = 2;
    _GetYRange(hist, 1000, &lo, &hi);
    EXPECT_EQ(lo, 120);
    EXPECT_EQ(hi, 120);
    // A bound never reached is not written.
    uint32_t none[256] = {};
    lo = 7;
    hi = 9;
    _GetYRange(none, 100, &lo, &hi);
    EXPECT_EQ(lo, 7);
    EXPECT_EQ(hi, 9);

    fbt::Img img(10, 6, kVIFormatNV21);
    // Each pixel gets its own value, 10 * y + x, from 0 to 59, so a bin number tells exactly which
    // pixel was counted.
    for (int32_t y = 0; y < 6; ++y) {
        for (int32_t x = 0; x < 10; ++x) fbt::px(img.get(), 0, x, y) = static_cast<uint8_t>(10 * y + x);
    }
    uint32_t h2[256] = {};
    h2[0] = 5;  // added to, not cleared
    // Step 2 takes columns 0, 2, 4, 6, 8 of rows 0, 2 and 4, which is 15 samples. Bin 48 is row 4,
    // column 8, the last one taken; bin 1 is an odd column and stays empty. Bin 0 holds the
    // earlier 5 plus one sample.
    ASSERT_EQ(VGetHist_NV21(img.get(), 2, h2), 0);
    EXPECT_EQ(h2[0], 6u);
    EXPECT_EQ(h2[2], 1u);
    EXPECT_EQ(h2[1], 0u);
    EXPECT_EQ(h2[48], 1u);
    EXPECT_EQ(h2[50], 0u);  // row 5 is not sampled with step 2 (6 / 2 = 3 rows: 0, 2, 4)
    uint32_t total = 0;
    for (uint32_t v : h2) total += v;
    EXPECT_EQ(total, 5u + 15u);
    // Every sampled byte counted once: sample counts per row with and without a remainder of four.
    struct HistCase {
        int32_t w, h, step;
    };
    // Samples per row are 38, 40, 2 and 42 / 3 = 14, so the remainders of four are 2, 0, 2 and 2.
    // The width of 2 has no whole group of four at all, and the last case combines a remainder
    // with a step above 1.
    for (const HistCase& c : {HistCase{38, 4, 1}, HistCase{40, 4, 1}, HistCase{2, 2, 1}, HistCase{42, 6, 3}}) {
        fbt::Img r(c.w, c.h, kVIFormatNV21);
        fbt::fillRandom(r.get(), static_cast<uint32_t>(c.w));
        uint32_t want[256] = {}, got[256] = {};
        for (int32_t y = 0; y < c.h / c.step; ++y) {
            for (int32_t x = 0; x < c.w / c.step; ++x) ++want[fbt::px(r.get(), 0, x * c.step, y * c.step)];
        }
        ASSERT_EQ(VGetHist_NV21(r.get(), c.step, got), 0);
        for (int32_t i = 0; i < 256; ++i) ASSERT_EQ(got[i], want[i]) << fbt::shape(c.w, c.h) << " bin " << i;
    }
    fbt::Img nv12(10, 6, kVIFormatNV12);
    // Only the header is copied, so clearing its plane pointer leaves img usable for the calls
    // further down.
    VImage noPlane = img.v;
    noPlane.data[0] = nullptr;
    // The codes tell the causes apart: -1 for a missing image, plane or histogram, 2 for a step of
    // 0, and -4 for a format other than NV21.
    EXPECT_EQ(VGetHist_NV21(nullptr, 1, h2), -1);
    EXPECT_EQ(VGetHist_NV21(&noPlane, 1, h2), -1);
    EXPECT_EQ(VGetHist_NV21(img.get(), 1, nullptr), -1);
    EXPECT_EQ(VGetHist_NV21(img.get(), 0, h2), 2);
    EXPECT_EQ(VGetHist_NV21(nv12.get(), 1, h2), -4);

    // 1 % of 100 x 100 pixels from each end.
    uint32_t h3[256] = {};
    // The limit is 100 pixels. From below, bin 3 gives 50, which is too few, and bin 20 brings the
    // sum to 130, so the low bound is 20. From above, bin 251 gives 50 and bin 200 passes the
    // limit, so the high bound is 200.
    h3[3] = 50;
    h3[20] = 80;
    h3[200] = 9000;
    h3[251] = 50;
    uint8_t out[2] = {0, 0};
    VGetHistClipRange(h3, 100, 100, out);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[1], 200);
}

// A preview-sized NV21 image whose rows above a given row carry one colour and the rest another.
void fillRows(VImage* img, int32_t split, const uint8_t top[3], const uint8_t bottom[3]) {
    // The colours are given as Y, U, V. A chroma row takes the colour of the even luma row above
    // it: with split 199, chroma row 99 follows luma row 198 and is still the top colour, although
    // luma row 199 already has the bottom one.
    for (int32_t y = 0; y < static_cast<int32_t>(img->height); ++y) {
        const uint8_t* c = y < split ? top : bottom;
        memset(img->data[0] + y * img->stride[0], c[0], img->width);
        if (y % 2 == 0) {
            uint8_t* vu = img->data[1] + (y / 2) * img->stride[1];
            for (uint32_t x = 0; x < img->width; x += 2) {
                // NV21 stores V before U, so the third colour component goes into the first byte
                // of each pair.
                vu[x] = c[2];
                vu[x + 1] = c[1];
            }
        }
    }
}

TEST(TorvAnalysis, SkinStatisticsAndTheSplitLine) {
    // Face 0's points 0 and 17 at (84, 199) and (311, 222): slope 0, the line y = 199.
    std::vector<int32_t> pts(2 * 95, 0);
    // The points are stored as x, y pairs, so point 17 is at indices 34 and 35. The other points
    // stay at the origin.
    pts[0] = 84;
    pts[1] = 199;
    pts[34] = 311;
    pts[35] = 222;
    FaceOutlines o{pts.data(), 95, 1, nullptr, 0, nullptr, 0};
    fbt::Img img(400, 400, kVIFormatNV21);
    fbt::Mask mask(400, 400);
    // The mask is full everywhere, which is why the skin area comes out as 1 in every case below.
    for (int32_t y = 0; y < 400; ++y) memset(mask.m.data + y * mask.m.pitch, 255, 400);
    const uint8_t skin[3] = {150, 110, 160}, blue[3] = {150, 170, 100};
    // The three expected weights 0, 1 and 0.5 all differ, and the weight starts at 0.5. A preview
    // call that fails to write it is therefore noticed, and so is a capture call that does write
    // it.
    struct Case {
        int32_t split;
        int64_t preview;
        float weight;
    } cases[] = {{199, 1, 0.0f}, {0, 1, 1.0f}, {199, 0, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.split) + (c.preview ? " preview" : " capture"));
        fillRows(img.get(), c.split, blue, skin);
        TORV_SkinStat st;
        memset(&st, 0, sizeof(st));
        float w = 0.5f;
        uint32_t median = 0;
        ASSERT_EQ(_CalcSkinStat_HSV(img.get(), mask.get(), &o, c.preview, &median, &st, &w, 0.52f, 0.21f), 0);
        // Hues far apart above and below the line: no hue move; one hue on both sides: full weight;
        // capture has no line: the weight stays.
        EXPECT_EQ(w, c.weight);
        EXPECT_FLOAT_EQ(st.f32SkinArea, 1.0f);
        // The luma is in the bits from 16 upward. Both colours have luma 150, so this holds
        // whichever of them supplies the median.
        EXPECT_EQ(median >> 16, 150u);
    }
    // No sample (luma outside 80..230): zero fractions, extremes 0 and 1, area and range written.
    const uint8_t dark[3] = {60, 128, 128};
    fillRows(img.get(), 0, dark, dark);
    TORV_SkinStat st;
    // Filling with 0x7F turns every float into a huge number, so a field that the call leaves
    // unwritten on this early return can't pass for 0 or 1.
    memset(&st, 0x7F, sizeof(st));
    float w = 1.0f;
    uint32_t median = 5;
    // Having no samples is reported as -100, apart from the argument errors below. The outputs are
    // still filled in, and the outlines may be null here.
    EXPECT_EQ(_CalcSkinStat_HSV(img.get(), mask.get(), nullptr, 1, &median, &st, &w, 0.52f, 0.21f), -100);
    EXPECT_EQ(median, 0u);
    EXPECT_EQ(st.f32FracPale, 0.0f);
    EXPECT_EQ(st.f32FracSatHigh, 0.0f);
    EXPECT_EQ(st.f32MaxH, 0.0f);
    EXPECT_EQ(st.f32MinV, 1.0f);
    EXPECT_FLOAT_EQ(st.f32SkinArea, 1.0f);
    EXPECT_EQ(st.f32YRange, 0.0f);
    VImage gray = img.v;
    gray.format = kVIFormatGray;
    EXPECT_EQ(_CalcSkinStat_HSV(&gray, mask.get(), nullptr, 1, &median, &st, &w, 0.52f, 0.21f), -4);
    EXPECT_EQ(_CalcSkinStat_HSV(img.get(), nullptr, nullptr, 1, &median, &st, &w, 0.52f, 0.21f), -1);
}

TEST(TorvAnalysis, FiveOrganWipeKeepsTheCheeksAndDropsTheEyes) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto o = f.outlines(1);
    for (int64_t preview : {1, 0}) {
        SCOPED_TRACE(preview);
        fbt::Mask m(512, 512);
        // The mask starts full, so any low value found afterwards was put there by the wipe.
        for (int32_t y = 0; y < 512; ++y) memset(m.m.data + y * m.m.pitch, 255, 512);
        ASSERT_EQ(_WipeOffFiveOrgan(m.get(), &o->rec, preview), 0);
        // Region pixels are numbered for a tightly packed 512-wide image. The index is split into
        // row and column again because the mask rows are pitch bytes apart.
        auto mean = [&](const zbtest::Region& r) {
            double s = 0;
            const auto px = PortraitFixture::regionPixels(r, 512, 512);
            for (int32_t i : px) s += m.m.data[(i / 512) * m.m.pitch + i % 512];
            return s / px.size();
        };
        // Region means are compared, not single pixels, so a few pixels on a soft edge may fall on
        // the other side of the limit.
        for (const auto& c : f.regions.cheeks) EXPECT_GT(mean(c), 200) << c.name;
        for (const auto& e : f.regions.eyes) EXPECT_LT(mean(e), 60) << e.name;
        EXPECT_LT(mean(f.regions.lips), 60);
        EXPECT_EQ(m.at(0, 0), 0);  // outside every face
    }
    fbt::Mask m(8, 8);
    // The copied record still points at the same coordinates; only the count is lowered, to one
    // below the 95 points used by the other outlines in these tests. That is refused with 2, while
    // a missing mask gives -1.
    FaceOutlines few = o->rec;
    few.pointsPerFace = 94;
    EXPECT_EQ(_WipeOffFiveOrgan(m.get(), &few, 1), 2);
    EXPECT_EQ(_WipeOffFiveOrgan(nullptr, &o->rec, 1), -1);
}

// ---- strength rules

struct StrengthCase {
    const char* what;
    // Ha, Sa and Va become the handle's measured skin colour; Ht, St and Vt become the targets in
    // the parameters. Hues are fractions of a full turn, so 0.1 means 36 degrees.
    float Ha, Sa, Va, Ht, St, Vt;
    float fracSat, area, yrange;
    float sH, sS, sV;  // expected; negative: not checked
};

// _CalcAdjustStrength on the case's targets, skin colour and statistics; *offsetV is the
// statistics' value offset.
void adjustStrength(Handle& h, const StrengthCase& c, float* sH, float* sS, float* sV, float* offsetV) {
    TORV_Param p = defaults();
    p.f32TargetH = c.Ht;
    p.f32TargetS = c.St;
    p.f32TargetV = c.Vt;
    // The handle borrows the address of a local variable here. It has to be set back to null
    // before this function returns, or the handle would keep a pointer to a dead object.
    h.h->pParam = &p;
    h.h->f32SkinH = c.Ha;
    h.h->f32SkinS = c.Sa;
    h.h->f32SkinV = c.Va;
    // The statistics are changed in a copy, so one case can't leak its values into the next
    // although the handle is shared. The value offset is read back from this same copy.
    TORV_SkinStat st = h.h->stat;
    st.f32FracSatHigh = c.fracSat;
    st.f32SkinArea = c.area;
    st.f32YRange = c.yrange;
    *sH = *sS = *sV = 1;
    _CalcAdjustStrength(h.h, &st, sH, sS, sV);
    *offsetV = st.f32OffsetV;
    h.h->pParam = nullptr;
}

// The strength rules evaluated in double precision from their statement, for the table below.
double lineAt(double x, double a, double b, double p, double q) { return p + (q - p) * (x - a) / (b - a); }

struct Strengths {
    double sH = 1, sS = 1, sV = 1;
};

Strengths strengthRule(const StrengthCase& c, double off) {
    // This is the hue strength by whole degrees of hue distance. It is 1 up to 14 degrees, 0.80 at
    // 20 and 0.16 at 31; from 32 degrees on, the lookup is skipped and the strength is 0.
    static const double T[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.98, 0.95, 0.92, 0.88, 0.84, 0.80,
                                 0.76, 0.72, 0.68, 0.63, 0.58, 0.51, 0.44, 0.37, 0.30, 0.23, 0.16};
    const double St = c.St, Vt = c.Vt, Sa = c.Sa, Va = c.Va;
    // The differences are rounded to float before use because hd below cuts off the fraction. Near
    // a whole degree, a difference kept in double could land on the neighbouring table entry.
    const double dH = static_cast<float>(c.Ht - c.Ha), dS = static_cast<float>(c.St - c.Sa);
    // The offset comes from the function under test, so this rule checks what is done with the
    // offset but not the offset itself.
    const double Ve = Va - off, dVe = Vt - Ve;
    const int hd = static_cast<int>(std::fabs(static_cast<float>(dH) * 360.0f));
    Strengths s;
    // Value is only ever raised: a target at or below the corrected skin value gives strength 0.
    if (dVe <= 0) s.sV = 0;
    double fH = 1;
    // This damping applies when hue moves down and the skin is more saturated than the target. It
    // is flat up to u = 0.10, then falls by lines to 0.95 and 0.85, then exponentially. At u =
    // 0.33 it is 0.85 * exp(-1.446919), about 0.2.
    if (dH < 0 && Sa > St) {
        const double u = Sa - St;
        if (u > 0.10 && u <= 0.15) fH = lineAt(u, 0.10, 0.15, 1, 0.95);
        else if (u > 0.15 && u <= 0.21) fH = lineAt(u, 0.15, 0.21, 0.95, 0.85);
        else if (u > 0.21) fH = 0.85 * (std::exp(-(1.446919 / 0.12) * (u - 0.21)) + 0.000001);
    }
    s.sH = hd < 32 ? fH * s.sH * T[hd] : 0;
    double f1 = 1, f2 = 1;
    if (dH < 0 && Sa > St) {  // case A
        // f1 acts on saturation only. It rises slightly above 1, to 1.05, and then falls to 0 at u
        // = 0.45. With u = 0.25 it is 1 - 0.36 * 0.06 / 0.09 = 0.76.
        const double u = Sa - St;
        if (u <= 0.05) f1 = 1;
        else if (u <= 0.08) f1 = lineAt(u, 0.05, 0.08, 1, 1.01);
        else if (u <= 0.10) f1 = lineAt(u, 0.08, 0.10, 1.01, 1.05);
        else if (u <= 0.16) f1 = 1.05;
        else if (u <= 0.19) f1 = lineAt(u, 0.16, 0.19, 1.05, 1.0);
        else if (u <= 0.28) f1 = lineAt(u, 0.19, 0.28, 1.0, 0.64);
        else if (u <= 0.45) f1 = lineAt(u, 0.28, 0.45, 0.64, 0);
        else f1 = 0;
        // f2 is 1 up to 22 degrees, about 0.3 at 26, and decays faster from there. The factor 0.3
        // in the last branch makes it join the middle one at 26.
        if (hd <= 22) f2 = 1;
        else if (hd <= 26) f2 = std::exp((22 - hd) * 0.3009932) + 0.000001;
        else f2 = 0.3 * (std::exp((26 - hd) * 0.48588535) + 0.000001);
    } else if (dH > 0 && Sa < St) {  // case B
        // For St = 0.30 the limits are x2 = 0.20, xm = 0.225 and x1 = 0.25. From x1 upward neither
        // branch applies and both factors stay 1.
        const double x1 = St - 0.05, xm = St - 0.075, x2 = St - 0.1;
        if (Sa < x1 && hd >= 24) {
            // Example: Ha 0.45 and Ht 0.52 give 25.2 degrees, cut to hd = 25. Sa = 0.15 is below
            // x2, so f1 = 0.6 and f2 = 2.15 - 1.25 = 0.9, which leaves 0.54 for saturation before
            // the later factors.
            f1 = Sa < x2 ? 0.6 : Sa < xm ? lineAt(Sa, x2, xm, 0.6, 0.9) : lineAt(Sa, xm, x1, 0.9, 1.0);
            f2 = hd <= 32 ? 2.15 - 0.05 * hd : 0.55;
        } else if (Sa < x1 && hd >= 9 && hd <= 23) {
            // In this nearer hue band only f1 acts and f2 stays 1. Below 9 degrees both are left
            // alone.
            f1 = Sa < x2 ? 0.5 : Sa < xm ? lineAt(Sa, x2, xm, 0.5, 0.8) : lineAt(Sa, xm, x1, 0.8, 1.0);
        }
    } else if (dH < 0 && Sa < St) {  // case C
        if (Sa < St - 0.03 && hd >= 15) {
            f1 = Sa < St - 0.06 ? 0.5 : lineAt(Sa, St - 0.06, St - 0.03, 0.5, 1.0);
            // The pieces nearly meet: 0.5 at 18 degrees, 0.49 at 19, and 0.40 at 28 and beyond.
            f2 = hd <= 18 ? 2.75 - 0.125 * hd : hd <= 28 ? 0.68 - 0.01 * hd : 0.4;
        }
        // Case C is the only one that feeds f1 and f2 back into the hue strength. With Ha 0.567,
        // Ht 0.52 and Sa 0.22, hd is 16, so sH = 0.75 * 0.95 * 0.5, about 0.356.
        s.sH = f2 * s.sH * f1;
    }
    // g switches saturation changes off at both ends of the skin's own saturation: 0 below 0.06,
    // rising to 1 at 0.1, and falling from 1 at 0.6 to 0 at 0.65.
    const double g = Sa >= 0.65 ? 0 : Sa >= 0.6 ? lineAt(Sa, 0.6, 0.65, 1, 0) : Sa >= 0.1 ? 1
                     : Sa >= 0.06 ? lineAt(Sa, 0.06, 0.1, 0, 1) : 0;
    // The cap is needed because f1 can reach 1.05, for instance at u = 0.13 in case A.
    s.sS = std::min(g * f2 * f1 * s.sS, 1.0);
    double fV = 1;
    // Raising the value is held back when the skin is more saturated than the target. For u = 0.30
    // this gives 0.87 / exp(0.323), about 0.63.
    if (dVe > 0 && Sa > St) {
        const double u = Sa - St;
        if (u > 0.03 && u <= 0.14) fV = lineAt(u, 0.03, 0.14, 1, 0.95);
        else if (u > 0.14 && u <= 0.23) fV = lineAt(u, 0.14, 0.23, 0.95, 0.87);
        else if (u > 0.23) fV = 0.87 / (std::exp((0.5538851 / 0.12) * (u - 0.23)) + 0.000001);
    }
    const double e = std::fabs(dVe * 100);
    // e is the value distance in hundredths. The pieces join at 0.78 for e = 22 and 0.2 for e =
    // 40; by 55 the result has dropped to about 0.005, and beyond that it is 0.
    const double fD = e <= 17 ? 1 : e <= 22 ? 1 / (std::exp((e - 17) * 0.04969228) + 0.000001)
                      : e <= 40 ? 0.78 / (std::exp((e - 22) * 0.0756098) + 0.000001)
                      : e <= 55 ? 0.2 * (std::exp((40 - e) * 0.24964435) + 0.000001) : 0;
    s.sV = fD * fV * s.sV;
    // This weakens a rise in saturation when many pixels are already saturated. q measures the
    // size of the rise and p the share of such pixels. For dS = 0.08 and p = 0.05, q is 0.45, a1
    // is 0.7525, a2 is 0.64, and the factor is about 0.715.
    if (dS > 0) {
        const double q = dS < 0.02 ? 0.0001 : dS <= 0.06 ? lineAt(dS, 0.02, 0.06, 0.0001, 0.25)
                         : dS <= 0.1 ? lineAt(dS, 0.06, 0.1, 0.25, 0.65) : dS <= 0.14 ? lineAt(dS, 0.1, 0.14, 0.65, 1) : 1;
        const double a1 = 1 - 0.55 * q, a2 = 1 - 0.8 * q, a3 = 1 - q, p = c.fracSat;
        s.sS *= p <= 0.02 ? 1 : p <= 0.04 ? lineAt(p, 0.02, 0.04, 1, a1) : p <= 0.07 ? lineAt(p, 0.04, 0.07, a1, a2)
                : p <= 0.12 ? lineAt(p, 0.07, 0.12, a2, a3) : a3;
    }
    // All three strengths shrink by the same factor, but only when the skin is more saturated than
    // the target. For u = 0.04, full area and a luma range of 0.4, r is 0.65 and f is about 0.783.
    // A tiny area makes r almost 0, so f stays close to 1.
    if (Sa > St) {
        const double u = Sa - St;
        const double r1 = u <= 0.02 ? lineAt(u, 0, 0.02, 0.0001, 0.3) : u <= 0.06 ? lineAt(u, 0.02, 0.06, 0.3, 1) : 1;
        const double a = c.area;
        const double r2 = a <= 0.02 ? 0.0001 : a <= 0.025 ? lineAt(a, 0.02, 0.025, 0.0001, 1) : 1;
        const double r = std::min(r1, r2), y = c.yrange;
        const double f = y <= 0.3 ? 1 : y <= 0.35 ? lineAt(y, 0.3, 0.35, 1, 1 - 0.3 * r)
                         : y <= 0.5 ? lineAt(y, 0.35, 0.5, 1 - 0.3 * r, 1 - 0.4 * r) : 1 - 0.4 * r;
        s.sS *= f;
        s.sH *= f;
        s.sV *= f;
    }
    // Dark skin gets no saturation change: the factor is 0 up to Ve = 0.26 and reaches 1 at 0.35.
    s.sS *= Ve <= 0.26 ? 0 : Ve <= 0.35 ? lineAt(Ve, 0.26, 0.35, 0, 1) : 1;
    // This has to come last. Once hue may not move, saturation and value may not move either,
    // whatever the rules above gave them.
    if (s.sH == 0) s.sS = s.sV = 0;
    return s;
}

// Every rule of the strengths in turn, against the rule evaluated above.
TEST(TorvStrength, AdjustRulesAgainstTheirStatement) {
    // The three trailing -1 values are not read in this test; strengthRule supplies the expected
    // numbers.
    const StrengthCase cases[] = {
        // Case A (Sa > St, dH < 0): the hue damping and f1 in each interval, f2 by hd.
        {"A: u 0.04, hd 5", 0.53f, 0.34f, 0.7f, 0.516f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        {"A: u 0.07, hd 10", 0.55f, 0.37f, 0.7f, 0.522f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        {"A: u 0.09", 0.53f, 0.39f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        {"A: u 0.13, hd 24", 0.59f, 0.43f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        {"A: u 0.18, hd 28", 0.60f, 0.48f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        {"A: u 0.25", 0.53f, 0.55f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        {"A: u 0.33", 0.53f, 0.53f, 0.7f, 0.52f, 0.20f, 0.8f, 0, 1, 0, -1, -1, -1},
        // Case B (Sa < St, dH > 0): both hue bands and the three saturation pieces.
        {"B: hd 26, Sa below x2", 0.45f, 0.15f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        {"B: hd 30, Sa between x2 and xm", 0.437f, 0.21f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        {"B: hd 12, Sa between xm and x1", 0.487f, 0.24f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        {"B: hd 16, Sa below x2", 0.475f, 0.18f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        // Case C (Sa < St, dH < 0).
        {"C: hd 17", 0.567f, 0.22f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        {"C: hd 25, Sa near St", 0.59f, 0.255f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0, -1, -1, -1},
        // Value: fD beyond 17 in each interval, fV in each interval.
        {"fD e 20", 0.52f, 0.3f, 0.56f, 0.52f, 0.3f, 0.62f, 0, 1, 0, -1, -1, -1},
        {"fD e 30", 0.52f, 0.3f, 0.46f, 0.52f, 0.3f, 0.62f, 0, 1, 0, -1, -1, -1},
        {"fD e 45", 0.52f, 0.3f, 0.46f, 0.52f, 0.3f, 0.77f, 0, 1, 0, -1, -1, -1},
        {"fD e 60", 0.52f, 0.3f, 0.40f, 0.52f, 0.3f, 0.86f, 0, 1, 0, -1, -1, -1},
        {"fV u 0.1", 0.52f, 0.4f, 0.6f, 0.52f, 0.3f, 0.62f, 0, 1, 0, -1, -1, -1},
        {"fV u 0.2", 0.52f, 0.5f, 0.6f, 0.52f, 0.3f, 0.62f, 0, 1, 0, -1, -1, -1},
        {"fV u 0.3", 0.52f, 0.6f, 0.6f, 0.52f, 0.3f, 0.62f, 0, 1, 0, -1, -1, -1},
        // Already saturated skin (dS > 0) at each fraction of saturated pixels.
        {"saturated dS 0.04 p 0.03", 0.52f, 0.26f, 0.7f, 0.52f, 0.30f, 0.8f, 0.03f, 1, 0, -1, -1, -1},
        {"saturated dS 0.08 p 0.05", 0.52f, 0.22f, 0.7f, 0.52f, 0.30f, 0.8f, 0.05f, 1, 0, -1, -1, -1},
        {"saturated dS 0.12 p 0.1", 0.52f, 0.18f, 0.7f, 0.52f, 0.30f, 0.8f, 0.1f, 1, 0, -1, -1, -1},
        {"saturated dS 0.2 p 0.2", 0.52f, 0.12f, 0.7f, 0.52f, 0.32f, 0.8f, 0.2f, 1, 0, -1, -1, -1},
        // Small or flat skin (Sa > St) by area and luma range.
        {"flat u 0.01 y 0.33", 0.52f, 0.31f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0.33f, -1, -1, -1},
        {"flat u 0.04 y 0.4", 0.52f, 0.34f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 1, 0.4f, -1, -1, -1},
        {"small area 0.022 y 0.6", 0.52f, 0.4f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 0.022f, 0.6f, -1, -1, -1},
        {"tiny area y 0.6", 0.52f, 0.4f, 0.7f, 0.52f, 0.30f, 0.8f, 0, 0.01f, 0.6f, -1, -1, -1},
    };
    // One handle serves every case, because adjustStrength sets the skin colour and parameters
    // anew each time and works on a copy of the statistics.
    Handle h(0);
    for (const StrengthCase& c : cases) {
        SCOPED_TRACE(c.what);
        float sH, sS, sV, offsetV;
        adjustStrength(h, c, &sH, &sS, &sV, &offsetV);
        // The expected values are computed after the call because the rule needs the offset which
        // that call produced.
        const Strengths want = strengthRule(c, offsetV);
        EXPECT_NEAR(sH, want.sH, 2e-5) << "sH";
        EXPECT_NEAR(sS, want.sS, 2e-5) << "sS";
        EXPECT_NEAR(sV, want.sV, 2e-5) << "sV";
    }
}

TEST(TorvStrength, AdjustRules) {
    // These results are worked out by hand. A hue distance of 36 degrees is past the table, so
    // everything is 0. 20.5 degrees is cut to 20 and gives 0.80. The 0.4444 is (0.30 - 0.26) /
    // 0.09, which needs Va 0.44 to become Ve 0.30, an offset of 0.14.
    const StrengthCase cases[] = {
        {"dH = -0.1: no move at all", 0.62f, 0.3f, 0.7f, 0.52f, 0.3f, 0.85f, 0, 1, 0, 0, 0, 0},
        {"hd = 20 alone", 0.52f - 20.5f / 360, 0.3f, 0.7f, 0.52f, 0.3f, 0.85f, 0, 1, 0, 0.80f, 1.0f, -1},
        {"Sa = 0.62: g = 0.6", 0.52f, 0.62f, 0.7f, 0.52f, 0.62f, 0.85f, 0, 1, 0, 1, 0.6f, -1},
        {"Sa = 0.05: g = 0", 0.52f, 0.05f, 0.7f, 0.52f, 0.05f, 0.85f, 0, 1, 0, 1, 0, -1},
        {"Ve = 0.30", 0.52f, 0.3f, 0.44f, 0.52f, 0.3f, 0.5f, 0, 1, 0, 1, 0.4444444f, -1},
        {"value only upward", 0.52f, 0.3f, 0.99f, 0.52f, 0.3f, 0.5f, 0, 1, 0, 1, 1, 0},
    };
    Handle h(0);
    for (const StrengthCase& c : cases) {
        SCOPED_TRACE(c.what);
        float sH, sS, sV, offsetV;
        adjustStrength(h, c, &sH, &sS, &sV, &offsetV);
        const float got[3] = {sH, sS, sV}, want[3] = {c.sH, c.sS, c.sV};
        for (int k = 0; k < 3; ++k) {
            if (want[k] >= 0) {
                EXPECT_NEAR(got[k], want[k], 1e-5) << "channel " << k;
            }
        }
    }
    // Without parameters nothing changes.
    float sH = 0.5f, sS = 0.5f, sV = 0.5f;
    // adjustStrength has left the handle's pParam null, which is the state wanted here.
    _CalcAdjustStrength(h.h, &h.h->stat, &sH, &sS, &sV);
    EXPECT_EQ(sH + sS + sV, 1.5f);
}

// Faces whose jaw (points 0..18) spans the given boxes, with per-face values a (0), b (6), c (7).
struct Jaws {
    std::vector<int32_t> pts;
    std::vector<float> vals;
    // The record only points into the two vectors above, so it must not be used after this object
    // is gone, and a copied Jaws would still refer to the vectors of the first one.
    FaceOutlines rec{};
    Jaws(std::initializer_list<std::array<float, 7>> faces) {
        for (const auto& f : faces) {
            // Alternating x by two and y by three makes points 0 to 3 hit all four corners of the
            // box, so the bounds of the jaw points are exactly the given box.
            for (int32_t j = 0; j < 95; ++j) {
                pts.push_back(static_cast<int32_t>(j % 2 == 0 ? f[0] : f[2]));
                pts.push_back(static_cast<int32_t>(j % 3 == 0 ? f[1] : f[3]));
            }
            std::vector<float> v(8, 0.0f);
            v[0] = f[4];
            v[6] = f[5];
            v[7] = f[6];
            vals.insert(vals.end(), v.begin(), v.end());
        }
        // The pointers are taken only after the loop, because adding faces can move the vectors'
        // storage.
        rec.points = pts.data();
        rec.pointsPerFace = 95;
        rec.faceCount = static_cast<int32_t>(faces.size());
        rec.perFace = vals.data();
        rec.stride = 8;
    }
};

TEST(TorvStrength, FacePositionAndAreaWeights) {
    // 40 x 100 of 1000 x 1000: 0.4 % of the frame.
    Jaws one({{100, 100, 140, 200, 0.5f, 0.5f, 0.5f}});
    // The weight follows a parabola between an area share of 0.0033, where it is 0.45, and 0.005,
    // where it is 1. At 0.004 it is 1 - 0.55 * 0.346, about 0.81.
    EXPECT_NEAR(_GetFaceAreaWeight(1000, 1000, &one.rec, kTorvFaceAreaKnots),
                1 - 0.55 * (0.004 - 0.005) * (0.004 - 0.005) / ((0.005 - 0.0033) * (0.005 - 0.0033)), 1e-5);
    EXPECT_NEAR(_GetFacePosWeight(1000, 1000, &one.rec), 0.45 + (0.495 - 0.35) * 0.55 / 0.27, 1e-5);
    // Face 0 scoring 0.1 decides, even beside a larger face scoring 0.9.
    Jaws two({{10, 10, 50, 50, 0.1f, 0.1f, 0.1f}, {100, 100, 400, 400, 0.9f, 0.9f, 0.9f}});
    EXPECT_EQ(_GetFacePosWeight(1000, 1000, &two.rec), 0.0f);
    // A small face beside a large one lowers the area weight to their mean.
    Jaws sizes({{0, 0, 10, 10, 1, 1, 1}, {0, 0, 100, 100, 1, 1, 1}});
    EXPECT_EQ(_GetFaceAreaWeight(1000, 1000, &sizes.rec, kTorvFaceAreaKnots), 1.0f);  // (0.0001 + 0.01) / 2 > 0.005
    // 40 x 40 pixels are 0.16 % of the frame, below the lower knot, so the weight is 0.
    Jaws tiny({{0, 0, 40, 40, 1, 1, 1}});
    EXPECT_EQ(_GetFaceAreaWeight(1000, 1000, &tiny.rec, kTorvFaceAreaKnots), 0.0f);
    FaceOutlines bad = one.rec;
    // The per-face values include index 7, which a stride of 7 can't hold. Unusable input gives
    // the neutral weight 1, not an error.
    bad.stride = 7;
    EXPECT_EQ(_GetFacePosWeight(1000, 1000, &bad), 1.0f);
    EXPECT_EQ(_GetFacePosWeight(1000, 1000, nullptr), 1.0f);
    EXPECT_EQ(_GetFaceAreaWeight(1000, 1000, &one.rec, nullptr), 1.0f);
}

// ---- capture stripes

// A capture handle as an analysis leaves it, with a work mask of given content.
struct CaptureState {
    Handle h{0};
    TORV_Param p = defaults();
    // The skin colour, strengths and clip bounds are written straight into the handle, so these
    // tests can run the colour step without an analysis or a face.
    CaptureState() {
        VMaskCreate(nullptr, &h.h->mskWork, 200, 200);
        for (int32_t y = 0; y < 200; ++y) {
            // The sum runs from 0 to 398 and wraps at 256, so the mask contains every value from 0
            // to 255.
            for (int32_t x = 0; x < 200; ++x) h.h->mskWork.data[y * h.h->mskWork.pitch + x] = static_cast<uint8_t>((x + y) & 255);
        }
        h.h->f32SkinH = 0.52f;
        h.h->f32SkinS = 0.3f;
        h.h->f32SkinV = 0.6f;
        h.h->stat.i64StrengthH = h.h->stat.i64StrengthS = h.h->stat.i64StrengthV = 100;
        h.h->stat.f32Ramp = 1.0f;
        h.h->u8YClipLow = 10;
        h.h->u8YClipHigh = 240;
        // Each target lies off the skin colour set above: hue by +0.02, saturation by -0.04 and
        // value by +0.1. Without such a gap the output could not be told from an unchanged frame.
        p.f32TargetH = 0.54f;
        p.f32TargetS = 0.26f;
        p.f32TargetV = 0.7f;
        p.i32Skin = 70;
        p.i32BackG = 40;
    }
};

TEST(TorvStripes, RowsOfTheFourStripes) {
    struct Case {
        // Each pair is a first row and the row after the last. The stripes join without gaps and
        // the last one takes the rest: for 1030 rows it has 262 and the others 256. Short images
        // leave the later stripes empty.
        int32_t height;
        int32_t rows[4][2];
    } cases[] = {{1080, {{0, 272}, {272, 544}, {544, 816}, {816, 1080}}},
                 {3000, {{0, 752}, {752, 1504}, {1504, 2256}, {2256, 3000}}},
                 {40, {{0, 16}, {16, 32}, {32, 40}, {40, 40}}},
                 {8, {{0, 8}, {8, 8}, {8, 8}, {8, 8}}},
                 {1030, {{0, 256}, {256, 512}, {512, 768}, {768, 1030}}}};
    for (const Case& c : cases) {
        int32_t rows[4][2];
        _StripeRows(c.height, rows);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(rows[k][0], c.rows[k][0]) << c.height << " stripe " << k;
            EXPECT_EQ(rows[k][1], c.rows[k][1]) << c.height << " stripe " << k;
        }
    }
}

TEST(TorvStripes, EveryRowWrittenAndInPlaceEqualsOutOfPlace) {
    struct Case {
        int32_t w, h;
    } cases[] = {{64, 1080}, {48, 3000}, {64, 8},  {64, 16},   {64, 24},   {64, 40},  {64, 48},
                 {64, 72},   {64, 1028}, {64, 1030}, {64, 1076}, {36, 1030}, {36, 72}, {1030, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fbt::shape(c.w, c.h));
        CaptureState s;
        fbt::Img in(c.w, c.h, kVIFormatNV21);
        fbt::fillRandom(in.get(), static_cast<uint32_t>(c.h));
        std::vector<std::vector<uint8_t>> outs;
        // The same input is run over two different fills. A byte that is never written would be
        // 0x00 in one result and 0xFF in the other.
        for (uint8_t poison : {0x00, 0xFF}) {
            fbt::Img out(c.w, c.h, kVIFormatNV21);
            VImgSetValue(out.get(), poison);
            ASSERT_EQ(TORV_RunSkinColor(s.h.h, in.get(), out.get(), &s.p), 0);
            outs.push_back(fbt::samples(out.v));
        }
        EXPECT_EQ(outs[0], outs[1]) << "a byte kept the poison";
        fbt::Img same(c.w, c.h, kVIFormatNV21);
        VImgCopy(in.get(), same.get());
        ASSERT_EQ(TORV_RunSkinColor(s.h.h, same.get(), same.get(), &s.p), 0);
        EXPECT_EQ(fbt::samples(same.v), outs[0]) << "in place differs";
        // Guards the comparisons above: a run that merely copied its input would pass them as
        // well.
        EXPECT_NE(fbt::samples(in.v), outs[0]) << "nothing moved";
    }
}

TEST(TorvStripes, RowsBelowTheLastWholeQuarterRowTakeItsChange) {
    CaptureState s;
    const int32_t w = 64, h = 1030;
    fbt::Img in(w, h, kVIFormatNV21), out(w, h, kVIFormatNV21);
    fbt::fillRandom(in.get(), 9);
    // The last 16 luma rows and 8 chroma rows repeat one row each.
    for (int32_t y = h - 16; y < h; ++y) memcpy(in->data[0] + y * in->stride[0], in->data[0] + (h - 17) * in->stride[0], w);
    for (int32_t y = h / 2 - 8; y < h / 2; ++y) {
        memcpy(in->data[1] + y * in->stride[1], in->data[1] + (h / 2 - 9) * in->stride[1], w);
    }
    // 1030 luma rows make 257 whole quarter rows and leave 2 over; 515 chroma rows make 128 and
    // leave 3. Because the input rows down there are identical, equal output rows mean that an
    // equal change was applied.
    ASSERT_EQ(TORV_RunSkinColor(s.h.h, in.get(), out.get(), &s.p), 0);
    // Rows 1024..1027 (quarter row 256) and 1028..1029 (below it) get one change; chroma rows
    // 508..514 likewise (quarter chroma row 127 is the last whole one).
    for (int32_t y = 1025; y < h; ++y) {
        EXPECT_EQ(memcmp(out->data[0] + y * out->stride[0], out->data[0] + 1024 * out->stride[0], w), 0) << y;
    }
    for (int32_t y = 509; y < h / 2; ++y) {
        EXPECT_EQ(memcmp(out->data[1] + y * out->stride[1], out->data[1] + 508 * out->stride[1], w), 0) << y;
    }
}

TEST(TorvStripes, StripeChecks) {
    CaptureState s;
    fbt::Img in(64, 64, kVIFormatNV21), out(64, 64, kVIFormatNV21), other(64, 32, kVIFormatNV21);
    // The stripe tasks share one array with a flag per stripe. Here each task is run alone, as
    // stripe 0 of 4.
    std::atomic<int64_t> flags[4] = {};
    const uint8_t clip[2] = {10, 240};
    auto task = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1, VImage* o) {
        TorvStripeTask t;
        // Clearing the whole task gives the fields not set below a known value. The cast tells the
        // compiler that overwriting the raw bytes is intended.
        memset(static_cast<void*>(&t), 0, sizeof(t));
        t.imgIn = in.get();
        t.imgOut = o;
        t.x0 = x0;
        t.y0 = y0;
        t.x1 = x1;
        t.y1 = y1;
        t.mskWork = &s.h.h->mskWork;
        t.stat = &s.h.h->stat;
        t.clip = clip;
        t.param = &s.p;
        t.band = {flags, 0, 4};
        _Pyramid_HSV(&t, 0);
        return t.result;
    };
    EXPECT_EQ(task(0, 0, 64, 64, out.get()), 0);
    EXPECT_EQ(task(0, 8, 64, 8, out.get()), 0);  // empty
    // A stripe must start at column 0 and on a suitable row, and an end inside the image must be
    // aligned too: row 20 of 64 is refused. These give 2, while a missing output or one of another
    // size gives -1.
    EXPECT_EQ(task(4, 0, 64, 16, out.get()), 2);
    EXPECT_EQ(task(0, 4, 64, 16, out.get()), 2);
    EXPECT_EQ(task(0, 0, 64, 20, out.get()), 2);
    EXPECT_EQ(task(0, 0, 64, 16, other.get()), -1);
    EXPECT_EQ(task(0, 0, 64, 16, nullptr), -1);
}

// ---- capture work mask

TEST(TorvCapture, PixelsWhereTheWorkMaskIsZeroKeepTheRoundTrip) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto o = f.outlines(4);
    Handle h(0);
    TORV_Param p = defaults();
    h.h->pParam = &p;
    ASSERT_EQ(TORV_Preprocess(h.h, &f.nv21x4.img, &o->rec, nullptr), 0);
    // Both runs go through the same colour conversion, but "still" aims at the measured skin
    // colour itself. Its output therefore shows the conversion loss alone, and comparing with it
    // instead of the input keeps that loss out of the result.
    TORV_Param moved = p, still = p;
    moved.f32TargetH = h.h->f32SkinH + 0.01f;
    moved.f32TargetS = h.h->f32SkinS - 0.04f;
    moved.f32TargetV = h.h->f32SkinV + 0.06f;
    still.f32TargetH = h.h->f32SkinH;
    still.f32TargetS = h.h->f32SkinS;
    still.f32TargetV = h.h->f32SkinV;
    const int32_t W = 2048;
    fbt::Img a(W, W, kVIFormatNV21), b(W, W, kVIFormatNV21);
    ASSERT_EQ(TORV_RunSkinColor(h.h, &f.nv21x4.img, a.get(), &moved), 0);
    ASSERT_EQ(TORV_RunSkinColor(h.h, &f.nv21x4.img, b.get(), &still), 0);
    const VMask& m = h.h->mskWork;
    int64_t checked = 0, changed = 0;
    // A step of 3 shares no factor with 4, so the samples visit every position within the 4 x 4
    // blocks.
    for (int32_t y = 0; y < W; y += 3) {
        for (int32_t x = 0; x < W; x += 3) {
            // The mask area that the quarter pixels around this one read.
            const int32_t mx0 = std::max(0, (x / 4 - 2) * m.width / 512), mx1 = std::min(m.width - 1, (x / 4 + 3) * m.width / 512);
            const int32_t my0 = std::max(0, (y / 4 - 2) * m.height / 512), my1 = std::min(m.height - 1, (y / 4 + 3) * m.height / 512);
            bool zero = true;
            // One non-zero mask value in the neighbourhood is enough to drop the pixel from the
            // strict check. For x = 1000 the quarter columns considered are 248 to 253, scaled to
            // the mask's width.
            for (int32_t my = my0; my <= my1 && zero; ++my) {
                for (int32_t mx = mx0; mx <= mx1 && zero; ++mx) zero = m.data[my * m.pitch + mx] == 0;
            }
            const int d = std::abs(fbt::px(a.v, 0, x, y) - fbt::px(b.v, 0, x, y));
            if (zero) {
                ++checked;
                EXPECT_LE(d, 1) << x << "," << y;
            } else if (d > 1) {
                ++changed;
            }
        }
    }
    // Both counts must be large, or the test would prove nothing: the mask could have had no zero
    // areas, or the moved targets might have changed no pixel.
    EXPECT_GT(checked, 1000);
    EXPECT_GT(changed, 1000);
}

// ---- the portrait on every build

// The frame's luma and chroma bytes, row by row.
std::vector<uint8_t> frameBytes(const VImage& v) {
    const int32_t w = static_cast<int32_t>(v.width), h = static_cast<int32_t>(v.height);
    std::vector<uint8_t> out;
    // Only the visible width is taken from each row, so padding bytes beyond it can't affect the
    // comparison or the hash.
    for (int32_t y = 0; y < h; ++y) out.insert(out.end(), v.data[0] + y * v.stride[0], v.data[0] + y * v.stride[0] + w);
    // Rounding up keeps the last chroma row of an image with an odd height.
    for (int32_t y = 0; y < (h + 1) / 2; ++y) {
        out.insert(out.end(), v.data[1] + y * v.stride[1], v.data[1] + y * v.stride[1] + w);
    }
    return out;
}
// FNV-1a.
uint64_t hashOf(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    // Every byte changes all later steps, so the order of the bytes counts as well as their
    // values. The unsigned product wraps at 64 bits by definition, the same on each platform.
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

TEST(TorvPortrait, VectorEqualsScalarAndEveryBuildGivesTheSameBytes) {
    // Preview and capture with targets moved off the analysed skin: the NEON and the scalar paths
    // give the same bytes, and so does every build (the hashes are those of the x86-64 build).
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    struct Case {
        const char* name;
        int32_t preview;
        uint64_t hash;
    } cases[] = {{"preview", 1, 7357072298170667854ull}, {"capture", 0, 4025983832951076583ull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zbtest::Nv21Frame& in = c.preview ? f.nv21 : f.nv21x4;
        auto o = f.outlines(c.preview ? 1 : 4);
        Handle h(c.preview);
        TORV_Param p = defaults();
        // Preview parameters go in through the setter, whereas capture reads them through the
        // handle's pointer. Either way they must be in place before the analysis.
        if (c.preview) {
            ASSERT_EQ(TORV_SetPreviewParam(h.h, &p), 0);
        } else {
            h.h->pParam = &p;
        }
        ASSERT_EQ(TORV_Preprocess(h.h, &in.img, &o->rec, nullptr), 0);
        // The targets can be set only now, because they are measured from the skin colour that the
        // analysis has just stored in the handle.
        p.f32TargetH = h.h->f32SkinH - 0.02f;
        p.f32TargetS = h.h->f32SkinS - 0.05f;
        p.f32TargetV = h.h->f32SkinV + 0.06f;
        p.i32Skin = 70;
        p.i32BackG = 40;
        const int32_t W = static_cast<int32_t>(in.img.width), H = static_cast<int32_t>(in.img.height);
        fbt::Img vec(W, H, kVIFormatNV21), ref(W, H, kVIFormatNV21);
        ASSERT_EQ(TORV_RunSkinColor(h.h, &in.img, vec.get(), &p), 0);
        {
            // The inner block limits how long the vector code is switched off. Both runs use the
            // same handle, so equal results also require that the first run leaves nothing behind
            // that alters the second.
            fbt::ScalarOnly off;
            ASSERT_EQ(TORV_RunSkinColor(h.h, &in.img, ref.get(), &p), 0);
        }
        const std::vector<uint8_t> out = frameBytes(vec.v);
        // Comparing inside EXPECT_TRUE keeps a failure from printing the two frames byte by byte.
        EXPECT_TRUE(out == frameBytes(ref.v));
        EXPECT_TRUE(out != frameBytes(in.img));
        EXPECT_EQ(hashOf(out), c.hash);
    }
}

// ---- allocation failures

// Calls fn with the i-th allocation failing, for every i: -2 each time until no allocation fails.
template <typename Setup, typename Call, typename Snapshot>
void everyAllocationFails(Setup setup, Call call, Snapshot snapshot) {
    // For a call that makes three allocations, rounds 0, 1 and 2 must each return -2, and round 3
    // reaches no failure, must return 0 and ends the loop.
    for (int32_t at = 0;; ++at) {
        SCOPED_TRACE("allocation " + std::to_string(at));
        // Each round starts from a new state, so damage from one failed call can't hide in or
        // spoil the next. The failure is armed only after setup and snapshot, which allocate
        // memory themselves.
        auto state = setup();
        const auto before = snapshot(state.get());
        fbtk::vFailAllocationAt(at);
        const int rc = call(state.get());
        const int32_t made = fbtk::vAllocationCount();
        // The failure has to be disarmed before the snapshot below and the next setup, both of
        // which need working allocations.
        fbtk::vFailAllocationAt(-1);
        if (at >= made) {
            EXPECT_EQ(rc, 0);
            break;
        }
        EXPECT_EQ(rc, -2);
        EXPECT_EQ(snapshot(state.get()), before) << "handle changed";
        // Stops the loop if the call never gets through, for example when it reports an error for
        // another reason.
        if (at > 400) break;
    }
}

struct Analysed {
    Handle h;
    TORV_Param p = defaults();
    explicit Analysed(int32_t preview) : h(preview) {}
};

std::vector<uint8_t> handleBytes(Analysed* a) {
    TORV_OutputParam o;
    // The struct is compared as raw bytes, so it is cleared first; otherwise padding or fields
    // left unset could differ between two equal handles.
    memset(&o, 0, sizeof(o));
    TORV_GetOutputParam(a->h.h, &o);
    const VMask& m = a->h.h->mskWork;
    const FaceOutlines& ol = a->h.h->outlines;
    // A missing mask or missing points count as zero bytes, so the snapshot also works on a handle
    // without an analysis, and a buffer that appears or vanishes changes its length.
    const size_t nm = m.data != nullptr ? static_cast<size_t>(m.pitch) * m.height : 0;
    // The 8 is two 32-bit coordinates per point.
    const size_t np = ol.points != nullptr ? static_cast<size_t>(ol.faceCount) * ol.pointsPerFace * 8 : 0;
    std::vector<uint8_t> v(sizeof(o) + nm + np + 2);
    memcpy(v.data(), &o, sizeof(o));
    if (nm > 0) memcpy(v.data() + sizeof(o), m.data, nm);
    if (np > 0) memcpy(v.data() + sizeof(o) + nm, ol.points, np);
    // Only the low byte of each counter is kept, which is enough to notice a failed call that
    // advanced it by one.
    v[v.size() - 2] = static_cast<uint8_t>(a->h.h->i64FrameCount);
    v[v.size() - 1] = static_cast<uint8_t>(a->h.h->i64RampCount);
    return v;
}

TEST(TorvAllocation, EveryFailureIsReportedAndChangesNothing) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto o1 = f.outlines(1);
    auto o4 = f.outlines(4);
    for (int32_t preview : {1, 0}) {
        SCOPED_TRACE(preview ? "preview" : "capture");
        const zbtest::Nv21Frame& frame = preview ? f.nv21 : f.nv21x4;
        const FaceOutlines* o = preview ? &o1->rec : &o4->rec;
        auto fresh = [&]() {
            // The object lives on the heap and is passed on by pointer because the handle may hold
            // the address of its p. Moving the object itself would leave that address pointing to
            // the old place.
            auto a = std::make_unique<Analysed>(preview);
            a->h.h->pParam = preview ? a->h.h->pParam : &a->p;
            if (preview) TORV_SetPreviewParam(a->h.h, &a->p);
            return a;
        };
        auto analysed = [&]() {
            auto a = fresh();
            // With one analysis done, the handle owns a mask and outlines, so the check that
            // nothing changed has real content to compare.
            EXPECT_EQ(TORV_Preprocess(a->h.h, &frame.img, o, nullptr), 0);
            return a;
        };
        // This analyses an already analysed handle again: a failure halfway must leave the earlier
        // result complete, not a mix of both.
        everyAllocationFails(analysed, [&](Analysed* a) { return TORV_Preprocess(a->h.h, &frame.img, o, nullptr); },
                             handleBytes);
        std::vector<uint8_t> out(frame.bytes.size());
        everyAllocationFails(
            analysed,
            [&](Analysed* a) {
                // The destination takes over the frame's size and strides but points into a
                // separate buffer, with the chroma plane at the same distance from the luma.
                // Writing there leaves the shared input frame intact for the following rounds.
                VImage dst = frame.img;
                dst.data[0] = out.data();
                dst.data[1] = out.data() + (frame.img.data[1] - frame.img.data[0]);
                return TORV_RunSkinColor(a->h.h, &frame.img, &dst, &a->p);
            },
            handleBytes);
        everyAllocationFails(
            analysed,
            [&](Analysed* a) {
                VImage seg;
                return TORV_GetSkinSegMask(a->h.h, &frame.img, o, &seg);
            },
            handleBytes);
    }
    for (int32_t preview : {1, 0}) {
        for (int32_t at = 0; at < 2; ++at) {
            // The start value is a non-null pointer that must not be used, so the null check below
            // passes only if the failing call really wrote null.
            TORV_Handle* h = reinterpret_cast<TORV_Handle*>(1);
            fbtk::vFailAllocationAt(at);
            const int rc = TORV_Create(&h, preview);
            const int32_t made = fbtk::vAllocationCount();
            fbtk::vFailAllocationAt(-1);
            // If creation makes no more than "at" allocations, the planned failure is never
            // reached and it must succeed.
            EXPECT_EQ(rc, at < made ? -2 : 0) << preview << " " << at;
            if (at == 0) {
                EXPECT_EQ(h, nullptr);
            }
            if (at == 1 && preview) {
                // A failure after the first allocation still hands back a handle in preview mode,
                // with no parameters attached. The caller therefore has to release it even though
                // the call may have reported -2.
                ASSERT_NE(h, nullptr);
                EXPECT_EQ(h->pParam, nullptr);
            }
            TORV_Release(h);
        }
    }
}

}  // namespace
