// Helpers of the Lab engine's internal tests: frames drawn by a function, masks, synthetic faces and
// handles built for the apply steps.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "facebeauty/vimg.h"
#include "facebeauty/vmask.h"
#include "skin_color_lab/skincolorlab.h"

namespace labtest {

// An NV21 frame with luma fn(x, y) and uniform chroma.
struct LabFrame {
    std::vector<uint8_t> bytes;
    VImage img{};
    LabFrame(int32_t w, int32_t h, const std::function<int(int32_t, int32_t)>& luma, uint8_t u, uint8_t v)
        : bytes(static_cast<size_t>(w) * h * 3 / 2) {
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) bytes[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(luma(x, y));
        }
        for (size_t i = static_cast<size_t>(w) * h; i + 1 < bytes.size(); i += 2) {
            bytes[i] = v;
            bytes[i + 1] = u;
        }
        img.format = kVIFormatNV21;
        img.width = static_cast<uint32_t>(w);
        img.height = static_cast<uint32_t>(h);
        img.data[0] = bytes.data();
        img.data[1] = bytes.data() + static_cast<size_t>(w) * h;
        img.stride[0] = img.stride[1] = w;
    }
    const VImage* get() const { return &img; }
};

struct Mask {
    VMask m{nullptr, 0, 0, 0};
    Mask(int32_t w, int32_t h, uint8_t v) {
        EXPECT_EQ(VMaskCreate(nullptr, &m, w, h), 0);
        for (int32_t y = 0; y < h; ++y) memset(m.data + static_cast<int64_t>(y) * m.pitch, v, w);
    }
    ~Mask() { VMaskFree(nullptr, &m); }
    Mask(const Mask&) = delete;
    Mask& operator=(const Mask&) = delete;
    VMask* get() { return &m; }
    uint8_t& at(int32_t x, int32_t y) { return m.data[static_cast<int64_t>(y) * m.pitch + x]; }
};

struct Faces {
    std::vector<int32_t> points;
    std::vector<float> values;
    FaceOutlines rec{};
};

// count faces of n points each on a spiral of the given radius around (100 + i dx, cy); one value per face.
inline std::unique_ptr<Faces> blobFaces(int32_t count, int32_t n, int32_t cy, int32_t radius, int32_t dx, float value) {
    auto f = std::make_unique<Faces>();
    for (int32_t i = 0; i < count; ++i) {
        for (int32_t k = 0; k < n; ++k) {
            const double t = 2.0 * M_PI * k / n, r = radius * (0.3 + 0.7 * k / n);
            f->points.push_back(static_cast<int32_t>(std::lround(100 + i * dx + r * std::cos(t))));
            f->points.push_back(static_cast<int32_t>(std::lround(cy + r * std::sin(t))));
        }
        f->values.push_back(value);
    }
    f->rec.points = f->points.data();
    f->rec.pointsPerFace = n;
    f->rec.faceCount = count;
    f->rec.perFace = f->values.data();
    f->rec.stride = 1;
    return f;
}

// A float plane over its own storage with a pitch wider than the width.
struct Plane {
    std::vector<float> v;
    VMaskF32 p{nullptr, 0, 0, 0};
    Plane(int32_t w, int32_t h) : v(static_cast<size_t>(w + 3) * h) {
        p.data = v.data();
        p.pitch = w + 3;
        p.width = w;
        p.height = h;
    }
    float& at(int32_t x, int32_t y) { return p.data[static_cast<int64_t>(y) * p.pitch + x]; }
};

}  // namespace labtest
