// A model of the skin-soften luma pyramid written from its rules: the binomial reduction, the
// bilinear up-sampling, the round trip with its residual clips and the mirrored margins; and the
// smoothness measure of the soften tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace ssc {

// A plane of bytes with its own width and height, rows packed.
struct Plane {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> px;
    Plane() = default;
    Plane(int32_t width, int32_t height, uint8_t fill = 0) : w(width), h(height), px(static_cast<size_t>(width) * height, fill) {}
    uint8_t& at(int32_t x, int32_t y) { return px[static_cast<size_t>(y) * w + x]; }
    uint8_t at(int32_t x, int32_t y) const { return px[static_cast<size_t>(y) * w + x]; }
    uint8_t clampedAt(int32_t x, int32_t y) const { return at(std::min(std::max(x, 0), w - 1), std::min(std::max(y, 0), h - 1)); }
};

inline Plane randomPlane(int32_t w, int32_t h, uint32_t seed, int lo = 0, int hi = 255) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    Plane p(w, h);
    for (uint8_t& v : p.px) v = static_cast<uint8_t>(d(rng));
    return p;
}

// 3x3 binomial reduction, borders clamped.
inline Plane refReduce(const Plane& s) {
    Plane d((s.w + 1) / 2, (s.h + 1) / 2);
    const int k[3] = {1, 2, 1};
    for (int32_t y = 0; y < d.h; ++y) {
        for (int32_t x = 0; x < d.w; ++x) {
            int sum = 0;
            for (int i = -1; i <= 1; ++i) {
                for (int j = -1; j <= 1; ++j) sum += k[i + 1] * k[j + 1] * s.clampedAt(2 * x + j, 2 * y + i);
            }
            d.at(x, y) = static_cast<uint8_t>(sum >> 4);
        }
    }
    return d;
}

// Bilinear up-sampling to w x h, pixel (y, x) over (2y, 2x) of the fine grid.
inline int refUp(const Plane& c, int32_t x, int32_t y) {
    const int32_t x0 = x / 2, y0 = y / 2;
    const int32_t x1 = std::min(x0 + 1, c.w - 1), y1 = std::min(y0 + 1, c.h - 1);
    if (x % 2 == 0 && y % 2 == 0) return c.at(x0, y0);
    if (y % 2 == 0) return (c.at(x0, y0) + c.at(x1, y0) + 1) >> 1;
    if (x % 2 == 0) return (c.at(x0, y0) + c.at(x0, y1) + 1) >> 1;
    return (c.at(x0, y0) + c.at(x1, y0) + c.at(x0, y1) + c.at(x1, y1) + 2) >> 2;
}

// Analysis and synthesis of n levels with nothing in between: what survives the residual clips.
inline Plane refRoundTrip(const Plane& src, int n) {
    if (n < 2) return src;
    const Plane coarse = refReduce(src);
    const Plane back = refRoundTrip(coarse, n - 1);
    Plane out(src.w, src.h);
    for (int32_t y = 0; y < src.h; ++y) {
        for (int32_t x = 0; x < src.w; ++x) {
            const int res = std::min(std::max(src.at(x, y) - refUp(coarse, x, y), -128), 127);
            out.at(x, y) = static_cast<uint8_t>(std::min(std::max(res + refUp(back, x, y), 0), 255));
        }
    }
    return out;
}

inline int32_t mirror(int32_t i, int32_t n) {
    while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
    return i;
}

// The plane with margin m mirrored on every side (edge pixel repeated).
inline Plane refPad(const Plane& s, int32_t m) {
    Plane d(s.w + 2 * m, s.h + 2 * m);
    for (int32_t y = 0; y < d.h; ++y) {
        for (int32_t x = 0; x < d.w; ++x) d.at(x, y) = s.at(mirror(x - m, s.w), mirror(y - m, s.h));
    }
    return d;
}

// Mean over the pixels (index y * width + x) of the luma variance in the 7 x 7 window around each.
inline double meanPatchVariance(const uint8_t* luma, int32_t w, int32_t h, int32_t stride,
                                const std::vector<int32_t>& pixels) {
    double total = 0;
    for (int32_t i : pixels) {
        const int32_t cx = i % w, cy = i / w;
        double s = 0, s2 = 0;
        int n = 0;
        for (int32_t y = std::max(cy - 3, 0); y <= std::min(cy + 3, h - 1); ++y) {
            for (int32_t x = std::max(cx - 3, 0); x <= std::min(cx + 3, w - 1); ++x) {
                const double v = luma[static_cast<int64_t>(y) * stride + x];
                s += v;
                s2 += v * v;
                ++n;
            }
        }
        total += s2 / n - (s / n) * (s / n);
    }
    return pixels.empty() ? 0 : total / static_cast<double>(pixels.size());
}

}  // namespace ssc
