// Face-geometry masks over the synthetic face: five-sense, silkworm, face-skin and face-hair
// masks, the structure mask and the face skin-gain mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "cpu_test_util.h"
#include "face_fixture.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/bilta_img_ops_seams.h"
#include "mox/mox.h"
#include "test_support.h"

using namespace cputest;
using zbtest::FaceFixture;

namespace {

// Runs the face mask functions on a synthetic face and compares the written pixels with geometry,
// with a second run or with a result built by hand. A test first adjusts its fixture (rotation,
// scores, labels), then attaches prefilled output images to the face's mask members, then calls
// the function and reads the images it still holds. The order matters because the output sizes
// follow the fixture's rotation and face box. Landmarks are in frame pixels, so helpers map them
// into the square crop of kCrop pixels or into the smaller person masks before a pixel is looked
// up.
constexpr uint32_t kCrop = 160;

// Gives a mask member of the face its own image.
std::unique_ptr<TestImage> give(IonImage& member, uint32_t w, uint32_t h, uint8_t fill = 0xCD) {
    // The returned image has to outlive the call under test, since the face member gets just a
    // copy of the image descriptor and the test reads the result through the returned object. The
    // default fill 0xCD is neither 0 nor 255, so a mask that was never written can be told from
    // one written as empty.
    auto t = makeTestImage(w, h, kVIFormatGray, 3, fill);
    member.img = t->img;
    return t;
}

// Crop coordinates of a frame point of the fixture's face.
struct CropPoint {
    uint32_t x, y;
};
// Scales the offset from the face box's corner to the crop and truncates. With a box from x 100 to
// 420, a point at 260 gives 160 * 160 / 320 = 80. The point must lie inside the box: one on the
// right or bottom edge gives 160, one past the last crop pixel, and one left of or above the box
// has no valid unsigned value.
CropPoint toCrop(const FaceFixture& fx, float x, float y) {
    const int32_t* b = fx.face.faceBox;
    return {static_cast<uint32_t>((x - static_cast<float>(b[0])) * kCrop / static_cast<float>(b[2] - b[0])),
            static_cast<uint32_t>((y - static_cast<float>(b[1])) * kCrop / static_cast<float>(b[3] - b[1]))};
}
CropPoint landmark(const FaceFixture& fx, int i) {
    return toCrop(fx, static_cast<float>(fx.face.points[i][0]), static_cast<float>(fx.face.points[i][1]));
}
// Mean of a polygon's landmarks.
CropPoint centre(const FaceFixture& fx, int first, int n) {
    float x = 0, y = 0;
    for (int i = first; i < first + n; ++i) {
        x += static_cast<float>(fx.face.points[i][0]);
        y += static_cast<float>(fx.face.points[i][1]);
    }
    // The mean is taken in frame coordinates and truncated once here; averaging points that were
    // already truncated to crop pixels would drift toward the upper left. n must be above 0.
    return toCrop(fx, x / static_cast<float>(n), y / static_cast<float>(n));
}

// Counts pixels of any strength, so a soft edge adds to the area as much as a full pixel does.
uint32_t nonZero(const VImage& img) {
    uint32_t n = 0;
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) n += at(img, x, y) != 0;
    }
    return n;
}

bool allEqual(const VImage& img, uint8_t v) {
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) {
            if (at(img, x, y) != v) return false;
        }
    }
    return true;
}

// Converts a frame box to mask pixels, truncating all four edges. At half scale an edge at 101
// becomes 50. The expected sizes and offsets in the tests rest on this rounding matching that of
// the mask functions.
void maskBox(const FaceFixture& fx, const int32_t box[4], int32_t out[4]) {
    const float sx = static_cast<float>(fx.maskW) / static_cast<float>(fx.frameW);
    const float sy = static_cast<float>(fx.maskH) / static_cast<float>(fx.frameH);
    out[0] = static_cast<int32_t>(static_cast<float>(box[0]) * sx);
    out[1] = static_cast<int32_t>(static_cast<float>(box[1]) * sy);
    out[2] = static_cast<int32_t>(static_cast<float>(box[2]) * sx);
    out[3] = static_cast<int32_t>(static_cast<float>(box[3]) * sy);
}

// Owns the four output images of one run; keep it alive until the last pixel has been compared.
struct FaceBlendOutputs {
    std::unique_ptr<TestImage> fiveSense, skin, hair, silkworm;
};

