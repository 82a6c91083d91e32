// The per-frame driver's admission and ratio rules, each as a table of cases whose expected values
// follow from the rule: the attribute record a face takes, the face-net margins by class, the focus
// face's exemption from the distance check, the portrait label of a face, and the slider ramps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo_rig.h"
#include "config_writer.h"
#include "face_fixture.h"
#include "require_opencl.h"
#include "test_support.h"

namespace {

const std::string kConfigDir = ZB_TEST_DATA_DIR "/config";
constexpr int32_t kFaceNet = 3;  // the bundled configuration's 256 x 256 face net
constexpr int32_t kHDNet = 13;   // the HD net of that size among zbtest::withHDNets()
constexpr int32_t kFaceID = 7;

// Every face condition of every effect on the HD net and kFaceNet, without hair or SR nets; the run
// conditions and the depth check off.
void plainFaceNets(BiltaConfig& cfg) {
    for (EffectConfig& e : cfg.effectConfigs) {
        for (FaceTypeConfig& t : e.faceTypeConfigs) {
            for (FaceCond& c : t.faceConds) {
                c.faceHDNetId = kHDNet;
                c.faceNetId = kFaceNet;
                c.hairNetId = -1;
                c.SRNetId = -1;
                c.addCondNum = 0;
            }
        }
        for (FaceConfig& f : e.faceConfigs) {
            f.runUse = 0;
            f.iqaUse = 0;
            f.rixUse = 0;
        }
        e.depthConfig.use = 0;
    }
}

// Conditions under which the fixture's face is of class k: every larger class out of reach, class
// k taken at any size.
void faceClassIs(BiltaConfig& cfg, int32_t k) {
    for (EffectConfig& e : cfg.effectConfigs) {
        for (FaceTypeConfig& t : e.faceTypeConfigs) {
            for (int32_t c = 0; c < FACE_CLASS_NUM; ++c) {
                FaceCond& cond = t.faceConds[c];
                const int32_t side = c > k ? 100000 : 0;
                cond.minSize = cond.minWid = cond.minHei = side;
            }
        }
    }
}

ModelConfig* modelOf(BiltaConfig& cfg, int32_t nid) {
    for (int32_t i = 0; i < cfg.modelConfigNum; ++i) {
        if (cfg.modelConfigs[i] && cfg.modelConfigs[i]->nid == nid) return cfg.modelConfigs[i];
    }
    return nullptr;
}

// The fixture's face, initialised on an algorithm object over the bundled skin configuration and
// the HD nets of zbtest::withHDNets().
struct Rig {
    zbtest::TempDir dir;
    BiltaConfig cfg;
    zbtest::FaceFixture fx;
    std::vector<int32_t> points;
    float conf = 0.9f;
    std::unique_ptr<zbtest::TestImage> dst;
    std::unique_ptr<BiltaAlgo> algo;

