// Region-weight masks and the body, hair and glasses masks over the synthetic face.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cpu_test_util.h"
#include "face_fixture.h"
#include "imgops/bilta_img_ops.h"
#include "mox/mox.h"
#include "test_support.h"

using namespace cputest;
using zbtest::FaceFixture;

namespace {

// The member receives a copy of the image header that shares its pixels with the returned image,
// so what the mask call writes through the face shows up in the returned object. The caller has to
// keep that object for as long as the face is used. The default fill 0xCD makes an output that was
// never written recognisable.
std::unique_ptr<TestImage> give(IonImage& member, uint32_t w, uint32_t h, uint8_t fill = 0xCD) {
    auto t = makeTestImage(w, h, kVIFormatGray, 3, fill);
    member.img = t->img;
    return t;
}

// Boxes are left, top, right, bottom, so the odd entries scale with the height and the even ones
// with the width. The cast truncates: at half scale an edge at 51 becomes 25, not 26. The size and
// origin of the outputs both rest on this rounding.
void maskBox(const FaceFixture& fx, const int32_t box[4], int32_t out[4]) {
    const float sx = static_cast<float>(fx.maskW) / static_cast<float>(fx.frameW);
    const float sy = static_cast<float>(fx.maskH) / static_cast<float>(fx.frameH);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<int32_t>(static_cast<float>(box[i]) * (i % 2 ? sy : sx));
}

// Output at the face box's mask size: the crop is then a copy, and pixel (x, y) of the output is
// mask pixel (box left + x, box top + y).
struct BoxOut {
    std::unique_ptr<TestImage> img;
    int32_t box[4];
    // Takes whole-mask coordinates. The subtraction is unsigned, so a position left of or above
    // the box would wrap to a huge index; callers have to stay inside the box.
    uint8_t atMask(uint32_t mx, uint32_t my) const {
        return at(img->img, mx - static_cast<uint32_t>(box[0]), my - static_cast<uint32_t>(box[1]));
    }
};
BoxOut giveBox(FaceFixture& fx, IonImage& member, const int32_t frameBox[4], bool turned = false) {
    BoxOut o;
    // The box has to be filled in first, because the output size is the difference of its
    // truncated edges, and atMask later subtracts the same edges.
    maskBox(fx, frameBox, o.box);
    const uint32_t w = static_cast<uint32_t>(o.box[2] - o.box[0]), h = static_cast<uint32_t>(o.box[3] - o.box[1]);
    o.img = give(member, turned ? h : w, turned ? w : h);
    return o;
}

// The region chain of one mask pixel, written out directly (in 64 bits: any 32-bit values).
int32_t chain(int32_t p, int32_t h, int32_t s, int32_t label, const int32_t v[7], bool portraitValue = false) {
    // The slots used here are v[5] for the person, v[6] for everything else, v[0] for hair and
    // v[4] for skin; v[1] to v[3] belong to the drawn features and play no part. With v = 25, 51,
    // 76, 102, 127, 153, 178, a person pixel with h = 128 and s = 255 gives (153 * 128 + 25 * 127)
    // / 255 = 89.
    const int64_t p64 = p, h64 = h, s64 = s;
    // In the portrait form the mask value is a mixing weight instead of a label, so the label
    // argument is ignored: p = 255 gives v[6] and p = 0 gives v[5].
    int64_t t = portraitValue ? (v[6] * p64 + v[5] * (255 - p64)) / 255 : (p == label ? v[5] : v[6]);
    // A mask value of 255 leaves t alone and 0 replaces it completely. Skin comes after hair, so
    // where both are 0 the skin value wins.
    if (h < 255) t = (t * h64 + v[0] * (255 - h64)) / 255;
    if (s < 255) t = (t * s64 + v[4] * (255 - s64)) / 255;
    // Clamping happens only here. The steps above may pass through negative values or values above
    // 255, and clamping earlier would change the blends that follow.
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(t, 0), 255));
}

