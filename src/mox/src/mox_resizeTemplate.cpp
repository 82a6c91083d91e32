// Generic bilinear resize, its exact-ratio steps, the nearest-neighbour resize and the linear
// tables they share. Written once over the sample type and instantiated per type.
#define MOX_LOG_SRC "src/moxBase/mox_resizeTemplate"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox/mox_resize_kernels.h"
#include "mox/mox_resize_template.h"

// ---------------------------------------------------------------------------------------------
// Linear tables

uint16_t* moxGetResizeLinerTableGeneric(void* memCtx, int srcLen, int dstLen) {
    // Six bytes per column hold three consecutive uint16_t arrays of dstLen entries. As the
    // context setup reads them, these are the fractions, then the first indices, then the second
    // indices. The caller owns the single block and releases it with moxFreeEx.
    auto* table = static_cast<uint16_t*>(moxMallocEx(memCtx, 6 * dstLen, 0, 0, "moxGetResizeLinerTableGeneric", 5));
    // A failed allocation and an empty destination take the same exit, so a non-null result for
    // dstLen below 1 holds no filled entries.
    if (table == nullptr || dstLen < 1) return table;
    moxResizeFillLinerTable(table, table + dstLen, table + 2 * dstLen, srcLen, dstLen);
    return table;
}

