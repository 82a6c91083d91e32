// The per-frame driver of the algorithm object on the host's OpenCL: admission of the faces,
// focus and distance, frame preparation and mask refinement, effect ratios, the frame steps,
// release and the parameter overlay.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo_rig.h"
#include "config_writer.h"
#include "face_fixture.h"
#include "heap_exhaustion.h"
#include "recording_binder.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "mox/mox.h"
#include "runtime/bilta_utils.h"
#include "runtime/kel_image_ops.h"
#include "runtime/opencl_symbols.h"
#include "queue_spy.h"
#include "require_opencl.h"
#include "test_support.h"

namespace {

// ZB_TEST_DATA_DIR must expand to a string literal, because it is joined to the path by literal
// concatenation.
const std::string kConfigDir = ZB_TEST_DATA_DIR "/config";

// The id of a slot without a net. The tests give it to conditions and faces, and
// applyFaceConfigParams also leaves it (-1) in place of an unknown body net.
constexpr int32_t kNoNet = -1;
// Has two uses: setFaceNets() takes it as a request and swaps it for 11 or 13, while the tests
// that write it straight into a FaceItem mean net id 9 itself.
constexpr int32_t kHDNet = 9;

// Reaches the frame members that the stages share.
class FrameAlgo : public BiltaAlgo {
public:
    using BiltaAlgo::BiltaAlgo;
    using BiltaAlgo::applyQualityRatios;
    using BiltaAlgo::mFocusPoint;
    using BiltaAlgo::mGainmapValid;
    using BiltaAlgo::mSrcImage;
    using BiltaAlgo::mWorkCopyPending;
    using BiltaAlgo::mWorkImage;
    using BiltaAlgo::mDstImage;
    using BiltaAlgo::mFocusValid;
    // Keeps the raw pointer without owning it, so the binder has to be alive for every process
    // call made while it is set. Passing nullptr drops the test binder, and the next frame runs
    // without one.
    void useBinder(StepBinder* binder) { mStepBinder = binder; }
};

// The HD net of withHDNets() that takes the face net's input size (kHDNet as given), or hd.
int32_t hdNetOf(int32_t hd, int32_t faceNid) {
    // Other ids pass through unchanged. That is how -1 and the unknown 42 reach the conditions in
    // the admission cases.
    if (hd != kHDNet) return hd;
    // Face net 1 gets HD net 11 and every other face net gets 13, so a condition never pairs a
    // face net with an HD net of the other size.
    return faceNid == 1 ? 11 : 13;
}

// Every face condition of every effect with the given net ids (kHDNet: an HD net of each face
// net's size); the run conditions off.
void setFaceNets(BiltaConfig& cfg, int32_t hd, int32_t hair) {
    // Covers all effects, not only effect 0. The Rig constructor calls this before a test's own
    // edit, so an edit can switch single conditions back on; calling it again from an edit
    // switches the run conditions off once more.
    for (EffectConfig& e : cfg.effectConfigs) {
        for (FaceTypeConfig& t : e.faceTypeConfigs) {
            for (FaceCond& c : t.faceConds) {
                c.faceHDNetId = hdNetOf(hd, c.faceNetId);
                c.hairNetId = hair;
                c.SRNetId = kNoNet;
                // Additional conditions carry a face net of their own, so their HD id is derived
                // from that one and not from the enclosing condition.
                for (AddCond& a : c.addConds) a.faceHDNetId = hdNetOf(hd, a.faceNetId);
            }
        }
        // With these off, a face is not dropped for its sharpness, quality or moire unless a test
        // asks for it.
        for (FaceConfig& f : e.faceConfigs) {
            f.runUse = 0;
            f.iqaUse = 0;
            f.rixUse = 0;
        }
        // The focus distance check is off by default; the case "far from the focus" turns it on
        // again for effect 0.
        e.depthConfig.use = 0;
    }
}

// One synthetic face over a 640 x 480 NV12 portrait, processed by an algorithm object on the
// bundled skin configuration.
struct Rig {
    // Holds the c.xml that the constructor writes and parses.
    zbtest::TempDir dir;
    // The algorithm object gets a pointer to this record, so a test can change rig.cfg after
    // construction and the next call sees the change.
    BiltaConfig cfg;
    zbtest::FaceFixture fx;
    std::vector<int32_t> points;
    std::vector<float> confs{0.9f};
    // Points into points and confs, and is itself pointed to by initParam(); all three have to
    // live as long as the algorithm object may read the face.
    BiltaFaceInfo info{};
    std::unique_ptr<zbtest::TestImage> dst;
    // Declared last and so destroyed first, while the configuration, face record and images it was
    // given still exist.
    std::unique_ptr<FrameAlgo> algo;

    // Both hooks run before create and init. The first sees the parsed configuration with the
    // gates already off, so what it sets is final; the second sees the complete face record, so it
    // can spoil a single field.
    explicit Rig(std::function<void(BiltaConfig&)> edit = nullptr, std::function<void(BiltaFaceInfo&)> face = nullptr) {
        // Parses a copy of the bundled skin configuration with the HD nets added. EXPECT is used
        // here because the fatal ASSERT macros return from the function and cannot be used in a
        // constructor; a failure is reported, but construction goes on.
        EXPECT_EQ(parseConfig(zbtest::writeConfig(dir.path(), "c.xml", kConfigDir + "/bilta_skin.xml",
                                                  {zbtest::withHDNets()}).c_str(),
                              &cfg),
                  0);
        // The base switches for quality, moire and softening are separate from the per-class ones
        // in setFaceNets(). A test of the quality or moire drop has to set both levels.
        cfg.baseConfig.iqaConfig.use = 0;
        cfg.baseConfig.rixConfig.use = 0;
        cfg.baseConfig.skinSoftenConfig.use = 0;
        setFaceNets(cfg, kHDNet, kNoNet);
        if (edit) edit(cfg);
        // Flattens the fixture's points to x, y pairs. The address of the vector's data is taken
        // only after this loop, since push_back may move the buffer.
        for (int i = 0; i < zbtest::kFixturePointNum; ++i) {
            points.push_back(fx.face.points[i][0]);
            points.push_back(fx.face.points[i][1]);
        }
        info.faceID = 7;
        // Copies as many bytes as faceRect has, so the fixture's landmark box must be at least
        // that large.
        std::memcpy(info.faceRect, fx.face.landmarkBox, sizeof(info.faceRect));
        info.keyPoints = points.data();
        info.keyPointNum = zbtest::kFixturePointNum;
        info.keyPointConfs = confs.data();
        // One confidence value stands for the whole face. Setting this count to 0 makes
        // initFaceItem fail.
        info.keyPointConfsNum = 1;
        // A single part that covers all the fixture's points.
        info.keyPartNum = 1;
        info.keyPartType[0] = 1;
        info.keyPartPointNum[0] = zbtest::kFixturePointNum;
        if (face) face(info);
        // Same size as the source. In the skin modes this is what leaves the source copy to the
        // graph instead of prevProcess.
        dst = zbtest::makeTestImage(fx.frameW, fx.frameH, kVIFormatNV12, 0, 17);
        algo.reset(new FrameAlgo(&cfg, nullptr));
        BiltaCreateParam cp{};
        EXPECT_EQ(algo->create(cp), 0);
        // After a successful init the object holds one face item, which the tests reach through
        // faceItems() before they run any frame.
        EXPECT_EQ(algo->init(initParam()), 0);
    }
    // Undoes the constructor in reverse order: deinit answers init, destroy answers create.
    ~Rig() {
        algo->deinit();
        algo->destroy();
    }
    // The result points to this rig's face record and is valid only while the rig lives.
    BiltaInitParam initParam() {
        BiltaInitParam p{};
        p.width = fx.frameW;
        p.height = fx.frameH;
        p.isoValue = 100;
        p.uiZoom = 1.f;
        p.faceNum = 1;
        p.pFaceInfos = &info;
        return p;
    }
    // Each call builds a new parameter record, so a test may edit its own without touching the
    // next one. The pixel buffers behind it are shared: what one frame writes, the next one finds.
    BiltaProcParam frame() const {
        return fx.frameParam(dst->img);
    }
};

// A GrayU16 depth map of 64 x 48 over samples, for a frame of 640 x 480.
VImage depthImage(std::vector<uint16_t>& samples) {
    // The map is ten times smaller than the frame on both axes, so frame point (333, 245) falls on
    // sample (33, 24).
    VImage depth{};
    depth.format = kVIFormatGrayU16;
    depth.width = 64;
    depth.height = 48;
    // Only borrows the samples. The vector must hold 64 * 48 values, outlive the image and not be
    // resized while it is in use.
    depth.data[0] = reinterpret_cast<uint8_t*>(samples.data());
    // In bytes: 64 samples of two bytes each.
    depth.stride[0] = 128;
    return depth;
}

// Returns the record inside cfg, not a copy, so a write through the pointer is seen by the
// algorithm object. Empty slots are skipped; an id that no record has gives nullptr.
ModelConfig* modelOf(BiltaConfig& cfg, int32_t nid) {
    for (int i = 0; i < cfg.modelConfigNum; ++i) {
        if (cfg.modelConfigs[i] && cfg.modelConfigs[i]->nid == nid) return cfg.modelConfigs[i];
    }
    return nullptr;
}

// Each row spoils one condition and expects one log line and the number of faces left. The first
// row changes nothing and keeps its face, which shows that the drops of the other rows come from
// their own change.
TEST(FrameAdmission, EachDropHasItsLog) {
    REQUIRE_OPENCL();
    // The config and face hooks act before init, the frame hook after init and just before
    // process. An empty hook means no change.
    struct Case {
        const char* what;
        std::function<void(BiltaConfig&)> config;
        std::function<void(BiltaFaceInfo&)> face;
        std::function<void(Rig&, BiltaProcParam&)> frame;
        std::string log;
        size_t left;
    };
    // Only the 8 x 8 corner has raw depth 1, the rest is 0. The focus point (30, 30) falls on
    // sample (3, 3) inside that corner, while the face lies on zero samples.
    std::vector<uint16_t> farDepth(64 * 48, 0);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) farDepth[y * 64 + x] = 1;
    }
    // The configuration of a later rig keeps this image's address, so the image and its samples
    // are declared outside the loop over the cases.
    VImage depth = depthImage(farDepth);
    const Case cases[] = {
        {"admitted", nullptr, nullptr, nullptr, "face[0] distance factor 1.00", 1},
        {"init failed", nullptr, [](BiltaFaceInfo& f) { f.keyPointConfsNum = 0; }, nullptr,
         "skip face[0], faceItem is invalid (initFaceItem failed)", 0},
        {"far from the focus",
         [&](BiltaConfig& c) {
             // With fb 400 and raw depth 1 the expected focus distance is 40000.00. Against a face
             // distance of 0.00 the gap is far too large, so the face goes.
             c.effectConfigs[0].depthConfig.use = 1;
             c.extraParam.depthInfo.fb = 400.f;
             c.extraParam.depthInfo.focusPoint[0] = 30;
             c.extraParam.depthInfo.focusPoint[1] = 30;
             c.extraParam.depthInfo.depth = &depth;
         },
         nullptr, nullptr, "bypass face[0] since distance not valid! focusDistance 40000.00 faceDistance 0.00", 0},
        {"scored below every class",
         nullptr,
         [](BiltaFaceInfo& f) {
             // Static because the face record keeps the address and init reads it after this
             // lambda has returned. The score of 0.3 makes selectNetModel answer 8.
             static const float low = 0.3f;
             f.keyPointConfs = &low;
         },
         nullptr, "skip face[0], selectNetModel  failed! ret 8", 0},
        {"moire",
         [](BiltaConfig& c) {
             // The base switch and the class switch are both needed. The frame hook then marks the
             // face item as moire directly, so no detection has to find anything in the synthetic
             // picture.
             c.baseConfig.rixConfig.use = 1;
             for (FaceConfig& f : c.effectConfigs[0].faceConfigs) f.rixUse = 1;
         },
         nullptr, [](Rig& r, BiltaProcParam&) { r.algo->faceItemsForFrame()[0].moire = 1; },
         "bypass face[0] since moire", 0},
        {"not sharp",
         [](BiltaConfig& c) {
             // Asks for a sharpness that the synthetic face does not reach.
             for (FaceConfig& f : c.effectConfigs[0].faceConfigs) {
                 f.runUse = 1;
                 f.MinLaplacian = 1e9f;
             }
         },
         nullptr, nullptr, "bypass face[0] since laplacian value not valid!", 0},
        {"quality",
         [](BiltaConfig& c) {
             // The face scores 2.0, which is below the first bound of 5, so it takes the first
             // segment's values as they are: ratio 0.5 and skin ratio 0. The skin ratio of 0 drops
             // it.
             c.baseConfig.iqaConfig.use = 1;
             for (FaceConfig& f : c.effectConfigs[0].faceConfigs) {
                 f.iqaUse = 1;
                 f.segNum = 1;
                 f.segments[0] = {5.f, 0.5f, 0.f};
             }
         },
         nullptr, nullptr, "bypass face[0] since iqaScore value not valid! iqaScore 2.000000", 0},
        {"skin mode without HD net", [](BiltaConfig& c) { setFaceNets(c, kNoNet, kNoNet); }, nullptr, nullptr,
         "skip face[0], unknown faceHDNetId -1", 0},
        {"unknown hair net", [](BiltaConfig& c) { setFaceNets(c, kHDNet, 42); }, nullptr, nullptr,
         "skip face[0], unknown hairNetId 42", 0},
        {"HD mode, unknown HD net",
         [](BiltaConfig& c) {
             // The id 42 is not kHDNet, so hdNetOf() leaves it alone and HD mode meets an id that
             // no model has.
             c.baseConfig.algoMode = 2;
             setFaceNets(c, 42, kNoNet);
         },
         nullptr, nullptr, "skip face[0], HD mode invalid faceHDNetId 42", 0},
        {"no portrait label", nullptr, nullptr,
         [](Rig& r, BiltaProcParam& p) {
             // Fills the whole portrait mask with 255, so that no pixel carries a person's label.
             std::memset(r.fx.portMask->bytes.data(), 255, r.fx.portMask->bytes.size());
             p.segMasks[0] = r.fx.portMask->img;
         },
         "bypass face[0] because portMask are not valid", 0},
    };
    for (const Case& c : cases) {
        Rig rig(c.config, c.face);
        BiltaProcParam p = rig.frame();
        // Calling an empty std::function throws, so rows without a frame hook are skipped.
        if (c.frame) c.frame(rig, p);
        // The capture starts after the rig is built. The line for the failed initFaceItem
        // therefore comes from process: an invalid item survives init and is sorted out by the
        // frame.
        zbtest::LogCapture log(5);
        // Dropping a face is no failure of the frame; process answers 0 even with no face left.
        EXPECT_EQ(rig.algo->process(p), 0) << c.what << "\n" << log.all();
        EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.all();
        EXPECT_EQ(rig.algo->faceItems().size(), c.left) << c.what;
    }
}

