// Shared pieces of the launcher tests: the context with every kernel made, host images in the
// kinds the launchers take, read-back, and a photo-like test pattern.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if !defined(__aarch64__) && defined(__clang__)
#include <immintrin.h>
#endif

#include "hidden_kernel.h"
#include "imgops/bilta_img_ops_opencl.h"
#include "runtime/kernel_map.h"
#include "runtime/opencl_context.h"

// OpenCL runs in every build, the cross build on the unpacked arm64 PoCL: no library is a failure.
#define ZB_REQUIRE_OPENCL() ASSERT_TRUE(ubo::OpenclSymbols::getInstance().loaded) << "no OpenCL library loaded"

namespace zbtest {

// IEEE half precision, the reference for half-float images: the compiler's half type, or on
// x86 under clang (no _Float16 before clang 15) the F16C conversions of x86-64-v3, which round
// to nearest even the same way.
#if defined(__aarch64__) || !defined(__clang__)
#if defined(__aarch64__)
using HalfFloat = __fp16;
#else
using HalfFloat = _Float16;
#endif

inline uint16_t halfBits(float v) {
    const HalfFloat h = static_cast<HalfFloat>(v);
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof(bits));
    return bits;
}

inline float halfValue(uint16_t bits) {
    HalfFloat h;
    std::memcpy(&h, &bits, sizeof(h));
    return static_cast<float>(h);
}
#else
inline uint16_t halfBits(float v) { return static_cast<uint16_t>(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT)); }
inline float halfValue(uint16_t bits) { return _cvtsh_ss(bits); }
#endif  // defined(__aarch64__) || !defined(__clang__)

// A host image of 8-bit (or wider) elements, rows packed: cols elements per row, each of
// bytes bytes; for packed RGB cols = 3 x width, for chroma pairs cols = 2 x width.
template <typename T>
struct HostPlane {
    int cols = 0;
    int rows = 0;
    std::vector<T> data;

    HostPlane() = default;
    HostPlane(int c, int r, T fill = T()) : cols(c), rows(r), data(static_cast<size_t>(c) * r, fill) {}
    T& at(int c, int r) { return data[static_cast<size_t>(r) * cols + c]; }
    T at(int c, int r) const { return data[static_cast<size_t>(r) * cols + c]; }
    // Element at a clamped position (the clamp-to-edge reads of the kernels).
    T clamped(int c, int r) const {
        return at(std::min(std::max(c, 0), cols - 1), std::min(std::max(r, 0), rows - 1));
    }
};

using Plane8 = HostPlane<uint8_t>;

// Smooth gradients and a disc with a hard edge, plus per-pixel texture strong enough that
// neighbouring samples differ (a kernel reading the wrong neighbour shows). channels values
// per pixel, interleaved.
inline Plane8 photoPattern(int width, int height, int channels, uint32_t seed) {
    Plane8 p(width * channels, height);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> grain(-24, 24);
    const float cx = width * 0.6f;
    const float cy = height * 0.4f;
    const float radius = std::min(width, height) * 0.3f;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool inDisc = (x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius;
            for (int c = 0; c < channels; ++c) {
                float v = 120.0f + 70.0f * std::sin(0.21f * x + 0.9f * c) * std::cos(0.17f * y - 0.4f * c);
                if (inDisc) v = 200.0f - 40.0f * c;
                v += static_cast<float>(grain(rng));
                p.at(x * channels + c, y) = static_cast<uint8_t>(std::min(std::max(v, 0.0f), 255.0f));
            }
        }
    }
    return p;
}

inline Plane8 randomPlane(int cols, int rows, uint32_t seed, int lo = 0, int hi = 255) {
    Plane8 p(cols, rows);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(lo, hi);
    for (uint8_t& v : p.data) v = static_cast<uint8_t>(any(rng));
    return p;
}