// Mask pixels of the features' neighbourhoods (brows, eyes, mouth), where the drawings go.
std::vector<uint8_t> featureZone(const FaceFixture& fx, int32_t grow) {
    std::vector<uint8_t> zone(fx.maskW * fx.maskH, 0);
    // Each pair is a first point and a count: 19..38 are the brows, 39..62 the eyes and 75..86 the
    // mouth. Each pair yields one rectangle, so the gap between the two eyes or the two brows is
    // part of the zone as well.
    for (const auto& f : {std::make_pair(19, 20), std::make_pair(39, 24), std::make_pair(75, 12)}) {
        // The starting limits are inverted, so the first point replaces all four of them.
        int32_t lo[2] = {1 << 30, 1 << 30}, hi[2] = {-1, -1};
        for (int i = f.first; i < f.first + f.second; ++i) {
            const int32_t x = static_cast<int32_t>(fx.maskX(static_cast<float>(fx.face.points[i][0])));
            const int32_t y = static_cast<int32_t>(fx.maskY(static_cast<float>(fx.face.points[i][1])));
            lo[0] = std::min(lo[0], x);
            lo[1] = std::min(lo[1], y);
            hi[0] = std::max(hi[0], x);
            hi[1] = std::max(hi[1], y);
        }
        // Both ends are inclusive, hence the height minus one. The clamp keeps the grown rectangle
        // inside the mask when a feature lies near its edge.
        for (int32_t y = std::max(lo[1] - grow, 0); y <= std::min(hi[1] + grow, static_cast<int32_t>(fx.maskH) - 1); ++y) {
            for (int32_t x = std::max(lo[0] - grow, 0); x <= std::min(hi[0] + grow, static_cast<int32_t>(fx.maskW) - 1);
                 ++x) {
                zone[static_cast<size_t>(y) * fx.maskW + static_cast<size_t>(x)] = 1;
            }
        }
    }
    return zone;
}

// Every output pixel outside the feature zone follows the region chain.
void expectChain(const FaceFixture& fx, const BoxOut& o, const int32_t v[7], bool portraitValue = false) {
    // A margin of 12 mask pixels leaves room for the drawn features, whose values the chain does
    // not predict. They are checked separately through featureCentre.
    const auto zone = featureZone(fx, 12);
    const uint32_t w = o.img->img.width, h = o.img->img.height;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t mx = x + static_cast<uint32_t>(o.box[0]), my = y + static_cast<uint32_t>(o.box[1]);
            if (zone[static_cast<size_t>(my) * fx.maskW + mx]) continue;
            // The expected value is computed from the fixture's own masks, so a test has to finish
            // its edits to them before the mask call. A fatal failure here leaves only this
            // helper; the calling test goes on to its next statement.
            const int32_t want = chain(at(fx.portMask->img, mx, my), at(fx.hairMask->img, mx, my),
                                       at(fx.skinMask->img, mx, my), fx.face.portMaskVal, v, portraitValue);
            ASSERT_EQ(at(o.img->img, x, y), want) << "mask pixel " << mx << "," << my;
        }
    }
}

// Averages n points in mask coordinates and reads the single output pixel at the truncated mean.
// For one eye (12 points) or one brow (10 points) this lands inside the drawn shape, away from its
// edge.
uint8_t featureCentre(const FaceFixture& fx, const BoxOut& o, int first, int n) {
    float x = 0, y = 0;
    for (int i = first; i < first + n; ++i) {
        x += fx.maskX(static_cast<float>(fx.face.points[i][0]));
        y += fx.maskY(static_cast<float>(fx.face.points[i][1]));
    }
    return o.atMask(static_cast<uint32_t>(x / static_cast<float>(n)), static_cast<uint32_t>(y / static_cast<float>(n)));
}

void setWeights(RegionWeights& t, int32_t use) {
    // All seven weights differ, so an output value tells which slot produced it. Multiplied by 255
    // and truncated they become 25, 51, 76, 102, 127, 153 and 178.
    const float w[7] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
    t.use = use;
    std::memcpy(t.weights, w, sizeof(w));
}

TEST(CpuRegionMask, SkinBlendMaskValuesWithAndWithoutWeights) {
    for (int32_t use : {0, 1}) {
        SCOPED_TRACE(use);
        FaceFixture fx;
        // The two factors are chosen so that leaving either one out changes the result: 255 * 0.8
        // * 0.9 = 183.6, stored as 183.
        fx.face.distanceFactor = 0.8f;
        fx.face.iqaRatioSkin = 0.9f;
        setWeights(fx.face.skinFusionRatios, use);
        // A second person inside the box, with h = s = 255.
        int32_t mb[4];
        // The patch covers the 6 x 6 pixels at the box's top left corner. It changes only the
        // label, so the chain has to fall through to v[6] there.
        maskBox(fx, fx.face.faceBox, mb);
        for (uint32_t y = static_cast<uint32_t>(mb[1]); y < static_cast<uint32_t>(mb[1] + 6); ++y) {
            for (uint32_t x = static_cast<uint32_t>(mb[0]); x < static_cast<uint32_t>(mb[0] + 6); ++x) {
                at(fx.portMask->img, x, y) = FaceFixture::kOtherLabel;
            }
        }
        BoxOut o = giveBox(fx, fx.face.skinBlendMask, fx.face.faceBox);
        ASSERT_EQ(calcSkinBlendMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img,
                                    fx.hairMask->img),
                  0);
        int32_t v[7];
        for (int i = 0; i < 7; ++i) {
            // The product is truncated once, at the end. Slot 5 with weight 0.6 gives 0.6 * 183.6
            // = 110.16, so 110; truncating after each factor could end one lower.
            v[i] = use ? static_cast<int32_t>(fx.face.skinFusionRatios.weights[i] * 255.0f * 0.8f * 0.9f)
                       : static_cast<int32_t>(255.0f * 0.8f * 0.9f);
        }
        // Without configured weights each slot counts as 1 except the one for pixels outside the
        // person, which stays 0.
        if (!use) v[6] = 0;
        expectChain(fx, o, v);
        EXPECT_EQ(o.atMask(static_cast<uint32_t>(mb[0]) + 1, static_cast<uint32_t>(mb[1]) + 1), v[6]);
        // The features sit on skin (skin mask 0), so their values are drawn.
        EXPECT_EQ(featureCentre(fx, o, 39, 12), v[1]);
        EXPECT_EQ(featureCentre(fx, o, 51, 12), v[1]);
        EXPECT_EQ(featureCentre(fx, o, 19, 10), v[2]);
        EXPECT_EQ(featureCentre(fx, o, 75, 12), v[3]);
    }
}