    explicit Rig(const std::function<void(BiltaConfig&)>& edit = nullptr) {
        const std::string path =
            zbtest::writeConfig(dir.path(), "c.xml", kConfigDir + "/bilta_skin.xml", {zbtest::withHDNets()});
        EXPECT_EQ(parseConfig(path.c_str(), &cfg), 0);
        cfg.baseConfig.iqaConfig.use = 0;
        cfg.baseConfig.rixConfig.use = 0;
        cfg.baseConfig.skinSoftenConfig.use = 0;
        plainFaceNets(cfg);
        if (edit) edit(cfg);
        BiltaFaceInfo info = fx.faceInfo(&points, &conf);
        info.faceID = kFaceID;
        dst = zbtest::makeTestImage(fx.frameW, fx.frameH, kVIFormatNV12, 0, 17);
        algo.reset(new BiltaAlgo(&cfg, nullptr));
        BiltaCreateParam cp{};
        EXPECT_EQ(algo->create(cp), 0);
        BiltaInitParam p{};
        p.width = fx.frameW;
        p.height = fx.frameH;
        p.isoValue = 100;
        p.uiZoom = 1.f;
        p.faceNum = 1;
        p.pFaceInfos = &info;
        EXPECT_EQ(algo->init(p), 0);
    }
    ~Rig() {
        algo->deinit();
        algo->destroy();
    }
    BiltaProcParam frame() const { return fx.frameParam(dst->img); }
};

// Each frame gives a face the age and gender of the first of the caller's first faceNum attribute
// records with the face's id, and 0 and 0 when there is none; init's values never last.
TEST(FrameAttributes, FirstRecordOfTheFaceAmongTheCounted) {
    REQUIRE_OPENCL();
    struct Record {
        int32_t faceID, age, gender;
    };
    struct Case {
        const char* name;
        int32_t faceNum;
        std::vector<Record> records;
        int32_t age, gender;
    };
    const Case cases[] = {
        {"no records", 0, {}, 0, 0},
        {"the face's record third", 3, {{3, 5, 1}, {4, 6, 1}, {kFaceID, 2, 1}}, 2, 1},
        {"only other faces' records", 2, {{3, 5, 1}, {4, 6, 1}}, 0, 0},
        {"two records of the face: the first", 4, {{1, 1, 0}, {kFaceID, 3, 0}, {2, 2, 1}, {kFaceID, 6, 1}}, 3, 0},
        {"the face's record past the count", 2, {{3, 5, 1}, {4, 6, 1}, {kFaceID, 2, 1}}, 0, 0},
        {"a record in the last slot", MAX_FACE_NUM, {{1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {kFaceID, 4, 1}}, 4,
         1},
    };
    Rig rig;
    ASSERT_EQ(rig.algo->faceItems().size(), 1u);
    // The cases run as successive frames of one handle: each starts from what the last left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BiltaExtraParam& extra = rig.cfg.extraParam;
        std::memset(extra.faceAttrs, 0, sizeof(extra.faceAttrs));
        extra.faceNum = c.faceNum;
        for (size_t i = 0; i < c.records.size(); ++i) {
            extra.faceAttrs[i].faceID = c.records[i].faceID;
            extra.faceAttrs[i].ageType = c.records[i].age;
            extra.faceAttrs[i].genderType = c.records[i].gender;
        }
        zbtest::LogCapture log(5);
        ASSERT_EQ(rig.algo->process(rig.frame()), 0) << log.all();
        ASSERT_EQ(rig.algo->faceItems().size(), 1u) << log.all();
        EXPECT_EQ(rig.algo->faceItems()[0].ageType, c.age);
        EXPECT_EQ(rig.algo->faceItems()[0].genderType, c.gender);
    }
}

// A face-net record whose margins are still negative gets 36 in mode 0 for the classes 1 to 3 and
// 0 otherwise, from the first admitted face that uses it; later frames keep that value.
TEST(FrameMargins, ByModeAndClassOfTheFirstFace) {
    REQUIRE_OPENCL();
    struct Case {
        int32_t algoMode;
        int32_t first, later;  // the face's class in the first and a later frame
        int32_t padding;
    };
    const Case cases[] = {
        {0, 0, 1, 0}, {0, 1, 0, 36}, {0, 2, 0, 36}, {0, 3, 3, 36}, {1, 2, 2, 0}, {7, 3, 3, 0}, {8, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.algoMode) + " class " + std::to_string(c.first) + " then " +
                     std::to_string(c.later));
        Rig rig([&](BiltaConfig& cfg) {
            cfg.baseConfig.algoMode = c.algoMode;
            faceClassIs(cfg, c.first);
        });
        ModelConfig* model = modelOf(rig.cfg, kFaceNet);
        ASSERT_NE(model, nullptr);
        model->inRPadding = -1;
        model->outRPadding = -1;
        zbtest::LogCapture log(5);
        ASSERT_EQ(rig.algo->process(rig.frame()), 0) << log.all();
        ASSERT_EQ(rig.algo->faceItems().size(), 1u) << log.all();
        EXPECT_EQ(rig.algo->faceItems()[0].faceType, c.first);
        EXPECT_EQ(model->inRPadding, c.padding);
        EXPECT_EQ(model->outRPadding, c.padding);
        faceClassIs(rig.cfg, c.later);
        ASSERT_EQ(rig.algo->process(rig.frame()), 0) << log.all();
        ASSERT_EQ(rig.algo->faceItems().size(), 1u) << log.all();
        EXPECT_EQ(rig.algo->faceItems()[0].faceType, c.later);
        EXPECT_EQ(model->inRPadding, c.padding);
        EXPECT_EQ(model->outRPadding, c.padding);
    }
}