// Runs a first frame only to learn the face's class and net, then marks that net's margins as
// undecided and lets a second frame fill them in.
TEST(FrameAdmission, FaceNetMarginsAreSetOnceByTheFirstFace) {
    REQUIRE_OPENCL();
    struct Case {
        int32_t algoMode;
        int32_t padding;
    };
    for (const Case& c : {Case{0, 36}, Case{7, 0}}) {
        // The lambda captures the loop's case by reference, which is fine because the Rig
        // constructor runs it at once.
        Rig rig([&](BiltaConfig& cfg) { cfg.baseConfig.algoMode = c.algoMode; });
        ASSERT_EQ(rig.algo->faceItems().size(), 1u);
        BiltaProcParam p = rig.frame();
        // The class decides: 36 only for classes 1 to 3 in mode 0.
        ASSERT_EQ(rig.algo->process(p), 0);
        // Admission may drop the face, and indexing an empty vector is undefined, so the count is
        // asserted before the item is read.
        ASSERT_EQ(rig.algo->faceItems().size(), 1u) << c.algoMode;
        const int32_t faceType = rig.algo->faceItems()[0].faceType;
        // Points into rig.cfg, so the values written here are the ones the next frame reads and
        // replaces.
        ModelConfig* model = modelOf(rig.cfg, rig.algo->faceItems()[0].faceNetId);
        ASSERT_NE(model, nullptr);
        // The bundled records carry 0; a record with -1 is decided by this frame.
        model->inRPadding = -1;
        model->outRPadding = -1;
        ASSERT_EQ(rig.algo->process(p), 0);
        // In mode 0 a face of class 2 expects 36 and one of class 0 expects 0; in mode 7 the class
        // makes no difference and 0 is expected.
        const int32_t want = faceType >= 1 ? c.padding : 0;
        EXPECT_EQ(model->inRPadding, want) << c.algoMode;
        EXPECT_EQ(model->outRPadding, want) << c.algoMode;
    }
}

// Two refused modes. For 9 the log shows how far the frame got before the refusal; for -1 the
// destination must not have changed by a single byte.
TEST(FrameAdmission, UnsupportedModesAnswerSix) {
    REQUIRE_OPENCL();
    {
        Rig rig([](BiltaConfig& c) { c.baseConfig.algoMode = 9; });
        zbtest::LogCapture log(5);
        BiltaProcParam p = rig.frame();
        EXPECT_EQ(rig.algo->process(p), BILTA_ERR_STATE);
        EXPECT_TRUE(log.contains("unsupported algoMode 9")) << log.all();
        // Admission and the ratios ran before the refusal.
        EXPECT_TRUE(log.contains("face[0] distance factor 1.00")) << log.all();
        EXPECT_TRUE(log.contains("hdFusionRatios")) << log.all();
    }
    {
        Rig rig([](BiltaConfig& c) { c.baseConfig.algoMode = -1; });
        // A copy of the bytes, since the rig's own buffer is the one a frame would write to.
        const std::vector<uint8_t> before = rig.dst->bytes;
        BiltaProcParam p = rig.frame();
        EXPECT_EQ(rig.algo->process(p), BILTA_ERR_STATE);
        EXPECT_EQ(rig.dst->bytes, before);
    }
}

// Needs no OpenCL: the object is neither created nor initialised, and applyQualityRatios is given
// the face and the class record as arguments.
TEST(FrameAdmission, QualityRatiosFollowTheSegments) {
    BiltaConfig cfg;
    FrameAlgo algo(&cfg, nullptr);
    FaceConfig fc{};
    // A segment is an upper score bound, the ratio and the skin ratio. The two skin ratios are
    // only 0.0005 apart, so that the rule for nearly equal values applies.
    fc.segNum = 2;
    fc.segments[0] = {0.3f, 0.2f, 0.5f};
    fc.segments[1] = {0.7f, 0.6f, 0.5005f};
    struct Case {
        float score;
        float ratio, ratioSkin;
    };
    // Score 0.5 lies halfway from 0.3 to 0.7, so the ratio is 0.2 + 0.5 * (0.6 - 0.2) = 0.4.
    // Interpolating the skin ratio the same way would give 0.50025; since its ends are nearly
    // equal, the segment's own 0.5005 is taken.
    const Case cases[] = {
        {0.5f, 0.4f, 0.5005f},  // between the segments; the skin ratios differ by less than 0.001
        {0.1f, 0.2f, 0.5f},     // first segment
        {0.3f, 0.2f, 0.5005f},  // equal to the first bound: the second segment, at its start
        {0.9f, 1.f, 1.f},       // beyond every segment
    };
    for (const Case& c : cases) {
        FaceItem face{};
        face.iqaScore = c.score;
        // Both ratios start at 1, which is also what a score beyond the last bound has to end
        // with.
        face.iqaRatio = 1.f;
        face.iqaRatioSkin = 1.f;
        algo.applyQualityRatios(face, fc);
        EXPECT_NEAR(face.iqaRatio, c.ratio, 1e-6) << c.score;
        EXPECT_FLOAT_EQ(face.iqaRatioSkin, c.ratioSkin) << c.score;
    }
}