TEST(CpuRegionMask, HairThenSkinAndTheSkinExclusion) {
    FaceFixture fx;
    setWeights(fx.face.skinFusionRatios, 1);
    int32_t v[7];
    for (int i = 0; i < 7; ++i) v[i] = static_cast<int32_t>(fx.face.skinFusionRatios.weights[i] * 255.0f);
    int32_t mb[4];
    maskBox(fx, fx.face.faceBox, mb);
    // Hair 0 on skin 255 gives the hair value; hair 0 then skin 0 gives the skin value.
    const uint32_t px = static_cast<uint32_t>(mb[0] + 2), py = static_cast<uint32_t>(mb[1] + 2);
    // Two neighbouring pixels differ only in their skin value, so together they show the order of
    // the two blends: the first keeps v[0] = 25, the second ends at v[4] = 127.
    at(fx.portMask->img, px, py) = at(fx.portMask->img, px + 1, py) = FaceFixture::kPersonLabel;
    at(fx.hairMask->img, px, py) = at(fx.hairMask->img, px + 1, py) = 0;
    at(fx.skinMask->img, px, py) = 255;
    at(fx.skinMask->img, px + 1, py) = 0;
    // The mouth lies off the skin: its value is not drawn there.
    float mx = 0, my = 0;
    for (int i = 75; i < 87; ++i) {
        mx += fx.maskX(static_cast<float>(fx.face.points[i][0])) / 12.0f;
        my += fx.maskY(static_cast<float>(fx.face.points[i][1])) / 12.0f;
    }
    // Marks 41 x 17 mask pixels around the mouth's mean point as non-skin (255). This has to be
    // done before the call, since the feature drawing depends on the skin mask.
    for (int32_t dy = -8; dy <= 8; ++dy) {
        for (int32_t dx = -20; dx <= 20; ++dx) {
            at(fx.skinMask->img, static_cast<uint32_t>(static_cast<int32_t>(mx) + dx),
               static_cast<uint32_t>(static_cast<int32_t>(my) + dy)) = 255;
        }
    }
    BoxOut o = giveBox(fx, fx.face.skinBlendMask, fx.face.faceBox);
    ASSERT_EQ(calcSkinBlendMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img, fx.hairMask->img),
              0);
    EXPECT_EQ(o.atMask(px, py), v[0]);
    EXPECT_EQ(o.atMask(px + 1, py), v[4]);
    for (int32_t dy = -8; dy <= 8; ++dy) {
        for (int32_t dx = -20; dx <= 20; ++dx) {
            // The whole patch has to show the plain chain with hair and skin at 255; a drawn mouth
            // would show up as v[3] = 102.
            ASSERT_EQ(o.atMask(static_cast<uint32_t>(static_cast<int32_t>(mx) + dx),
                               static_cast<uint32_t>(static_cast<int32_t>(my) + dy)),
                      chain(FaceFixture::kPersonLabel, 255, 255, 1, v))
                << dx << "," << dy;
        }
    }
}

// Bounding box of the output pixels equal to v.
std::vector<int32_t> extentOf(const VImage& img, uint8_t v) {
    // The limits are inclusive, so the last entry minus the first is one less than the width. If
    // no pixel matches, the inverted starting limits are returned unchanged.
    std::vector<int32_t> e = {1 << 30, 1 << 30, -1, -1};
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) {
            if (at(img, x, y) != v) continue;
            e[0] = std::min(e[0], static_cast<int32_t>(x));
            e[1] = std::min(e[1], static_cast<int32_t>(y));
            e[2] = std::max(e[2], static_cast<int32_t>(x));
            e[3] = std::max(e[3], static_cast<int32_t>(y));
        }
    }
    return e;
}

