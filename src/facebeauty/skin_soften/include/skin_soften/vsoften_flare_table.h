// The flare table: 128 correction curves of an 8-bit channel, one per flare level, shared by the
// CPU flare step and the OpenCL flare kernel.
#pragma once

#include <cstdint>

constexpr int32_t kFlareValues = 256;  // channel values 0..255
constexpr int32_t kFlareLevels = 128;  // flare levels 0..127

// 256 x 128 f32, value-major: entry v * 128 + l is the corrected value of channel value v at level l
// (0..255 scale). Every curve is non-decreasing, starts at 0 and ends at 254.99998; higher levels push
// dark values down. Built once on first use; the same pointer on every call.
const float* tabCorr();
