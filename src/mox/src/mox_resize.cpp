// Resize front end: checks, the choice of path by format pair and mode, the two direct resizes
// (RGBA to BGR, corner-aligned Gray) and the public entry points of the resizes.
#define MOX_LOG_SRC "src/imgproc/mox_resize"

#include "mox/mox_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "mox/mox.h"
#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox/mox_resize_kernels.h"
#include "mox/mox_resize_template.h"

namespace {

using ResizeFn = int (*)(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd);

// Fixes the channel count at 1 so that the generic kernel fits the ResizeFn signature of the
// tables.
int resizeU16C1(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxResizeBilinearGenericU16(memCtx, src, dst, rowStart, rowEnd, 1);
}
int resizeS16C1(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxResizeBilinearGenericS16(memCtx, src, dst, rowStart, rowEnd, 1);
}

// Mode tables, indexed by mode − 2 for modes 2, 3 and 4.
const ResizeFn kGrayTable[3] = {moxResizeGrayBilinear, moxResizeNearestByFormat, moxResizeGrayCornerAligned};
// The 16-bit tables have no corner-aligned entry: mode 4 runs the same bilinear kernel as mode 2.
const ResizeFn kGrayU16Table[3] = {resizeU16C1, moxResizeNearestByFormat, resizeU16C1};
const ResizeFn kGrayS16Table[3] = {resizeS16C1, moxResizeNearestByFormat, resizeS16C1};

// Modes outside 2 … 4 resize as mode 2.
ResizeFn byMode(const ResizeFn* table, uint32_t mode) {
    // Mode 3 gives index 1, the nearest kernel; modes such as 0 or 9 fall back to entry 0.
    return mode >= 2 && mode <= 4 ? table[mode - 2] : table[0];
}

// A range test on the enumerators: it holds only while the values from NV12 to YV12 belong to the
// family, so a new format must not be numbered between them.
bool isYuvFamily(uint32_t f) { return f >= kVIFormatNV12 && f <= kVIFormatYV12; }

int unsupportedMode() {
    puts("unsupported mode");
    return MOX_ERR_UNSUPPORTED;
}

// Chooses the kernel by pixel format when both images share it. Formats without a mode table have
// a bilinear path only: they refuse nearest and treat any other mode, corner-aligned included, as
// bilinear. The last kernel argument is the number of interleaved channels.
int dispatchSameFormat(const moxResizeParam* p) {
    const VImage* src = p->src;
    VImage* dst = p->dst;
    const uint32_t mode = p->mode;
    const bool nearest = mode == kMoxResizeNearest;
    void* m = p->memCtx;
    const int r0 = (int)p->rowStart, r1 = (int)p->rowEnd;
    switch (src->format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            return nearest ? MOX_ERR_UNSUPPORTED : moxResizeBilinearGenericU8(m, src, dst, r0, r1, 3);
        case kVIFormatB8G8R8A8:
        case kVIFormatA8R8G8B8:
        case kVIFormatR8G8B8A8:
            return nearest ? MOX_ERR_UNSUPPORTED : moxResizeBilinearGenericU8(m, src, dst, r0, r1, 4);
        case kVIFormatGray:
            return byMode(kGrayTable, mode)(m, src, dst, r0, r1);
        case kVIFormatNV12:
        case kVIFormatNV21:
            // Mode 0 is refused here, unlike for the Gray formats, where it means bilinear.
            // Nearest scaling of NV frames is reached through moxResizeNearestRows, which does not
            // pass through this switch.
            return mode == 0 ? MOX_ERR_UNSUPPORTED : moxResizeNVBilinear(m, src, dst, r0, r1);
        case kVIFormatGrayS32:
            return nearest ? MOX_ERR_UNSUPPORTED : moxResizeBilinearGenericS32(m, src, dst, r0, r1, 1);
        case kVIFormatGrayS16:
            return byMode(kGrayS16Table, mode)(m, src, dst, r0, r1);
        case kVIFormatGrayU32:
            return nearest ? MOX_ERR_UNSUPPORTED : moxResizeBilinearGenericU32(m, src, dst, r0, r1, 1);
        case kVIFormatGrayU16:
            return byMode(kGrayU16Table, mode)(m, src, dst, r0, r1);
        // Formats 38 and 39 share the signed 32-bit kernel and differ only in channel count, 3
        // against 4.
        case 38:
            return nearest ? MOX_ERR_UNSUPPORTED : moxResizeBilinearGenericS32(m, src, dst, r0, r1, 3);
        case 39:
            return nearest ? MOX_ERR_UNSUPPORTED : moxResizeBilinearGenericS32(m, src, dst, r0, r1, 4);
        case 52:
        case 53:
        case kVIFormatRawUnpacked14C4:
            return nearest ? MOX_ERR_UNSUPPORTED : moxResizeBilinearGenericU16(m, src, dst, r0, r1, 4);
        case 54:
        case 55:
            return nearest ? MOX_ERR_UNSUPPORTED : moxResizeBilinearGenericU16(m, src, dst, r0, r1, 3);
        case kVIFormatP010:
        case kVIFormatP016:
            return nearest ? MOX_ERR_UNSUPPORTED : moxResizeP010Bilinear(m, src, dst, r0, r1);
        default:
            return MOX_ERR_UNSUPPORTED;
    }
}

}  // namespace