// Face-skin and face-hair masks at the face box's mask size, so their resize is a copy.
FaceBlendOutputs attachFaceBlend(FaceFixture& fx) {
    // The rotation is read here, so setRotation has to come before this call.
    int32_t mb[4];
    maskBox(fx, fx.face.faceBox, mb);
    const uint32_t w = static_cast<uint32_t>(mb[2] - mb[0]), h = static_cast<uint32_t>(mb[3] - mb[1]);
    FaceBlendOutputs o;
    o.fiveSense = give(fx.face.fiveSenseBlendMask, kCrop, kCrop);
    o.silkworm = give(fx.face.silkwormBlendMask, kCrop, kCrop);
    // A quarter turn swaps the sides of the output: a box of 80 by 100 mask pixels needs an image
    // of 100 by 80. At 0 and 180 degrees the sides stay. The two crop masks are square and need no
    // such care.
    const bool turned = fx.face.rotation == 90 || fx.face.rotation == 270;
    o.skin = give(fx.face.faceSkinBlendMask, turned ? h : w, turned ? w : h);
    o.hair = give(fx.face.faceHairBlendMask, turned ? h : w, turned ? w : h);
    return o;
}

// Returns the status of the mask function: 0 on success, 3 for refused arguments, 5 for a failed
// allocation. A null cfg selects the built-in radii.
int runFaceBlend(FaceFixture& fx, const FaceMaskConfig* cfg, float minScore = 0.5f, int32_t mode = 0) {
    return calcFaceBlendMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img, fx.hairMask->img,
                             cfg, &minScore, mode);
}

TEST(CpuFaceBlendMask, FiveSenseMaskCoversTheFeaturesOnly) {
    FaceFixture fx;
    auto out = attachFaceBlend(fx);
    ASSERT_EQ(runFaceBlend(fx, nullptr), 0);
    const VImage& m = out.fiveSense->img;
    // Each pair is the first landmark and the number of landmarks of one feature polygon. The
    // centre is probed because it stays at full value whatever the blur does to the edge.
    for (const auto& f : {std::make_pair(39, 12), std::make_pair(51, 12), std::make_pair(75, 12),
                          std::make_pair(19, 10), std::make_pair(29, 10)}) {
        const CropPoint c = centre(fx, f.first, f.second);
        EXPECT_EQ(at(m, c.x, c.y), 255) << "feature at " << f.first;
    }
    // Cheeks and the forehead are no feature; outside the skin of the face nothing stays.
    for (int i : {96, 99, 92}) {
        const CropPoint c = landmark(fx, i);
        EXPECT_EQ(at(m, c.x, c.y), 0) << "point " << i;
    }
    EXPECT_EQ(at(m, 0, 0), 0);
    EXPECT_EQ(at(m, kCrop - 1, kCrop - 1), 0);
    EXPECT_EQ(at(m, 0, kCrop / 2), 0);
    // Everything drawn lies inside the face outline's ellipse.
    const int32_t* b = fx.face.faceBox;
    for (uint32_t y = 0; y < kCrop; ++y) {
        for (uint32_t x = 0; x < kCrop; ++x) {
            // Maps the crop pixel back to the frame through its centre, hence the 0.5. With a box
            // from 100 to 420, crop pixel 0 covers frame 100 to 102 and is tested at 101.
            const float fxp = static_cast<float>(b[0]) + (static_cast<float>(x) + 0.5f) * static_cast<float>(b[2] - b[0]) / kCrop;
            const float fyp = static_cast<float>(b[1]) + (static_cast<float>(y) + 0.5f) * static_cast<float>(b[3] - b[1]) / kCrop;
            if (at(m, x, y) != 0) {
                // A fatal check, so a misplaced shape reports its first stray pixel instead of
                // thousands.
                ASSERT_TRUE(fx.insideEllipse(fxp, fyp)) << x << "," << y;
            }
        }
    }
}

