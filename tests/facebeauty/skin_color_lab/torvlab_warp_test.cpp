// Outline rules and template warps of the Lab engine: the 98-point extension, the outline tests,
// the box mask, the face-skin mask of the analysis and the L-template faces of the soften engine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "facebeauty/vfacetempl.h"
#include "facebeauty/vseams.h"
#include "portrait_fixture.h"
#include "skin_color_lab/skincolorlab.h"
#include "test_support.h"
#include "torvlab_test_util.h"

namespace {

using labtest::Mask;
using zbtest::PortraitFixture;

// The record borrows pts and value and copies neither, so both must outlive every call made with
// it. The const_cast is needed because the record's points field is not const. Without a value,
// perFace is null and stride 0, which stands for a face without per-face data; with one, stride 1
// steps from value to value. A caller may raise faceCount afterwards if pts and value hold that
// many faces back to back.
FaceOutlines oneFace(const int32_t* pts, int32_t n, float* value = nullptr) {
    FaceOutlines o;
    memset(&o, 0, sizeof(o));
    o.points = const_cast<int32_t*>(pts);
    o.pointsPerFace = n;
    o.faceCount = 1;
    o.perFace = value;
    o.stride = value != nullptr ? 1 : 0;
    return o;
}

TEST(TorvlabWarp, TemplateLandmarksExtendToNinetyEight) {
    FaceOutlines t;
    ASSERT_EQ(_LoadTemplOutlineLab(&t), 0);
    EXPECT_EQ(t.pointsPerFace, 95);
    EXPECT_EQ(memcmp(t.points, GetTemplPts95pt(), 95 * 2 * sizeof(int32_t)), 0);
    // The heap flag picks the allocator of the result, so each pass must release the points with
    // the matching function: VLabFreeHeap when it is true, VMemFree when it is false.
    for (bool heap : {false, true}) {
        SCOPED_TRACE(heap);
        FaceOutlines o;
        memset(&o, 0, sizeof(o));
        ASSERT_EQ(_GetOutline98pt(nullptr, &t, &o, heap), 0);
        EXPECT_EQ(o.pointsPerFace, 98);
        EXPECT_EQ(o.faceCount, 1);
        EXPECT_EQ(memcmp(o.points, t.points, 95 * 2 * sizeof(int32_t)), 0);
        const int32_t want[3][2] = {{211, 36}, {108, 86}, {301, 91}};
        // The added points sit at indexes 95 to 97, right after the 95 copied ones, so their x
        // values are at offsets 190, 192 and 194 of the flat array.
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(o.points[2 * (95 + k)], want[k][0]) << k;
            EXPECT_EQ(o.points[2 * (95 + k) + 1], want[k][1]) << k;
        }
        // A record that already holds points, and too few points, are refused.
        EXPECT_EQ(_GetOutline98pt(nullptr, &t, &o, heap), 2);
        // Released only now, because the refusal just checked depends on o.points still being set.
        heap ? VLabFreeHeap(o.points) : VMemFree(nullptr, o.points);
        FaceOutlines few = t, out;
        memset(&out, 0, sizeof(out));
        few.pointsPerFace = 94;
        EXPECT_EQ(_GetOutline98pt(nullptr, &few, &out, heap), 2);
        EXPECT_EQ(_GetOutline98pt(nullptr, nullptr, &out, heap), -1);
        // Index 0 makes the first allocation of the next call fail, and -1 switches the injection
        // off again. It has to be off before other tests allocate. After the failure out.points is
        // still null, so out needs no release.
        fbtk::vFailAllocationAt(0);
        EXPECT_EQ(_GetOutline98pt(nullptr, &t, &out, heap), -2);
        fbtk::vFailAllocationAt(-1);
        EXPECT_EQ(out.points, nullptr);
    }
    VMemFree(nullptr, t.points);
}