// The drop compares the skin ratio as a double with 0.001, and a dropped face gets no
// quality-ratio log.
TEST(FrameAdmission, QualityDropAtItsTolerance) {
    REQUIRE_OPENCL();
    struct Case {
        const char* what;
        float ratioSkin;
        bool kept;
    };
    const Case cases[] = {
        {"zero", 0.f, false},
        {"below the tolerance", 0.0009f, false},
        {"0.001 in float lies above the double 0.001", 0.001f, true},
        {"above", 0.5f, true},
    };
    for (const Case& c : cases) {
        Rig rig([&](BiltaConfig& cfg) {
            cfg.baseConfig.iqaConfig.use = 1;
            for (FaceConfig& f : cfg.effectConfigs[0].faceConfigs) {
                f.iqaUse = 1;
                f.segNum = 1;
                // The score of 2.0 lies below the bound of 5, so the first segment applies without
                // interpolation and the skin ratio reaches the comparison exactly as the case
                // gives it. The float 0.001 is about 0.00100000005 as a double, just over the
                // limit, and the face stays.
                f.segments[0] = {5.f, 0.5f, c.ratioSkin};
            }
        });
        BiltaProcParam p = rig.frame();
        zbtest::LogCapture log(5);
        EXPECT_EQ(rig.algo->process(p), 0) << c.what;
        EXPECT_EQ(rig.algo->faceItems().size(), c.kept ? 1u : 0u) << c.what << "\n" << log.all();
        // Exactly one of the two log lines may appear: the bypass line for a dropped face, the
        // section line for a kept one.
        EXPECT_EQ(log.contains("bypass face[0] since iqaScore value not valid!"), !c.kept) << c.what;
        EXPECT_EQ(log.contains("face[0] iqaScore 2.000000 in section"), c.kept) << c.what << "\n" << log.all();
    }
}

// Starts each case from a depth record that is usable in every field and breaks one thing. The
// last case breaks nothing and so proves the starting record.
TEST(FrameFocus, DepthChecks) {
    REQUIRE_OPENCL();
    std::vector<uint16_t> depthBytes(64 * 48, 100);
    struct Case {
        const char* what;
        std::function<void(BiltaDepthInfo&, VImage&)> edit;
        int ret;
        std::string log;
    };
    // Rows of 64 two-byte samples need a stride of 128, so 64 is refused. For the huge widths, 2 *
    // 0x80000005 is 0x10000000A and keeps only 10 in 32 bits, and 2 * 0xFFFFFFFF keeps 0xFFFFFFFE,
    // which is -2 as a signed value. Either would pass a 32-bit comparison with the stride.
    const Case cases[] = {
        {"type 1", [](BiltaDepthInfo& d, VImage&) { d.type = 1; }, 3, "Unsupport depth type 1"},
        {"no depth", [](BiltaDepthInfo& d, VImage&) { d.depth = nullptr; }, 3, "depth is nullptr"},
        {"4 x 4", [](BiltaDepthInfo&, VImage& v) { v.width = v.height = 4; }, 3, "depth is invalid"},
        {"rows of one byte per sample", [](BiltaDepthInfo&, VImage& v) { v.stride[0] = 64; }, 3, "depth is invalid"},
        {"no plane", [](BiltaDepthInfo&, VImage& v) { v.data[0] = nullptr; }, 3, "depth is invalid"},
        // Widths past 2^31: as 32-bit rows of two bytes a sample they wrap below the stride.
        {"width 2^31 + 5", [](BiltaDepthInfo&, VImage& v) { v.width = 0x80000005u; }, 3, "depth is invalid"},
        {"width 2^32 - 1", [](BiltaDepthInfo&, VImage& v) { v.width = 0xFFFFFFFFu; }, 3, "depth is invalid"},
        {"neither point nor rectangle",
         [](BiltaDepthInfo& d, VImage&) {
             // One zero coordinate is enough to make the point invalid, although y is still 30.
             // With its right edge on its left edge the rectangle is empty too, and nothing is
             // left to focus on.
             d.focusPoint[0] = 0;
             d.focusRect[2] = d.focusRect[0];
         },
         3, "focusPoint and focusRect is invalid, focusPoint[0, 30]"},
        {"gray depth", [](BiltaDepthInfo&, VImage& v) { v.format = kVIFormatGray; }, 3, "Unsupport depth format 9"},
        {"usable", nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        Rig rig;
        VImage depth = depthImage(depthBytes);
        BiltaDepthInfo& d = rig.cfg.extraParam.depthInfo;
        // Clears the whole record first, so that nothing from the parsed configuration takes part.
        d = BiltaDepthInfo{};
        d.fb = 1.f;
        d.focusPoint[0] = 30;
        d.focusPoint[1] = 30;
        d.focusRect[0] = 10;
        d.focusRect[1] = 10;
        d.focusRect[2] = 100;
        d.focusRect[3] = 100;
        d.depth = &depth;
        if (c.edit) c.edit(d, depth);
        zbtest::LogCapture log(5);
        VImage dist{};
        // Starts at -1 so that a point the method writes can be told from an untouched one.
        int32_t point[2] = {-1, -1};
        EXPECT_EQ(rig.algo->processFocusInfo(rig.frame(), dist, point), c.ret) << c.what;
        EXPECT_TRUE(log.contains(c.log)) << c.what << "\n" << log.all();
        // The usable record has both a point and a rectangle. The point wins: it comes back
        // unchanged, and no face is named as the focus.
        if (c.ret == 0) {
            EXPECT_EQ(point[0], 30);
            EXPECT_EQ(point[1], 30);
            EXPECT_EQ(rig.algo->focusFaceIdx(), -1);
        } else {
            // A refused depth must not leave a distance image behind.
            EXPECT_EQ(dist.data[0], nullptr) << c.what;
        }
        // Runs for the refused cases as well, where dist still has no plane.
        deleteImg(rig.algo->memAllocator(), &dist);
    }
}

// With no focus point given, the rectangle decides. If it covers the face's cheek points, the
// nearer cheek becomes the focus and the face is named; otherwise the point comes from the nearest
// samples inside the rectangle.
TEST(FrameFocus, RectangleFindsTheFaceOrTheNearSamples) {
    REQUIRE_OPENCL();
    Rig rig;
    // Raw depth 1 + 10 x column + row: distances fall to the right, then downwards.
    std::vector<uint16_t> depthBytes(64 * 48);
    for (int y = 0; y < 48; ++y) {
        // The largest value is 1 + 630 + 47 = 678, well within 16 bits.
        for (int x = 0; x < 64; ++x) depthBytes[y * 64 + x] = static_cast<uint16_t>(1 + 10 * x + y);
    }
    VImage depth = depthImage(depthBytes);
    BiltaDepthInfo& d = rig.cfg.extraParam.depthInfo;
    d.fb = 1000.f;
    d.depth = &depth;
    // Refers into the algorithm's own list, so it holds only as long as no call adds or removes
    // faces.
    const FaceItem& face = rig.algo->faceItems()[0];
    const int32_t* p96 = face.points[96];
    const int32_t* p99 = face.points[99];
    // Gives the raw depth under a frame point with the formula of the loop above. Point (333, 245)
    // reads column 33, row 24: 1 + 330 + 24 = 355.
    auto raw = [](const int32_t* p) { return 1 + 10 * (p[0] / 10) + p[1] / 10; };
    // The nearer cheek (larger raw depth) wins; on a tie the first.
    const int32_t* nearer = raw(p99) > raw(p96) ? p99 : p96;
    struct Case {
        const char* what;
        int32_t rect[4];
        int32_t faceIdx;
        int32_t x, y;
    };
    // In the first rectangle column 5 holds the largest raw depths: 56, 55, 54 and 53 for rows 5
    // down to 2. The fourth, 53, is at sample (5, 2), which is frame point (50, 20). The second
    // rectangle reaches 4 pixels past both cheek points on every side, so both lie inside.
    const Case cases[] = {
        // Samples of columns and rows 1 to 5; the fourth nearest is column 5, row 2.
        {"away from the face", {10, 10, 60, 60}, -1, 50, 20},
        {"around the cheeks",
         {std::min(p96[0], p99[0]) - 4, std::min(p96[1], p99[1]) - 4, std::max(p96[0], p99[0]) + 4,
          std::max(p96[1], p99[1]) + 4},
         0, nearer[0], nearer[1]},
    };
    for (const Case& c : cases) {
        std::memcpy(d.focusRect, c.rect, sizeof(c.rect));
        // A usable point would take precedence over the rectangle, so it is cleared before each
        // call.
        d.focusPoint[0] = 0;
        d.focusPoint[1] = 0;
        VImage dist{};
        int32_t point[2] = {-1, -1};
        ASSERT_EQ(rig.algo->processFocusInfo(rig.frame(), dist, point), 0) << c.what;
        EXPECT_EQ(rig.algo->focusFaceIdx(), c.faceIdx) << c.what;
        EXPECT_EQ(point[0], c.x) << c.what;
        EXPECT_EQ(point[1], c.y) << c.what;
        // processFocusInfo makes a new distance image on each call, and the caller has to give it
        // back.
        deleteImg(rig.algo->memAllocator(), &dist);
    }
}

TEST(FrameFocus, FocusDistanceAndFaceDistance) {
    REQUIRE_OPENCL();
    Rig rig([](BiltaConfig& c) {
        // The configured 10 and 30 act as 100 mm and 300 mm in the factors checked below.
        c.effectConfigs[0].depthConfig.reduceStart = 10;
        c.effectConfigs[0].depthConfig.reduceEnd = 30;
    });
    // A distance image of 8 x 6 whose value is 10 x column + row.
    VImage dist{};
    ASSERT_EQ(createImage(rig.algo->memAllocator(), 8, 6, kVIFormatGrayFLOAT, &dist), 0);
    for (int y = 0; y < 6; ++y) {
        // Rows are reached through the stride, which is in bytes and may be larger than the width
        // needs.
        float* row = reinterpret_cast<float*>(dist.data[0] + y * dist.stride[0]);
        for (int x = 0; x < 8; ++x) row[x] = static_cast<float>(10 * x + y);
    }
    struct Window {
        int32_t fx, fy;
        float value;
    };
    // Frame 640 x 480 onto 8 x 6: a point maps to column x / 80, row y / 80.
    const Window windows[] = {
        {0, 0, 22.f},      // window 0..4 on both axes: median 10 * 2 + 2
        {320, 240, 43.f},  // centre (4, 3): columns 2..6, rows 1..5 shifted to end at 5
        {639, 479, 53.f},  // bottom right: columns 3..7, rows 1..5
    };
    // The samples are 10 * column + row, and five neighbouring rows differ by less than 10, so
    // sorting a 5 x 5 window orders it by column first. The 13th of 25 values is then the middle
    // column at its middle row, which gives 43 for columns 2..6 and rows 1..5.
    for (const Window& w : windows) {
        // Set directly, so that calcFocusDistance is tested without processFocusInfo.
        rig.algo->mFocusPoint[0] = w.fx;
        rig.algo->mFocusPoint[1] = w.fy;
        EXPECT_FLOAT_EQ(rig.algo->calcFocusDistance(dist, 640, 480), w.value) << w.fx;
    }

    // Face distance: the mean over the box of points 75, 81, 96 and 99 (500 mm, with 900 mm
    // outside the box); start 100 mm, end 300 mm.
    deleteImg(rig.algo->memAllocator(), &dist);
    ASSERT_EQ(createImage(rig.algo->memAllocator(), 64, 48, kVIFormatGrayFLOAT, &dist), 0);
    const FaceItem& face = rig.algo->faceItems()[0];
    // Starts inside out, so the first point sets all four sides.
    int32_t box[4] = {640, 480, 0, 0};
    for (int id : {75, 81, 96, 99}) {
        box[0] = std::min(box[0], face.points[id][0] / 10);
        box[1] = std::min(box[1], face.points[id][1] / 10);
        box[2] = std::max(box[2], face.points[id][0] / 10);
        box[3] = std::max(box[3], face.points[id][1] / 10);
    }
    for (int y = 0; y < 48; ++y) {
        float* row = reinterpret_cast<float*>(dist.data[0] + y * dist.stride[0]);
        for (int x = 0; x < 64; ++x) {
            // The right and bottom edges are exclusive. A mean that took in one more column or row
            // would mix in 900 and miss the exact 500.
            row[x] = (x >= box[0] && x < box[2] && y >= box[1] && y < box[3]) ? 500.f : 900.f;
        }
    }
    // checkFaceDistance writes the distance factor into the face it is given, so it gets a copy
    // and the rig's face keeps its own.
    FaceItem probe = face;
    float faceDistance = -1.f;
    ASSERT_TRUE(rig.algo->checkFaceDistance(probe, dist, faceDistance, 640, 480, 500.f));
    EXPECT_FLOAT_EQ(faceDistance, 500.f);
    const float base = faceDistance;
    struct Case {
        float delta;
        bool keep;
        float factor;
    };
    // The factor is 1 up to a gap of 100 and falls in a straight line to 0 at 300. A gap of 200
    // gives (300 - 200) / 200 = 0.5, and -299 gives 1 / 200 = 0.005, so the sign does not matter.
    // At 300 the face is no longer kept.
    const Case cases[] = {{100.f, true, 1.f}, {200.f, true, 0.5f}, {300.f, false, 0.f}, {-299.f, true, 0.005f}};
    for (const Case& c : cases) {
        FaceItem f = rig.algo->faceItems()[0];
        float got = 0.f;
        EXPECT_EQ(rig.algo->checkFaceDistance(f, dist, got, 640, 480, base + c.delta), c.keep) << c.delta;
        EXPECT_NEAR(f.distanceFactor, c.factor, 1e-4) << c.delta;
    }
    // A box that covers no sample keeps the full effect.
    FaceItem empty = rig.algo->faceItems()[0];
    // Puts all four points on one spot to the right of the frame, so the box has no area and no
    // sample. The focus of 1e6 would drop a face that had a measured distance.
    for (int id : {75, 81, 96, 99}) {
        empty.points[id][0] = 700;
        empty.points[id][1] = 10;
    }
    float got = -1.f;
    EXPECT_TRUE(rig.algo->checkFaceDistance(empty, dist, got, 640, 480, 1e6f));
    EXPECT_EQ(empty.distanceFactor, 1.f);
    deleteImg(rig.algo->memAllocator(), &dist);
}

TEST(FramePreparation, GainMapGridAndFrameImages) {
    REQUIRE_OPENCL();
    // A gain map of a quarter of the frame: boxes on a grid of 8.
    auto gain = zbtest::makeTestImage(160, 120, kVIFormatNV21, 0, 50);
    struct Case {
        int32_t left;
        int32_t want;
    };
    // The left edge goes up to the next multiple of 8: 98 and 100 become 104, while 96 already
    // fits. Eight frame pixels are two gain-map pixels, the width of one chroma sample in NV21.
    for (const Case& c : {Case{100, 104}, Case{98, 104}, Case{96, 96}}) {
        Rig rig([&](BiltaConfig& cfg) { cfg.extraParam.gainmapInfo.gainmap = &gain->img; });
        FaceItem& face = rig.algo->faceItemsForFrame()[0];
        // Measured before the left edge moves, so that the face keeps its width.
        const int32_t width = boxWidth(face.faceBox);
        face.faceBox[0] = c.left;
        face.faceBox[2] = c.left + width;
        // The box is aligned in place, so later frames align an aligned box. It has to stay at 104
        // and must not creep by 8 with every frame.
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_EQ(rig.algo->prevProcess(rig.frame()), 0);
            EXPECT_TRUE(rig.algo->gainmapValid());
            EXPECT_EQ(face.faceBox[0], c.want) << c.left << " frame " << frame;
            EXPECT_EQ(boxWidth(face.faceBox) % 8, 0);
            EXPECT_LE(face.faceBox[2], 640);
            // These tests call prevProcess without postProcess, so they release the frame's images
            // themselves.
            rig.algo->releaseFrameImages(rig.frame());
        }
    }
    // Half the width and a quarter of the height: off, with the size log.
    auto odd = zbtest::makeTestImage(320, 120, kVIFormatNV21, 0, 50);
    // A gain map of the wrong size is switched off and logged, while prevProcess still answers 0
    // and the frame goes on without it.
    Rig rig([&](BiltaConfig& cfg) { cfg.extraParam.gainmapInfo.gainmap = &odd->img; });
    zbtest::LogCapture log(5);
    ASSERT_EQ(rig.algo->prevProcess(rig.frame()), 0);
    EXPECT_FALSE(rig.algo->gainmapValid());
    EXPECT_TRUE(log.contains("unsupport gainmap size(320x120), image size(640x480)")) << log.all();
    rig.algo->releaseFrameImages(rig.frame());
}

