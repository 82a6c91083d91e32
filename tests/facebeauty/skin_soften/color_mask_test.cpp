// Colour and de-colour masks, luma weighting, the brighten spots and the face-difference mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "ss_test_util.h"

namespace {

// The mask is a quarter of the frame's size, so mask column 8 samples luma column 32, where the
// frame steps from 10 to 20. Luma 20 alone has a lower weight: 255 * 128 >> 8 = 127.
TEST(AdjustMskByLumin, WeightsByTheLumaUnderEachPixel) {
    sst::Frame f(64, 32, 0);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x) f.y(x, y) = static_cast<uint8_t>(x < 32 ? 10 : 20);
    int32_t curve[256];
    for (int i = 0; i < 256; ++i) curve[i] = 255;
    curve[20] = 128;
    sst::Mask in(16, 8, 255), out(16, 8, 7), other(8, 8, 7);
    ASSERT_EQ(_VAdjustMskByLumin(nullptr, &f.v, in.get(), curve, out.get()), 0);
    EXPECT_EQ(out.at(0, 0), 254);   // (255 * 255) >> 8
    EXPECT_EQ(out.at(7, 7), 254);   // luma at column 28
    EXPECT_EQ(out.at(8, 0), 127);   // luma at column 32
    EXPECT_EQ(out.at(15, 7), 127);
    // Sizes that differ write nothing.
    EXPECT_EQ(_VAdjustMskByLumin(nullptr, &f.v, in.get(), curve, other.get()), 0);
    EXPECT_EQ(other.at(0, 0), 7);
    // A missing curve is an error, unlike a size mismatch, which returns 0 and leaves the output
    // as it was.
    EXPECT_EQ(_VAdjustMskByLumin(nullptr, &f.v, in.get(), nullptr, out.get()), -1);
    // A BGR frame is read through its NV21 conversion.
    sst::Frame bgr(64, 32, 0, kVIFormatB8G8R8);
    VImgSetValue(&bgr.v, 20);
    ASSERT_EQ(_VAdjustMskByLumin(nullptr, &bgr.v, in.get(), curve, out.get()), 0);
    // The first pixel held 254 from the NV21 run, so 127 shows that it was rewritten and that grey
    // 20 reached the curve as luma 20.
    EXPECT_EQ(out.at(0, 0), 127);
}

// The engine points at the param beside it. A copy would still point at the first object's param,
// so use each instance where it is built.
struct Engine {
    SkinSoftenParam param = kSkinSoftenDefaultParam;
    SkinSoftenEngine e{};
    Engine() { e.pParam = &param; }
};