TEST(CpuRegionMask, EyeDilationFollowsTheFaceRotation) {
    std::vector<int32_t> ext[2];
    for (int k = 0; k < 2; ++k) {
        FaceFixture fx;
        // Both rounds use a fresh fixture and differ only in the rotation, so a change in the
        // eyes' extent comes from it.
        fx.setRotation(k == 0 ? 0 : 90);
        // Only the eyes carry a distinct value.
        const int32_t v[7] = {0, 200, 0, 0, 0, 0, 0};
        // The output is handed to the function directly rather than through a mask of the face, so
        // the box is computed by hand instead of with giveBox.
        BoxOut o;
        maskBox(fx, fx.face.faceBox, o.box);
        o.img = makeTestImage(static_cast<uint32_t>(o.box[2] - o.box[0]), static_cast<uint32_t>(o.box[3] - o.box[1]),
                              kVIFormatGray);
        ASSERT_EQ(calcFaceRegionMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img,
                                     fx.hairMask->img, v, o.img->img, 0),
                  0);
        ext[k] = extentOf(o.img->img, 200);
    }
    // 10 x 2 upright, 2 x 10 turned (each within the drawing's margin): narrower and taller.
    EXPECT_GT(ext[0][2] - ext[0][0], ext[1][2] - ext[1][0] + 4);
    // The extents span both eyes, gap included, so the two runs are compared with each other
    // instead of with fixed sizes. The slack of 4 stays below the difference of 8 between the
    // element's sides. If neither run had drawn an eye, both extents would be equal and the
    // comparison would fail.
    EXPECT_GT(ext[1][3] - ext[1][1], ext[0][3] - ext[0][1] + 4);
}

TEST(CpuRegionMask, HDMasksTurnWithTheFace) {
    // Runs once with a face net and once without, because only the HD skin mask depends on it when
    // the face is turned.
    for (int32_t faceNet : {0, INVALID_NID}) {
        SCOPED_TRACE(faceNet);
        FaceFixture up;
        setWeights(up.face.HDSkinFusionRatios, 1);
        up.face.faceNetId = faceNet;
        BoxOut a = giveBox(up, up.face.hdSkinBlendMask, up.face.faceBox);
        BoxOut ah = giveBox(up, up.face.hdOutBlendMask, up.face.faceBox);
        // Has to be set before the two calls below, which read it. The rotated fixture gets the
        // same value, otherwise the two could not be compared.
        up.face.iqaRatio = 0.5f;
        ASSERT_EQ(calcHDSkinBlendMask(up.face, up.frameW, up.frameH, up.portMask->img, up.skinMask->img,
                                      up.hairMask->img),
                  0);
        ASSERT_EQ(calcHDBlendMask(up.face, up.frameW, up.frameH, up.portMask->img, up.skinMask->img, up.hairMask->img),
                  0);
        int32_t hv[7];
        // The HD-out mask uses weight 1 in every slot, including v[6], so pixels outside the
        // person also get 255 * 0.5 = 127.5, stored as 127.
        for (int i = 0; i < 7; ++i) hv[i] = static_cast<int32_t>(1.0f * 255.0f * 0.5f);
        expectChain(up, ah, hv);

        // Rotation 180 keeps the size: the HD-out mask turns, the HD skin mask only with a face net.
        FaceFixture fx;
        setWeights(fx.face.HDSkinFusionRatios, 1);
        fx.face.faceNetId = faceNet;
        fx.face.iqaRatio = 0.5f;
        fx.setRotation(180);
        BoxOut b = giveBox(fx, fx.face.hdSkinBlendMask, fx.face.faceBox);
        BoxOut bh = giveBox(fx, fx.face.hdOutBlendMask, fx.face.faceBox);
        ASSERT_EQ(calcHDSkinBlendMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img,
                                      fx.hairMask->img),
                  0);
        ASSERT_EQ(calcHDBlendMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img, fx.hairMask->img),
                  0);
        // One scratch image serves both comparisons. The second rotation overwrites the first, so
        // each comparison has to come directly after its own rotation.
        auto turned = makeTestImage(a.img->img.width, a.img->img.height, kVIFormatGray);
        ASSERT_EQ(zamuRotateYRestrictAngle(&ah.img->img, &turned->img, 180), 0);
        EXPECT_EQ(firstDiff(bh.img->img, turned->img), "");
        ASSERT_EQ(zamuRotateYRestrictAngle(&a.img->img, &turned->img, 180), 0);
        // With a face net the skin mask has to equal the upright one turned by 180 degrees; with
        // INVALID_NID it has to equal the upright one as it is.
        EXPECT_EQ(firstDiff(b.img->img, faceNet == INVALID_NID ? a.img->img : turned->img), "");
    }
}

