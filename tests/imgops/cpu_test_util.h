// Helpers of the CPU image-operation tests: random images, plane comparison, the scalar/NEON
// switch and a parallel-for pool for the whole test binary.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "face_fixture.h"
#include "mox/mox_cpu.h"
#include "vimage.h"

namespace cputest {

using zbtest::makeTestImage;
using zbtest::TestImage;

inline uint8_t* rowOf(const VImage& img, uint32_t y, int plane = 0) {
    return img.data[plane] + static_cast<ptrdiff_t>(y) * img.stride[plane];
}
inline uint8_t& at(const VImage& img, uint32_t x, uint32_t y) { return rowOf(img, y)[x]; }

inline uint32_t rowBytes(const VImage& img) {
    switch (img.format) {
        case kVIFormatR8G8B8:
        case kVIFormatB8G8R8:
            return 3 * img.width;
        case kVIFormatGrayU16:
            return 2 * img.width;
        case kVIFormatGrayFLOAT:
            return 4 * img.width;
        default:
            return img.width;
    }
}

inline std::unique_ptr<TestImage> randomImage(uint32_t w, uint32_t h, uint32_t format, uint32_t seed,
                                              uint32_t pad = 0) {
    auto t = makeTestImage(w, h, format, pad);
    std::mt19937 rng(seed);
    for (auto& b : t->bytes) b = static_cast<uint8_t>(rng() >> 24);
    return t;
}

inline void fillGray(const VImage& img, uint8_t v) {
    for (uint32_t y = 0; y < img.height; ++y) std::memset(rowOf(img, y), v, rowBytes(img));
}

// First differing pixel of plane p as text, "" when the planes agree (padding excluded).
inline std::string firstDiff(const VImage& a, const VImage& b, int plane = 0) {
    const uint32_t rows = plane == 0 ? a.height : a.height / 2;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* pa = rowOf(a, y, plane);
        const uint8_t* pb = rowOf(b, y, plane);
        for (uint32_t x = 0; x < rowBytes(a); ++x) {
            if (pa[x] != pb[x]) {
                return "plane " + std::to_string(plane) + " byte (" + std::to_string(x) + ", " + std::to_string(y) +
                       "): " + std::to_string(pa[x]) + " vs " + std::to_string(pb[x]);
            }
        }
    }
    return "";
}

// Runs the scalar paths while it lives.
class ScalarOnly {
public:
    ScalarOnly() : saved(moxMaskCpuFlags(0)) {}
    ~ScalarOnly() { moxMaskCpuFlags(saved); }
    ScalarOnly(const ScalarOnly&) = delete;
    ScalarOnly& operator=(const ScalarOnly&) = delete;

private:
    uint32_t saved;
};

}  // namespace cputest