// The three added points in 32-bit arithmetic with every division truncating toward zero: negative
// and odd sums, worked by hand (rounding down instead gives (-1, -10), (-7, -5) and (2, -11)).
TEST(TorvlabWarp, AddedPointsTruncateTowardZero) {
    // Landmarks not set below stay at (-3, -3), which keeps their coordinates negative and odd as
    // well.
    std::vector<int32_t> pts(2 * 95, -3);
    // Gives every listed landmark the same coordinates, so a sum over four of them is four times
    // the value: 4 x -1 = -4 for S1.
    auto set = [&](std::initializer_list<int32_t> idx, int32_t x, int32_t y) {
        for (int32_t i : idx) {
            pts[2 * i] = x;
            pts[2 * i + 1] = y;
        }
    };
    set({21, 22, 26, 27}, -1, -1);  // S1 = (-4, -4)
    set({31, 32, 36, 37}, -2, -3);  // S2 = (-8, -12): B = (0 + -1, 0 + -2) = (-1, -2)
    set({88}, -3, 7);               // M = (-3, 11)
    set({89}, 0, 4);
    set({0}, -7, 2);
    set({18}, 5, -9);
    FaceOutlines in;
    memset(&in, 0, sizeof(in));
    in.points = pts.data();
    in.pointsPerFace = 95;
    in.faceCount = 1;
    FaceOutlines out;
    memset(&out, 0, sizeof(out));
    // The last argument asks for the heap road, hence VLabFreeHeap at the end.
    ASSERT_EQ(_GetOutline98pt(nullptr, &in, &out, true), 0);
    // 95 = (0 x 2 - (-1), 0 x 2 - 6); Q = (-2, -1), R = (3, -7).
    const int32_t want[3][2] = {{1, -6}, {-3, -3}, {2, -8}};
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(out.points[2 * (95 + k)], want[k][0]) << 95 + k;
        EXPECT_EQ(out.points[2 * (95 + k) + 1], want[k][1]) << 95 + k;
    }
    VLabFreeHeap(out.points);
}

TEST(TorvlabWarp, OutlineValidity) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    // The 103 points lie one after another as x, y pairs, so the range from the first x over 2 x
    // 103 integers flattens them all.
    std::vector<int32_t> portrait(&f.face.points[0][0], &f.face.points[0][0] + 2 * 103);
    std::vector<int32_t> big(portrait);
    for (int32_t& v : big) v *= 4;  // over 200 pixels: tested on a reduced copy
    std::vector<int32_t> templ(GetTemplPts95pt(), GetTemplPts95pt() + 2 * 95);
    std::vector<int32_t> mouthOut(templ);
    // Moving points 75 to 94 by 400 leaves the other landmarks in place, so the outline fails
    // through the position of the mouth relative to the rest.
    for (int32_t k = 75; k < 95; ++k) mouthOut[2 * k] += 400;  // right of the jaw
    std::vector<int32_t> negative(templ);
    // A single negative y is enough to make the whole outline invalid.
    negative[1] = -1;
    std::vector<int32_t> zeroX(templ);
    for (int32_t k = 0; k < 95; ++k) zeroX[2 * k] = 0;
    struct Case {
        const char* name;
        const std::vector<int32_t>* pts;
        int64_t n;
        int want;
    };
    const Case cases[] = {{"template", &templ, 95, 0},     {"portrait", &portrait, 103, 0},
                          {"portrait x4", &big, 103, 0},   {"98 points", &templ, 98, 1},
                          {"mouth outside", &mouthOut, 95, 1}, {"negative", &negative, 95, 1},
                          {"x sum 0", &zeroX, 95, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> pts(*c.pts);
        // Each case gets a buffer of 103 points padded with zeros, so the 98-point case on the
        // 95-point template still reads inside its storage.
        pts.resize(2 * 103, 0);
        EXPECT_EQ(_IsInvalidOutline(nullptr, pts.data(), c.n), c.want);
    }
    EXPECT_EQ(_IsInvalidOutline(nullptr, nullptr, 95), -1);
    // A failed allocation makes the outline invalid.
    fbtk::vFailAllocationAt(0);
    // The status is 1, the same as for a bad shape, and not -2, so a caller can't tell lack of
    // memory from an invalid outline.
    EXPECT_EQ(_IsInvalidOutline(nullptr, templ.data(), 95), 1);
    fbtk::vFailAllocationAt(-1);
}

TEST(TorvlabWarp, OutlineCheckForTheMask) {
    std::vector<int32_t> pts(GetTemplPts95pt(), GetTemplPts95pt() + 2 * 95);
    std::vector<int32_t> outside(pts);
    // In a frame 400 wide the last valid column is 399, so an x of 400 is the first one outside.
    outside[0] = 400;
    struct Case {
        const int32_t* p;
        int32_t min, n, w, h;
        float conf;
        int want;
    };
    // Status 3 stands for low confidence alone: 0.45 still passes and 0.44 does not. Status 2
    // covers the other refusals: fewer points than the minimum (95 against 96), null points, a
    // zero width and points outside the frame.
    const Case cases[] = {{pts.data(), 95, 95, 400, 560, 0.9f, 0},   {pts.data(), 95, 95, 400, 560, 0.45f, 0},
                          {pts.data(), 95, 95, 400, 560, 0.44f, 3},  {pts.data(), 96, 95, 400, 560, 0.9f, 2},
                          {nullptr, 95, 95, 400, 560, 0.9f, 2},      {pts.data(), 95, 95, 0, 560, 0.9f, 2},
                          {outside.data(), 95, 95, 400, 560, 0.9f, 2}, {pts.data(), 95, 95, 300, 560, 0.9f, 2}};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(_CheckOutlineForMask(c.p, c.min, c.n, c.w, c.h, c.conf), c.want) << i;
    }
}