TEST(CpuFaceBlendMask, DefaultsEqualTheStatedRadiiAndLargerRadiiGrow) {
    FaceFixture fx;
    auto a = attachFaceBlend(fx);
    ASSERT_EQ(runFaceBlend(fx, nullptr), 0);
    FaceFixture fy;
    auto b = attachFaceBlend(fy);
    // These values have to stay equal to the radii used for a null config; changing a default
    // means changing this list too.
    FaceMaskConfig cfg{1, 4, 4, 2, 2, 2, 2, 1, 1, 2, 2, 1, 3, 1, 3};
    ASSERT_EQ(runFaceBlend(fy, &cfg), 0);
    EXPECT_EQ(firstDiff(a.fiveSense->img, b.fiveSense->img), "");
    EXPECT_EQ(firstDiff(a.silkworm->img, b.silkworm->img), "");

    FaceFixture fz;
    auto c = attachFaceBlend(fz);
    FaceMaskConfig big = cfg;
    // Just the eye radii grow, so the larger area below can come from nothing else.
    big.eyeX = big.eyeY = 9;
    ASSERT_EQ(runFaceBlend(fz, &big), 0);
    EXPECT_GT(nonZero(c.fiveSense->img), nonZero(a.fiveSense->img));
    // Negative radii count as 0 for the features.
    FaceFixture fn;
    auto d = attachFaceBlend(fn);
    FaceMaskConfig neg = cfg;
    neg.eyeX = neg.eyeY = -3;
    FaceMaskConfig zero = cfg;
    zero.eyeX = zero.eyeY = 0;
    ASSERT_EQ(runFaceBlend(fn, &neg), 0);
    FaceFixture f0;
    auto e = attachFaceBlend(f0);
    ASSERT_EQ(runFaceBlend(f0, &zero), 0);
    // The comparison is with a run at radius 0, not with the default run: negative eye radii must
    // neither shrink the shape nor be refused.
    EXPECT_EQ(firstDiff(d.fiveSense->img, e.fiveSense->img), "");
}

TEST(CpuFaceBlendMask, SilkwormScoreModeAndRadius) {
    // A confidence equal to minScore draws nothing: the mask is still written, all 0.
    {
        FaceFixture fx;
        // Equality is the edge case: the score has to be strictly above minScore to draw.
        fx.face.silkworm.confidences[0] = fx.face.silkworm.confidences[1] = 0.5f;
        auto o = attachFaceBlend(fx);
        ASSERT_EQ(runFaceBlend(fx, nullptr, 0.5f), 0);
        // The image started at 0xCD, so all 0 proves that the function cleared it rather than
        // skipped it.
        EXPECT_TRUE(allEqual(o.silkworm->img, 0));
    }
    // No points: also all 0.
    {
        FaceFixture fx;
        fx.face.silkworm.pointNum = 0;
        auto o = attachFaceBlend(fx);
        ASSERT_EQ(runFaceBlend(fx, nullptr), 0);
        EXPECT_TRUE(allEqual(o.silkworm->img, 0));
    }
    // Other algorithm modes leave the silkworm mask untouched.
    for (int32_t mode : {2, 3, 5, -1}) {
        FaceFixture fx;
        auto o = attachFaceBlend(fx);
        ASSERT_EQ(runFaceBlend(fx, nullptr, 0.5f, mode), 0);
        EXPECT_TRUE(allEqual(o.silkworm->img, 0xCD)) << mode;
        // The five-sense mask must still be written in these modes, which shows that the call did
        // not simply return early.
        EXPECT_FALSE(allEqual(o.fiveSense->img, 0xCD));
    }
    // Drawn under the eyes; one label alone draws one side.
    uint32_t area[3] = {};
    // Shrunken, neutral and grown. Unlike the eye radii, a negative first silkworm radius takes
    // effect, which the strict order of the areas checks at the end.
    const int32_t radii[3] = {-2, 0, 3};
    for (int i = 0; i < 3; ++i) {
        FaceFixture fx;
        auto o = attachFaceBlend(fx);
        // The second radius of the pair is held at 0 or above, so the runs use (-2, 0), (0, 0) and
        // (3, 3).
        FaceMaskConfig cfg{1, 4, 4, 2, 2, 2, 2, 1, 1, radii[i], radii[i] < 0 ? 0 : radii[i], 1, 3, 1, 1};
        ASSERT_EQ(runFaceBlend(fx, &cfg, 0.5f, 7), 0);
        area[i] = nonZero(o.silkworm->img);
        const int32_t* p = fx.face.silkworm.points[2];
        // One frame pixel above contour point 2. The shrunken shape may no longer reach this close
        // to its outline, so the probe is skipped for the negative radius.
        const CropPoint c = toCrop(fx, static_cast<float>(p[0]), static_cast<float>(p[1]) - 1.0f);
        if (radii[i] >= 0) {
            EXPECT_GT(at(o.silkworm->img, c.x, c.y), 0) << radii[i];
        }
    }
    EXPECT_LT(area[0], area[1]);
    EXPECT_LT(area[1], area[2]);
    {
        FaceFixture fx;
        // Clearing the second label drops one of the two shapes. The right half, x from 80 to 159,
        // must then be empty while the total stays above 0, so the left one is still drawn.
        fx.face.silkworm.label[1] = 0;
        auto o = attachFaceBlend(fx);
        ASSERT_EQ(runFaceBlend(fx, nullptr), 0);
        for (uint32_t y = 0; y < kCrop; ++y) {
            for (uint32_t x = kCrop / 2; x < kCrop; ++x) ASSERT_EQ(at(o.silkworm->img, x, y), 0) << x << "," << y;
        }
        EXPECT_GT(nonZero(o.silkworm->img), 0u);
    }
}