TEST(FramePreparation, InPlaceFramesWorkOnAPrivateSourceCopy) {
    REQUIRE_OPENCL();
    Rig rig;
    BiltaProcParam p = rig.frame();
    // Source and destination share one buffer.
    p.dstImg = p.srcImg;
    ASSERT_EQ(rig.algo->prevProcess(p), 0);
    // The steps write to the working image, which here is the caller's own buffer. Without a
    // private source they would read pixels that they had already changed.
    EXPECT_NE(rig.algo->srcImage().data[0], p.srcImg.data[0]);
    EXPECT_EQ(rig.algo->workImageOfFrame().data[0], p.dstImg.data[0]);
    // The working image already holds the source's pixels, so no copy is owed.
    EXPECT_FALSE(rig.algo->srcCopyPending());
    ASSERT_EQ(rig.algo->postProcess(p), 0);
    // Only the private copy goes; the working image is still the caller's destination.
    EXPECT_EQ(rig.algo->srcImage().data[0], nullptr);
    EXPECT_EQ(rig.algo->workImageOfFrame().data[0], p.dstImg.data[0]);

    // Skin modes leave the copy of a same-size frame to the graph.
    p = rig.frame();
    // With a separate destination of the same size the caller's source is used directly, and the
    // copy into the working image is only noted as pending.
    ASSERT_EQ(rig.algo->prevProcess(p), 0);
    EXPECT_EQ(rig.algo->srcImage().data[0], p.srcImg.data[0]);
    EXPECT_TRUE(rig.algo->srcCopyPending());
    ASSERT_EQ(rig.algo->postProcess(p), 0);
}

TEST(FramePreparation, LandmarksAreClampedToTheFaceRecord) {
    REQUIRE_OPENCL();
    // The record for face 7 stands second, behind one for face 3, so the match has to go by face
    // id and not by position. Its counts lie outside what a face record holds: 5 labels become 2,
    // 30 points become 24 and -3 confidences become 0.
    Rig rig([](BiltaConfig& cfg) {
        BiltaLandmarkInfo& s = cfg.extraParam.silkwormInfos[1];
        s.faceID = 7;
        s.labelNum = 5;
        s.pointNum = 30;
        s.confidenceNum = -3;
        // Gives each point its own x, so that the last kept point can be recognised by 23.
        for (int i = 0; i < 24; ++i) s.points[i][0] = i;
        cfg.extraParam.silkwormFaceNum = 2;
        cfg.extraParam.silkwormInfos[0].faceID = 3;
    });
    ASSERT_EQ(rig.algo->prevProcess(rig.frame()), 0);
    const FaceLandmarkExt& s = rig.algo->faceItems()[0].silkworm;
    EXPECT_EQ(s.labelNum, 2);
    EXPECT_EQ(s.pointNum, 24);
    EXPECT_EQ(s.confidenceNum, 0);
    EXPECT_EQ(s.points[23][0], 23);
    rig.algo->releaseFrameImages(rig.frame());
}

TEST(FramePreparation, TwoFacesOnOneLabelStayWithoutSeparation) {
    REQUIRE_OPENCL();
    Rig rig;
    std::vector<FaceItem>& faces = rig.algo->faceItemsForFrame();
    // Pushing an element of the vector onto itself is allowed by the standard. A reference to
    // faces[0] taken earlier could dangle afterwards, so the test goes through the vector.
    faces.push_back(faces[0]);
    faces[1].index = 1;
    // Two faces on one person's label cannot be told apart by the mask. That is no error and no
    // reason to drop either of them; only the separation is off.
    ASSERT_EQ(rig.algo->refineMask(rig.frame()), 0);
    EXPECT_EQ(rig.algo->faceItems().size(), 2u);
    EXPECT_FALSE(rig.algo->portraitSeparable());
    EXPECT_EQ(rig.algo->faceItems()[0].portMaskVal, zbtest::FaceFixture::kPersonLabel);
    // With one face left the separation is back, so refineMask decides it anew for each frame.
    faces.pop_back();
    ASSERT_EQ(rig.algo->refineMask(rig.frame()), 0);
    EXPECT_TRUE(rig.algo->portraitSeparable());
}

