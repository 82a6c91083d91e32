// Skin-mode frames with a face through the C interface: the bundled skin configuration with
// stand-in face and structure nets, soften off, on the host's OpenCL. Frames without faces of the
// application object whose soften finds the heap exhausted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "app/bilta_app.h"
#include "c_interface_util.h"
#include "config_writer.h"
#include "face_fixture.h"
#include "heap_exhaustion.h"
#include "kel/kel_debugger.h"
#include "model_writer.h"
#include "mole_net.h"
#include "test_support.h"
#include "zamu_bilta.h"

namespace {

const std::string kConfigDir = ZB_TEST_DATA_DIR "/config";
constexpr int kFaceNid = 30;
constexpr int kSutNid = 31;
constexpr int kMoleNid = 32;
constexpr int kHdNid = 33;
constexpr int kHairNid = 34;
constexpr int kSrNid = 35;

// A net of one u8 input of size x size whose outputs are outSize x outSize.
std::string modelXml(const zbtest::TempDir& dir, int nid, const std::string& file,
                     const std::vector<zbtest::TensorSpec>& outs, int size = 256, int outSize = 256) {
    const std::vector<zbtest::TensorSpec> ins = {zbtest::inputTensor("in", size, size, 3, "u8")};
    zbtest::ModelSpec netSpec;
    netSpec.nid = nid;
    netSpec.width = netSpec.height = size;
    netSpec.outWidth = netSpec.outHeight = outSize;
    netSpec.modelPath = zbtest::writeModel(dir.path(), file, ins, outs);
    netSpec.inputNode = zbtest::nodeNames(ins);
    netSpec.outputNode = zbtest::nodeNames(outs);
    return zbtest::modelConfigXml(netSpec, dir.path());
}

// The skin configuration with every face on the stand-in HD copy net 33, face net 30 and
// structure net 31, a mole net that finds nothing, and nothing else: no hair (unless hairLift is
// 0 or more), body or SR nets (unless srAdd is given), no quality, moire or depth conditions, no
// sharpening, face gain, colour fix or softening. The structure net adds sutAdd, the HD net's
// first output hdAdd, the hair net 34 hairLift to each RGB value of its input, the SR net 35,
// which enlarges 128 x 128 to 256 x 256, srAdd. The retouch tool's model map names the same nets.
std::string skinConfig(const zbtest::TempDir& dir, double sutAdd, double hdAdd = 0.0, double hairLift = -1.0,
                       std::optional<double> srAdd = std::nullopt) {
    auto copy = [](const char* n) { return zbtest::copyTensor(n, 256, 256, 3, "in", "u8"); };
    std::string models =
        modelXml(dir, kFaceNid, "face.json", {copy("o1"), copy("o2"), copy("o3")}) +
        modelXml(dir, kSutNid, "sut.json", {zbtest::affineTensor("s0", 256, 256, 3, "in", 1.0, sutAdd, "u8")}) +
        zbtest::modelConfigXml(zbtest::MoleNet().writeModel(dir.path(), "mole", kMoleNid), dir.path()) +
        modelXml(dir, kHdNid, "hd.json", {zbtest::affineTensor("h0", 256, 256, 3, "in", 1.0, hdAdd, "u8"), copy("h1")});
    const bool hair = hairLift >= 0.0;
    if (hair) {
        // A correction of hairLift / 127.5 at the output's scale of 1 / 127.5.
        zbtest::TensorSpec out = zbtest::constantTensor("hair", 256, 256, 3, hairLift / 127.5, "u8");
        out.scale = 1.0f / 127.5f;
        out.zeroPoint = 100;
        models += modelXml(dir, kHairNid, "hair.json", {out});
    }
    if (srAdd) {
        models += modelXml(dir, kSrNid, "sr.json", {zbtest::affineTensor("sr", 256, 256, 3, "in", 1.0, *srAdd, "u8")},
                           128, 256);
    }
    const std::string srNet = "SRNetId=\"" + std::to_string(srAdd ? kSrNid : -1) + "\"";
    const std::string select = "<modelSelect type=\"HDNet\"><model key=\"BigKids\" nid=\"" + std::to_string(kHdNid) +
                               "\"/></modelSelect>\n<modelSelect type=\"FaceNet\"><model key=\"Min\" faceNetId=\"" +
                               std::to_string(kFaceNid) + "\" sutNetId=\"" + std::to_string(kSutNid) +
                               "\"/></modelSelect>\n<modelSelect type=\"MoleNet\"><model key=\"Big\" nid=\"" +
                               std::to_string(kMoleNid) + "\"/></modelSelect>\n";
    const std::string face =
        "faceNetId=\"" + std::to_string(kFaceNid) + "\" faceHDNetId=\"" + std::to_string(kHdNid) + "\"";
    const std::string sut = "sutNetId=\"" + std::to_string(kSutNid) + "\"";
    std::vector<zbtest::ConfigEdit> edits = {
        {"<ModelConfigList>", select + "<ModelConfigList>\n" + models},
        {"faceNetId=\"1\"", face},
        {"faceNetId=\"3\"", face},
        {"sutNetId=\"4\"", sut},
        {"moleNetId=\"5\"", "moleNetId=\"" + std::to_string(kMoleNid) + "\""},
        {"hairNetId=\"7\"", "hairNetId=\"" + std::to_string(hair ? kHairNid : -1) + "\""},
        {"<HairColorFix>1</HairColorFix>", "<HairColorFix>0</HairColorFix>"},
        {"SRNetId=\"9\"", srNet},
        {"bodyNetId=\"8\"", "bodyNetId=\"-1\""},
        {"<Sharpen use=\"1\">", "<Sharpen use=\"0\">"},
        {"<FaceGain use=\"1\">", "<FaceGain use=\"0\">"},
        {"<ColorFix>1</ColorFix>", "<ColorFix>0</ColorFix>"},
        {"<BodyEffectConfigList use=\"1\"", "<BodyEffectConfigList use=\"0\""},
        zbtest::skinSoftenUse(false)};
    const std::vector<zbtest::ConfigEdit> checks = zbtest::noFrameChecks();
    edits.insert(edits.end(), checks.begin(), checks.end());
    return zbtest::writeConfig(dir.path(), "skin.xml", kConfigDir + "/bilta_skin.xml", edits);
}

// One synthetic face over a 640 x 480 NV12 portrait, through a handle on the skin configuration.
struct SkinApp {
    zbtest::TempDir dir;
    zbtest::FaceFixture fx;
    std::vector<int32_t> points;
    std::vector<float> confs{0.9f};
    BiltaFaceInfo info{};
    std::unique_ptr<zbtest::TestImage> dst;
    void* h = nullptr;