// Tests p itself but not the images behind it, so a direct caller must pass valid src and dst
// pointers; moxResize checks both before it gets here.
int moxResizeDispatch(const moxResizeParam* p) {
    if (p == nullptr) return MOX_ERR_PARAM;
    if (p->rowStart > p->dst->height || p->rowEnd > p->dst->height) return MOX_ERR_PARAM;
    const uint32_t sf = p->src->format, df = p->dst->format;
    if (sf == df) return dispatchSameFormat(p);
    const int r0 = (int)p->rowStart, r1 = (int)p->rowEnd;
    // One plane of a YUV-family frame to or from a Gray image.
    if ((isYuvFamily(sf) && df == kVIFormatGray) || (sf == kVIFormatGray && isYuvFamily(df))) {
        // The Gray kernels handle a single plane. The nearest entry has its own switch on the
        // source format, so mode 3 with a YV12 source still comes back as unsupported.
        return byMode(kGrayTable, p->mode)(p->memCtx, p->src, p->dst, r0, r1);
    }
    // The mode is not looked at for this pair: it is interpolated linearly whatever the caller
    // asked for.
    if (sf == kVIFormatR8G8B8A8 && df == kVIFormatB8G8R8) return moxResizeRGBA2BGR(p->memCtx, p->src, p->dst, r0, r1);
    // Every other pair, including the YUV family or Gray with another partner, has no path.
    return unsupportedMode();
}

int moxResize(const VImage* src, VImage* dst, uint32_t mode, int32_t rowStart, int32_t rowEnd, void* memCtx) {
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    // Must follow the check of dst, whose height it reads, and precede the casts to unsigned
    // below, which would turn a negative row into a huge one.
    MOX_RETURN_IF_FAIL(moxCheckRowRange((int32_t)dst->height, rowStart, rowEnd));
    const moxResizeParam param = {src, dst, mode, (uint32_t)rowStart, (uint32_t)rowEnd, memCtx};
    return moxResizeDispatch(&param);
}

// Describes the interleaved chroma plane as an image of its own, without copying pixels: writes
// through the view land in the frame. A 1920x1080 frame gives a 960x540 view whose pixels are
// two-byte UV pairs. The stride is taken over unchanged, as it counts bytes, and the fields not
// set here are zero.
VImage moxResizeChromaView(const VImage* frame, uint32_t viewFormat) {
    VImage v = {};
    v.format = viewFormat;
    v.width = frame->width / 2;
    v.height = frame->height / 2;
    v.data[0] = frame->data[1];
    v.stride[0] = frame->stride[1];
    return v;
}

int moxResizeBilinearRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx) {
    if (src == nullptr || dst == nullptr) return MOX_ERR_PARAM;
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    MOX_RETURN_IF_FAIL(moxCheckRowRange((int32_t)dst->height, rowStart, rowEnd));
    const bool nv = (src->format == kVIFormatNV12 || src->format == kVIFormatNV21) && src->format == dst->format;
    // Shortcut for an exact reduction to a quarter in both directions, for example 1920x1080 to
    // 480x270. Other ratios, and targets narrower than 16 pixels, go through moxResize below.
    if (nv && src->width == 4 * dst->width && src->height == 4 * dst->height && dst->width >= 16) {
        // Rows go in pairs from rowStart rounded down; an odd end would leave the range's last row
        // unwritten, so it is refused as on the other NV paths.
        if (rowEnd & 1) {
            MOX_LOG_RET(MOX_ERR_PARAM);
            return MOX_ERR_PARAM;
        }
        // One chroma row serves two luma rows, so the start moves down to an even row. With rows 5
        // to 10 asked for, luma rows 4 to 9 and chroma rows 2 to 4 are written. Callers that split
        // a frame between threads should therefore cut at even rows, or two of them write the same
        // row.
        const int32_t r0 = rowStart & ~1, r1 = rowEnd;
        const VImage srcUV = moxResizeChromaView(src, kVIFormatUV8);
        VImage dstUV = moxResizeChromaView(dst, kVIFormatUV8);
        MOX_RETURN_IF_FAIL(moxResizeBilinearV1UV(&srcUV, &dstUV, r0 / 2, r1 / 2));
        VImage srcY = *src;
        VImage dstY = *dst;
        // The copies duplicate only the image header and still point at the same pixels;
        // relabelling them as Gray leaves the format of the caller's images alone.
        srcY.format = kVIFormatGray;
        dstY.format = kVIFormatGray;
        MOX_RETURN_IF_FAIL(moxResizeBilinearV1Gray(&srcY, &dstY, r0, r1));
        return 0;
    }
    return moxResize(src, dst, kMoxResizeBilinear, rowStart, rowEnd, memCtx);
}

int moxResizeBilinear(const VImage* src, VImage* dst, void* memCtx) {
    // Checked here although moxResizeBilinearRows checks again, because dst->height is read for
    // the call itself.
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    return moxResizeBilinearRows(src, dst, 0, (int32_t)dst->height, memCtx);
}

int moxResizeNearestRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx) {
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    MOX_RETURN_IF_FAIL(moxCheckRowRange((int32_t)dst->height, rowStart, rowEnd));
    // Nearest copies pixels without conversion, so this entry takes equal formats only. The Gray
    // and YUV pairs get to the nearest kernels through moxResizeDispatch instead.
    if (src->format != dst->format) return MOX_ERR_PARAM;
    return moxResizeNearestByFormat(memCtx, src, dst, rowStart, rowEnd);
}

int moxResizeNearest(const VImage* src, VImage* dst, void* memCtx) {
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    return moxResizeNearestRows(src, dst, 0, (int32_t)dst->height, memCtx);
}

// Chooses the nearest kernel by the size of a source pixel. It is also an entry of the mode
// tables, so it can be called with differing formats, such as NV12 into Gray.
int moxResizeNearestByFormat(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    if (src == nullptr || dst == nullptr) return MOX_ERR_PARAM;
    if ((int32_t)dst->height < rowEnd) return MOX_ERR_PARAM;
    switch (src->format) {
        case kVIFormatGray:
            return moxResizeTypeNearestU8(memCtx, src, dst, rowStart, rowEnd);
        case kVIFormatNV12:
        case kVIFormatNV21: {
            const bool nvDst = dst->format == kVIFormatNV12 || dst->format == kVIFormatNV21;
            if (!nvDst) {
                // Luma into a one-plane destination: its own rows, and no chroma to resize.
                return moxResizeTypeNearestU8(memCtx, src, dst, rowStart, rowEnd);
            }
            // Luma is cut to whole row pairs to match the chroma rows below: for rows 3 to 8 it
            // covers 2 to 7, and chroma covers 1 to 3.
            int ret = moxResizeTypeNearestU8(memCtx, src, dst, rowStart & ~1, rowEnd & ~1);
            const VImage srcUV = moxResizeChromaView(src, kVIFormatUV8);
            VImage dstUV = moxResizeChromaView(dst, kVIFormatUV8);
            // Chroma runs even if luma failed. The two results are merged bit by bit, so zero
            // means both succeeded, while a non-zero value need not be a single error code.
            ret |= moxResizeTypeNearestU16(memCtx, &srcUV, &dstUV, rowStart >> 1, rowEnd >> 1);
            return ret;
        }
        case kVIFormatGrayS16:
            return moxResizeTypeNearestS16(memCtx, src, dst, rowStart, rowEnd);
        case kVIFormatGrayU16:
        // A UV pair is moved as one 16-bit cell, which keeps U and V together.
        case kVIFormatUV8:
            return moxResizeTypeNearestU16(memCtx, src, dst, rowStart, rowEnd);
        default:
            return MOX_ERR_UNSUPPORTED;
    }
}

