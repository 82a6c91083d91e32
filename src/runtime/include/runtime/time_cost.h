// Durations of the timecost logs.
#pragma once

#include <cstdint>

#include "kel/kel_utils.h"

namespace ubo {

// Milliseconds since start, a kel::TimeCounter::getUTime reading in microseconds.
inline float elapsedMs(int64_t start) { return static_cast<float>(kel::TimeCounter::getUTime() - start) / 1000.f; }

}  // namespace ubo