    explicit SkinApp(double sutAdd, double hdAdd = 0.0, double hairLift = -1.0,
                     std::optional<double> srAdd = std::nullopt) {
        const std::string conf = skinConfig(dir, sutAdd, hdAdd, hairLift, srAdd);
        EXPECT_FALSE(conf.empty());
        for (int i = 0; i < zbtest::kFixturePointNum; ++i) {
            points.push_back(fx.face.points[i][0]);
            points.push_back(fx.face.points[i][1]);
        }
        info.faceID = 7;
        std::memcpy(info.faceRect, fx.face.landmarkBox, sizeof(info.faceRect));
        info.keyPoints = points.data();
        info.keyPointNum = zbtest::kFixturePointNum;
        info.keyPointConfs = confs.data();
        info.keyPointConfsNum = 1;
        info.keyPartNum = 1;
        info.keyPartType[0] = 1;
        info.keyPartPointNum[0] = zbtest::kFixturePointNum;
        dst = zbtest::makeTestImage(fx.frameW, fx.frameH, kVIFormatNV12, 0, 17);
        h = zbtest::createOneFaceHandle(conf, fx.frameW, fx.frameH, &info);
    }
    ~SkinApp() { zbtest::closeHandle(h); }
    // One frame through the process call, or through the retouch tool with qiv.
    int process(const QIVParams* qiv = nullptr) {
        BiltaProcParam p = fx.frameParam(dst->img);
        return qiv ? zamuQIVToolProcess(h, &p, qiv) : zamuBiltaProcess(h, &p);
    }
    // Mean and largest luma difference of the destination from the source inside the box
    // around the face, and the largest outside it.
    void lumaDiff(const int32_t box[4], double* inside, int* worst, int* outside) const {
        double sum = 0;
        int64_t n = 0;
        *outside = *worst = 0;
        for (int32_t y = 0; y < fx.frameH; ++y) {
            for (int32_t x = 0; x < fx.frameW; ++x) {
                const int d = std::abs(int(dst->img.data[0][y * dst->img.stride[0] + x]) -
                                       int(fx.frame->img.data[0][y * fx.frame->img.stride[0] + x]));
                if (x >= box[0] && x < box[2] && y >= box[1] && y < box[3]) {
                    sum += d;
                    ++n;
                    *worst = std::max(*worst, d);
                } else {
                    *outside = std::max(*outside, d);
                }
            }
        }
        *inside = sum / double(n);
    }
    // Inside the face's box grown by a margin the mean change is at most maxMean and the largest
    // at least minWorst; nothing of the face's work lands outside it.
    void expectOnlyTheFace(double maxMean, int minWorst) const {
        const int32_t box[4] = {150, 40, 490, 420};
        double mean = 0;
        int worst = 0, outside = 0;
        lumaDiff(box, &mean, &worst, &outside);
        EXPECT_LE(mean, maxMean);
        EXPECT_GE(worst, minWorst);
        EXPECT_LE(outside, 1);
    }
};

TEST(ProcessSkin, FaceNetsReachTheFrame) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        double sutAdd;
        std::optional<double> srAdd;  // none: no SR net
        double maxMean;
        int minWorst;
    };
    const Case cases[] = {
        {"identity nets give the input", 0.0, std::nullopt, 1.0, 0},
        {"a brightening structure net changes the face", 40.0, std::nullopt, 255.0, 25},
        {"an identity SR net gives the input", 0.0, 0.0, 1.0, 0},
        {"a brightening SR net changes the face", 0.0, 40.0, 255.0, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs(5);
        SkinApp app(c.sutAdd, 0.0, -1.0, c.srAdd);
        ASSERT_NE(app.h, nullptr);
        // Two frames on one init: the per-frame reset lets the second reach the final blend too.
        for (int frame = 0; frame < 2; ++frame) {
            SCOPED_TRACE(frame);
            logs.clear();
            std::memset(app.dst->bytes.data(), 17, app.dst->bytes.size());
            ASSERT_EQ(app.process(), 0) << logs.all();
            EXPECT_EQ(logs.count("skinBlend         face[0] timecost"), 1) << logs.all();
            EXPECT_EQ(logs.contains("SRNetForward         face[0] timecost"), c.srAdd.has_value()) << logs.all();
            EXPECT_FALSE(logs.contains("has no body yet face")) << logs.all();
            EXPECT_FALSE(logs.contains("step SRNet")) << logs.all();
            app.expectOnlyTheFace(c.maxMean, c.minWorst);
        }
    }
}

