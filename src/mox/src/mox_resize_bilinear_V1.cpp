// Exact 4:1 of Gray planes and UV8 chroma views from the middle 2×2 of every 4×4 block.
#define MOX_LOG_SRC "src/imgproc/mox_resize_bilinear_V1"

#include "mox/mox_image.h"
#include "mox/mox_resize.h"
#include "mox/mox_resize_kernels.h"

namespace {
// Both images are checked before the row range, because the range is tested against the
// destination height.
int checkAll(const VImage* src, const VImage* dst, int32_t rowStart, int32_t rowEnd) {
    MOX_RETURN_IF_FAIL(moxImageCheck(src));
    MOX_RETURN_IF_FAIL(moxImageCheck(dst));
    MOX_RETURN_IF_FAIL(moxCheckRowRange((int32_t)dst->height, rowStart, rowEnd));
    return 0;
}
}  // namespace

int moxResizeBilinearV1Gray(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    const int ret = checkAll(src, dst, rowStart, rowEnd);
    if (ret != 0) return ret;
    if (src->format != kVIFormatGray || dst->format != kVIFormatGray) return MOX_ERR_PARAM;
    // The division rounds down, so a source width of 1023 requires a destination width of 255.
    if (dst->width != src->width / 4 || dst->height != src->height / 4 || src->data[0] == nullptr ||
        dst->data[0] == nullptr) {
        return MOX_ERR_PARAM;
    }
    // The destination pointer is moved to rowStart but the source pointer is not, because the
    // kernel derives the source rows 4r + 1 and 4r + 2 from the absolute row r. For r = 5 these
    // are rows 21 and 22.
    moxResizeDown4MidGray(dst->data[0] + rowStart * (ptrdiff_t)dst->stride[0], src->data[0], (int)src->width,
                          (int)src->height, src->stride[0], dst->stride[0], rowStart, rowEnd);
    return 0;
}

int moxResizeBilinearV1UV(const VImage* src, VImage* dst, int32_t rowStart, int32_t rowEnd) {
    const int ret = checkAll(src, dst, rowStart, rowEnd);
    if (ret != 0) return ret;
    if (src->format != kVIFormatUV8 || dst->format != kVIFormatUV8) return MOX_ERR_PARAM;
    // The width is passed as a number of UV pairs, not bytes, so each output pair covers four
    // source pairs, or eight bytes.
    moxResizeDown4MidUV(dst->data[0] + rowStart * (ptrdiff_t)dst->stride[0], src->data[0], (int)src->width,
                        (int)src->height, src->stride[0], dst->stride[0], rowStart, rowEnd);
    return 0;
}
