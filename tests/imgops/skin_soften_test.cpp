// The skin-soften adapter: the strength tables on the record it fills, the outline block, the
// matting's radius and scale, a refused guided filter, and the sample portrait softened.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "facebeauty/vfacedetect.h"
#include "imgops/skin_soften.h"
#include "portrait_fixture.h"
#include "skin_soften_portrait.h"
#include "pyramid_model.h"
#include "skin_soften/moxcss_param.h"
#include "test_support.h"

namespace {

using Row = std::vector<int32_t>;

// The table must hold at least five entries.
Row first5(const int32_t* t) { return Row(t, t + 5); }

TEST(SkinSoftenAdapter, StrengthTablesFollowTheFrameLevel) {
    const Row nlDefault = {0, 82, 18, 42, 30};
    // Between 50 and 100 the values run linearly and drop the fraction: at 75, guide[0] is halfway
    // from 10 to 90, so 50, and decolor[3] halfway from 20 to 25, so 22. Below 50 they scale from
    // zero, also for negative levels: -25 gives -2 for guide[2], half of 5 cut toward zero. Above
    // 100 they stay at the values of 100. Of these levels only 75 moves nlWeight off its default.
    struct Case {
        int32_t level;
        Row soften, guide, decolor, nl;
    } cases[] = {
        {75, {0, 15, 0, 0, 0}, {50, 0, 2, 40, 15}, {0, 0, 0, 22, 17}, {0, 80, 15, 35, 25}},
        {25, {0, 15, 0, 0, 0}, {5, 0, 2, 0, 15}, {0, 0, 0, 10, 5}, nlDefault},
        {50, {0, 30, 0, 0, 0}, {10, 0, 5, 0, 30}, {0, 0, 0, 20, 10}, nlDefault},
        {100, {0, 0, 0, 0, 0}, {90, 0, 0, 80, 0}, {0, 0, 0, 25, 25}, nlDefault},
        {130, {0, 0, 0, 0, 0}, {90, 0, 0, 80, 0}, {0, 0, 0, 25, 25}, nlDefault},
        {-25, {0, -15, 0, 0, 0}, {-5, 0, -2, 0, -15}, {0, 0, 0, -10, -5}, nlDefault},
        {0, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, nlDefault},
    };
    for (const Case& c : cases) {
        SkinSoftenParam p;
        skinSoftenFillParam(1, {c.level}, &p);
        EXPECT_EQ(first5(p.softenLevel), c.soften) << c.level;
        EXPECT_EQ(first5(p.guideLevel), c.guide) << c.level;
        EXPECT_EQ(first5(p.deColorBlockLevel), c.decolor) << c.level;
        EXPECT_EQ(first5(p.nlWeight), c.nl) << c.level;
        // Deeper entries keep the default.
        EXPECT_EQ(p.guideLevel[5], kSkinSoftenDefaultParam.guideLevel[5]);
        EXPECT_EQ(p.nlRadius[7], kSkinSoftenDefaultParam.nlRadius[7]);
        EXPECT_EQ(p.lCurrentPyNum, kSkinSoftenDefaultParam.lCurrentPyNum);
    }
}

TEST(SkinSoftenAdapter, PerFaceLevelsTakeTheFrameLevelWhereTheListIsShort) {
    // The first level is the frame level and fills each slot without a level of its own: a third
    // face, unused slots, or all eight when there is no face, where the 10 in {60, 10} is ignored.
    // An empty list gives 0, and levels past the eighth are dropped.
    struct Case {
        int32_t faces;
        Row levels, expect;
    } cases[] = {
        {3, {40, 70}, {40, 70, 40, 40, 40, 40, 40, 40}},
        {0, {60, 10}, {60, 60, 60, 60, 60, 60, 60, 60}},
        {0, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases) {
        SkinSoftenParam p;
        skinSoftenFillParam(c.faces, c.levels, &p);
        EXPECT_EQ(Row(p.levelSoften, p.levelSoften + 8), c.expect) << c.faces;
    }
}

// Builds faces whose points span exactly the given box {left, top, right, bottom}. The remainders
// by 2 and 3 reach all four corners within the first four points: k = 0 is left top, 1 right
// bottom, 2 left bottom, 3 right top.
std::vector<FaceItem> facesAt(const std::vector<std::vector<int32_t>>& boxes) {
    std::vector<FaceItem> faces;
    for (size_t f = 0; f < boxes.size(); ++f) {
        FaceItem item{};
        const auto& b = boxes[f];
        for (int32_t k = 0; k < FACE_MAX_POINTS; ++k) {
            item.points[k][0] = k % 2 == 0 ? b[0] : b[2];
            item.points[k][1] = k % 3 == 0 ? b[1] : b[3];
        }
        // Values carry face and index, so a misplaced entry shows: face 1, entry 7 is 1.7.
        for (int32_t k = 0; k < FACE_MAX_CONFIDENCES; ++k) item.confidences[k] = static_cast<float>(f) + 0.1f * k;
        item.keyPoses[0] = 10;
        item.keyPoses[1] = -20;
        item.keyPoses[2] = static_cast<int32_t>(f);
        faces.push_back(item);
    }
    return faces;
}

TEST(SkinSoftenAdapter, OutlineBlockHoldsFivefacesAtMost) {
    // Filled with -1 so that words the call leaves alone would show up in the comparison with
    // zeros.
    std::vector<int32_t> block(kSoftenOutlineWords, -1);
    FaceOutlines o;
    skinSoftenFillOutlines({}, block.data(), &o);
    EXPECT_EQ(o.faceCount, 0);
    EXPECT_EQ(o.pointsPerFace, 0);
    EXPECT_EQ(o.stride, 0);
    EXPECT_EQ(o.angleStride, 0);
    EXPECT_EQ(block, std::vector<int32_t>(kSoftenOutlineWords, 0));

    // Six faces, one more than the block holds; the last must be dropped.
    auto faces = facesAt({{1, 2, 3, 4}, {5, 6, 7, 8}, {1, 1, 2, 2}, {1, 1, 2, 2}, {1, 1, 2, 2}, {9, 9, 9, 9}});
    for (size_t f = 0; f < faces.size(); ++f) {
        faces[f].points[0][0] = static_cast<int32_t>(1000 + f);  // copied as stored
        faces[f].points[103][0] = 9999;                           // beyond the 103 outline points
    }
    skinSoftenFillOutlines(faces, block.data(), &o);
    EXPECT_EQ(o.faceCount, 5);
    EXPECT_EQ(o.pointsPerFace, 103);
    EXPECT_EQ(o.stride, 8);
    EXPECT_EQ(o.angleStride, 3);
    EXPECT_EQ(o.points, block.data());
    // One block holds all three tables: 5 faces x 103 points x 2 coordinates = 1030 words, then 5
    // x 8 = 40 face values up to 1070, then the angles. The last two are floats stored in the
    // int32 block, hence the casts.
    EXPECT_EQ(reinterpret_cast<int32_t*>(o.perFace), block.data() + 1030);
    EXPECT_EQ(reinterpret_cast<int32_t*>(o.angles), block.data() + 1070);
    EXPECT_EQ(block[2 * 103 * 1], 1001);
    // Face 1 starts at word 206, so this is word 411, the y of its last outline point.
    EXPECT_EQ(block[2 * 103 * 1 + 2 * 102 + 1], faces[1].points[102][1]);
    EXPECT_FLOAT_EQ(o.perFace[8 * 1 + 7], 1.7f);
    EXPECT_FLOAT_EQ(o.angles[3 * 4 + 0], 10.0f);
    EXPECT_FLOAT_EQ(o.angles[3 * 4 + 1], -20.0f);
    EXPECT_FLOAT_EQ(o.angles[3 * 4 + 2], 4.0f);
    for (int32_t w = 0; w < 1030; ++w) ASSERT_NE(block[w], 9999) << w;
}

// A frame of width x height with a mid-grey luma and a little noise, its chroma neutral.
struct TestFrame {
    std::vector<uint8_t> bytes;
    VImage img{};
    TestFrame(int32_t w, int32_t h, uint32_t format = kVIFormatNV21) : bytes(static_cast<size_t>(w) * h * 3 / 2, 128) {
        // Luma runs from 120 to 142; the chroma bytes keep the 128 of the constructor. The product
        // is taken in 32 bits, which is enough for frames up to about 271,000 pixels.
        for (int32_t i = 0; i < w * h; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(120 + (i * 7919 % 23));
        img.format = format;
        img.width = static_cast<uint32_t>(w);
        img.height = static_cast<uint32_t>(h);
        img.data[0] = bytes.data();
        img.data[1] = bytes.data() + static_cast<size_t>(w) * h;
        img.stride[0] = img.stride[1] = w;
    }
};

TEST(SkinSoftenAdapter, MattingRadiusAndScaleFollowTheLargestFace) {
    struct Case {
        // A box of 10 x 10 in a 100 x 100 frame has ratio 0.01 and still gets the small radius; 11
        // x 10 gives 0.011 and the large one. In the last case the second face is the larger, so
        // the first one alone must not decide.
        std::vector<std::vector<int32_t>> boxes;
        const char* line;
    } cases[] = {
        {{}, "maxFaceArea 0 imgArea 10000 ratio 0.0000 radius 5 scale 2"},
        {{{10, 10, 20, 20}}, "maxFaceArea 100 imgArea 10000 ratio 0.0100 radius 5 scale 2"},
        {{{10, 10, 20, 20}, {0, 0, 11, 10}}, "maxFaceArea 110 imgArea 10000 ratio 0.0110 radius 12 scale 4"},
    };
    for (const Case& c : cases) {
        TestFrame src(100, 100), dst(100, 100);
        GrayMask skin(100, 100, 0);
        zbtest::LogCapture log(6);
        // The result is not checked here; only the logged choice matters.
        skinSoftenProcess(facesAt(c.boxes), {20}, src.img, skin.img, dst.img);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
    }
}

// Box sides across the whole 32-bit range: the area is taken in 64 bits (and saturates), so the
// face counts as large. The odd width stops the engine before it reads the faces.
TEST(SkinSoftenAdapter, FaceBoxesAcrossTheIntegerRangeCountAsLarge) {
    TestFrame src(15, 16), dst(15, 16);
    GrayMask skin(15, 16, 0);
    zbtest::LogCapture log(6);
    // Each side is 4294967286, too large for 32 bits, and the product of two sides is beyond a
    // signed 64-bit value, so the line must show the clamped 2147483647. The frame area is 15 x 16
    // = 240.
    EXPECT_EQ(skinSoftenProcess(facesAt({{INT32_MIN + 5, INT32_MIN + 5, INT32_MAX - 4, INT32_MAX - 4}}), {20}, src.img,
                                skin.img, dst.img),
              3);
    EXPECT_TRUE(log.contains("maxFaceArea 2147483647 imgArea 240")) << log.all();
    EXPECT_TRUE(log.contains("radius 12 scale 4")) << log.all();
}

TEST(SkinSoftenAdapter, RefusedMasksAndTooManyFaces) {
    TestFrame src(64, 64), dst(64, 64);
    GrayMask skin(64, 64, 0);
    // Copies only the descriptor, so clearing the plane pointer leaves skin usable for the later
    // call.
    VImage noPlane = skin.img;
    noPlane.data[0] = nullptr;
    VImage notGray = skin.img;
    notGray.format = kVIFormatNV21;
    const std::vector<uint8_t> before = dst.bytes;
    EXPECT_EQ(skinSoftenProcess({}, {50}, src.img, noPlane, dst.img), 3);
    EXPECT_EQ(skinSoftenProcess({}, {50}, src.img, notGray, dst.img), 3);
    // A refused mask must leave the output untouched, not half written.
    EXPECT_EQ(dst.bytes, before);
    zbtest::LogCapture log(6);
    // Too many faces is no error: the surplus is logged and left out.
    skinSoftenProcess(facesAt({{1, 1, 9, 9}, {1, 1, 9, 9}, {1, 1, 9, 9}, {1, 1, 9, 9}, {1, 1, 9, 9}, {1, 1, 9, 9}}), {50},
                      src.img, skin.img, dst.img);
    EXPECT_TRUE(log.contains("6 faces, the first 5 softened")) << log.all();
}

TEST(SkinSoftenAdapter, ARefusedGuidedFilterStillSoftensWithTheUnrefinedMask) {
    TestFrame src(256, 256), dst(256, 256);
    // Zero lies on the skin side of the threshold farFromSkin uses, so the unrefined mask leaves
    // the whole frame open to softening.
    GrayMask skin(4, 4, 0);  // too small for the matting's window
    zbtest::LogCapture log(6);
    ASSERT_EQ(skinSoftenProcess({}, {100}, src.img, skin.img, dst.img), 0) << log.all();
    EXPECT_TRUE(log.contains("zamuGuidedfilterV1 failed!")) << log.all();
    EXPECT_TRUE(log.contains("skinSegMatting fmt 0x9 wid 4")) << log.all();
    size_t changed = 0;
    for (int32_t i = 0; i < 256 * 256; ++i) changed += src.bytes[static_cast<size_t>(i)] != dst.bytes[static_cast<size_t>(i)];
    // More than a quarter of the luma pixels must differ (16384 of 65536), so a plain copy of the
    // input cannot pass.
    EXPECT_GT(changed, 256u * 64u);
}

// ---- the sample portrait

// The portrait's face through the adapter's outline block is the record the engine tests build
// from the fixture: the same points, face values and poses, the same counts and strides.
TEST(SkinSoftenAdapter, PortraitOutlinesMatchTheFixturesRecord) {
    const zbtest::PortraitFixture& fx = zbtest::PortraitFixture::get();
    ASSERT_TRUE(fx.ok()) << fx.error();
    for (int32_t scale : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        const auto want = fx.outlines(scale);
        std::vector<int32_t> block(kSoftenOutlineWords, -1);
        FaceOutlines got;
        skinSoftenFillOutlines(portraitFaces(fx, scale), block.data(), &got);
        // Both counts are asserted, since the ranges compared below are built from them.
        ASSERT_EQ(got.faceCount, want->rec.faceCount);
        ASSERT_EQ(got.pointsPerFace, want->rec.pointsPerFace);
        EXPECT_EQ(got.stride, want->rec.stride);
        EXPECT_EQ(got.angleStride, want->rec.angleStride);
        EXPECT_EQ(std::vector<int32_t>(got.points, got.points + 2 * got.pointsPerFace), want->points);
        EXPECT_EQ(std::vector<float>(got.perFace, got.perFace + got.stride), want->perFace);
        EXPECT_EQ(std::vector<float>(got.angles, got.angles + got.angleStride), want->angles);
    }
}

// The OpenCL road in this program (the CPU road: skin_soften_cpu_road_test.cpp).
TEST_P(PortraitSoften, CheeksSmoothAndAllOutsideTheGrownSkinStays) { checkPortraitSoften(GetParam(), kPortraitOpenCl); }

// Small and large frame, each with the pyramid depth the reference assumes. A process that falls
// back to the CPU fails here, because the check also reads which road was logged.
INSTANTIATE_TEST_SUITE_P(Sizes, PortraitSoften, ::testing::Values(PortraitCase{1, 2}, PortraitCase{4, 4}));

}  // namespace