// The face that holds the focus point keeps the full effect without a distance check; every other
// face, and every face when the caller gave the point itself, is checked. The depth map puts the
// focus window (5 x 5 samples about the focus point) at 1 mm and everything else at 1000 mm, so a
// checked face, whose box mean lies far from 1 mm, is dropped.
TEST(FrameFocusFace, OnlyTheFocusFaceSkipsTheDistanceCheck) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        bool byRectangle;  // else the caller's focus point
        bool secondFace;
        std::vector<bool> kept;
    };
    const Case cases[] = {
        {"focus point given: the face is checked", false, false, {false}},
        {"focus rectangle on the face's cheek: it is exempt", true, false, {true}},
        {"focus rectangle on the first of two faces: the second is checked", true, true, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig([](BiltaConfig& cfg) {
            for (EffectConfig& e : cfg.effectConfigs) {
                e.depthConfig.use = 1;
                e.depthConfig.reduceStart = 0;
                e.depthConfig.reduceEnd = 3;
            }
        });
        std::vector<FaceItem>& faces = rig.algo->faceItemsForFrame();
        ASSERT_EQ(faces.size(), 1u);
        faces[0].distanceFactor = 0.25f;
        if (c.secondFace) {
            faces.push_back(faces[0]);
            faces[1].index = 1;
        }
        const int32_t* cheek = faces[0].points[96];
        const int32_t px = cheek[0] * 64 / 640, py = cheek[1] * 48 / 480;
        std::vector<uint16_t> raw(64 * 48, 1);  // fb 10: 1000 mm
        for (int32_t y = py - 2; y <= py + 2; ++y) {
            for (int32_t x = px - 2; x <= px + 2; ++x) raw[y * 64 + x] = 1000;  // 1 mm
        }
        VImage depth{};
        depth.format = kVIFormatGrayU16;
        depth.width = 64;
        depth.height = 48;
        depth.data[0] = reinterpret_cast<uint8_t*>(raw.data());
        depth.stride[0] = 128;
        BiltaDepthInfo& d = rig.cfg.extraParam.depthInfo;
        d = BiltaDepthInfo{};
        d.fb = 10.f;
        d.depth = &depth;
        if (c.byRectangle) {
            const int32_t rect[4] = {cheek[0] - 4, cheek[1] - 4, cheek[0] + 4, cheek[1] + 4};
            std::memcpy(d.focusRect, rect, sizeof(rect));
        } else {
            d.focusPoint[0] = cheek[0];
            d.focusPoint[1] = cheek[1];
        }
        zbtest::LogCapture log(5);
        ASSERT_EQ(rig.algo->process(rig.frame()), 0) << log.all();
        EXPECT_EQ(rig.algo->focusFaceIdx(), c.byRectangle ? 0 : -1);
        size_t left = 0;
        for (size_t i = 0; i < c.kept.size(); ++i) {
            const std::string face = "face[" + std::to_string(i) + "]";
            EXPECT_EQ(log.contains("bypass " + face + " since distance not valid!"), !c.kept[i]) << face;
            // The check logs the face's distance and the ramp; the exempt face has no such line.
            bool checked = false;
            for (const zbtest::LogCapture::Line& l : log.lines()) {
                checked = checked || (l.text.find(face + " distance ") != std::string::npos &&
                                      l.text.find(", start 0 end 30") != std::string::npos);
            }
            EXPECT_EQ(checked, !(c.byRectangle && i == 0)) << face << "\n" << log.all();
            left += c.kept[i];
        }
        ASSERT_EQ(rig.algo->faceItems().size(), left);
        if (left > 0) {
            EXPECT_EQ(rig.algo->faceItems()[0].index, 0);
            EXPECT_EQ(rig.algo->faceItems()[0].distanceFactor, 1.0f);
        }
        rig.cfg.extraParam.depthInfo.depth = nullptr;
    }
}