TEST(TorvlabWarp, BoxMask) {
    Mask m(20, 10, 200);
    // Boxes are left, top, right, bottom with both ends included: the first keeps columns 2 to 4
    // and rows 1 to 3, nine pixels. The second runs past the 20 x 10 mask and is clipped to
    // columns 15 to 19 and rows 8 and 9. Kept pixels hold their old 200, and the rest become 0.
    const int32_t boxes[] = {2, 1, 4, 3, 15, 8, 40, 40};
    const TorvlabRects r = {boxes, 2};
    ASSERT_EQ(_UpdateMaskByRects(m.get(), &r), 0);
    for (int32_t y = 0; y < 10; ++y) {
        for (int32_t x = 0; x < 20; ++x) {
            const bool in = (x >= 2 && x <= 4 && y >= 1 && y <= 3) || (x >= 15 && y >= 8);
            EXPECT_EQ(m.at(x, y), in ? 200 : 0) << x << "," << y;
        }
    }
    const TorvlabRects none = {boxes, 0};
    // An empty list is refused with status 2 and is not taken as a request to clear the mask.
    EXPECT_EQ(_UpdateMaskByRects(m.get(), &none), 2);
    EXPECT_EQ(_UpdateMaskByRects(nullptr, &r), -1);
}

// The portrait's face in a 200 x 200 mask of its 512 x 512 frame, shifted by dx mask pixels.
std::vector<int32_t> portraitInMask(int32_t dx) {
    const PortraitFixture& f = PortraitFixture::get();
    std::vector<int32_t> p;
    for (int32_t k = 0; k < 103; ++k) {
        // Multiplying before dividing keeps the precision: 256 x 200 / 512 is 100, while 256 / 512
        // would already be 0. The shift is added after scaling, so it counts mask pixels.
        p.push_back(f.face.points[k][0] * 200 / 512 + dx);
        p.push_back(f.face.points[k][1] * 200 / 512);
    }
    return p;
}

TEST(TorvlabWarp, FaceSkinMaskOfTheAnalysis) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    // The values come by copy, which gives the record writable storage that lasts for the call.
    // The mask starts at 255, so what is left in it is the coverage the call computed.
    auto run = [](const std::vector<int32_t>& pts, int32_t faces, std::vector<float> values, int* rc) {
        auto m = std::make_unique<Mask>(200, 200, 255);
        FaceOutlines o = oneFace(pts.data(), 103, values.data());
        // Raises the count set by oneFace: with two faces, pts holds 2 x 103 points in a row and
        // values holds two entries.
        o.faceCount = faces;
        *rc = UpdateMaskForCalc98pt(m->get(), &o);
        return m;
    };
    const std::vector<int32_t> a = portraitInMask(0), b = portraitInMask(20);
    std::vector<int32_t> both(a);
    both.insert(both.end(), b.begin(), b.end());
    int rc = -9;
    auto ma = run(a, 1, {0.9f}, &rc);
    EXPECT_EQ(rc, 0);
    auto mb = run(b, 1, {0.9f}, &rc);
    auto mab = run(both, 2, {0.9f, 0.9f}, &rc);
    EXPECT_EQ(rc, 0);
    int64_t covered = 0, overlap = 0;
    for (int32_t y = 0; y < 200; ++y) {
        for (int32_t x = 0; x < 200; ++x) {
            // Two faces in one call must combine as the larger of their separate masks, whatever
            // their order.
            const uint8_t want = std::max(ma->at(x, y), mb->at(x, y));
            ASSERT_EQ(mab->at(x, y), want) << x << "," << y;
            covered += ma->at(x, y) > 0;
            // Counts pixels where both faces cover with different values. Only there does the
            // larger value differ from simply letting one face overwrite the other, so the
            // comparison above needs enough of them to mean anything.
            overlap += ma->at(x, y) > 0 && mb->at(x, y) > 0 && ma->at(x, y) != mb->at(x, y);
        }
    }
    EXPECT_GT(covered, 800);
    EXPECT_GT(overlap, 100);
    // A low first value keeps the face out: nothing of the mask is left.
    auto low = run(a, 1, {0.3f}, &rc);
    // Status 3 still comes with a cleared mask, so a caller that ignores the status finds no skin
    // at all.
    EXPECT_EQ(rc, 3);
    for (int32_t y = 0; y < 200; ++y) {
        for (int32_t x = 0; x < 200; ++x) ASSERT_EQ(low->at(x, y), 0);
    }
    // The mask only ever falls.
    Mask half(200, 200, 100);
    FaceOutlines o = oneFace(a.data(), 103, nullptr);
    EXPECT_EQ(UpdateMaskForCalc98pt(half.get(), &o), -1);  // no per-face values
    float v = 0.9f;
    o.perFace = &v;
    o.stride = 1;
    ASSERT_EQ(UpdateMaskForCalc98pt(half.get(), &o), 0);
    for (int32_t y = 0; y < 200; ++y) {
        // Starting from 100, each pixel ends at the smaller of 100 and the coverage: 255 leaves
        // 100, 40 gives 40, and 0 gives 0.
        for (int32_t x = 0; x < 200; ++x) ASSERT_EQ(half.at(x, y), std::min<uint8_t>(100, ma->at(x, y)));
    }
    o.pointsPerFace = 94;
    EXPECT_EQ(UpdateMaskForCalc98pt(half.get(), &o), 2);
}

