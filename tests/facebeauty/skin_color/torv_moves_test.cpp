// The per-pixel moves of the HSV engine: the consistency curves, the by-mask consistency step and
// the V contrast, against double-precision evaluations of their rules, and their vector bodies
// against the scalar ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "facebeauty/vseams.h"
#include "fb_test_util.h"
#include "skin_color/mox_skincolor.h"

namespace {

// y = ya + s (x - xa) + c (x - xa)^2 through (xb, yb).
struct QuadD {
    // Value in Horner form, so y(xa) = ya and the slope at xa is exactly s. Both facts are what
    // lets neighbouring pieces meet without a step.
    double xa, ya, s, c;
    double at(double x) const { return ya + (x - xa) * (s + c * (x - xa)); }
    // First derivative at x. The curve builders feed it into the next piece as its start slope, so
    // the two pieces join without a kink.
    double slope(double x) const { return s + 2 * c * (x - xa); }
};
// Solves the one free coefficient c from the end point, with value and slope at xa fixed. It
// divides by (xb - xa)^2, so the two abscissas must differ; the callers test their pivots against
// 0, 1 and the target before building a piece. Example: quadD(0.7, 0.78, 0.9, 0, 0) gives c = (0 -
// 0.78 + 0.63) / 0.49 = -0.306.
QuadD quadD(double xa, double ya, double s, double xb, double yb) {
    return {xa, ya, s, (yb - ya - s * (xb - xa)) / ((xb - xa) * (xb - xa))};
}
// Line through (a, p) and (b, q). It does not clamp, so each caller first picks the segment that
// holds x.
double lineD(double x, double a, double b, double p, double q) { return p + (x - a) * (q - p) / (b - a); }
// Wraps by one turn at most and leaves exactly 0 and 1 alone: -0.02 becomes 0.98, 1.0 stays 1.0.
double wrapD(double h) { return h < 0 ? h + 1 : (h > 1 ? h - 1 : h); }
double clampD(double v) { return std::min(std::max(v, 0.0), 1.0); }

// Zeroes the whole struct first, so no field reaches the tested code undefined. Of the two fields
// set, only the pale fraction varies between cases.
TORV_SkinStat statWithPale(float pale) {
    TORV_SkinStat s;
    memset(&s, 0, sizeof(s));
    s.f32OffsetV = 0.14f;
    s.f32FracPale = pale;
    return s;
}

// For each channel: the pivot (Ha, Sa, Va), the strength (kH, kS, kV) and the signed move (dH, dS,
// dV). They are kept in double for the rule and narrowed to float only in runCons.
struct ConsArgs {
    double Ha, Sa, Va, kH, kS, kV, dH, dS, dV, pale;
};

// The consistency move of one pixel (mask weight m, luma byte y or -1), in double precision.
void consRef(const ConsArgs& a, double* H, double* S, double* V, double m, int y) {
    // The targets are pivot plus move. Pivot and target are the two inner knots of the S and H
    // curves below.
    const double Ht = a.Ha + a.dH, St = a.Sa + a.dS;
    const double ad = std::fabs(a.dH), bd = std::fabs(a.dS);
    // Slope reduction of the hue curve, growing with the size of the move. The segments meet: at
    // 0.006 both give 0.15, at 0.01 both give 0.3.
    const double h = ad < 0.006 ? 25 * ad : (ad < 0.01 ? 37.5 * ad - 0.075 : 0.3);
    // Same idea for saturation, capped at 0.2. A move of 0.012 gives 0.1 + 0.004 * 0.1 / 0.007 =
    // 0.157.
    const double q = bd < 0.008 ? 12.5 * bd : (bd < 0.015 ? lineD(bd, 0.008, 0.015, 0.1, 0.2) : 0.2);
    // Stays 1 unless saturation falls, so the pale fraction has no effect on a rising S.
    double fp = 1;
    if (a.dS < 0) {
        // t grows with the hue move and reaches 1 at 0.008; b1, b2 and b3 are the damping levels
        // at pale 0.05, 0.09 and from 0.1 on. For dH = -0.007 and pale 0.07: t = 0.854, b1 =
        // 0.573, b2 = 0.214, and fp lies halfway at 0.394.
        const double t = ad < 0.0015 ? 33.266666 * ad + 0.0001 : (ad <= 0.008 ? 146.15384 * ad - 0.16923076 : 1);
        const double b1 = 1 - 0.5 * t, b2 = 1 - 0.92 * t, b3 = std::min(1 - t + 0.0001, 1.0), p = a.pale;
        fp = p < 0.01 ? 1
                      : (p < 0.05 ? lineD(p, 0.01, 0.05, 1, b1)
                                  : (p < 0.09 ? lineD(p, 0.05, 0.09, b1, b2) : (p < 0.1 ? lineD(p, 0.09, 0.1, b2, b3) : b3)));
    }
    double w = 1;
    // Bright pixels lose the curve shaping: the weight is 1 up to luma 180 and falls as a parabola
    // to 1 - 0.00159984 * 625 = 0.0001 at 205. A negative y leaves it at 1.
    if (y >= 0) w = y <= 180 ? 1 : (y <= 205 ? 1 - 0.00159984 * (y - 180) * (y - 180) : 0.0001);
    double wV = 0;
    // V moves only upwards; with dV at or below 0 the weight stays 0 and V is merely clamped.
    if (a.dV > 0) {
        wV = a.kV;
        // A pivot of 0 or 1 would put both ends of a quadratic at one place, so no curve is built
        // then and the full kV applies. The same holds for a V outside 0..1.
        if (a.Va != 0 && a.Va != 1 && *V >= 0 && *V <= 1) {
            const double Vt = a.Va + a.dV;
            // The curve passes through (Va, Va + dV) and keeps 0 and 1 fixed. The share of dV is
            // therefore 1 at the pivot and fades to 0 at both ends.
            const QuadD g = *V <= a.Va ? quadD(a.Va, Vt, 0.9, 0, 0) : quadD(a.Va, Vt, 0.9, 1, 1);
            wV = a.kV * std::fabs(g.at(*V) - *V) / a.dV;
        }
    }
    // Signed distances from the pixel to the target saturation and hue. They are taken before any
    // channel is written, so all three weights depend on the input pixel only.
    const double e = St - *S, f = Ht - *H;
    double B = 1;
    if (a.dS != 0) {
        // c rises from 0.0001 at e = 0 to 1 at e = 0.015, where the parabola gives -0.9999 +
        // 1.9998 + 0.0001. The factor k then ends at 1.15 for a falling S and 0.85 for a rising
        // one.
        const double c = e < 0 ? 0.0001 : (e < 0.015 ? -4444 * e * e + 133.31999 * e + 0.000100017176 : 1);
        const double k = a.dS < 0 ? 1 + 0.15 * c : 1 - 0.15 * c;
        // Eases from 1 at f = 0 to k at f = 0.005, arriving with slope 0. Hues above the target
        // keep 1.
        B = f < 0 ? 1 : (f < 0.005 ? k + (1 - k) / 0.000025 * (f - 0.005) * (f - 0.005) : k);
        if (a.dS < 0) {
            const double g2 = e < 0 ? 0.0001 : (e < 0.01 ? 49.99 * e + 0.0001 : (e < 0.02 ? 50 * e : 1));
            const double j1 = 1 - 0.4 * g2, j2 = 1 - 0.6 * g2;
            // Changes w itself, not just the S weight, so the hue curve further down is damped as
            // well; this must stay ahead of both curves. With g2 = 1 the factor is 0.6 at f = 0.06
            // and 0.4 from f = 0.1 on.
            w *= f < 0 ? 1 : (f < 0.06 ? 1 + (j1 - 1) / 0.0036 * f * f : (f < 0.1 ? lineD(f, 0.06, 0.1, j1, j2) : j2));
        }
    }
    double wS = B * a.kS;
    const double Sv = *S;
    // Each test keeps one quadratic from having two equal abscissas: p2 ends at 1, p0 ends at 0,
    // p1 joins the pivot to the target. If one fails, the weight stays at B * kS.
    if (a.dS < 0 && a.Sa != 1 && St != 0 && St != a.Sa) {
        // u blends the shaping in. The share of the move is 1 - 0.1 u at the pivot, 1 - 0.6 u at
        // the target, 1 - 0.9 u at 0 and 1 at 1, so with u = 0 the curve passes through the fully
        // moved value at all four points.
        const double u = w * fp, sigma = 1 - q * u;
        const double ySt = St + a.dS * (1 - 0.6 * u), ySa = a.Sa + a.dS * (1 - 0.1 * u);
        // The middle piece comes first because p0 starts with its slope at St. p1 and p2 share the
        // slope sigma at Sa.
        const QuadD p1 = quadD(a.Sa, ySa, sigma, St, ySt);
        const QuadD p0 = quadD(St, ySt, p1.slope(St), 0, a.dS * (1 - 0.9 * u));
        const QuadD p2 = quadD(a.Sa, ySa, sigma, 1, 1 + a.dS);
        const double yv = Sv <= St ? p0.at(Sv) : (Sv <= a.Sa ? p1.at(Sv) : p2.at(Sv));
        // Outside 0..1 the weight is 0, and a curve lying above the input counts as 0, so S is
        // never pushed against the sign of dS.
        wS *= (Sv >= 0 && Sv <= 1) ? std::max(Sv - yv, 0.0) / -a.dS : 0;
    } else if (a.dS > 0 && St != 1 && a.Sa != 0 && St != a.Sa) {
        // Rising saturation: the share is 1 towards 0, 1 - 0.2 u at the pivot, 1 - 0.8 u at the
        // target and 0 at 1.
        const double u = w, sigma = 1 - q * u;
        const double ySa = a.Sa + a.dS * (1 - 0.2 * u), ySt = St + a.dS * (1 - 0.8 * u);
        const QuadD p0 = quadD(a.Sa, ySa, sigma, 0, a.dS);
        const QuadD p1 = quadD(a.Sa, ySa, sigma, St, ySt);
        const QuadD p2 = quadD(St, ySt, p1.slope(St), 1, 1);
        const double yv = Sv <= a.Sa ? p0.at(Sv) : (Sv <= St ? p1.at(Sv) : p2.at(Sv));
        // The lower bound is strict here, unlike in the falling case: S = 0 gets weight 0,
        // although the curve ends at dS there.
        wS *= (Sv > 0 && Sv <= 1) ? std::max(yv - Sv, 0.0) / a.dS : 0;
    }
    double wH = a.kH;
    // w already holds the luma weight and, for a falling S, the damping by hue and saturation
    // distance.
    const double Hv = *H, tau = 1 - h * w;
    // Same construction as for a rising S, with w in place of u. The order of p1 before p2 matters
    // for the slope at Ht.
    if (a.dH > 0 && Ht != 1 && a.Ha != 0 && Ht != a.Ha) {
        const double yHa = a.Ha + a.dH * (1 - 0.2 * w), yHt = Ht + a.dH * (1 - 0.8 * w);
        const QuadD p0 = quadD(a.Ha, yHa, tau, 0, a.dH);
        const QuadD p1 = quadD(a.Ha, yHa, tau, Ht, yHt);
        const QuadD p2 = quadD(Ht, yHt, p1.slope(Ht), 1, 1);
        const double yv = Hv <= a.Ha ? p0.at(Hv) : (Hv <= Ht ? p1.at(Hv) : p2.at(Hv));
        wH *= (Hv > 0 && Hv <= 1) ? std::max(yv - Hv, 0.0) / a.dH : 0;
    } else if (a.dH < 0 && a.Ha != 1 && Ht != 0 && Ht != a.Ha) {
        // Falling hue: the curve is pinned to 0 at 0, so the share fades out there and returns to
        // 1 at 1.
        const double yHt = Ht + a.dH * (1 - 0.8 * w), yHa = a.Ha + a.dH * (1 - 0.2 * w);
        const QuadD p1 = quadD(a.Ha, yHa, tau, Ht, yHt);
        const QuadD p0 = quadD(Ht, yHt, p1.slope(Ht), 0, 0);
        const QuadD p2 = quadD(a.Ha, yHa, tau, 1, 1 + a.dH);
        const double yv = Hv <= Ht ? p0.at(Hv) : (Hv <= a.Ha ? p1.at(Hv) : p2.at(Hv));
        wH *= (Hv >= 0 && Hv <= 1) ? std::max(Hv - yv, 0.0) / -a.dH : 0;
    }
    // The divisor is 256, so a mask byte of 255 gives 0.996 and not a full move.
    const double M = m / 256;
    // Hue is wrapped only when a hue move exists; S and V are clamped below in every case, even
    // with a zero move.
    if (a.dH != 0) *H = wrapD(*H + a.dH * std::max(wH, 0.0) * M);
    *S = clampD(*S + a.dS * std::max(wS, 0.0) * M);
    *V = clampD(*V + a.dV * std::max(wV, 0.0) * M);
}

// Runs the tested function in place on hsv and returns its code. The pale fraction travels inside
// the statistics struct, not as an argument.
int runCons(std::vector<float>* hsv, int64_t w, int64_t h, const VMask* luma, const VMask* mask, const ConsArgs& a) {
    const TORV_SkinStat st = statWithPale(static_cast<float>(a.pale));
    auto f = [](double v) { return static_cast<float>(v); };
    return VSkinConsistency_F32_neon(hsv->data(), w, h, luma, mask, &st, f(a.Ha), f(a.Sa), f(a.Va), f(a.kH), f(a.kS),
                                     f(a.kV), f(a.dH), f(a.dS), f(a.dV));
}

// The rows mix signs and sizes to reach different segments: both S directions, falling, rising and
// zero hue moves, a negative dV, and pale fractions on several of the damping segments.
const ConsArgs kConsCases[] = {
    {0.52, 0.30, 0.70, 0.8, 0.9, 0.7, -0.02, -0.05, 0.08, 0.0},
    {0.52, 0.30, 0.70, 1.0, 1.0, 1.0, 0.004, 0.006, 0.03, 0.03},
    {0.55, 0.25, 0.60, 0.5, 0.7, 0.9, -0.007, -0.012, 0.12, 0.07},
    {0.48, 0.35, 0.80, 0.6, 0.4, 0.5, 0.03, 0.04, -0.02, 0.095},
    {0.50, 0.20, 0.50, 1.0, 1.0, 1.0, 0.0, -0.1, 0.2, 0.2},
};

TEST(TorvConsistency, CurvesFollowTheirDoublePrecisionRule) {
    std::mt19937 rng(7);
    // Slightly wider than 0..1, so the out-of-range branches, the wrap and the clamps are reached
    // too.
    std::uniform_real_distribution<double> u(-0.02, 1.02);
    for (const ConsArgs& a : kConsCases) {
        SCOPED_TRACE("dH " + std::to_string(a.dH) + " dS " + std::to_string(a.dS) + " dV " + std::to_string(a.dV));
        const int32_t w = 40, h = 20;
        std::vector<float> hsv(3 * w * h);
        for (float& v : hsv) v = static_cast<float>(u(rng));
        // Pixels near the pivots and knots.
        for (int i = 0; i < 8; ++i) {
            hsv[3 * i] = static_cast<float>(a.Ha + (i - 4) * 0.004);
            // Steps of a quarter move around the pivot: i = 4 lands on Sa itself, i = 0 on Sa - dS
            // and i = 7 on Sa + 0.75 dS.
            hsv[3 * i + 1] = static_cast<float>(a.Sa + a.dS * (i - 4) * 0.25);
            hsv[3 * i + 2] = static_cast<float>(a.Va + (i - 4) * 0.01);
        }
        fbt::Mask luma(w, h), mask(7, 5);
        fbt::fillRandom(luma.get(), 3);
        fbt::fillRandom(mask.get(), 4);
        const std::vector<float> in = hsv;
        ASSERT_EQ(runCons(&hsv, w, h, luma.get(), mask.get(), a), 0);
        // Mask cells per frame pixel, 0.175 across and 0.25 down, without a half-pixel shift.
        const float sx = 7.0f / w, sy = 5.0f / h;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const float fx = x * sx, fy = y * sy;
                const int32_t c0 = static_cast<int32_t>(fx), r0 = static_cast<int32_t>(fy);
                // At the border the last cell is repeated: x = 39 gives fx = 6.825, so c0 and c1
                // are both 6.
                const int32_t c1 = std::min(c0 + 1, 6), r1 = std::min(r0 + 1, 4);
                // The bilinear weight in f32, then + 0.5 in double and truncated.
                const float ax = fx - c0, by = fy - r0;
                const float bil = (1 - by) * ((1 - ax) * mask.at(c0, r0) + ax * mask.at(c1, r0)) +
                                  by * ((1 - ax) * mask.at(c0, r1) + ax * mask.at(c1, r1));
                const double m = std::floor(static_cast<double>(bil) + 0.5);
                const int64_t i = 3 * (static_cast<int64_t>(y) * w + x);
                // Starts from the saved input, since hsv already holds the result.
                double H = in[i], S = in[i + 1], V = in[i + 2];
                consRef(a, &H, &S, &V, m, luma.at(x, y));
                ASSERT_NEAR(hsv[i], H, 2e-4) << x << "," << y << " from " << in[i];
                ASSERT_NEAR(hsv[i + 1], S, 2e-4) << x << "," << y << " from " << in[i + 1];
                ASSERT_NEAR(hsv[i + 2], V, 2e-4) << x << "," << y << " from " << in[i + 2];
            }
        }
    }
}

