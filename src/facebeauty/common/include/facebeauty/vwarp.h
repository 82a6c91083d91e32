// Triangle lists and the triangle-mesh warps that move image content from source points to
// destination points.
#pragma once

#include <cstdint>

#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "mox/mox_base.h"

// count triples of point indices; made by VCreateTriDelaunay through VMemAlloc, or built in.
struct VTriList {
    int32_t* tris;
    int64_t count;
};

// Result over the even-aligned bounding box of the destination points, in the source's format,
// filled with fill and warped. origin (optional) receives the box's top-left corner, and the
// destination points are then taken relative to it. The result belongs to the caller on every path.
int CreateWarpedImgByTriSeries(void* mem, moxThreadPool* pool, const int32_t* srcPts, const int32_t* dstPts,
                               int64_t pointCount, const int32_t* tris, int64_t triangleCount, const VImage* src,
                               uint8_t fill, VImage* result, int32_t* origin);
// The same for masks over the exact bounding box.
int CreateWarpedMaskByTriSeries(void* mem, moxThreadPool* pool, const int32_t* srcPts, const int32_t* dstPts,
                                int64_t pointCount, const int32_t* tris, int64_t triangleCount, const VMask* src,
                                uint8_t fill, VMask* result, int32_t* origin);
// Filters a private copy of the list (unmoved, flipped or degenerate triangles) and warps the rest,
// on four tasks of the pool when one is given.
int WarpInTriSeries(void* mem, moxThreadPool* pool, const int32_t* srcPts, const int32_t* dstPts, int64_t pointCount,
                    const int32_t* tris, int64_t triangleCount, const VImage* src, VImage* result, bool dropUnmoved,
                    bool dropFlipped);
int WarpInTriSeries_SingleThread(void* mem, const int32_t* srcPts, const int32_t* dstPts, const int32_t* tris,
                                 int64_t triangleCount, const VImage* src, VImage* result);
// Four tasks, each drawing the whole list over its own band of result rows (even bounds, balanced
// by destination area), so the result equals the single-thread pass byte for byte. Without a pool
// a 4-thread pool is made for the call. A failing triangle stops every task where the single-thread
// pass stops, and its status is returned.
int WarpInTriSeries_MultiThreads(void* mem, moxThreadPool* pool, const int32_t* srcPts, const int32_t* dstPts,
                                 int64_t pointCount, const int32_t* tris, int64_t triangleCount, const VImage* src,
                                 VImage* result);
// srcTri, dstTri: x0, y0, x1, y1, x2, y2. Formats 1, 2, 4, 9, 17, 18, 20 (source and result alike).
int WarpInTriangle(void* mem, const float* srcTri, const float* dstTri, const VImage* src, VImage* result);

// Row spans of one triangle: row y, columns xl..xr inclusive, the six barycentric coefficients
// and the source triangle.
void WarpSect_line(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri, const uint8_t* src,
                   int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t srcW, int32_t srcH, int32_t bpp);
void WarpSect_line_gray(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri,
                        const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t srcW,
                        int32_t srcH, int32_t bpp);
void WarpSect_line_gray_neon(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri,
                             const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t srcW,
                             int32_t srcH, int32_t bpp);
void WarpSect_line_4ch_neon(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri,
                            const uint8_t* src, int32_t srcStride, uint8_t* dst, int32_t dstStride, int32_t srcW,
                            int32_t srcH, int32_t bpp);
void WarpSect_line_nv_neon(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri,
                           const VImage* src, VImage* pimgRlt);
void WarpSect_line_nv(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri, const VImage* src,
                      VImage* pimgRlt);
void WarpSect_line_uv(int32_t y, int32_t xl, int32_t xr, const float* coef, const float* srcTri, const VImage* src,
                      VImage* pimgRlt);