TEST(TorvlabWarp, FaceSkinMaskAllocationFailures) {
    const std::vector<int32_t> a = portraitInMask(0);
    float v = 0.9f;
    // Each pass fails one allocation further on. If a full run makes five, passes 0 to 4 each lose
    // one, and pass 5 injects nothing that is reached, must succeed and ends the loop.
    for (int32_t at = 0;; ++at) {
        SCOPED_TRACE(at);
        Mask m(200, 200, 255);
        FaceOutlines o = oneFace(a.data(), 103, &v);
        fbtk::vFailAllocationAt(at);
        const int rc = UpdateMaskForCalc98pt(m.get(), &o);
        const int32_t made = fbtk::vAllocationCount();
        fbtk::vFailAllocationAt(-1);
        if (at >= made) {
            EXPECT_EQ(rc, 0);
            break;
        }
        // Before the accumulation exists the mask stays; a failed warp leaves its face out.
        EXPECT_NE(rc, 0);
        // Bounds the loop, which has no other end if the count keeps growing past the index.
        ASSERT_LT(at, 50);
    }
}

TEST(TorvlabWarp, TemplateWarpChecks) {
    VImage t;
    memset(&t, 0, sizeof(t));
    ASSERT_EQ(VImgCreate(nullptr, &t, 400, 560, kVIFormatB8G8R8), 0);
    std::vector<int32_t> pts(GetTemplPts95pt(), GetTemplPts95pt() + 2 * 95);
    std::vector<int32_t> zero(2 * 95, 0);
    VImage out;
    memset(&out, 0, sizeof(out));
    int32_t box[4];
    auto warp = [&](const int32_t* face, int32_t n, const VImage* templ) {
        const int rc = CreateWarpSkinColorLabTempl(nullptr, nullptr, templ, pts.data(), face, n, 0, &out, box, 0.25f,
                                                   0.25f, 0.07f, 0.5f);
        // Releases the output after every call, failed or not, so that the next call starts from
        // an empty image.
        VImgFree(nullptr, &out);
        return rc;
    };
    EXPECT_EQ(warp(pts.data(), 95, &t), -5);  // checks pass, but only 98 points warp
    EXPECT_EQ(warp(zero.data(), 95, &t), 2);
    EXPECT_EQ(warp(pts.data(), 0, &t), 2);
    EXPECT_EQ(warp(pts.data(), 95, nullptr), -1);
    VImgFree(nullptr, &t);
}

