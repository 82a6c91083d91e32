// The sample portrait through the skin-soften adapter: cheeks smoother by about the measured
// amount on the road that ran, and every plane outside the grown skin mask as it came in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imgops/skin_soften.h"
#include "portrait_fixture.h"
#include "pyramid_model.h"
#include "test_support.h"

// A Gray mask over bytes of its own.
struct GrayMask {
    // img.data[0] points into this vector's buffer, so code that replaces or resizes px has to set
    // the pointer again, as checkPortraitSoften does; a copied GrayMask would still point at the
    // pixels of its source.
    std::vector<uint8_t> px;
    VImage img{};
    GrayMask(int32_t w, int32_t h, uint8_t v) : px(static_cast<size_t>(w) * h, v) {
        img.format = kVIFormatGray;
        img.width = static_cast<uint32_t>(w);
        img.height = static_cast<uint32_t>(h);
        img.data[0] = px.data();
        img.stride[0] = w;
    }
};

// Turns the fixture's face into the one-entry list the adapter takes. The points are multiplied by
// scale to follow the enlarged frame, while confidences and poses do not depend on the frame's
// size and go over unscaled.
inline std::vector<FaceItem> portraitFaces(const zbtest::PortraitFixture& fx, int32_t scale) {
    FaceItem item{};
    item.pointNum = 103;
    for (int32_t k = 0; k < 103; ++k) {
        item.points[k][0] = fx.face.points[k][0] * scale;
        item.points[k][1] = fx.face.points[k][1] * scale;
    }
    for (int32_t k = 0; k < 8; ++k) item.confidences[k] = fx.face.confidences[k];
    for (int32_t k = 0; k < 3; ++k) item.keyPoses[k] = static_cast<int32_t>(fx.face.keyPoses[k]);
    return {item};
}

// Reads plane 0 only, so a change in chroma never enters the cheek measure.
inline double patchVariance(const VImage& f, const std::vector<int32_t>& pixels) {
    return ssc::meanPatchVariance(f.data[0], static_cast<int32_t>(f.width), static_cast<int32_t>(f.height), f.stride[0],
                                  pixels);
}

// Pixels of the frame farther than grow from every skin pixel of the portrait's mask.
inline std::vector<uint8_t> farFromSkin(const zbtest::PngImage& skin, int32_t w, int32_t h, int32_t grow) {
    // Whole-number enlargement from mask to frame, used for both axes. With a frame four times as
    // wide as the mask s is 4, and frame column 7 reads mask column 1.
    const int32_t s = w / skin.width;
    std::vector<uint8_t> near(static_cast<size_t>(w) * h, 0);
    // Squares around each skin pixel, done through a row then column running maximum.
    std::vector<uint8_t> skinFull(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y) {
        // Mask values below 128 count as skin, so dark is skin and bright is background.
        for (int32_t x = 0; x < w; ++x) skinFull[static_cast<size_t>(y) * w + x] = skin.pixels[static_cast<size_t>(y / s) * skin.width + x / s] < 128;
    }
    std::vector<uint8_t> rows(static_cast<size_t>(w) * h, 0);
    // The forward sweep marks pixels up to grow to the right of skin, the backward sweep those to
    // the left. With skin at x = 10 alone and grow 3, they mark 10..13 and 7..10.
    for (int32_t y = 0; y < h; ++y) {
        // Starts far outside the row, so nothing is marked before the first skin pixel; this holds
        // while width plus grow stays below 2^20.
        int32_t last = -(1 << 20);
        for (int32_t x = 0; x < w; ++x) {
            if (skinFull[static_cast<size_t>(y) * w + x]) last = x;
            if (x - last <= grow) rows[static_cast<size_t>(y) * w + x] = 1;
        }
        last = 1 << 20;
        for (int32_t x = w - 1; x >= 0; --x) {
            if (skinFull[static_cast<size_t>(y) * w + x]) last = x;
            if (last - x <= grow) rows[static_cast<size_t>(y) * w + x] = 1;
        }
    }
    // The same two sweeps down the columns of the row result widen each marked run into a square
    // of side 2 * grow + 1. The cost does not rise with grow.
    for (int32_t x = 0; x < w; ++x) {
        int32_t last = -(1 << 20);
        for (int32_t y = 0; y < h; ++y) {
            if (rows[static_cast<size_t>(y) * w + x]) last = y;
            if (y - last <= grow) near[static_cast<size_t>(y) * w + x] = 1;
        }
        last = 1 << 20;
        for (int32_t y = h - 1; y >= 0; --y) {
            if (rows[static_cast<size_t>(y) * w + x]) last = y;
            if (last - y <= grow) near[static_cast<size_t>(y) * w + x] = 1;
        }
    }
    // Flips the map: from here 1 means farther than grow from skin, horizontally or vertically.
    for (auto& v : near) v = !v;
    return near;
}