TEST(FrameRatios, SliderCurves) {
    struct Case {
        int32_t age, gender, slider;
        float in[4];
        float out[4];
    };
    // A slider of 30 keeps the ratios. Below 30 the first two share the whole: at 10 the second
    // gets 10 / 30 = 1/3 and the first the rest, at 15 both get half. Far above 30 the weight
    // moves to the last two, and the split depends on age and gender.
    const Case cases[] = {
        {3, 0, 10, {0.1f, 0.2f, 0.3f, 0.4f}, {2.f / 3.f, 1.f / 3.f, 0.f, 0.f}},
        {3, 0, 15, {0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.5f, 0.f, 0.f}},
        {3, 0, 30, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}},
        {3, 0, 100, {0.1f, 0.2f, 0.3f, 0.4f}, {0.f, 0.f, 0.f, 1.f}},
        {3, 1, 60, {0.1f, 0.2f, 0.3f, 0.4f}, {0.f, 0.f, 1.f, 0.f}},
        {3, 1, 100, {0.1f, 0.2f, 0.3f, 0.4f}, {0.f, 0.f, 0.f, 1.f}},
        {0, 0, 0, {0.1f, 0.2f, 0.3f, 0.4f}, {1.f, 0.f, 0.f, 0.f}},
        {0, 0, 80, {0.1f, 0.2f, 0.3f, 0.4f}, {0.f, 0.f, 1.f, 0.f}},
        {2, 1, 100, {0.1f, 0.2f, 0.3f, 0.4f}, {0.f, 0.f, 0.5f, 0.5f}},
        {2, 1, 30, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}},
    };
    for (const Case& c : cases) {
        // The function changes the array in place, so it works on a copy of the case's input.
        float r[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
        applySliderToRatios(c.age, c.gender, c.slider, r);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(r[i], c.out[i], 1e-6) << c.age << "/" << c.gender << "/" << c.slider;
    }
}

// The skin case has neutral scales. The HD case uses 0 and 2, so a scale that was ignored or
// swapped would show, and a slider of 100 that must have no effect there.
TEST(FrameRatios, TablesScalesAndModes) {
    REQUIRE_OPENCL();
    struct Case {
        const char* what;
        int32_t algoMode;
        int32_t slider;
        float uiHD, uiSP;
    };
    const Case cases[] = {{"skin", 0, 30, 1.f, 1.f}, {"HD", 2, 100, 0.f, 2.f}};
    for (const Case& c : cases) {
        Rig rig([&](BiltaConfig& cfg) {
            cfg.baseConfig.algoMode = c.algoMode;
            cfg.extraParam.sliderVal = c.slider;
            cfg.extraParam.uiHDRatio = c.uiHD;
            cfg.extraParam.uiSPRatio = c.uiSP;
            for (FaceConfig& f : cfg.effectConfigs[0].faceConfigs) {
                // The switches for the SR weights are on in the configuration, but the face gets
                // no SR net, so both must end up off.
                f.srDetailWeightsUse = 1;
                f.srWeightsUse = 1;
                // Lies above the limit of 0.3, so the skin case shows the cut and the HD case
                // shows the value uncut.
                f.struRatios[0][1][3] = 0.9f;
            }
        });
        FaceItem& face = rig.algo->faceItemsForFrame()[0];
        // Class 2, age 0 and gender 1 select faceConfigs[2] and row [0][1] of its tables, which
        // the expectations below read.
        face.faceType = 2;
        face.childMode = 0;
        face.ageType = 0;
        face.genderType = 1;
        face.SRNetId = kNoNet;
        rig.algo->applyFaceConfigParams();
        const FaceConfig& f = rig.cfg.effectConfigs[0].faceConfigs[2];
        EXPECT_EQ(face.SRDetailWeight.use, 0) << c.what;
        EXPECT_EQ(face.SRFusionWeight.use, 0) << c.what;
        for (int i = 0; i < 7; ++i) {
            EXPECT_FLOAT_EQ(face.detailWeight.weights[i], f.detailWeights[0][1][i] * c.uiHD) << c.what;
            EXPECT_FLOAT_EQ(face.sharpenWeight.weights[i], f.sharpenWeights[0][1][i] * c.uiSP) << c.what;
        }
        if (c.algoMode == 0) {
            // Slider 30 keeps the regions; the structure's fourth ratio is held at 0.3.
            for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(face.fiveSenseRatios[i], f.fiveSenseRatios[0][1][i]);
            EXPECT_FLOAT_EQ(face.struFusionRatios[3], 0.3f);
            EXPECT_EQ(face.maxDet, 300);
            EXPECT_EQ(face.blurRadius, 2);
        } else {
            // HD mode leaves the region ratios as the table has them, although the slider stands
            // at 100.
            for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(face.fiveSenseRatios[i], f.fiveSenseRatios[0][1][i]);
            EXPECT_FLOAT_EQ(face.struFusionRatios[3], 0.9f);
            EXPECT_EQ(face.maxDet, 0);
            EXPECT_EQ(face.moleFusionRatios[0], 0.f);
        }
    }
}

TEST(FrameRatios, UnknownBodyNetEndsAtMinusOne) {
    REQUIRE_OPENCL();
    Rig rig([](BiltaConfig& cfg) {
        // Both body conditions name the unknown net, so it is chosen whichever of them applies.
        BodyTypeConfig& t = cfg.bodyEffectConfigs[0].bodyTypeConfig;
        t.minBodyCond.bodyNetId = 77;
        t.maxBodyCond.bodyNetId = 77;
    });
    FaceItem& face = rig.algo->faceItemsForFrame()[0];
    // Gives the face a body of 400 x 400, so that a body net is looked for at all.
    face.bodyBox[0] = 0;
    face.bodyBox[1] = 0;
    face.bodyBox[2] = 400;
    face.bodyBox[3] = 400;
    zbtest::LogCapture log(5);
    rig.algo->applyFaceConfigParams();
    // The unknown id must not stay in the face, where it would ask for a model that does not
    // exist.
    EXPECT_EQ(face.bodyNetId, -1);
    EXPECT_TRUE(log.contains("face[0], unknown bodyNetId 77")) << log.all();
}

// A child reads row 1 of the seven-value tables and, in child mode, has the first two values of
// its region ratios and of all three gains exchanged; a teenager reads row 0 of those tables but
// its own row of the region tables.
TEST(FrameRatios, ChildAndTeenagerRows) {
    REQUIRE_OPENCL();
    struct Case {
        const char* what;
        int32_t age;
        uint8_t childMode;
        int32_t weightRow;
    };
    const Case cases[] = {
        {"child", 1, 1, 1},
        {"child without child mode", 1, 0, 1},
        {"teenager", 2, 0, 0},
    };
    // Each cell gets a value of its own within a table: row 1, gender 1, index 2 is base + 0.14.
    // The same cell differs by at least 0.1 between two tables, so reading the wrong row, gender
    // or table is noticed.
    auto fillRegions = [](FusionRatioTable& t, float base) {
        for (int a = 0; a < AGE_GROUP_NUM; ++a) {
            for (int g = 0; g < GENDER_NUM; ++g) {
                for (int i = 0; i < 4; ++i) t[a][g][i] = base + 0.01f * float(a * 8 + g * 4 + i);
            }
        }
    };
    for (const Case& c : cases) {
        Rig rig([&](BiltaConfig& cfg) {
            cfg.baseConfig.algoMode = 0;
            cfg.extraParam.sliderVal = 30;  // every slider curve keeps the ratios
            for (FaceConfig& f : cfg.effectConfigs[0].faceConfigs) {
                fillRegions(f.fiveSenseRatios, 0.1f);
                fillRegions(f.faceSkinRatios, 0.2f);
                fillRegions(f.faceHairRatios, 0.3f);
                fillRegions(f.bodyWithoutFaceRatios, 0.4f);
                fillRegions(f.silkwormRatios, 0.5f);
                for (int k = 0; k < 3; ++k) {
                    for (int g = 0; g < GENDER_NUM; ++g) {
                        // The gain tables have no age row. The hundreds name the channel, the tens
                        // the gender and the units the position: channel 1, gender 1, position 0
                        // is 111.
                        for (int i = 0; i < 4; ++i) f.faceGains[k][g][i] = 100 * k + 10 * g + i + 1;
                    }
                }
                f.skinWeightsUse = 1;
                for (int r = 0; r < AGE_GROUP_NUM; ++r) {
                    for (int g = 0; g < GENDER_NUM; ++g) {
                        // Row 1, gender 1, index 3 is 0.33.
                        for (int i = 0; i < 7; ++i) f.skinWeights[r][g][i] = 0.01f * float(r * 20 + g * 10 + i);
                    }
                }
            }
        });
        FaceItem& face = rig.algo->faceItemsForFrame()[0];
        face.faceType = 2;
        face.ageType = c.age;
        face.genderType = 1;
        face.childMode = c.childMode;
        rig.algo->applyFaceConfigParams();
        const FaceConfig& f = rig.cfg.effectConfigs[0].faceConfigs[2];
        // Maps a position in the face to the table position it must come from: in child mode 0 and
        // 1 trade places, 2 and 3 stay.
        auto from = [&](int i) { return c.childMode != 0 && i < 2 ? 1 - i : i; };
        const struct {
            const char* name;
            const float* got;
            const FusionRatioTable& table;
        } regions[] = {{"fiveSense", face.fiveSenseRatios, f.fiveSenseRatios},
                       {"faceSkin", face.faceSkinRatios, f.faceSkinRatios},
                       {"faceHair", face.faceHairRatios, f.faceHairRatios},
                       {"bodyOther", face.bodyOtherRatios, f.bodyWithoutFaceRatios},
                       {"silkworm", face.silkwormRatios, f.silkwormRatios}};
        for (const auto& r : regions) {
            // For the child in child mode the first value must be the table's second one of row 1,
            // gender 1, which is base + 0.13.
            for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(r.got[i], r.table[c.age][1][from(i)]) << c.what << " " << r.name;
        }
        const int32_t* gains[] = {face.faceSkinGain.rgains, face.faceSkinGain.ggains, face.faceSkinGain.bgains};
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 4; ++i) EXPECT_EQ(gains[k][i], f.faceGains[k][1][from(i)]) << c.what << " gain " << k;
        }
        for (int i = 0; i < 7; ++i) {
            // Only the row differs here. The seven weights are read in table order even in child
            // mode.
            EXPECT_FLOAT_EQ(face.skinFusionRatios.weights[i], f.skinWeights[c.weightRow][1][i]) << c.what;
        }
    }
}

