// Glasses rims and bridges cut out of masks, and hair strands lowering the de-colour mask.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "ss_test_util.h"

namespace {

// Two modes of VScaleLensPts are checked around the centre (50, 50). The mode-1 call expects 1.2 *
// p - 0.2 * c, so the centre contributes the constant 10. The mode-0 call expects a blend toward
// the centre with weight 32 of 256: (1600 + 22400) >> 8 = 93 for x = 100, and 1600 >> 8 = 6 for x
// = 0. A mode of 2 is refused with -5 and null points with -1.
TEST(ScaleLensPts, GrowShrinkAndClamp) {
    int32_t pts[24], out[24];
    for (int i = 0; i < 12; ++i) {
        pts[2 * i] = 100;
        pts[2 * i + 1] = 60;
    }
    pts[2] = 0;  // point 1 far left of the centre
    pts[5] = 199;
    const int32_t c[2] = {50, 50};
    ASSERT_EQ(VScaleLensPts(pts, c, 200, 200, 5, 1, out), 0);
    EXPECT_EQ(out[0], 110);  // 1.2 * 100 - 10
    EXPECT_EQ(out[1], 62);   // 1.2 * 60 - 10
    EXPECT_EQ(out[2], 0);    // -10 clamped
    EXPECT_EQ(out[5], 199);  // 1.2 * 199 - 10 clamped to the height
    ASSERT_EQ(VScaleLensPts(pts, c, 200, 200, 32, 0, out), 0);
    EXPECT_EQ(out[0], (32 * 50 + 224 * 100) >> 8);
    EXPECT_EQ(out[2], (32 * 50) >> 8);
    EXPECT_EQ(VScaleLensPts(pts, c, 200, 200, 5, 2, out), -5);
    EXPECT_EQ(VScaleLensPts(nullptr, c, 200, 200, 5, 1, out), -1);
}

// Twelve points around a circle, point 0 on the left, point 6 on the right.
void lens(int32_t* out, float cx, float cy, float r) {
    // The angle starts at pi and grows by 30 degrees a point. Image y runs downward, so the points
    // pass over the top first: point 3 is the top (cy - r) and point 9 the bottom (cy + r).
    for (int i = 0; i < 12; ++i) {
        const double a = M_PI + i * M_PI / 6;
        // Rounded, not truncated: for cx = 60 and r = 20, point 1 lies at x = 42.68 and becomes
        // 43.
        out[2 * i] = static_cast<int32_t>(std::lround(cx + r * std::cos(a)));
        out[2 * i + 1] = static_cast<int32_t>(std::lround(cy + r * std::sin(a)));
    }
}

// One face: lenses of radius r at (cxL, cy) and (cxR, cy), lens values given.
std::vector<int32_t> glasses(int32_t left, int32_t right, float cxL, float cxR, float cy, float r) {
    // Layout of one face: the two lens values at 0 and 1, twelve x, y pairs of the first lens at
    // 2..25 and twelve of the second at 26..49. kGlassFaceValues has to be at least 50, or the
    // second lens would be written past the vector.
    std::vector<int32_t> g(kGlassFaceValues);
    g[0] = left;
    g[1] = right;
    lens(g.data() + 2, cxL, cy, r);
    lens(g.data() + 26, cxR, cy, r);
    return g;
}

TEST(RemoveGlassByOutline, RimsAndBridge) {
    // The lenses span x 40..80 and 100..140, both y 30..70. The bridge probe at x = 90 is
    // therefore in the gap between them, and the probe at y = 75 is below both rims.
    const std::vector<int32_t> g = glasses(1, 1, 60, 120, 50, 20);
    sst::Mask m(200, 100, 255);
    ASSERT_EQ(_removeGlassByOutline(nullptr, m.get(), 200, 100, g.data(), 1), 0);
    struct Probe {
        const char* name;
        int32_t x, y;
        uint8_t value;
    };
    const Probe probes[] = {
        {"left lens centre", 60, 50, 255}, {"right lens centre", 120, 50, 255}, {"left rim", 60, 30, 0},
        {"left rim bottom", 60, 70, 0},    {"right rim", 140, 50, 0},          {"bridge", 90, 46, 0},
        {"below the bridge", 90, 75, 255}, {"far corner", 2, 2, 255},
    };
    // EXPECT with the probe's name lets the remaining probes run after a failure and tells which
    // place went wrong.
    for (const Probe& p : probes) EXPECT_EQ(m.at(p.x, p.y), p.value) << p.name;
}

TEST(RemoveGlassByOutline, ScaledToTheMaskAndSkippedFaces) {
    // Frame twice the mask: the rim lands at half the coordinates.
    const std::vector<int32_t> g = glasses(1, 1, 120, 240, 100, 40);
    // The mask is half of the 400 x 200 frame given to the call: centre (120, 100) becomes (60,
    // 50) and radius 40 becomes 20, so the top of the left rim lands at (60, 30).
    sst::Mask m(200, 100, 255);
    ASSERT_EQ(_removeGlassByOutline(nullptr, m.get(), 400, 200, g.data(), 1), 0);
    EXPECT_EQ(m.at(60, 30), 0);
    EXPECT_EQ(m.at(60, 50), 255);
    struct Case {
        const char* name;
        std::vector<int32_t> g;
        int32_t faces;
        int expect;
    };
    const Case cases[] = {
        {"low lens value skips the face", glasses(-1, 1, 60, 120, 50, 20), 1, 0},
        {"no lenses", glasses(0, 0, 60, 120, 50, 20), 1, 0},
        {"no faces", glasses(1, 1, 60, 120, 50, 20), 0, -5},
    };
    for (const Case& c : cases) {
        // A fresh mask for each case, so a cut made by one case cannot show up in the next.
        sst::Mask k(200, 100, 255);
        EXPECT_EQ(_removeGlassByOutline(nullptr, k.get(), 200, 100, c.g.data(), c.faces), c.expect) << c.name;
        // (140, 50) is on the right rim. In the first case the right lens has value 1 and still
        // must not be cut: one low lens value drops the whole face.
        EXPECT_EQ(k.at(140, 50), 255) << c.name;
        EXPECT_EQ(k.at(60, 30), 255) << c.name;
    }
    sst::Mask k(200, 100, 255);
    EXPECT_EQ(_removeGlassByOutline(nullptr, k.get(), 200, 100, nullptr, 1), -1);
    EXPECT_EQ(k.at(60, 30), 255);
}

TEST(RemoveGlassByBlur, OnlyWhereTheRimHasEdges) {
    // The 200 x 100 mask is a quarter of the frame in each direction, so the left lens has centre
    // (60, 50) and radius 20 on the mask and the same rim probe works.
    const std::vector<int32_t> g = glasses(1, 1, 240, 480, 200, 80);  // frame 800 x 400
    sst::Frame flat(800, 400, 120);
    sst::Frame striped(800, 400, 120);
    for (int32_t y = 0; y < 400; ++y) {
        // Luma stripes 8 frame pixels wide, which is 2 mask pixels. They cover the lens and the
        // background too, so the probes off the rim show that edges alone do not cut the mask.
        for (int32_t x = 0; x < 800; ++x) striped.y(x, y) = ((x / 8) & 1) != 0 ? 230 : 20;
    }
    struct Case {
        const char* name;
        sst::Frame* frame;
        uint8_t rim;
    };
    const Case cases[] = {{"flat", &flat, 200}, {"striped", &striped, 0}};
    for (const Case& c : cases) {
        // Starting from 200 instead of 255 separates a kept pixel from one that was overwritten as
        // fully open.
        sst::Mask m(200, 100, 200);
        ASSERT_EQ(_removeGlassByBlur(nullptr, m.get(), &c.frame->v, g.data(), 1), 0) << c.name;
        EXPECT_EQ(m.at(60, 30), c.rim) << c.name;  // on the left rim
        EXPECT_EQ(m.at(60, 50), 200) << c.name;   // inside the lens
        EXPECT_EQ(m.at(5, 95), 200) << c.name;
    }
    sst::Mask m(200, 100, 200);
    EXPECT_EQ(_removeGlassByBlur(nullptr, m.get(), &flat.v, nullptr, 1), -1);
    EXPECT_EQ(_removeGlassByBlur(nullptr, m.get(), &flat.v, g.data(), 0), -5);
    EXPECT_EQ(_removeGlassByBlur(nullptr, m.get(), nullptr, g.data(), 1), 2);
}

TEST(EdgeBlk, FlatIsOpenTexturedIsClosed) {
    sst::Mask flat(64, 64, 90), tex(64, 64), out(64, 64), small(32, 64);
    // A one-pixel checkerboard: horizontal and vertical neighbours differ by 160, so texture is
    // present around every pixel.
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x) tex.at(x, y) = ((x + y) & 1) != 0 ? 200 : 40;
    ASSERT_EQ(_GetEdgeBlk(nullptr, flat.get(), out.get()), 0);
    EXPECT_EQ(out.at(30, 30), 255);
    // The output still holds the 255 of the flat run at this probe, so the 0 below has to be
    // written by this call.
    ASSERT_EQ(_GetEdgeBlk(nullptr, tex.get(), out.get()), 0);
    EXPECT_EQ(out.at(30, 30), 0);
    EXPECT_EQ(_GetEdgeBlk(nullptr, flat.get(), small.get()), 2);
}

