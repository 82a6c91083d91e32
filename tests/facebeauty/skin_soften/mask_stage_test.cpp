// The mask stage: its base skin mask, the switches it clears, and its masks on the sample portrait.
#include <gtest/gtest.h>

#include <algorithm>

#include "portrait_fixture.h"
#include "test_support.h"
#include "ss_test_util.h"

namespace {

// An engine over a frame with the default parameters adapted to it as the entry adapts them.
struct Stage {
    // e.pParam points at this member, so a copied or moved Stage would still refer to the
    // parameters of its source. The tests build it in place.
    SkinSoftenParam param;
    SkinSoftenEngine e{};
    sst::StageRecords rec;
    Stage(const VImage& frame, const FaceOutlines* o) {
        // Fills param from the defaults, the outlines and the frame size, including the level
        // count: 2 for 512 x 512, 3 for 1920 x 1080. Tests that need other switches set them after
        // construction and before run().
        VAdjustSoftenParam(nullptr, nullptr, &kSkinSoftenDefaultParam, o, frame.width, frame.height, &param);
        e.pParam = &param;
        e.pOutlines = o;
        // Segmentation is allowed from the start, but no mask is attached; a test supplies
        // pmskSkinSeg itself or clears this switch.
        e.bEnableSkinSeg = 1;
    }
    int run(const VImage& frame) { return VGetCurrentMask_MultiThread(&e, &frame, rec.masks, rec.imgs); }
};

TEST(MaskStage, ArgumentsAndTheMaskSwitch) {
    sst::Frame f(64, 64, 120);
    Stage s(f.v, nullptr);
    EXPECT_EQ(VGetCurrentMask_MultiThread(nullptr, &f.v, s.rec.masks, s.rec.imgs), -1);
    EXPECT_EQ(VGetCurrentMask_MultiThread(&s.e, nullptr, s.rec.masks, s.rec.imgs), -1);
    EXPECT_EQ(VGetCurrentMask_MultiThread(&s.e, &f.v, nullptr, s.rec.imgs), -1);
    s.param.bEnableMask = 0;
    EXPECT_EQ(s.run(f.v), -5);
    // The refused call must leave the records empty, so no mask was handed out before the switch
    // was looked at.
    EXPECT_EQ(s.rec.masks[0].data, nullptr);
    s.param.bEnableMask = 1;
    // A level count beyond the tables is refused before the coarse size is shifted out of it.
    for (int32_t levels : {kSoftenLevelNum + 1, 33, 64}) {
        // The first value is just beyond the tables. 33 exceeds the width of a 32-bit integer and
        // 64 reaches that of a 64-bit one; shifting by the operand's width or more is undefined in
        // C++.
        s.param.lCurrentPyNum = levels;
        EXPECT_EQ(s.run(f.v), 2) << levels;
        EXPECT_EQ(s.rec.masks[0].data, nullptr) << levels;
    }
    // Done last, since the engine stays without parameters and no later run in this test could get
    // past the check.
    s.e.pParam = nullptr;
    EXPECT_EQ(s.run(f.v), -1);
}

// A 1920 x 1080 frame: three levels, coarse masks of a quarter size.
TEST(MaskStage, SegmentationWithoutColourHandles) {
    sst::Frame f(1920, 1080, 120);
    sst::Faces face(95, {{1.5f, 700, 100}});
    Stage s(f.v, &face.rec);
    ASSERT_EQ(s.param.lCurrentPyNum, 3);
    // Neither the frame's size nor that of the coarse masks (1920 >> 2 = 480, 1080 >> 2 = 270), so
    // the stage has to resize it.
    sst::Mask seg(960, 540, 255);  // half the frame's size
    s.e.pmskSkinSeg = seg.get();
    ASSERT_EQ(s.run(f.v), 0);
    EXPECT_EQ(s.param.bSkinSegDone, 1);
    // The de-colour switch survives because segmentation was done; the Bayes test below sees it
    // cleared.
    EXPECT_EQ(s.param.bEnableDeColorBlock, 1);
    ASSERT_NE(s.e.pmskSkin, nullptr);
    EXPECT_EQ(s.e.pmskSkin->width, 480);
    EXPECT_EQ(s.e.pmskSkin->height, 270);
    // The two consistency masks are made for a colour handle, and none is set here.
    EXPECT_EQ(s.e.pmskSegConsistency, nullptr);
    EXPECT_EQ(s.e.pmskBayesConsistency, nullptr);
    // Below four levels there is no texture step, no coarse-texture and no black-head mask.
    EXPECT_EQ(s.e.pmskDetailWeight, nullptr);
    EXPECT_EQ(s.e.pmskSkinQ, nullptr);
    EXPECT_EQ(s.e.pmskBH, nullptr);
    for (VMask* m : {s.e.pmskLSkin, s.e.pmskCF, s.e.pmskColor, s.e.pmskDecolor, s.e.pmskSharpen, s.e.pmskBrighten}) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->width, 480);
        EXPECT_EQ(m->height, 270);
    }
    // Far from the face the resized segmentation mask stays.
    EXPECT_EQ(s.e.pmskSkin->data[5 * s.e.pmskSkin->pitch + 5], 255);
    // The caller's mask is an input and has to come back unchanged.
    EXPECT_EQ(seg.at(5, 5), 255);
}