TEST(TorvlabWarp, PasteRules) {
    // Warped pixels (x, blend, weight) over a 4 x 2 output at the origin (1, 0).
    VImage w, out;
    memset(&w, 0, sizeof(w));
    memset(&out, 0, sizeof(out));
    ASSERT_EQ(VImgCreate(nullptr, &w, 3, 2, kVIFormatB8G8R8), 0);
    ASSERT_EQ(VImgCreate(nullptr, &out, 4, 2, kVIFormatB8G8R8), 0);
    const uint8_t src[3][3] = {{9, 100, 200}, {9, 50, 100}, {9, 200, 20}};
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 3; ++x) memcpy(w.data[0] + y * w.stride[0] + 3 * x, src[x], 3);
        for (int32_t x = 0; x < 4; ++x) {
            const uint8_t d[3] = {7, 80, 60};
            memcpy(out.data[0] + y * out.stride[0] + 3 * x, d, 3);
        }
    }
    Mask m(4, 2, 255);
    m.at(2, 0) = 90;
    const int32_t origin[2] = {1, 0};
    auto px = [&](int32_t x, int32_t y) { return out.data[0] + y * out.stride[0] + 3 * x; };
    // The origin puts warped column 0 at output column 1, and the ranges 1 to 4 and 0 to 2 exclude
    // their ends. At factor 1.5 the weight 200 becomes 300 and stops at 255, 100 becomes 150 and
    // the mask cuts it to 90, and 20 becomes 30, which loses to the old 60. The blends are the
    // larger of 100, 50 and 200 against 80.
    ASSERT_EQ(_PasteWarpLTempl(&w, m.get(), 1, origin, 1, 4, 0, 2, &out, 1.5f), 0);
    // Other faces: the larger blend; the weighted value where the old one is smaller; the mask caps.
    struct Want {
        int32_t x, y;
        uint8_t d0, d1, d2;
    };
    const Want later[] = {{0, 0, 7, 80, 60}, {1, 0, 7, 100, 255}, {2, 0, 7, 80, 90}, {3, 0, 7, 200, 60},
                          {1, 1, 7, 100, 255}};
    for (const Want& c : later) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(px(c.x, c.y)[0], c.d0);
        EXPECT_EQ(px(c.x, c.y)[1], c.d1);
        EXPECT_EQ(px(c.x, c.y)[2], c.d2);
    }
    // Face 0 replaces: blend as given, weight scaled and capped by the mask.
    ASSERT_EQ(_PasteWarpLTempl(&w, m.get(), 0, origin, 1, 4, 0, 1, &out, 0.5f), 0);
    // Halved weights are 100, 50 and 10, all below the mask. They replace the earlier 255, 90 and
    // 60 although they are smaller, which is what sets face 0 apart from later faces.
    EXPECT_EQ(px(1, 0)[1], 100);
    EXPECT_EQ(px(1, 0)[2], 100);
    EXPECT_EQ(px(2, 0)[2], 50);
    EXPECT_EQ(px(3, 0)[1], 200);
    EXPECT_EQ(px(3, 0)[2], 10);
    struct Bad {
        int64_t face, x0, x1, y0, y1;
    };
    // In order: a negative face index, a reversed x range, a reversed y range, a start left of the
    // image, an end past its 4 columns and an end past its 2 rows.
    const Bad bad[] = {{-1, 0, 1, 0, 1}, {0, 2, 1, 0, 1}, {0, 0, 1, 1, 0}, {0, -1, 1, 0, 1}, {0, 0, 5, 0, 1},
                       {0, 0, 1, 0, 3}};
    for (const Bad& b : bad) EXPECT_EQ(_PasteWarpLTempl(&w, m.get(), b.face, origin, b.x0, b.x1, b.y0, b.y1, &out, 1.0f), 2);
    EXPECT_EQ(_PasteWarpLTempl(nullptr, m.get(), 0, origin, 0, 1, 0, 1, &out, 1.0f), -1);
    VImgFree(nullptr, &w);
    VImgFree(nullptr, &out);
}

