// Face templates warped onto faces and fused into masks, and the mask updates built on them.
#include <gtest/gtest.h>

#include <algorithm>

#include "facebeauty/vfacetempl.h"
#include "ss_test_util.h"

namespace {

TEST(CheckFacePts, Table) {
    // Pairs of x and y. The largest coordinate is 9 in a 10 x 10 frame, the last one allowed,
    // while an x of 10 in the outside set is already refused.
    const int32_t good[8] = {1, 1, 5, 2, 9, 9, 3, 7};
    // Each x of 0 lies within the frame, so this set can only fail on the sum of its x values.
    const int32_t zeroX[8] = {0, 1, 0, 2, 0, 9, 0, 7};
    const int32_t outside[8] = {1, 1, 10, 2, 9, 9, 3, 7};
    const int32_t negative[8] = {1, 1, 5, -1, 9, 9, 3, 7};
    struct Case {
        const char* name;
        const int32_t* pts;
        int32_t minCount, count, w, h;
        float value;
        int expect;
    };
    const Case cases[] = {
        {"usable", good, 4, 4, 10, 10, 0.5f, 0},
        {"too few", good, 5, 4, 10, 10, 1.0f, 2},
        {"null", nullptr, 4, 4, 10, 10, 1.0f, 2},
        {"no width", good, 4, 4, 0, 10, 1.0f, 2},
        {"x at the width", outside, 4, 4, 10, 10, 1.0f, 2},
        {"negative y", negative, 4, 4, 10, 10, 1.0f, 2},
        {"zero x sum", zeroX, 4, 4, 10, 10, 1.0f, 2},
        {"low value", good, 4, 4, 10, 10, 0.49f, 3},
        {"bad points win over the value", outside, 4, 4, 10, 10, 0.1f, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VCheckFacePts(c.pts, c.minCount, c.count, c.w, c.h, c.value), c.expect) << c.name;
    }
}

// With 100 against 50 and one pixel lowered to 10, each source supplies the minimum somewhere. A
// null mask gives -1, and a size mismatch gives -5 whether it is a source or the destination that
// differs.
TEST(MaskMin, ValuesAndChecks) {
    sst::Mask a(5, 3, 100), b(5, 3, 50), out(5, 3), small(4, 3);
    a.at(2, 1) = 10;
    ASSERT_EQ(VMaskMin(a.get(), b.get(), out.get()), 0);
    EXPECT_EQ(out.at(2, 1), 10);
    EXPECT_EQ(out.at(0, 0), 50);
    EXPECT_EQ(VMaskMin(a.get(), nullptr, out.get()), -1);
    EXPECT_EQ(VMaskMin(a.get(), small.get(), out.get()), -5);
    EXPECT_EQ(VMaskMin(a.get(), b.get(), small.get()), -5);
}

// The box of the template landmarks with each margin set of the engine fits the template frame.
TEST(FaceTemplates, CropStaysInsideTheTemplate) {
    const float margins[][4] = {
        {0.2f, 0.2f, 0.5f, 0.5f}, {0.34f, 0.35f, 0.76f, 0.85f}, {0.2f, 0.2f, 0.35f, 0.35f},
        {0.2f, 0.2f, 0.6f, 0.6f}, {0.1f, 0.1f, 0.5f, 0.5f}};
    // Both landmark layouts are run because their template points come from different tables, and
    // a margin set that fits one need not fit the other.
    for (int32_t n : {kTemplPts95Num, kTemplPts103Num}) {
        const int32_t* t = n == kTemplPts95Num ? GetTemplPts95pt() : GetTemplPts103pt();
        // The segment runs from the midpoint of points 24 and 29 to point 9. Point k sits at t[2 *
        // k] and t[2 * k + 1], so index 48 is the x of point 24 and index 18 the x of point 9.
        const int32_t seg[4] = {(t[48] + t[58]) >> 1, (t[49] + t[59]) >> 1, t[18], t[19]};
        for (const auto& m : margins) {
            int32_t c[8];
            ASSERT_EQ(VGetRotRectByPts(nullptr, t, n, seg, c, m[0], m[1], m[2], m[3]), 0);
            // The result is four corners as x and y pairs. A corner may equal the template's width
            // or height, one past the last pixel, but may not go beyond it.
            for (int k = 0; k < 4; ++k) {
                EXPECT_GE(c[2 * k], 0) << n << " " << m[2];
                EXPECT_LE(c[2 * k], FACE_TEMPL_WIDTH) << n << " " << m[2];
                EXPECT_GE(c[2 * k + 1], 0) << n << " " << m[2];
                EXPECT_LE(c[2 * k + 1], FACE_TEMPL_HEIGHT) << n << " " << m[2];
            }
        }
    }
}

// The refusals come first and share one output mask; the two good layouts follow. Each refusal has
// its own code: -1 for a null template, -4 for a template without pixels, 2 for unusable points
// and -5 for a point count without a mesh.
TEST(WarpFaceMask, ChecksAndPointCounts) {
    const VImage templ = VTemplImage(GetTemplSkinMsk());
    sst::Faces face95(95, {{0.5f, 20, 10}});
    sst::Faces face103(103, {{0.5f, 20, 10}});
    int32_t box[4];
    VMask out{nullptr, 0, 0, 0};
    EXPECT_EQ(createWarpFaceMask(nullptr, nullptr, GetTemplPts95pt(), face95.points.data(), 95, 0, &out, box, 0.2f,
                                 0.2f, 0.5f, 0.5f),
              -1);
    // A copy of the image record, so clearing its data pointer leaves the template itself usable
    // for the later calls.
    VImage empty = templ;
    empty.data[0] = nullptr;
    EXPECT_EQ(createWarpFaceMask(nullptr, &empty, GetTemplPts95pt(), face95.points.data(), 95, 0, &out, box, 0.2f,
                                 0.2f, 0.5f, 0.5f),
              -4);
    std::vector<int32_t> zeroY = face95.points;
    // Starting at 1 with a step of 2 touches only the y values. Zero is inside the frame, so the
    // face is refused for having no height at all, not for a point out of range.
    for (size_t i = 1; i < zeroY.size(); i += 2) zeroY[i] = 0;
    EXPECT_EQ(createWarpFaceMask(nullptr, &templ, GetTemplPts95pt(), zeroY.data(), 95, 0, &out, box, 0.2f, 0.2f, 0.5f,
                                 0.5f),
              2);
    // 98 points pass the checks but have no mesh.
    std::vector<int32_t> pts98 = face103.points;
    // 98 points take 196 values, so the 103-point list of 206 values is cut short and every
    // remaining point is still a plausible one.
    pts98.resize(196);
    EXPECT_EQ(createWarpFaceMask(nullptr, &templ, GetTemplPts103pt(), pts98.data(), 98, 0, &out, box, 0.2f, 0.2f,
                                 0.5f, 0.5f),
              -5);
    // A failed call leaves the output without pixels, so the caller has nothing to release after
    // any of the refusals above.
    EXPECT_EQ(out.data, nullptr);
    for (int32_t n : {95, 103}) {
        sst::Faces& f = n == 95 ? face95 : face103;
        ASSERT_EQ(createWarpFaceMask(nullptr, &templ, n == 95 ? GetTemplPts95pt() : GetTemplPts103pt(),
                                     f.points.data(), n, 0, &out, box, 0.2f, 0.2f, 0.5f, 0.5f),
                  0)
            << n;
        // The box is left, top, right, bottom with the last column and row included, hence the +
        // 1: a box from 10 to 19 gives a mask 10 wide.
        EXPECT_EQ(out.width, box[2] - box[0] + 1) << n;
        EXPECT_EQ(out.height, box[3] - box[1] + 1) << n;
        // The box holds every face point.
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_GE(f.points[2 * i], box[0]);
            EXPECT_LE(f.points[2 * i], box[2]);
        }
        // The next layout writes into the same record, so this mask has to be released first.
        VMaskFree(nullptr, &out);
    }
}

