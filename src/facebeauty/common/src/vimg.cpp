// Toolkit image records: creation by format, release, copy, fill and views.
#include <cstring>

#include "facebeauty/vimg.h"

namespace {

// Rounds v, which must not be negative, up to a multiple of a by integer division, so a need not
// be a power of two. alignUp(15, 4) is 18 / 4 * 4 = 16, and 16 stays 16.
inline int64_t alignUp(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

// Pitches that do not fit 32 bits are stored as 0; their byte counts fail the allocation.
inline int32_t pitch32(int64_t p) { return p > INT32_MAX ? 0 : static_cast<int32_t>(p); }

// One plane of n bytes; false (plane null) when the count does not fit or the heap fails.
bool allocPlane(void* mem, VImage* img, int plane, int64_t n) {
    // The result is stored even when it is null, so a failed plane looks empty to VImgFree.
    img->data[plane] = static_cast<uint8_t*>(VMemAlloc(mem, n));
    return img->data[plane] != nullptr;
}

// Copies only rowBytes of each row, so the padding in dst keeps its old bytes and the two pitches
// may differ. Offsets are formed in 64 bits because row times pitch can leave the 32-bit range.
void copyRows(const uint8_t* src, int32_t srcPitch, uint8_t* dst, int32_t dstPitch, int32_t rowBytes,
              int32_t rows) {
    // A negative count cast to size_t would turn into a huge length.
    if (rowBytes <= 0) return;
    for (int32_t y = 0; y < rows; ++y) {
        memcpy(dst + static_cast<int64_t>(y) * dstPitch, src + static_cast<int64_t>(y) * srcPitch,
               static_cast<size_t>(rowBytes));
    }
}

void setRows(uint8_t* dst, int32_t pitch, int32_t rowBytes, int32_t rows, uint8_t value) {
    if (rowBytes <= 0) return;
    for (int32_t y = 0; y < rows; ++y) memset(dst + static_cast<int64_t>(y) * pitch, value, static_cast<size_t>(rowBytes));
}

}  // namespace

// Works out pitches and byte counts, fills in the record, then allocates. The record must not
// still own planes, because clearing it drops their pointers. After V_ERR_NOMEM the planes that
// did succeed stay in it, so it still has to go through VImgFree.
int VImgCreate(void* mem, VImage* img, int32_t width, int32_t height, uint32_t format) {
    if (img == nullptr) return V_ERR_NULL;
    memset(img, 0, sizeof(*img));
    if (width < 1 || height < 1) return V_ERR_NULL;
    // 64-bit from here on: a 30000 x 30000 image of four-byte pixels needs 3,600,000,000 bytes,
    // more than int32_t holds.
    const int64_t w = width;
    const int64_t h = height;
    int64_t pitch[3] = {0, 0, 0};
    int64_t bytes[3] = {0, 0, 0};
    int planes = 0;
    switch (format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            // Rows are padded to four bytes: width 5 gives 15 bytes of pixels and a pitch of 16.
            pitch[0] = alignUp(3 * w, 4);
            bytes[0] = pitch[0] * h;
            planes = 1;
            break;
        case kVIFormatB8G8R8A8:
        case kVIFormatR8G8B8A8:
        case kVIFormatGrayS32:
            pitch[0] = 4 * w;
            bytes[0] = pitch[0] * h;
            planes = 1;
            break;
        case kVIFormatGray:
            pitch[0] = alignUp(w, 4);
            // The extra 128 bytes lie behind the last row and are not part of the pitch: 10 x 4
            // gives pitch 12 and 12 * 4 + 128 = 176 bytes.
            bytes[0] = pitch[0] * h + 128;
            planes = 1;
            break;
        case kVIFormatNV12:
        case kVIFormatNV21:
        case kVIFormatNV21S16:
            // One chroma pair covers 2x2 pixels, so both sides must be even. The refused record
            // keeps its format and size but has no planes and zero strides.
            if ((width & 1) || (height & 1)) {
                img->format = format;
                img->width = static_cast<uint32_t>(width);
                img->height = static_cast<uint32_t>(height);
                return V_ERR_NULL;
            }
            pitch[0] = pitch[1] = alignUp(w, 4);
            if (format == kVIFormatNV21S16) {
                // For this format the stride counts 16-bit samples, not bytes, hence the factor 2.
                // A 6 x 4 image has stride 8, 2 * 8 * 4 = 64 luma bytes and 32 chroma bytes.
                bytes[0] = 2 * pitch[0] * h;
                bytes[1] = 2 * (pitch[1] * h / 2);
            } else {
                bytes[0] = pitch[0] * h + 128;
                bytes[1] = pitch[1] * h / 2 + 128;
            }
            planes = 2;
            break;
        case kVIFormatYUV:
            // All three planes have full width and height, so one pitch and one byte count serve
            // them all.
            pitch[0] = pitch[1] = pitch[2] = alignUp(w, 8);
            bytes[0] = bytes[1] = bytes[2] = pitch[0] * h;
            planes = 3;
            break;
        case kVIFormatYV12:
            pitch[0] = alignUp(w, 4);
            // Chroma rows hold w / 2 bytes with their own padding: width 10 gives a luma pitch of
            // 12 and a chroma pitch of alignUp(5, 4) = 8.
            pitch[1] = pitch[2] = alignUp(w / 2, 4);
            bytes[0] = pitch[0] * h + 128;
            bytes[1] = bytes[2] = pitch[1] * h / 2 + 128;
            planes = 3;
            break;
        default:
            // No layout for this code: nothing allocated, nothing claimed.
            return V_ERR_FORMAT;
    }
    for (int p = 0; p < planes; ++p) img->stride[p] = pitch32(pitch[p]);
    img->format = format;
    img->width = static_cast<uint32_t>(width);
    img->height = static_cast<uint32_t>(height);
    // Both planes are tried here even if the first one fails; the loop below stops at the first
    // failure.
    if (format == kVIFormatNV21S16) {
        const bool ok0 = allocPlane(mem, img, 0, bytes[0]);
        const bool ok1 = allocPlane(mem, img, 1, bytes[1]);
        return (ok0 && ok1) ? V_OK : V_ERR_NOMEM;
    }
    for (int p = 0; p < planes; ++p) {
        if (!allocPlane(mem, img, p, bytes[p])) {
            VLOG_ALLOC(bytes[p]);
            return V_ERR_NOMEM;
        }
    }
    return V_OK;
}

// Meant for records that own their planes. The views made further down point into another image's
// memory and must not be passed here.
int VImgFree(void* mem, VImage* img) {
    if (img == nullptr) return V_OK;
    for (int p = 0; p < 4; ++p) {
        if (img->data[p] != nullptr) VMemFree(mem, img->data[p]);
    }
    // Clearing the pointers makes a second call on the same record harmless.
    memset(img, 0, sizeof(*img));
    return V_OK;
}

// Both records need their planes in place and must agree in size and format; nothing is allocated
// or converted. Formats without a case, such as kVIFormatNV21S16, end in V_ERR_FORMAT.
int VImgCopy(const VImage* src, VImage* dst) {
    if (src == nullptr || dst == nullptr) return V_ERR_NULL;
    if (src->width != dst->width || src->height != dst->height) return V_ERR_PARAM;
    if (src->format != dst->format) return V_ERR_FORMAT;
    // Two records over the same first plane have nothing to copy, and memcpy must not be given
    // overlapping ranges. This is tested before the format switch, so it succeeds for formats the
    // switch would refuse.
    if (src->data[0] == dst->data[0]) return V_OK;
    const int32_t w = static_cast<int32_t>(src->width);
    const int32_t h = static_cast<int32_t>(src->height);
    switch (src->format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            copyRows(src->data[0], src->stride[0], dst->data[0], dst->stride[0], 3 * w, h);
            return V_OK;
        case kVIFormatB8G8R8A8:
        case kVIFormatR8G8B8A8:
            copyRows(src->data[0], src->stride[0], dst->data[0], dst->stride[0], 4 * w, h);
            return V_OK;
        case kVIFormatGray:
            copyRows(src->data[0], src->stride[0], dst->data[0], dst->stride[0], w, h);
            return V_OK;
        case kVIFormatNV12:
        case kVIFormatNV21:
            copyRows(src->data[0], src->stride[0], dst->data[0], dst->stride[0], w, h);
            // A chroma row holds w / 2 pairs of two bytes, so it is as wide as luma but there are
            // half as many rows.
            copyRows(src->data[1], src->stride[1], dst->data[1], dst->stride[1], w, h / 2);
            return V_OK;
        case kVIFormatYUV:
            for (int p = 0; p < 3; ++p) copyRows(src->data[p], src->stride[p], dst->data[p], dst->stride[p], w, h);
            return V_OK;
        case kVIFormatYV12:
            copyRows(src->data[0], src->stride[0], dst->data[0], dst->stride[0], w, h);
            for (int p = 1; p < 3; ++p) {
                copyRows(src->data[p], src->stride[p], dst->data[p], dst->stride[p], w / 2, h / 2);
            }
            return V_OK;
        default:
            return V_ERR_FORMAT;
    }
}

// Writes the same byte to every channel and plane of the formats listed, alpha included, and
// leaves row padding alone.
int VImgSetValue(VImage* img, uint8_t value) {
    if (img == nullptr) return V_ERR_NULL;
    const int32_t w = static_cast<int32_t>(img->width);
    const int32_t h = static_cast<int32_t>(img->height);
    switch (img->format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            setRows(img->data[0], img->stride[0], 3 * w, h, value);
            return V_OK;
        case kVIFormatB8G8R8A8:
            setRows(img->data[0], img->stride[0], 4 * w, h, value);
            return V_OK;
        case kVIFormatNV12:
        case kVIFormatNV21:
            setRows(img->data[0], img->stride[0], w, h, value);
            setRows(img->data[1], img->stride[1], w, h / 2, value);
            return V_OK;
        case kVIFormatNV21S16:
            // The stride counts samples, so it is doubled to get bytes. The fill is still per
            // byte: value 1 makes each 16-bit sample 257.
            setRows(img->data[0], 2 * img->stride[0], 2 * w, h, value);
            setRows(img->data[1], 2 * img->stride[1], 2 * w, h / 2, value);
            return V_OK;
        default:
            return V_ERR_FORMAT;
    }
}

// Returns a record that borrows the source's planes and strides and stays valid only as long as
// they do. The rectangle is not clipped, so it must lie within the source. A null argument or a
// format without a case gives an all-zero record.
VImage VImgGetROI(const VImage* src, const VRect* rect) {
    VImage v;
    memset(&v, 0, sizeof(v));
    if (src == nullptr || rect == nullptr) return v;
    const int64_t l = rect->left;
    const int64_t t = rect->top;
    v = *src;
    // right and bottom are exclusive: left 4 and right 10 give width 6.
    v.width = static_cast<uint32_t>(rect->right - rect->left);
    v.height = static_cast<uint32_t>(rect->bottom - rect->top);
    switch (src->format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            v.data[0] = src->data[0] + 3 * l + t * src->stride[0];
            break;
        case kVIFormatB8G8R8A8:
            v.data[0] = src->data[0] + 4 * l + t * src->stride[0];
            break;
        case kVIFormatGray:
            v.data[0] = src->data[0] + l + t * src->stride[0];
            break;
        case kVIFormatNV12:
        case kVIFormatNV21:
            v.data[0] = src->data[0] + l + t * src->stride[0];
            // l is not halved because a pair takes two bytes for two columns. It should be even,
            // since an odd offset would start the view on the second byte of a pair. With l = 4
            // and t = 6 the view starts at byte 4 of chroma row 3.
            v.data[1] = src->data[1] + l + (t / 2) * src->stride[1];
            break;
        case kVIFormatYV12:
            v.data[0] = src->data[0] + l + t * src->stride[0];
            v.data[1] = src->data[1] + l / 2 + (t / 2) * src->stride[1];
            v.data[2] = src->data[2] + l / 2 + (t / 2) * src->stride[2];
            break;
        default:
            // A view with the source's planes would point at the wrong pixels.
            memset(&v, 0, sizeof(v));
            break;
    }
    return v;
}

// Like VImgGetROI, but the view runs from (x, y) to the source's right and bottom edges. It shares
// the planes and owns nothing.
VImage VImgGetOffset(const VImage* src, int32_t x, int32_t y) {
    VImage v;
    memset(&v, 0, sizeof(v));
    if (src == nullptr) return v;
    const int64_t ox = x;
    const int64_t oy = y;
    v = *src;
    // x and y must not exceed the source size, because this unsigned subtraction would wrap round.
    v.width = src->width - static_cast<uint32_t>(x);
    v.height = src->height - static_cast<uint32_t>(y);
    switch (src->format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            v.data[0] = src->data[0] + 3 * ox + oy * src->stride[0];
            break;
        case kVIFormatB8G8R8A8:
            v.data[0] = src->data[0] + 4 * ox + oy * src->stride[0];
            break;
        case kVIFormatNV12:
        case kVIFormatNV21:
            v.data[0] = src->data[0] + ox + oy * src->stride[0];
            v.data[1] = src->data[1] + ox + (oy / 2) * src->stride[1];
            break;
        case kVIFormatNV21S16:
            // The offset is summed in samples and doubled once, since the stride of this format is
            // in samples too.
            v.data[0] = src->data[0] + 2 * (ox + oy * src->stride[0]);
            v.data[1] = src->data[1] + 2 * (ox + (oy / 2) * src->stride[1]);
            break;
        default:
            memset(&v, 0, sizeof(v));
            break;
    }
    return v;
}

// Wraps the mask's own buffer without copying, so writes through the image change the mask and the
// buffer stays with the mask.
VImage VMaskToImg(const VMask* mask) {
    VImage v;
    memset(&v, 0, sizeof(v));
    if (mask == nullptr) return v;
    v.format = kVIFormatGray;
    v.width = static_cast<uint32_t>(mask->width);
    v.height = static_cast<uint32_t>(mask->height);
    v.data[0] = mask->data;
    v.stride[0] = mask->pitch;
    return v;
}
