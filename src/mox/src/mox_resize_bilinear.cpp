// Bilinear resizes of Gray planes and 4:2:0 frames: the NV12/NV21 and P010/P016 paths of the
// front end, the row-range resize of the guided filter, and the chroma upscales that split the
// pairs into two planes for the plane kernels.
#define MOX_LOG_SRC "src/moxBase/mox_resize_bilinear"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox/mox_resize.h"
#include "mox/mox_resize_kernels.h"
#include "mox/mox_resize_template.h"

// ---------------------------------------------------------------------------------------------
// Chroma upscales

int UpScale2UV_NEON_POS(void* memCtx, uint8_t* dst, const uint8_t* src, int W, int n, int srcStride,
                        int dstStride, bool top, bool bottom) {
    // An empty band or a zero width counts as success and writes nothing. Otherwise the chroma
    // band is split into separate U and V planes, each plane is doubled by moxResizeUp2PlaneRows,
    // and the doubled rows are merged back into pairs in dst.
    if (n < 1 || W < 1) return 0;
    // Plane row 0 is the source row above the band when the band does not start at the top.
    const int above = top ? 0 : 1;
    // The planes have n + 1 rows so that a band starting below the top of the frame can also hold
    // the source row above it, which its first blended output row needs. At the top the extra row
    // stays unused.
    VImage pu = moxImageCreateV2NoPad(memCtx, W, n + 1, kVIFormatGray);
    VImage pv = moxImageCreateV2NoPad(memCtx, W, n + 1, kVIFormatGray);
    // Either image can fail alone, so each is released only if it got its data before the error is
    // returned.
    if (pu.data[0] == nullptr || pv.data[0] == nullptr) {
        MOX_LOG_PTR(nullptr);
        if (pu.data[0] != nullptr) moxImageReleaseV2(memCtx, &pu);
        if (pv.data[0] != nullptr) moxImageReleaseV2(memCtx, &pv);
        return MOX_ERR_NOMEM;
    }
    // Six times W bytes hold three output rows of 2·W samples, the most that one source row can
    // produce.
    auto* bu = static_cast<uint8_t*>(moxMallocEx(memCtx, 6 * W, 0, 0, "UpScale2UV_NEON_POS", __LINE__));
    auto* bv = static_cast<uint8_t*>(moxMallocEx(memCtx, 6 * W, 0, 0, "UpScale2UV_NEON_POS", __LINE__));
    if (bu == nullptr || bv == nullptr) {
        MOX_LOG_PTR(nullptr);
        if (bu != nullptr) moxFreeEx(memCtx, bu);
        if (bv != nullptr) moxFreeEx(memCtx, bv);
        moxImageReleaseV2(memCtx, &pu);
        moxImageReleaseV2(memCtx, &pv);
        return MOX_ERR_NOMEM;
    }
    // For a band that does not start at the top, the row directly before src must be readable,
    // because the split begins there.
    const uint8_t* first = src - above * (ptrdiff_t)srcStride;
    for (int r = 0; r < n + above; ++r) {
        moxSplitUVRow(first + r * (ptrdiff_t)srcStride, pu.data[0] + r * (ptrdiff_t)pu.stride[0],
                      pv.data[0] + r * (ptrdiff_t)pv.stride[0], W);
    }
    // Each buffer holds output rows 2k−1, 2k and 2k+1 of one channel, 2W samples each.
    const int ow = 2 * W;
    // Source row j yields output rows 2j − 1 and 2j, and the last row of the frame also yields 2j
    // + 1. A band below the top therefore writes one row before dst, and a band that ends above
    // the bottom leaves its final row to the next one. For n = 2 in mid-frame the rows written are
    // −1, 0, 1 and 2.
    for (int j = 0; j < n; ++j) {
        const bool t = top && j == 0;
        const bool b = bottom && j == n - 1;
        const int pr = j + above;
        // Passing the middle row of the buffer as the destination puts the kernel's row above into
        // slot 0 and its extra bottom row into slot 2.
        moxResizeUp2PlaneRows(bu + ow, pu.data[0] + pr * (ptrdiff_t)pu.stride[0], W, pu.stride[0], ow, t, b);
        moxResizeUp2PlaneRows(bv + ow, pv.data[0] + pr * (ptrdiff_t)pv.stride[0], W, pv.stride[0], ow, t, b);
        // At the top the kernel does not fill slot 0, and it fills slot 2 only at the bottom.
        // Merging either of them in other cases would copy stale bytes to dst, or write a row
        // before the start of the frame.
        for (int r = t ? 1 : 0; r < (b ? 3 : 2); ++r) {
            moxMergeUVRow(bu + r * ow, bv + r * ow, dst + (2 * j - 1 + r) * (ptrdiff_t)dstStride, ow);
        }
    }
    moxFreeEx(memCtx, bu);
    moxFreeEx(memCtx, bv);
    moxImageReleaseV2(memCtx, &pu);
    moxImageReleaseV2(memCtx, &pv);
    return 0;
}