TEST(CpuFaceBlendMask, FaceSkinAndHairAreTheInvertedMasksOfThePerson) {
    for (int32_t rotation : {0, 90, 270}) {
        SCOPED_TRACE(rotation);
        FaceFixture fx;
        fx.setRotation(rotation);
        int32_t mb[4];
        maskBox(fx, fx.face.faceBox, mb);
        // Another person's pixels inside the face box.
        for (int32_t y = mb[1]; y < mb[1] + 10; ++y) {
            for (int32_t x = mb[0]; x < mb[0] + 12; ++x) {
                at(fx.portMask->img, static_cast<uint32_t>(x), static_cast<uint32_t>(y)) = FaceFixture::kOtherLabel;
            }
        }
        auto o = attachFaceBlend(fx);
        ASSERT_EQ(runFaceBlend(fx, nullptr), 0);
        const uint32_t w = static_cast<uint32_t>(mb[2] - mb[0]), h = static_cast<uint32_t>(mb[3] - mb[1]);
        auto wantSkin = makeTestImage(w, h, kVIFormatGray);
        auto wantHair = makeTestImage(w, h, kVIFormatGray);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t mx = x + static_cast<uint32_t>(mb[0]), my = y + static_cast<uint32_t>(mb[1]);
                // Exact match with the person's label decides; background and other people both
                // give 0. For the person the value is inverted, so a skin mask value of 0 becomes
                // 255 and 200 becomes 55.
                const bool mine = at(fx.portMask->img, mx, my) == FaceFixture::kPersonLabel;
                at(wantSkin->img, x, y) = mine ? static_cast<uint8_t>(255 - at(fx.skinMask->img, mx, my)) : 0;
                at(wantHair->img, x, y) = mine ? static_cast<uint8_t>(255 - at(fx.hairMask->img, mx, my)) : 0;
            }
        }
        // The expected masks are built upright and turned afterwards. Both nonzero rotations here
        // are quarter turns, so the targets swap w and h.
        if (rotation != 0) {
            auto turnedSkin = makeTestImage(h, w, kVIFormatGray);
            auto turnedHair = makeTestImage(h, w, kVIFormatGray);
            ASSERT_EQ(zamuRotateYRestrictAngle(&wantSkin->img, &turnedSkin->img, rotation), 0);
            ASSERT_EQ(zamuRotateYRestrictAngle(&wantHair->img, &turnedHair->img, rotation), 0);
            wantSkin = std::move(turnedSkin);
            wantHair = std::move(turnedHair);
        }
        EXPECT_EQ(firstDiff(o.skin->img, wantSkin->img), "");
        EXPECT_EQ(firstDiff(o.hair->img, wantHair->img), "");
        // The checks below use upright coordinates and would look at the wrong pixels of a turned
        // mask.
        if (rotation != 0) continue;
        // The geometry: full skin well inside the outline, none outside the person, a ramp of
        // the fixture's feather width in between.
        for (uint32_t y = 10; y < h; ++y) {
            for (uint32_t x = 12; x < w; ++x) {
                // Pixel centre in frame coordinates; the frame is twice the mask size. Mask column
                // 62 gives 62.5 * 2 = 125.
                const float fxp = (static_cast<float>(x + static_cast<uint32_t>(mb[0])) + 0.5f) * 2.0f;
                const float fyp = (static_cast<float>(y + static_cast<uint32_t>(mb[1])) + 0.5f) * 2.0f;
                const uint8_t v = at(o.skin->img, x, y);
                // Pixels between 0.95 and 1.05 of the ellipse are left unchecked, since the
                // feathered edge gives them values in between.
                if (fx.insideOutline(fxp, fyp) && fx.insideEllipse(fxp, fyp, 0.95f)) {
                    ASSERT_EQ(v, 255) << x << "," << y;
                }
                if (!fx.insideEllipse(fxp, fyp, 1.05f)) {
                    ASSERT_EQ(v, 0) << x << "," << y;
                }
            }
        }
    }
}