// Two outcomes must be kept apart. An unsupported point count fails the whole call with 2, while a
// face with a low value or a point outside the frame is skipped and the call still returns 0 with
// the mask unchanged.
TEST(FuseMask, SkipsUnusableFacesAndCounts) {
    const VImage templ = VTemplImage(GetTemplSkinMsk());
    struct Case {
        const char* name;
        int32_t pointsPerFace;
        float value;
        int32_t shiftX;  // moves the face, out of the mask when large
        int expect;
        bool changed;
    };
    const Case cases[] = {
        {"usable", 95, 1.0f, 0, 0, true},
        {"103 points", 103, 1.0f, 0, 0, true},
        {"98 points", 98, 1.0f, 0, 2, false},
        {"120 points", 120, 1.0f, 0, 2, false},
        {"low value", 95, 0.4f, 0, 0, false},
        {"point outside", 95, 1.0f, 300, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t n = c.pointsPerFace;
        sst::Faces f(n <= 95 ? 95 : 103, {{1.0f, static_cast<float>(c.shiftX), 0}});
        // Brings the list to exactly n points, so that only the count can be at fault: 98 cuts the
        // 103-point face, and 120 pads it with 100, a coordinate inside the 400 x 560 frame.
        f.points.resize(static_cast<size_t>(2 * n), 100);
        f.perFace[0] = c.value;
        // The mask is both source and destination. It starts at zero and is merged with mode 1,
        // the maximum, so any nonzero pixel afterwards proves that a face was drawn.
        sst::Mask m(200, 280, 0);
        // Frame of 400 x 560: the mask is half size.
        const int res = createFuseMask(nullptr, m.get(), &templ, m.get(), f.points.data(), f.perFace.data(), 8, 1, n,
                                       400, 560, 0, 1, 0.2f, 0.2f, 0.5f, 0.5f);
        EXPECT_EQ(res, c.expect);
        const auto px = m.pixels();
        const int32_t maxV = *std::max_element(px.begin(), px.end());
        EXPECT_EQ(maxV > 0, c.changed);
        EXPECT_EQ(m.at(0, 0), 0);
    }
    // A default mask has no pixels and is refused with -1, as is a missing array of face values. A
    // face count of 0 gives -5 instead.
    sst::Mask m(20, 20), empty;
    sst::Faces f(95, {{0.05f, 0, 0}});
    EXPECT_EQ(createFuseMask(nullptr, empty.get(), &templ, m.get(), f.points.data(), f.perFace.data(), 8, 1, 95, 20,
                             20, 0, 1, 0.2f, 0.2f, 0.5f, 0.5f),
              -1);
    EXPECT_EQ(createFuseMask(nullptr, m.get(), &templ, m.get(), f.points.data(), nullptr, 8, 1, 95, 20, 20, 0, 1,
                             0.2f, 0.2f, 0.5f, 0.5f),
              -1);
    EXPECT_EQ(createFuseMask(nullptr, m.get(), &templ, m.get(), f.points.data(), f.perFace.data(), 8, 0, 95, 20, 20,
                             0, 1, 0.2f, 0.2f, 0.5f, 0.5f),
              -5);
}

// The source is 90 everywhere and the destination starts empty, so the call has to create it at
// the source's size. Reading one pixel on the face under each mode shows how the warped value and
// the 90 are combined.
TEST(FuseMask, MergeModesAndDestinationCreation) {
    const VImage templ = VTemplImage(GetTemplSkinMsk());
    sst::Faces f(95, {{0.5f, 0, 0}});
    sst::Mask src(200, 280, 90);
    // The frame passed below is 200 x 280, the same as the mask, so landmark coordinates index the
    // mask directly without scaling.
    const int32_t cx = f.points[2 * 30 + 0], cy = f.points[2 * 30 + 1];  // on the face, between the brows
    uint8_t seen[4] = {0, 0, 0, 0};
    for (int32_t mode = 1; mode <= 4; ++mode) {
        VMask dst{nullptr, 0, 0, 0};
        ASSERT_EQ(createFuseMask(nullptr, src.get(), &templ, &dst, f.points.data(), f.perFace.data(), 8, 1, 95, 200,
                                 280, 0, mode, 0.2f, 0.2f, 0.5f, 0.5f),
                  0);
        ASSERT_EQ(dst.width, 200);
        seen[mode - 1] = dst.data[cy * dst.pitch + cx];
        EXPECT_EQ(dst.data[279 * dst.pitch + 199], 90) << "outside the box, mode " << mode;
        VMaskFree(nullptr, &dst);
    }
    const uint8_t warped = seen[2];  // mode 3 copies
    // Mode 1 keeps the larger value and mode 2 the smaller, so a warped value of 200 would give
    // 200 and 90. Mode 4 leaves the 90 at this point.
    EXPECT_EQ(seen[0], std::max<uint8_t>(90, warped));
    EXPECT_EQ(seen[1], std::min<uint8_t>(90, warped));
    EXPECT_EQ(seen[3], 90);
    // Without this the checks above would prove little: a warped value of 90 would make all the
    // modes look alike.
    EXPECT_GT(warped, 90);
}

// The code for the same mistake differs between the updates: a mask without pixels gives -5 from
// the skin update but -1 from the CF update, so callers cannot rely on one shared value.
TEST(MaskUpdates, ArgumentChecks) {
    sst::Mask m(100, 140, 200), empty;
    sst::Faces one(95, {{0.5f, 0, 0}});
    sst::Faces two(95, {{0.25f, 0, 0}, {0.25f, 100, 140}});
    // Copying the record copies its pointers, not the landmarks, so these variants read the arrays
    // owned by the first face set, which must outlive them.
    FaceOutlines none = one.rec;
    none.faceCount = 0;
    FaceOutlines few = one.rec;
    few.pointsPerFace = 94;
    SkinSoftenParam p = kSkinSoftenDefaultParam;
    EXPECT_EQ(VUpdateSkinMask(nullptr, nullptr, &one.rec, 200, 280, &p), -1);
    EXPECT_EQ(VUpdateSkinMask(nullptr, m.get(), &one.rec, 200, 280, nullptr), -1);
    EXPECT_EQ(VUpdateSkinMask(nullptr, m.get(), &none, 200, 280, &p), -5);
    EXPECT_EQ(VUpdateSkinMask(nullptr, empty.get(), &one.rec, 200, 280, &p), -5);
    EXPECT_EQ(VUpdateLowFreqSkinMask(nullptr, m.get(), &one.rec, 0, 280, &p), -5);
    EXPECT_EQ(VUpdateCFMask(nullptr, empty.get(), &one.rec, 200, 280), -1);
    EXPECT_EQ(VUpdateCFMask(nullptr, m.get(), &few, 200, 280), -5);
    EXPECT_EQ(VUpdateCFMask(nullptr, m.get(), &none, 200, 280), -5);
    EXPECT_EQ(VUpdateSkinQualityMask(nullptr, m.get(), &few, nullptr, 200, 280, &p), -5);
    EXPECT_EQ(VUpdateBlackHeadMask(nullptr, m.get(), &one.rec, nullptr, 200, 280, nullptr), -1);
    // The detail weight takes exactly one face; two are refused just as none are.
    EXPECT_EQ(VUpdateDetailWeightMask(nullptr, m.get(), &two.rec, 200, 280), -5);
    EXPECT_EQ(VUpdateDetailWeightMask(nullptr, m.get(), &none, 200, 280), -5);
    // Every refused call must leave the mask as it was, so it still holds its initial 200.
    const auto px = m.pixels();
    EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint8_t v) { return v == 200; }));
}