namespace {

// Row cache of the two direct resizes: the source rows held by the two buffers.
template <typename Cell>
struct RowPairCache {
    // The buffers belong to the caller. After a swap these two pointers may have changed places,
    // so the caller frees through its own b0 and b1.
    Cell* upper;
    Cell* lower;
    // Row numbers start at 0, so -1 matches no request and the first load fills both buffers.
    int heldU = -1;
    int heldL = -1;

    // Brings rows u and l into the buffers, interpolating only what is not held.
    template <typename Lerp>
    void load(int u, int l, Lerp lerp) {
        if (u == heldU && l == heldL) return;
        // Moving down by one source row turns the old lower row into the new upper one. Going from
        // rows 4 and 5 to rows 5 and 6, the buffers swap and only row 6 is interpolated.
        if (u == heldL) {
            std::swap(upper, lower);
            lerp(l, lower);
        } else {
            lerp(u, upper);
            lerp(l, lower);
        }
        heldU = u;
        heldL = l;
    }
};

}  // namespace

// Scales and reorders channels in one pass: each needed source row is interpolated across into a
// 16-bit BGR row, then two such rows are blended into one output row. The alpha byte is dropped.
// The row range is not checked here, so it must already lie within dst.
int moxResizeRGBA2BGR(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    if (src->data[0] == nullptr || dst->data[0] == nullptr) return MOX_ERR_PARAM;
    const int sw = (int)src->width, sh = (int)src->height, dw = (int)dst->width, dh = (int)dst->height;
    uint16_t* table = moxGetResizeLinerTable(memCtx, sw, dw);
    if (table == nullptr) {
        MOX_LOG_PTR(nullptr);
        return MOX_ERR_NOMEM;
    }
    auto* b0 = static_cast<uint16_t*>(moxMallocGuarded(3 * dw * (int)sizeof(uint16_t)));
    auto* b1 = static_cast<uint16_t*>(moxMallocGuarded(3 * dw * (int)sizeof(uint16_t)));
    if (b0 == nullptr || b1 == nullptr) {
        MOX_LOG_PTR(nullptr);
        // Either pointer may be null here, which moxFreeGuarded ignores. The table came with
        // memCtx and goes back through moxFreeEx.
        moxFreeGuarded(b0);
        moxFreeGuarded(b1);
        moxFreeEx(memCtx, table);
        return MOX_ERR_NOMEM;
    }
    // Offsets count uint16_t elements: this path reads the fourth, fifth and sixth runs of dw
    // entries, namely the weight and the two source columns.
    const uint16_t* fraction = table + 3 * dw;
    const uint16_t* first = table + 4 * dw;
    const uint16_t* second = table + 5 * dw;
    auto lerp = [&](int row, uint16_t* out) {
        const uint8_t* R = src->data[0] + row * (ptrdiff_t)src->stride[0];
        for (int x = 0; x < dw; ++x) {
            const uint32_t f = fraction[x];
            const uint8_t* pa = R + 4 * first[x];
            const uint8_t* pb = R + 4 * second[x];
            // Weights add up to 256, so the largest sum is 256 * 255 = 65280 and still fits 16
            // bits. With f = 64 and samples 100 and 200 the cell holds 32000, which is 125 * 256.
            // Index 2 - k turns RGB order into BGR.
            for (int k = 0; k < 3; ++k) out[3 * x + k] = (uint16_t)((256 - f) * pa[2 - k] + f * pb[2 - k]);
        }
    };
    RowPairCache<uint16_t> cache{b0, b1};
    const float sy = (float)sh / (float)dh;
    // Rows are independent; producing them one by one keeps a one-row range within its row.
    for (int y = rowStart; y < rowEnd; ++y) {
        // Pixel centres are matched. Halving 100 rows to 50 gives sy = 2, so row 0 has c = 1 and p
        // = 0.5: source rows 0 and 1 with wy = 128. Doubling 50 rows to 100 gives p = -0.25 for
        // row 0; both rows then come out as 0, and the weight no longer matters.
        const float c = sy * ((float)y + 0.5f);
        const float p = c - 0.5f;
        int u = (int)p;
        int l = (int)(c + 0.5f);
        if (u >= sh) u = sh - 1;
        if (l >= sh) l = sh - 1;
        const int wy = (int)std::fabs((p - (float)u) * 256.0f);
        cache.load(u, l, lerp);
        moxResizeBlendRowsU8(cache.upper, cache.lower, dst->data[0] + y * (ptrdiff_t)dst->stride[0], 3 * dw, wy);
    }
    moxFreeGuarded(b0);
    moxFreeGuarded(b1);
    moxFreeEx(memCtx, table);
    return 0;
}