// L templates warped onto the portrait's face into a half-size output.
struct WarpScene {
    VImage templ{}, output{};
    FaceOutlines templOutline{};
    Mask mask{128, 128, 255};
    float weights[4] = {0.5f, 1.0f, 1.0f, 0.0f};
    WarpScene() {
        EXPECT_EQ(VImgCreate(nullptr, &templ, 400, 560, kVIFormatB8G8R8), 0);
        for (int32_t y = 0; y < 560; ++y) {
            for (int32_t x = 0; x < 400; ++x) {
                uint8_t* p = templ.data[0] + y * templ.stride[0] + 3 * x;
                // A constant colour makes the warped interior independent of interpolation, so the
                // test can compare exact bytes.
                p[0] = 1, p[1] = 150, p[2] = 200;
            }
        }
        EXPECT_EQ(VImgCreate(nullptr, &output, 256, 256, kVIFormatB8G8R8), 0);
        // Cleared so that a nonzero byte later proves a paste; written() relies on it.
        VImgSetValue(&output, 0);
        EXPECT_EQ(_LoadTemplOutlineLab(&templOutline), 0);
    }
    ~WarpScene() {
        VImgFree(nullptr, &templ);
        VImgFree(nullptr, &output);
        VMemFree(nullptr, templOutline.points);
    }
    int run(const FaceOutlines* faces) {
        const PortraitFixture& f = PortraitFixture::get();
        return TORVLAB_GetWarpLTemplFaces(nullptr, nullptr, &f.nv21.img, faces, &templOutline, 256, 256, mask.get(),
                                          1, weights, &templ, &output);
    }
    int64_t written() const {
        int64_t n = 0;
        for (uint32_t y = 0; y < 256; ++y) {
            // Looks at the third byte, the weight, so a pixel pasted with weight 0 does not count.
            for (uint32_t x = 0; x < 256; ++x) n += output.data[0][y * output.stride[0] + 3 * x + 2] != 0;
        }
        return n;
    }
};

TEST(TorvlabWarp, LTemplateFaces) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto o = f.outlines(1);
    {
        WarpScene s;
        ASSERT_EQ(s.run(&o->rec), 0);
        EXPECT_GT(s.written(), 5000);
        // Inside the face: the blend byte as warped, the weight byte scaled by the face weight.
        const zbtest::PortraitFace& face = f.face;
        // The landmarks are in the 512-pixel frame and the output is 256 wide, hence the halving.
        const int32_t cx = face.points[63][0] / 2, cy = face.points[63][1] / 2;  // nose
        const uint8_t* p = s.output.data[0] + cy * s.output.stride[0] + 3 * cx;
        // The template's first byte is 1, yet the output keeps its 0: pasting leaves that channel
        // alone.
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 150);
        // The template's 200 times the face weight 0.5.
        EXPECT_EQ(p[2], 100);
    }
    {
        // 98 points given: invalid, nothing pasted.
        WarpScene s;
        FaceOutlines o98;
        memset(&o98, 0, sizeof(o98));
        ASSERT_EQ(_GetOutline98pt(nullptr, &o->rec, &o98), 0);
        // An unusable face is skipped and the call still reports success, so only the empty output
        // shows it.
        EXPECT_EQ(s.run(&o98), 0);
        EXPECT_EQ(s.written(), 0);
        VMemFree(nullptr, o98.points);
    }
    {
        // The mouth outside the jaw and brows: skipped.
        WarpScene s;
        std::vector<int32_t> pts(o->points);
        // The clamp to 511 keeps the moved points inside the 512-pixel frame, so the skip does not
        // come from coordinates beyond its edge.
        for (int32_t k = 75; k < 95; ++k) pts[2 * k] = std::min(pts[2 * k] + 300, 511);
        FaceOutlines moved = o->rec;
        moved.points = pts.data();
        EXPECT_EQ(s.run(&moved), 0);
        EXPECT_EQ(s.written(), 0);
    }
    WarpScene s;
    FaceOutlines few = o->rec;
    few.pointsPerFace = 94;
    // Too few points per face refuse the whole call, unlike a single face that fails its outline
    // test.
    EXPECT_EQ(s.run(&few), 2);
    EXPECT_EQ(s.run(nullptr), -1);
}

TEST(TorvlabWarp, LTemplateFacesAllocationFailures) {
    const PortraitFixture& f = PortraitFixture::get();
    ASSERT_TRUE(f.ok()) << f.error();
    auto o = f.outlines(1);
    // A fresh scene per pass keeps pixels of an earlier run out of written(). The injection starts
    // after the scene is built, so its own allocations cannot fail.
    for (int32_t at = 0;; ++at) {
        SCOPED_TRACE(at);
        WarpScene s;
        fbtk::vFailAllocationAt(at);
        const int rc = s.run(&o->rec);
        const int32_t made = fbtk::vAllocationCount();
        fbtk::vFailAllocationAt(-1);
        if (at >= made) {
            EXPECT_EQ(rc, 0);
            break;
        }
        // A failure inside the outline test skips the face instead.
        if (rc == 0) {
            // Success despite a failed allocation is accepted only if nothing was pasted.
            EXPECT_EQ(s.written(), 0);
        } else {
            EXPECT_EQ(rc, -2);
        }
        ASSERT_LT(at, 100);
    }
}

}  // namespace
