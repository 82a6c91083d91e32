// Delaunay triangulation of small integer point sets (landmarks and frame corners).
#pragma once

#include <cstdint>

#include "facebeauty/vwarp.h"

// out->tris must be null on entry; it is allocated with VMemAlloc(mem, ...) and holds out->count
// triples of input indices, each with positive orientation (x right, y down).
// 0; 4 work points not allocated; -2 no triangle, output already set (left as it was), a triangle
// that could not be allocated, or the output allocation failed.
int VCreateTriDelaunay(void* mem, const int32_t* points, int64_t n, VTriList* out);
