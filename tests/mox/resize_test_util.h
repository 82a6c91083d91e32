// Images and random data for the resize tests. Every plane ends exactly at the end of its
// allocation, so a read or write past the last row trips AddressSanitizer.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mox/mox_cpu.h"
#include "vimage.h"

namespace rsztest {

// Bytes of one row of plane p for a format of the resize tests.
inline int rowBytes(uint32_t format, int width, int p) {
    // Sizes are in bytes with width counted in pixels, so kVIFormatUV8 at width 4 gives 8 bytes:
    // one unit there is a pair of bytes. reset and firstDiffRow both take their row length from
    // here, so a format needs the right case before a test uses it.
    switch (format) {
        case kVIFormatB8G8R8:
        case kVIFormatR8G8B8:
            return 3 * width;
        case kVIFormatB8G8R8A8:
        case kVIFormatA8R8G8B8:
        case kVIFormatR8G8B8A8:
        case kVIFormatGrayS32:
        case kVIFormatGrayU32:
        case kVIFormatGrayFLOAT:
            return 4 * width;
        case kVIFormatGrayS16:
        case kVIFormatGrayU16:
        case kVIFormatUV8:
            return 2 * width;
        case 38:
            return 12 * width;
        case 39:
            return 16 * width;
        case 52:
        case 53:
        case kVIFormatRawUnpacked14C4:
            return 8 * width;
        case 54:
        case 55:
            return 6 * width;
        // Both planes share this size: at width 8 the first has 8 samples of 2 bytes, the second 4
        // pairs of 4 bytes, 16 bytes each.
        case kVIFormatP010:
        case kVIFormatP016:
            return 2 * width;
        case kVIFormatYUV:
            return width;
        case kVIFormatI420:
        case kVIFormatYV12:
            // The halved width rounds down, so width 5 gives chroma rows of 2 bytes.
            return p == 0 ? width : width / 2;
        default:
            // NV12 and NV21 land here for both planes, since width / 2 chroma pairs of 2 bytes
            // again make width bytes.
            return width;
    }
}

inline int planeCount(uint32_t format) {
    switch (format) {
        case kVIFormatNV12:
        case kVIFormatNV21:
        case kVIFormatP010:
        case kVIFormatP016:
            return 2;
        case kVIFormatYUV:
        case kVIFormatI420:
        case kVIFormatYV12:
            return 3;
        default:
            return 1;
    }
}

// Halving rounds down: height 5 has 2 chroma rows and height 1 has none, which leaves that plane
// empty.
inline int planeRows(uint32_t format, int height, int p) {
    if (p == 0 || format == kVIFormatYUV) return height;
    return height / 2;
}

// An image whose planes live in vectors of exactly the size the rows need.
struct TestImage {
    // The data pointers refer into planes, so whatever replaces those vectors must call relink
    // afterwards.
    VImage img{};
    std::vector<std::vector<uint8_t>> planes;

    TestImage() = default;
    TestImage(uint32_t format, int width, int height, int pad = 0) { reset(format, width, height, pad); }
    // The copied img still points into o's buffers until relink runs; without it, writes to the
    // copy would change o.
    TestImage(const TestImage& o) : img(o.img), planes(o.planes) { relink(); }
    TestImage& operator=(const TestImage& o) {
        img = o.img;
        planes = o.planes;
        relink();
        return *this;
    }

    void reset(uint32_t format, int width, int height, int pad = 0) {
        img = VImage{};
        img.format = format;
        img.width = (uint32_t)width;
        img.height = (uint32_t)height;
        planes.assign(planeCount(format), {});
        for (int p = 0; p < planeCount(format); ++p) {
            const int rb = rowBytes(format, width, p);
            const int rows = planeRows(format, height, p);
            img.stride[p] = rb + pad;
            // The last row carries no padding: 3 rows of 12 bytes with pad 2 take 14 * 2 + 12 = 40
            // bytes. The test for zero rows keeps rows - 1 from turning into a huge size.
            planes[p].assign(rows > 0 ? (size_t)img.stride[p] * (rows - 1) + rb : 0, 0);
        }
        relink();
    }
    void relink() {
        for (size_t p = 0; p < planes.size(); ++p) img.data[p] = planes[p].empty() ? nullptr : planes[p].data();
    }
    // Padding bytes consume random draws too, so one seed gives different pixels to images with
    // different pads.
    void fill(uint32_t seed) {
        std::mt19937 rng(seed);
        for (auto& plane : planes) {
            for (auto& b : plane) b = (uint8_t)rng();
        }
    }
    void fillValue(uint8_t v) {
        for (auto& plane : planes) std::memset(plane.data(), v, plane.size());
    }
    // Compares whole buffers, padding included, but neither format nor size. firstDiffRow looks at
    // pixel bytes only and allows different strides.
    bool operator==(const TestImage& o) const { return planes == o.planes; }
    VImage* v() { return &img; }
    const VImage* v() const { return &img; }

    template <typename T>
    T* row(int y, int p = 0) {
        return reinterpret_cast<T*>(img.data[p] + y * (ptrdiff_t)img.stride[p]);
    }
    // x counts elements of T, not pixels: byte 1 of pixel 2 in a 3-byte format is x = 7. Copying
    // with memcpy keeps this valid where a pad leaves rows unaligned for T.
    template <typename T>
    T at(int x, int y, int p = 0) const {
        T v;
        std::memcpy(&v, img.data[p] + y * (ptrdiff_t)img.stride[p] + x * sizeof(T), sizeof(T));
        return v;
    }
    template <typename T>
    void set(int x, int y, T v, int p = 0) {
        std::memcpy(img.data[p] + y * (ptrdiff_t)img.stride[p] + x * sizeof(T), &v, sizeof(T));
    }
    // The first plane row (or chroma row) that differs from o, or -1.
    int firstDiffRow(const TestImage& o, int p = 0) const {
        // Size and format come from this image alone, so o must have at least the same rows and
        // row bytes.
        const int rows = planeRows(img.format, (int)img.height, p);
        const int rb = rowBytes(img.format, (int)img.width, p);
        for (int y = 0; y < rows; ++y) {
            if (std::memcmp(img.data[p] + y * (ptrdiff_t)img.stride[p], o.img.data[p] + y * (ptrdiff_t)o.img.stride[p],
                            rb) != 0) {
                return y;
            }
        }
        return -1;
    }
};

// Runs f with NEON masked off, restoring the feature word afterwards.
template <typename F>
void withoutNeon(F f) {
    // An ASSERT that fails inside a lambda f returns only from f, so the restoring call still
    // runs.
    const uint32_t saved = moxMaskCpuFlags(~kMoxCpuHasNeon);
    f();
    moxMaskCpuFlags(saved);
}

// Both bounds are inclusive and must fit T. Values are drawn as int64_t because the standard
// distribution does not support 8-bit types.
template <typename T>
std::vector<T> randomVector(size_t n, uint32_t seed, int64_t lo, int64_t hi) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> dist(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = (T)dist(rng);
    return v;
}

inline std::string shape(int sw, int sh, int dw, int dh) {
    return std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(dw) + "x" + std::to_string(dh);
}

}  // namespace rsztest