// A face's portrait label is the most frequent value of the portrait mask (at the work size, here
// the caller's size) in the box of its points 78, 96 and 99 scaled to the mask: columns
// x0 = 512 * min x / 640 up to x1 = 512 * max x / 640, x1 excluded (one column at x0, or the last
// one, when the two meet), rows likewise with 480; 255 is no label, the smaller value wins a tie,
// and a face with no label is dropped.
TEST(FramePortraitLabel, MostFrequentValueOfTheFacesBox) {
    REQUIRE_OPENCL();
    struct Case {
        const char* name;
        int32_t xs[3];  // x of points 78, 96, 99 in the frame
        // Paints the mask (already filled with the ring value) inside [x0, x1) x [y0, y1).
        std::function<void(zbtest::TestImage&, int32_t x0, int32_t x1, int32_t y0, int32_t y1)> paint;
        uint8_t ring;  // the mask outside the box
        int32_t label;  // -1: dropped
    };
    auto at = [](zbtest::TestImage& m, int32_t x, int32_t y) -> uint8_t& {
        return m.img.data[0][y * m.img.stride[0] + x];
    };
    // Columns before the middle (moved by shift) a, the others b.
    auto halves = [&](uint8_t a, uint8_t b, int32_t shift) {
        return [=](zbtest::TestImage& m, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
            const int32_t mid = (x0 + x1) / 2 + shift;
            for (int32_t y = y0; y < y1; ++y) {
                for (int32_t x = x0; x < x1; ++x) at(m, x, y) = x < mid ? a : b;
            }
        };
    };
    const Case cases[] = {
        // The ring is 6: counting the closing column or row, or one before the box, breaks the tie.
        {"a tie goes to the smaller value", {300, 250, 350}, halves(6, 4, 0), 6, 4},
        {"one column more wins over the smaller value", {300, 250, 350}, halves(6, 4, 1), 4, 6},
        {"label 0 ties with 3", {300, 250, 350}, halves(3, 0, 0), 3, 0},
        {"255 is not counted",
         {300, 250, 350},
         [&](zbtest::TestImage& m, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
             halves(255, 255, 0)(m, x0, x1, y0, y1);
             at(m, x0, y0) = 7;
         },
         5,
         7},
        {"only 255 drops the face", {300, 250, 350}, halves(255, 255, 0), 5, -1},
        {"points in one column: that column", {320, 320, 320},
         [&](zbtest::TestImage& m, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
             EXPECT_EQ(x1, x0 + 1);
             for (int32_t y = y0; y < y1; ++y) at(m, x0, y) = 8;
         },
         5, 8},
        {"points on the right border: the last column", {640, 640, 640},
         [&](zbtest::TestImage& m, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
             EXPECT_EQ(x0, 511);
             EXPECT_EQ(x1, 512);
             for (int32_t y = y0; y < y1; ++y) at(m, 511, y) = 8;
         },
         5, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::vector<FaceItem>& faces = rig.algo->faceItemsForFrame();
        ASSERT_EQ(faces.size(), 1u);
        const int32_t ids[3] = {78, 96, 99};
        const int32_t ys[3] = {180, 240, 240};
        for (int i = 0; i < 3; ++i) {
            faces[0].points[ids[i]][0] = c.xs[i];
            faces[0].points[ids[i]][1] = ys[i];
        }
        const int32_t minX = *std::min_element(c.xs, c.xs + 3), maxX = *std::max_element(c.xs, c.xs + 3);
        int32_t x0 = 512 * minX / 640, x1 = 512 * maxX / 640;
        if (x0 == x1) {
            if (x1 == 512) x0 = 511;
            x1 = x0 + 1;
        }
        const int32_t y0 = 512 * 180 / 480, y1 = 512 * 240 / 480;
        std::unique_ptr<zbtest::TestImage> port = zbtest::makeTestImage(512, 512, kVIFormatGray, 0, c.ring);
        c.paint(*port, x0, x1, y0, y1);
        BiltaProcParam p = rig.frame();
        p.segMasks[0] = port->img;
        zbtest::LogCapture log(5);
        ASSERT_EQ(rig.algo->refineMask(p), 0);
        if (c.label < 0) {
            EXPECT_TRUE(rig.algo->faceItems().empty());
            EXPECT_TRUE(log.contains("bypass face[0] because portMask are not valid")) << log.all();
        } else {
            ASSERT_EQ(rig.algo->faceItems().size(), 1u);
            EXPECT_EQ(rig.algo->faceItems()[0].portMaskVal, c.label);
        }
    }
}

// The slider curves between their end points, and the slider's clamp, at values computed from the
// curves' formulas for the ratios (0.1, 0.2, 0.3, 0.4).
TEST(FrameSliderRamps, CurvesBetweenTheirEnds) {
    struct Case {
        int32_t age, gender, slider;
        float out[4];
    };
    const Case cases[] = {
        // Youth female, 16..30: u = 2 - s / 15, r0 + (0.5 - r0) u, r1 + (0.5 - r1) u, r2 (1 - u), r3 (1 - u).
        {3, 0, 16, {0.1f + 0.4f * 14 / 15, 0.2f + 0.3f * 14 / 15, 0.3f / 15, 0.4f / 15}},
        {3, 0, 20, {0.1f + 0.4f * 2 / 3, 0.2f + 0.3f * 2 / 3, 0.1f, 0.4f / 3}},
        // 31..100: t = (s - 30) / 70, r0..r2 (1 - t), r3 + (1 - r3) t.
        {3, 0, 31, {0.1f * 69 / 70, 0.2f * 69 / 70, 0.3f * 69 / 70, 0.4f + 0.6f / 70}},
        {3, 0, 65, {0.05f, 0.1f, 0.15f, 0.7f}},
        // Youth male, 0..30: v = (30 - s) / 30, r0 + (1 - r0) v, r1..r3 (1 - v).
        {3, 1, 12, {0.64f, 0.08f, 0.12f, 0.16f}},
        // 31..60: t = (s - 30) / 30, r2 + (1 - r2) t, the others (1 - t).
        {3, 1, 45, {0.05f, 0.1f, 0.65f, 0.2f}},
        // 61..100: t = (s - 60) / 40, (0, 0, 1 - t, t).
        {3, 1, 61, {0.f, 0.f, 0.975f, 0.025f}},
        {3, 1, 70, {0.f, 0.f, 0.75f, 0.25f}},
        // Every other face: 0..30 as the youth male; 31..80 with t = (s - 30) / 50; 81..100 with
        // t = (s - 80) / 20, (0, 0, 1 - t / 2, t / 2).
        {4, 0, 12, {0.64f, 0.08f, 0.12f, 0.16f}},
        {2, 1, 61, {0.1f * 0.38f, 0.2f * 0.38f, 0.3f + 0.7f * 0.62f, 0.4f * 0.38f}},
        {1, 0, 55, {0.05f, 0.1f, 0.65f, 0.2f}},
        {5, 1, 90, {0.f, 0.f, 0.75f, 0.25f}},
        // The slider is clamped to 0..100 first.
        {3, 0, -20, {1.f, 0.f, 0.f, 0.f}},
        {3, 1, -1, {1.f, 0.f, 0.f, 0.f}},
        {0, 0, 150, {0.f, 0.f, 0.5f, 0.5f}},
        {3, 0, 101, {0.f, 0.f, 0.f, 1.f}},
    };
    for (const Case& c : cases) {
        float r[4] = {0.1f, 0.2f, 0.3f, 0.4f};
        applySliderToRatios(c.age, c.gender, c.slider, r);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(r[i], c.out[i], 1e-6) << c.age << "/" << c.gender << "/" << c.slider << " value " << i;
        }
    }
}