// Stripes over the whole frame; the face's angle decides how far the hair box reaches.
TEST(RemoveHairByDiff, StrandsLowerTheMaskInsideTheGrownBox) {
    sst::Frame flat(512, 512, 130);
    sst::Frame striped(512, 512, 130);
    // Stripes 3 pixels wide over the whole frame. Texture is the same everywhere, so where the
    // mask drops depends on the grown box and not on the picture.
    for (int32_t y = 0; y < 512; ++y)
        for (int32_t x = 0; x < 512; ++x) striped.y(x, y) = ((x / 3) & 1) != 0 ? 220 : 30;
    // Face box about 115 x 100 frame pixels around (256, 270).
    sst::Faces face(95, {{0.5f, 156, 150}});
    // Bounding box of the 95 interleaved x, y points. The limits start inverted, so the first
    // point inside the frame replaces them.
    int32_t x0 = 512, x1 = 0, y0 = 512, y1 = 0;
    for (int i = 0; i < 95; ++i) {
        x0 = std::min(x0, face.points[2 * i]);
        x1 = std::max(x1, face.points[2 * i]);
        y0 = std::min(y0, face.points[2 * i + 1]);
        y1 = std::max(y1, face.points[2 * i + 1]);
    }
    const int32_t bw = x1 - x0, bh = y1 - y0;
    // Mask at half size. Probes beside the box by 30 % of its width and above it by 30 % of its height.
    const int32_t side[2] = {(x1 + bw * 3 / 10) / 2, (y0 + y1) / 4};
    const int32_t above[2] = {(x0 + x1) / 4, (y0 - bh * 3 / 10) / 2};
    const int32_t centre[2] = {(x0 + x1) / 4, (y0 + y1) / 4};
    struct Case {
        const char* name;
        sst::Frame* frame;
        float angle;
        bool centreLow, sideLow, aboveLow;
    };
    // At 0 and 180 degrees the box must reach the probe above but not the one at the side; at 90
    // and 270 it is the other way round. The smooth frame lowers none of them, so the box alone
    // does not change the mask.
    const Case cases[] = {
        {"smooth", &flat, 0.0f, false, false, false},
        {"upright", &striped, 0.0f, true, false, true},
        {"turned 90", &striped, 90.0f, true, true, false},
        {"turned 270", &striped, 270.0f, true, true, false},
        {"upside down", &striped, 180.0f, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        face.angles[0] = c.angle;
        sst::Mask m(256, 256, 180);
        ASSERT_EQ(_removeHairByDiff(nullptr, m.get(), &c.frame->v, &face.rec), 0);
        EXPECT_EQ(m.at(centre[0], centre[1]) < 180, c.centreLow);
        EXPECT_EQ(m.at(side[0], side[1]) < 180, c.sideLow);
        EXPECT_EQ(m.at(above[0], above[1]) < 180, c.aboveLow);
        // The far corner is striped as well but lies outside the grown box.
        EXPECT_EQ(m.at(2, 2), 180);
        // The same frame as NV12 gives the same mask.
        sst::Frame nv12(512, 512, 0, kVIFormatNV12);
        ASSERT_EQ(VImgConvert(&c.frame->v, &nv12.v), 0);
        sst::Mask m12(256, 256, 180);
        ASSERT_EQ(_removeHairByDiff(nullptr, m12.get(), &nv12.v, &face.rec), 0);
        // All pixels are compared here, not just the probes.
        EXPECT_EQ(m12.pixels(), m.pixels());
    }
    // This mask is shared by the calls down to the end of the test, and the last check of its
    // centre also covers the ones without a face record or with a face count of 0.
    sst::Mask m(256, 256, 180);
    sst::Frame grey(512, 512, 0, kVIFormatB8G8R8);
    EXPECT_EQ(_removeHairByDiff(nullptr, m.get(), &grey.v, &face.rec), 0);
    EXPECT_EQ(m.at(centre[0], centre[1]), 180);
    EXPECT_EQ(_removeHairByDiff(nullptr, m.get(), &striped.v, nullptr), 2);
    FaceOutlines none = face.rec;
    none.faceCount = 0;
    EXPECT_EQ(_removeHairByDiff(nullptr, m.get(), &striped.v, &none), 0);
    // Outline points at the ends of the 32-bit range: the box and its growth need 64 bits; the box
    // then covers the frame.
    {
        sst::Faces wide(95, {{0.5f, 156, 150}});
        // Points 0 and 1 make the box 4294967286 wide and high, more than 32 bits signed can hold.
        // The corner (2, 2), untouched in the table above, must now be lowered.
        wide.points[0] = wide.points[1] = INT32_MIN + 5;
        wide.points[2] = wide.points[3] = INT32_MAX - 4;
        sst::Mask mw(256, 256, 180);
        ASSERT_EQ(_removeHairByDiff(nullptr, mw.get(), &striped.v, &wide.rec), 0);
        EXPECT_LT(mw.at(2, 2), 180);
    }
    // With 0.4 in perFace[0] the face is passed over and the call still returns 0. The same
    // stripes lowered the centre in the table above, so the kept 180 comes from this value.
    face.perFace[0] = 0.4f;
    EXPECT_EQ(_removeHairByDiff(nullptr, m.get(), &striped.v, &face.rec), 0);
    EXPECT_EQ(m.at(centre[0], centre[1]), 180);
}

}  // namespace