uint16_t* moxGetResizeLinerTable(void* memCtx, int srcLen, int dstLen) {
    // The block holds 16 slots of uint16_t per column. The shared fill writes slots 3D to 6D and
    // the loop below writes the first D/2; nothing else is initialised here, so a reader must not
    // rely on the other slots.
    auto* table = static_cast<uint16_t*>(
        moxMallocEx(memCtx, 32 * dstLen, 0, 0, "zamuCV_3_1_30_moxGetResizeLinerTable", 1232));
    if (table == nullptr || dstLen < 1) return table;
    const int D = dstLen;
    moxResizeFillLinerTable(table + 3 * D, table + 4 * D, table + 5 * D, srcLen, D);
    // Entry j is the first index of destination column 2j with its low bit cleared, so an index of
    // 7 is stored as 6. This halved table must be built after the fill, since it reads the first
    // indices at 4D.
    for (int j = 0; j < D / 2; ++j) table[j] = (uint16_t)(table[4 * D + 2 * j] & ~1u);
    return table;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Sample types: the cell of the row buffers, the sum type of the block means, the stride shift.

template <typename T>
struct SampleTraits;
// A Cell holds a sample scaled by 256, and the largest value here is 255 * 256 = 65280, which
// still fits uint16_t.
template <>
struct SampleTraits<uint8_t> {
    using Cell = uint16_t;
    using Sum = int32_t;
    static constexpr int kShift = 0;
};
// The Cell must be signed and wider than 16 bits, because -32768 * 256 = -8388608.
template <>
struct SampleTraits<int16_t> {
    using Cell = int32_t;
    using Sum = int32_t;
    static constexpr int kShift = 1;
};
template <>
struct SampleTraits<uint16_t> {
    using Cell = uint32_t;
    using Sum = uint32_t;
    static constexpr int kShift = 1;
};
// A sample times 256 no longer fits 32 bits, so both the row cells and the block sums are 64 bits
// wide.
template <>
struct SampleTraits<int32_t> {
    using Cell = int64_t;
    using Sum = int64_t;
    static constexpr int kShift = 2;
};
template <>
struct SampleTraits<uint32_t> {
    using Cell = uint64_t;
    using Sum = uint64_t;
    // kShift is the base-2 logarithm of the sample size. It turns a stride in bytes into one in
    // samples, so it has to match sizeof(T) in each specialisation.
    static constexpr int kShift = 2;
};

template <typename T>
inline T* rowPtr(T* base, int row, int stride) {
    // The stride counts samples, not bytes. Widening it first keeps the product out of int range
    // trouble on large planes, and being signed it lets the 2x step address row -1.
    return base + row * (ptrdiff_t)stride;
}

// avg(x, y) = (x + y + 1) >> 1 in the wide type (floor for signed samples).
template <typename T>
inline T avgT(T x, T y) {
    using S = typename SampleTraits<T>::Sum;
    // The sum is formed in the wide type so it cannot overflow T. Halves round upwards: 1 and 2
    // give 2, while -1 and -2 give -1.
    return (T)(((S)x + (S)y + 1) >> 1);
}

// ---------------------------------------------------------------------------------------------
// Context of one generic bilinear attempt

template <typename T>
struct moxResizeBilinearGenericCtx {
    using Cell = typename SampleTraits<T>::Cell;
    // The three column arrays point into xTable and must not be freed on their own. Indices count
    // pixels, so users multiply them by the channel count, and fractions are in 1/256 steps.
    uint16_t* firstIdx;
    uint16_t* secondIdx;
    uint16_t* fraction;
    // Source row numbers whose horizontally scaled samples currently sit in upper and lower. They
    // must be updated together with those buffers, or a later row would blend stale data.
    uint16_t cachedUpper;
    uint16_t cachedLower;
    // Roles rather than owners: these two point at buf0 and buf1 and trade places as the source
    // rows advance, while buf0 and buf1 keep the addresses to free.
    Cell* upper;
    Cell* lower;
    Cell* buf0;
    Cell* buf1;
    // Both strides are stored in samples, already converted from the byte strides of the images.
    int32_t srcWidth, srcHeight, srcStride;
    int32_t dstWidth, dstHeight, dstStride;
    uint16_t* xTable;
    void* memCtx;
    // Source rows per destination row, for example 0.5 when the height doubles.
    float scaleY;
    uint32_t srcFormat;
    uint32_t channels;
};

// Works on a partly built context, because setup zeroes the structure first and each pointer is
// tested here. That makes it the single exit for setup failures as well as for normal completion.
template <typename T>
void moxResizeBilinearGenericDeinit(moxResizeBilinearGenericCtx<T>* ctx) {
    if (ctx->xTable != nullptr) {
        moxFreeEx(ctx->memCtx, ctx->xTable);
        ctx->xTable = nullptr;
    }
    if (ctx->buf0 != nullptr) {
        moxFreeEx(ctx->memCtx, ctx->buf0);
        ctx->buf0 = nullptr;
    }
    if (ctx->buf1 != nullptr) {
        moxFreeEx(ctx->memCtx, ctx->buf1);
        ctx->buf1 = nullptr;
    }
    // The context goes last, since memCtx and the buffer pointers are read out of it.
    moxFreeEx(ctx->memCtx, ctx);
}

template <typename T>
moxResizeBilinearGenericCtx<T>* moxResizeBilinearGenericInit(void* memCtx, int srcWidth, int srcHeight,
                                                             int srcStrideBytes, int dstWidth, int dstHeight,
                                                             int dstStrideBytes, uint32_t srcFormat, int channels,
                                                             int attempt) {
    (void)attempt;
    using Ctx = moxResizeBilinearGenericCtx<T>;
    using Cell = typename Ctx::Cell;
    auto* ctx = static_cast<Ctx*>(moxMallocEx(memCtx, (int32_t)sizeof(Ctx), 0, 0, "moxResizeBilinearGenericInit", 1473));
    if (ctx == nullptr) return nullptr;
    // Clearing the block before anything else can fail is what lets the cleanup tell allocated
    // members from missing ones.
    std::memset(static_cast<void*>(ctx), 0, sizeof(Ctx));
    ctx->srcWidth = srcWidth;
    ctx->srcHeight = srcHeight;
    // A stride of 128 bytes becomes 64 for 16-bit samples and 32 for 32-bit ones.
    ctx->srcStride = srcStrideBytes >> SampleTraits<T>::kShift;
    ctx->dstWidth = dstWidth;
    ctx->dstHeight = dstHeight;
    ctx->dstStride = dstStrideBytes >> SampleTraits<T>::kShift;
    ctx->memCtx = memCtx;
    ctx->scaleY = (float)srcHeight / (float)dstHeight;
    ctx->srcFormat = srcFormat;
    ctx->channels = (uint32_t)channels;
    // 0xFFFF marks both buffers as empty, so the first destination row computes its two source
    // rows instead of reusing uninitialised memory.
    ctx->cachedUpper = 0xFFFF;
    ctx->cachedLower = 0xFFFF;
    ctx->xTable = moxGetResizeLinerTableGeneric(memCtx, srcWidth, dstWidth);
    if (ctx->xTable == nullptr) {
        MOX_LOG_PTR(nullptr);
        moxResizeBilinearGenericDeinit(ctx);
        return nullptr;
    }
    // These offsets must follow the order in which moxGetResizeLinerTableGeneric lays out its
    // arrays.
    ctx->fraction = ctx->xTable;
    ctx->firstIdx = ctx->xTable + dstWidth;
    ctx->secondIdx = ctx->xTable + 2 * dstWidth;
    // One scaled row of interleaved cells. A destination 100 pixels wide with 3 channels of 8 bits
    // needs 100 * 3 * 2 = 600 bytes.
    const int32_t bytes = (int32_t)(dstWidth * channels * (int)sizeof(Cell));
    ctx->buf0 = static_cast<Cell*>(moxMallocEx(memCtx, bytes, 0, 0, "moxResizeBilinearGenericInit", 1528));
    ctx->buf1 = static_cast<Cell*>(moxMallocEx(memCtx, bytes, 0, 0, "moxResizeBilinearGenericInit", 1529));
    // Both allocations are tried before the test, and the cleanup frees whichever one succeeded,
    // along with the table.
    if (ctx->buf0 == nullptr || ctx->buf1 == nullptr) {
        MOX_LOG_PTR(nullptr);
        moxResizeBilinearGenericDeinit(ctx);
        return nullptr;
    }
    ctx->upper = ctx->buf0;
    ctx->lower = ctx->buf1;
    return ctx;
}

// ---------------------------------------------------------------------------------------------
// General path: horizontal lerp and vertical blend

template <typename T>
void lerpRow(const moxResizeBilinearGenericCtx<T>* ctx, const T* R, typename SampleTraits<T>::Cell* out) {
    using Cell = typename SampleTraits<T>::Cell;
    const int ch = (int)ctx->channels;
    if constexpr (std::is_same<T, uint8_t>::value) {
        // The 8-bit case is handed to a kernel with the same inputs as the loop below: source row,
        // cell row, both index arrays and the fractions.
        moxResizeLerpRowU8(R, out, ctx->dstWidth, ch, ctx->firstIdx, ctx->secondIdx, ctx->fraction);
    } else {
        for (int x = 0; x < ctx->dstWidth; ++x) {
            const Cell w = (Cell)ctx->fraction[x];
            const T* pa = R + ctx->firstIdx[x] * ch;
            const T* pb = R + ctx->secondIdx[x] * ch;
            Cell* c = out + x * ch;
            // The weights add up to 256 and nothing is rounded yet, so the cell is the
            // interpolated sample times 256. With w = 64 and samples 10 and 20 it is 192 * 10 + 64
            // * 20 = 3200, which is 12.5 * 256. Rounding is left to the vertical blend.
            for (int k = 0; k < ch; ++k) c[k] = (Cell)((Cell)256 - w) * (Cell)pa[k] + w * (Cell)pb[k];
        }
    }
}

// ((B − A)·f + A·256 + 32768) >> 16 in 64 bits: the vertical step of the 32-bit instances.
template <typename T>
void blendRows32(const typename SampleTraits<T>::Cell* a, const typename SampleTraits<T>::Cell* b, T* dst,
                 int count, int f) {
    using Cell = typename SampleTraits<T>::Cell;
    for (int i = 0; i < count; ++i) {
        // Cells 2560 and 5120 (samples 10 and 20) with f = 128 give 327680 + 655360 + 32768 =
        // 1015808, and the shift yields 15. In the unsigned instance b - a may wrap, but the wrap
        // cancels because the full sum is not negative.
        const Cell x = (b[i] - a[i]) * (Cell)f + a[i] * (Cell)256 + (Cell)32768;
        dst[i] = (T)(x >> 16);
    }
}

// Common signature of the blends: upper cells, lower cells, destination samples, number of samples
// in the row, and the vertical fraction.
template <typename T>
using BlendFn = void (*)(const typename SampleTraits<T>::Cell*, const typename SampleTraits<T>::Cell*, T*, int, int);

// The choice is made at compile time from the sample type. The 8-bit and 16-bit types use kernels,
// and both 32-bit types use the 64-bit loop above.
template <typename T>
BlendFn<T> pickBlend() {
    if constexpr (std::is_same<T, uint8_t>::value) {
        return moxResizeBlendRowsU8;
    } else if constexpr (std::is_same<T, int16_t>::value) {
        return moxResizeBlendRowsS16;
    } else if constexpr (std::is_same<T, uint16_t>::value) {
        return moxResizeBlendRowsU16;
    } else {
        return blendRows32<T>;
    }
}

// Here src is the start of the plane and is indexed by absolute source row, whereas dstRowStart
// already points at destination row rowStart. Rows are visited upwards, so the lower source row of
// one step often becomes the upper row of a later one.
template <typename T>
void generalPath(moxResizeBilinearGenericCtx<T>* ctx, const T* src, T* dstRowStart, int rowStart, int rowEnd) {
    const BlendFn<T> blend = pickBlend<T>();
    // The blend treats the row as a flat run of samples, so channels need no separate handling
    // there.
    const int count = ctx->dstWidth * (int)ctx->channels;
    const float last = (float)(ctx->srcHeight - 1);
    for (int y = rowStart; y < rowEnd; ++y) {
        // Pixel centres are mapped onto each other. Going from 4 rows to 8, row 1 gives c = 0.75
        // and p = 0.25, hence u = 0, l = 1 and f = 64.
        const float c = ctx->scaleY * ((float)y + 0.5f);
        const float p = c - 0.5f;
        // Both rows are clamped to the plane. Row 0 of a 4 to 8 resize has p = -0.25, so u and l
        // are both 0; f is then 64, but blending a row with itself makes the fraction irrelevant.
        const int u = (int)std::min(std::max(p, 0.0f), last);
        const int l = (int)std::min(std::max(c + 0.5f, 0.0f), last);
        const int f = (int)std::fabs((p - (float)u) * 256.0f);
        if (u == ctx->cachedUpper && l == ctx->cachedLower) {
            // both rows held
        } else if (u == ctx->cachedLower) {
            // The swap has to come before the interpolation, which writes into ctx->lower. In the
            // other order the row about to be reused as upper would be overwritten.
            std::swap(ctx->upper, ctx->lower);
            lerpRow(ctx, rowPtr(src, l, ctx->srcStride), ctx->lower);
        } else {
            lerpRow(ctx, rowPtr(src, u, ctx->srcStride), ctx->upper);
            lerpRow(ctx, rowPtr(src, l, ctx->srcStride), ctx->lower);
        }
        // The destination is addressed relative to the band, so rowStart lands on the first row of
        // dstRowStart.
        blend(ctx->upper, ctx->lower, rowPtr(dstRowStart, y - rowStart, ctx->dstStride), count, f);
        ctx->cachedUpper = (uint16_t)u;
        ctx->cachedLower = (uint16_t)l;
    }
}

// ---------------------------------------------------------------------------------------------
// Exact 2:1 and 4:1

constexpr int kDecline = MOX_ERR_UNSUPPORTED;

// Takes dst before src, unlike the other exact-ratio steps. Both pointers are already at the band,
// and W and srcRows are source sizes. A decline is returned before anything is written, so the
// caller can still run the general path.
template <typename T>
int moxResizeGenericDown2(T* dst, const T* src, int W, int srcRows, int srcStride, int dstStride, int channels) {
    const int dstWidth = W >> 1;
    const int dstRows = srcRows >> 1;
    if constexpr (std::is_same<T, uint8_t>::value) {
        if (channels != 1) return kDecline;
        moxResizeDown2U8C1(src, dst, dstRows, dstWidth, srcStride, dstStride);
        return 0;
    } else if constexpr (std::is_same<T, uint16_t>::value) {
        if (channels == 1) {
            moxResizeDown2U16C1(src, dst, dstRows, dstWidth, srcStride, dstStride);
            return 0;
        }
        if (channels == 4) {
            moxResizeDown2U16C4(src, dst, dstRows, dstWidth, srcStride, dstStride);
            return 0;
        }
        // Three-channel 16-bit data has no kernel here and goes to the general path.
        return kDecline;
    } else if constexpr (std::is_same<T, int16_t>::value) {
        if (channels != 1) return kDecline;
        moxResizeDown2S16C1(src, dst, dstRows, dstWidth, srcStride, dstStride);
        return 0;
    } else {
        using S = typename SampleTraits<T>::Sum;
        if (srcRows < 2) return 0;
        for (int r = 0; r < dstRows; ++r) {
            const T* s0 = rowPtr(src, 2 * r, srcStride);
            const T* s1 = s0 + srcStride;
            T* d = rowPtr(dst, r, dstStride);
            for (int x = 0; x < dstWidth; ++x) {
                for (int k = 0; k < channels; ++k) {
                    // Offsets of one channel in the left and right source pixels of the pair that
                    // forms column x.
                    const int a = 2 * x * channels + k, b = (2 * x + 1) * channels + k;
                    // Mean of a 2x2 block, with halves rounded up through the + 2: samples 1, 2, 3
                    // and 4 give 12 >> 2 = 3. The sum is 64 bits wide, so four large samples
                    // cannot overflow.
                    d[x * channels + k] = (T)(((S)s0[a] + (S)s0[b] + (S)s1[a] + (S)s1[b] + 2) >> 2);
                }
            }
        }
        return 0;
    }
}

// src is the start of the plane and dst is already at destination row rowStart, so source rows are
// computed from the absolute r and destination rows from r - rowStart. This differs from the 2:1
// step, which expects both at the band.
template <typename T>
int moxResizeGenericDown4(const T* src, T* dst, int W, int H, int srcStride, int dstStride, int rowStart,
                          int rowEnd, int channels) {
    using S = typename SampleTraits<T>::Sum;
    if constexpr (std::is_same<T, uint8_t>::value) {
        if (channels != 1) return kDecline;
        moxResizeDown4U8C1(src, dst, W, H, srcStride, dstStride, rowStart, rowEnd);
        return 0;
    } else if constexpr (sizeof(T) == 2) {
        // This branch is compiled for int16_t too, which is why the casts are needed, but the type
        // test keeps signed data from entering it.
        if (std::is_same<T, uint16_t>::value && channels == 4) {
            moxResizeDown4U16C4(reinterpret_cast<const uint16_t*>(src), reinterpret_cast<uint16_t*>(dst), W, srcStride,
                                dstStride, rowStart, rowEnd);
            return 0;
        }
        if (channels != 1) return kDecline;
        for (int r = rowStart; r < rowEnd; ++r) {
            // Only the middle 2x2 of each 4x4 block is averaged. Destination row 1 reads source
            // rows 5 and 6, and column 1 reads source columns 5 and 6.
            const T* sa = rowPtr(src, 4 * r + 1, srcStride);
            const T* sb = sa + srcStride;
            T* d = rowPtr(dst, r - rowStart, dstStride);
            for (int x = 0; x < W / 4; ++x) {
                d[x] = (T)(((S)sa[4 * x + 1] + (S)sa[4 * x + 2] + (S)sb[4 * x + 1] + (S)sb[4 * x + 2] + 2) >> 2);
            }
        }
        return 0;
    } else {
        if (W < 4) return 0;
        for (int r = rowStart; r < rowEnd; ++r) {
            const T* sa = rowPtr(src, 4 * r + 1, srcStride);
            // At the exact ratio the last block needs row H - 2 at most, so the clamps here and on
            // x2 leave regular input unchanged.
            const T* sb = rowPtr(src, std::min(4 * r + 2, H - 1), srcStride);
            T* d = rowPtr(dst, r - rowStart, dstStride);
            for (int x = 0; x < W / 4; ++x) {
                const int x1 = 4 * x + 1, x2 = std::min(4 * x + 2, W - 1);
                for (int k = 0; k < channels; ++k) {
                    const S s = (S)sa[x1 * channels + k] + (S)sa[x2 * channels + k] + (S)sb[x1 * channels + k] +
                                (S)sb[x2 * channels + k];
                    // The 32-bit mean has no rounding term, unlike the 16-bit loop above: a sum of
                    // 7 gives 7 >> 2 = 1 here and (7 + 2) >> 2 = 2 there.
                    d[x * channels + k] = (T)(s >> 2);
                }
            }
        }
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Exact 2x

template <typename T>
void moxResizeGenericUp2EdgeRow(const T* s, T* out, int W, int channels) {
    // Doubles one row horizontally with no vertical blend. The outer two columns are copies, and
    // each inner gap gets points at about one and three quarters, made from nested averages.
    // Samples 0 and 8 have the mean 4 and produce 0, 2, 6, 8.
    for (int k = 0; k < channels; ++k) {
        out[k] = s[k];
        for (int i = 0; i + 1 < W; ++i) {
            const T a = s[i * channels + k], b = s[(i + 1) * channels + k];
            const T m = avgT(a, b);
            out[(2 * i + 1) * channels + k] = avgT(a, m);
            out[(2 * i + 2) * channels + k] = avgT(m, b);
        }
        out[(2 * W - 1) * channels + k] = s[(W - 1) * channels + k];
    }
}

// Destination rows 2(k+j)−1 and 2(k+j) from source rows k−1+j and k+j; src at row k, dst at row 2k.
template <typename T>
int moxResizeGenericUp2Rows(const T* src, T* dst, int W, int count, int srcStride, int dstStride, int channels) {
    for (int j = 0; j < count; ++j) {
        // For j = 0 this reads the row before src, and dA is the row before dst. The caller must
        // therefore position both pointers past the first row of their planes.
        const T* A = rowPtr(src, j - 1, srcStride);
        const T* B = A + srcStride;
        T* dB = rowPtr(dst, 2 * j, dstStride);
        T* dA = dB - dstStride;
        for (int k = 0; k < channels; ++k) {
            // The outermost columns take A and B unchanged, without a vertical blend.
            dA[k] = A[k];
            dB[k] = B[k];
            dA[(2 * W - 1) * channels + k] = A[(W - 1) * channels + k];
            dB[(2 * W - 1) * channels + k] = B[(W - 1) * channels + k];
            for (int i = 0; i + 1 < W; ++i) {
                const int c0 = i * channels + k, c1 = c0 + channels;
                const T ma = avgT(A[c0], A[c1]), mb = avgT(B[c0], B[c1]);
                // First the horizontal quarter points of both rows, then the same 3:1 nesting
                // vertically. With A = 0, 8 and B = 16, 24 the near and far points are 2, 6 and
                // 18, 22; row dA becomes 6, 10 and row dB becomes 14, 18.
                const T na = avgT(A[c0], ma), fa = avgT(ma, A[c1]);
                const T nb = avgT(B[c0], mb), fb = avgT(mb, B[c1]);
                dA[(2 * i + 1) * channels + k] = avgT(na, avgT(na, nb));
                dA[(2 * i + 2) * channels + k] = avgT(fa, avgT(fa, fb));
                dB[(2 * i + 1) * channels + k] = avgT(nb, avgT(nb, na));
                dB[(2 * i + 2) * channels + k] = avgT(fb, avgT(fb, fa));
            }
        }
    }
    return 0;
}

// The own 2x step: src at source row rowStart/2, dst at destination row rowStart; H source rows.
template <typename T>
int moxResizeGenericUp2(const T* src, T* dst, int W, int H, int n, int srcStride, int dstStride, bool top,
                        bool bottom, int rowStart, int channels) {
    // No 16-bit type is handled here. The run function sends certain uint16_t formats to kernels
    // beforehand, and the rest use the general path.
    if constexpr (sizeof(T) == 2) {
        return kDecline;
    } else {
        if (std::is_same<T, uint8_t>::value && channels != 1) return kDecline;
        // At the top of the image, source row 0 yields destination row 0 by itself, so the paired
        // rows start one source row later. Without top, the first pair also writes the destination
        // row just above the band.
        const int t = top ? 1 : 0;
        if (top) moxResizeGenericUp2EdgeRow(src, dst, W, channels);
        if (n - t > 0) {
            const T* s = rowPtr(src, t, srcStride);
            T* d = rowPtr(dst, 2 * t, dstStride);
            if constexpr (std::is_same<T, uint8_t>::value) {
                // The generic pair loop leaves a band's last row to the next band or to the bottom
                // step. For 8 destination rows split at 4, the first band writes rows 0 to 2, the
                // second writes 3 to 6, and the bottom step writes 7.
                moxResizeUp2U8C1Rows(s, d, W, n - t, srcStride, dstStride);
            } else {
                moxResizeGenericUp2Rows(s, d, W, n - t, srcStride, dstStride, channels);
            }
        }
        if (bottom) {
            // H counts the whole image while src and dst sit at the band, so the band offset is
            // subtracted to reach the last source and destination rows.
            moxResizeGenericUp2EdgeRow(rowPtr(src, H - 1 - rowStart / 2, srcStride),
                                       rowPtr(dst, 2 * H - 1 - rowStart, dstStride), W, channels);
        }
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Exact 4x

// Two border columns of one destination row (relative to the positioned destination).
template <typename T>
void moxResizeGenericUp4EdgeColumns(const T* src, T* dst, int row, int factor, int srcStride, int dstStride,
                                    bool twoRows, int channels) {
    (void)factor;
    using S = typename SampleTraits<T>::Sum;
    // The first two destination rows have no source row above them, hence the offset of 2 and the
    // requirement that row is at least 2. Row 7 gives t = 5, so k = 1 and phase j = 1.
    const int t = row - 2;
    const int k = t / 4;
    const int j = t & 3;
    T* d = rowPtr(dst, row, dstStride);
    for (int c = 0; c < channels; ++c) {
        const T a = rowPtr(src, k, srcStride)[c];
        T v = a;
        if (twoRows) {
            const T b = rowPtr(src, k + 1, srcStride)[c];
            // The weights run 7:1, 5:3, 3:5 and 1:7 over the four phases, and the 4 rounds the
            // division by 8. Samples 0 and 8 give 1, 3, 5 and 7.
            v = (T)(((S)4 + (S)(7 - 2 * j) * (S)a + (S)(2 * j + 1) * (S)b) / (S)8);
        }
        // Both border columns lie outside the outermost source pixel centre, so there is nothing
        // to interpolate horizontally and they get the same value.
        d[c] = v;
        d[channels + c] = v;
    }
}

// Horizontal 4x of source row s into two destination rows.
template <typename T>
void moxResizeGenericUp4EdgeRows(const T* s, T* dst, int W, int dstStride, int channels) {
    using S = typename SampleTraits<T>::Sum;
    // Both destination rows receive identical content, since they lie beyond the first or last
    // source row centre. Per row, two copied columns at each end enclose 4 * (W - 1) interpolated
    // ones; W = 8 gives 2 + 28 + 2 = 32.
    for (int r = 0; r < 2; ++r) {
        T* d = rowPtr(dst, r, dstStride);
        for (int c = 0; c < channels; ++c) {
            d[c] = d[channels + c] = s[c];
            for (int i = 0; i + 1 < W; ++i) {
                for (int j = 0; j < 4; ++j) {
                    const S v = ((S)4 + (S)(7 - 2 * j) * (S)s[i * channels + c] +
                                 (S)(2 * j + 1) * (S)s[(i + 1) * channels + c]) >> 3;
                    d[(4 * i + 2 + j) * channels + c] = (T)v;
                }
            }
            d[(4 * W - 2) * channels + c] = d[(4 * W - 1) * channels + c] = s[(W - 1) * channels + c];
        }
    }
}

// Destination rows 4k+2 … 4k+5 of the 32-bit instances; src and dst positioned at the band.
template <typename T>
int moxResizeGenericUp4RowPair(const T* src, T* dst, int k, int W, int srcStride, int dstStride, int channels) {
    using S = typename SampleTraits<T>::Sum;
    // Weight of the nearer-indexed sample in eighths for each phase; its partner receives 8 - w.
    static const int w[4] = {7, 5, 3, 1};
    for (int j = 0; j < 4; ++j) {
        const int row = 4 * k + 2 + j;
        moxResizeGenericUp4EdgeColumns(src, dst, row, 4, srcStride, dstStride, true, channels);
        // The right border reuses the same routine by shifting src to the last source pixel and
        // dst to the second to last destination pixel.
        moxResizeGenericUp4EdgeColumns(src + (W - 1) * channels, dst + (4 * W - 2) * channels, row, 4, srcStride,
                                       dstStride, true, channels);
    }
    const T* A = rowPtr(src, k, srcStride);
    const T* B = A + srcStride;
    for (int i = 0; i + 1 < W; ++i) {
        for (int c = 0; c < channels; ++c) {
            const S a0 = A[i * channels + c], a1 = A[(i + 1) * channels + c];
            const S b0 = B[i * channels + c], b1 = B[(i + 1) * channels + c];
            for (int t = 0; t < 4; ++t) {
                // Interpolates horizontally first and vertically second, rounding after each
                // stage, so merging the stages would change results. With a = 0, 8 and b = 16, 24,
                // phase t = 0 gives ha = 1 and hb = 140 / 8 = 17; row j = 0 is then (7 + 17 + 4) /
                // 8 = 3.
                const S ha = ((S)w[t] * a0 + (S)(8 - w[t]) * a1 + 4) / 8;
                const S hb = ((S)w[t] * b0 + (S)(8 - w[t]) * b1 + 4) / 8;
                for (int j = 0; j < 4; ++j) {
                    const S v = ((S)w[j] * ha + (S)(8 - w[j]) * hb + 4) / 8;
                    rowPtr(dst, 4 * k + 2 + j, dstStride)[(4 * i + 2 + t) * channels + c] = (T)v;
                }
            }
        }
    }
    return 0;
}

// The own 4x step: src at source row rowStart/4, dst at destination row rowStart.
template <typename T>
int moxResizeGenericUp4(const T* src, T* dst, int W, int n, int srcStride, int dstStride, int first, int rows,
                        bool top, bool bottom, int channels) {
    (void)n;
    if constexpr (sizeof(T) == 2) {
        return kDecline;
    } else {
        if (std::is_same<T, uint8_t>::value && channels != 1) return kDecline;
        // Fills destination rows 0 and 1, which no row pair covers.
        if (top) moxResizeGenericUp4EdgeRows(src, dst, W, dstStride, channels);
        // Each k blends source rows k and k + 1, so the bottom band has one pair fewer. Other
        // bands read one source row past their own and write two destination rows into the next
        // band, which in turn leaves those two to them. For 16 rows split at 8, the first band
        // writes 0 to 9 and the second 10 to 15.
        const int g = rows / 4 - (bottom ? 1 : 0);
        for (int k = first / 4; k < g; ++k) {
            if constexpr (std::is_same<T, uint8_t>::value) {
                moxResizeUp4U8C1RowPair(src, dst, k, W, srcStride, dstStride, channels);
            } else {
                moxResizeGenericUp4RowPair(src, dst, k, W, srcStride, dstStride, channels);
            }
        }
        // An empty last band has rows = 0 and g = -1, and the test keeps it from addressing rows
        // before the band.
        if (bottom && g >= 0) {
            moxResizeGenericUp4EdgeRows(rowPtr(src, g, srcStride), rowPtr(dst, 4 * g + 2, dstStride), W, dstStride,
                                        channels);
        }
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Run and the instance entry

bool isNVFormat(uint32_t format) { return format == kVIFormatNV12 || format == kVIFormatNV21; }

// srcPlane is the start of the whole plane, while dstRowStart is already at row rowStart. An
// exact-ratio step that declines falls through to the general path, so each size and channel
// combination still gets a result.
template <typename T>
int moxResizeBilinearGenericRun(moxResizeBilinearGenericCtx<T>* ctx, const T* srcPlane, T* dstRowStart,
                                int rowStart, int rowEnd) {
    if (srcPlane == nullptr || dstRowStart == nullptr) return MOX_ERR_PARAM;
    const int sw = ctx->srcWidth, sh = ctx->srcHeight, dw = ctx->dstWidth, dh = ctx->dstHeight;
    const int ch = (int)ctx->channels;
    const int ss = ctx->srcStride, ds = ctx->dstStride;
    const bool nv = isNVFormat(ctx->srcFormat);
    // Equal sizes are copied row by row, because the strides may differ and may include padding.
    if (sw == dw && sh == dh) {
        for (int r = rowStart; r < rowEnd; ++r) {
            std::memcpy(rowPtr(dstRowStart, r - rowStart, ds), rowPtr(srcPlane, r, ss), (size_t)ch * sw * sizeof(T));
        }
        return 0;
    }
    // The step wants both pointers at the band, so destination row rowStart maps to source row 2 *
    // rowStart. NV12 and NV21 are kept out of the exact-ratio steps.
    if (sh == 2 * dh && sw >= 16 && sw == 2 * dw && !nv) {
        if (moxResizeGenericDown2(dstRowStart, rowPtr(srcPlane, 2 * rowStart, ss), sw, 2 * (rowEnd - rowStart), ss,
                                  ds, ch) == 0) {
            return 0;
        }
    } else if (sh == 4 * dh && sw >= 16 && sw == 4 * dw && !nv) {
        if (moxResizeGenericDown4(srcPlane, dstRowStart, sw, sh, ss, ds, rowStart, rowEnd, ch) == 0) return 0;
    } else if (dh == 2 * sh && sw >= 8 && dw == 2 * sw && !nv) {
        // Rows are produced in pairs, so the range is rounded down to even limits and d moves back
        // by the rows added in front. A rowStart of 5 becomes 4 and d moves up one row.
        const int r0 = rowStart & ~1, r1 = rowEnd & ~1;
        T* d = dstRowStart - (rowStart - r0) * (ptrdiff_t)ds;
        const T* s = rowPtr(srcPlane, r0 / 2, ss);
        const uint32_t fmt = ctx->srcFormat;
        if constexpr (std::is_same<T, uint16_t>::value) {
            if (fmt == 52 || fmt == 53 || fmt == kVIFormatRawUnpacked14C4) {
                moxResizeUp2U16C4(s, d, dw, dh, ss, ds, r0, r1);
                return 0;
            }
            if (fmt == kVIFormatGrayU16) {
                moxResizeUp2U16C1(s, d, dw, dh, ss, ds, r0, r1);
                return 0;
            }
        }
        if (moxResizeGenericUp2(s, d, sw, sh, (r1 - r0) / 2, ss, ds, r0 == 0, r1 == dh, r0, ch) == 0) return 0;
        // After a decline the general path continues with the aligned range. The limits and the
        // destination pointer have to change together, or rows would land at the wrong height.
        rowStart = r0;
        rowEnd = r1;
        dstRowStart = d;
    } else if (dh == 4 * sh && sw >= 8 && dw == 4 * sw && !nv) {
        const int r0 = rowStart & ~3, r1 = rowEnd & ~3;
        T* d = dstRowStart - (rowStart - r0) * (ptrdiff_t)ds;
        const uint32_t fmt = ctx->srcFormat;
        if constexpr (std::is_same<T, uint16_t>::value) {
            if (fmt == kVIFormatGrayU16) {
                // The 4x kernels receive the plane start along with absolute limits, whereas the
                // 2x kernels above receive a source pointer already moved to the band.
                moxResizeUp4U16C1(srcPlane, d, dw, dh, ss, ds, r0, r1);
                return 0;
            }
        }
        if constexpr (std::is_same<T, int16_t>::value) {
            if (fmt == kVIFormatGrayS16) {
                moxResizeUp4S16C1(srcPlane, d, dw, dh, ss, ds, r0, r1);
                return 0;
            }
        }
        // Here both pointers are at the band, so the row range is passed relative to it, starting
        // at 0 and ending at r1 - r0.
        if (moxResizeGenericUp4(rowPtr(srcPlane, r0 / 4, ss), d, sw, (r1 - r0) / 4, ss, ds, 0, r1 - r0, r0 == 0,
                                r1 == dh, ch) == 0) {
            return 0;
        }
        rowStart = r0;
        rowEnd = r1;
        dstRowStart = d;
    }
    generalPath(ctx, srcPlane, dstRowStart, rowStart, rowEnd);
    return 0;
}

// Runs one band of destination rows, rowStart inclusive to rowEnd exclusive, with a fresh context
// per attempt. Any failure status leads to a second attempt, and the status of the last one is
// returned.
template <typename T>
int moxResizeBilinearGeneric(void* memCtx, const VImage* src, VImage* dst, int rowStart, int rowEnd, int channels) {
    if (channels != 1 && channels != 3 && channels != 4) return MOX_ERR_UNSUPPORTED;
    const int sw = (int)src->width, sh = (int)src->height, dw = (int)dst->width, dh = (int)dst->height;
    // Exact upscales work on aligned rows; sources that never take those steps keep their range.
    if (!isNVFormat(src->format)) {
        if (dh == 2 * sh && sw >= 8 && dw == 2 * sw) {
            // For 2x, rows 3 to 7 become 2 to 6. Adjacent bands round their shared limit to the
            // same row, so no gap or overlap arises between them. The destination pointer below
            // depends on this happening first.
            rowStart &= ~1;
            rowEnd &= ~1;
        } else if (dh == 4 * sh && sw >= 8 && dw == 4 * sw) {
            rowStart &= ~3;
            rowEnd &= ~3;
        }
    }
    int status = MOX_ERR_NOMEM;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto* ctx = moxResizeBilinearGenericInit<T>(memCtx, sw, sh, src->stride[0], dw, dh, dst->stride[0],
                                                    src->format, channels, attempt);
        if (ctx == nullptr) {
            status = MOX_ERR_NOMEM;
            continue;
        }
        // The image stride is in bytes and so is this offset. A null plane stays null instead of
        // turning into a small non-null address, so the run function can reject it.
        T* dstRow = dst->data[0] == nullptr
                        ? nullptr
                        : reinterpret_cast<T*>(dst->data[0] + rowStart * (ptrdiff_t)dst->stride[0]);
        status = moxResizeBilinearGenericRun(ctx, reinterpret_cast<const T*>(src->data[0]), dstRow, rowStart, rowEnd);
        moxResizeBilinearGenericDeinit(ctx);
        if (status == 0) return 0;
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Nearest neighbour

template <typename T>
int moxResizeTypeNearestTp(void* memCtx, const VImage* src, VImage* dst, int rowStart, int rowEnd) {
    if (src->data[0] == nullptr || dst->data[0] == nullptr) return MOX_ERR_PARAM;
    const int sw = (int)src->width, sh = (int)src->height, dw = (int)dst->width, dh = (int)dst->height;
    constexpr int kShift = sizeof(T) == 1 ? 0 : (sizeof(T) == 2 ? 1 : 2);
    // Samples are copied as whole units of T, with one unit per destination column.
    const int ss = src->stride[0] >> kShift, ds = dst->stride[0] >> kShift;
    uint16_t* table = moxGetResizeLinerTableGeneric(memCtx, sw, dw);
    if (table == nullptr) {
        MOX_LOG_PTR(nullptr);
        return MOX_ERR_NOMEM;
    }
    T* buf0 = static_cast<T*>(moxMallocEx(memCtx, dw * (int)sizeof(T), 0, 0, "moxResizeTypeNearestTp", 119));
    T* buf1 = static_cast<T*>(moxMallocEx(memCtx, dw * (int)sizeof(T), 0, 0, "moxResizeTypeNearestTp", 120));
    // The table already exists at this point, so each failure path must release it together with
    // whichever buffer was obtained.
    if (buf0 == nullptr || buf1 == nullptr) {
        if (buf0 != nullptr) moxFreeEx(memCtx, buf0);
        if (buf1 != nullptr) moxFreeEx(memCtx, buf1);
        moxFreeEx(memCtx, table);
        return MOX_ERR_NOMEM;
    }
    // The sample each column takes: the first index below a fraction of 128, else the second.
    uint16_t* pick = table + dw;
    // The choice is stored over the first indices, so afterwards the middle array of the table
    // holds the final source column. A fraction of 127 keeps the first index and 128 takes the
    // second.
    for (int x = 0; x < dw; ++x) {
        if (table[x] >= 128) pick[x] = table[2 * dw + x];
    }
    const T* s = reinterpret_cast<const T*>(src->data[0]);
    T* d = reinterpret_cast<T*>(dst->data[0]);
    // Gathers one source row into a buffer through the pick table, so it may run only after the
    // choice loop has finished.
    auto resample = [&](int row, T* out) {
        const T* R = rowPtr(s, row, ss);
        if constexpr (std::is_same<T, uint16_t>::value) {
            moxResizeGatherU16(R, sw, out, pick, dw);
        } else {
            for (int x = 0; x < dw; ++x) out[x] = R[pick[x]];
        }
    };
    T* upper = buf0;
    T* lower = buf1;
    // No row has been gathered yet; the sentinel forces the first destination row to load both
    // buffers.
    int heldU = 0xFFFF, heldL = 0xFFFF;
    const float sy = (float)sh / (float)dh;
    const float last = (float)(sh - 1);
    for (int y = rowStart; y < rowEnd; ++y) {
        // Same centre mapping as the bilinear path. For 4 rows to 8, row 1 has fy = 64 and copies
        // source row 0, while row 2 has p = 0.75 and fy = 192 and copies source row 1.
        const float c = sy * ((float)y + 0.5f);
        const float p = c - 0.5f;
        const int u = (int)std::min(std::max(p, 0.0f), last);
        const int l = (int)std::min(std::max(c + 0.5f, 0.0f), last);
        const int fy = (int)std::fabs((p - (float)u) * 256.0f);
        if (u == heldU && l == heldL) {
            // both rows held
        } else if (u == heldL) {
            // Swap first, then refill lower, so that the row already gathered survives as upper.
            std::swap(upper, lower);
            resample(l, lower);
        } else {
            resample(u, upper);
            resample(l, lower);
        }
        // Unlike the bilinear path, d is the start of the plane and y is absolute. The row is
        // copied from whichever buffer is nearer, with a fraction of 128 going to the lower one.
        std::memcpy(rowPtr(d, y, ds), fy < 128 ? upper : lower, (size_t)dw * sizeof(T));
        heldU = u;
        heldL = l;
    }
    moxFreeEx(memCtx, buf0);
    moxFreeEx(memCtx, buf1);
    moxFreeEx(memCtx, table);
    return 0;
}

}  // namespace

// The bilinear entry points differ only in sample type, which fixes the cell width, the blend and
// the exact-ratio steps that can apply. channels must be 1, 3 or 4, otherwise MOX_ERR_UNSUPPORTED
// is returned.
int moxResizeBilinearGenericU8(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd,
                               int32_t channels) {
    return moxResizeBilinearGeneric<uint8_t>(memCtx, src, dst, rowStart, rowEnd, channels);
}
int moxResizeBilinearGenericS16(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd,
                                int32_t channels) {
    return moxResizeBilinearGeneric<int16_t>(memCtx, src, dst, rowStart, rowEnd, channels);
}
int moxResizeBilinearGenericU16(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd,
                                int32_t channels) {
    return moxResizeBilinearGeneric<uint16_t>(memCtx, src, dst, rowStart, rowEnd, channels);
}
// Signed 32-bit samples use the C++ loops for the blend and the exact ratios, with 64-bit
// intermediates.
int moxResizeBilinearGenericS32(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd,
                                int32_t channels) {
    return moxResizeBilinearGeneric<int32_t>(memCtx, src, dst, rowStart, rowEnd, channels);
}
int moxResizeBilinearGenericU32(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd,
                                int32_t channels) {
    return moxResizeBilinearGeneric<uint32_t>(memCtx, src, dst, rowStart, rowEnd, channels);
}

// The nearest-neighbour entry points take no channel count. They return 0, MOX_ERR_PARAM for a
// null plane or MOX_ERR_NOMEM, and make a single attempt.
int moxResizeTypeNearestU8(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxResizeTypeNearestTp<uint8_t>(memCtx, src, dst, rowStart, rowEnd);
}
int moxResizeTypeNearestS16(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxResizeTypeNearestTp<int16_t>(memCtx, src, dst, rowStart, rowEnd);
}
int moxResizeTypeNearestU16(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxResizeTypeNearestTp<uint16_t>(memCtx, src, dst, rowStart, rowEnd);
}
// Samples are moved without arithmetic, so each four-byte value arrives bit for bit as it was in
// the source.
int moxResizeTypeNearestU32(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxResizeTypeNearestTp<uint32_t>(memCtx, src, dst, rowStart, rowEnd);
}