// Scales one 8-bit plane with 12-bit weights, mapping output 0 exactly onto source 0 in both
// directions. Only data[0] is used, which lets it serve the luma plane of a YUV frame as well.
int moxResizeGrayCornerAligned(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    if (src->data[0] == nullptr || dst->data[0] == nullptr) return MOX_ERR_PARAM;
    const int sw = (int)src->width, sh = (int)src->height, dw = (int)dst->width, dh = (int)dst->height;
    // Three runs of dw uint16_t values, 6 bytes per output column: left column, right column,
    // weight.
    auto* table = static_cast<uint16_t*>(moxMallocEx(memCtx, 6 * dw, 0, 0, "moxResizeGrayCornerAligned", __LINE__));
    if (table == nullptr) {
        MOX_LOG_PTR(nullptr);
        return MOX_ERR_NOMEM;
    }
    uint16_t* first = table;
    uint16_t* second = table + dw;
    uint16_t* weight = table + 2 * dw;
    // For 5 columns scaled to 8 the step is 0.5: x = 3 falls at 1.5, giving columns 1 and 2 with
    // weight 2048, half of 4096.
    const float s = (float)(sw - 1) / (float)dw;
    for (int x = 0; x < dw; ++x) {
        const float q = s * (float)x;
        int a = (int)q;
        int b = (int)(q + 1.0f);
        if (a >= sw) a = sw - 1;
        // Needed for a source one pixel wide: the step is 0 there, and b would be 1, outside the
        // row.
        if (b >= sw) b = sw - 1;
        first[x] = (uint16_t)a;
        second[x] = (uint16_t)b;
        weight[x] = (uint16_t)(int)std::fabs((q - (float)a) * 4096.0f);
    }
    auto* b0 = static_cast<uint32_t*>(moxMallocGuarded(dw * (int)sizeof(uint32_t)));
    auto* b1 = static_cast<uint32_t*>(moxMallocGuarded(dw * (int)sizeof(uint32_t)));
    if (b0 == nullptr || b1 == nullptr) {
        MOX_LOG_PTR(nullptr);
        moxFreeGuarded(b0);
        moxFreeGuarded(b1);
        moxFreeEx(memCtx, table);
        return MOX_ERR_NOMEM;
    }
    auto lerp = [&](int row, uint32_t* out) {
        moxResizeLerpRow12(src->data[0] + row * (ptrdiff_t)src->stride[0], out, dw, first, second, weight, 12);
    };
    RowPairCache<uint32_t> cache{b0, b1};
    const float sy = (float)(sh - 1) / (float)dh;
    // Same mapping as for the columns, computed from y alone, so a frame split into row ranges
    // gives the same rows as a single call.
    for (int y = rowStart; y < rowEnd; ++y) {
        const float q = sy * (float)y;
        int u = (int)q;
        int l = (int)(q + 1.0f);
        if (u >= sh) u = sh - 1;
        if (l >= sh) l = sh - 1;
        const int wy = (int)std::fabs((q - (float)u) * 4096.0f);
        cache.load(u, l, lerp);
        moxResizeBlendRows12(cache.upper, cache.lower, dst->data[0] + y * (ptrdiff_t)dst->stride[0], dw, wy);
    }
    moxFreeGuarded(b0);
    moxFreeGuarded(b1);
    moxFreeEx(memCtx, table);
    return 0;
}

// Public entry points: forwarders without checks of their own.
int zamuResizeBilinear(const VImage* src, VImage* dst, void* memCtx) { return moxResizeBilinear(src, dst, memCtx); }
int zamuResizeBilinearRows(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd, void* memCtx) {
    return moxResizeBilinearRows(src, dst, rowStart, rowEnd, memCtx);
}
int zamuResizeNearest(const VImage* src, VImage* dst, void* memCtx) { return moxResizeNearest(src, dst, memCtx); }
