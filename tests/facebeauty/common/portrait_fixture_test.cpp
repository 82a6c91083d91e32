// The bundled portrait as the mask-stage tests see it: frames, outline record, segmentation input and
// face regions agree with the files and with each other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "portrait_fixture.h"

namespace {

using zbtest::PortraitFixture;
using zbtest::Region;

// EXPECT records a load error but carries on, since a fatal ASSERT cannot be used in a function
// that returns a value. The tests therefore repeat the check with ASSERT_TRUE before they touch
// the data.
const PortraitFixture& sample() {
    const PortraitFixture& f = PortraitFixture::get();
    EXPECT_TRUE(f.ok()) << f.error();
    return f;
}

// The indices are offsets into the plane, so the list must have been made for that plane's width.
// An empty list gives 0 instead of dividing by zero.
double mean(const std::vector<int32_t>& idx, const uint8_t* plane) {
    double s = 0;
    for (int32_t i : idx) s += plane[i];
    return idx.empty() ? 0 : s / idx.size();
}

TEST(PortraitFixture, FramesOfTheSample) {
    const PortraitFixture& f = sample();
    ASSERT_TRUE(f.ok());
    struct Case {
        const zbtest::Nv21Frame* frame;
        uint32_t size;
    };
    for (Case c : {Case{&f.nv21, 512}, Case{&f.nv21x4, 2048}}) {
        const VImage& img = c.frame->img;
        EXPECT_EQ(img.format, static_cast<uint32_t>(kVIFormatNV21));
        EXPECT_EQ(img.width, c.size);
        EXPECT_EQ(img.height, c.size);
        EXPECT_EQ(img.stride[0], static_cast<int32_t>(c.size));
        EXPECT_EQ(img.stride[1], static_cast<int32_t>(c.size));
        // Chroma follows luma without a gap: for 512 it starts at byte 262144, and the whole frame
        // takes 393216 bytes.
        EXPECT_EQ(img.data[1], img.data[0] + c.size * c.size);
        EXPECT_EQ(c.frame->bytes.size(), c.size * c.size * 3 / 2);
    }
    // Full-range luma of the photo.
    for (int32_t i : {0, 511, 100 * 512 + 220, 511 * 512}) {
        const uint8_t* p = &f.rgb.pixels[3 * i];
        // Rounding to the nearest integer is off by at most 0.5; the extra 0.01 absorbs
        // floating-point error in the weighted sum.
        EXPECT_NEAR(f.nv21.img.data[0][i], 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2], 0.51) << i;
    }
    // V before U: on the cheeks red difference above 128, blue difference below.
    const std::vector<int32_t> cheek = PortraitFixture::regionPixels(f.regions.cheeks[0], 256, 256);
    ASSERT_FALSE(cheek.empty());
    double v = 0, u = 0;
    // Chroma has one V,U pair for each 2x2 block, so the region was taken on a 256x256 grid and
    // index i maps to bytes 2i and 2i + 1. Grid position x = 10, y = 3 is i = 778, with V at byte
    // 1556 and U at 1557.
    for (int32_t i : cheek) v += f.nv21.img.data[1][2 * i], u += f.nv21.img.data[1][2 * i + 1];
    EXPECT_GT(v / cheek.size(), 138);
    EXPECT_LT(u / cheek.size(), 122);
    // The enlarged frame is the photo at four times the size.
    double diff = 0;
    for (int32_t y = 0; y < 512; ++y) {
        for (int32_t x = 0; x < 512; ++x) {
            // Points at the second row and column of the 4x4 block that stands for photo pixel (x,
            // y); the next line averages the block's middle four samples. For x = 10, y = 3 these
            // are columns 41 and 42 of rows 13 and 14.
            const uint8_t* big = f.nv21x4.img.data[0] + (4 * y + 1) * 2048 + 4 * x + 1;
            const double m = 0.25 * (big[0] + big[1] + big[2048] + big[2049]);
            diff += std::fabs(m - f.nv21.img.data[0][y * 512 + x]);
        }
    }
    // The limit is on the average over all pixels, so single pixels at sharp edges may differ by
    // more.
    EXPECT_LT(diff / (512 * 512), 1.5);
}

