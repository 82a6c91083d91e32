// Row kernels of the resizes: linear tables, row blends and the fixed-ratio kernels.
// Every vector kernel comes as a triplet: X_C (the reference whose arithmetic defines the
// result), X_NEON (any width; vector blocks, an overlapped last block, then scalar) and X,
// which picks one of the two by the CPU feature word. Strides count elements of the sample
// type unless a kernel says otherwise.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Linear tables and row blends

// Fills the three arrays of a linear table (pixel-centre alignment, 8-bit fraction) for D
// destination positions over a source of S samples.
void moxResizeFillLinerTable_C(uint16_t* fraction, uint16_t* first, uint16_t* second, int S, int D);
void moxResizeFillLinerTable_NEON(uint16_t* fraction, uint16_t* first, uint16_t* second, int S, int D);
void moxResizeFillLinerTable(uint16_t* fraction, uint16_t* first, uint16_t* second, int S, int D);

// 3·dstLen entries (fraction, first index, second index), from moxMallocEx; null on failure.
uint16_t* moxGetResizeLinerTableGeneric(void* memCtx, int srcLen, int dstLen);
// 16·dstLen entries: even first indices at 0, row areas at D and 2D, fraction at 3D, first
// index at 4D, second index at 5D; from moxMallocEx; null on failure.
uint16_t* moxGetResizeLinerTable(void* memCtx, int srcLen, int dstLen);

// (A·(256 − f) + B·f + 32768) >> 16.
void moxResizeBlendRowsU8_C(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f);
void moxResizeBlendRowsU8_NEON(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f);
void moxResizeBlendRowsU8(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f);
// (A·(256 − f) + B·f) >> 16, truncated.
void moxResizeBlendRowsU8Trunc_C(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f);
void moxResizeBlendRowsU8Trunc_NEON(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f);
void moxResizeBlendRowsU8Trunc(const uint16_t* a, const uint16_t* b, uint8_t* dst, int count, int f);
// (A·(256 − f) + B·f + 32768) >> 16 in 64 bits, saturated to 65535: no cell value can overflow.
void moxResizeBlendRowsU16_C(const uint32_t* a, const uint32_t* b, uint16_t* dst, int count, int f);
void moxResizeBlendRowsU16_NEON(const uint32_t* a, const uint32_t* b, uint16_t* dst, int count, int f);
void moxResizeBlendRowsU16(const uint32_t* a, const uint32_t* b, uint16_t* dst, int count, int f);
// x = A·(256 − f) + B·f, rounded at 16 bits with halves away from zero.
void moxResizeBlendRowsS16_C(const int32_t* a, const int32_t* b, int16_t* dst, int count, int f);
void moxResizeBlendRowsS16_NEON(const int32_t* a, const int32_t* b, int16_t* dst, int count, int f);
void moxResizeBlendRowsS16(const int32_t* a, const int32_t* b, int16_t* dst, int count, int f);

// out[i] = ((1 << shift) − weight[i])·src[first[i]] + weight[i]·src[second[i]].
void moxResizeLerpRow12(const uint8_t* src, uint32_t* out, int count, const uint16_t* first,
                        const uint16_t* second, const uint16_t* weight, int shift);
// (A·(4096 − w) + B·w) >> 24, truncated.
void moxResizeBlendRows12_C(const uint32_t* a, const uint32_t* b, uint8_t* dst, int count, int w);
void moxResizeBlendRows12_NEON(const uint32_t* a, const uint32_t* b, uint8_t* dst, int count, int w);
void moxResizeBlendRows12(const uint32_t* a, const uint32_t* b, uint8_t* dst, int count, int w);

// Horizontal interpolation of one 8-bit row into 16-bit cells:
// cell[x·ch + k] = (256 − f[x])·src[a[x]·ch + k] + f[x]·src[b[x]·ch + k]. Both index arrays are
// nondecreasing, as in every linear table; the vector form reads no byte past src[b[dstWidth−1]].
void moxResizeLerpRowU8_C(const uint8_t* src, uint16_t* cells, int dstWidth, int channels,
                          const uint16_t* first, const uint16_t* second, const uint16_t* fraction);