// The launcher tests' OpenCL objects. Programs are built once per process.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZB_REQUIRE_OPENCL();
        ctx_ = ubo::OpenclContext::getInstance("");
        if (ubo::getKernelMap().size() < ubo::builtinKernels().size()) {
            ASSERT_EQ(ubo::createBuiltinKernels(ctx_), 0);
        }
    }

    ubo::OpenclContext& ctx() { return *ctx_; }

    using Image = std::shared_ptr<cl::Image2D>;

    // elements: cols of the host plane; for CL_RG the host plane has 2 x width columns.
    Image makeImage(size_t width, size_t height, cl_channel_order order, cl_channel_type type, const void* data,
                    size_t rowBytes) {
        const cl_mem_flags flags = CL_MEM_READ_WRITE | (data ? CL_MEM_COPY_HOST_PTR : 0);
        return ctx_->allocateImage2D(width, height, order, type, flags, data ? static_cast<int>(rowBytes) : 0,
                                     const_cast<void*>(data));
    }

    // Packed RGB or mask (CL_UNSIGNED_INT8): one element per column.
    Image u8Image(const Plane8& p) {
        return makeImage(p.cols, p.rows, CL_R, CL_UNSIGNED_INT8, p.data.data(), p.cols);
    }
    // Luma or gray plane (CL_UNORM_INT8).
    Image lumaImage(const Plane8& p) { return makeImage(p.cols, p.rows, CL_R, CL_UNORM_INT8, p.data.data(), p.cols); }
    // Chroma pairs (two-channel CL_UNORM_INT8); p has 2 x pairs columns.
    Image chromaImage(const Plane8& p) {
        return makeImage(p.cols / 2, p.rows, CL_RG, CL_UNORM_INT8, p.data.data(), p.cols);
    }
    // Packed float RGB. A phone GPU takes CL_HALF_FLOAT images here; PoCL's half-float images
    // do not read or write correctly, so the tests use CL_FLOAT, which the kernels read and
    // write alike.
    Image floatImage(const HostPlane<float>& p) {
        return makeImage(p.cols, p.rows, CL_R, CL_FLOAT, p.data.data(), p.cols * sizeof(float));
    }

    // Every element of the image, rows packed (two-channel images as their pairs' bytes).
    template <typename T>
    HostPlane<T> read(const cl::Image2D& image) {
        size_t width = 0;
        size_t height = 0;
        size_t element = 0;
        clGetImageInfo(image(), CL_IMAGE_WIDTH, sizeof(width), &width, nullptr);
        clGetImageInfo(image(), CL_IMAGE_HEIGHT, sizeof(height), &height, nullptr);
        clGetImageInfo(image(), CL_IMAGE_ELEMENT_SIZE, sizeof(element), &element, nullptr);
        const int cols = static_cast<int>(width * element / sizeof(T));
        HostPlane<T> out(cols, static_cast<int>(height));
        const size_t origin[3] = {0, 0, 0};
        const size_t region[3] = {width, height, 1};
        const cl_int err = clEnqueueReadImage(ctx_->getQueue()(), image(), CL_TRUE, origin, region, width * element,
                                              0, out.data.data(), 0, nullptr, nullptr);
        EXPECT_EQ(err, CL_SUCCESS) << "clEnqueueReadImage";
        return out;
    }
    Plane8 read8(const cl::Image2D& image) { return read<uint8_t>(image); }

    ubo::OpenclContext* ctx_ = nullptr;
};

// Largest absolute difference between two planes of equal shape; where gives its position.
template <typename T>
int maxDiff(const HostPlane<T>& a, const HostPlane<T>& b, std::string* where = nullptr) {
    int worst = 0;
    for (int r = 0; r < a.rows; ++r) {
        for (int c = 0; c < a.cols; ++c) {
            const int d = std::abs(static_cast<int>(a.at(c, r)) - static_cast<int>(b.at(c, r)));
            if (d > worst) {
                worst = d;
                if (where) *where = "col " + std::to_string(c) + " row " + std::to_string(r);
            }
        }
    }
    return worst;
}

// 0..1 value to the 8-bit level a normalised write stores.
inline uint8_t unormLevel(float v) {
    return static_cast<uint8_t>(std::lround(std::min(std::max(v, 0.0f), 1.0f) * 255.0f));
}

}  // namespace zbtest
