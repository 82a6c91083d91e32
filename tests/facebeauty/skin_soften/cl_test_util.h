// Helpers of the soften OpenCL tests: images on the soften context, launches through the kernel
// map, read-back, and host references of the image samplers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "require_opencl.h"
#include "skin_soften/skin_soften_cl.h"

namespace sscltest {

// A host image as the kernels see it: ch floats per pixel (8-bit images hold value / 255).
struct Img {
    // A pixel's channels lie side by side in v, rows follow each other without padding, and the
    // size w * h * ch must stay in step with v.
    int w = 0;
    int h = 0;
    int ch = 1;
    std::vector<float> v;
    Img() = default;
    Img(int width, int height, int channels, float fill = 0.0f)
        : w(width), h(height), ch(channels), v(static_cast<size_t>(width) * height * channels, fill) {}
    // With w = 4 and ch = 2, at(2, 1, 1) is v[(1 * 4 + 2) * 2 + 1] = v[13]. Nothing checks the
    // range, so coordinates that may leave the image go through clamped().
    float& at(int x, int y, int c = 0) { return v[(static_cast<size_t>(y) * w + x) * ch + c]; }
    float at(int x, int y, int c = 0) const { return v[(static_cast<size_t>(y) * w + x) * ch + c]; }
    float clamped(int x, int y, int c = 0) const {
        return at(std::min(std::max(x, 0), w - 1), std::min(std::max(y, 0), h - 1), c);
    }
    // Nearest and linear filters, clamped to the edge, in pixel units and normalised.
    float nearest(float px, float py, int c = 0) const {
        return clamped(static_cast<int>(std::floor(px)), static_cast<int>(std::floor(py)), c);
    }
    // Pixel centres lie at half units, hence the shift by 0.5: px = 1.0 gives x = 0.5 and mixes
    // pixels 0 and 1 equally. At px = 0.25, x0 is -1 and both neighbours clamp to pixel 0, so the
    // edge value comes back unmixed.
    float linear(float px, float py, int c = 0) const {
        const float x = px - 0.5f, y = py - 0.5f;
        const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
        const float fx = x - x0, fy = y - y0;
        return (1 - fx) * (1 - fy) * clamped(x0, y0, c) + fx * (1 - fy) * clamped(x0 + 1, y0, c) +
               (1 - fx) * fy * clamped(x0, y0 + 1, c) + fx * fy * clamped(x0 + 1, y0 + 1, c);
    }
    // Normalised coordinates run from 0 to 1 over the whole image, so scaling by w and h gives the
    // pixel units of the plain forms.
    float nearestN(float nx, float ny, int c = 0) const { return nearest(nx * w, ny * h, c); }
    float linearN(float nx, float ny, int c = 0) const { return linear(nx * w, ny * h, c); }
};

// 8-bit values (stored as value / 255): smooth ramps plus grain.
inline Img pattern8(int w, int h, int ch, uint32_t seed, int lo = 0, int hi = 255) {
    Img img(w, h, ch);
    // A fixed seed makes the grain repeat from run to run, so a failing comparison can be
    // reproduced.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> grain(-20, 20);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c) {
                // The modulo makes a sawtooth: with w + h = 100 and the default range, x = 10, y =
                // 5, c = 0 gives 255 * 40 / 100 = 102, and grain moves it to 82..122. Clamping
                // comes after the grain so the value stays within lo..hi.
                const int base = lo + (hi - lo) * ((x * 3 + y * 2 + c * 40) % (w + h)) / (w + h);
                img.at(x, y, c) = std::min(std::max(base + grain(rng), lo), hi) / 255.0f;
            }
    return img;
}

inline Img patternF(int w, int h, int ch, uint32_t seed, float lo, float hi) {
    Img img(w, h, ch);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    for (float& x : img.v) x = d(rng);
    return img;
}

enum class Kind { U8, F32 };

// Images on the soften context; two-channel images follow the device (CL_RG or CL_R twice as wide).
class Device {
public:
    Device() : cl(SkinSoftenCL::getInstance()) {
        // The context is a shared singleton, so its mutex is held while waiting for the build. The
        // lock ends with the constructor; run() and read() take none.
        std::lock_guard<std::mutex> lock(cl.mutex);
        cl.waitForBuild();
    }
    ~Device() {
        // Only the images made by image() are released; context and queue belong to the singleton.
        // A cl_mem from image() must therefore not be used after its Device is gone, nor released
        // by the caller.
        for (cl_mem m : images) clReleaseMemObject(m);
    }

