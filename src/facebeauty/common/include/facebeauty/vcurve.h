// Smooth curves through integer control points: a natural cubic spline with chord-length
// spacing, its tangents from ten Jacobi sweeps, sampled segment by segment.
#pragma once

#include <cstdint>

#include "facebeauty/vcommon.h"

// n control points (x, y), nOut samples (x, y) written; the last control point is never a sample.
// 0; 2 when n < 2 (nothing written); -2 when work memory fails.
int CurveByPointsF(void* mem, const int32_t* points, int64_t n, float* out, int64_t nOut);
// The same samples truncated toward zero. -2 when nOut < 1 or its buffer fails.
int CurveByPoints(void* mem, const int32_t* points, int64_t n, int32_t* out, int64_t nOut);
// A hook that does nothing.
int VNoop();