TEST(PortraitFixture, OutlineRecordOfTheFace) {
    const PortraitFixture& f = sample();
    ASSERT_TRUE(f.ok());
    for (int32_t scale : {1, 4}) {
        SCOPED_TRACE(scale);
        // r below refers into the object that o points to, so o has to stay in scope for all the
        // checks.
        const auto o = f.outlines(scale);
        const FaceOutlines& r = o->rec;
        EXPECT_EQ(r.faceCount, 1);
        EXPECT_EQ(r.pointsPerFace, 103);
        EXPECT_EQ(r.stride, 8);
        EXPECT_EQ(r.angleStride, 3);
        for (int32_t i = 0; i < 103; ++i) {
            // Only the coordinates grow with scale: a landmark at x = 100 must be exactly 400 at
            // scale 4, while the perFace values and angles stay the same.
            EXPECT_EQ(r.points[2 * i], f.face.points[i][0] * scale);
            EXPECT_EQ(r.points[2 * i + 1], f.face.points[i][1] * scale);
            EXPECT_GE(r.points[2 * i], 0);
            EXPECT_LT(r.points[2 * i], 512 * scale);
        }
        for (int32_t k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(r.perFace[k], 0.9f);
        // The record holds whole degrees cut toward zero, so -3.7 becomes -3, not -4.
        for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(r.angles[k], std::trunc(f.face.keyPoses[k]));
    }
    // The landmarks lie on the detected face, turned by the face's roll.
    const int32_t* b = f.face.box;
    // The comparisons take the box as left, top, right, bottom, in unscaled photo coordinates like
    // the points.
    for (int32_t i : {39, 45, 51, 57, 63, 75, 81}) {
        EXPECT_GT(f.face.points[i][0], b[0]) << i;
        EXPECT_LT(f.face.points[i][0], b[2]) << i;
        EXPECT_GT(f.face.points[i][1], b[1]) << i;
        EXPECT_LT(f.face.points[i][1], b[3]) << i;
    }
    // The angle of the line from point 96 to point 99, in degrees: 100 across and 10 down gives
    // about 5.7. Swapping the two points would turn the result by 180 degrees.
    const double roll = std::atan2(f.face.points[99][1] - f.face.points[96][1],
                                   f.face.points[99][0] - f.face.points[96][0]) * 180.0 / M_PI;
    EXPECT_NEAR(roll, f.face.roll, 1.5);
}

TEST(PortraitFixture, SegmentationInputIsTheInvertedMask) {
    const PortraitFixture& f = sample();
    ASSERT_TRUE(f.ok());
    // One size equal to the mask, one enlarged and one reduced.
    for (int32_t size : {512, 2048, 256}) {
        const std::vector<uint8_t> seg = f.segInput(size, size);
        ASSERT_EQ(seg.size(), static_cast<size_t>(size) * size);
        int bad = 0;
        for (int32_t y = 0; y < size; ++y) {
            for (int32_t x = 0; x < size; ++x) {
                // Nearest source pixel by integer division. The row is divided before it is
                // multiplied by the mask width, or the index would land between rows. At size
                // 2048, x = 7, y = 5 reads row 1, column 1; at size 256 it reads row 10, column
                // 14.
                const int src = f.skinMask.pixels[(y * 512 / size) * 512 + x * 512 / size];
                // Mismatches are counted and checked once per size, since a check per pixel could
                // print over four million failures at 2048.
                bad += seg[y * size + x] != 255 - src;
            }
        }
        EXPECT_EQ(bad, 0) << size;
    }
}

// The regions sit where their names say: features and cheeks on the mask's skin, the hair band off
// it and darker than the cheeks.
TEST(PortraitFixture, RegionsAgreeWithTheMaskAndThePhoto) {
    const PortraitFixture& f = sample();
    ASSERT_TRUE(f.ok());
    std::vector<const Region*> skin = {&f.regions.lips};
    for (const auto* list : {&f.regions.cheeks, &f.regions.eyes, &f.regions.brows}) {
        ASSERT_EQ(list->size(), 2u);
        for (const Region& r : *list) skin.push_back(&r);
    }
    for (const Region* r : skin) {
        const std::vector<int32_t> px = PortraitFixture::regionPixels(*r, 512, 512);
        EXPECT_GE(px.size(), 20u) << r->name;
        // Skin is near 0 in the mask, and the bound leaves room for a few edge pixels: three of
        // 255 among 100 average 7.65. The size check above matters because mean gives 0 for an
        // empty list, which would pass here.
        EXPECT_LT(mean(px, f.skinMask.pixels.data()), 8) << r->name;
    }
    const std::vector<int32_t> hair = PortraitFixture::regionPixels(f.regions.hair, 512, 512);
    EXPECT_GE(hair.size(), 500u);
    // The mirror of the skin bound: 255 - 8.
    EXPECT_GT(mean(hair, f.skinMask.pixels.data()), 247);
    const double hairY = mean(hair, f.nv21.img.data[0]);
    for (const Region& c : f.regions.cheeks) {
        EXPECT_LT(hairY + 30, mean(PortraitFixture::regionPixels(c, 512, 512), f.nv21.img.data[0])) << c.name;
    }
    // At four times the size a region covers sixteen times the pixels.
    const double ratio = double(PortraitFixture::regionPixels(f.regions.lips, 2048, 2048).size()) /
                         PortraitFixture::regionPixels(f.regions.lips, 512, 512).size();
    // Four times the width and height gives 16 times the area; the tolerance covers pixels gained
    // or lost along the outline.
    EXPECT_NEAR(ratio, 16.0, 1.0);
}

TEST(PortraitFixture, PngReaderRefusals) {
    std::string error;
    // A refusal shows as an image without pixels plus a message naming the file. The same string
    // serves the next call, so finding the second file name proves the message was written anew.
    EXPECT_TRUE(zbtest::readPng(zbtest::sampleDataDir() + "/missing.png", 3, &error).pixels.empty());
    EXPECT_NE(error.find("missing.png"), std::string::npos) << error;
    EXPECT_TRUE(zbtest::readPng(zbtest::sampleDataDir() + "/faces.json", 1, &error).pixels.empty());
    EXPECT_NE(error.find("faces.json"), std::string::npos) << error;
    // The file is the one read successfully below, so the refusal here comes from the channel
    // count of 2.
    EXPECT_TRUE(zbtest::readPng(zbtest::sampleDataDir() + "/astronaut.png", 2, &error).pixels.empty());
    // A colour photo read as grey.
    const zbtest::PngImage g = zbtest::readPng(zbtest::sampleDataDir() + "/astronaut.png", 1);
    EXPECT_EQ(g.channels, 1);
    EXPECT_EQ(g.pixels.size(), 512u * 512u);
}

}  // namespace