TEST(CpuRegionMask, DetailFormsWriteOnlyTheirEnabledMasks) {
    struct Case {
        int32_t detailUse, srUse;
    } cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.detailUse) + std::to_string(c.srUse));
        FaceFixture fx;
        setWeights(fx.face.detailWeight, c.detailUse);
        setWeights(fx.face.SRDetailWeight, c.srUse);
        // Otherwise both weight sets would be identical and swapped outputs would go unnoticed. On
        // plain person pixels the SR mask now holds 0.25 * 255 = 63, the detail mask 153.
        fx.face.SRDetailWeight.weights[5] = 0.25f;
        BoxOut d = giveBox(fx, fx.face.detailMask, fx.face.faceBox);
        BoxOut s = giveBox(fx, fx.face.detailSRMask, fx.face.faceBox);
        ASSERT_EQ(calcDetailMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img, fx.hairMask->img),
                  0);
        int32_t dv[7], sv[7];
        for (int i = 0; i < 7; ++i) {
            dv[i] = static_cast<int32_t>(fx.face.detailWeight.weights[i] * 255.0f);
            sv[i] = static_cast<int32_t>(fx.face.SRDetailWeight.weights[i] * 255.0f);
        }
        if (c.detailUse) {
            expectChain(fx, d, dv);
        } else {
            // A disabled form has to leave its buffer alone rather than clear it, so every byte
            // must still hold the 0xCD that give put there, while the call itself still returns 0.
            EXPECT_TRUE(std::all_of(d.img->bytes.begin(), d.img->bytes.end(), [](uint8_t b) { return b == 0xCD; }));
        }
        if (c.srUse) {
            expectChain(fx, s, sv);
        } else {
            EXPECT_TRUE(std::all_of(s.img->bytes.begin(), s.img->bytes.end(), [](uint8_t b) { return b == 0xCD; }));
        }
    }
}

// Detail weights as large as the configuration path makes them (a weight of 1000 times the UI
// ratio's 100), of both signs: the chain's products pass 32 bits and its result still follows it.
TEST(CpuRegionMask, DetailWeightsAtTheirLargestFollowTheChain) {
    FaceFixture fx;
    fx.face.detailWeight.use = 1;
    // Each slot becomes 100000 * 255 = 25500000 with alternating sign, and the blend multiplies
    // that by up to 255, giving about 6.5e9. Person (slot 5) is negative and hair (slot 0)
    // positive: at h = 128 the blend is -25500000 / 255 = -100000, clamped to 0, while h = 127
    // gives +100000, clamped to 255.
    for (int i = 0; i < 7; ++i) fx.face.detailWeight.weights[i] = i % 2 == 0 ? 1000.f * 100.f : -1000.f * 100.f;
    BoxOut d = giveBox(fx, fx.face.detailMask, fx.face.faceBox);
    ASSERT_EQ(calcDetailMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img, fx.hairMask->img),
              0);
    int32_t dv[7];
    for (int i = 0; i < 7; ++i) dv[i] = static_cast<int32_t>(fx.face.detailWeight.weights[i] * 255.0f);
    expectChain(fx, d, dv);
}