void moxResizeLerpRowU8_NEON(const uint8_t* src, uint16_t* cells, int dstWidth, int channels,
                             const uint16_t* first, const uint16_t* second, const uint16_t* fraction);
void moxResizeLerpRowU8(const uint8_t* src, uint16_t* cells, int dstWidth, int channels,
                        const uint16_t* first, const uint16_t* second, const uint16_t* fraction);

// out[x] = src[idx[x]] for x < n over a row of srcLen 16-bit samples; idx is nondecreasing.
void moxResizeGatherU16_C(const uint16_t* src, int srcLen, uint16_t* out, const uint16_t* idx, int n);
void moxResizeGatherU16_NEON(const uint16_t* src, int srcLen, uint16_t* out, const uint16_t* idx, int n);
void moxResizeGatherU16(const uint16_t* src, int srcLen, uint16_t* out, const uint16_t* idx, int n);

// ---------------------------------------------------------------------------------------------
// Exact 2:1 (rounded 2×2 means): rows destination rows of dstWidth pixels; src at row 2·r0.

void moxResizeDown2U8C1_C(const uint8_t* src, uint8_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2U8C1_NEON(const uint8_t* src, uint8_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2U8C1(const uint8_t* src, uint8_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2U16C1_C(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2U16C1_NEON(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2U16C1(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2S16C1_C(const int16_t* src, int16_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2S16C1_NEON(const int16_t* src, int16_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2S16C1(const int16_t* src, int16_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2U16C4_C(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2U16C4_NEON(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride, int dstStride);
void moxResizeDown2U16C4(const uint16_t* src, uint16_t* dst, int rows, int dstWidth, int srcStride, int dstStride);

// Exact 4:1 from the middle 2×2 of every 4×4 block; src at row 0, dst at row rowStart.
// U8C1 truncates, U16C4 rounds.
void moxResizeDown4U8C1_C(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int srcStride,
                          int dstStride, int rowStart, int rowEnd);
void moxResizeDown4U8C1_NEON(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int srcStride,
                             int dstStride, int rowStart, int rowEnd);
void moxResizeDown4U8C1(const uint8_t* src, uint8_t* dst, int srcWidth, int srcHeight, int srcStride,
                        int dstStride, int rowStart, int rowEnd);
void moxResizeDown4U16C4_C(const uint16_t* src, uint16_t* dst, int srcWidth, int srcStride, int dstStride,
                           int rowStart, int rowEnd);
void moxResizeDown4U16C4_NEON(const uint16_t* src, uint16_t* dst, int srcWidth, int srcStride, int dstStride,
                              int rowStart, int rowEnd);
void moxResizeDown4U16C4(const uint16_t* src, uint16_t* dst, int srcWidth, int srcStride, int dstStride,
                         int rowStart, int rowEnd);
// The same arithmetic as moxResizeDown4U8C1 for planes; chroma pairs for the UV form.
void moxResizeDown4MidGray_C(uint8_t* dst, const uint8_t* src, int srcWidth, int srcHeight, int srcStride,
                             int dstStride, int rowStart, int rowEnd);
void moxResizeDown4MidGray_NEON(uint8_t* dst, const uint8_t* src, int srcWidth, int srcHeight, int srcStride,
                                int dstStride, int rowStart, int rowEnd);
void moxResizeDown4MidGray(uint8_t* dst, const uint8_t* src, int srcWidth, int srcHeight, int srcStride,
                           int dstStride, int rowStart, int rowEnd);
void moxResizeDown4MidUV_C(uint8_t* dst, const uint8_t* src, int srcPairs, int srcHeight, int srcStride,
                           int dstStride, int rowStart, int rowEnd);
void moxResizeDown4MidUV_NEON(uint8_t* dst, const uint8_t* src, int srcPairs, int srcHeight, int srcStride,
                              int dstStride, int rowStart, int rowEnd);
void moxResizeDown4MidUV(uint8_t* dst, const uint8_t* src, int srcPairs, int srcHeight, int srcStride,
                         int dstStride, int rowStart, int rowEnd);

// ---------------------------------------------------------------------------------------------
// Exact 2x

// Destination rows 2(k+j)−1 and 2(k+j) from source rows k−1+j and k+j for j < count;
// src at source row k (k ≥ 1), dst at destination row 2k.
void moxResizeUp2U8C1Rows_C(const uint8_t* src, uint8_t* dst, int W, int count, int srcStride, int dstStride);
void moxResizeUp2U8C1Rows_NEON(const uint8_t* src, uint8_t* dst, int W, int count, int srcStride, int dstStride);
void moxResizeUp2U8C1Rows(const uint8_t* src, uint8_t* dst, int W, int count, int srcStride, int dstStride);
// Destination rows 2k and 2k+1; src at source row k, dst at destination row 2k.
void moxResizeUp2U16C1Row_C(const uint16_t* src, uint16_t* dst, int W, int srcStride, int dstStride, bool top,
                            bool bottom);
void moxResizeUp2U16C1Row_NEON(const uint16_t* src, uint16_t* dst, int W, int srcStride, int dstStride, bool top,
                               bool bottom);
void moxResizeUp2U16C4Row_C(const uint16_t* src, uint16_t* dst, int W, int srcStride, int dstStride, bool top,
                            bool bottom);
void moxResizeUp2U16C4Row_NEON(const uint16_t* src, uint16_t* dst, int W, int srcStride, int dstStride, bool top,
                               bool bottom);
// Band drivers: destination rows rowStart … rowEnd−1 (both even); src at source row rowStart/2.
void moxResizeUp2U16C1(const uint16_t* src, uint16_t* dst, int dstWidth, int dstHeight, int srcStride,
                       int dstStride, int rowStart, int rowEnd);
void moxResizeUp2U16C4(const uint16_t* src, uint16_t* dst, int dstWidth, int dstHeight, int srcStride,
                       int dstStride, int rowStart, int rowEnd);

// ---------------------------------------------------------------------------------------------
// Exact 4x

// Destination rows 4k+2 … 4k+5 (all columns) from source rows k and k+1; src and dst at row 0.
void moxResizeUp4U8C1RowPair_C(const uint8_t* src, uint8_t* dst, int k, int W, int srcStride, int dstStride,
                               int channels);
void moxResizeUp4U8C1RowPair_NEON(const uint8_t* src, uint8_t* dst, int k, int W, int srcStride, int dstStride,
                                  int channels);
void moxResizeUp4U8C1RowPair(const uint8_t* src, uint8_t* dst, int k, int W, int srcStride, int dstStride,
                             int channels);
// Destination rows 4k … 4k+3 from source rows k−1, k, k+1; nothing when W < 8.
void moxResizeUp4U16C1Row_C(const uint16_t* prev, const uint16_t* cur, const uint16_t* next, uint16_t* dst, int W,
                            int dstStride, bool top, bool bottom);
void moxResizeUp4U16C1Row_NEON(const uint16_t* prev, const uint16_t* cur, const uint16_t* next, uint16_t* dst,
                               int W, int dstStride, bool top, bool bottom);
void moxResizeUp4S16C1Row_C(const int16_t* prev, const int16_t* cur, const int16_t* next, int16_t* dst, int W,
                            int dstStride, bool top, bool bottom);
void moxResizeUp4S16C1Row_NEON(const int16_t* prev, const int16_t* cur, const int16_t* next, int16_t* dst, int W,
                               int dstStride, bool top, bool bottom);
// Band drivers: destination rows rowStart … rowEnd−1 (multiples of 4); src at row 0.
void moxResizeUp4U16C1(const uint16_t* src, uint16_t* dst, int dstWidth, int dstHeight, int srcStride,
                       int dstStride, int rowStart, int rowEnd);
void moxResizeUp4S16C1(const int16_t* src, int16_t* dst, int dstWidth, int dstHeight, int srcStride,
                       int dstStride, int rowStart, int rowEnd);

// ---------------------------------------------------------------------------------------------
// 8-bit planes and NV chroma (strides in bytes)

void moxResizeDown2Gray(uint8_t* dst, const uint8_t* src, int W, int srcRows, int srcStride, int dstStride);
// Two rounded levels: 2×2 quadrant means, then their rounded mean.
void moxResizeDown4Gray_C(uint8_t* dst, const uint8_t* src, int W, int srcRows, int srcStride, int dstStride);
void moxResizeDown4Gray_NEON(uint8_t* dst, const uint8_t* src, int W, int srcRows, int srcStride, int dstStride);
void moxResizeDown4Gray(uint8_t* dst, const uint8_t* src, int W, int srcRows, int srcStride, int dstStride);
void moxResizeDown2UV_C(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride, int dstStride);
void moxResizeDown2UV_NEON(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride,
                           int dstStride);
void moxResizeDown2UV(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride, int dstStride);
void moxResizeDown4UV_C(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride, int dstStride);
void moxResizeDown4UV_NEON(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride,
                           int dstStride);
void moxResizeDown4UV(uint8_t* dst, const uint8_t* src, int rowBytes, int srcRows, int srcStride, int dstStride);

// Band of n source rows from row a: dst at destination row 2a, src at source row a.
void moxResizeUp2Gray(uint8_t* dst, const uint8_t* src, int W, int n, int srcStride, int dstStride, bool top,
                      bool bottom);
// Band of n source rows from row a: src at source row a, dst at destination row 4a.
void moxResizeUp4Gray(const uint8_t* src, uint8_t* dst, int W, int n, int srcStride, int dstStride, int rows,
                      bool top, bool bottom);
// One source row k of a plane upscaled with exact weights (one rounding) in its middle rows.
void moxResizeUp2PlaneRows_C(uint8_t* dst, const uint8_t* src, int W, int srcStride, int dstStride, bool top,
                             bool bottom);
void moxResizeUp2PlaneRows_NEON(uint8_t* dst, const uint8_t* src, int W, int srcStride, int dstStride, bool top,
                                bool bottom);
void moxResizeUp2PlaneRows(uint8_t* dst, const uint8_t* src, int W, int srcStride, int dstStride, bool top,
                           bool bottom);
// Chroma 2x and 4x of a band of n source chroma rows (W pairs a row); 0, or 5 when scratch
// memory cannot be taken (the destination is then untouched).
int UpScale2UV_NEON_POS(void* memCtx, uint8_t* dst, const uint8_t* src, int W, int n, int srcStride,
                        int dstStride, bool top, bool bottom);
int moxResizeUp4UV(const uint8_t* src, uint8_t* dst, int W, int n, int srcStride, int dstStride, bool top,
                   bool bottom);

// Splits n interleaved pairs into two planes, and merges two planes into n pairs.
void moxSplitUVRow_C(const uint8_t* uv, uint8_t* u, uint8_t* v, int n);
void moxSplitUVRow_NEON(const uint8_t* uv, uint8_t* u, uint8_t* v, int n);
void moxSplitUVRow(const uint8_t* uv, uint8_t* u, uint8_t* v, int n);
void moxMergeUVRow_C(const uint8_t* u, const uint8_t* v, uint8_t* uv, int n);
void moxMergeUVRow_NEON(const uint8_t* u, const uint8_t* v, uint8_t* uv, int n);
void moxMergeUVRow(const uint8_t* u, const uint8_t* v, uint8_t* uv, int n);

// Horizontal 2x and 4x of one 8-bit row (edge samples repeated at both ends).
void moxResizeUp2RowU8(const uint8_t* s, uint8_t* out, int W);
void moxResizeUp4RowU8(const uint8_t* s, uint8_t* out, int W);
