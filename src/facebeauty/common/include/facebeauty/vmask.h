// Mask records of the toolkit and the operations on them.
#pragma once

#include <cstdint>

#include "facebeauty/vcommon.h"

// 8-bit mask: pitch in bytes (width rounded up to 4), 128 spare bytes after the last row.
struct VMask {
    uint8_t* data;
    int32_t pitch;
    int32_t width;
    int32_t height;
};

// Signed 16-bit mask; pitch in elements (width rounded up to 4), no spare bytes.
struct VMaskS16 {
    int16_t* data;
    int32_t pitch;
    int32_t width;
    int32_t height;
};

// Float mask; pitch in elements (width rounded up to 4), no spare bytes.
struct VMaskF32 {
    float* data;
    int32_t pitch;
    int32_t width;
    int32_t height;
};

// Rectangle x0, y0 inclusive, x1, y1 exclusive.
struct VMaskRect {
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
};

// Creation refuses a record that already holds data (-2, the record left as it was).
int VMaskCreate(void* mem, VMask* mask, int32_t width, int32_t height);
int VMaskCreateS16(void* mem, VMaskS16* mask, int32_t width, int32_t height);
int VMaskCreateF32(void* mem, VMaskF32* mask, int32_t width, int32_t height);
int VMaskFree(void* mem, VMask* mask);
int VMaskFreeS16(void* mem, VMaskS16* mask);
int VMaskFreeF32(void* mem, VMaskF32* mask);

int VMaskCopy(const VMask* src, VMask* dst);
// acc = max(acc, part) with part's pixel (0, 0) at origin (x, y) of acc, clipped to acc.
// 0; -1 null record or data.
int VMaskMaxAt(VMask* acc, const VMask* part, const int32_t* origin);
// mask = min(mask, limit) pixel by pixel. 0; -1 null record or data; 2 sizes differ.
int VMaskMinWith(VMask* mask, const VMask* limit);
// The first bin, walking from bin 0 up (or from 255 down), at which rest minus the counts passed
// drops below 1; -1 when it never does.
int32_t VHistWalk(const uint32_t hist[256], int64_t rest, bool fromTop);
// View of the rectangle; all zero for a null record, rectangle or data. No bounds check.
VMask VMaskGetROI(const VMask* mask, const VMaskRect* rect);
// Source placed at (left, top) of dst, margins mirrored with the edge pixel repeated.
// margins: left, top, right, bottom.
int VMaskPadMirror(VMask* dst, const VMask* src, const int32_t* margins);
int VMaskDrawLine(VMask* mask, const int32_t* p0, const int32_t* p1, uint8_t value, int32_t halfWidth);
// 4-connected fill of the pixels equal to match in src, written into out. Returns the count.
int64_t VMaskFloodFill(void* mem, const VMask* src, VMask* out, int32_t seedX, int32_t seedY,
                       uint8_t match, uint8_t fill);
int VMaskSepFilter(void* mem, const VMask* src, VMask* dst, const float* kernel, int32_t n);

// Integral image of (width + 1) x (height + 1) sums with the given row stride.
int VMaskIntegral(const VMask* src, uint32_t* sums, int32_t stride);
// Modes: 0 nearest, 1 bilinear, 2 integer box reduction, 3 3x3 mean at the nearest sample.
int VMaskResize(void* mem, const VMask* src, VMask* dst, int32_t mode);

// Box smoothing of radius r (window shrinking at the borders); mode 0 or 1.
int VBlkSmooth(void* mem, const VMask* src, VMask* dst, int32_t r, int32_t mode);
int VBlkSmooth_opt(void* mem, const VMask* src, VMask* dst, int32_t r, int32_t mode);
// Box smoothing only where the guide (as wide as src or 4, 8, ... times narrower) is set.
// offset: ox (unused), oy (guide row offset).
int VBlkSmooth_neon_ext(void* mem, const VMask* src, const VMask* guide, const int32_t* offset,
                        VMask* dst, int32_t r);
