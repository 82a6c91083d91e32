// Test images for the image library's filters: planes flush against the end of their allocation
// (an over-read trips AddressSanitizer), fixed-seed content, and a switch between the scalar and
// the NEON paths.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mox/mox_cpu.h"
#include "vimage.h"

namespace moxtest {

// One plane of rows bytes each (stride apart), the last row ending at the allocation's end.
struct Plane {
    std::unique_ptr<uint8_t[]> mem;
    size_t size = 0;
};

class Image {
public:
    Image() = default;
    // strideExtra bytes of padding at the end of every row but the last.
    Image(uint32_t format, int32_t width, int32_t height, int32_t strideExtra = 0) { init(format, width, height, strideExtra); }

    void init(uint32_t format, int32_t width, int32_t height, int32_t strideExtra = 0) {
        planes_.clear();
        img_ = VImage{};
        img_.format = format;
        img_.width = static_cast<uint32_t>(width);
        img_.height = static_cast<uint32_t>(height);
        switch (format) {
            case kVIFormatNV12:
            case kVIFormatNV21:
                addPlane(0, width, height, strideExtra);
                addPlane(1, width, height / 2, strideExtra);
                break;
            case kVIFormatR8G8B8:
            case kVIFormatB8G8R8:
                addPlane(0, 3 * width, height, strideExtra);
                break;
            case kVIFormatGrayS16:
            case kVIFormatGrayU16:
            case kVIFormatUV8:
                addPlane(0, 2 * width, height, strideExtra);
                break;
            case kVIFormatGrayFLOAT:
            case kVIFormatGrayS32:
            case kVIFormatGrayU32:
                addPlane(0, 4 * width, height, strideExtra);
                break;
            default:
                addPlane(0, width, height, strideExtra);
                break;
        }
    }

    VImage* get() { return &img_; }
    const VImage* get() const { return &img_; }
    VImage view() const { return img_; }

    uint8_t* row(int plane, int32_t y) { return img_.data[plane] + static_cast<intptr_t>(y) * img_.stride[plane]; }
    const uint8_t* row(int plane, int32_t y) const {
        return img_.data[plane] + static_cast<intptr_t>(y) * img_.stride[plane];
    }
    template <typename T>
    T& at(int32_t x, int32_t y, int plane = 0) {
        return reinterpret_cast<T*>(row(plane, y))[x];
    }
    template <typename T>
    T at(int32_t x, int32_t y, int plane = 0) const {
        return reinterpret_cast<const T*>(row(plane, y))[x];
    }
    int planeCount() const { return static_cast<int>(planes_.size()); }
    int32_t rowBytes(int plane) const { return rowBytes_[plane]; }
    int32_t rows(int plane) const { return rows_[plane]; }

    void fillRandom(uint32_t seed) {
        std::mt19937 rng(seed);
        for (auto& p : planes_) {
            for (size_t i = 0; i < p.size; ++i) {
                p.mem[i] = static_cast<uint8_t>(rng() >> 24);
            }
        }
    }
    void fill(uint8_t value) {
        for (auto& p : planes_) {
            std::memset(p.mem.get(), value, p.size);
        }
    }
    // Every plane row by row (padding bytes excluded).
    bool samePixels(const Image& other) const {
        for (int p = 0; p < planeCount(); ++p) {
            for (int32_t y = 0; y < rows_[p]; ++y) {
                if (std::memcmp(row(p, y), other.row(p, y), static_cast<size_t>(rowBytes_[p])) != 0) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    void addPlane(int index, int32_t rowBytes, int32_t rows, int32_t strideExtra) {
        Plane p;
        const int32_t stride = rowBytes + strideExtra;
        p.size = rows > 0 ? static_cast<size_t>(stride) * static_cast<size_t>(rows - 1) + static_cast<size_t>(rowBytes) : 0;
        p.mem.reset(new uint8_t[p.size == 0 ? 1 : p.size]);
        std::memset(p.mem.get(), 0, p.size == 0 ? 1 : p.size);
        img_.data[index] = p.mem.get();
        img_.stride[index] = stride;
        rowBytes_[index] = rowBytes;
        rows_[index] = rows;
        planes_.push_back(std::move(p));
    }

    VImage img_{};
    std::vector<Plane> planes_;
    int32_t rowBytes_[4] = {};
    int32_t rows_[4] = {};
};

// Runs the scalar path while it lives; the previous mask comes back at the end.
class ScalarOnly {
public:
    ScalarOnly() : saved_(moxMaskCpuFlags(0)) {}
    ~ScalarOnly() { moxMaskCpuFlags(saved_); }
    ScalarOnly(const ScalarOnly&) = delete;
    ScalarOnly& operator=(const ScalarOnly&) = delete;

private:
    uint32_t saved_;
};

// Calls fn(neon) with NEON masked off, then with every feature on.
template <class F>
void forBothPaths(F fn) {
    {
        ScalarOnly scalar;
        fn(false);
    }
    fn(true);
}

inline std::string shapeText(int32_t w, int32_t h, int32_t extra = 0) {
    return std::to_string(w) + "x" + std::to_string(h) + " stride+" + std::to_string(extra);
}

}  // namespace moxtest
