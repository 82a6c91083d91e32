// Resizes of the image library: the front end by interpolation mode and format pair, the 4:2:0
// frame paths, the row-range resize of the guided filter and the exact 4:1 of NV frames.
// Rows are destination rows [rowStart, rowEnd); memCtx (may be null) goes to the allocation hooks.
#pragma once

#include <cstdint>

#include "vimage.h"

// Interpolation modes of moxResize.
enum moxResizeMode : uint32_t {
    kMoxResizeBilinear = 2,        // pixel-centre alignment, 8-bit weights
    kMoxResizeNearest = 3,         // nearest neighbour (Gray, GrayS16, GrayU16; NV frames bilinear)
    kMoxResizeBilinearCorner = 4,  // aligned on the first sample, 12-bit weights (Gray only)
};

// Call record of the two dispatchers.
struct moxResizeParam {
    const VImage* src;
    VImage* dst;
    uint32_t mode;
    uint32_t rowStart;
    uint32_t rowEnd;
    void* memCtx;
};

// Front end: checks both images and the row range (3), then dispatches.
int moxResize(const VImage* src, VImage* dst, uint32_t mode, int32_t rowStart, int32_t rowEnd, void* memCtx);
// Chooses the path by the format pair and the mode; 4 for pairs and modes without one.
int moxResizeDispatch(const moxResizeParam* param);
// Bilinear resize of destination rows; NV frames at exactly 4:1 take the middle-2×2 path.
int moxResizeBilinearRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx);
int moxResizeBilinear(const VImage* src, VImage* dst, void* memCtx);
// Nearest neighbour; the formats must match (3 without log otherwise).
int moxResizeNearestRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx);
int moxResizeNearest(const VImage* src, VImage* dst, void* memCtx);
// Nearest by the source format: Gray, NV12/NV21 (luma and chroma pairs), GrayS16, GrayU16, UV8.
int moxResizeNearestByFormat(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
// R8G8B8A8 into B8G8R8, 8-bit weights.
int moxResizeRGBA2BGR(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
// Gray aligned on the first sample, 12-bit weights, truncated.
int moxResizeGrayCornerAligned(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);

// 4:2:0 frames: NV12/NV21 (exact 4:1, 2:1, 2x, 4x by fixed kernels; else bilinear luma and
// nearest chroma) and P010/P016; the Gray entry of the mode-2 table. The NV paths write rows in
// groups (4 rows for 2x, 8 for 4x, pairs otherwise) from rowStart rounded down to a group, and
// refuse with 3 a range whose end is not on a group bound.
int moxResizeNVBilinear(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int moxResizeP010Bilinear(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int moxResizeGrayBilinear(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);

// Row-range resize of the guided filter (mode 2 only; the vertical step truncates).
int moxResizeBilinearBaseRows(const VImage* src, VImage* dst, uint32_t mode, int32_t rowStart, int32_t rowEnd);
int moxResizeDispatchV2(const moxResizeParam* param);
int moxResizeBilinearGrayBase(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int moxResizeBilinearNV21Base(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int moxCopySameSizeRows(VImage* dst, const VImage* src, int32_t rowStart, int32_t rowEnd);

// Exact 4:1 from the middle 2×2 of every block, truncated: Gray planes and UV8 chroma views.
int moxResizeBilinearV1Gray(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);
int moxResizeBilinearV1UV(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);

// The interleaved chroma plane of an NV12/NV21 (UV8) or P010/P016 (UV16) frame as one-plane
// record whose width counts pairs.
VImage moxResizeChromaView(const VImage* frame, uint32_t viewFormat);