TEST(CpuRegionMask, SuperResolutionFusionAndSharpenMasks) {
    FaceFixture fx;
    fx.face.SRFusionWeight.use = 0;
    BoxOut f = giveBox(fx, fx.face.SRFusionMask, fx.face.faceBox);
    ASSERT_EQ(calcDetailMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img, fx.hairMask->img,
                             fx.skinMask->img),
              0);
    // With use at 0 each slot counts as weight 1 except the one outside the person, so only other
    // people and the background can be 0 here.
    const int32_t all[7] = {255, 255, 255, 255, 255, 255, 0};
    expectChain(fx, f, all);

    // Sharpen: the portrait value itself mixes background and portrait weights.
    FaceFixture sx;
    setWeights(sx.face.sharpenWeight, 1);
    for (uint32_t y = 0; y < sx.maskH; ++y) {
        for (uint32_t x = 0; x < sx.maskW; ++x) {
            // A portrait value of 128 forces a real mixture, and hair and skin at 255 switch both
            // later blends off, so the output is the mixture alone.
            at(sx.portMask->img, x, y) = 128;
            at(sx.hairMask->img, x, y) = 255;
            at(sx.skinMask->img, x, y) = 255;
        }
    }
    BoxOut s = giveBox(sx, sx.face.sharpenMask, sx.face.faceBox);
    // The capture has to exist before the call, or the logged values would be missed.
    zbtest::LogCapture log;
    ASSERT_EQ(calcSharpenMask(sx.face, sx.frameW, sx.frameH, sx.portMask->img, sx.skinMask->img, sx.hairMask->img), 0);
    int32_t v[7];
    for (int i = 0; i < 7; ++i) v[i] = static_cast<int32_t>(sx.face.sharpenWeight.weights[i] * 255.0f);
    EXPECT_TRUE(log.contains("sharpen vals:  25  51  76 102 127 153 178")) << log.all();
    expectChain(sx, s, v, true);
    // With the logged values this is (178 * 128 + 153 * 127) / 255 = 42215 / 255 = 165. The two
    // weights sum to 255, so the result lies between v[5] and v[6].
    EXPECT_EQ(at(s.img->img, 0, 0), (v[6] * 128 + v[5] * 127) / 255);
    // No skin exclusion and no eye dilation: the eye value is drawn on non-skin too.
    EXPECT_EQ(featureCentre(sx, s, 39, 12), v[1]);
}

// ---- Body, hair and glasses ----------------------------------------------------------------------

TEST(CpuBodyMask, PersonValuesFaceHoleAndNetMask) {
    FaceFixture fx;
    fx.face.distanceFactor = 0.5f;
    fx.face.bodyFusionRatios.use = 0;
    setWeights(fx.face.bodyDetailWeight, 1);
    // One call fills all three outputs, so they have to be attached beforehand. They share the
    // body box, which lets the loop below use the same x and y for each of them.
    BoxOut b = giveBox(fx, fx.face.bodyBlendMask, fx.face.bodyBox);
    BoxOut n = giveBox(fx, fx.face.bodyNetMask, fx.face.bodyBox);
    BoxOut d = giveBox(fx, fx.face.bodyDetailMask, fx.face.bodyBox);
    ASSERT_EQ(calcBodyBlendMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.skinMask->img, fx.hairMask->img),
              0);
    // The distance factor scales the blend mask to 127.5, stored as 127, but not the detail values
    // computed below, which are the weights times 255 alone.
    const int32_t bv = static_cast<int32_t>(255.0f * 0.5f * 1.0f);
    int32_t dvals[7];
    for (int i = 0; i < 7; ++i) dvals[i] = static_cast<int32_t>(fx.face.bodyDetailWeight.weights[i] * 255.0f);
    const int32_t bvals[7] = {bv, bv, bv, bv, bv, bv, 0};
    const float sxf = static_cast<float>(fx.maskW) / static_cast<float>(fx.frameW);
    const float syf = static_cast<float>(fx.maskH) / static_cast<float>(fx.frameH);
    const auto zone = featureZone(fx, 2);
    for (uint32_t y = 0; y < b.img->img.height; ++y) {
        for (uint32_t x = 0; x < b.img->img.width; ++x) {
            const uint32_t mx = x + static_cast<uint32_t>(b.box[0]), my = y + static_cast<uint32_t>(b.box[1]);
            const int32_t p = at(fx.portMask->img, mx, my), h = at(fx.hairMask->img, mx, my);
            const int32_t s = at(fx.skinMask->img, mx, my);
            // The face hole is tested against the unrounded scaled edges, unlike maskBox. With a
            // left edge at 25.5 the first pixel in the hole is 26, where maskBox would give 25.
            const bool inFace = static_cast<float>(mx) >= sxf * static_cast<float>(fx.face.faceBox[0]) &&
                                static_cast<float>(mx) < sxf * static_cast<float>(fx.face.faceBox[2]) &&
                                static_cast<float>(my) >= syf * static_cast<float>(fx.face.faceBox[1]) &&
                                static_cast<float>(my) < syf * static_cast<float>(fx.face.faceBox[3]);
            const bool mine = p == FaceFixture::kPersonLabel;
            if (zone[static_cast<size_t>(my) * fx.maskW + mx]) continue;  // the brows
            // The net mask marks the person's hair transition (any hair value below 255) with 255
            // and the rest of the person with 128. It has no face hole, so inFace is left out.
            ASSERT_EQ(at(n.img->img, x, y), mine ? (h < 255 ? 255 : 128) : 0) << mx << "," << my;
            // Pixels of other people are 0 whatever slot 6 holds. That matters for the detail mask
            // below, whose slot 6 is 178.
            ASSERT_EQ(at(b.img->img, x, y), inFace || !mine ? 0 : chain(p, h, s, 1, bvals)) << mx << "," << my;
            ASSERT_EQ(at(d.img->img, x, y), inFace || !mine ? 0 : chain(p, h, s, 1, dvals)) << mx << "," << my;
        }
    }
}