// A retouch record: the HD net BigKids, or the face net Min with the mole net Big; the face-net
// ratios take des only, the HD fusion and blend ratios are full.
QIVParams retouchRecord(bool hd, bool faceNet) {
    QIVParams q{};
    q.qivParamNum = 1;
    QIVFaceParam& r = q.qivFaceParams[0];
    r.bodyNetParam.bodyNetType = -1;
    r.hdNetParam.hdNetType = hd ? 0 : -1;
    for (int i = 0; i < 7; ++i) {
        r.hdNetParam.hdNetOutRatios[i] = 100;
        r.hdNetParam.blendRatios[i] = 100;
    }
    QIVFaceNetParam& f = r.faceNetParam;
    f.faceNetType = faceNet ? 0 : -1;
    f.moleRemoval = -1;
    int32_t* rows[] = {f.fiveSenseRatios, f.faceSkinRatios, f.faceHairRatios, f.bodyOtherRatios, f.silkwormRatios};
    for (int32_t* row : rows) row[1] = 100;
    for (int32_t& v : f.struFusionRatios) v = 100;
    r.moleNetParam.moleNetType = faceNet ? 0 : -1;
    return q;
}

TEST(ProcessSkin, RetouchToolBlendsTheFacePaths) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        bool hd, faceNet;
        double sutAdd, hdAdd;
        double maxMean;
        int minWorst;
        const char* log;
    };
    const Case cases[] = {
        {"HD only, identity", true, false, 0.0, 0.0, 1.0, 0, "skinBlendHDOnly  face[0] timecost"},
        {"face net, identity", false, true, 0.0, 0.0, 1.0, 0, "skinBlend         face[0] timecost"},
        {"HD only, brightening", true, false, 0.0, 40.0, 255.0, 25, "skinBlendHDOnly  face[0] timecost"},
        {"face net, brightening", false, true, 40.0, 0.0, 255.0, 25, "skinBlend         face[0] timecost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs(5);
        SkinApp app(c.sutAdd, c.hdAdd);
        ASSERT_NE(app.h, nullptr);
        const QIVParams q = retouchRecord(c.hd, c.faceNet);
        ASSERT_EQ(app.process(&q), 0) << logs.all();
        ASSERT_TRUE(logs.contains(c.log)) << logs.all();
        app.expectOnlyTheFace(c.maxMean, c.minWorst);
    }
}

