// Images, masks and float planes whose last row ends exactly at the end of its allocation, so a
// read or write past it trips AddressSanitizer.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "facebeauty/vmask.h"
#include "fb_test_util.h"
#include "vimage.h"

namespace fbt {

struct TightImage {
    VImage v{};
    std::vector<std::vector<uint8_t>> planes;

    // pad: extra bytes per row beyond the samples (plane strides stay equal for NV formats).
    TightImage(uint32_t format, int32_t w, int32_t h, int32_t pad) {
        v.format = format;
        v.width = static_cast<uint32_t>(w);
        v.height = static_cast<uint32_t>(h);
        const int n = format == kVIFormatNV12 || format == kVIFormatNV21 ? 2 : (format == kVIFormatYV12 ? 3 : 1);
        planes.resize(static_cast<size_t>(n));
        for (int p = 0; p < n; ++p) {
            const int32_t rb = rowBytes(v, p), rows = planeRows(v, p);
            v.stride[p] = (format == kVIFormatYV12 && p > 0 ? rb : rowBytes(v, 0)) + pad;
            planes[p].assign(static_cast<size_t>(v.stride[p]) * (rows - 1) + rb, 0);
            v.data[p] = planes[p].data();
        }
    }
    TightImage(const TightImage&) = delete;
    TightImage& operator=(const TightImage&) = delete;

    void fill(uint32_t seed) {
        std::mt19937 rng(seed);
        for (auto& pl : planes) {
            for (auto& b : pl) b = static_cast<uint8_t>(rng());
        }
    }
    VImage* get() { return &v; }
};

struct TightPlaneF32 {
    VMaskF32 m{};
    std::vector<float> data;

    TightPlaneF32(int32_t w, int32_t h, int32_t pad) {
        m.width = w;
        m.height = h;
        m.pitch = w + pad;
        data.assign(static_cast<size_t>(m.pitch) * (h - 1) + w, 0.0f);
        m.data = data.data();
    }
    TightPlaneF32(const TightPlaneF32&) = delete;
    TightPlaneF32& operator=(const TightPlaneF32&) = delete;
    VMaskF32* get() { return &m; }
};

}  // namespace fbt