// The colour mask starts from the input value 50 and rises with the distance from the target. The
// measured V counts as 0.85 - 0.14 = 0.71, so a target of 0.21 is far off and gives 50 + 165 =
// 215. The protected mask is the colour mask scaled by a luma weight, as in 50 * 248 >> 8 = 48.
TEST(SkinColorMsk, ModeCurveAndHsvRaise) {
    struct Case {
        const char* name;
        uint8_t luma;
        int32_t mode;
        bool handle;
        float targetV;  // measured V 0.85 with offset 0.14
        float targetH;  // measured H 0.52
        uint8_t color, protectedColor;
    };
    const Case cases[] = {
        {"default curve", 170, 0, false, 0, 0, 50, (50 * 248) >> 8},
        {"mode 1 curve", 170, 1, false, 0, 0, 50, (50 * 255) >> 8},
        {"handle on target", 100, 0, true, 0.71f, 0.52f, 50, (50 * 255) >> 8},
        // V and hue both far off: raised by 0.65 x 255.
        {"handle far off", 100, 0, true, 0.21f, 0.72f, 215, (215 * 255) >> 8},
        // V 30 off (0.65 (5 / 15)^2), hue far off: the smaller zoom wins.
        {"handle slightly off", 100, 0, true, 0.41f, 0.72f, 68, (68 * 255) >> 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case because hSkinColor may point at this iteration's h, which is
        // gone by the next one.
        Engine en;
        TORV_Param tp{};
        TORV_Handle h{};
        tp.f32TargetV = c.targetV;
        tp.f32TargetH = c.targetH;
        h.pParam = &tp;
        h.f32SkinH = 0.52f;
        h.f32SkinV = 0.85f;
        h.stat.f32OffsetV = 0.14f;
        // Without the handle the zero targets in the first two rows are never seen, and the colour
        // mask equals the input.
        if (c.handle) en.param.hSkinColor = &h;
        sst::Frame f(64, 64, c.luma);
        sst::Mask in(16, 16, 50), color(16, 16), pro(16, 16);
        ASSERT_EQ(_VGetSkinColorMsk(&en.e, &f.v, in.get(), c.mode, color.get(), pro.get()), 0);
        EXPECT_EQ(color.at(8, 8), c.color);
        EXPECT_EQ(pro.at(8, 8), c.protectedColor);
        EXPECT_EQ(in.at(8, 8), 50);
    }
    Engine en;
    sst::Frame f(64, 64, 100);
    sst::Mask in(16, 16, 50), color(16, 16), small(8, 16);
    EXPECT_EQ(_VGetSkinColorMsk(&en.e, &f.v, in.get(), 0, color.get(), small.get()), 2);
    EXPECT_EQ(_VGetSkinColorMsk(&en.e, &f.v, in.get(), 0, color.get(), nullptr), -1);
    en.e.pParam = nullptr;
    EXPECT_EQ(_VGetSkinColorMsk(&en.e, &f.v, in.get(), 0, color.get(), color.get()), -1);
}

// The input is 255 throughout and there is no colour handle, so a value below 255 can only come
// from the face template. The corner lies outside it and keeps 255.
TEST(SkinColorMsk, FaceTemplateCutsTheColourMask) {
    Engine en;
    sst::Faces face(95, {{1.0f, 0, 0}});
    en.e.pOutlines = &face.rec;
    sst::Frame f(400, 560, 100);
    sst::Mask in(100, 140, 255), color(100, 140), pro(100, 140);
    ASSERT_EQ(_VGetSkinColorMsk(&en.e, &f.v, in.get(), 1, color.get(), pro.get()), 0);
    const auto px = color.pixels();
    EXPECT_LT(*std::min_element(px.begin(), px.end()), 255);
    EXPECT_EQ(color.at(0, 0), 255);
}

// One mask serves as both input and output. Without outlines its 33 survives; with a face the
// corner drops to 0, so old content is cleared before the template is drawn.
TEST(SkinDecolorMsk, DrawnFromZeroOnlyWithFaces) {
    Engine en;
    sst::Frame f(400, 560, 100);
    sst::Mask m(100, 140, 33);
    _VGetSkinDecolorMsk(&en.e, &f.v, m.get(), m.get());
    EXPECT_EQ(m.at(50, 70), 33);
    sst::Faces face(95, {{1.0f, 0, 0}});
    en.e.pOutlines = &face.rec;
    _VGetSkinDecolorMsk(&en.e, &f.v, m.get(), m.get());
    EXPECT_EQ(m.at(0, 0), 0);
    const auto px = m.pixels();
    EXPECT_GT(*std::max_element(px.begin(), px.end()), 0);
}

TEST(BrightenDisc, ProfileAndPlacement) {
    // With an even size the centre is (5, 5), so column 9 is 4 away and column 0 is 5 away. The
    // two edges of one row therefore differ.
    sst::Mask d(10, 10), tiny(4, 4);
    ASSERT_EQ(VBrightenDisc(d.get()), 0);
    // Border 1: 255 up to radius 4, 0 from radius 5.
    EXPECT_EQ(d.at(5, 5), 255);
    EXPECT_EQ(d.at(9, 5), 255);  // r 4
    EXPECT_EQ(d.at(0, 5), 0);    // r 5
    EXPECT_EQ(d.at(0, 0), 0);    // r 7
    ASSERT_EQ(VBrightenDisc(tiny.get()), 0);  // no border: all 255
    EXPECT_EQ(tiny.at(0, 0), 255);
    EXPECT_EQ(VBrightenDisc(nullptr), 2);

    sst::Mask out(20, 20, 200);
    // Centred on the corner, only the disc's lower right quarter lands on the mask, where 200 +
    // 255 is held at 255.
    const int32_t c[2] = {0, 0};
    VAddDiscAt(d.get(), c, out.get());
    EXPECT_EQ(out.at(0, 0), 255);  // saturated
    EXPECT_EQ(out.at(10, 10), 200);
    // Column 20 is one past the last. Pixel (19, 3) would be within the radius, so its unchanged
    // 200 shows that a disc centred outside is skipped whole, not clipped.
    const int32_t outside[2] = {20, 3};
    VAddDiscAt(d.get(), outside, out.get());
    EXPECT_EQ(out.at(19, 3), 200);
}

TEST(BrightenMsk, OnlyOneConfidentFaceOf103Points) {
    sst::Faces one(103, {{1.0f, 0, 0}});
    sst::Faces two(103, {{0.5f, 0, 0}, {0.5f, 200, 280}});
    sst::Faces p95(95, {{1.0f, 0, 0}});
    sst::Faces unsure(103, {{1.0f, 0, 0}});
    unsure.perFace[7] = 0.5f;
    // The two points that size the disc at the ends of the 32-bit range: their difference needs 64 bits.
    sst::Faces far(103, {{1.0f, 0, 0}});
    // Points 1 and 17 now differ by 4294967286 on both axes, about twice what int32_t can hold.
    far.points[2] = far.points[3] = INT32_MAX - 4;
    far.points[34] = far.points[35] = INT32_MIN + 5;
    struct Case {
        const char* name;
        const FaceOutlines* o;
        bool drawn;
    };
    const Case cases[] = {{"one face", &one.rec, true},
                          {"two faces", &two.rec, false},
                          {"95 points", &p95.rec, false},
                          {"low eye value", &unsure.rec, false}};
    for (const Case& c : cases) {
        sst::Mask skin(200, 280, 180), out(200, 280, 0);
        _VUpdateBrightenMsk(skin.get(), c.o, 400, 560, out.get());
        const auto px = out.pixels();
        const uint8_t maxV = *std::max_element(px.begin(), px.end());
        EXPECT_EQ(maxV > 0, c.drawn) << c.name;
        // The skin mask caps the spot: a disc value of 255 may not exceed the 180 found there.
        EXPECT_LE(maxV, 180) << c.name;
        if (c.drawn) {
            // Beside the nose (point 66), never at the corner.
            EXPECT_GT(out.at(one.points[132] / 2, one.points[133] / 2), 0);
            EXPECT_EQ(out.at(0, 0), 0);
        }
    }
    // Sizing points that far apart give a disc over the whole mask, held to the skin.
    sst::Mask skin(200, 280, 180), out(200, 280, 0);
    _VUpdateBrightenMsk(skin.get(), &far.rec, 400, 560, out.get());
    const auto px = out.pixels();
    // A minimum of 180 means the disc reached even the corners, which stay 0 for a face of normal
    // size.
    EXPECT_EQ(*std::min_element(px.begin(), px.end()), 180);
}

// A face keeps its level's share of the highest level: 255 * 20 / 60 = 85, which the table writes
// as 255 - 170. Negative levels count as 0, and if no level is above 0 nothing is cut. Where faces
// overlap the higher level wins, whichever comes first.
TEST(DiffFaceMsk, LowerLevelFacesLoseTheirSkin) {
    struct Case {
        const char* name;
        int32_t levelA, levelB;
        float dxB;  // face B's offset; A at 0
        int32_t nearA, nearB;  // expected at the noses (within 3)
    };
    const Case cases[] = {
        {"every level 0", 0, 0, 150, 255, 255},
        {"apart, 20 and 60", 20, 60, 150, 255 - 170, 255},
        {"apart, 60 and 20", 60, 20, 150, 255, 255 - 170},
        {"apart, -30 and 60 (as 0 and 60)", -30, 60, 150, 0, 255},
        {"same place, higher last", 20, 60, 0, 255, 255},
        {"same place, higher first", 60, 20, 0, 255, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sst::Faces faces(95, {{0.5f, 0, 100}, {0.5f, c.dxB, 100}});
        SkinSoftenParam p = kSkinSoftenDefaultParam;
        p.levelSoften[0] = c.levelA;
        p.levelSoften[1] = c.levelB;
        sst::Mask out(200, 280, 255);
        _GenDiffFaceMsk(nullptr, out.get(), &faces.rec, 400, 560, &p);
        const int32_t* a = faces.points.data() + 2 * 64;
        // Face B's points follow the 95 x, y pairs of face A. Index 64 is the nose in both, halved
        // below because the mask is half the frame's size.
        const int32_t* b = faces.points.data() + 95 * 2 + 2 * 64;
        EXPECT_NEAR(out.at(a[0] / 2, a[1] / 2), c.nearA, 3);
        EXPECT_NEAR(out.at(b[0] / 2, b[1] / 2), c.nearB, 3);
        // Skin away from both faces is left at full value in each case.
        EXPECT_EQ(out.at(199, 0), 255);
    }
}

}  // namespace
