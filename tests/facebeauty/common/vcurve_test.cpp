// Curves through control points against a double-precision evaluation of the same spline.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "facebeauty/vcurve.h"

namespace {

// The spline in double precision: chord-length ratios, ten Jacobi sweeps, Hermite segments.
std::vector<double> curveOracle(const std::vector<int32_t>& p, int64_t nOut) {
    // Points are x, y pairs. At least two are needed, since the code below indexes n - 2.
    const int64_t n = static_cast<int64_t>(p.size() / 2);
    // dx and dy are the chords, and r is the ratio of each chord's length to the next. a, b and c
    // are the lower, main and upper diagonals of the tangent system. tx and ty hold its right-hand
    // sides until solve replaces them with tangents.
    std::vector<double> dx(n), dy(n), r(n), a(n), b(n), c(n), tx(n), ty(n);
    for (int64_t i = 0; i + 1 < n; ++i) {
        dx[i] = p[2 * i + 2] - p[2 * i];
        dy[i] = p[2 * i + 3] - p[2 * i + 1];
    }
    for (int64_t i = 0; i + 2 < n; ++i) {
        const double ln = std::hypot(dx[i + 1], dy[i + 1]);
        // A repeated point makes the next chord zero; the ratio is then 0 instead of a division by
        // zero.
        r[i] = ln < 1e-6 ? 0 : std::hypot(dx[i], dy[i]) / ln;
    }
    // The last segment has no following chord, so its end tangent is used unscaled.
    r[n - 2] = 1;
    b[0] = 2;
    c[0] = r[0];
    tx[0] = 3 * dx[0];
    ty[0] = 3 * dy[0];
    for (int64_t i = 1; i + 1 < n; ++i) {
        // With equal chords q and r are 1 and the row becomes 1, 4, 1 against 3 * (dx[i - 1] +
        // dx[i]), the usual uniform cubic spline.
        const double q = r[i - 1];
        a[i] = 1;
        b[i] = 2 * q * (q + 1);
        c[i] = q * q * r[i];
        tx[i] = 3 * (dx[i - 1] + q * q * dx[i]);
        ty[i] = 3 * (dy[i - 1] + q * q * dy[i]);
    }
    a[n - 1] = 1;
    b[n - 1] = 2;
    tx[n - 1] = 3 * dx[n - 2];
    ty[n - 1] = 3 * dy[n - 2];
    auto solve = [&](std::vector<double>& d) {
        // A ratio of 0 also makes the diagonal 2 * q * (q + 1) zero; dividing by 1 instead keeps
        // the result finite.
        auto g = [](double v) { return std::fabs(v) <= 1e-6 ? 1.0 : v; };
        std::vector<double> x(n), xp(n);
        for (int64_t i = 0; i < n; ++i) x[i] = d[i] / g(b[i]);
        for (int s = 0; s < 10; ++s) {
            // Each sweep reads only the values of the sweep before. Updating x in place would be a
            // different iteration and give other numbers after ten sweeps.
            xp = x;
            x[0] = (d[0] - c[0] * xp[1]) / g(b[0]);
            for (int64_t i = 1; i + 1 < n; ++i) x[i] = (d[i] - a[i] * xp[i - 1] - c[i] * xp[i + 1]) / g(b[i]);
            x[n - 1] = (d[n - 1] - a[n - 1] * xp[n - 2]) / g(b[n - 1]);
        }
        d = x;
    };
    solve(tx);
    solve(ty);
    std::vector<double> out;
    const int64_t per = nOut / (n - 1);
    for (int64_t i = 0; i + 1 < n; ++i) {
        // The last segment takes the remainder. Seven samples over two segments split 3 and 4;
        // three samples over four segments split 0, 0, 0 and 3.
        const int64_t m = i == n - 2 ? nOut - per * (n - 2) : per;
        for (int64_t j = 0; j < m; ++j) {
            // t runs from 0 to just below 1, so a segment never emits its end point; the next one
            // starts there.
            const double t = static_cast<double>(j) / m, h = t * t * (3 - 2 * t);
            const double g0 = t * (t - 1) * (t - 1), g1 = t * t * (t - 1);
            out.push_back(p[2 * i] + h * dx[i] + g0 * tx[i] + g1 * r[i] * tx[i + 1]);
            out.push_back(p[2 * i + 1] + h * dy[i] + g0 * ty[i] + g1 * r[i] * ty[i + 1]);
        }
    }
    return out;
}

TEST(VCurve, SamplesMatchTheSplineAndStartEachSegmentAtItsPoint) {
    struct Case {
        const char* name;
        std::vector<int32_t> pts;
        int64_t nOut;
    };
    const Case cases[] = {
        {"two points", {0, 0, 10, 0}, 5},
        {"three points", {0, 0, 10, 10, 20, 0}, 7},
        {"closed face-like loop", {0, 0, 30, -10, 60, 0, 70, 30, 60, 60, 30, 70, 0, 60, -10, 30, 0, 0}, 200},
        {"fewer samples than segments", {0, 0, 5, 5, 10, 0, 15, 5, 20, 0}, 3},
        {"repeated point", {0, 0, 10, 5, 10, 5, 20, 0}, 30},
        {"uneven chords", {0, 0, 100, 0, 101, 1, 101, 50}, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t n = static_cast<int64_t>(c.pts.size() / 2);
        // Two extra floats after the requested samples hold a marker that an overrun would
        // replace.
        std::vector<float> out(2 * c.nOut + 2, -12345.0f);
        ASSERT_EQ(CurveByPointsF(nullptr, c.pts.data(), n, out.data(), c.nOut), 0);
        EXPECT_EQ(out[2 * c.nOut], -12345.0f) << "wrote past nOut samples";
        const auto want = curveOracle(c.pts, c.nOut);
        ASSERT_EQ(want.size(), static_cast<size_t>(2 * c.nOut));
        for (int64_t i = 0; i < 2 * c.nOut; ++i) {
            ASSERT_TRUE(std::isfinite(out[i]));
            // The tolerance grows with the value, as float error does: about 0.001 near zero and
            // 0.101 at 100.
            EXPECT_NEAR(out[i], want[i], 1e-3 * (1 + std::fabs(want[i]))) << "value " << i;
        }
        // Each segment with samples begins at its control point; the last point is never a sample.
        const int64_t per = c.nOut / (n - 1);
        int64_t o = 0;
        for (int64_t s = 0; s + 1 < n; ++s) {
            const int64_t m = s == n - 2 ? c.nOut - per * (n - 2) : per;
            if (m > 0) {
                // Exact equality is right here: at t = 0 the chord and both tangent weights are
                // zero, leaving the control point alone.
                EXPECT_EQ(out[2 * o], static_cast<float>(c.pts[2 * s])) << "segment " << s;
                EXPECT_EQ(out[2 * o + 1], static_cast<float>(c.pts[2 * s + 1])) << "segment " << s;
            }
            o += m;
        }
    }
}

TEST(VCurve, StraightSegmentStaysOnItsLine) {
    // Both tangents tend to the chord itself, so x is nearly linear and the samples lie close to
    // 0, 2, 4, 6 and 8.
    const int32_t pts[4] = {0, 0, 10, 0};
    float out[10];
    ASSERT_EQ(CurveByPointsF(nullptr, pts, 2, out, 5), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(out[2 * i + 1], 0.0f);
        EXPECT_GE(out[2 * i], 0.0f);
        EXPECT_LT(out[2 * i], 10.0f);
        if (i > 0) {
            EXPECT_GT(out[2 * i], out[2 * i - 2]);
        }
    }
}

TEST(VCurve, IntegerSamplesTruncateTowardZero) {
    const std::vector<int32_t> pts = {-7, 3, 4, -9, 13, 8, -2, 11};
    const int64_t nOut = 57;
    std::vector<float> f(2 * nOut);
    std::vector<int32_t> i(2 * nOut);
    ASSERT_EQ(CurveByPointsF(nullptr, pts.data(), 4, f.data(), nOut), 0);
    ASSERT_EQ(CurveByPoints(nullptr, pts.data(), 4, i.data(), nOut), 0);
    bool sawNegativeFraction = false;
    for (int64_t k = 0; k < 2 * nOut; ++k) {
        EXPECT_EQ(i[k], static_cast<int32_t>(std::trunc(f[k])));
        // Truncation and floor differ only for negative fractions, as -2.5 gives -2 or -3. Without
        // such a sample the loop could not tell them apart, so the flag must end up set.
        if (f[k] < 0 && f[k] != std::floor(f[k])) sawNegativeFraction = true;
    }
    EXPECT_TRUE(sawNegativeFraction);
}

TEST(VCurve, Refusals) {
    const int32_t pts[4] = {0, 0, 1, 1};
    // The nines show that a refused call leaves the output as it was.
    float f[4] = {9, 9, 9, 9};
    int32_t i[4] = {9, 9, 9, 9};
    EXPECT_EQ(CurveByPointsF(nullptr, pts, 1, f, 2), 2);
    EXPECT_EQ(f[0], 9.0f);
    EXPECT_EQ(CurveByPoints(nullptr, pts, 1, i, 2), 2);
    EXPECT_EQ(i[0], 9);
    // Too few points return 2, while a request for no samples returns -2.
    EXPECT_EQ(CurveByPoints(nullptr, pts, 2, i, 0), -2);
    EXPECT_EQ(VNoop(), 0);
}

}  // namespace
