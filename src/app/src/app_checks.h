// Checks of the values callers pass in records and parameters.
#pragma once

#include <cmath>
#include <cstdint>

#include "zamu_bilta.h"

namespace zbapp {

// Coordinates of face boxes and points: the frame and as far again outside it as any caller needs;
// the box and crop arithmetic of the later steps stays inside 32 bits.
inline bool coordOk(int32_t v) { return v >= -kBiltaMaxCoord && v <= kBiltaMaxCoord; }
inline bool finite(float v) { return std::isfinite(v); }

}  // namespace zbapp
