// Number conversions that stay defined for every input.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ubo {

// Truncation toward zero that saturates to 32 bits; NaN gives 0. Floats widen exactly.
inline int32_t truncToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A caller's element count held to 0..capacity.
inline int32_t clampCount(int32_t n, int32_t capacity) { return std::max(0, std::min(n, capacity)); }

}  // namespace ubo
