// The toolkit's own resizer (kept apart from the image library's resize by its namespace).
// Scratch memory comes from the image library's guarded heap.
#pragma once

#include <cstdint>

#include "vimage.h"

namespace fbtk {

enum ResizeStatus : int {
    RS_OK = 0,
    RS_ERR_PARAM = 3,
    RS_ERR_NOMEM = 5,
};

// Modes: 2 pixel-centre bilinear (8-bit fractions), 3 nearest, 4 corner-aligned bilinear with
// 12-bit fractions (Gray), 5 area; any other value behaves as 2.
enum ResizeMode : uint32_t {
    kResizeBilinear = 2,
    kResizeNearest = 3,
    kResizeCorner = 4,
    kResizeArea = 5,
};

struct moxResizeJob {
    const VImage* src;
    VImage* dst;
    uint32_t mode;
    uint32_t rowStart;  // first destination row
    uint32_t rowEnd;    // end destination row, exclusive
};

// Source first. Sides below 5 pixels are refused (3).
int moxResize_neon(const VImage* src, VImage* dst, uint32_t mode);
int moxResizeBilinear_neon(const moxResizeJob* job);
// NV21 to NV21 bilinear of any even size; no minimum size.
int moxResizeNV21_neon(const VImage* src, VImage* dst);
// Gray to Gray area resize; other pairs are left untouched (0).
int moxResizeArea_neon(const VImage* src, VImage* dst);

// Exact-ratio kernels on one 8-bit plane (w, h: source size). Each writes the whole destination.
void resizeDown2Plane(const uint8_t* src, int32_t srcPitch, int32_t w, int32_t h, uint8_t* dst, int32_t dstPitch);
void resizeDown4Plane(const uint8_t* src, int32_t srcPitch, int32_t w, int32_t h, uint8_t* dst, int32_t dstPitch);
void resizeUp2Plane(const uint8_t* src, int32_t srcPitch, int32_t w, int32_t h, uint8_t* dst, int32_t dstPitch);
// dstRows destination rows from the source's first row; edge rows only with their flags.
void resizeUp4Plane(const uint8_t* src, int32_t srcPitch, int32_t w, int32_t h, uint8_t* dst, int32_t dstPitch,
                    int32_t dstRows, bool top, bool bottom);
// Chroma forms on interleaved V, U planes; pairs and rows of the source chroma plane.
void resizeDown2Chroma(const uint8_t* src, int32_t srcPitch, int32_t pairs, int32_t rows, uint8_t* dst,
                       int32_t dstPitch);
void resizeDown4Chroma(const uint8_t* src, int32_t srcPitch, int32_t pairs, int32_t rows, uint8_t* dst,
                       int32_t dstPitch);
int resizeUp2Chroma(const uint8_t* src, int32_t srcPitch, int32_t pairs, int32_t rows, uint8_t* dst,
                    int32_t dstPitch);
int resizeUp4Chroma(const uint8_t* src, int32_t srcPitch, int32_t pairs, int32_t rows, uint8_t* dst,
                    int32_t dstPitch, int32_t dstRows, bool top, bool bottom);

}  // namespace fbtk