TEST(FrameSteps, SoftenLevels) {
    struct Case {
        int32_t algoMode, level, slider;
        std::vector<int32_t> faceVals;  // retouch soften values; -1 for a face without face net
        std::vector<int32_t> levels;
        bool on;
    };
    // The expected levels fit level * slider / 30, cut to a whole number and held at 20: 10 * 100
    // / 30 gives 20, 3 * 50 / 30 gives 5 and 10 * 2 / 30 gives 0, which is off. In mode -1 the
    // face's soften value takes the slider's place: 40 gives 13. Without faces mode 0 still
    // returns one level, mode -1 none.
    const Case cases[] = {
        {0, 10, 30, {}, {10}, true},          {0, 10, 100, {}, {20}, true},
        {0, 10, 2, {}, {0}, false},           {0, 3, 50, {0, 0}, {5, 5}, true},
        {0, 10, 0, {}, {0}, false},           {-1, 10, 0, {100, 40}, {20, 13}, true},
        {-1, 10, 0, {-1, -1}, {0, 0}, false}, {-1, 10, 0, {}, {}, false},
    };
    for (const Case& c : cases) {
        std::vector<FaceItem> faces(c.faceVals.size());
        for (size_t i = 0; i < faces.size(); ++i) {
            faces[i].faceNetId = c.faceVals[i] < 0 ? -1 : 3;
            faces[i].skinSoftenVal = c.faceVals[i];
        }
        // Starts with the opposite of the expected answer, so a call that leaves it unwritten
        // fails.
        bool on = !c.on;
        EXPECT_EQ(softenLevels(c.algoMode, c.level, c.slider, faces, &on), c.levels) << c.algoMode << "/" << c.slider;
        EXPECT_EQ(on, c.on) << c.algoMode << "/" << c.slider;
    }
}

TEST(FrameSteps, CopiesResizesAndTheGainMap) {
    REQUIRE_OPENCL();
    auto gain = zbtest::makeTestImage(160, 120, kVIFormatNV21, 0, 50);
    Rig rig([&](BiltaConfig& cfg) {
        cfg.extraParam.gainmapInfo.gainmap = &gain->img;
        cfg.baseConfig.skinSoftenConfig.use = 1;
    });
    BiltaProcParam p = rig.frame();
    ASSERT_EQ(rig.algo->prevProcess(p), 0);
    const std::vector<uint8_t> before = rig.dst->bytes;
    // Both steps find nothing to do for a frame whose size matches and that has no marked copy, so
    // neither image may change. The source is compared with a freshly built fixture, which makes
    // the same picture each time.
    EXPECT_EQ(rig.algo->toOutImage(), 0);
    EXPECT_EQ(rig.algo->copyImage(), 0);
    EXPECT_EQ(rig.dst->bytes, before);
    EXPECT_EQ(rig.fx.frame->bytes, zbtest::FaceFixture().frame->bytes);

    // The soften engine refuses a skin mask that is not grey: the plain copy stands in and its
    // code comes back.
    zbtest::LogCapture log(5);
    // Copies the descriptors only. Changing the mask's format here leaves p usable for the second
    // call.
    BiltaProcParam notGray = p;
    notGray.segMasks[1].format = kVIFormatNV21;
    EXPECT_EQ(rig.algo->skinSoften(notGray), BILTA_ERR_PARAM);
    EXPECT_TRUE(log.contains("skinSoftenProcess failed! ret 3")) << log.all();
    EXPECT_EQ(rig.dst->bytes, rig.fx.frame->bytes);
    // The copy stays owed after the refusal, so the next call still starts from the unchanged
    // source.
    EXPECT_TRUE(rig.algo->srcCopyPending());
    // With the caller's mask it softens the working image.
    EXPECT_EQ(rig.algo->skinSoften(p), BILTA_OK);
    // The working image now holds the softened picture; a copy still pending could put the plain
    // source over it.
    EXPECT_FALSE(rig.algo->srcCopyPending());

    // The working image copied back over the caller's source when it is marked.
    std::memset(rig.dst->bytes.data(), 9, rig.dst->bytes.size());
    // The destination was just filled with 9, so the source can only become equal to it through
    // this copy.
    rig.algo->mWorkCopyPending = 1;
    EXPECT_EQ(rig.algo->copyImage(), 0);
    EXPECT_FALSE(rig.algo->workCopyPending());
    EXPECT_EQ(rig.fx.frame->bytes, rig.dst->bytes);

    // A gain-map copy that cannot be made turns the gain map off and is no failure.
    kel::MemAlloctor::failAfter(1);
    // Set right before the call, so that the allocation for the gain-map copy is the one that
    // fails. Setting it back to 0 lets later allocations succeed again.
    EXPECT_EQ(rig.algo->prevProcessGainmap(), 0);
    kel::MemAlloctor::failAfter(0);
    EXPECT_FALSE(rig.algo->gainmapValid());
    EXPECT_TRUE(log.contains("createImage for gainmap failed!")) << log.all();
    // The failure cleared the flag, and prevProcessGainmap needs it set to try again.
    rig.algo->mGainmapValid = 1;
    EXPECT_EQ(rig.algo->prevProcessGainmap(), 0);
    EXPECT_NE(rig.algo->gainmapImage().data[0], nullptr);
    EXPECT_EQ(rig.algo->postProcess(p), 0);
    EXPECT_EQ(rig.algo->gainmapImage().data[0], nullptr);
}

TEST(FramePost, OverlayByProperty) {
    REQUIRE_OPENCL();
    struct Case {
        const char* what;
        const char* value;
        bool failAlloc;
        int ret;
        bool dstChanged;
    };
    const Case cases[] = {
        {"off", "0", false, 0, false},
        {"line 1 on the destination", "4", false, 0, true},
        {"box and points on the overlay only", "3", false, 0, false},
        {"overlay not made", "4", true, 5, false},
    };
    for (const Case& c : cases) {
        Rig rig;
        BiltaProcParam p = rig.frame();
        // A half-size destination: the private working image is released in every case.
        auto half = zbtest::makeTestImage(320, 240, kVIFormatNV12, 0, 17);
        p.dstImg = half->img;
        // The smaller destination cannot serve as the working image, so the frame makes one of its
        // own.
        ASSERT_EQ(rig.algo->prevProcess(p), 0) << c.what;
        ASSERT_NE(rig.algo->workImageOfFrame().data[0], nullptr);
        const std::vector<uint8_t> before = half->bytes;
        // A property holds for the whole process, so it is taken back before the checks; otherwise
        // the next case or test would draw the overlay too.
        kel::setProperty("vendor.zamu.bilta.water_mark", c.value);
        // Armed only after prevProcess has made its images, so that the overlay's allocation is
        // the first to fail.
        if (c.failAlloc) kel::MemAlloctor::failAfter(1);
        zbtest::LogCapture log(5);
        EXPECT_EQ(rig.algo->postProcess(p), c.ret) << c.what;
        kel::MemAlloctor::failAfter(0);
        kel::setProperty("vendor.zamu.bilta.water_mark", nullptr);
        EXPECT_EQ(half->bytes != before, c.dstChanged) << c.what;
        if (c.dstChanged) {
            // The text starts at the face box's corner scaled to the destination, plus (8, 8).
            const FaceItem& face = rig.algo->faceItems()[0];
            // Starts at the image size, so an unchanged picture gives a corner that fails the
            // upper bounds below.
            int32_t minX = 320, minY = 240;
            for (int32_t y = 0; y < 240; ++y) {
                for (int32_t x = 0; x < 320; ++x) {
                    // Looks at the luma plane only, with rows of 320 bytes.
                    if (half->bytes[y * 320 + x] == before[y * 320 + x]) continue;
                    minX = std::min(minX, x);
                    minY = std::min(minY, y);
                }
            }
            // The destination is half the frame, so the box corner is halved too. The upper bounds
            // leave 16 columns and 32 rows for the blank edge of the first glyphs.
            EXPECT_GE(minX, face.faceBox[0] / 2 + 8) << c.what;
            EXPECT_GE(minY, face.faceBox[1] / 2 + 8) << c.what;
            EXPECT_LT(minX, face.faceBox[0] / 2 + 8 + 16) << c.what;
            EXPECT_LT(minY, face.faceBox[1] / 2 + 8 + 32) << c.what;
        }
        // The working image has to go even when postProcess ends with an error.
        EXPECT_EQ(rig.algo->workImageOfFrame().data[0], nullptr) << c.what;
        if (c.failAlloc) {
            EXPECT_TRUE(log.contains("createImage failed!")) << c.what;
        }
    }
}

TEST(FramePost, EveryFrameStartsFromCleanStageCodes) {
    REQUIRE_OPENCL();
    Rig rig;
    FaceItem& face = rig.algo->faceItemsForFrame()[0];
    // Leaves marks on the face as an earlier frame would. With the HD code or the hair box still
    // set, the next frame would report a failure or a region that is not its own.
    face.faceHDNetRes = 8;
    face.faceHDNetFallback = 1;
    face.hairFound = 1;
    face.hairBox[2] = 50;
    BiltaProcParam p = rig.frame();
    ASSERT_EQ(rig.algo->process(p), 0);
    ASSERT_EQ(rig.algo->faceItems().size(), 1u);
    const FaceItem& after = rig.algo->faceItems()[0];
    EXPECT_EQ(after.faceHDNetRes, 0);
    EXPECT_EQ(after.faceHDNetFallback, 0);
    EXPECT_EQ(after.hairFound, 0);
    EXPECT_EQ(after.hairBox[2], 0);
}