TEST(CpuFaceBlendMask, RotatedFiveSenseIsTheTurnedUprightMask) {
    FaceFixture up;
    auto a = attachFaceBlend(up);
    ASSERT_EQ(runFaceBlend(up, nullptr), 0);
    for (int32_t rotation : {90, 180, 270}) {
        FaceFixture fx;
        fx.setRotation(rotation);
        auto b = attachFaceBlend(fx);
        ASSERT_EQ(runFaceBlend(fx, nullptr), 0);
        // The crop is square, so one target size serves all three angles and the same image is
        // reused for the silkworm mask.
        auto want = makeTestImage(kCrop, kCrop, kVIFormatGray);
        ASSERT_EQ(zamuRotateYRestrictAngle(&a.fiveSense->img, &want->img, rotation), 0);
        EXPECT_EQ(firstDiff(b.fiveSense->img, want->img), "") << rotation;
        ASSERT_EQ(zamuRotateYRestrictAngle(&a.silkworm->img, &want->img, rotation), 0);
        EXPECT_EQ(firstDiff(b.silkworm->img, want->img), "") << rotation;
    }
}

TEST(CpuFaceBlendMask, RefusalsAndAllocationFailures) {
    FaceFixture fx;
    auto o = attachFaceBlend(fx);
    FaceItem flat = fx.face;
    // A box of zero width would make the crop scale divide by zero. The copy leaves the fixture's
    // own face intact for the later calls.
    flat.faceBox[2] = flat.faceBox[0];
    float score = 0.5f;
    EXPECT_EQ(calcFaceBlendMask(flat, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img, fx.hairMask->img,
                                nullptr, &score, 0),
              3);
    auto small = makeTestImage(100, 100, kVIFormatGray);
    EXPECT_EQ(calcFaceBlendMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, small->img, fx.hairMask->img,
                                nullptr, &score, 0),
              3);
    EXPECT_EQ(calcFaceBlendMask(fx.face, 0, fx.frameH, fx.portMask->img, fx.skinMask->img, fx.hairMask->img,
                                nullptr, &score, 0),
              3);
    bool sawFailure = false;
    for (long n = 1; n < 80; ++n) {
        // Makes the n-th allocation fail, so the loop walks a failure through the allocations of
        // the call in turn. Once n exceeds their number the call succeeds and returns 0.
        imgOpsFailAllocAfter(n);
        const int ret = runFaceBlend(fx, nullptr);
        // Switched off before the assertion, since a fatal check leaves the test and the setting
        // would reach later tests.
        imgOpsFailAllocAfter(0);
        ASSERT_TRUE(ret == 0 || ret == 5) << n << ": " << ret;
        sawFailure |= ret == 5;
        if (n == 1) {
            EXPECT_EQ(ret, 5);
        }
    }
    EXPECT_TRUE(sawFailure);
}

// ---- Structure mask ------------------------------------------------------------------------------

std::unique_ptr<TestImage> runStru(FaceFixture& fx, const StruMaskConfig* cfg, float minScore = 0.5f) {
    auto out = give(fx.face.struBlendMask, kCrop, kCrop);
    // A non-fatal check, because googletest's ASSERT macros need a function returning void.
    EXPECT_EQ(calcStruBlendMask(fx.face, fx.frameW, fx.frameH, cfg, &minScore), 0);
    return out;
}

TEST(CpuStruBlendMask, RegionValuesFromTheRatios) {
    FaceFixture fx;
    auto out = runStru(fx, nullptr);
    const VImage& m = out->img;
    const float* r = fx.face.struFusionRatios;
    const CropPoint eye = centre(fx, 39, 12), mouth = centre(fx, 75, 12);
    // The ratio is scaled and truncated, not rounded: 0.5 gives 127.5 and so 127. Ratio 0 belongs
    // to the eyes, 1 to the mouth and 2 to the remaining face.
    EXPECT_EQ(at(m, eye.x, eye.y), static_cast<uint8_t>(r[0] * 255.0f));
    EXPECT_EQ(at(m, mouth.x, mouth.y), static_cast<uint8_t>(r[1] * 255.0f));
    for (int i : {96, 99, 87}) {
        const CropPoint c = landmark(fx, i);
        EXPECT_EQ(at(m, c.x, c.y), static_cast<uint8_t>(r[2] * 255.0f)) << i;
    }
    EXPECT_EQ(at(m, 1, kCrop - 2), 0);
    EXPECT_EQ(at(m, kCrop - 2, 1), 0);
}