namespace {
// A scratch image is rejected when it has no data, when a dimension turns negative as a signed
// value, or when its stride is shorter than its width, since the row kernels would then run from
// one row into the next.
bool badScratch(const VImage& img) {
    return img.data[0] == nullptr || (int32_t)img.width < 0 || (int32_t)img.height < 0 ||
           img.stride[0] < (int32_t)img.width;
}
}  // namespace

int moxResizeUp4UV(const uint8_t* src, uint8_t* dst, int W, int n, int srcStride, int dstStride, bool top,
                   bool bottom) {
    // Each source row j is handled with the row after it: both are split, each channel goes
    // through a one-row call of moxResizeUp4Gray, and the rows that call filled are merged. The
    // scratch is reused for each j, so it needs just two input rows and six output rows.
    if (n < 1 || W < 1) return 0;
    VImage img[4] = {moxCreateImage(W, 2, kVIFormatGray), moxCreateImage(W, 2, kVIFormatGray),
                     moxCreateImage(4 * W, 6, kVIFormatGray), moxCreateImage(4 * W, 6, kVIFormatGray)};
    int ret = 0;
    // The loop stops at the first unusable image, and the release loop at the end still visits all
    // four, so a partial failure frees whatever was created.
    for (VImage& i : img) {
        if (badScratch(i)) {
            moxLogPrint(MOX_LOG_ERROR, "%s %d zamuImage.data[0]=%p\n", MOX_LOG_SRC, __LINE__, (void*)i.data[0]);
            ret = MOX_ERR_NOMEM;
            break;
        }
    }
    if (ret == 0) {
        VImage& pu = img[0];
        VImage& pv = img[1];
        VImage& ou = img[2];
        VImage& ov = img[3];
        for (int j = 0; j < n; ++j) {
            const bool t = top && j == 0;
            const bool b = bottom && j == n - 1;
            // The last row of the frame has no successor, so only one row is split there. In a
            // band that ends higher up, row n of the source is read too and must exist.
            for (int r = 0; r < (b ? 1 : 2); ++r) {
                moxSplitUVRow(src + (j + r) * (ptrdiff_t)srcStride, pu.data[0] + r * pu.stride[0],
                              pv.data[0] + r * pv.stride[0], W);
            }
            // Output rows 0 … 5 of the scratch are destination rows 4(a+j) … 4(a+j)+5.
            moxResizeUp4Gray(pu.data[0], ou.data[0], W, 1, pu.stride[0], ou.stride[0], 4, t, b);
            moxResizeUp4Gray(pv.data[0], ov.data[0], W, 1, pv.stride[0], ov.stride[0], 4, t, b);
            // Scratch rows 0 and 1 are filled only at the top, and rows 4 and 5 only when a
            // following source row exists. For a whole frame with n = 2, j = 0 delivers rows 0 to
            // 5 and j = 1 delivers rows 6 and 7. A band that is not the last writes two rows past
            // its own 4·n.
            for (int r = t ? 0 : 2; r < (b ? 4 : 6); ++r) {
                moxMergeUVRow(ou.data[0] + r * ou.stride[0], ov.data[0] + r * ov.stride[0],
                              dst + (4 * j + r) * (ptrdiff_t)dstStride, 4 * W);
            }
        }
    }
    for (VImage& i : img) {
        if (i.data[0] != nullptr) moxReleaseImage(&i);
    }
    return ret;
}