// Every ratio and weight of a retouch record, in percent, lies within kBiltaMaxQIVRatio either
// way (the -1000..1000 of the configuration's lists): past it the call gives 3 before anything is
// written; at the bounds the face runs through the HD and face nets (no value overflows on its way
// into the masks). Each field is set in its last element, the others as the record has them.
TEST(ProcessSkin, RetouchRatiosOutsideTheirBoundAreRefused) {
    REQUIRE_OPENCL();
    using Field = std::function<int32_t&(QIVFaceParam&)>;
    const std::pair<const char*, Field> fields[] = {
        {"bodyNetOutRatios", [](QIVFaceParam& r) -> int32_t& { return r.bodyNetParam.bodyNetOutRatios[6]; }},
        {"bodydetailRatios", [](QIVFaceParam& r) -> int32_t& { return r.bodyNetParam.bodydetailRatios[6]; }},
        {"hdNetOutRatios", [](QIVFaceParam& r) -> int32_t& { return r.hdNetParam.hdNetOutRatios[6]; }},
        {"hd blendRatios", [](QIVFaceParam& r) -> int32_t& { return r.hdNetParam.blendRatios[6]; }},
        {"fiveSenseRatios", [](QIVFaceParam& r) -> int32_t& { return r.faceNetParam.fiveSenseRatios[3]; }},
        {"faceSkinRatios", [](QIVFaceParam& r) -> int32_t& { return r.faceNetParam.faceSkinRatios[3]; }},
        {"faceHairRatios", [](QIVFaceParam& r) -> int32_t& { return r.faceNetParam.faceHairRatios[3]; }},
        {"bodyOtherRatios", [](QIVFaceParam& r) -> int32_t& { return r.faceNetParam.bodyOtherRatios[3]; }},
        {"silkwormRatios", [](QIVFaceParam& r) -> int32_t& { return r.faceNetParam.silkwormRatios[3]; }},
        {"struFusionRatios", [](QIVFaceParam& r) -> int32_t& { return r.faceNetParam.struFusionRatios[3]; }},
        {"face blendRatios", [](QIVFaceParam& r) -> int32_t& { return r.faceNetParam.blendRatios[6]; }},
        {"mole score", [](QIVFaceParam& r) -> int32_t& { return r.moleNetParam.score; }},
        {"mole c0", [](QIVFaceParam& r) -> int32_t& { return r.moleNetParam.c0; }},
        {"mole c1", [](QIVFaceParam& r) -> int32_t& { return r.moleNetParam.c1; }},
        {"detailFusionRatios", [](QIVFaceParam& r) -> int32_t& { return r.fusion.detailFusionRatios[6]; }},
        {"sharpenWeights", [](QIVFaceParam& r) -> int32_t& { return r.fusion.sharpenWeights[6]; }},
    };
    const int32_t values[] = {std::numeric_limits<int32_t>::min(), -kBiltaMaxQIVRatio - 1, -kBiltaMaxQIVRatio, -1,
                              kBiltaMaxQIVRatio, kBiltaMaxQIVRatio + 1, std::numeric_limits<int32_t>::max()};
    zbtest::LogCapture logs(5);
    SkinApp app(0.0);
    ASSERT_NE(app.h, nullptr);
    for (const auto& f : fields) {
        for (int32_t v : values) {
            SCOPED_TRACE(std::string(f.first) + " " + std::to_string(v));
            QIVParams q = retouchRecord(true, true);
            f.second(q.qivFaceParams[0]) = v;
            const bool inBound = v >= -100000 && v <= 100000;
            std::memset(app.dst->bytes.data(), 17, app.dst->bytes.size());
            logs.clear();
            EXPECT_EQ(app.process(&q), inBound ? BILTA_OK : BILTA_ERR_PARAM) << logs.all();
            if (!inBound) {
                EXPECT_TRUE(logs.contains("check cond 'qivRatiosOk(qivParams.qivFaceParams[i])' failed!"));
                EXPECT_TRUE(std::all_of(app.dst->bytes.begin(), app.dst->bytes.end(), [](uint8_t b) { return b == 17; }));
            } else {
                EXPECT_TRUE(logs.contains("skinBlend         face[0] timecost")) << logs.all();
            }
        }
    }
}

