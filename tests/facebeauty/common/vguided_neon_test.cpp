// Guided filters with NEON masked off and on: the same output for block widths below one vector,
// whole vectors, vectors with a scalar tail or an overlapped last block, on every variant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "facebeauty/vfilter.h"
#include "fb_test_util.h"
#include "fb_tight_image.h"

namespace {

using fbt::TightImage;

uint32_t bitsOf(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Edges and texture, so that the coefficients vary and some windows are flat.
void fillScene(TightImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    const int32_t w = static_cast<int32_t>(img.v.width), h = static_cast<int32_t>(img.v.height);
    const int32_t bpp = fbt::rowBytes(img.v, 0) / w;
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* r = img.v.data[0] + static_cast<int64_t>(y) * img.v.stride[0];
        for (int32_t x = 0; x < w * bpp; ++x) {
            const int32_t base = (x / bpp) < w / 2 ? 60 : 190;
            r[x] = static_cast<uint8_t>(y % 5 == 0 ? base : std::min(255, base + static_cast<int32_t>(rng() % 50)));
        }
    }
}

TEST(VGuidedNeon, U8VariantsEqualTheScalarPath) {
    struct Case {
        uint32_t guide;  // Gray, or a colour layout for the colour guide
        int32_t mode;
        int32_t W, H, radius, scale;
    };
    // Reduced widths 1 to 17 around the four-pixel coefficient blocks; full widths below eight,
    // at eight and past it for the output rows; exact ratios 2 and 4, the resizer (scales 1, 3).
    const Case cases[] = {
        {kVIFormatGray, 2, 6, 10, 6, 2},   {kVIFormatGray, 2, 8, 10, 2, 2},     {kVIFormatGray, 2, 14, 12, 6, 2},
        {kVIFormatGray, 2, 18, 8, 6, 2},     {kVIFormatGray, 2, 34, 14, 10, 2},   {kVIFormatGray, 2, 36, 20, 12, 4},
        {kVIFormatGray, 2, 68, 16, 12, 4},   {kVIFormatGray, 2, 7, 9, 3, 1},      {kVIFormatGray, 2, 8, 8, 3, 1},
        {kVIFormatGray, 2, 9, 7, 5, 1},      {kVIFormatGray, 2, 17, 11, 5, 1},    {kVIFormatGray, 2, 31, 20, 9, 3},
        {kVIFormatGray, 0, 5, 9, 3, 1},      {kVIFormatGray, 0, 16, 12, 4, 2},    {kVIFormatGray, 0, 27, 13, 6, 3},
        {kVIFormatGray, 1, 7, 8, 3, 1},      {kVIFormatGray, 1, 21, 12, 4, 2},    {kVIFormatGray, 1, 33, 15, 6, 3},
        {kVIFormatB8G8R8, 0, 9, 9, 3, 1},    {kVIFormatB8G8R8A8, 0, 24, 12, 4, 2}, {kVIFormatR8G8B8A8, 0, 19, 10, 3, 1},
        {kVIFormatR8G8B8, 0, 30, 14, 6, 3},
    };
    for (int32_t pad : {0, 3}) {
        for (const Case& c : cases) {
            const std::string shape = "guide " + std::to_string(c.guide) + " mode " + std::to_string(c.mode) + " " +
                                      fbt::shape(c.W, c.H) + " r" + std::to_string(c.radius) + " s" +
                                      std::to_string(c.scale) + " pad " + std::to_string(pad);
            TightImage guide(c.guide, c.W, c.H, pad), input(kVIFormatGray, c.W, c.H, pad);
            fillScene(guide, static_cast<uint32_t>(c.W * 31 + c.mode));
            fillScene(input, static_cast<uint32_t>(c.H * 17 + c.mode));
            // The self-guided mode filters its own plane, with the input's pitch as the geometry's.
            TightImage& geo = c.mode == 2 ? input : guide;
            TightImage a(kVIFormatGray, c.W, c.H, pad), b(kVIFormatGray, c.W, c.H, pad);
            a.fill(1);
            b.fill(1);
            for (float eps : {0.0f, 0.004f}) {
                {
                    fbt::ScalarOnly scalar;
                    ASSERT_EQ(
                        vmoxGuidedfilter_U8Blk(geo.get(), input.get(), a.get(), c.radius, c.scale, c.mode, eps), 0)
                        << shape;
                }
                ASSERT_EQ(vmoxGuidedfilter_U8Blk(geo.get(), input.get(), b.get(), c.radius, c.scale, c.mode, eps), 0)
                    << shape;
                ASSERT_EQ(a.planes, b.planes) << shape << " eps " << eps;
            }
        }
    }
}

TEST(VGuidedNeon, ExactRatioEnlargementEqualsTheScalarPath) {
    struct Case {
        int32_t W, H, radius, scale;
    };
    // Self-guided scales 2 and 4. Reduced widths give 0 to 10 sample intervals per coefficient row
    // (below one block of four, one block, an overlapped last block, whole blocks); full widths
    // below eight, at eight, whole blocks and an overlapped last block of the output rows; one,
    // two and several reduced rows, so the edge bands meet, touch and sit apart.
    const Case cases[] = {
        {2, 2, 2, 2},    {4, 6, 2, 2},    {6, 4, 2, 2},   {8, 8, 6, 2},    {10, 2, 2, 2},
        {10, 12, 6, 2},  {12, 10, 6, 2},  {16, 6, 6, 2},  {18, 14, 6, 2},  {22, 10, 10, 2},
        {34, 16, 10, 2}, {4, 4, 4, 4},    {8, 8, 4, 4},   {12, 8, 12, 4},  {20, 4, 4, 4},
        {20, 16, 12, 4}, {24, 12, 12, 4}, {36, 20, 12, 4}, {44, 8, 12, 4}, {68, 24, 20, 4},
    };
    for (int32_t pad : {0, 3}) {
        for (const Case& c : cases) {
            for (int32_t scene = 0; scene < 2; ++scene) {
                const std::string shape = fbt::shape(c.W, c.H) + " r" + std::to_string(c.radius) + " s" +
                                          std::to_string(c.scale) + " pad " + std::to_string(pad) +
                                          (scene == 0 ? " edges" : " noise");
                TightImage input(kVIFormatGray, c.W, c.H, pad);
                // Edges give flat and steep windows; noise drives the output into both clamps.
                if (scene == 0) {
                    fillScene(input, static_cast<uint32_t>(c.W * 7 + c.H));
                } else {
                    input.fill(static_cast<uint32_t>(c.W * 11 + c.H));
                }
                TightImage a(kVIFormatGray, c.W, c.H, pad), b(kVIFormatGray, c.W, c.H, pad);
                a.fill(1);
                b.fill(1);
                for (float eps : {0.0f, 0.004f, 0.1f}) {
                    {
                        fbt::ScalarOnly scalar;
                        ASSERT_EQ(
                            vmoxGuidedfilter_U8Blk(input.get(), input.get(), a.get(), c.radius, c.scale, 2, eps), 0)
                            << shape;
                    }
                    ASSERT_EQ(vmoxGuidedfilter_U8Blk(input.get(), input.get(), b.get(), c.radius, c.scale, 2, eps), 0)
                        << shape;
                    // Every sample including the row padding: the vector rows write nothing beyond W.
                    ASSERT_EQ(a.planes, b.planes) << shape << " eps " << eps;
                }
            }
        }
    }
}

void fillPlane(fbt::TightPlaneF32& p, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < p.m.height; ++y) {
        for (int32_t x = 0; x < p.m.width; ++x) {
            const float base = x < p.m.width / 2 ? 20.0f : 70.0f;
            p.m.data[static_cast<int64_t>(y) * p.m.pitch + x] = base + static_cast<float>(rng() % 1000) * 0.01f;
        }
    }
}

