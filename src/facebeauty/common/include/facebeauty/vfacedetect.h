// The template outline reader and the turned box around a point set (FaceOutlines itself is
// public: face_outlines.h).
#pragma once

#include <cstdint>

#include "face_outlines.h"
#include "facebeauty/vcommon.h"

// Fills points, pointsPerFace and faceCount (1) from {"Num": n, "Pts": [[x, y], ...]}.
// The points buffer comes from VMemAlloc(mem, ...); the caller frees it with VMemFree and the same
// handle. A record that already holds a points buffer is refused (-2) and keeps it.
// 0; -1 null text or record; 2 not JSON, "Num" or "Pts" missing or malformed (the zeroed buffer
// stays in the record); -2 count below 1, buffer already present or allocation failure.
int VLoadOutlinesFromJsonStr(void* mem, const char* text, FaceOutlines* outlines);

// Corners (four x, y pairs) of the box around the points, turned to the direction of the segment
// x0, y0 -> x1, y1 and widened by the margin fractions on each side.
int VGetRotRectByPts(void* mem, const int32_t* points, uint32_t count, const int32_t* segment, int32_t* corners,
                     float left, float right, float top, float bottom);

// The built-in 95-point template outline text in the 400 x 560 template frame (NUL-terminated).
const char* GetTemplOutlineJson();