TEST(CpuHairMask, InvertedHairOfThePersonScaledByTheRatios) {
    struct Case {
        float ratio, distance, iqaSkin, iqa;
    };
    // Every factor away from 1 in some case, so that each one is seen.
    for (const Case& c : {Case{1.0f, 1.0f, 1.0f, 0.9f}, Case{0.5f, 1.0f, 1.0f, 0.9f}, Case{1.0f, 0.8f, 0.7f, 1.0f},
                          Case{0.9f, 0.6f, 1.0f, 0.95f}, Case{1.0f, 1.0f, 0.55f, 1.0f}}) {
        SCOPED_TRACE(testing::Message() << c.ratio << " " << c.distance << " " << c.iqaSkin << " " << c.iqa);
        FaceFixture fx;
        fx.face.hairFusionRatio = c.ratio;
        fx.face.distanceFactor = c.distance;
        fx.face.iqaRatioSkin = c.iqaSkin;
        fx.face.iqaRatio = c.iqa;
        BoxOut o = giveBox(fx, fx.face.hairBlendMask, fx.face.hairBox);
        ASSERT_EQ(calcHairBlendMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, fx.hairMask->img), 0);
        for (uint32_t y = 0; y < o.img->img.height; ++y) {
            for (uint32_t x = 0; x < o.img->img.width; ++x) {
                const uint32_t mx = x + static_cast<uint32_t>(o.box[0]), my = y + static_cast<uint32_t>(o.box[1]);
                const bool mine = at(fx.portMask->img, mx, my) == FaceFixture::kPersonLabel;
                // The hair mask is 0 on hair, so it is inverted: full hair gives q = 255, and
                // other people's hair gives 0.
                const int32_t q = mine ? 255 - at(fx.hairMask->img, mx, my) : 0;
                // The product is truncated once. With ratio 0.5 and iqa 0.9, full hair gives 0.5 *
                // 255 * 0.9 = 114.75, so 114; distance 0.8 with iqaSkin 0.7 gives 142.8, so 142.
                const int32_t want =
                    q == 0 ? 0 : static_cast<int32_t>(c.ratio * static_cast<float>(q) * c.distance * c.iqaSkin * c.iqa);
                ASSERT_EQ(at(o.img->img, x, y), want) << mx << "," << my;
            }
        }
    }
}

TEST(CpuGlassesHole, ClearsTheLensRegionWhereAllMasksAgree) {
    struct Case {
        int32_t l0, l1;
        bool left, right;
    } cases[] = {{0, 0, false, false}, {1, 0, true, false}, {0, 1, false, true}, {1, 1, true, true}};
    // The four cases cover each combination of the two lens labels, so a lens that is cleared
    // without its own label would be noticed.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.l0) + std::to_string(c.l1));
        FaceFixture fx;
        fx.face.glasses.label[0] = c.l0;
        fx.face.glasses.label[1] = c.l1;
        // The segmentation calls the lenses non-skin; the working mask starts all 200.
        auto& un = fx.unrefinedSkinMask->img;
        for (uint32_t y = 0; y < fx.maskH; ++y) {
            for (uint32_t x = 0; x < fx.maskW; ++x) at(un, x, y) = 255;
        }
        auto work = makeTestImage(fx.maskW, fx.maskH, kVIFormatGray, 8, 200);
        // One pixel of the left lens is hair: it stays.
        const uint32_t hx = static_cast<uint32_t>(fx.maskX(static_cast<float>(fx.face.points[88][0])));
        const uint32_t hy = static_cast<uint32_t>(fx.maskY(static_cast<float>(fx.face.points[88][1])));
        // 254 is the smallest step away from the full 255, which shows that any trace of hair
        // keeps a pixel out of the hole.
        at(fx.hairMask->img, hx, hy) = 254;
        ASSERT_EQ(calcGlassesHoleMask(fx.face, fx.frameW, fx.frameH, fx.portMask->img, un, fx.hairMask->img,
                                      work->img),
                  0);
        auto cleared = [&](int pupil) {
            const uint32_t x = static_cast<uint32_t>(fx.maskX(static_cast<float>(fx.face.points[pupil][0])));
            const uint32_t y = static_cast<uint32_t>(fx.maskY(static_cast<float>(fx.face.points[pupil][1])));
            // Reads one pixel to the right of the pupil, because the left pupil's own pixel was
            // turned into hair above and stays at 200 in any case.
            return at(work->img, x + 1, y) == 0;
        };
        EXPECT_EQ(cleared(88), c.left);
        EXPECT_EQ(cleared(89), c.right);
        EXPECT_EQ(at(work->img, hx, hy), 200);
        EXPECT_EQ(at(work->img, 0, 0), 200);
        EXPECT_EQ(at(work->img, fx.maskW / 2, fx.maskH - 1), 200);  // the chin, far from the lenses
    }
}