TEST(VGuidedNeon, F32FilterEqualsTheScalarPath) {
    struct Case {
        int32_t W, H, radius, scale;
        int32_t mask;  // 0 none, 1 of the plane's size, 2 a smaller mask through the column table
    };
    // Plane and reduced widths from 1 to 19: below one block, whole blocks, blocks with a tail;
    // 3 x 3 means (d = 3) and box means (d = 1, 5, 7).
    const Case cases[] = {
        {3, 5, 3, 1, 0},  {4, 4, 3, 1, 1},   {5, 6, 3, 1, 2},  {7, 7, 4, 1, 0},   {8, 9, 3, 1, 1},
        {9, 6, 3, 1, 0},  {13, 8, 6, 2, 2},  {16, 9, 6, 2, 0}, {17, 10, 8, 2, 1}, {19, 11, 5, 1, 0},
        {38, 12, 14, 2, 2}, {33, 9, 7, 1, 1}, {12, 12, 1, 1, 0}, {40, 20, 12, 4, 0}, {30, 16, 9, 3, 2},
    };
    for (int32_t pad : {0, 5}) {
        for (const Case& c : cases) {
            const std::string shape = fbt::shape(c.W, c.H) + " r" + std::to_string(c.radius) + " s" +
                                      std::to_string(c.scale) + " mask " + std::to_string(c.mask) + " pad " +
                                      std::to_string(pad);
            fbt::TightPlaneF32 in(c.W, c.H, pad), a(c.W, c.H, pad), b(c.W, c.H, pad);
            fillPlane(in, static_cast<uint32_t>(c.W * 13 + c.H));
            fillPlane(a, 4);
            fillPlane(b, 4);
            const int32_t mw = c.mask == 2 ? (c.W + 1) / 2 : c.W, mh = c.mask == 2 ? (c.H + 1) / 2 : c.H;
            fbt::Mask weight(mw, mh);
            ASSERT_EQ(weight.rc, 0);
            fbt::fillRandom(weight.get(), 8);
            const int32_t rect[4] = {0, 0, c.W, c.H};
            const VMask* wp = c.mask != 0 ? weight.get() : nullptr;
            const int32_t* rp = c.mask != 0 ? rect : nullptr;
            {
                fbt::ScalarOnly scalar;
                ASSERT_EQ(
                    VGuidedfilter_F32Blk(nullptr, in.get(), in.get(), wp, rp, a.get(), c.radius, c.scale, 0.5f), 0)
                    << shape;
            }
            ASSERT_EQ(VGuidedfilter_F32Blk(nullptr, in.get(), in.get(), wp, rp, b.get(), c.radius, c.scale, 0.5f), 0)
                << shape;
            for (size_t i = 0; i < a.data.size(); ++i) {
                // Bits, not values: the vector and scalar paths round alike.
                ASSERT_EQ(bitsOf(a.data[i]), bitsOf(b.data[i])) << shape << " at " << i;
            }
        }
    }
}

}  // namespace