TEST(TorvConsistency, EdgeCases) {
    // One pixel per case, run without luma. mask255 chooses between a mask filled with 255 and no
    // mask at all.
    struct Case {
        const char* what;
        ConsArgs a;
        float in[3];
        bool mask255;
        float out[3];
    };
    // The pivot Va = 0 in the two mask cases switches the V curve off, so the whole dV applies:
    // 0.5 + 0.2 without a mask, 0.5 + 0.2 * 0.99609 = 0.69922 with one.
    const float M = 255.0f / 256.0f;
    // kS 1, B 1 (H above the target hue): at S = Sa the factor is 1 - 0.1 u with u = w fp tiny.
    const Case cases[] = {
        {"S at Sa, no pale damping", {0.50, 0.30, 0.5, 0, 1, 0, 0.01, -0.05, 0, 0.2}, {0.6f, 0.30f, 0.5f}, false,
         {0.6f, 0.25f, 0.5f}},
        {"S above 1 and below 0 keep weight 0", {0.50, 0.30, 0.5, 0, 1, 0, 0.0, -0.05, 0, 0}, {0.6f, 1.2f, 0.5f}, false,
         {0.6f, 1.0f, 0.5f}},
        {"S below 0", {0.50, 0.30, 0.5, 0, 1, 0, 0.0, -0.05, 0, 0}, {0.6f, -0.1f, 0.5f}, false, {0.6f, 0.0f, 0.5f}},
        {"V above 1 takes the full kV", {0.50, 0.30, 0.5, 0, 0, 0.5, 0.0, 0.0, 0.2, 0}, {0.6f, 0.3f, 1.01f}, false,
         {0.6f, 0.3f, 1.0f}},
        {"dV below 0 never changes V", {0.50, 0.30, 0.5, 0, 0, 1, 0.0, 0.0, -0.2, 0}, {0.6f, 0.3f, 0.5f}, false,
         {0.6f, 0.3f, 0.5f}},
        {"no mask: M = 1", {0.50, 0.30, 0.0, 0, 0, 1, 0.0, 0.0, 0.2, 0}, {0.6f, 0.3f, 0.5f}, false,
         {0.6f, 0.3f, 0.7f}},
        {"mask 255: M = 255 / 256", {0.50, 0.30, 0.0, 0, 0, 1, 0.0, 0.0, 0.2, 0}, {0.6f, 0.3f, 0.5f}, true,
         {0.6f, 0.3f, 0.5f + 0.2f * M}},
        {"hue below 0 wraps", {1.0, 0.30, 0.5, 1, 0, 0, -0.03, 0.0, 0, 0}, {0.01f, 0.3f, 0.5f}, false,
         {0.98f, 0.3f, 0.5f}},
    };
    fbt::Mask full(4, 4);
    // Filled row by row through the pitch, which need not equal the width.
    for (int32_t y = 0; y < 4; ++y) memset(full.m.data + y * full.m.pitch, 255, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> hsv(c.in, c.in + 3);
        ASSERT_EQ(runCons(&hsv, 1, 1, nullptr, c.mask255 ? full.get() : nullptr, c.a), 0);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(hsv[k], c.out[k], 2e-6) << k;
    }
    std::vector<float> hsv(3, 0.5f);
    const TORV_SkinStat st = statWithPale(0);
    // Null pixels and null statistics return -1, while an empty size returns 2.
    EXPECT_EQ(VSkinConsistency_F32_neon(nullptr, 1, 1, nullptr, nullptr, &st, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(VSkinConsistency_F32_neon(hsv.data(), 1, 1, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(VSkinConsistency_F32_neon(hsv.data(), 0, 1, nullptr, nullptr, &st, 0, 0, 0, 0, 0, 0, 0, 0, 0), 2);
}

// ---- consistency by mask

ColorHsvCtx ctxOf(float pH, float pS, float pV, float dH, float dS, float dV, int64_t l) {
    ColorHsvCtx c;
    memset(&c, 0, sizeof(c));
    c.f32PivotH = pH;
    c.f32PivotS = pS;
    c.f32PivotV = pV;
    c.f32DeltaH = dH;
    c.f32DeltaS = dS;
    c.f32DeltaV = dV;
    // One level serves all three channels. A level of 50 leaves the move unscaled, as the expected
    // value divides by 50.
    c.i64LevelH = c.i64LevelS = c.i64LevelV = l;
    return c;
}

// Weight of one channel of the by-mask step, in double precision.
double byMaskWeight(int ch, const ColorHsvCtx& c, double x) {
    // Values outside 0..1 take the full move and are then wrapped or clamped by the caller.
    if (x < 0 || x > 1) return 1;
    const double a = ch == 0 ? c.f32PivotH : (ch == 1 ? c.f32PivotS : c.f32PivotV);
    const double d = ch == 0 ? c.f32DeltaH : (ch == 1 ? c.f32DeltaS : c.f32DeltaV);
    double y;
    if (ch == 0) {
        if (d == 0 || a == 0 || a == 1) return 1;
        if (d < 0) {
            // For a falling hue the full move sits at k, 80 % of the way from the pivot to 1. The
            // share is 0.6 at the pivot and 0 at both ends. With a = 0.52, k = 0.904.
            const double k = a + 0.8 * (1 - a);
            const QuadD p1 = quadD(k, k + d, 0.7, a, a + 0.6 * d);
            y = x <= a ? quadD(a, a + 0.6 * d, p1.slope(a), 0, 0).at(x) : (x <= k ? p1.at(x) : quadD(k, k + d, 0.7, 1, 1).at(x));
        } else {
            // Mirror case: the full move sits at a fifth of the pivot, 0.09 for a = 0.45, and
            // again 0.6 of it at the pivot.
            const double cc = 0.2 * a;
            const QuadD p1 = quadD(cc, cc + d, 0.7, a, a + 0.6 * d);
            y = x <= cc ? quadD(cc, cc + d, 0.7, 0, 0).at(x) : (x <= a ? p1.at(x) : quadD(a, a + 0.6 * d, p1.slope(a), 1, 1).at(x));
        }
    } else if (ch == 1) {
        // Only a falling saturation has a curve, with shares 0.4 at 0, 0.65 at the pivot and 1 at
        // 1.
        if (!(d < 0 && a != 0 && 1 + d != a)) return 1;
        y = x <= a ? quadD(a, a + 0.65 * d, 0.6, 0, 0.4 * d).at(x) : quadD(a, a + 0.65 * d, 0.6, 1, 1 + d).at(x);
    } else {
        // Only a rising V has a curve: the full move at the pivot, 0.7 of it at 0.3 a, nothing at
        // 0 and 1.
        const double c3 = 0.3 * a;
        if (!(d > 0 && a != 1 && c3 != 0 && c3 != a)) return 1;
        const QuadD p1 = quadD(a, a + d, 0.8, c3, c3 + 0.7 * d);
        y = x <= c3 ? quadD(c3, c3 + 0.7 * d, p1.slope(c3), 0, 0).at(x) : (x <= a ? p1.at(x) : quadD(a, a + d, 0.8, 1, 1).at(x));
    }
    return std::fabs(y - x) / std::fabs(d);
}

TEST(TorvByMask, CurvesFollowTheirDoublePrecisionRule) {
    // Besides the signs, the levels differ: 50, 35 and 80 scale the moves by 1, 0.7 and 1.6.
    const ColorHsvCtx ctxs[] = {ctxOf(0.52f, 0.3f, 0.7f, -0.04f, -0.06f, 0.05f, 50),
                                ctxOf(0.45f, 0.25f, 0.6f, 0.03f, 0.02f, 0.1f, 35),
                                ctxOf(0.6f, 0.4f, 0.8f, -0.02f, -0.03f, -0.05f, 80)};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-0.03f, 1.03f);
    for (const ColorHsvCtx& c : ctxs) {
        SCOPED_TRACE(std::to_string(c.f32DeltaH) + " " + std::to_string(c.f32DeltaS));
        const int32_t w = 23, h = 9, mw = 5, mh = 4;
        std::vector<float> hsv(3 * w * h);
        for (float& v : hsv) v = u(rng);
        fbt::Mask mask(mw, mh);
        fbt::fillRandom(mask.get(), 5);
        const std::vector<float> in = hsv;
        ASSERT_EQ(VSkinConsistencyByMask_neon(nullptr, hsv.data(), w, h, mask.get(), &c), 0);
        for (int32_t y = 0; y < h; ++y) {
            const double fy = static_cast<float>(y * mh) / static_cast<float>(h);
            // Rows repeat at the lower border, so the last mask row is blended with itself.
            const int32_t r0 = static_cast<int32_t>(fy), r1 = std::min(r0 + 1, mh - 1);
            const double g = fy - r0;
            for (int32_t x = 0; x < w; ++x) {
                const double fx = static_cast<float>(x * mw) / static_cast<float>(w);
                // Columns do not repeat: c0 stops at mw - 2 and f may exceed 1, which extrapolates
                // from the last two columns. For x = 22, fx = 4.78, c0 = 3 and f = 1.78, giving
                // weights -0.78 and 1.78. The result is not rounded either, unlike in the other
                // consistency step.
                const int32_t c0 = std::min(static_cast<int32_t>(fx), mw - 2);
                const double f = fx - c0;
                const double m = (1 - g) * (1 - f) * mask.at(c0, r0) + (1 - g) * f * mask.at(c0 + 1, r0) +
                                 g * (1 - f) * mask.at(c0, r1) + g * f * mask.at(c0 + 1, r1);
                const int64_t i = 3 * (static_cast<int64_t>(y) * w + x);
                const double d[3] = {c.f32DeltaH, c.f32DeltaS, c.f32DeltaV};
                const double l[3] = {static_cast<double>(c.i64LevelH), static_cast<double>(c.i64LevelS),
                                     static_cast<double>(c.i64LevelV)};
                for (int ch = 0; ch < 3; ++ch) {
                    const double v = in[i + ch] + d[ch] * m * byMaskWeight(ch, c, in[i + ch]) / 256 * l[ch] / 50;
                    const double e = ch == 0 ? wrapD(v) : clampD(v);
                    ASSERT_NEAR(hsv[i + ch], e, 1e-4) << x << "," << y << " channel " << ch << " from " << in[i + ch];
                }
            }
        }
    }
}

TEST(TorvByMask, EdgeCasesAndArguments) {
    fbt::Mask full(2, 2);
    for (int32_t y = 0; y < 2; ++y) memset(full.m.data + y * full.m.pitch, 255, 2);
    // At the hue pivot with dH < 0 the weight is |0.6 d| / |d|.
    {
        const ColorHsvCtx c = ctxOf(0.5f, 0.3f, 0.7f, -0.05f, 0, 0, 50);
        std::vector<float> hsv = {0.5f, 0.3f, 0.7f};
        ASSERT_EQ(VSkinConsistencyByMask_neon(nullptr, hsv.data(), 1, 1, full.get(), &c), 0);
        // 0.5 - 0.05 * 0.99609 * 0.6 = 0.47012.
        EXPECT_NEAR(hsv[0], 0.5 - 0.05 * 255.0 / 256.0 * 0.6, 1e-6);
        EXPECT_FLOAT_EQ(hsv[1], 0.3f);
    }
    // dS > 0 builds no curve: weight 1. V above 1 gets weight 1 and is clamped.
    {
        // Level 25 halves the move, so S becomes 0.8 + 0.04 * 0.99609 * 0.5 = 0.81992.
        const ColorHsvCtx c = ctxOf(0.5f, 0.3f, 0.7f, 0, 0.04f, 0.05f, 25);
        std::vector<float> hsv = {0.5f, 0.8f, 1.02f};
        ASSERT_EQ(VSkinConsistencyByMask_neon(nullptr, hsv.data(), 1, 1, full.get(), &c), 0);
        EXPECT_NEAR(hsv[1], 0.8 + 0.04 * 255.0 / 256.0 * 0.5, 1e-6);
        EXPECT_EQ(hsv[2], 1.0f);
    }
    // No move asked: nothing touched, nothing allocated.
    {
        const ColorHsvCtx c = ctxOf(0.5f, 0.3f, 0.7f, 0, 0, 0, 50);
        // Values far outside 0..1 show that not even the wrap or the clamp runs on this path.
        std::vector<float> hsv = {2.0f, -1.0f, 3.0f};
        fbtk::vFailAllocationAt(0);
        EXPECT_EQ(VSkinConsistencyByMask_neon(nullptr, hsv.data(), 1, 1, full.get(), &c), 0);
        EXPECT_EQ(fbtk::vAllocationCount(), 0);
        // Reset at once, so the injected failure cannot reach the calls that follow.
        fbtk::vFailAllocationAt(-1);
        EXPECT_EQ(hsv, (std::vector<float>{2.0f, -1.0f, 3.0f}));
    }
    // A real hue move is needed here: with all moves 0 the call returns 0 without allocating, and
    // the failure loop below would test nothing.
    const ColorHsvCtx c = ctxOf(0.5f, 0.3f, 0.7f, 0.01f, 0, 0, 50);
    std::vector<float> hsv(3 * 4, 0.5f);
    // A single column leaves no pair to interpolate between, so it must be refused; two columns
    // are accepted.
    fbt::Mask narrow(1, 4);
    VMask empty = {nullptr, 4, 4, 4};
    struct Arg {
        const char* what;
        float* hsv;
        int64_t w, h;
        const VMask* mask;
        const ColorHsvCtx* ctx;
        int rc;
    } args[] = {{"null image", nullptr, 2, 2, full.get(), &c, 2},   {"null mask", hsv.data(), 2, 2, nullptr, &c, 2},
                {"null settings", hsv.data(), 2, 2, full.get(), nullptr, 2}, {"mask without data", hsv.data(), 2, 2, &empty, &c, 2},
                {"zero width", hsv.data(), 0, 2, full.get(), &c, 2},  {"one-column mask", hsv.data(), 2, 2, narrow.get(), &c, 2}};
    for (const Arg& a : args) {
        SCOPED_TRACE(a.what);
        EXPECT_EQ(VSkinConsistencyByMask_neon(nullptr, a.hsv, a.w, a.h, a.mask, a.ctx), a.rc);
    }
    // Fails the first and then the second allocation; either one must end in -2.
    for (int32_t at = 0; at < 2; ++at) {
        fbtk::vFailAllocationAt(at);
        EXPECT_EQ(VSkinConsistencyByMask_neon(nullptr, hsv.data(), 2, 2, full.get(), &c), -2);
    }
    fbtk::vFailAllocationAt(-1);
}

// ---- vector bodies

TEST(TorvMoves, VectorBodiesEqualTheScalarCode) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.05f, 1.05f);
    const ColorHsvCtx ctx = ctxOf(0.52f, 0.3f, 0.7f, -0.04f, -0.06f, 0.05f, 45);
    // Every width up to 33 exercises short rows, full vector blocks and the leftovers after them.
    for (int32_t w = 1; w <= 33; ++w) {
        SCOPED_TRACE("width " + std::to_string(w));
        const int32_t h = 3;
        std::vector<float> in(3 * w * h);
        for (float& v : in) v = u(rng);
        // At least two columns, because the by-mask step refuses narrower masks.
        fbt::Mask luma(w, h), mask(std::max(2, w / 3), 2);
        fbt::fillRandom(luma.get(), static_cast<uint32_t>(w));
        fbt::fillRandom(mask.get(), static_cast<uint32_t>(w + 1));
        const uint8_t clip[2] = {14, 230};
        for (int run = 0; run < 8; ++run) {
            std::vector<float> scalar = in, vec = in;
            auto call = [&](std::vector<float>* d) {
                if (run == 0) return runCons(d, w, h, luma.get(), mask.get(), kConsCases[0]);
                if (run == 1) return runCons(d, w, h, luma.get(), nullptr, kConsCases[2]);
                if (run == 3) return VContrastV_HSV(d->data(), w, h, mask.get(), clip, 20, 85);
                if (run == 4) return VContrastV_HSV(d->data(), w, h, nullptr, clip, 50, 30);
                if (run == 5) return VContrastV_HSV(d->data(), w, h, mask.get(), clip, 70, 50);
                if (run == 6) return runCons(d, w, h, luma.get(), mask.get(), kConsCases[1]);  // hue moves up
                if (run == 7) return runCons(d, w, h, nullptr, mask.get(), kConsCases[3]);
                // Run 2 ends up here, the only run of the by-mask step.
                return VSkinConsistencyByMask_neon(nullptr, d->data(), w, h, mask.get(), &ctx);
            };
            {
                // The inner braces end the scalar-only scope before the second call; without them
                // both calls would take the same path.
                fbt::ScalarOnly off;
                ASSERT_EQ(call(&scalar), 0);
            }
            ASSERT_EQ(call(&vec), 0);
            // Compares bytes, so even a last-bit difference or a zero of the other sign fails.
            ASSERT_EQ(memcmp(scalar.data(), vec.data(), 4 * scalar.size()), 0) << "run " << run;
        }
    }
}

TEST(TorvMoves, ZeroMaskWeightOnlyWrapsAndClamps) {
    // Where the mask weight is 0 the move adds zeros: H wraps once, S and V clamp to 0..1, whatever
    // the curves would give (values outside 0..1, signed zeros, infinities and NaN included), on
    // both paths; a weight of 1 next to them still moves.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {-0.3f, -0.0f, 0.0f, 0.2f, 0.52f, 0.9f, 1.0f, 1.3f, 7.0f, inf, -inf, nan};
    // One turn at most: 7.0 becomes 6.0, and NaN passes through because both comparisons are
    // false.
    auto wrap = [](float x) { return x < 0.0f ? x + 1.0f : (x > 1.0f ? x - 1.0f : x); };
    auto clamp = [](float x) {
        // The order of the comparison matters for NaN: x > 0 is false, so it becomes 0 and not
        // NaN.
        const float lo = x > 0.0f ? x : 0.0f;
        return lo < 1.0f ? lo : 1.0f;
    };
    // Bit patterns are compared because NaN never equals itself and -0 equals +0 as floats.
    auto bits = [](float v) {
        uint32_t u;
        memcpy(&u, &v, 4);
        return u;
    };
    const int32_t n = 12;
    for (int32_t w : {1, 4, 7, 12}) {
        // Rounded up so that all 1728 triples fit; width 7 needs 247 rows, one pixel more than
        // required, and the modulo below fills it.
        const int32_t h = static_cast<int32_t>((n * n * n + w - 1) / w);
        std::vector<float> in(3 * static_cast<size_t>(w) * h);
        for (size_t i = 0; i < in.size() / 3; ++i) {
            // The pixel index read as three base-12 digits gives every combination of special
            // values for H, S and V.
            in[3 * i] = specials[i % n];
            in[3 * i + 1] = specials[(i / n) % n];
            in[3 * i + 2] = specials[(i / n / n) % n];
        }
        fbt::Mask zero(2, 2), luma(w, h);
        for (int32_t y = 0; y < 2; ++y) zero.at(0, y) = zero.at(1, y) = 0;
        fbt::fillRandom(luma.get(), 9);
        for (const ConsArgs& a : kConsCases) {
            for (bool neon : {false, true}) {
                SCOPED_TRACE("width " + std::to_string(w) + (neon ? " vector" : " scalar") + " dH " +
                             std::to_string(a.dH));
                std::vector<float> out = in;
                if (neon) {
                    ASSERT_EQ(runCons(&out, w, h, luma.get(), zero.get(), a), 0);
                } else {
                    fbt::ScalarOnly off;
                    ASSERT_EQ(runCons(&out, w, h, luma.get(), zero.get(), a), 0);
                }
                // A zero of the move's sign is added first (-0 becomes +0 under a positive move).
                const float zH = static_cast<float>(a.dH) * 0.0f, zS = static_cast<float>(a.dS) * 0.0f,
                            zV = static_cast<float>(a.dV) * 0.0f;
                for (size_t i = 0; i < in.size(); i += 3) {
                    // Without a hue move H must come back bit for bit, so 7.0 stays 7.0 there.
                    ASSERT_EQ(bits(out[i]), bits(a.dH != 0.0 ? wrap(in[i] + zH) : in[i])) << i;
                    ASSERT_EQ(bits(out[i + 1]), bits(clamp(in[i + 1] + zS))) << i;
                    ASSERT_EQ(bits(out[i + 2]), bits(clamp(in[i + 2] + zV))) << i;
                }
            }
        }
    }
}

TEST(TorvMoves, RowBandsEqualOnePass) {
    // Both row-range moves over bands of a frame (odd band heights, an empty band, the last band
    // shorter) give the whole-frame call's bytes: mask rows follow the frame row, not the band's.
    const int32_t w = 21, h = 37;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-0.05f, 1.05f);
    std::vector<float> in(3 * w * h);
    for (float& v : in) v = u(rng);
    fbt::Mask luma(w, h), mask(6, 5);
    fbt::fillRandom(luma.get(), 5);
    fbt::fillRandom(mask.get(), 6);
    const ConsArgs& a = kConsCases[2];
    const TORV_SkinStat st = statWithPale(static_cast<float>(a.pale));
    const uint8_t clip[2] = {12, 235};
    std::vector<float> whole = in;
    ASSERT_EQ(runCons(&whole, w, h, luma.get(), mask.get(), a), 0);
    std::vector<float> wholeV = in;
    ASSERT_EQ(VContrastV_HSV(wholeV.data(), w, h, mask.get(), clip, 30, 80), 0);
    // For 37 rows, bands of 5 leave a last one of 2 rows, and bands of 36 leave a single row.
    for (int32_t band : {1, 5, 16, 36}) {
        SCOPED_TRACE("band " + std::to_string(band));
        std::vector<float> cons = in, con = in;
        for (int32_t y0 = 0; y0 < h; y0 += band) {
            const int32_t y1 = std::min(y0 + band, h);
            // The pointer addresses the band's first row, whereas y0, y1 and h count frame rows,
            // and luma and mask are passed whole.
            float* rows = cons.data() + 3 * static_cast<int64_t>(w) * y0;
            ASSERT_EQ(VSkinConsistencyRows_F32(rows, w, h, y0, y1, luma.get(), mask.get(), &st, a.Ha, a.Sa, a.Va,
                                               a.kH, a.kS, a.kV, a.dH, a.dS, a.dV),
                      0);
            // An empty range succeeds and must change nothing; otherwise the rows just moved would
            // differ from the single pass.
            ASSERT_EQ(VSkinConsistencyRows_F32(rows, w, h, y0, y0, luma.get(), mask.get(), &st, a.Ha, a.Sa, a.Va,
                                               a.kH, a.kS, a.kV, a.dH, a.dS, a.dV),
                      0);
            ASSERT_EQ(VContrastVRows_HSV(con.data() + 3 * static_cast<int64_t>(w) * y0, w, h, y0, y1, mask.get(), clip,
                                         30, 80),
                      0);
        }
        EXPECT_EQ(memcmp(cons.data(), whole.data(), 4 * whole.size()), 0);
        EXPECT_EQ(memcmp(con.data(), wholeV.data(), 4 * wholeV.size()), 0);
    }
    // Ranges outside the frame are refused.
    std::vector<float> row(3 * w, 0.5f);
    // Three bad ranges are tried: an end past the last row, a start after the end, and a negative
    // start.
    EXPECT_EQ(VSkinConsistencyRows_F32(row.data(), w, h, h - 1, h + 1, nullptr, nullptr, &st, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0),
              2);
    EXPECT_EQ(VSkinConsistencyRows_F32(row.data(), w, h, 3, 2, nullptr, nullptr, &st, 0, 0, 0, 0, 0, 0, 0, 0, 0), 2);
    EXPECT_EQ(VContrastVRows_HSV(row.data(), w, h, -1, 1, nullptr, clip, 30, 80), 2);
}