// ---------------------------------------------------------------------------------------------
// NV12 / NV21

namespace {

bool nvFramesReady(const VImage* src, const VImage* dst) {
    if (src->data[0] == nullptr || src->data[1] == nullptr || dst->data[0] == nullptr) return false;
    // Combining the four sizes with OR leaves bit 0 set as soon as one of them is odd, for example
    // 640, 480, 321 and 240. The halved chroma sizes used later depend on all four being even.
    if ((src->width | src->height | dst->width | dst->height) & 1u) return false;
    return dst->data[1] != nullptr;
}

// Rows an NV path writes together from its range's start rounded down: 4 and 8 for the 2x and 4x
// upscales, pairs otherwise. A whole frame's height is always a multiple of it.
int nvRowGroup(const VImage* src, const VImage* dst) {
    // These tests must stay identical to the 2x and 4x tests in nvFixedRatio. If they drifted
    // apart, a range could pass the caller's check and then be rounded down there, leaving its
    // last rows unwritten.
    const int sw = (int)src->width, sh = (int)src->height, dw = (int)dst->width, dh = (int)dst->height;
    if (dh == 2 * sh && sw >= 16 && dw == 2 * sw) return 4;
    if (dh == 4 * sh && sw >= 16 && dw == 4 * sw) return 8;
    return 2;
}

// The fixed ratios of the NV paths; false when the sizes are not one of them.
bool nvFixedRatio(void* memCtx, const VImage* src, VImage* dst, int rowStart, int rowEnd, int* status) {
    const int sw = (int)src->width, sh = (int)src->height, dw = (int)dst->width, dh = (int)dst->height;
    // Chroma has half the rows, so luma rows 2 to 8 correspond to chroma rows 1 to 4, and n counts
    // chroma rows.
    const int c0 = rowStart >> 1, c1 = rowEnd >> 1, n = c1 - c0;
    const int ys = src->stride[0], yd = dst->stride[0], cs = src->stride[1], cd = dst->stride[1];
    uint8_t* Y = dst->data[0];
    uint8_t* UV = dst->data[1];
    const uint8_t* sY = src->data[0];
    const uint8_t* sUV = src->data[1];
    *status = 0;
    // Exact 4:1. Luma is produced in pairs to match the chroma rows: with rowStart 2 and rowEnd 8,
    // n is 3, so six luma rows come from 24 source rows starting at row 8, and three chroma rows
    // come from 12 source rows starting at row 4. The chroma kernels take the row length in bytes,
    // which for sw / 2 pairs is again sw.
    if (sh == 4 * dh && dw >= 16 && sw == 4 * dw) {
        const int r0 = rowStart & ~1;
        if (n > 0) {
            moxResizeDown4Gray(Y + r0 * (ptrdiff_t)yd, sY + 4 * r0 * (ptrdiff_t)ys, sw, 4 * 2 * n, ys, yd);
            moxResizeDown4UV(UV + c0 * (ptrdiff_t)cd, sUV + 4 * c0 * (ptrdiff_t)cs, sw, 4 * n, cs, cd);
        }
        return true;
    }
    if (sh == 2 * dh && dw >= 16 && sw == 2 * dw) {
        const int r0 = rowStart & ~1;
        if (n > 0) {
            moxResizeDown2Gray(Y + r0 * (ptrdiff_t)yd, sY + 2 * r0 * (ptrdiff_t)ys, sw, 2 * 2 * n, ys, yd);
            moxResizeDown2UV(UV + c0 * (ptrdiff_t)cd, sUV + 2 * c0 * (ptrdiff_t)cs, sw, 2 * n, cs, cd);
        }
        return true;
    }
    // Exact 2x. Multiples of four luma rows keep both a / 2 and a / 4 whole, so luma and chroma
    // start on a source row of their own plane. With a = 4 and b = 8, luma starts at source row 2
    // and chroma at source row 1. Both upscalers also write the row before their start unless the
    // range begins at the top.
    if (dh == 2 * sh && sw >= 16 && dw == 2 * sw) {
        const int a = rowStart & ~3, b = rowEnd & ~3;
        if (b > a) {
            const bool top = a == 0, bottom = b == dh;
            moxResizeUp2Gray(Y + a * (ptrdiff_t)yd, sY + (a / 2) * (ptrdiff_t)ys, sw, (b - a) / 2, ys, yd, top,
                             bottom);
            *status = UpScale2UV_NEON_POS(memCtx, UV + (a / 2) * (ptrdiff_t)cd, sUV + (a / 4) * (ptrdiff_t)cs, sw / 2,
                                          (b - a) / 4, cs, cd, top, b / 2 == dh / 2);
        }
        return true;
    }
    // Exact 4x, with groups of eight rows so that a / 8 is a whole chroma source row. These two
    // kernels take the source before the destination, unlike the 2x pair above, and a band that is
    // not the last writes two rows beyond its end instead of one before its start.
    if (dh == 4 * sh && sw >= 16 && dw == 4 * sw) {
        const int a = rowStart & ~7, b = rowEnd & ~7;
        if (b > a) {
            const bool top = a == 0, bottom = b == dh;
            moxResizeUp4Gray(sY + (a / 4) * (ptrdiff_t)ys, Y + a * (ptrdiff_t)yd, sw, (b - a) / 4, ys, yd, b - a, top,
                             bottom);
            *status = moxResizeUp4UV(sUV + (a / 8) * (ptrdiff_t)cs, UV + (a / 2) * (ptrdiff_t)cd, sw / 2,
                                     (b - a) / 8, cs, cd, top, b / 2 == dh / 2);
        }
        return true;
    }
    return false;
}

}  // namespace