struct PortraitCase {
    int32_t scale;   // 1: 512 x 512 (two levels), 4: 2048 x 2048 (four)
    // Not passed to the adapter. It only sizes the grown skin, the margin and the reference round
    // trip, so it has to agree with the depth the engine uses at this size.
    int32_t levels;
};

// The road a program expects, not a switch: it picks the floors and the log lines to check.
enum PortraitRoad { kPortraitOpenCl, kPortraitCpu };

// Floors a little under the measured cheek-variance drops, in percent, by road, size and level
// (OpenCL 2.7, 6.2, 15.1 and 3.3, 10.3, 22.6; CPU 2.3, 6.8, 15.0 and 3.4, 13.3, 23.1).
inline double portraitMinDrop(PortraitRoad road, int32_t scale, int32_t level) {
    struct Floor {
        PortraitRoad road;
        int32_t scale, level;
        double min;
    };
    static const Floor kFloors[] = {
        {kPortraitOpenCl, 1, 20, 2.0}, {kPortraitOpenCl, 1, 50, 5.0}, {kPortraitOpenCl, 1, 100, 13.5},
        {kPortraitOpenCl, 4, 20, 2.5}, {kPortraitOpenCl, 4, 50, 9.0}, {kPortraitOpenCl, 4, 100, 21.0},
        {kPortraitCpu, 1, 20, 1.8},    {kPortraitCpu, 1, 50, 5.5},    {kPortraitCpu, 1, 100, 13.5},
        {kPortraitCpu, 4, 20, 2.8},    {kPortraitCpu, 4, 50, 11.5},   {kPortraitCpu, 4, 100, 21.5},
    };
    for (const Floor& f : kFloors) {
        if (f.road == road && f.scale == scale && f.level == level) return f.min;
    }
    // A combination without a row asks for a 100 % drop, which only a cheek variance of zero could
    // meet, so a forgotten row fails instead of passing unnoticed.
    return 100.0;
}

