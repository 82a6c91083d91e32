// Skin segmentation: rotation codes, image and mask turns against per-pixel formulas, the mask
// turned back, and the combined skin mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "facebeauty/vskinmask.h"
#include "facebeauty/vskinsegment.h"
#include "fb_test_util.h"

namespace {

using fbt::Img;
using fbt::Mask;

// Outlines of nFaces faces with ppf points each: a jaw over the lower half of an ellipse (0..18,
// chin 9), brows and the rest above it. Point 9 is the chin; 24 and 29 the inner brow ends.
struct Faces {
    std::vector<int32_t> pts;
    std::vector<float> values;
    FaceOutlines o{};
    // o points into the two vectors, so they must not be resized afterwards, and a copied Faces
    // would still refer to the storage of the original. Each face owns 8 values, which makes
    // values[0] and values[8] the first values of faces 0 and 1. Setting all to 0.9 makes every
    // face valid by default.
    Faces(int32_t nFaces, int32_t ppf) : pts(2 * nFaces * ppf, 0), values(8 * nFaces, 0.9f) {
        o.points = pts.data();
        o.pointsPerFace = ppf;
        o.faceCount = nFaces;
        o.perFace = values.data();
        o.stride = 8;
    }
    // Points are stored as x, y pairs, so point j of the returned face is at 2 * j and 2 * j + 1.
    int32_t* face(int32_t i) { return pts.data() + 2 * i * o.pointsPerFace; }
    void ellipse(int32_t i, int32_t cx, int32_t cy, int32_t rx, int32_t ry) {
        int32_t* p = face(i);
        const double pi = 3.14159265358979;
        // Rows grow downwards, so adding the sine puts the jaw below the centre. For (80, 50) with
        // radii 20 and 30, point 0 is (60, 50), point 9 is (80, 80) and point 18 is (100, 50). The
        // limit keeps short outlines within their storage.
        for (int32_t j = 0; j < std::min(19, o.pointsPerFace); ++j) {
            const double t = pi * j / 18.0;  // 0: left end, 9: chin, 18: right end
            p[2 * j] = cx - static_cast<int32_t>(std::lround(rx * cos(t)));
            p[2 * j + 1] = cy + static_cast<int32_t>(std::lround(ry * sin(t)));
        }
        // The other points share a row above the centre, which leaves the brow ends 24 and 29
        // above the chin, as in an upright face. The modulus keeps them within rx columns, and its
        // guard avoids dividing by zero when rx is 0.
        for (int32_t j = 19; j < o.pointsPerFace; ++j) {
            p[2 * j] = cx - rx / 2 + (j - 19) % (rx > 0 ? rx : 1);
            p[2 * j + 1] = cy - ry / 3;
        }
    }
};

// The code depends on where the chin lies from the midpoint between the inner brow ends. The cases
// fix the boundary between upright and turned: 200 across and 250 down still gives 0, while 200
// across and 100 down gives 2 or 1 depending on the side the chin is on.
TEST(VSkinSeg, RotationCodeFromTheMainFace) {
    struct Case {
        const char* name;
        int32_t mx, my, px, py;  // midpoint of 24/29 and point 9
        int rc;
        int32_t code;
    };
    const Case cases[] = {
        {"chin straight below", 200, 100, 200, 300, 0, 0},
        {"chin straight above", 200, 300, 200, 100, 0, 3},
        {"level, to the right", 300, 200, 100, 200, 0, 3},
        {"upright, tilted right", 300, 100, 100, 200, 0, 2},
        {"upright, tilted left", 100, 100, 300, 200, 0, 1},
        {"upright, steep", 300, 50, 100, 300, 0, 0},
        {"midpoint below, rising", 300, 250, 100, 200, 0, 2},
        {"midpoint below, falling", 100, 250, 300, 200, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Faces f(1, 95);
        // Every other point gets a distinct position well inside the 640 x 480 frame, because an
        // outline of zeros or one that leaves the frame is refused.
        for (int32_t j = 0; j < 95; ++j) {
            f.face(0)[2 * j] = 10 + j;
            f.face(0)[2 * j + 1] = 20 + j;
        }
        // Points 24 and 29 sit one pixel either side of mx, so their midpoint is exactly mx.
        f.face(0)[2 * 24] = c.mx - 1;
        f.face(0)[2 * 29] = c.mx + 1;
        f.face(0)[2 * 24 + 1] = f.face(0)[2 * 29 + 1] = c.my;
        f.face(0)[2 * 9] = c.px;
        f.face(0)[2 * 9 + 1] = c.py;
        // -7 is not a rotation code, so a call that leaves the output unset would fail the
        // comparison.
        int32_t code = -7;
        EXPECT_EQ(_GetRotByOutline(&f.o, 640, 480, &code), c.rc);
        EXPECT_EQ(code, c.code);
    }
}

// The return codes separate the reasons: -5 for the point count, 3 when no face scores high
// enough, 2 for unusable points and -1 for null.
TEST(VSkinSeg, RotationCodeRefusalsAndTheBestFace) {
    int32_t code = -7;
    Faces f98(1, 98);
    f98.ellipse(0, 100, 100, 40, 50);
    EXPECT_EQ(_GetRotByOutline(&f98.o, 640, 480, &code), -5);
    Faces two(2, 103);
    two.ellipse(0, 100, 100, 40, 50);
    two.ellipse(1, 300, 200, 40, 50);
    // Face 1 has the higher value and stands upright, while face 0 is upside down. Code 0
    // therefore shows that the better face was used and not simply the first.
    two.values[0] = 0.2f;
    two.values[8] = 0.5f;
    // Face 1 upright: its chin below its brows.
    two.face(1)[2 * 24] = two.face(1)[2 * 29] = 300;
    two.face(1)[2 * 24 + 1] = two.face(1)[2 * 29 + 1] = 150;
    two.face(0)[2 * 24] = 100;
    two.face(0)[2 * 29] = 100;
    two.face(0)[2 * 24 + 1] = two.face(0)[2 * 29 + 1] = 300;  // face 0 upside down
    EXPECT_EQ(_GetRotByOutline(&two.o, 640, 480, &code), 0);
    EXPECT_EQ(code, 0);
    // With values of 0.2 and 0.25 neither face is good enough. The call returns 3 but still sets
    // the code to 0, so a caller gets the upright default.
    two.values[8] = 0.25f;
    code = -7;
    EXPECT_EQ(_GetRotByOutline(&two.o, 640, 480, &code), 3);
    EXPECT_EQ(code, 0);
    // The values are still too low here, so getting 2 and not 3 shows that the frame check comes
    // before the choice of a face.
    EXPECT_EQ(_GetRotByOutline(&two.o, 320, 150, &code), 2);  // first face leaves the frame
    Faces zero(1, 95);
    EXPECT_EQ(_GetRotByOutline(&zero.o, 640, 480, &code), 2);
    EXPECT_EQ(_GetRotByOutline(nullptr, 640, 480, &code), -1);

    const int32_t angles[][2] = {{0, 0}, {90, 1}, {270, 2}, {180, 3}};
    for (const auto& a : angles) {
        EXPECT_EQ(_GetRotByAngle(a[0], &code), 0);
        EXPECT_EQ(code, a[1]);
    }
    // On an unsupported angle the output keeps its old value, unlike the low-score case above,
    // which resets it to 0.
    code = 9;
    EXPECT_EQ(_GetRotByAngle(45, &code), 2);
    EXPECT_EQ(code, 9);
}

// Source pixel that lands at destination (x, y) for a turn of a w x h source.
void sourceOf(int32_t code, int32_t x, int32_t y, int32_t w, int32_t h, int32_t* sx, int32_t* sy) {
    // For a 24 x 16 source, code 1 takes the destination's top left from (0, 15), the bottom left
    // corner, which is a clockwise quarter turn. Code 2 takes it from (23, 0), a counter-clockwise
    // one. Code 3 only reverses the rows and keeps the columns, so it is a vertical flip and not a
    // half turn.
    if (code == 1) {  // destination (row x', column h - 1 - y') = source (row y', column x')
        *sx = y;
        *sy = h - 1 - x;
    } else if (code == 2) {  // destination (row w - 1 - x', column y')
        *sx = w - 1 - y;
        *sy = x;
    } else {
        *sx = x;
        *sy = h - 1 - y;
    }
}

TEST(VSkinSeg, ImageTurnsMovePixelsAsStated) {
    struct Plane {
        // p is the plane index, bpp the bytes that move together and div the subsampling. NV21
        // chroma counts as 2-byte pixels, so V and U must keep their order when they move.
        int p, bpp, div;
    };
    // The sides differ so that a turn which fails to swap width and height cannot pass.
    const int32_t W = 24, H = 16;
    for (uint32_t f : {kVIFormatB8G8R8, kVIFormatR8G8B8, kVIFormatNV21, kVIFormatYV12}) {
        std::vector<Plane> planes = {{0, f == kVIFormatNV21 || f == kVIFormatYV12 ? 1 : 3, 1}};
        if (f == kVIFormatNV21) planes.push_back({1, 2, 2});
        if (f == kVIFormatYV12) {
            planes.push_back({1, 1, 2});
            planes.push_back({2, 1, 2});
        }
        for (int32_t code : {1, 2, 3}) {
            SCOPED_TRACE(std::to_string(f) + " code " + std::to_string(code));
            Img src(W, H, f);
            fbt::fillRandom(src.get(), 17);
            const int32_t dw = code == 3 ? W : H, dh = code == 3 ? H : W;
            // A destination with wider rows than the source.
            Img dst(dw + 12, dh, f);
            // The image was allocated 12 pixels wider, and only its width is narrowed here, so the
            // stride stays larger than the row. Code that reuses the source stride for the
            // destination would fail.
            dst->width = static_cast<uint32_t>(dw);
            ASSERT_EQ(VImgRotate(src.get(), dst.get(), code), 0);
            for (const Plane& pl : planes) {
                for (int32_t y = 0; y < dh / pl.div; ++y) {
                    for (int32_t x = 0; x < dw / pl.div; ++x) {
                        int32_t sx, sy;
                        // Chroma planes turn within their own halved size. Mapping them with the
                        // luma size would read outside the plane.
                        sourceOf(code, x, y, W / pl.div, H / pl.div, &sx, &sy);
                        for (int32_t b = 0; b < pl.bpp; ++b) {
                            ASSERT_EQ(dst->data[pl.p][y * dst->stride[pl.p] + x * pl.bpp + b],
                                      src->data[pl.p][sy * src->stride[pl.p] + sx * pl.bpp + b])
                                << "plane " << pl.p << " at " << x << "," << y;
                        }
                    }
                }
            }
            dst->width = static_cast<uint32_t>(dw + 12);
        }
    }
    Img a(8, 8, kVIFormatB8G8R8A8), b(8, 8, kVIFormatB8G8R8A8), c(8, 8, kVIFormatB8G8R8), d(8, 6, kVIFormatB8G8R8);
    // Unsupported formats, code 0 and a destination of the wrong size give 2. Different formats
    // give -4 and a null image gives -1.
    EXPECT_EQ(VImgRotate(a.get(), b.get(), 1), 2);
    EXPECT_EQ(VImgRotate(c.get(), c.get(), 0), 2);
    EXPECT_EQ(VImgRotate(a.get(), c.get(), 1), -4);
    EXPECT_EQ(VImgRotate(c.get(), d.get(), 1), 2);
    EXPECT_EQ(VImgRotate(nullptr, d.get(), 1), -1);
}

// The frame is turned by each code and its luma plane then stands in for a segmentation mask.
// Turning that mask back with the same code has to restore the frame's luma exactly, so codes 1
// and 2 must each be undone by the opposite turn, while code 3 undoes itself.
TEST(VSkinSeg, SegmentationMaskTurnsBackToTheFrame) {
    const int32_t W = 20, H = 12;
    for (int32_t code : {0, 1, 2, 3}) {
        SCOPED_TRACE(code);
        Img frame(W, H, kVIFormatNV21);
        fbt::fillRandom(frame.get(), 5);
        const int32_t tw = code == 1 || code == 2 ? H : W, th = code == 1 || code == 2 ? W : H;
        Img turned(tw, th, kVIFormatNV21);
        // VImgRotate refuses code 0, so the unturned case needs a plain copy.
        if (code == 0) {
            ASSERT_EQ(VImgCopy(frame.get(), turned.get()), 0);
        } else {
            ASSERT_EQ(VImgRotate(frame.get(), turned.get(), code), 0);
        }
        // The mask borrows the luma plane of turned, with its stride as the pitch, so turned has
        // to stay alive until the mask has been read.
        VMask seg = {turned->data[0], turned->stride[0], tw, th};
        Mask out(W, H);
        VGetSegRotMsk(nullptr, &seg, code, out.get());
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) ASSERT_EQ(out.at(x, y), fbt::px(frame.v, 0, x, y)) << x << "," << y;
        }
    }
    // Mask turns refuse a destination of the wrong size.
    uint8_t a[12] = {}, b[12] = {};
    // A 4 x 3 mask becomes 3 x 4 in a quarter turn, so the first call, with a 4 x 3 destination,
    // fails and the second succeeds. Reversing rows keeps the size, so there 3 x 4 is the wrong
    // one.
    EXPECT_EQ(VMaskTurnCW(a, 4, 4, 3, b, 4, 4, 3, 1), -5);
    EXPECT_EQ(VMaskTurnCCW(a, 4, 4, 3, b, 3, 3, 4, 1), 0);
    EXPECT_EQ(VMaskReverseRows(a, 4, 4, 3, b, 3, 3, 4, 1), -5);
}

