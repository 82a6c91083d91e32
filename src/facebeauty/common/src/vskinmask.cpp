// Skin-probability masks: a table lookup per pixel of an NV21 or YV12 image at the mask's size.
#include <cstring>

#include "facebeauty/vskinmask.h"

namespace {

// The table holds 16 slices of 128 x 128 cells and the shifts bound the index: the largest is 15 *
// 16384 + 127 * 128 + 127 = 262143. For Y = 100, U = 100, V = 160 the cell is 6 * 16384 + 50 * 128
// + 80 = 104784.
inline uint8_t lookup(const uint8_t* t, uint32_t y, uint32_t u, uint32_t v) {
    return t[(y >> 4) * 16384 + (u >> 1) * 128 + (v >> 1)];
}

bool servedYuv(uint32_t f) { return f == kVIFormatNV21 || f == kVIFormatYV12; }

// The image itself when it has the mask's size, else a nearest-sample copy in *work.
int toMaskSize(void* mem, const VImage* image, const VMask* mask, VImage* work, const VImage** use,
               const char* name) {
    // Cleared even when no copy is made, because the callers hand this struct to VImgFree on their
    // way out whichever image was used.
    memset(work, 0, sizeof(*work));
    if (static_cast<int32_t>(image->width) == mask->width && static_cast<int32_t>(image->height) == mask->height) {
        *use = image;
        return V_OK;
    }
    // On failure the partial copy is freed here, so a caller that gets an error returns at once
    // without freeing anything.
    int res = VImgCreate(mem, work, mask->width, mask->height, image->format);
    if (res == V_OK) res = VImgResize(mem, image, work, 0);
    if (res != V_OK) {
        VLOG_FAIL_NAME(name, res);
        VImgFree(mem, work);
        return res;
    }
    *use = work;
    return V_OK;
}

void lookupMask(const VImage* img, VMask* mask) {
    const uint8_t* t = VSkinBayesTable();
    const int32_t w = mask->width, h = mask->height;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* Y = img->data[0] + static_cast<int64_t>(y) * img->stride[0];
        uint8_t* m = mask->data + static_cast<int64_t>(y) * mask->pitch;
        if (img->format == kVIFormatNV21) {
            // One chroma row serves two luma rows, and each pair holds V before U.
            const uint8_t* vu = img->data[1] + static_cast<int64_t>(y / 2) * img->stride[1];
            for (int32_t x = 0; x < w; x += 2) {
                const uint8_t V = vu[x], U = vu[x + 1];
                m[x] = lookup(t, Y[x], U, V);
                // With an odd width the last pair serves one pixel: for w = 5 the step x = 4 reads
                // bytes 4 and 5 of the chroma row and writes m[4] alone.
                if (x + 1 < w) m[x + 1] = lookup(t, Y[x + 1], U, V);
            }
        } else {
            const uint8_t* vr = img->data[1] + static_cast<int64_t>(y / 2) * img->stride[1];
            const uint8_t* ur = img->data[2] + static_cast<int64_t>(y / 2) * img->stride[2];
            for (int32_t x = 0; x < w; x += 2) {
                const uint8_t V = vr[x / 2], U = ur[x / 2];
                m[x] = lookup(t, Y[x], U, V);
                if (x + 1 < w) m[x + 1] = lookup(t, Y[x + 1], U, V);
            }
        }
    }
}

bool planesReady(const VImage* img) {
    if (img->data[0] == nullptr || img->data[1] == nullptr) return false;
    return img->format != kVIFormatYV12 || img->data[2] != nullptr;
}

}  // namespace

int VSkinMask_Bayes_YUV(void* mem, const VImage* image, VMask* mask) {
    if (image == nullptr || mask == nullptr || mask->data == nullptr) return V_ERR_NULL;
    // Only NV21 and YV12 carry the chroma the table is indexed by.
    if (!servedYuv(image->format)) return V_ERR_FORMAT;
    if (!planesReady(image)) return V_ERR_NULL;
    VImage work;
    const VImage* use = nullptr;
    const int res = toMaskSize(mem, image, mask, &work, &use, "VSkinMask_Bayes_YUV");
    if (res != V_OK) return res;
    lookupMask(use, mask);
    VImgFree(mem, &work);
    return V_OK;
}

int VSkinMask_Bayes_RGB(void* mem, const VImage* image, VMask* mask) {
    if (image == nullptr || mask == nullptr || mask->data == nullptr) return V_ERR_NULL;
    VImage work;
    const VImage* T = nullptr;
    int res = toMaskSize(mem, image, mask, &work, &T, "VSkinMask_Bayes_RGB");
    if (res != V_OK) return res;
    if (servedYuv(T->format)) {
        // T already has the mask's size here, so the nested call finds equal sizes and does not
        // resample a second time.
        res = VSkinMask_Bayes_YUV(mem, T, mask);
        if (res != V_OK) VLOG_FAIL_NAME("VSkinMask_Bayes_RGB", res);
        VImgFree(mem, &work);
        return res;
    }
    // The conversion below covers even dimensions, so an odd last column or row is not written
    // later and keeps this 0. A 101 x 75 mask gets probabilities in its first 100 columns and 74
    // rows.
    memset(mask->data, 0, static_cast<size_t>(mask->pitch) * static_cast<size_t>(mask->height));
    VImage even = *T;
    even.width &= ~1u;
    even.height &= ~1u;
    // Shares data and pitch with the caller's mask; just the size is trimmed, so that it equals
    // the NV21 image's and the lookup needs no resize.
    VMask view = *mask;
    view.width &= ~1;
    view.height &= ~1;
    VImage nv21;
    res = VImgCreate(mem, &nv21, static_cast<int32_t>(even.width), static_cast<int32_t>(even.height), kVIFormatNV21);
    if (res == V_OK) res = VImgConvert(&even, &nv21);
    if (res == V_OK) res = VSkinMask_Bayes_YUV(mem, &nv21, &view);
    if (res != V_OK) VLOG_FAIL_NAME("VSkinMask_Bayes_RGB", res);
    VImgFree(mem, &nv21);
    VImgFree(mem, &work);
    return res;
}