// ---- V contrast

TEST(TorvContrast, LevelsAndMaskWeights) {
    const uint8_t clip[2] = {10, 240};
    std::vector<float> hsv = {0.5f, 0.3f, 10.0f / 255, 0.5f, 0.3f, 240.0f / 255, 0.5f, 0.3f, 0.5f};
    std::vector<float> same = hsv;
    // Level 50 is neutral and must return the input exactly, not just closely.
    ASSERT_EQ(VContrastV_HSV(same.data(), 3, 1, nullptr, clip, 50, 50), 0);
    EXPECT_EQ(same, hsv);
    // Level 100 stretches the clip range 10..240 onto 0..255, so the two clip values land on 0 and
    // 1. Without a mask the second level applies.
    ASSERT_EQ(VContrastV_HSV(hsv.data(), 3, 1, nullptr, clip, 50, 100), 0);
    EXPECT_EQ(hsv[2], 0.0f);
    EXPECT_EQ(hsv[5], 1.0f);
    // 117.5 * 255 / 230 = 130.27 is cut to 130 before the division by 255, giving 0.5098.
    EXPECT_NEAR(hsv[8], std::trunc((127.5 - 10) * 255 / 230) / 255, 1e-6);
    // Level 0 flattens: -40..295 maps onto 0..255. The background level acts where the mask is 0.
    fbt::Mask m(2, 1);
    m.at(0, 0) = 0;
    m.at(1, 0) = 255;
    std::vector<float> two = {0.5f, 0.3f, 0.0f, 0.5f, 0.3f, 0.0f};
    ASSERT_EQ(VContrastV_HSV(two.data(), 2, 1, m.get(), clip, 0, 50), 0);
    // V = 0 lies 40 above the lower end of a range 335 wide, so it rises to 40 / 335 = 0.1194. The
    // pixel under mask 255 takes the neutral level 50 and stays 0.
    EXPECT_NEAR(two[2], 40.0 * 255 / 335 / 255, 1e-6);
    EXPECT_EQ(two[5], 0.0f);
    EXPECT_EQ(VContrastV_HSV(nullptr, 1, 1, nullptr, clip, 50, 60), -1);
    EXPECT_EQ(VContrastV_HSV(two.data(), 1, 1, nullptr, nullptr, 50, 60), -1);
    // An empty size gives -1 here, not the 2 of the consistency moves.
    EXPECT_EQ(VContrastV_HSV(two.data(), 0, 1, nullptr, clip, 50, 60), -1);
}

}  // namespace
