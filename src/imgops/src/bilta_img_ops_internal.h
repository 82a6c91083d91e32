// Shared helpers of the CPU image operations: temporary images, clearing and byte clamps.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/kel_image_ops.h"
#include "vimage.h"

namespace imgops {

// False when the allocation hook says this allocation fails.
bool allocationAllowed();

// An owning temporary made without an allocator; img.data[0] is null when it could not be made.
class TempImage {
public:
    TempImage(uint32_t width, uint32_t height, uint32_t format);
    TempImage(const TempImage&) = delete;
    TempImage& operator=(const TempImage&) = delete;

    bool ok() const { return img.data[0] != nullptr; }

    VImage img{};

private:
    std::unique_ptr<ImageBuffer> buffer;
};

// Zeroes width bytes of every row of plane 0 of an 8-bit image.
inline void clearGray(const VImage& img) {
    for (uint32_t y = 0; y < img.height; ++y) std::memset(img.data[0] + static_cast<size_t>(y) * img.stride[0], 0, img.width);
}

inline uint8_t* row(const VImage& img, uint32_t y, int plane = 0) {
    return img.data[plane] + static_cast<ptrdiff_t>(y) * img.stride[plane];
}

inline uint8_t clampByte(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Copies plane 0 of a Gray image into another of the same size.
inline void copyGray(const VImage& dst, const VImage& src) {
    for (uint32_t y = 0; y < src.height; ++y) std::memcpy(row(dst, y), row(src, y), src.width);
}

}  // namespace imgops