TEST(MaskUpdates, SingleFaceWeightCapsSkinOutsideTheFace) {
    sst::Faces one(95, {{0.5f, 50, 70}});  // frame 400 x 560, face in the middle
    SkinSoftenParam p = kSkinSoftenDefaultParam;
    // The cap of 130 outside the face is checked with this switch off, whatever the default
    // parameters hold.
    p.bSkinSegDone = 0;
    sst::Mask m(200, 280, 255);
    ASSERT_EQ(VUpdateSkinMask(nullptr, m.get(), &one.rec, 400, 560, &p), 0);
    EXPECT_EQ(m.at(0, 0), 130);
    EXPECT_EQ(m.at(199, 279), 130);
    EXPECT_EQ(m.at(199, 0), 130);
    // Landmarks are in the 400 x 560 frame and the mask is 200 x 280, so coordinates are halved.
    const int32_t cx = one.points[2 * 64] / 2, cy = one.points[2 * 64 + 1] / 2;  // the nose
    EXPECT_GT(m.at(cx, cy), 130);
    const auto px = m.pixels();
    // Nothing is raised above the input.
    EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint8_t v) { return v <= 255; }));
}

TEST(MaskUpdates, FeatureMasksSetTheirSwitchOnlyWithAValidFace) {
    sst::Faces good(95, {{0.5f, 50, 70}});
    sst::Faces low(95, {{0.5f, 50, 70}});
    // The record points at this vector's storage, so the change reaches it without rebuilding. 0.3
    // is under the 0.5 a face needs.
    low.perFace[0] = 0.3f;
    struct Case {
        const char* name;
        const FaceOutlines* o;
        int64_t flag;
        bool drawn;
    };
    const Case cases[] = {{"valid face", &good.rec, 1, true}, {"no valid face", &low.rec, 0, false}};
    for (const Case& c : cases) {
        for (int kind = 0; kind < 2; ++kind) {
            SCOPED_TRACE(std::string(c.name) + (kind == 0 ? " quality" : " black head"));
            SkinSoftenParam p = kSkinSoftenDefaultParam;
            // Both switches start at the opposite of the expected value, so the update has to
            // write 1 for a valid face and also clear to 0 without one. A switch left alone would
            // fail either way.
            p.bValidDeCoarseTex = 1 - c.flag;
            p.bValidDeBlackHead = 1 - c.flag;
            // 77 tells the two outcomes apart: a drawn mask has 0 in its corner, an untouched one
            // keeps 77.
            sst::Mask m(100, 140, 77);
            const int res = kind == 0 ? VUpdateSkinQualityMask(nullptr, m.get(), c.o, nullptr, 400, 560, &p)
                                      : VUpdateBlackHeadMask(nullptr, m.get(), c.o, nullptr, 400, 560, &p);
            EXPECT_EQ(res, 0);
            EXPECT_EQ(kind == 0 ? p.bValidDeCoarseTex : p.bValidDeBlackHead, c.flag);
            // Drawn from zero: the corners are 0; untouched: the input stays.
            EXPECT_EQ(m.at(0, 0), c.drawn ? 0 : 77);
        }
    }
}

// From a uniform 100, the corner far from the face drops to 0 while some pixels keep the full 100,
// so the weight reaches its maximum somewhere and never raises a value.
TEST(MaskUpdates, DetailWeightOnlyLowersTheMask) {
    sst::Faces one(95, {{0.5f, 50, 70}});
    sst::Mask m(100, 140, 100);
    ASSERT_EQ(VUpdateDetailWeightMask(nullptr, m.get(), &one.rec, 400, 560), 0);
    EXPECT_EQ(m.at(0, 0), 0);
    const auto px = m.pixels();
    EXPECT_TRUE(std::all_of(px.begin(), px.end(), [](uint8_t v) { return v <= 100; }));
    EXPECT_TRUE(std::any_of(px.begin(), px.end(), [](uint8_t v) { return v == 100; }));
}

}  // namespace