// Exact ratios go to nvFixedRatio, which finishes both planes. Other sizes get an interpolated
// luma plane and a separate chroma pass on a view in which the chroma plane is an image of its
// own.
int moxResizeNVBilinear(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    if (!nvFramesReady(src, dst)) return MOX_ERR_PARAM;
    // A range that does not end on a row group would come back with its last rows unwritten.
    if (rowEnd % nvRowGroup(src, dst) != 0) {
        MOX_LOG_RET(MOX_ERR_PARAM);
        return MOX_ERR_PARAM;
    }
    int status = 0;
    if (nvFixedRatio(memCtx, src, dst, rowStart, rowEnd, &status)) return status;
    int ret = moxResizeBilinearGenericU8(memCtx, src, dst, rowStart & ~1, rowEnd & ~1, 1);
    const VImage srcUV = moxResizeChromaView(src, kVIFormatUV8);
    VImage dstUV = moxResizeChromaView(dst, kVIFormatUV8);
    // The two results are combined with OR, so a failure in either plane gives a nonzero value.
    // That value can mix two codes, so compare it with zero only.
    ret |= moxResizeTypeNearestU16(memCtx, &srcUV, &dstUV, rowStart >> 1, rowEnd >> 1);
    return ret;
}

int moxResizeP010Bilinear(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    const VImage srcUV = moxResizeChromaView(src, kVIFormatUV16);
    VImage dstUV = moxResizeChromaView(dst, kVIFormatUV16);
    int ret = moxResizeBilinearGenericU16(memCtx, src, dst, rowStart, rowEnd, 1);
    // Halving both bounds the same way lets neighbouring ranges tile the chroma plane: luma ranges
    // 0 to 5 and 5 to 10 give chroma ranges 0 to 2 and 2 to 5, with no gap and no overlap.
    ret |= moxResizeTypeNearestU32(memCtx, &srcUV, &dstUV, rowStart >> 1, rowEnd >> 1);
    return ret;
}

int moxResizeGrayBilinear(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    return moxResizeBilinearGenericU8(memCtx, src, dst, rowStart, rowEnd, 1);
}

// ---------------------------------------------------------------------------------------------
// Row-range resize of the guided filter