TEST(MaskStage, WithoutSegmentationTheBayesMaskIsTheBase) {
    sst::Frame f(512, 512, 150);
    sst::Faces face(95, {{1.0f, 56, 0}});
    Stage s(f.v, &face.rec);
    ASSERT_EQ(s.param.lCurrentPyNum, 2);
    s.e.bEnableSkinSeg = 0;
    // Set by hand so that the 0 expected after the run proves that the stage cleared it.
    s.param.bEnableDeColorBlock = 1;
    ASSERT_EQ(s.run(f.v), 0);
    EXPECT_EQ(s.param.bSkinSegDone, 0);
    EXPECT_EQ(s.param.bEnableDeColorBlock, 0);
    ASSERT_NE(s.e.pmskSkin, nullptr);
    EXPECT_EQ(s.e.pmskSkin->width, 256);
    // The Bayes mask of a uniform grey frame is uniform, and so is its reduction.
    const VMask& m = *s.e.pmskSkin;
    // Two distant pixels are compared with each other instead of with a number, so the test does
    // not depend on the level that the Bayes model gives to this grey.
    EXPECT_EQ(m.data[3 * m.pitch + 3], m.data[250 * m.pitch + 250]);
}

TEST(MaskStage, ColourHandleAsksForTheBayesMask) {
    sst::Frame f(512, 512, 150);
    sst::Faces face(95, {{1.0f, 56, 0}});
    sst::Mask seg(512, 512, 255);
    struct Case {
        const char* name;
        bool seg;
        int64_t consistency;
        int32_t modeAfter;
    };
    const Case cases[] = {{"with segmentation", true, 1, 1}, {"without segmentation", false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TORV_Param tp{};
        // The handle starts with mode 0 and its parameters with 1. A mode of 1 after the run must
        // therefore have been taken from the parameters, while without segmentation the handle
        // ends at 0 although the parameters ask for 1.
        tp.i32Mode = 1;
        TORV_Handle h{};
        h.pParam = &tp;
        Stage s(f.v, &face.rec);
        s.param.hSkinColor = &h;
        if (c.seg) s.e.pmskSkinSeg = seg.get();
        ASSERT_EQ(s.run(f.v), 0);
        // Both masks are expected together or not at all: without a segmentation mask there is
        // nothing to compare the Bayes mask with.
        EXPECT_EQ(s.e.pmskBayesConsistency != nullptr, c.consistency != 0);
        EXPECT_EQ(s.e.pmskSegConsistency != nullptr, c.consistency != 0);
        if (c.consistency != 0) {
            // The Bayes mask reduced by 2 for a 512-pixel frame; the segmentation mask at two levels.
            EXPECT_EQ(s.e.pmskBayesConsistency->width, 128);
            EXPECT_EQ(s.e.pmskSegConsistency->width, 256);
        }
        EXPECT_EQ(h.i32Mode, c.modeAfter);
        EXPECT_EQ(tp.i32Mode, 1) << "the caller's parameters are only read";
    }
}

TEST(MaskMulNorm, ProductScaledTo255) {
    // The output starts at 9, a value that none of the checked products gives, so a call that
    // writes nothing would be noticed.
    sst::Mask a(6, 2, 255), b(6, 2, 128), out(6, 2, 9), other(5, 2);
    a.at(1, 0) = 128;
    a.at(2, 0) = 0;
    ASSERT_EQ(a.rc, 0);
    VMaskMulNorm(a.get(), b.get(), out.get());
    EXPECT_EQ(out.at(0, 0), 128);
    EXPECT_EQ(out.at(1, 0), 64);  // 16384 / 255 = 64.25
    EXPECT_EQ(out.at(2, 0), 0);
    // A mask of another width is passed once as an input and once as the output. The output pixel
    // read afterwards must still hold the 128 of the first product.
    VMaskMulNorm(a.get(), other.get(), out.get());
    VMaskMulNorm(a.get(), b.get(), other.get());
    EXPECT_EQ(out.at(0, 0), 128);
}

TEST(MaskStage, PostSegmentationInputAndItsRefinement) {
    sst::Frame f(512, 512, 150);
    sst::Faces face(95, {{1.0f, 56, 0}});
    FaceOutlines none = face.rec;
    // A copy of the record with its count set to 0, so the original can still serve the one-face
    // cases.
    none.faceCount = 0;
    // The two inputs are opposites, all 255 against all 0, so the result shows which of them was
    // read.
    sst::Mask post(512, 512, 255), seg(512, 512, 0);
    struct Case {
        const char* name;
        bool byParam;  // the switch of the parameters, else the HSV engine's request
        const FaceOutlines* o;
        bool skipLogged;
    };
    const Case cases[] = {{"switch, one face", true, &face.rec, false},
                          {"switch, no faces", true, &none, true},
                          {"colour engine request", false, &face.rec, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TORV_Param tp{};
        // The request of the third case, where the parameter switch stays as it was and just the
        // handle is attached.
        tp.i32AreaWeight = 1;
        TORV_Handle h{};
        h.pParam = &tp;
        h.i32Mode = 1;  // no Bayes request from the mode once it is refreshed
        tp.i32Mode = 0;
        Stage s(f.v, c.o);
        // One trigger per case: either the switch of the parameters or the colour handle, never
        // both, so each is shown to select the path alone.
        if (c.byParam) {
            s.param.bUseSkinSegPost = 1;
        } else {
            s.param.hSkinColor = &h;
        }
        s.e.pmskSkinSeg = seg.get();  // not read on this path
        s.e.pmskSkinSegForPost = post.get();
        // Opened before the run, because the message looked for below is written during it.
        zbtest::LogCapture log(6);
        ASSERT_EQ(s.run(f.v), 0);
        EXPECT_EQ(s.param.bSkinSegDone, 1);
        EXPECT_EQ(log.contains("Outlines FacesNum is 0 skip UpdateSkinSegPostMask."), c.skipLogged) << log.all();
        ASSERT_NE(s.e.pmskSkin, nullptr);
        // Taken from the post input (255), not from the zero segmentation mask.
        const VMask& m = *s.e.pmskSkin;
        // Position (128, 128) on the 256-pixel mask is (256, 256) in the frame.
        EXPECT_GT(m.data[128 * m.pitch + 128], 0);
    }
}

TEST(MaskStage, FacesOfDifferentLevelsCutBetweenThem) {
    sst::Frame f(1024, 512, 150);
    // Two equal faces 500 pixels apart horizontally, so their different soften levels should
    // account for the difference between them.
    sst::Faces two(95, {{1.0f, 56, 0}, {1.0f, 556, 0}});
    sst::Mask seg(1024, 512, 255);
    // Index 128 is the x of point 64 of the first face; the second face starts 95 * 2 values
    // later. The halving converts frame coordinates to the mask of a two-level run.
    int32_t noseA[2] = {two.points[128] / 2, two.points[129] / 2};
    int32_t noseB[2] = {two.points[95 * 2 + 128] / 2, two.points[95 * 2 + 129] / 2};
    uint8_t plain[2] = {0, 0};
    // The order matters: the pass with the switch at 0 records the reference values that the
    // second pass is compared with.
    for (int64_t diff : {0, 1}) {
        Stage s(f.v, &two.rec);
        ASSERT_EQ(s.param.lCurrentPyNum, 2);
        s.e.pmskSkinSeg = seg.get();
        s.param.bEnableDiffFace = diff;
        s.param.levelSoften[0] = 0;
        s.param.levelSoften[1] = 80;
        ASSERT_EQ(s.run(f.v), 0);
        const VMask& m = *s.e.pmskSkin;
        if (diff == 0) {
            plain[0] = m.data[noseA[1] * m.pitch + noseA[0]];
            plain[1] = m.data[noseB[1] * m.pitch + noseB[0]];
            // Makes sure that there is skin to lose; otherwise the limit of 20 in the second pass
            // could be met without any cut.
            EXPECT_GT(plain[0], 100);
            continue;
        }
        EXPECT_LT(m.data[noseA[1] * m.pitch + noseA[0]], 20);       // level 0 loses its skin
        EXPECT_EQ(m.data[noseB[1] * m.pitch + noseB[0]], plain[1]);  // the highest level keeps it
    }
}

TEST(MaskStage, TwoFacesSwitchTheTextureStepOff) {
    sst::Frame f(1024, 1024, 150);
    sst::Faces one(95, {{1.0f, 56, 0}});
    sst::Faces two(95, {{1.0f, 56, 0}, {1.0f, 556, 400}});
    // For a 1024-pixel frame with three levels this already is the coarse size, 1024 >> 2 = 256.
    sst::Mask seg(256, 256, 255);
    for (const FaceOutlines* o : {&one.rec, &two.rec}) {
        Stage s(f.v, o);
        s.e.pmskSkinSeg = seg.get();
        s.param.bEnableAddTexture = 1;  // three levels here: set by hand
        ASSERT_EQ(s.run(f.v), 0);
        // Both runs start with the switch at 1, so the 0 for two faces is the stage's own change
        // to the parameters.
        EXPECT_EQ(s.param.bEnableAddTexture, o->faceCount == 1 ? 1 : 0) << o->faceCount;
    }
}

// On a pool, and on a pool whose ring is full (it takes no job, so the stage runs the tasks
// itself): the masks of the inline run.
TEST(MaskStage, RunsOnATaskPool) {
    sst::Frame f(512, 512, 150);
    sst::Faces face(95, {{1.0f, 56, 0}});
    sst::Mask seg(512, 512, 255);
    // The reference run has no pool attached; the pooled runs below use the same frame, outlines
    // and segmentation mask.
    Stage inline_(f.v, &face.rec);
    inline_.e.pmskSkinSeg = seg.get();
    ASSERT_EQ(inline_.run(f.v), 0);
    const struct {
        const char* name;
        int32_t threads, ringLog2;
        bool fill;
    } pools[] = {{"three workers", 3, 2, false}, {"full ring", 0, 1, true}};
    for (const auto& pc : pools) {
        SCOPED_TRACE(pc.name);
        // The second pool has no workers, so nothing in the background empties its ring once it
        // has been filled.
        VTaskPool* pool = VTaskPoolCreate(pc.threads, pc.ringLog2);
        ASSERT_NE(pool, nullptr);
        auto idle = [](void*, uint32_t, uint32_t) { return 0; };
        // Submits idle jobs until the pool refuses one, which is the state the stage has to cope
        // with. The limit of 64 keeps the loop finite should no refusal come, and with fill false
        // the body is not entered at all.
        for (int i = 0; pc.fill && i < 64 && VTaskPoolRun(pool, idle, nullptr, 1) != kVTaskPoolNoJob; ++i) {
        }
        Stage pooled(f.v, &face.rec);
        pooled.e.pmskSkinSeg = seg.get();
        pooled.e.pTaskPool = pool;
        ASSERT_EQ(pooled.run(f.v), 0);
        // Waits for the pool to finish before it is destroyed. The masks compared afterwards are
        // in the records of the Stage, so they outlive the pool.
        VTaskPoolWait(pool, -1);
        VTaskPoolDestroy(pool);
        for (int i : {0, 1, 3, 5, 6, 10, 11, 12}) {
            sst::Mask a, b;
            // The headers are borrowed from the two records just to use pixels().
            a.m = inline_.rec.masks[i];
            b.m = pooled.rec.masks[i];
            EXPECT_EQ(a.pixels(), b.pixels()) << "slot " << i;
            // Ends the borrowing before a and b are destroyed, so that the buffers remain the
            // property of the Stage records.
            a.m = b.m = VMask{nullptr, 0, 0, 0};
        }
    }
}

// The sample portrait enlarged to 2048 x 2048 with four levels: coarse masks of 256 x 256.
class PortraitStage : public ::testing::Test {
protected:
    // The stage runs once for the whole suite and the tests share its masks, so they must treat
    // them as read-only. If the portrait could not be loaded, the pointers stay null and result_
    // stays at -100.
    static void SetUpTestSuite() {
        const zbtest::PortraitFixture& p = zbtest::PortraitFixture::get();
        if (!p.ok()) return;
        // release() passes ownership to the suite. The record has to live as long as stage_, whose
        // engine keeps a pointer to it.
        outlines_ = p.outlines(4).release();
        seg_ = new std::vector<uint8_t>(p.segInput(2048, 2048));
        // This header owns nothing: it points into the bytes of seg_, and the engine in turn
        // points at the header. The vector must not be resized or freed while the stage is in use.
        segMask_ = VMask{seg_->data(), 2048, 2048, 2048};
        stage_ = new Stage(p.nv21x4.img, &outlines_->rec);
        stage_->e.pmskSkinSeg = &segMask_;
        stage_->e.pmskSkinSegForPost = &segMask_;
        result_ = stage_->run(p.nv21x4.img);
    }
    static void TearDownTestSuite() {
        // The stage goes first because its engine refers to the other two. Deleting null pointers
        // after a failed setup does nothing.
        delete stage_;
        delete seg_;
        delete outlines_;
    }
    // A fatal failure here makes GoogleTest skip the test body, so the bodies may dereference
    // stage_ without checking it.
    void SetUp() override {
        const zbtest::PortraitFixture& p = zbtest::PortraitFixture::get();
        ASSERT_TRUE(p.ok()) << p.error();
        ASSERT_EQ(result_, 0);
    }
    static std::vector<int32_t> at256(const zbtest::Region& r) { return zbtest::PortraitFixture::regionPixels(r, 256, 256); }

    static zbtest::PortraitOutlines* outlines_;
    static std::vector<uint8_t>* seg_;
    static VMask segMask_;
    static Stage* stage_;
    static int result_;
};
zbtest::PortraitOutlines* PortraitStage::outlines_ = nullptr;
std::vector<uint8_t>* PortraitStage::seg_ = nullptr;
VMask PortraitStage::segMask_{};
Stage* PortraitStage::stage_ = nullptr;
// Differs from the success value 0, so a run that never took place cannot pass for a good one.
int PortraitStage::result_ = -100;

TEST_F(PortraitStage, SkinMaskOnCheeksNotOnFeaturesNorBackground) {
    const zbtest::PortraitFixture& p = zbtest::PortraitFixture::get();
    const VMask& skin = *stage_->e.pmskSkin;
    ASSERT_EQ(skin.width, 256);
    double cheeks = 0;
    for (const auto& c : p.regions.cheeks) {
        const double m = sst::meanOver(skin, at256(c));
        EXPECT_GE(m, 200.0) << c.name;
        // Sums up to the plain mean of the region means: a large cheek region counts no more than
        // a small one.
        cheeks += m / static_cast<double>(p.regions.cheeks.size());
    }
    std::vector<const zbtest::Region*> features;
    for (const auto& r : p.regions.eyes) features.push_back(&r);
    for (const auto& r : p.regions.brows) features.push_back(&r);
    features.push_back(&p.regions.lips);
    for (const zbtest::Region* r : features) {
        // The limit is relative to the cheeks: with a cheek mean of 240, eyes, brows and lips may
        // reach 160 at most.
        EXPECT_LE(sst::meanOver(skin, at256(*r)), cheeks * 2.0 / 3.0) << r->name;
    }
    // Background of the caller's mask, 8 portrait pixels away from any skin: 0.
    int64_t checked = 0;
    for (int32_t y = 0; y < 256; ++y) {
        for (int32_t x = 0; x < 256; ++x) {
            bool background = true;
            for (int32_t dy = -8; dy <= 8 && background; ++dy) {
                for (int32_t dx = -8; dx <= 8 && background; ++dx) {
                    // Mask pixel (x, y) lies at (2x, 2y) in the 512-pixel portrait. Positions over
                    // the border are clamped, so at x = 0 the offsets -8..0 all read column 0.
                    const int32_t sx = std::clamp(2 * x + dx, 0, 511), sy = std::clamp(2 * y + dy, 0, 511);
                    // 255 marks background in this mask. One other value in the 17 x 17 window
                    // ends both loops, and the pixel is not checked.
                    background = p.skinMask.pixels[sy * 512 + sx] == 255;
                }
            }
            if (!background) continue;
            ++checked;
            ASSERT_EQ(skin.data[y * skin.pitch + x], 0) << x << "," << y;
        }
    }
    // Without this count the test would also pass if no pixel had qualified as background.
    EXPECT_GT(checked, 10000);
}

TEST_F(PortraitStage, HairRemovalLowersTheDecolourMaskOnHairOnly) {
    const zbtest::PortraitFixture& p = zbtest::PortraitFixture::get();
    // The de-colour mask again, without the hair removal.
    sst::Mask before(256, 256);
    // Runs on the engine as the suite's stage run left it, so the only intended difference from
    // pmskDecolor is the hair step.
    _VGetSkinDecolorMsk(&stage_->e, &p.nv21x4.img, before.get(), before.get());
    const VMask& after = *stage_->e.pmskDecolor;
    for (const auto& c : p.regions.cheeks) {
        const auto idx = at256(c);
        // Hair removal has to leave the cheeks alone: their mean may differ by 2 levels in either
        // direction.
        EXPECT_NEAR(sst::meanOver(after, idx), sst::meanOver(before.m, idx), 2.0) << c.name;
    }
    // The face region is enlarged to the 512 x 512 work size here, so only the strongest strands cut.
    const auto hair = at256(p.regions.hair);
    // The hair must start well above 0, or there would be no room for the drop that is asked for
    // next.
    EXPECT_GT(sst::meanOver(before.m, hair), 100.0);
    EXPECT_LT(sst::meanOver(after, hair), sst::meanOver(before.m, hair) - 2.0);
}

TEST_F(PortraitStage, EdgeProtectLowOnEyelidsAndHairlineHighOnCheeks) {
    const zbtest::PortraitFixture& p = zbtest::PortraitFixture::get();
    // The first plane of an NV21 image is its luma, so this header reads the frame in place with
    // the frame's own stride.
    VMask luma{p.nv21x4.img.data[0], p.nv21x4.img.stride[0], 2048, 2048};
    // Starts empty: the call allocates the result, and the test releases it at the end.
    VMask edge{nullptr, 0, 0, 0};
    ASSERT_EQ(VCreateEdgeProtect_U8(nullptr, &luma, nullptr, &edge), 0);
    auto mean = [&](const zbtest::Region& r) {
        // Regions are mapped to the full 2048 x 2048 here and not to 256, because this mask has
        // the size of the luma.
        return sst::meanOver(edge, zbtest::PortraitFixture::regionPixels(r, 2048, 2048));
    };
    for (const auto& c : p.regions.cheeks) EXPECT_GE(mean(c), 180.0) << c.name;
    for (const auto& e : p.regions.eyes) EXPECT_LE(mean(e), 40.0) << e.name;
    EXPECT_LE(mean(p.regions.hair), 60.0);
    VMaskFree(nullptr, &edge);
}

}  // namespace