// The mask starts at 7, so success must overwrite every pixel with 0 and failure must leave every
// pixel at 7. The last two cases use 98 points, which the outline rule refuses: 270 degrees then
// supplies the rotation, while 45 degrees cannot, and the outline's -5 is returned.
TEST(VSkinSeg, SegmentationDeliversAnEmptyMaskOfTheCallersSize) {
    struct Case {
        const char* name;
        int32_t w, h;
        uint32_t format;
        int32_t maskW, maskH, angle, ppf;
        int rc;
    };
    const Case cases[] = {
        {"NV21 of the model size", 320, 320, kVIFormatNV21, 320, 320, 0, 95, 0},
        {"BGR frame, smaller mask", 200, 120, kVIFormatB8G8R8, 100, 60, 90, 95, 0},
        {"NV21, turned by the device angle", 240, 160, kVIFormatNV21, 240, 160, 270, 98, 0},
        {"98 points and an odd angle", 240, 160, kVIFormatNV21, 240, 160, 45, 98, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Img frame(c.w, c.h, c.format);
        fbt::fillRandom(frame.get(), 8);
        Mask mask(c.maskW, c.maskH);
        for (int32_t y = 0; y < c.maskH; ++y) memset(mask.m.data + y * mask.m.pitch, 7, c.maskW);
        Faces f(1, c.ppf);
        f.ellipse(0, c.w / 2, c.h / 2, c.w / 5, c.h / 4);
        EXPECT_EQ(VSegRot_BasedOutlineAndAngle(nullptr, frame.get(), mask.get(), &f.o, c.angle), c.rc);
        for (int32_t y = 0; y < c.maskH; ++y) {
            for (int32_t x = 0; x < c.maskW; ++x) ASSERT_EQ(mask.at(x, y), c.rc == 0 ? 0 : 7);
        }
    }
    Mask m(8, 8);
    EXPECT_EQ(VSegRot_BasedOutlineAndAngle(nullptr, nullptr, m.get(), nullptr, 0), -1);
}

// ---- combined skin mask

void fillColour(VImage* v, uint8_t b, uint8_t g, uint8_t r) {
    // Only the visible pixels are written, in B, G, R order; padding at the end of the rows is
    // left alone.
    for (uint32_t y = 0; y < v->height; ++y) {
        uint8_t* row = v->data[0] + static_cast<int64_t>(y) * v->stride[0];
        for (uint32_t x = 0; x < v->width; ++x) {
            row[3 * x] = b;
            row[3 * x + 1] = g;
            row[3 * x + 2] = r;
        }
    }
}

void fillMask(VMask* m, uint8_t v) {
    for (int32_t y = 0; y < m->height; ++y) memset(m->data + static_cast<int64_t>(y) * m->pitch, v, m->width);
}

// With the segmentation at 255 everywhere, the output is simply the weight of the disc. It should
// be full at the centre of the jaw region and fall off in a straight line to 0 at the radius.
TEST(VCombineSkin, WellCoveredFaceWeighsTheSegmentationByADisc) {
    const int32_t W = 160, H = 120;
    Img frame(W, H, kVIFormatB8G8R8);
    fillColour(frame.get(), 120, 150, 200);
    Mask seg(W, H), out(W, H);
    fillMask(seg.get(), 255);
    Faces f(1, 95);
    f.ellipse(0, 80, 50, 20, 30);
    ASSERT_EQ(VCombineSkinMsk(nullptr, seg.get(), frame.get(), &f.o, out.get()), 0);
    // Region rows 50..80, columns 60..100: centre (80, 65), radius min(3.5 * 40, 3.5 * 30) = 105.
    EXPECT_EQ(out.at(80, 65), 255);
    // Starting at 256 lets the first pixel pass whatever its value. After that the weight may only
    // stay level or fall with distance from the centre.
    int prev = 256;
    for (int32_t x = 80; x < W; ++x) {
        EXPECT_LE(out.at(x, 65), prev) << x;
        prev = out.at(x, 65);
    }
    // 52 pixels from the centre with a radius of 105 leaves 255 * (1 - 0.495), about 128.8. The
    // tolerance of 1 covers rounding.
    EXPECT_NEAR(out.at(80 + 52, 65), 255 * (1 - 52.0 / 105), 1.0);
    // Rows above the expanded rectangle (y < 50 - 90) do not exist here; far right columns do.
    EXPECT_LT(out.at(W - 1, 0), 255);
}

TEST(VCombineSkin, PoorlyCoveredFaceUsesTheColourTableInsideTheExpandedBox) {
    const int32_t W = 200, H = 200;
    Img frame(W, H, kVIFormatB8G8R8);
    fillColour(frame.get(), 120, 150, 200);
    Mask seg(W, H), out(W, H), table(W, H);
    // An empty segmentation gives no coverage, which forces the colour table to be used. As the
    // frame has a single colour, the table gives the same value at every pixel, and one sample can
    // serve as the reference for the whole output.
    fillMask(seg.get(), 0);
    ASSERT_EQ(VSkinMask_Bayes_RGB(nullptr, frame.get(), table.get()), 0);
    const uint8_t skin = table.at(100, 100);
    ASSERT_GT(skin, 0) << "the test colour should look like skin";
    Faces f(1, 95);
    f.ellipse(0, 100, 90, 10, 16);
    ASSERT_EQ(VCombineSkinMsk(nullptr, seg.get(), frame.get(), &f.o, out.get()), 0);
    // Region 90..110 x 90..106; scale 2: box from x 70 (even) to 130 - 20 % 4, y 58 to 138.
    EXPECT_EQ(out.at(100, 98), skin);  // disc centre weighs 255
    EXPECT_EQ(out.at(60, 98), 0);      // left of the expanded box
    EXPECT_EQ(out.at(100, 150), 0);    // below it
    for (int32_t y = 0; y < H; ++y) {
        // The disc weight can only lower the table value, so nothing in the output may be above
        // skin.
        for (int32_t x = 0; x < W; ++x) ASSERT_LE(out.at(x, y), skin);
    }
}

// The coverage threshold: the segmentation marks k of every 8 pixels (blocks of 4 x 2), so the
// face region's coverage is close to k / 8; at or below 0.8 the colour table is used, above it the
// segmentation. A pixel the segmentation leaves at 0 near the disc centre tells the two apart.
TEST(VCombineSkin, CoverageThresholdChoosesTheSkinProbability) {
    const int32_t W = 200, H = 200;
    Img frame(W, H, kVIFormatB8G8R8);
    fillColour(frame.get(), 120, 150, 200);
    Mask table(W, H);
    ASSERT_EQ(VSkinMask_Bayes_RGB(nullptr, frame.get(), table.get()), 0);
    ASSERT_GT(table.at(100, 110), 0);
    struct Case {
        int k;
        bool table;
    };
    // The coverages are 0.625, 0.75 and 0.875, so the cases lie on both sides of 0.8 and clear of
    // it. The region's edges can then shift the count slightly without changing the choice.
    for (const Case& c : {Case{5, true}, Case{6, true}, Case{7, false}}) {
        SCOPED_TRACE(c.k);
        Mask seg(W, H), out(W, H);
        for (int32_t y = 0; y < H; ++y) {
            // The expression numbers the pixels of a 4 x 2 block from 0 to 7, and those below k
            // are set. With k = 7 only the pixel at x % 4 == 3 in an odd row stays 0.
            for (int32_t x = 0; x < W; ++x) seg.m.data[y * seg.m.pitch + x] = (x % 4) + 4 * (y % 2) < c.k ? 255 : 0;
        }
        Faces f(1, 95);
        f.ellipse(0, 100, 80, 40, 60);  // jaw region 60..140 x 80..140, disc centre (100, 110)
        ASSERT_EQ(VCombineSkinMsk(nullptr, seg.get(), frame.get(), &f.o, out.get()), 0);
        // 103 % 4 is 3 and 111 is odd, so this is number 7 of its block and unset for every k
        // tested. A positive output here can only come from the colour table.
        ASSERT_EQ(seg.at(103, 111), 0);
        EXPECT_EQ(out.at(103, 111) > 0, c.table);
        // At the disc centre the weight is 255, so the chosen source comes through unchanged. The
        // segmentation is 255 there, because (100, 110) is number 0 of its block.
        EXPECT_EQ(out.at(100, 110), c.table ? table.at(100, 110) : 255);
    }
}

TEST(VCombineSkin, SeveralFacesAndTheirValidity) {
    const int32_t W = 240, H = 120;
    Img frame(W, H, kVIFormatB8G8R8);
    fillColour(frame.get(), 120, 150, 200);
    Mask seg(W, H), out(W, H), table(W, H);
    fbt::fillRandom(seg.get(), 3);
    ASSERT_EQ(VSkinMask_Bayes_RGB(nullptr, frame.get(), table.get()), 0);
    Faces f(2, 95);
    f.ellipse(0, 60, 40, 15, 20);
    f.ellipse(1, 180, 40, 15, 20);
    ASSERT_EQ(VCombineSkinMsk(nullptr, seg.get(), frame.get(), &f.o, out.get()), 0);
    // These points are the centres of the two jaw regions, 45..75 and 165..195 across and 40..60
    // down, so the table value appears at full weight. Both must hold, which shows that the second
    // face does not wipe out the first.
    EXPECT_EQ(out.at(60, 50), table.at(60, 50));
    EXPECT_EQ(out.at(180, 50), table.at(180, 50));
    // The last face invalid: the output stays the copy of the segmentation mask.
    for (float v : {0.3f, 0.1f}) {
        // values[8] belongs to the second face. 0.3 is tested as well as 0.1 because the limit
        // itself counts as invalid. Face 0 stays valid at 0.9, yet it must leave no trace either.
        f.values[8] = v;
        ASSERT_EQ(VCombineSkinMsk(nullptr, seg.get(), frame.get(), &f.o, out.get()), 0);
        EXPECT_EQ(fbt::samples(out.m), fbt::samples(seg.m));
    }
    // A face whose contour collapses to one row is skipped.
    Faces flat(1, 95);
    // All points lie in row 60, so the jaw region has no height. The call must still return 0.
    for (int32_t j = 0; j < 95; ++j) {
        flat.face(0)[2 * j] = 40 + j;
        flat.face(0)[2 * j + 1] = 60;
    }
    ASSERT_EQ(VCombineSkinMsk(nullptr, seg.get(), frame.get(), &flat.o, out.get()), 0);
    EXPECT_EQ(fbt::samples(out.m), fbt::samples(seg.m));
}

TEST(VCombineSkin, OutlinesAreScaledToTheMask) {
    Img frame(1920, 1080, kVIFormatB8G8R8);
    fillColour(frame.get(), 120, 150, 200);
    Mask seg(480, 270), out(480, 270);
    fillMask(seg.get(), 255);
    Faces f(1, 95);
    // The frame is four times the mask on both axes, so the outline shrinks by four before any
    // region is built. Without that the face centre at x = 1200 would fall outside the 480-wide
    // mask.
    f.ellipse(0, 1200, 400, 120, 160);  // in the mask: centre (300, 100 + 20), region 270..330 x 100..140
    ASSERT_EQ(VCombineSkinMsk(nullptr, seg.get(), frame.get(), &f.o, out.get()), 0);
    EXPECT_EQ(out.at(300, 120), 255);
    // The radius follows the smaller side, 3.5 * 40 = 140. Column 250 is 50 pixels from the centre
    // and keeps part of its weight, while column 100 is 200 pixels away.
    EXPECT_LT(out.at(100, 120), out.at(250, 120));
}

TEST(VCombineSkin, Refusals) {
    Img frame(64, 64, kVIFormatB8G8R8);
    Mask seg(64, 64), out(64, 64), small(32, 32);
    fillMask(seg.get(), 9);
    // 18 points are one short of the 19 that make up the jaw, so no region can be built.
    Faces short18(1, 18);
    short18.ellipse(0, 32, 20, 10, 10);
    fillMask(out.get(), 1);
    EXPECT_EQ(VCombineSkinMsk(nullptr, seg.get(), frame.get(), &short18.o, out.get()), 2);
    Faces ok(1, 95);
    ok.ellipse(0, 32, 20, 10, 10);
    // The output mask has to match the segmentation mask in size; the call does not rescale
    // between them.
    EXPECT_EQ(VCombineSkinMsk(nullptr, seg.get(), frame.get(), &ok.o, small.get()), 2);
    EXPECT_EQ(VCombineSkinMsk(nullptr, nullptr, frame.get(), &ok.o, out.get()), -1);
    // This changes the shared outline for good, so any case that needs a valid face has to come
    // before it.
    ok.o.faceCount = 0;
    EXPECT_EQ(VCombineSkinMsk(nullptr, seg.get(), frame.get(), &ok.o, out.get()), 2);
    // 38 values are the 19 jaw points as x, y pairs. Both calls pass the same points and rectangle
    // and differ only in the fourth argument; 60 and -1 are each refused with 2.
    const int32_t pts[38] = {};
    const int32_t rect[4] = {5, 5, 5, 5};
    EXPECT_EQ(_DrawCloseCurvesByPoint(nullptr, pts, rect, 60, out.get()), 2);
    EXPECT_EQ(_DrawCloseCurvesByPoint(nullptr, pts, rect, -1, out.get()), 2);
}

}  // namespace