int moxResizeBilinearBaseRows(const VImage* src, VImage* dst, uint32_t mode, int32_t rowStart, int32_t rowEnd) {
    if (src == nullptr || dst == nullptr) return MOX_ERR_PARAM;
    if ((int32_t)dst->width < 17 || (int32_t)dst->height < 2 || (int32_t)src->height < 3 ||
        (int32_t)src->width < 17 || rowStart >= rowEnd || rowStart < 0 || rowEnd > (int32_t)dst->height) {
        return MOX_ERR_PARAM;
    }
    // Equal sizes skip the resize altogether, so the mode is not looked at in this case.
    if (src->width == dst->width && src->height == dst->height) return moxCopySameSizeRows(dst, src, rowStart, rowEnd);
    const moxResizeParam param = {src, dst, mode, (uint32_t)rowStart, (uint32_t)rowEnd, nullptr};
    return moxResizeDispatchV2(&param);
}

int moxResizeDispatchV2(const moxResizeParam* p) {
    if (p == nullptr) return MOX_ERR_PARAM;
    // The row bounds are unsigned here, so a negative value cast by a caller becomes huge and
    // fails this test.
    if (p->rowStart > p->dst->height || p->rowEnd > p->dst->height) return MOX_ERR_PARAM;
    const uint32_t sf = p->src->format, df = p->dst->format;
    // This range test relies on the YUV formats having consecutive numbers from NV12 to YV12.
    auto yuv = [](uint32_t f) { return f >= kVIFormatNV12 && f <= kVIFormatYV12; };
    using Fn = int (*)(void*, const VImage*, VImage*, int32_t, int32_t);
    Fn fn = nullptr;
    if (sf == df) {
        if (sf == kVIFormatGray) {
            fn = moxResizeBilinearGrayBase;
        } else if (sf == kVIFormatNV21) {
            fn = moxResizeBilinearNV21Base;
        } else {
            return MOX_ERR_UNSUPPORTED;
        }
    } else if ((yuv(sf) && df == kVIFormatGray) || (sf == kVIFormatGray && yuv(df))) {
        // Between a YUV frame and a Gray plane the Gray resize is enough, because it touches just
        // plane 0, the luma plane. Chroma of a YUV destination is left as it was.
        fn = moxResizeBilinearGrayBase;
    } else if (yuv(sf) || sf == kVIFormatGray) {
        return 0;
    } else {
        puts("unsupported mode");
        return MOX_ERR_UNSUPPORTED;
    }
    if (p->mode != kMoxResizeBilinear) {
        puts("unsupported mode");
        return MOX_ERR_UNSUPPORTED;
    }
    return fn(p->memCtx, p->src, p->dst, (int32_t)p->rowStart, (int32_t)p->rowEnd);
}

namespace {

// Table-driven rows of the base resizes: 8-bit weights along x, truncating vertical step.
struct BaseRows {
    const VImage* src;
    uint8_t* dst;
    int dstStride;
    // The weight of the second sample in 256ths, for each destination column.
    const uint16_t* fraction;
    const uint16_t* first;
    const uint16_t* second;
    // The two buffers hold horizontally resized source rows as sample times 256. Their pointers
    // trade places as the window moves down, so neither is tied to a fixed part of the table.
    uint16_t* upper;
    uint16_t* lower;
    int dw;
    // 65535 marks a buffer that holds no row yet.
    int heldU = 65535;
    int heldL = 65535;
    float r;