inline void checkPortraitSoften(const PortraitCase& pc, PortraitRoad road) {
    const zbtest::PortraitFixture& fx = zbtest::PortraitFixture::get();
    ASSERT_TRUE(fx.ok()) << fx.error();
    const zbtest::Nv21Frame& frame = pc.scale == 1 ? fx.nv21 : fx.nv21x4;
    const int32_t w = static_cast<int32_t>(frame.img.width), h = static_cast<int32_t>(frame.img.height);
    std::vector<int32_t> cheeks;
    for (const auto& r : fx.regions.cheeks) {
        const auto px = zbtest::PortraitFixture::regionPixels(r, w, h);
        cheeks.insert(cheeks.end(), px.begin(), px.end());
    }
    ASSERT_FALSE(cheeks.empty());
    GrayMask skin(fx.skinMask.width, fx.skinMask.height, 0);
    skin.px = fx.skinMask.pixels;
    // The assignment above may have moved px to another buffer.
    skin.img.data[0] = skin.px.data();
    const double before = patchVariance(frame.img, cheeks);
    // Matting radius 12 at the mask's scale, twice over, and 2^(L+1) frame pixels.
    const int32_t grow = 2 * 12 * (w / fx.skinMask.width) + (2 << pc.levels);
    const std::vector<uint8_t> far = farFromSkin(fx.skinMask, w, h, grow);
    ssc::Plane luma(w, h);
    // One copy is enough because the luma rows are packed, w bytes each, at the start of bytes.
    memcpy(luma.px.data(), frame.bytes.data(), static_cast<size_t>(w) * h);
    const int32_t margin = 7 << pc.levels;
    // The reference pyramid taken apart and rebuilt without softening. It only feeds the count of
    // clipped pixels printed below; no expectation rests on it.
    const ssc::Plane model = ssc::refRoundTrip(ssc::refPad(luma, margin), pc.levels);
    for (int32_t level : {20, 50, 100}) {
        std::vector<uint8_t> out(frame.bytes.size());
        // Takes over format, size and strides, then points both planes at out, so the input stays
        // whole for the comparison.
        VImage dst = frame.img;
        dst.data[0] = out.data();
        dst.data[1] = out.data() + static_cast<size_t>(w) * h;
        {
            // A capture for each level, so a road line logged by an earlier level cannot satisfy
            // the check.
            zbtest::LogCapture log;
            ASSERT_EQ(skinSoftenProcess(portraitFaces(fx, pc.scale), {level}, frame.img, skin.img, dst), 0);
            // The road that softened the frame.
            EXPECT_EQ(log.contains("SkinSoften Fallback CPU!"), road == kPortraitCpu) << log.all().substr(0, 4000);
            if (road == kPortraitOpenCl) {
                EXPECT_TRUE(log.contains("yuvSoften_CL Start!"));
            }
        }
        const double after = patchVariance(dst, cheeks);
        const double drop = 1.0 - after / before;
        const char* roadName = road == kPortraitCpu ? "CPU" : "OpenCL";
        ::testing::Test::RecordProperty(std::string(roadName) + "_drop_" + std::to_string(w) + "_" + std::to_string(level),
                                        std::to_string(drop));
        printf("portrait %dx%d level %d, %s road: cheek variance %.2f -> %.2f drop %.1f %%\n", w, h, level, roadName,
               before, after, 100.0 * drop);
        EXPECT_GE(100.0 * drop, portraitMinDrop(road, pc.scale, level)) << w << " level " << level;
        // Outside, luma and chroma are the input, also where the pyramid's round trip clips a
        // residual.
        int worst = 0, clipped = 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                if (!far[static_cast<size_t>(y) * w + x]) continue;
                const size_t i = static_cast<size_t>(y) * w + x;
                worst = std::max(worst, std::abs(out[i] - frame.bytes[i]));
                clipped += model.at(x + margin, y + margin) != frame.bytes[i];
            }
        }
        for (int32_t y = 0; y < h / 2; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // Chroma row y belongs to luma rows 2y and 2y + 1, and each byte pair shares two
                // columns: byte 7 looks up luma column 6.
                if (!far[static_cast<size_t>(2 * y) * w + (x & ~1)]) continue;
                const size_t i = static_cast<size_t>(w) * h + static_cast<size_t>(y) * w + x;
                worst = std::max(worst, std::abs(out[i] - frame.bytes[i]));
            }
        }
        if (level == 100) printf("portrait %dx%d: %d pixels outside the grown skin with clipped residuals\n", w, h, clipped);
        // One grey step of rounding is tolerated.
        EXPECT_LE(worst, 1) << w << " level " << level;
    }
}


// Each program that includes this header defines the test body and the sizes, since the road
// depends on the whole process.
class PortraitSoften : public ::testing::TestWithParam<PortraitCase> {};
