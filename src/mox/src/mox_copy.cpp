// Copies image rows between two images of the same size and format. moxCopy asks for the whole
// height and hands over to moxCopyRows, which takes a half-open row range. Arguments, format and
// plane pointers are checked before the first write, so an error leaves the destination untouched.
// The planes are then copied row by row, since the two strides may differ.
#define MOX_LOG_SRC "src/imgproc/mox_copy"
#include <cstring>

#include "mox/mox_image.h"

namespace {

bool isFourTwoZero(uint32_t format) {
    return format == kVIFormatI420 || format == kVIFormatNV12 || format == kVIFormatNV21 ||
           format == kVIFormatYV12;
}

}  // namespace

int moxCopyRows(VImage* dst, const VImage* src, int32_t rowStart, int32_t rowEnd) {
    if (dst == nullptr || src == nullptr || dst->data[0] == nullptr || src->data[0] == nullptr) {
        return MOX_ERR_PARAM;
    }
    const int32_t srcHeight = static_cast<int32_t>(src->height);
    if (srcHeight < rowEnd || rowStart < 0) {
        return MOX_ERR_PARAM;
    }
    if (isFourTwoZero(src->format) || isFourTwoZero(dst->format)) {
        // Odd bounds move up to the next even row, so that luma rows stay paired with their chroma
        // row. Neighbouring bands still meet: [0, 3) and [3, 7) become [0, 4) and [4, 8). An odd
        // height needs the clamp below.
        rowStart += rowStart & 1;
        rowEnd += rowEnd & 1;
        if (rowEnd > srcHeight) {
            rowEnd = srcHeight;
        }
    }
    const int32_t width = static_cast<int32_t>(src->width);
    if (src->width != dst->width || src->height != dst->height || width < 1 || srcHeight < 1 ||
        src->format != dst->format) {
        return MOX_ERR_PARAM;
    }
    const bool nv21 = src->format == kVIFormatNV21;
    if (nv21 && (src->data[1] == nullptr || dst->data[1] == nullptr)) {
        return MOX_ERR_PARAM;
    }
    int32_t planes = 1;
    int32_t channels = 1;
    int32_t bytesPerChannel = 1;
    MOX_RETURN_IF_FAIL(moxImageGetFormatInfo(src, &planes, &channels, &bytesPerChannel));
    const size_t rowBytes = static_cast<size_t>(width) * channels * bytesPerChannel;
    for (int32_t p = 0; p < planes; ++p) {
        if (src->data[p] == nullptr || dst->data[p] == nullptr) {
            return MOX_ERR_PARAM;
        }
    }
    for (int32_t p = 0; p < planes; ++p) {
        for (int32_t r = rowStart; r < rowEnd; ++r) {
            std::memcpy(dst->data[p] + static_cast<ptrdiff_t>(r) * dst->stride[p],
                        src->data[p] + static_cast<ptrdiff_t>(r) * src->stride[p], rowBytes);
        }
    }
    if (nv21) {
        // One interleaved chroma row of width bytes serves two luma rows: luma rows 4 to 7 take
        // chroma rows 2 and 3.
        for (int32_t r = rowStart / 2; r < rowEnd / 2; ++r) {
            std::memcpy(dst->data[1] + static_cast<ptrdiff_t>(r) * dst->stride[1],
                        src->data[1] + static_cast<ptrdiff_t>(r) * src->stride[1], static_cast<size_t>(width));
        }
    }
    return MOX_OK;
}

int moxCopy(VImage* dst, const VImage* src) {
    if (dst == nullptr) {
        return MOX_ERR_PARAM;
    }
    // Only dst is checked here because its height is read; moxCopyRows rejects a null src and
    // differing heights.
    return moxCopyRows(dst, src, 0, static_cast<int32_t>(dst->height));
}