TEST(CpuStruBlendMask, SilkwormsPullTowardTheirValueOnlyNearThem) {
    FaceFixture with;
    // A target of 0 means the silkworms can just lower the mask, which makes the one-sided
    // comparison below valid.
    with.face.struFusionRatios[3] = 0.0f;
    StruMaskConfig cfg{1, 2, 2, 2, 2, 0, 0, 2, 2, 1, 3, 1, 2};
    auto a = runStru(with, &cfg, 0.5f);
    FaceFixture without;
    without.face.struFusionRatios[3] = 0.0f;
    auto b = runStru(without, &cfg, 0.95f);  // confidences 0.9: nothing drawn
    float pts[20];
    for (int i = 0; i < 10; ++i) {
        const CropPoint c = toCrop(with, static_cast<float>(with.face.silkworm.points[i][0]),
                                   static_cast<float>(with.face.silkworm.points[i][1]));
        pts[2 * i] = static_cast<float>(c.x);
        pts[2 * i + 1] = static_cast<float>(c.y);
    }
    int32_t box[4];
    // Widens the points' box by 9 crop pixels in all. Raising the silkworm radius or blur in cfg
    // needs a larger margin here, or changed pixels would fall into the part that must be equal.
    getPointsBox(10, pts, 2 + 2 + 3 + 2, 0, box);  // radius, blur, rounding
    bool lower = false;
    for (uint32_t y = 0; y < kCrop; ++y) {
        for (uint32_t x = 0; x < kCrop; ++x) {
            const bool near = static_cast<int32_t>(x) >= box[0] && static_cast<int32_t>(x) < box[2] &&
                              static_cast<int32_t>(y) >= box[1] && static_cast<int32_t>(y) < box[3];
            if (near) {
                ASSERT_LE(at(a->img, x, y), at(b->img, x, y)) << x << "," << y;
                // Less-or-equal alone would also hold if nothing were drawn, so at least one pixel
                // must be strictly lower.
                lower |= at(a->img, x, y) < at(b->img, x, y);
            } else {
                ASSERT_EQ(at(a->img, x, y), at(b->img, x, y)) << x << "," << y;
            }
        }
    }
    EXPECT_TRUE(lower);
}

// ---- Face skin-gain mask -------------------------------------------------------------------------

TEST(CpuFaceGainMask, SkinOfThePersonWithTheFeaturesCut) {
    FaceFixture fx;
    int32_t mb[4];
    maskBox(fx, fx.face.faceBox, mb);
    const uint32_t w = static_cast<uint32_t>(mb[2] - mb[0]), h = static_cast<uint32_t>(mb[3] - mb[1]);
    auto out = give(fx.face.faceSkinGainMask, w, h);
    ASSERT_EQ(calcFaceGainMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img), 0);
    // Gives a landmark's position inside the box-sized output. The subtraction is unsigned, so a
    // landmark left of or above the box would wrap to a huge index.
    auto inBox = [&](int i) {
        return std::make_pair(static_cast<uint32_t>(fx.maskX(static_cast<float>(fx.face.points[i][0]))) -
                                  static_cast<uint32_t>(mb[0]),
                              static_cast<uint32_t>(fx.maskY(static_cast<float>(fx.face.points[i][1]))) -
                                  static_cast<uint32_t>(mb[1]));
    };
    for (int i : {96, 99, 102}) {
        const auto p = inBox(i);
        EXPECT_EQ(at(out->img, p.first, p.second), 255) << i;
    }
    for (int i : {88, 89}) {  // pupils: inside the eyes, which are cut
        const auto p = inBox(i);
        // Below half rather than exactly 0, which leaves room for a soft edge of the cut reaching
        // the pupil.
        EXPECT_LT(at(out->img, p.first, p.second), 128) << i;
    }
    // Above the head, inside the box: no skin of the person.
    EXPECT_EQ(at(out->img, 0, 0), 0);
    EXPECT_EQ(at(out->img, w - 1, 0), 0);
    EXPECT_EQ(calcFaceGainMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, makeTestImage(8, 8, 9)->img), 3);
}

}  // namespace