// Every release step of a face, the last one included.
TEST(FramePost, FaceImagesAreReleasedByEveryStage) {
    REQUIRE_OPENCL();
    Rig rig;
    FaceItem& face = rig.algo->faceItemsForFrame()[0];
    // Gives the face a net, or a found hair region, for every stage whose images are released.
    face.bodyNetId = 8;
    face.hairFound = 1;
    face.faceHDNetId = kHDNet;
    face.faceNetId = 3;
    face.SRNetId = 11;
    const struct {
        const char* stage;
        IonImage* image;
    } images[] = {{"body", &face.bodyNetIn},
                  {"hair", &face.hairNetIn},
                  {"HD", &face.faceHDNetOuts[0]},
                  {"face", &face.fiveSenseBlendMask},
                  {"SR", &face.SRNetIn}};
    // One real image for each stage, so a release step that was left out leaves its own image
    // behind.
    for (const auto& i : images) {
        ASSERT_EQ(ubo::mallocION(16, 16, kVIFormatGray, CL_MEM_READ_WRITE, CL_R, CL_UNSIGNED_INT8, &i.image->img,
                                 &i.image->ion, &i.image->cl, "release_test"),
                  0)
            << i.stage;
    }
    EXPECT_EQ(rig.algo->destroyFaceItemImages(face), 0);
    for (const auto& i : images) {
        EXPECT_EQ(i.image->ion.ion_hostptr, nullptr) << i.stage;
        // The plane pointer is checked as well, because a descriptor that kept it would point into
        // freed memory.
        EXPECT_EQ(i.image->img.data[0], nullptr) << i.stage;
    }
}

// A frame starts without the copy a failed copyImage left pending (it would put the last
// working image over this frame's source) and without the last frame's focus.
TEST(FramePost, FramesStartWithoutPendingCopyOrFocus) {
    REQUIRE_OPENCL();
    // Both entry points, process and processQIVTool, have to clear the state on their own.
    for (bool retouch : {false, true}) {
        Rig rig;
        BiltaProcParam p = rig.frame();
        // The source is the caller's buffer. If the stale mark were obeyed, the frame would write
        // the working image over it.
        const std::vector<uint8_t> source = rig.fx.frame->bytes;
        rig.algo->mWorkCopyPending = 1;
        rig.algo->mFocusValid = 1;
        QIVParams qiv{};
        qiv.qivParamNum = 1;
        EXPECT_EQ(retouch ? rig.algo->processQIVTool(p, qiv) : rig.algo->process(p), 0) << retouch;
        EXPECT_FALSE(rig.algo->workCopyPending()) << retouch;
        EXPECT_FALSE(rig.algo->focusValid()) << retouch;
        EXPECT_EQ(rig.fx.frame->bytes, source) << retouch;
    }
}

TEST(FrameGraph, StageCodesOfOneFrameDoNotReachTheNext) {
    REQUIRE_OPENCL();
    Rig rig;
    {
        zbtest::RecordingBinder binder;
        // Makes this step report 8 and leave the same code in the face, as a failed HD net does.
        // The frame still answers 0.
        binder.setOutcome("faceHDNetForward_0", 8, [](FaceItem& f) { f.faceHDNetRes = 8; });
        rig.algo->useBinder(&binder);
        BiltaProcParam p = rig.frame();
        ASSERT_EQ(rig.algo->process(p), 0);
        ASSERT_EQ(rig.algo->faceItems().size(), 1u);
        EXPECT_EQ(rig.algo->faceItems()[0].faceHDNetRes, 8);
        const auto tasks = binder.tasks();
        // One face makes 52 tasks, and each runs exactly once: the failed step neither stops the
        // steps after it nor repeats any.
        EXPECT_EQ(tasks.size(), 4u + 48u);
        for (const auto& t : tasks) EXPECT_EQ(t.runs, 1) << t.name;
    }
    zbtest::RecordingBinder binder;
    // The first binder ended with its block, so the algorithm gets the new one before it runs
    // another frame.
    rig.algo->useBinder(&binder);
    BiltaProcParam p = rig.frame();
    ASSERT_EQ(rig.algo->process(p), 0);
    EXPECT_EQ(rig.algo->faceItems()[0].faceHDNetRes, 0);
    // Once the graph is done the flow is no longer published, so a later abort has nothing to
    // stop.
    EXPECT_FALSE(rig.algo->taskFlowPublished());
}

TEST(FrameGraph, AbortDuringTheGraphAbandonsTheFrame) {
    REQUIRE_OPENCL();
    struct Case {
        const char* what;
        int32_t algoMode;
        const char* held;
        const char* flow;
    };
    const Case cases[] = {{"skin", 0, "faceNetInit_0", "bilta_tf"}, {"HD", 2, "faceHDNetInit_0", "bilta_hd_tf"}};
    for (const Case& c : cases) {
        Rig rig([&](BiltaConfig& cfg) { cfg.baseConfig.algoMode = c.algoMode; });
        zbtest::RecordingBinder binder;
        // Keeps the first step from finishing, so that the abort surely arrives while the graph is
        // running.
        binder.hold(c.held);
        rig.algo->useBinder(&binder);
        zbtest::LogCapture log(5);
        BiltaProcParam p = rig.frame();
        int ret = -1;
        // process blocks until the graph ends, so it runs on a thread of its own while the test
        // aborts from outside. The result may be read only after the join.
        std::thread frame([&] { ret = rig.algo->process(p); });
        ASSERT_TRUE(binder.waitStarted(c.held)) << c.what;
        EXPECT_TRUE(rig.algo->taskFlowPublished()) << c.what;
        EXPECT_EQ(rig.algo->abort(), 0);
        // Comes after the abort, so the steps that depend on the held one become ready only when
        // the flow has already been stopped.
        binder.release();
        frame.join();
        EXPECT_EQ(ret, BILTA_ERR_ABORTED) << c.what;
        EXPECT_FALSE(rig.algo->taskFlowPublished()) << c.what;
        EXPECT_TRUE(zbtest::threadsGone(c.flow)) << c.what;
        // The faces' images are released once on the abort path, neither left behind nor released
        // twice.
        EXPECT_EQ(log.count("face[0] release images"), 1) << c.what << "\n" << log.all();
        // Steps after the held one never started.
        const auto tasks = binder.tasks();
        EXPECT_LT(binder.ended(), tasks.size()) << c.what;
        // The flag stays: the next frame is abandoned at once.
        EXPECT_EQ(rig.algo->process(p), BILTA_ERR_ABORTED) << c.what;
    }
}

// Set on the face ids that every graph test below gives its face.
void setTestNets(FaceItem& face) {
    // Called after prevProcess, so the graph gets known ids whatever net the selection chose.
    face.faceNetId = 3;
    face.moleNetId = 5;
    face.sutNetId = 4;
    face.faceHDNetId = kHDNet;
    face.hairNetId = face.SRNetId = face.bodyNetId = -1;
}

// An abort that came before the graph: no flow is made, the frame steps run on the caller's
// thread.
TEST(FrameGraph, AbortBeforeTheGraphTakesTheNoFacePath) {
    REQUIRE_OPENCL();
    for (bool hd : {false, true}) {
        Rig rig([&](BiltaConfig& cfg) { cfg.baseConfig.algoMode = hd ? 2 : 0; });
        zbtest::RecordingBinder binder;
        rig.algo->useBinder(&binder);
        BiltaProcParam p = rig.frame();
        // Calls the stages one by one. With the abort flag set, process would return at once and
        // never reach processSkin or processHD.
        ASSERT_EQ(rig.algo->prevProcess(p), 0);
        setTestNets(rig.algo->faceItemsForFrame()[0]);
        rig.algo->abort();
        EXPECT_EQ(hd ? rig.algo->processHD(p) : rig.algo->processSkin(p), 0) << hd;
        // The binder is never asked for a task, so no graph was built.
        EXPECT_TRUE(binder.tasks().empty()) << hd;
        // The caller still gets a full picture: without the face steps the destination is the
        // plain source.
        EXPECT_EQ(rig.dst->bytes, rig.fx.frame->bytes) << hd;
    }
}

// Takes the reference count of each model by net id. Two snapshots compare equal only if every
// model has the same count in both.
std::map<int32_t, int> refCounts(const BiltaAlgo& algo) {
    std::map<int32_t, int> out;
    for (const auto& m : algo.netModels()) out[m.first] = m.second->refNum();
    return out;
}

// A binder that throws while the graph is built, as a failed allocation there would.
class ThrowingBinder : public zbtest::RecordingBinder {
public:
    explicit ThrowingBinder(std::string at) : at_(std::move(at)) {}
    // Throws before the base class records the task, so the exception meets a graph that already
    // holds the steps before this one.
    StepTask frameTask(BiltaStep step, const std::string& name) override {
        if (name == at_) throw std::bad_alloc();
        return RecordingBinder::frameTask(step, name);
    }
    // Face steps carry the face's position in their name, as in "moleBlend_0"; the name has to
    // match in full.
    StepTask faceTask(BiltaStep step, FaceItem& face, int32_t position, const std::string& name) override {
        if (name == at_) throw std::bad_alloc();
        return RecordingBinder::faceTask(step, face, position, name);
    }

private:
    std::string at_;
};