// One frame with hair up to above the face box (whose top is row 68), so that the face has a
// hair box; hairLift below 0: no hair net. The destination's luma, or empty on a failure.
std::vector<uint8_t> hairFrame(double hairLift, std::unique_ptr<SkinApp>* keep) {
    zbtest::LogCapture logs(5);
    std::unique_ptr<SkinApp> app(new SkinApp(0.0, 0.0, hairLift));
    EXPECT_NE(app->h, nullptr);
    for (int32_t y = 20; y < 100; ++y) std::memset(app->fx.frame->img.data[0] + y * app->fx.frame->img.stride[0] + 240, 30, 160);
    for (int32_t my = 10; my < 50; ++my) {
        std::memset(app->fx.portMask->img.data[0] + my * app->fx.portMask->img.stride[0] + 120, 1, 80);
        std::memset(app->fx.hairMask->img.data[0] + my * app->fx.hairMask->img.stride[0] + 120, 0, 80);
    }
    EXPECT_EQ(app->process(), 0) << logs.all();
    if (hairLift >= 0.0) {
        EXPECT_TRUE(logs.contains("step2: face[0] hairBox_ltrb")) << logs.all();
        EXPECT_TRUE(logs.contains("hairNetProcOutHD         face[0] timecost")) << logs.all();
        EXPECT_FALSE(logs.contains("step hairNet")) << logs.all();
        EXPECT_FALSE(logs.contains("calcHairBlendMask_0 has no body")) << logs.all();
    }
    const VImage& dst = app->dst->img;
    std::vector<uint8_t> luma(dst.data[0], dst.data[0] + size_t(dst.stride[0]) * dst.height);
    *keep = std::move(app);
    return luma;
}

TEST(ProcessSkin, HairNetReachesOnlyTheHair) {
    REQUIRE_OPENCL();
    std::unique_ptr<SkinApp> none, flat, lifted;
    const std::vector<uint8_t> a = hairFrame(-1.0, &none);
    const std::vector<uint8_t> b = hairFrame(0.0, &flat);
    const std::vector<uint8_t> c = hairFrame(20.0, &lifted);
    ASSERT_FALSE(HasFailure());
    const zbtest::FaceFixture& fx = lifted->fx;
    const VImage& hair = fx.hairMask->img;
    const int32_t stride = lifted->dst->img.stride[0];
    auto maskAt = [&](int32_t x, int32_t y) {
        const int32_t mx = std::min(std::max(x, 0), int32_t(hair.width) - 1);
        const int32_t my = std::min(std::max(y, 0), int32_t(hair.height) - 1);
        return hair.data[0][my * hair.stride[0] + mx];
    };
    double kept = 0, lift = 0;
    int n = 0, strayed = 0;
    for (int32_t y = 0; y < fx.frameH; ++y) {
        for (int32_t x = 0; x < fx.frameW; ++x) {
            const size_t i = size_t(y) * stride + x;
            const int32_t mx = int32_t(fx.maskX(x + 0.5f)), my = int32_t(fx.maskY(y + 0.5f));
            bool nearHair = false;
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx) nearHair = nearHair || maskAt(mx + dx, my + dy) != 255;
            }
            // The lift of the brightening net over the identity one stays on the hair.
            if (!nearHair && std::abs(int(c[i]) - int(b[i])) > 2) ++strayed;
            if (maskAt(mx, my) == 0 && fx.frame->img.data[0][y * fx.frame->img.stride[0] + x] < 50) {
                kept += std::abs(int(b[i]) - int(a[i]));
                lift += int(c[i]) - int(b[i]);
                ++n;
            }
        }
    }
    ASSERT_GT(n, 1000);
    EXPECT_EQ(strayed, 0);
    // The identity net keeps the hair within its round trip; the lift is 20 at the hair fusion
    // ratio of the configuration's max face, 0.8.
    EXPECT_LE(kept / n, 1.0);
    EXPECT_NEAR(lift / n, 16.0, 2.0);
}

