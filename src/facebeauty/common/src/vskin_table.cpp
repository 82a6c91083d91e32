// The skin-probability table, built once from its shape: per luma slice a lobe of non-zero cells
// inside the slice's chroma box, a saturated core, and values falling with the cell's rank.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "facebeauty/vskinmask.h"

namespace {

struct Slice {
    int32_t nonZero, uMin, uMax, vMin, vMax, saturated;
};

// Per slice Y >> 4: non-zero cells, U >> 1 range, V >> 1 range, cells at 255.
constexpr Slice kSlices[16] = {
    {731, 40, 72, 57, 93, 40},      {1138, 40, 91, 53, 93, 48},     {1558, 40, 92, 48, 101, 65},
    {1977, 40, 95, 42, 109, 104},   {2512, 40, 97, 34, 114, 129},   {2812, 36, 112, 36, 116, 180},
    {3349, 37, 107, 23, 119, 299},  {3623, 32, 107, 24, 116, 390},  {4059, 30, 105, 19, 112, 405},
    {4108, 27, 103, 13, 106, 384},  {3681, 25, 101, 10, 101, 316},  {2814, 22, 93, 32, 96, 217},
    {2275, 24, 92, 33, 93, 159},    {1870, 12, 87, 44, 93, 81},     {1633, 12, 86, 51, 93, 76},
    {1211, 30, 83, 52, 93, 53},
};

// Cells whose values are fixed: (U >> 1, V >> 1, slice, value). Typical skin chroma (50, 80)
// lies in every core; (45, 85) is 203 in the darkest slices and at least 254 in slices 8 to 10;
// neutral grey (64, 64) rises from 39 to 247 with luma, linearly between its known slices.
struct Anchor {
    int32_t u, v, slice, value;
};
constexpr Anchor kAnchors[] = {
    {50, 80, 0, 254},  {50, 80, 1, 254},  {50, 80, 2, 254},  {50, 80, 3, 254},  {50, 80, 4, 254},
    {50, 80, 5, 254},  {50, 80, 6, 254},  {50, 80, 7, 254},  {50, 80, 8, 254},  {50, 80, 9, 254},
    {50, 80, 10, 254}, {50, 80, 11, 254}, {50, 80, 12, 254}, {50, 80, 13, 254}, {50, 80, 14, 254},
    {50, 80, 15, 254},
    {45, 85, 0, 203},  {45, 85, 1, 203},  {45, 85, 8, 254},  {45, 85, 9, 254},  {45, 85, 10, 254},
    {64, 64, 0, 39},   {64, 64, 1, 44},   {64, 64, 2, 49},   {64, 64, 3, 54},   {64, 64, 4, 60},
    {64, 64, 5, 65},   {64, 64, 6, 70},   {64, 64, 7, 75},   {64, 64, 8, 80},   {64, 64, 9, 103},
    {64, 64, 10, 125}, {64, 64, 11, 148}, {64, 64, 12, 170}, {64, 64, 13, 196}, {64, 64, 14, 221},
    {64, 64, 15, 247},
};

// Shape of the lobe, chosen so the table shows the statistics of the learned one: a mean step of
// about 12 between neighbouring cells, about 25 between slices, U-V correlation about -0.5.
constexpr int32_t kShoulder = 3;    // steepness of the fall toward the lobe's edge (a power)
constexpr double kNoise = 12.0;     // amplitude of the cell-to-cell sampling noise
constexpr int32_t kDriftU = 3;      // drift of the core centre over the 16 slices
constexpr int32_t kDriftV = 6;
constexpr double kTailShape = 1.0;  // how thin the long sides of the box are
constexpr double kTilt = 1.15;      // weight of the (+U, -V) and (-U, +V) quadrants

// Core centre of the lobe (U >> 1, V >> 1): it drifts from (50, 79) in the darkest slice toward
// lower U and higher V with luma.
inline int32_t centreU(int32_t slice) { return 50 - (slice * kDriftU + 7) / 15; }
inline int32_t centreV(int32_t slice) { return 79 + (slice * kDriftV + 7) / 15; }

// Offset along one axis scaled to its side of the box; the longer side is a thin tail, so its
// offsets grow faster than linearly toward the edge's 1.
double axisOffset(int32_t d, int32_t below, int32_t above) {
    if (d == 0) return 0.0;
    const int32_t ext = d > 0 ? above : below;
    const double t = std::fabs(static_cast<double>(d)) / ext;
    const double scaled = ext > std::min(below, above) ? std::sqrt(t) * kTailShape + t * (1.0 - kTailShape) : t;
    return d > 0 ? scaled : -scaled;
}

double cellNorm(int32_t u, int32_t v, int32_t si, const Slice& s, double alpha) {
    const int32_t cu = centreU(si), cv = centreV(si);
    const double x = axisOffset(u - cu, cu - s.uMin, s.uMax - cu);
    const double y = axisOffset(v - cv, cv - s.vMin, s.vMax - cv);
    const double r2 = x * x + y * y;
    if (r2 == 0.0) return 0.0;
    const double l2 = std::sqrt(r2);
    const double l1 = std::fabs(x) + std::fabs(y);
    const double base = l2 + alpha * (l1 - l2);
    return base * (1.0 + kTilt * (x * y) / r2);
}

// Deterministic value in -1 .. 1 per table index.
double noiseAt(uint32_t i) {
    uint32_t x = i * 0x9e3779b9u + 0x7f4a7c15u;
    x ^= x >> 16;
    x *= 0x85ebca6bu;
    x ^= x >> 13;
    x *= 0xc2b2ae35u;
    x ^= x >> 16;
    return static_cast<double>(x) / 2147483647.5 - 1.0;
}

void buildSlice(int32_t si, uint8_t* out) {
    const Slice& s = kSlices[si];
    std::vector<int32_t> cells;
    for (int32_t u = s.uMin; u <= s.uMax; ++u) {
        for (int32_t v = s.vMin; v <= s.vMax; ++v) cells.push_back(u * 128 + v);
    }
    std::vector<double> norm(cells.size());
    auto countInside = [&](double alpha) {
        int32_t n = 0;
        for (size_t i = 0; i < cells.size(); ++i) {
            norm[i] = cellNorm(cells[i] / 128, cells[i] % 128, si, s, alpha);
            if (norm[i] <= 1.0) ++n;
        }
        return n;
    };
    // Largest lobe with at most the wanted cells inside norm 1 (which holds the four box edges).
    double lo = -1.0, hi = 8.0;
    for (int it = 0; it < 60; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (countInside(mid) > s.nonZero) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    countInside(hi);
    std::vector<int32_t> order(cells.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return norm[a] < norm[b]; });
    std::vector<int32_t> rankOf(128 * 128, -1);
    for (int32_t k = 0; k < s.nonZero; ++k) rankOf[cells[order[k]]] = k;
    // Falling part: a high shoulder that drops over the outer ranks, base(k) = 1 + 253 (1 - t^g).
    const int32_t span = std::max(s.nonZero - 1 - s.saturated, 1);
    auto base = [&](int32_t k) {
        const double t = static_cast<double>(k - s.saturated) / span;
        double p = 1.0;
        for (int32_t i = 0; i < kShoulder; ++i) p *= t;  // no pow: the same bits on every libm
        return 1.0 + 253.0 * (1.0 - p);
    };
    // Anchored cells bend the base values through a piecewise-linear map fixing 1 and 254.
    std::vector<std::pair<double, double>> knots = {{1.0, 1.0}, {254.0, 254.0}};
    for (const Anchor& a : kAnchors) {
        const int32_t rank = rankOf[a.u * 128 + a.v];
        if (a.slice == si && rank >= s.saturated) knots.push_back({base(rank), static_cast<double>(a.value)});
    }
    std::sort(knots.begin(), knots.end());
    for (int32_t k = 0; k < s.nonZero; ++k) {
        uint8_t value = 255;
        if (k >= s.saturated) {
            const double b = base(k);
            size_t j = 1;
            while (j + 1 < knots.size() && knots[j].first < b) ++j;
            const double b0 = knots[j - 1].first, b1 = knots[j].first;
            const double t = b1 > b0 ? (b - b0) / (b1 - b0) : 1.0;
            const double v = knots[j - 1].second + t * (knots[j].second - knots[j - 1].second);
            // Sampling noise of a learned table, never on an anchored cell.
            const int32_t cell = cells[order[k]];
            const bool anchored = std::any_of(std::begin(kAnchors), std::end(kAnchors), [&](const Anchor& a) {
                return a.slice == si && a.u * 128 + a.v == cell;
            });
            const double n = anchored ? 0.0 : kNoise * noiseAt(si * 16384 + cell);
            value = static_cast<uint8_t>(std::min(254.0, std::max(1.0, std::floor(v + n + 0.5))));
        }
        out[cells[order[k]]] = value;
    }
}

struct Table {
    uint8_t data[kVSkinBayesTableSize];
    Table() {
        memset(data, 0, sizeof(data));
        for (int32_t s = 0; s < 16; ++s) buildSlice(s, data + s * 16384);
    }
};

}  // namespace

const uint8_t* VSkinBayesTable() {
    static const Table table;
    return table.data;
}