    void lerp(int row, uint16_t* out) const {
        moxResizeLerpRowU8(src->data[0] + row * (ptrdiff_t)src->stride[0], out, dw, 1, first, second, fraction);
    }
    // Destination row y; returns its first source row.
    int produce(int y) {
        const int sh = (int)src->height;
        // Maps the centre of the destination row into the source. With 3 source and 4 destination
        // rows r is 0.75, so y = 1 gives s = 1.125, rows 0 and 1, and weight 160 of 256. At y = 0
        // both rows clamp to 0, so the weight of 32 has no effect.
        const float s = r * ((float)y + 0.5f);
        const int y0 = (int)std::max(s - 0.5f, 0.0f);
        const int y1 = (int)std::min(s + 0.5f, (float)(sh - 1));
        const int fy = (int)std::fabs((s - 0.5f - (float)y0) * 256.0f);
        if (y0 == heldU && y1 == heldL) {
            // both rows held
        } else if (y0 == heldL) {
            // When moving down by one source row, the old lower row becomes the upper one, so a
            // swap saves one of the two horizontal passes.
            std::swap(upper, lower);
            lerp(y1, lower);
        } else {
            lerp(y0, upper);
            lerp(y1, lower);
        }
        heldU = y0;
        heldL = y1;
        moxResizeBlendRowsU8Trunc(upper, lower, dst + y * (ptrdiff_t)dstStride, dw, fy);
        return y0;
    }
};

BaseRows makeBaseRows(const VImage* src, VImage* dst, uint16_t* table) {
    const int D = (int)dst->width;
    // The table is divided into six parts of D entries: even-column offsets, the two row buffers,
    // weights, first indices and second indices. The initialiser is positional, so the order of
    // the fields in BaseRows must not change without it.
    return BaseRows{src,       dst->data[0],  dst->stride[0], table + 3 * D, table + 4 * D,
                    table + 5 * D, table + D, table + 2 * D,  D,             65535,
                    65535,     (float)src->height / (float)dst->height};
}

}  // namespace

int moxResizeBilinearGrayBase(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    // At least two rows are required, so a one-row range that moxResizeBilinearBaseRows accepts is
    // refused here unless the sizes are equal.
    if (src->data[0] == nullptr || dst->data[0] == nullptr || rowEnd - rowStart < 2) return MOX_ERR_PARAM;
    const int sw = (int)src->width, sh = (int)src->height, dw = (int)dst->width, dh = (int)dst->height;
    const int ss = src->stride[0], ds = dst->stride[0];
    // The exact ratios are tried before the table is built. For the upscales the range is rounded
    // to whole groups, and the top and bottom flags tell the kernel where there is no neighbouring
    // row to blend with.
    if (dh == 2 * sh && sw >= 8 && dw == 2 * sw) {
        const int a = rowStart & ~1, b = rowEnd & ~1;
        moxResizeUp2Gray(dst->data[0] + a * (ptrdiff_t)ds, src->data[0] + (a / 2) * (ptrdiff_t)ss, sw, (b - a) / 2, ss,
                         ds, rowStart < 2, b == dh);
        return 0;
    }
    if (sw == 2 * dw && sh == 2 * dh) {
        moxResizeDown2Gray(dst->data[0] + rowStart * (ptrdiff_t)ds, src->data[0] + 2 * rowStart * (ptrdiff_t)ss, sw,
                           2 * (rowEnd - rowStart), ss, ds);
        return 0;
    }
    if (sw == 4 * dw && sh == 4 * dh) {
        moxResizeDown4Gray(dst->data[0] + rowStart * (ptrdiff_t)ds, src->data[0] + 4 * rowStart * (ptrdiff_t)ss, sw,
                           4 * (rowEnd - rowStart), ss, ds);
        return 0;
    }
    if (dh == 4 * sh && sw >= 8 && dw == 4 * sw) {
        const int a = rowStart & ~3, b = rowEnd & ~3;
        moxResizeUp4Gray(src->data[0] + (a / 4) * (ptrdiff_t)ss, dst->data[0] + a * (ptrdiff_t)ds, sw, (b - a) / 4, ss,
                         ds, b - a, rowStart < 4, b == dh);
        return 0;
    }
    uint16_t* table = moxGetResizeLinerTable(memCtx, sw, dw);
    if (table == nullptr) {
        MOX_LOG_PTR(nullptr);
        return MOX_ERR_NOMEM;
    }
    BaseRows rows = makeBaseRows(src, dst, table);
    // Rows are independent, so producing them in order equals the pairwise production.
    for (int y = rowStart; y < rowEnd; ++y) rows.produce(y);
    moxFreeEx(memCtx, table);
    return 0;
}