// The structure ratios in the skin modes: the first three scaled by min(s / 30, 1); the fourth r
// held at most 0.3 below slider 30, and from 30 on 0.3 when r is above it, else
// max(r, (s - 30) / 70 * 0.3).
TEST(FrameSliderRamps, StructureRatios) {
    REQUIRE_OPENCL();
    struct Case {
        int32_t slider;
        float r3;
        float out[4];
    };
    const Case cases[] = {
        {0, 0.2f, {0.f, 0.f, 0.f, 0.2f}},
        {15, 0.2f, {0.3f, 0.2f, 0.1f, 0.2f}},
        {15, 0.5f, {0.3f, 0.2f, 0.1f, 0.3f}},
        {29, 0.3f, {0.58f, 0.58f * 2 / 3, 0.58f / 3, 0.3f}},
        {30, 0.1f, {0.6f, 0.4f, 0.2f, 0.1f}},
        {65, 0.1f, {0.6f, 0.4f, 0.2f, 0.15f}},
        {65, 0.2f, {0.6f, 0.4f, 0.2f, 0.2f}},
        {100, 0.1f, {0.6f, 0.4f, 0.2f, 0.3f}},
        {100, 0.45f, {0.6f, 0.4f, 0.2f, 0.3f}},
    };
    Rig rig([](BiltaConfig& cfg) { cfg.baseConfig.algoMode = 0; });
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.slider) + " " + std::to_string(c.r3));
        rig.cfg.extraParam.sliderVal = c.slider;
        FaceItem& face = rig.algo->faceItemsForFrame()[0];
        face.faceType = 1;
        face.ageType = 4;
        face.genderType = 0;
        face.childMode = 0;
        for (EffectConfig& e : rig.cfg.effectConfigs) {
            float* row = e.faceConfigs[1].struRatios[4][0];
            row[0] = 0.6f;
            row[1] = 0.4f;
            row[2] = 0.2f;
            row[3] = c.r3;
        }
        rig.algo->applyFaceConfigParams();
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(face.struFusionRatios[i], c.out[i], 1e-6) << i;
    }
}

}  // namespace