TEST(ProcessSkin, GainMapIsSmoothedOnlyAroundTheFace) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        uint32_t format, w, h;
        double sutAdd;
        bool given, usable;
        int minWorst, maxWorst;  // inside the face's box at gain-map resolution
    };
    const Case cases[] = {
        {"NV12 at 1/4, structure net brightens", kVIFormatNV12, 160, 120, 40.0, true, true, 10, 255},
        {"NV21 at 1/2, structure net brightens", kVIFormatNV21, 320, 240, 40.0, true, true, 10, 255},
        {"no whole fraction of the frame", kVIFormatNV12, 160, 100, 40.0, true, false, 0, 0},
        {"none handed over", kVIFormatNV12, 160, 120, 40.0, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture logs(5);
        SkinApp app(c.sutAdd);
        ASSERT_NE(app.h, nullptr);
        std::unique_ptr<zbtest::TestImage> gain = zbtest::makeTestImage(c.w, c.h, c.format);
        // Stripes the blur smooths, in colours the conversions to RGB and back only round.
        const VImage& g = gain->img;
        for (uint32_t y = 0; y < g.height; ++y) {
            for (uint32_t x = 0; x < g.width; ++x) g.data[0][y * g.stride[0] + x] = static_cast<uint8_t>(60 + (x / 2 % 3) * 40);
        }
        for (uint32_t y = 0; y < g.height / 2; ++y) {
            for (uint32_t x = 0; x < g.width; ++x) g.data[1][y * g.stride[1] + x] = static_cast<uint8_t>(120 + (x + y) % 16);
        }
        const std::vector<uint8_t> before = gain->bytes;
        BiltaGainmapInfo info{};
        info.gainmap = c.given ? &gain->img : nullptr;
        ASSERT_EQ(zamuBiltaSetParam(app.h, kBiltaKeyGainmapInfo, &info), 0);
        for (int frame = 0; frame < 2; ++frame) ASSERT_EQ(app.process(), 0) << logs.all();
        EXPECT_EQ(logs.count("gainmapBlend         face[0] timecost"), c.usable ? 2 : 0)
            << logs.all();
        // The face's box grown by a margin, at gain-map resolution.
        const int32_t s = 640 / int32_t(c.w);
        const int32_t box[4] = {150 / s, 40 / s, 490 / s, 420 / s};
        int worst = 0, outside = 0;
        for (int p = 0; p < 2; ++p) {
            for (uint32_t y = 0; y < (p == 0 ? g.height : g.height / 2); ++y) {
                for (uint32_t x = 0; x < g.width; ++x) {
                    const size_t at = size_t(g.data[p] - g.data[0]) + y * g.stride[p] + x;
                    const int d = std::abs(int(gain->bytes[at]) - int(before[at]));
                    const int32_t fx = p == 0 ? int32_t(x) : int32_t(x / 2) * 2, fy = p == 0 ? int32_t(y) : int32_t(y) * 2;
                    const bool in = fx >= box[0] && fx < box[2] && fy >= box[1] && fy < box[3];
                    (in ? worst : outside) = std::max(in ? worst : outside, d);
                }
            }
        }
        EXPECT_GE(worst, c.minWorst);
        EXPECT_LE(worst, c.maxWorst);
        EXPECT_EQ(outside, 0);
    }
}

// Runs the heap out when the soften of a frame begins: its first allocation fails and so does
// every later one. The soften's debug line, just before its first allocation, arms it.
class HeapRunsOutInTheSoften {
public:
    HeapRunsOutInTheSoften() : saved_(kel::Default::getDebugger()->logLevel.load()) {
        kel::Default::getDebugger()->logLevel = 5;
        kel::Default::getDebugger()->setLogSink(&sink, nullptr);
    }
    ~HeapRunsOutInTheSoften() {
        kel::Default::getDebugger()->setLogSink(nullptr, nullptr);
        kel::Default::getDebugger()->logLevel = saved_;
    }

private:
    static void sink(int, const char*, const char* text, void*) {
        if (std::strstr(text, "skinSoftenConfig.use = ") != nullptr) zbtest::exhaustHeapAfter(1);
    }
    int32_t saved_;
};