int moxResizeBilinearNV21Base(void* memCtx, const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    if (!nvFramesReady(src, dst)) return MOX_ERR_PARAM;
    // A range that does not end on a row group would come back with its last rows unwritten.
    if (rowEnd % nvRowGroup(src, dst) != 0) {
        MOX_LOG_RET(MOX_ERR_PARAM);
        return MOX_ERR_PARAM;
    }
    int status = 0;
    if (nvFixedRatio(memCtx, src, dst, rowStart, rowEnd, &status)) return status;
    const int dw = (int)dst->width;
    uint16_t* table = moxGetResizeLinerTable(memCtx, (int)src->width, dw);
    if (table == nullptr) {
        MOX_LOG_PTR(nullptr);
        return MOX_ERR_NOMEM;
    }
    const int a = rowStart & ~1, b = rowEnd & ~1;
    BaseRows rows = makeBaseRows(src, dst, table);
    const uint16_t* evenFirst = table;
    for (int y = a; y < b; y += 2) {
        // The first source row of the even luma row also selects the chroma row, as y0 / 2. Chroma
        // is copied from the chosen pair and not interpolated, and both bytes of a pair move
        // together, so their order is kept.
        const int y0 = rows.produce(y);
        rows.produce(y + 1);
        if (dw >= 2) {
            const uint8_t* s = src->data[1] + (y0 / 2) * (ptrdiff_t)src->stride[1];
            uint8_t* d = dst->data[1] + (y / 2) * (ptrdiff_t)dst->stride[1];
            for (int j = 0; j < dw / 2; ++j) {
                d[2 * j] = s[evenFirst[j]];
                d[2 * j + 1] = s[evenFirst[j] + 1];
            }
        }
    }
    moxFreeEx(memCtx, table);
    return 0;
}

int moxCopySameSizeRows(VImage* dst, const VImage* src, int32_t rowStart, int32_t rowEnd) {
    if (dst == nullptr || src == nullptr || dst->data[0] == nullptr || src->data[0] == nullptr) return MOX_ERR_PARAM;
    if ((int32_t)src->height < rowEnd || src->width != dst->width || src->height != dst->height ||
        (int32_t)src->width < 1 || (int32_t)src->height < 1 || src->format != dst->format) {
        return MOX_ERR_PARAM;
    }
    int channels = 1, elem = 1, planes = 1;
    switch (src->format) {
        case 1:
        case 2:
        case 33:
            channels = 3;
            break;
        case 9:
        case 18:
            break;
        case 19:
        case 35:
            planes = 3;
            break;
        case 21:
        case 23:
        case 25:
            elem = 4;
            break;
        case 22:
        case 24:
            elem = 2;
            break;
        case 26:
            elem = 8;
            break;
        default:
            return MOX_ERR_UNSUPPORTED;
    }
    const int h = (int)src->height;
    // Both bounds are rounded up to even, so neighbouring ranges still meet: 0 to 5 copies rows 0
    // to 5, and 5 to 10 copies rows 6 to 9. The end is capped at the image height.
    const int first = rowStart + (rowStart % 2);
    const int end = std::min(rowEnd + (rowEnd % 2), h);
    // Bytes per row are channels times width times element size. Strides are applied to byte
    // pointers, so rows may be padded.
    const size_t bytes = (size_t)channels * src->width * elem;
    for (int p = 0; p < planes; ++p) {
        for (int r = first; r < end; ++r) {
            std::memcpy(dst->data[p] + r * (ptrdiff_t)dst->stride[p], src->data[p] + r * (ptrdiff_t)src->stride[p], bytes);
        }
    }
    if (src->format == kVIFormatNV21) {
        // Interleaved chroma has half the rows but as many bytes per row as luma, hence width with
        // no factor.
        for (int r = first / 2; r < end / 2; ++r) {
            std::memcpy(dst->data[1] + r * (ptrdiff_t)dst->stride[1], src->data[1] + r * (ptrdiff_t)src->stride[1],
                        src->width);
        }
    }
    return 0;
}