    cl_mem image(const Img& img, Kind kind, bool oneD = false) {
        cl_image_format format{};
        format.image_channel_data_type = kind == Kind::U8 ? CL_UNORM_INT8 : CL_FLOAT;
        size_t width = static_cast<size_t>(img.w);
        if (img.ch == 1) {
            format.image_channel_order = CL_R;
        } else if (cl.rgImages) {
            format.image_channel_order = CL_RG;
        } else {
            format.image_channel_order = CL_R;
            // Without CL_RG, channel c of pixel x sits in column 2 * x + c. read() doubles its
            // region by the same rule, so both must change together.
            width *= 2;
        }
        cl_image_desc desc{};
        desc.image_type = oneD ? CL_MEM_OBJECT_IMAGE1D : CL_MEM_OBJECT_IMAGE2D;
        desc.image_width = width;
        desc.image_height = oneD ? 1 : static_cast<size_t>(img.h);
        std::vector<uint8_t> bytes = hostBytes(img, kind);
        cl_int err = CL_SUCCESS;
        // CL_MEM_COPY_HOST_PTR copies during the call, which is why the local byte vector may die
        // on return.
        cl_mem mem = clCreateImage(cl.context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, &format, &desc, bytes.data(),
                                   &err);
        EXPECT_EQ(err, CL_SUCCESS);
        images.push_back(mem);
        return mem;
    }

    Img read(cl_mem mem, int w, int h, int ch, Kind kind) {
        Img img(w, h, ch);
        const size_t elem = kind == Kind::U8 ? 1 : 4;
        std::vector<uint8_t> bytes(img.v.size() * elem);
        const size_t origin[3] = {0, 0, 0};
        const size_t region[3] = {static_cast<size_t>(w) * (ch == 2 && !cl.rgImages ? 2 : 1), static_cast<size_t>(h), 1};
        // The read blocks, so the bytes are complete before the loop converts them. Row pitch 0
        // means tightly packed rows, matching the layout of Img.
        EXPECT_EQ(clEnqueueReadImage(cl.queue, mem, CL_TRUE, origin, region, 0, 0, bytes.data(), 0, nullptr, nullptr),
                  CL_SUCCESS);
        for (size_t i = 0; i < img.v.size(); ++i) {
            if (kind == Kind::U8) {
                img.v[i] = bytes[i] / 255.0f;
            } else {
                std::memcpy(&img.v[i], &bytes[i * 4], 4);
            }
        }
        return img;
    }

    template <typename... Args>
    void run(const char* name, size_t gx, size_t gy, Args... args) {
        // The arguments are bound in the order given, from index 0. Only cl_mem and float
        // overloads exist, so an int passed here would reach the kernel as a float. A failed
        // ASSERT leaves only this function; the calling test goes on.
        cl_kernel k = cl.kernel(name);
        ASSERT_NE(k, nullptr) << name;
        cl_uint index = 0;
        (setArg(k, index++, args), ...);
        size_t global[3], local[3];
        getWorkSize(k, gx, gy, global, local);
        ASSERT_EQ(clEnqueueNDRangeKernel(cl.queue, k, 2, nullptr, global, local, 0, nullptr, nullptr), CL_SUCCESS)
            << name;
        // Waiting here means results are ready for the host, and a failing launch is reported
        // under its own kernel name.
        ASSERT_EQ(clFinish(cl.queue), CL_SUCCESS) << name;
    }

    SkinSoftenCL& cl;

private:
    static void setArg(cl_kernel k, cl_uint i, cl_mem m) { EXPECT_EQ(clSetKernelArg(k, i, sizeof(m), &m), CL_SUCCESS) << i; }
    static void setArg(cl_kernel k, cl_uint i, float f) { EXPECT_EQ(clSetKernelArg(k, i, sizeof(f), &f), CL_SUCCESS) << i; }

    static std::vector<uint8_t> hostBytes(const Img& img, Kind kind) {
        std::vector<uint8_t> bytes;
        for (float x : img.v) {
            if (kind == Kind::U8) {
                // Rounds to the nearest level after clamping: 0.5 becomes 127.5 and then 128.
                // pattern8 values come back as the exact level they were made from.
                bytes.push_back(static_cast<uint8_t>(std::lround(std::min(std::max(x, 0.0f), 1.0f) * 255.0f)));
            } else {
                uint8_t b[4];
                std::memcpy(b, &x, 4);
                bytes.insert(bytes.end(), b, b + 4);
            }
        }
        return bytes;
    }

    std::vector<cl_mem> images;
};

// Largest difference between an 8-bit result and its reference (both / 255), in levels; the
// reference saturated as the store does.
inline float maxLevelError(const Img& got, const Img& ref) {
    // The reference is not rounded to a level, so even a perfectly rounded result can differ by up
    // to 0.5. Both images need the same layout, as only got's size bounds the loop.
    float worst = 0.0f;
    for (size_t i = 0; i < got.v.size(); ++i) {
        const float r = std::min(std::max(ref.v[i], 0.0f), 1.0f);
        worst = std::max(worst, std::fabs(got.v[i] - r) * 255.0f);
    }
    return worst;
}

// Largest difference of float results, relative to max(1, |reference|).
inline float maxFloatError(const Img& got, const Img& ref) {
    float worst = 0.0f;
    for (size_t i = 0; i < got.v.size(); ++i) {
        // Above 1 the error is relative, below it absolute: 50.5 against 50 counts 0.01, while 0.2
        // against 0.1 counts 0.1. This keeps references near zero from blowing up the ratio.
        worst = std::max(worst, std::fabs(got.v[i] - ref.v[i]) / std::max(1.0f, std::fabs(ref.v[i])));
    }
    return worst;
}

}  // namespace sscltest