// A graph left by an exception publishes no flow (a later abort would stop a freed one), gives
// back the references its faces took and releases the face and frame images that postProcess
// would have released.
TEST(FrameGraph, ExceptionWhileBuildingLeavesNothingBehind) {
    REQUIRE_OPENCL();
    struct Case {
        const char* what;
        int32_t algoMode;
        const char* at;
        const char* flow;
    };
    // Stops the building at a face step and at a frame step, in both kinds of graph, so that the
    // clean-up meets graphs filled to different degrees.
    const Case cases[] = {
        {"skin, a face step", 0, "moleBlend_0", "bilta_tf"},
        {"skin, a frame step", 0, "copyImage", "bilta_tf"},
        {"HD, a face step", 2, "faceNetProcOutHD_0", "bilta_hd_tf"},
    };
    for (const Case& c : cases) {
        Rig rig([&](BiltaConfig& cfg) { cfg.baseConfig.algoMode = c.algoMode; });
        ThrowingBinder binder(c.at);
        rig.algo->useBinder(&binder);
        // A half-size destination: the working image is the frame's own.
        auto half = zbtest::makeTestImage(320, 240, kVIFormatNV12, 0, 17);
        BiltaProcParam p = rig.frame();
        p.dstImg = half->img;
        // Taken before the frame, since the faces take their references while the graph is
        // prepared.
        const std::map<int32_t, int> before = refCounts(*rig.algo);
        zbtest::LogCapture log(5);
        // The exception passes through process to the caller and is not turned into an error code.
        EXPECT_THROW(rig.algo->process(p), std::bad_alloc) << c.what;
        ASSERT_EQ(rig.algo->faceItems().size(), 1u) << c.what;
        EXPECT_FALSE(rig.algo->taskFlowPublished()) << c.what;
        // The exception has already ended the flow; abort must find none and answer 0.
        EXPECT_EQ(rig.algo->abort(), 0);
        EXPECT_TRUE(zbtest::threadsGone(c.flow)) << c.what;
        EXPECT_EQ(refCounts(*rig.algo), before) << c.what;
        EXPECT_EQ(log.count("face[0] release images"), 1) << c.what << "\n" << log.all();
        EXPECT_EQ(rig.algo->workImageOfFrame().data[0], nullptr) << c.what;
    }
}

// A binder whose step of that name runs the heap out: its own allocation fails and so does every
// later one, as under real memory exhaustion.
class ExhaustingBinder : public zbtest::RecordingBinder {
public:
    explicit ExhaustingBinder(std::string at) : at_(std::move(at)) {}
    StepTask frameTask(BiltaStep step, const std::string& name) override {
        // Only starts the shortage. The base class call below makes the allocation that fails, and
        // the heap stays exhausted while the exception travels up.
        if (name == at_) zbtest::exhaustHeapAfter(1);
        return RecordingBinder::frameTask(step, name);
    }
    StepTask faceTask(BiltaStep step, FaceItem& face, int32_t position, const std::string& name) override {
        if (name == at_) zbtest::exhaustHeapAfter(1);
        return RecordingBinder::faceTask(step, face, position, name);
    }

private:
    std::string at_;
};

// The clean-up of a graph left by a bad_alloc runs on an exhausted heap: it allocates nothing, so
// the frame ends in the exception (the application's 2) and not in std::terminate, and it still
// releases the face's stage images, the references and the frame's working image.
TEST(FrameGraph, CleanUpRunsOnAnExhaustedHeap) {
    REQUIRE_OPENCL();
    struct Case {
        const char* what;
        int32_t algoMode;
        const char* at;
    };
    const Case cases[] = {
        {"skin, a face step", 0, "moleBlend_0"},
        {"skin, a frame step", 0, "copyImage"},
        {"HD, a face step", 2, "faceNetProcOutHD_0"},
    };
    for (const Case& c : cases) {
        Rig rig([&](BiltaConfig& cfg) { cfg.baseConfig.algoMode = c.algoMode; });
        ExhaustingBinder binder(c.at);
        rig.algo->useBinder(&binder);
        // A half-size destination: the working image is the frame's own.
        auto half = zbtest::makeTestImage(320, 240, kVIFormatNV12, 0, 17);
        BiltaProcParam p = rig.frame();
        p.dstImg = half->img;
        // Images of the two release steps with a trace of their own, as a failed run leaves them.
        FaceItem& face = rig.algo->faceItemsForFrame()[0];
        ASSERT_NE(face.faceNetId, kNoNet) << c.what;
        // Puts real images on the face before the frame, so that the release on the exhausted heap
        // has something to free.
        for (IonImage* image : {&face.fiveSenseBlendMask, &face.SRNetIn}) {
            ASSERT_EQ(ubo::mallocION(16, 16, kVIFormatGray, CL_MEM_READ_WRITE, CL_R, CL_UNSIGNED_INT8, &image->img,
                                     &image->ion, &image->cl, "exhausted_heap_test"),
                      0);
        }
        // Built while allocation still works; the comparison with it waits until the heap is
        // refilled.
        const std::map<int32_t, int> before = refCounts(*rig.algo);
        // A plain flag instead of EXPECT_THROW: until the heap is refilled nothing here may
        // allocate, and a failing check would build a message.
        bool threw = false;
        try {
            rig.algo->process(p);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        // The count goes into a plain number, and the heap is refilled before the first check.
        const long refused = zbtest::refusedAllocations();
        zbtest::refillHeap();
        EXPECT_TRUE(threw) << c.what;
        EXPECT_GT(refused, 1) << c.what << ": the clean-up ran after the heap was exhausted";
        ASSERT_EQ(rig.algo->faceItems().size(), 1u) << c.what;
        const FaceItem& after = rig.algo->faceItems()[0];
        EXPECT_EQ(after.fiveSenseBlendMask.ion.ion_hostptr, nullptr) << c.what;
        EXPECT_EQ(after.SRNetIn.ion.ion_hostptr, nullptr) << c.what;
        EXPECT_EQ(refCounts(*rig.algo), before) << c.what;
        EXPECT_FALSE(rig.algo->taskFlowPublished()) << c.what;
        EXPECT_EQ(rig.algo->workImageOfFrame().data[0], nullptr) << c.what;
        // The handle goes on: the next frame runs its graph.
        rig.algo->useBinder(nullptr);
        // Runs without the test binder and shows that the failed frame left nothing that blocks
        // the next one.
        EXPECT_EQ(rig.algo->process(p), 0) << c.what;
    }
}

// The Deinit steps of a frame give back every reference the frame took: each model ends at 0
// with its runner released.
TEST(FrameGraph, FramesGiveBackEveryModelReference) {
    REQUIRE_OPENCL();
    for (int32_t algoMode : {0, 2}) {
        Rig rig([&](BiltaConfig& cfg) { cfg.baseConfig.algoMode = algoMode; });
        BiltaProcParam p = rig.frame();
        // The second frame finds every runner released, so it has to bring the models up again and
        // give them back once more.
        for (int frame = 0; frame < 2; ++frame) {
            ASSERT_EQ(rig.algo->process(p), 0) << algoMode;
            ASSERT_EQ(rig.algo->faceItems().size(), 1u) << algoMode;
            for (const auto& m : rig.algo->netModels()) {
                EXPECT_EQ(m.second->refNum(), 0) << "mode " << algoMode << " nid " << m.first;
                EXPECT_FALSE(m.second->isInited()) << "mode " << algoMode << " nid " << m.first;
            }
        }
    }
}

// After an aborted graph the queue is finished before the release of the faces' images begins.
TEST(FrameGraph, CleanUpAfterAnAbortWaitsForTheQueue) {
    REQUIRE_OPENCL();
    Rig rig;
    zbtest::RecordingBinder binder;
    binder.hold("faceNetInit_0");
    rig.algo->useBinder(&binder);
    zbtest::LogCapture log(5);
    BiltaProcParam p = rig.frame();
    int ret = -1;
    std::thread frame([&] { ret = rig.algo->process(p); });
    ASSERT_TRUE(binder.waitStarted("faceNetInit_0"));
    // Placed while the step is held, so only finishes from the abort onwards are seen.
    zbtest::QueueSpy spy;
    EXPECT_EQ(rig.algo->abort(), 0);
    binder.release();
    frame.join();
    EXPECT_EQ(ret, BILTA_ERR_ABORTED);
    EXPECT_EQ(log.count("face[0] release images"), 1) << log.all();
    const std::vector<zbtest::LogCapture::Line> lines = log.lines();
    // Both start at the line count, meaning not found. A missing finish then fails the comparison
    // below; a missing release is caught by the count above.
    size_t finish = lines.size(), release = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        // Keeps the first finish only. Later finishes may follow the release and say nothing about
        // the order.
        if (finish == lines.size() && lines[i].text.find("queue spy: finish") != std::string::npos) finish = i;
        if (lines[i].text.find("face[0] release images") != std::string::npos) release = i;
    }
    EXPECT_LT(finish, release) << log.all();
}

// A face whose model cannot be found is removed before any task is made. The frame goes on without
// it and answers 0.
TEST(FrameGraph, FacesWithoutTheirModelsLeaveBeforeTheFlow) {
    REQUIRE_OPENCL();
    struct Case {
        const char* what;
        bool hd;
        std::function<void(FaceItem&)> edit;
        std::string log;
    };
    const Case cases[] = {
        {"unknown face net", false, [](FaceItem& f) { f.faceNetId = 42; }, "no model for nid 42"},
        {"unknown body net", false, [](FaceItem& f) { f.bodyNetId = 77; }, "no model for nid 77"},
        {"HD graph without an HD net", true, [](FaceItem& f) { f.faceHDNetId = -1; }, "no model for nid -1"},
    };
    for (const Case& c : cases) {
        Rig rig;
        zbtest::RecordingBinder binder;
        rig.algo->useBinder(&binder);
        BiltaProcParam p = rig.frame();
        // processSkin and processHD are called directly, so the images they work on have to be
        // prepared first.
        ASSERT_EQ(rig.algo->prevProcess(p), 0);
        // The face is erased during the call, so this reference is used only before it; the checks
        // afterwards go through faceItems().
        FaceItem& face = rig.algo->faceItemsForFrame()[0];
        face.faceNetId = 3;
        face.moleNetId = 5;
        face.sutNetId = 4;
        face.faceHDNetId = kHDNet;
        face.hairNetId = face.SRNetId = face.bodyNetId = -1;
        // Comes last and spoils one id of an otherwise complete set, so the log must name exactly
        // that id.
        c.edit(face);
        zbtest::LogCapture log(5);
        EXPECT_EQ(c.hd ? rig.algo->processHD(p) : rig.algo->processSkin(p), 0) << c.what;
        EXPECT_TRUE(log.contains("face[0] erased before the graph, " + c.log)) << c.what << "\n" << log.all();
        EXPECT_TRUE(rig.algo->faceItems().empty()) << c.what;
        EXPECT_TRUE(binder.tasks().empty()) << c.what;
        // With its only face gone, the frame hands out the unchanged source.
        EXPECT_EQ(rig.dst->bytes, rig.fx.frame->bytes) << c.what;
    }
}

}  // namespace
