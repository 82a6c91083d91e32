// The flare curves: four anchor levels through their samples by monotone cubic interpolation, the
// levels between them blended, with a zero run that grows from level 64 on.
#include "skin_soften/vsoften_flare_table.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

struct Knot {
    double v;
    double t;
};

constexpr double kTop = 254.99998;

// Anchor levels and the values they pass through.
const std::vector<Knot> kLevel0 = {{0, 0}, {1, 0.995}, {8, 7.958}, {128, 127.982}, {255, kTop}};
const std::vector<Knot> kLevel32 = {{0, 0}, {8, 5.22}, {32, 25.155}, {64, 55.35}, {128, 124.289}, {255, kTop}};
const std::vector<Knot> kLevel64 = {{0, 0},       {8, 1.193},       {32, 8.997}, {64, 34.067},
                                    {128, 113.502}, {192, 187.088}, {255, kTop}};
// The zero run ends at 128, the same value as the last entry of kZeroEnd. FlareTable starts
// reading this curve there, so the two must change together.
const std::vector<Knot> kLevel127 = {{0, 0},         {128, 0},         {160, 105.315},
                                     {192, 164.635}, {224, 212.688}, {255, kTop}};

// Last value mapped to 0, by level: 0 up to 64, then through these points.
constexpr double kZeroLevel[5] = {64, 80, 96, 112, 127};
constexpr double kZeroEnd[5] = {0, 44, 84, 109, 128};

// Monotone cubic Hermite curve (Fritsch-Carlson) through the knots, sampled at 0..255.
void monotoneCurve(const std::vector<Knot>& k, double* out) {
    const size_t n = k.size();
    std::vector<double> slope(n - 1), tangent(n);
    // The knots must rise strictly in v, or this would divide by zero.
    for (size_t i = 0; i + 1 < n; ++i) slope[i] = (k[i + 1].t - k[i].t) / (k[i + 1].v - k[i].v);
    tangent[0] = slope[0];
    tangent[n - 1] = slope[n - 2];
    for (size_t i = 1; i + 1 < n; ++i) {
        tangent[i] = (slope[i - 1] <= 0.0 || slope[i] <= 0.0) ? 0.0 : (slope[i - 1] + slope[i]) / 2.0;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
        if (slope[i] <= 0.0) {
            // A flat stretch needs level tangents at both ends to stay flat, and the divisions
            // below cannot take a slope of 0.
            tangent[i] = tangent[i + 1] = 0.0;
            continue;
        }
        const double a = tangent[i] / slope[i];
        const double b = tangent[i + 1] / slope[i];
        const double s = a * a + b * b;
        // With a length above 3 the pair (a, b) could make the curve overshoot its knots, so it is
        // scaled back: a = 4, b = 3 gives f = 0.6 and the pair 2.4, 1.8. The next segment starts
        // from the right tangent lowered here.
        if (s > 9.0) {
            const double f = 3.0 / std::sqrt(s);
            tangent[i] = f * a * slope[i];
            tangent[i + 1] = f * b * slope[i];
        }
    }
    size_t seg = 0;
    // seg only moves forward as v rises, and a value on an inner knot stays in the segment to its
    // left with u = 1.
    for (int v = 0; v < kFlareValues; ++v) {
        while (seg + 2 < n && v > k[seg + 1].v) ++seg;
        const double h = k[seg + 1].v - k[seg].v;
        const double u = (v - k[seg].v) / h;
        const double u2 = u * u, u3 = u2 * u;
        out[v] = (2 * u3 - 3 * u2 + 1) * k[seg].t + (u3 - 2 * u2 + u) * h * tangent[seg] +
                 (-2 * u3 + 3 * u2) * k[seg + 1].t + (u3 - u2) * h * tangent[seg + 1];
    }
}

double zeroEnd(int level) {
    if (level <= kZeroLevel[0]) return 0.0;
    for (int i = 1; i < 5; ++i) {
        if (level <= kZeroLevel[i]) {
            // Level 88 lies halfway from 80 to 96, so its zero run ends at 44 + 0.5 * 40 = 64.
            const double t = (level - kZeroLevel[i - 1]) / (kZeroLevel[i] - kZeroLevel[i - 1]);
            return std::round(kZeroEnd[i - 1] + t * (kZeroEnd[i] - kZeroEnd[i - 1]));
        }
    }
    return kZeroEnd[4];
}

// Value of an anchor curve at a real position (linear between its samples).
double at(const double* curve, double v) {
    if (v <= 0.0) return curve[0];
    if (v >= 255.0) return curve[255];
    const int i = static_cast<int>(v);
    return curve[i] + (v - i) * (curve[i + 1] - curve[i]);
}

struct FlareTable {
    std::vector<float> t;
    FlareTable() : t(static_cast<size_t>(kFlareValues) * kFlareLevels) {
        double anchor[4][kFlareValues];
        monotoneCurve(kLevel0, anchor[0]);
        monotoneCurve(kLevel32, anchor[1]);
        monotoneCurve(kLevel64, anchor[2]);
        monotoneCurve(kLevel127, anchor[3]);
        const int anchorLevel[4] = {0, 32, 64, 127};
        for (int l = 0; l < kFlareLevels; ++l) {
            int a = 0;
            while (a < 2 && l > anchorLevel[a + 1]) ++a;
            // Level 48 blends anchors 32 and 64 with w = 0.5; level 32 itself stays with the pair
            // 0 and 32 and gets w = 1.
            const double w = static_cast<double>(l - anchorLevel[a]) / (anchorLevel[a + 1] - anchorLevel[a]);
            const double z = zeroEnd(l);
            const double za = zeroEnd(anchorLevel[a]), zb = zeroEnd(anchorLevel[a + 1]);
            for (int v = 0; v < kFlareValues; ++v) {
                double value;
                if (v <= z) {
                    value = 0.0;
                } else if (v == kFlareValues - 1) {
                    value = kTop;
                } else {
                    // Both anchors read over the rest of the range after their own zero runs.
                    const double u = (v - z) / (255.0 - z);
                    // Level 96 has z = 84. Value 170 gives u of about 0.503, which reads anchor 64
                    // near 128.2 and anchor 127 near 191.9, so both curves leave zero at the same
                    // place.
                    value = (1.0 - w) * at(anchor[a], za + u * (255.0 - za)) +
                            w * at(anchor[a + 1], zb + u * (255.0 - zb));
                }
                // One row of levels per value, the order in which VProFlare indexes it.
                t[static_cast<size_t>(v) * kFlareLevels + l] = static_cast<float>(value);
            }
        }
    }
};

}  // namespace

const float* tabCorr() {
    // Built on the first call, and once even when several threads arrive together. The pointer
    // stays valid until the program ends and is not the caller's to free.
    static const FlareTable table;
    return table.t.data();
}