// On a 100 x 100 fixture whose masks all agree everywhere: the glasses hole clears exactly the
// rectangle [x0, x1] x [y0, y1] and logs its box.
void expectLensHole(FaceFixture& fx, const char* boxLog, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    // The caller sets labels and points first. Filling the three masks uniformly removes their
    // influence, so the shape of the hole depends on the lens polygon and its expansion alone.
    for (uint32_t y = 0; y < 100; ++y) {
        for (uint32_t x = 0; x < 100; ++x) {
            at(fx.portMask->img, x, y) = 1;
            at(fx.hairMask->img, x, y) = 255;
            at(fx.unrefinedSkinMask->img, x, y) = 255;
        }
    }
    auto work = makeTestImage(100, 100, kVIFormatGray, 0, 9);
    // Starts before the call so that the box line is caught; the log shows the size before
    // expansion, and the pixel loop checks the result after it.
    zbtest::LogCapture log(6);
    ASSERT_EQ(calcGlassesHoleMask(fx.face, 100, 100, fx.portMask->img, fx.unrefinedSkinMask->img, fx.hairMask->img,
                                  work->img),
              0);
    EXPECT_TRUE(log.contains(boxLog)) << log.all();
    for (uint32_t y = 0; y < 100; ++y) {
        for (uint32_t x = 0; x < 100; ++x) {
            // Both ends are inclusive, and the fill value 9 has to survive everywhere else, so a
            // hole that is one pixel too large or too small fails.
            const bool in = x >= x0 && x <= x1 && y >= y0 && y <= y1;
            ASSERT_EQ(at(work->img, x, y), in ? 0 : 9) << x << "," << y;
        }
    }
}

// Both lenses: the polygon runs through points 0 .. 6, 12 .. 22 and 8 .. 11 around one rectangle;
// points 7 and 23, far off, belong to no polygon of two lenses.
TEST(CpuGlassesHole, TwoLensPolygonLeavesOutPointsSevenAndTwentyThree) {
    // Frame and mask are both 100 x 100, so points map to mask pixels unscaled and the limits
    // below can be read straight off the coordinates.
    FaceFixture fx(100, 100, 100, 100);
    fx.face.glasses.label[0] = 1;
    fx.face.glasses.label[1] = 1;
    fx.face.glasses.pointNum = 24;
    const int32_t pts[24][2] = {{30, 40}, {35, 40}, {40, 40}, {45, 40}, {50, 40}, {55, 40}, {60, 40}, {90, 90},
                                {30, 50}, {30, 47}, {30, 44}, {30, 42}, {65, 40}, {70, 40}, {70, 45}, {70, 50},
                                {65, 50}, {60, 50}, {55, 50}, {50, 50}, {45, 50}, {40, 50}, {35, 50}, {90, 90}};
    // The points run along the top edge, down the right side, back along the bottom and up the
    // left. Were point 7 at (90, 90) included, the logged box would be 60x50 instead of 40x10.
    std::memcpy(fx.face.glasses.points, pts, sizeof(pts));
    // The filled rectangle covers rows 41..50 and columns 30..70; three more pixels on every side.
    expectLensHole(fx, "glasses holeBox size: 40x10, expand=3", 27, 73, 38, 53);
}

TEST(CpuGlassesHole, SmallBoxStillExpandsByOne) {
    FaceFixture fx(100, 100, 100, 100);
    fx.face.glasses.label[0] = 1;
    fx.face.glasses.label[1] = 0;
    // A 10 x 5 lens at (40..50, 40..45).
    const int32_t pts[12][2] = {{40, 40}, {42, 40}, {44, 40}, {46, 40}, {48, 40}, {50, 40},
                                {50, 45}, {48, 45}, {46, 45}, {44, 45}, {42, 45}, {40, 45}};
    // Only the first 12 points are written, which are enough for the one labelled lens. The box is
    // 50 - 40 = 10 wide and 45 - 40 = 5 high, and the cleared columns 39..51 are 40..50 plus one
    // on each side.
    std::memcpy(fx.face.glasses.points, pts, sizeof(pts));
    // The filled polygon covers rows 41..45 and columns 40..50; one more pixel on every side.
    expectLensHole(fx, "glasses holeBox size: 10x5, expand=1", 39, 51, 40, 46);
}

}  // namespace
