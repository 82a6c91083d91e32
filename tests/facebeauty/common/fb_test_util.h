// Helpers of the toolkit tests: owned images and masks, random fills, the scalar-path switch.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "mox/mox_cpu.h"

namespace fbt {

// Runs the scalar paths while it lives.
class ScalarOnly {
public:
    // The value returned by moxMaskCpuFlags(0) is kept and handed back by the destructor, so the
    // switch lasts exactly as long as the scope.
    ScalarOnly() : saved_(moxMaskCpuFlags(0)) {}
    ~ScalarOnly() { moxMaskCpuFlags(saved_); }
    // A copy would hand the saved flags back a second time, possibly while another object still
    // relies on the mask being 0.
    ScalarOnly(const ScalarOnly&) = delete;
    ScalarOnly& operator=(const ScalarOnly&) = delete;

private:
    uint32_t saved_;
};

// Owns the planes of v. The constructor cannot return a status, so it leaves the result of
// VImgCreate in rc for the test to check before using the image.
struct Img {
    VImage v;
    Img(int32_t w, int32_t h, uint32_t f) {
        // Gives v defined contents before VImgCreate sees it; the destructor passes v to VImgFree
        // whatever rc says.
        memset(&v, 0, sizeof(v));
        rc = VImgCreate(nullptr, &v, w, h, f);
    }
    ~Img() { VImgFree(nullptr, &v); }
    Img(const Img&) = delete;
    Img& operator=(const Img&) = delete;
    VImage* operator->() { return &v; }
    VImage* get() { return &v; }
    int rc;
};

struct Mask {
    VMask m;
    Mask(int32_t w, int32_t h) {
        memset(&m, 0, sizeof(m));
        rc = VMaskCreate(nullptr, &m, w, h);
    }
    ~Mask() { VMaskFree(nullptr, &m); }
    Mask(const Mask&) = delete;
    Mask& operator=(const Mask&) = delete;
    VMask* get() { return &m; }
    // The row offset is computed in 64 bits, and x and y are not range-checked.
    uint8_t& at(int32_t x, int32_t y) { return m.data[static_cast<int64_t>(y) * m.pitch + x]; }
    int rc;
};

// Bytes of each plane row that carry samples.
inline int32_t rowBytes(const VImage& v, int p) {
    const int32_t w = static_cast<int32_t>(v.width);
    switch (v.format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            return 3 * w;
        case kVIFormatB8G8R8A8:
        case kVIFormatR8G8B8A8:
            return 4 * w;
        case kVIFormatYV12:
            return p == 0 ? w : w / 2;
        case kVIFormatNV21S16:
            // Two bytes per sample on both planes: a chroma row interleaves w/2 pairs, which is
            // again w samples.
            return 2 * w;
        default:
            // Also covers NV12 and NV21, where a chroma row holds w/2 two-byte pairs and so w
            // bytes, as in luma.
            return w;
    }
}
inline int32_t planeRows(const VImage& v, int p) {
    const int32_t h = static_cast<int32_t>(v.height);
    switch (v.format) {
        case kVIFormatNV12:
        case kVIFormatNV21:
        case kVIFormatNV21S16:
        case kVIFormatYV12:
            return p == 0 ? h : h / 2;
        default:
            return h;
    }
}
inline int32_t planeStrideBytes(const VImage& v, int p) {
    // The S16 stride counts samples, so a stride of 640 is 1280 bytes.
    return v.format == kVIFormatNV21S16 ? 2 * v.stride[p] : v.stride[p];
}

// Draws one random number per sample byte and leaves row padding untouched, so the same seed,
// format and size give the same samples whatever the stride.
inline void fillRandom(VImage* v, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int p = 0; p < 4 && v->data[p] != nullptr; ++p) {
        for (int32_t y = 0; y < planeRows(*v, p); ++y) {
            uint8_t* r = v->data[p] + static_cast<int64_t>(y) * planeStrideBytes(*v, p);
            for (int32_t x = 0; x < rowBytes(*v, p); ++x) r[x] = static_cast<uint8_t>(rng());
        }
    }
}

inline void fillRandom(VMask* m, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < m->height; ++y) {
        for (int32_t x = 0; x < m->width; ++x) m->data[static_cast<int64_t>(y) * m->pitch + x] = static_cast<uint8_t>(rng());
    }
}

// Sample bytes of every plane, row after row.
inline std::vector<uint8_t> samples(const VImage& v) {
    // Leaving out the padding lets images with different strides be compared directly.
    std::vector<uint8_t> out;
    for (int p = 0; p < 4 && v.data[p] != nullptr; ++p) {
        for (int32_t y = 0; y < planeRows(v, p); ++y) {
            const uint8_t* r = v.data[p] + static_cast<int64_t>(y) * planeStrideBytes(v, p);
            out.insert(out.end(), r, r + rowBytes(v, p));
        }
    }
    return out;
}

inline std::vector<uint8_t> samples(const VMask& m) {
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < m.height; ++y) {
        const uint8_t* r = m.data + static_cast<int64_t>(y) * m.pitch;
        out.insert(out.end(), r, r + m.width);
    }
    return out;
}

// x counts bytes, not pixels: in a three-byte format the second byte of pixel 5 is at x = 16.
inline uint8_t px(const VImage& v, int p, int32_t x, int32_t y) {
    return v.data[p][static_cast<int64_t>(y) * v.stride[p] + x];
}
inline uint8_t& px(VImage* v, int p, int32_t x, int32_t y) {
    return v->data[p][static_cast<int64_t>(y) * v->stride[p] + x];
}

inline std::string shape(int32_t w, int32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace fbt