// A frame without faces whose soften throws (a destination of another size, whose working image
// is the frame's own; a source inside the destination, which the frame copies) gives 2 and keeps
// none of its images, through either frame call; the next frame is the one the handle gave before.
TEST(ProcessSkin, SoftenOnAnExhaustedHeapKeepsNoFrameImage) {
    REQUIRE_OPENCL();
    zbtest::TempDir dir;
    const std::string conf = zbtest::writeConfig(dir.path(), "soften.xml", kConfigDir + "/bilta_skin.xml",
                                                 zbtest::noFrameChecks());
    ASSERT_FALSE(conf.empty());
    const BiltaVersion version = {3, 5, 0, 13, "libzamu_bilta V3.5.0.13", "Compiled on Jan  2 2027 at 10:11:12"};
    struct Case {
        const char* what;
        uint32_t dw, dh;
        bool inPlace, retouch;
    };
    const Case cases[] = {
        {"half-size destination", 48, 32, false, false},
        {"in place", 96, 64, true, false},
        {"retouch, half-size destination", 48, 32, false, true},
        {"retouch, in place", 96, 64, true, true},
    };
    std::unique_ptr<QIVParams> qiv(new QIVParams{});
    qiv->qivParamNum = 1;
    qiv->qivFaceParams[0].bodyNetParam.bodyNetType = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BiltaApp app;
        BiltaCreateParam cp{};
        cp.confPath = conf.c_str();
        ASSERT_EQ(app.create(cp, version), 0);
        BiltaInitParam ip{};
        ip.width = 96;
        ip.height = 64;
        ip.isoValue = 100;
        ip.luxIndex = 200.f;
        ip.uiZoom = 1.f;
        ASSERT_EQ(app.init(ip), 0);
        auto src = zbtest::makeTestImage(96, 64, kVIFormatNV21);
        for (size_t i = 0; i < src->bytes.size(); ++i) src->bytes[i] = static_cast<uint8_t>(i * 7 % 251);
        auto dst = zbtest::makeTestImage(c.dw, c.dh, kVIFormatNV21, 0, 9);
        auto skin = zbtest::makeTestImage(96, 64, kVIFormatGray, 0, 0);  // skin everywhere
        BiltaProcParam p{};
        p.srcImg = c.inPlace ? dst->img : src->img;
        p.dstImg = dst->img;
        for (VImage& m : p.segMasks) m = skin->img;
        // Each frame starts from the same bytes (in place, the source's), written over the
        // destination's own buffer.
        const std::vector<uint8_t> start = c.inPlace ? src->bytes : dst->bytes;
        auto frame = [&] {
            std::copy(start.begin(), start.end(), dst->bytes.begin());
            return c.retouch ? app.processQIVTool(p, *qiv) : app.process(p);
        };
        ASSERT_EQ(frame(), 0);
        const std::vector<uint8_t> softened = dst->bytes;
        ASSERT_NE(softened, start);

        int ret = -1;
        {
            HeapRunsOutInTheSoften exhausted;
            ret = frame();
            zbtest::refillHeap();
        }
        EXPECT_EQ(ret, BILTA_ERR_EXCEPTION);
        EXPECT_GT(zbtest::refusedAllocations(), 0);
        // What is left of the frame is the caller's own images, or nothing.
        const BiltaAlgo& algo = *app.getAlgo();
        EXPECT_TRUE(algo.srcImage().data[0] == nullptr || algo.srcImage().data[0] == p.srcImg.data[0]);
        EXPECT_TRUE(algo.workImageOfFrame().data[0] == nullptr || algo.workImageOfFrame().data[0] == p.dstImg.data[0]);

        EXPECT_EQ(frame(), 0);
        EXPECT_EQ(dst->bytes, softened);
        EXPECT_EQ(app.deinit(), 0);
        EXPECT_EQ(app.destroy(), 0);
    }
}

}  // namespace
