// The algorithm object without the GPU: model objects per record, effect choice, face records,
// deinit and abort.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "algo/bilta_algo.h"
#include "algo/net_model_sd_qcom.h"
#include "algo_rig.h"
#include "kel/kel_debugger.h"
#include "test_support.h"

namespace {

// Runs the algorithm object on configurations built in memory or edited from the XML test data,
// and looks at what it holds after construction, init, abort and deinit. The helpers fill one
// BiltaConfig and one BiltaInitParam. Each test then builds a BiltaAlgo on the address of that
// configuration, so the configuration has to outlive the object. Tests that put model records into
// the configuration close the object's scope first and call releaseModelConfigs after it. Log
// captures are opened just before the call under test, because several results show only in the
// log text.
const std::string kConfigDir = ZB_TEST_DATA_DIR "/config";

// Value-initialises the record, so fields without an argument stay zero. Both ranges are
// half-open: the minimum belongs to the range, the maximum does not. With lumType 0 the lum range
// is held against the ISO value, with 1 against the lux index.
EffectConfig effect(int valid, float minZoom, float maxZoom, int lumType, int minLum, int maxLum) {
    EffectConfig e{};
    e.valid = valid;
    e.minUIZoomRatio = minZoom;
    e.maxUIZoomRatio = maxZoom;
    e.lumType = lumType;
    e.minLum = minLum;
    e.maxLum = maxLum;
    return e;
}

// The body configuration is a type of its own with the same range rules. It is picked separately
// from the effect, so one frame can have the one without the other.
BodyEffectConfig bodyEffect(int valid, float minZoom, float maxZoom, int lumType, int minLum, int maxLum) {
    BodyEffectConfig b{};
    b.valid = valid;
    b.minUIZoomRatio = minZoom;
    b.maxUIZoomRatio = maxZoom;
    b.lumType = lumType;
    b.minLum = minLum;
    b.maxLum = maxLum;
    return b;
}

// Three effect configurations (ISO-based [0, 2) x [50, 3200), lux-based [2, 10) x [0, 500),
// an invalid one at [10, 20)) and one body configuration ([0, 5) x ISO [0, 1000)).
void fillEffects(BiltaConfig& cfg) {
    cfg.effectConfigNum = 3;
    // The zoom ranges of the three effects meet at 2 and 10 without overlapping, so one uiZoom
    // falls into one range at most, and a uiZoom of 50 falls into none.
    cfg.effectConfigs[0] = effect(1, 0.f, 2.f, 0, 50, 3200);
    cfg.effectConfigs[1] = effect(1, 2.f, 10.f, 1, 0, 500);
    // The wide lum range lets uiZoom 15 with ISO 100 match on both ranges, which leaves valid 0 as
    // the only reason for init to refuse it.
    cfg.effectConfigs[2] = effect(0, 10.f, 20.f, 0, 0, 100000);
    cfg.bodyEffectConfigNum = 1;
    // This range covers the first effect and part of the second: uiZoom 2 can find both effect 1
    // and body 0, while uiZoom 6 finds effect 1 alone.
    cfg.bodyEffectConfigs[0] = bodyEffect(1, 0.f, 5.f, 0, 0, 1000);
    cfg.baseConfig.maxFaceNum = 3;
    // A value other than zero, so that the face record test can tell a copied colorFix from a
    // zeroed one.
    cfg.baseConfig.colorFix = 2;
}

// Describes a frame without faces: faceNum and pFaceInfos stay zero until a test sets them. The
// rotation of 90 is read back through getDevRotation after a successful init.
BiltaInitParam initParam(float uiZoom, int32_t iso, float lux) {
    BiltaInitParam p{};
    p.width = 1000;
    p.height = 800;
    p.devRotation = 90;
    p.isoValue = iso;
    p.luxIndex = lux;
    p.uiZoom = uiZoom;
    return p;
}

TEST(BiltaAlgoInit, EffectConfigurationRanges) {
    struct Case {
        const char* what;
        float uiZoom;
        int32_t iso;
        float lux;
        int32_t algoMode;
        int ret;
        int32_t effectIdx, bodyIdx;
    };
    // At uiZoom 2 the first effect fails on 2 < 2 and the second starts at 2, so index 1 is
    // picked. With ISO 99999 and lux 499 that effect still matches on lux, while the body
    // configuration goes by ISO, misses its limit of 1000 and leaves -1.
    const Case cases[] = {
        {"inside the first", 1.f, 100, 9999.f, 0, 0, 0, 0},
        {"lum equal to the minimum", 1.f, 50, 0.f, 0, 0, 0, 0},
        {"ISO equal to maxLum misses", 1.f, 3200, 0.f, 0, 3, -1, -1},
        {"uiZoom equal to maxUIZoomRatio goes on to the next", 2.f, 100, 100.f, 0, 0, 1, 0},
        {"each configuration its own lumType", 2.f, 99999, 499.f, 0, 0, 1, -1},
        {"lux equal to maxLum misses", 2.f, 100, 500.f, 0, 3, -1, -1},
        {"a match that is not valid", 15.f, 100, 0.f, 0, 3, 2, -1},
        {"no body configuration is not fatal", 6.f, 100, 100.f, 0, 0, 1, -1},
        {"negative algoMode picks nothing", 50.f, 100, 0.f, -1, 0, -1, -1},
    };
    for (const Case& c : cases) {
        BiltaConfig cfg;
        fillEffects(cfg);
        cfg.baseConfig.algoMode = c.algoMode;
        BiltaAlgo algo(&cfg, nullptr);
        zbtest::LogCapture log(6);
        const BiltaInitParam p = initParam(c.uiZoom, c.iso, c.lux);
        EXPECT_EQ(algo.init(p), c.ret) << c.what;
        EXPECT_EQ(algo.effectIdx(), c.effectIdx) << c.what;
        // The body index is compared only after a successful init, so bodyIdx in the failing rows
        // has no effect on the result.
        if (c.ret == 0) {
            EXPECT_EQ(algo.bodyEffectIdx(), c.bodyIdx) << c.what;
            EXPECT_EQ(algo.getDevRotation(), 90) << c.what;
        } else {
            // The index in the message tells two failures with the same code 3 apart: -1 when no
            // range matched, 2 when the matching configuration is not valid.
            EXPECT_TRUE(log.contains("seems no valid effect config picked! mEffectIdx " + std::to_string(c.effectIdx) +
                                     " effectConfigNum 3"))
                << c.what << "\n" << log.all();
        }
        // A body miss leaves init at 0 and shows only as this log line, where the number 1 is the
        // count of body configurations. Rows with a negative algoMode are left out because nothing
        // is picked there.
        if (c.ret == 0 && c.bodyIdx < 0 && c.algoMode >= 0) {
            EXPECT_TRUE(log.contains("seems no valid body_effect config picked! mBodyEffectIdx -1 effectConfigNum 1"))
                << c.what;
        }
    }
}

// The skin graph feeds a face's HD result to its face net as it is: a face class of the picked
// effect that pairs nets of different sizes refuses the configuration at init.
TEST(BiltaAlgoInit, HDNetsMustFeedTheirFaceNetsAsTheyAre) {
    // Every class its own HD net of the face net's size: 11 for face net 1, 13 for face net 3.
    const std::vector<zbtest::ConfigEdit> matched = {
        zbtest::withHDNets(),
        {"faceNetId=\"1\" moleNetId", "faceNetId=\"1\" faceHDNetId=\"11\" moleNetId"},
        {"faceNetId=\"3\" moleNetId", "faceNetId=\"3\" faceHDNetId=\"13\" moleNetId"}};
    // Start of the record of nid 13 as the configuration text has it. The edits below search for
    // it together with the attributes that follow, so they change this net and no other.
    const std::string hd13 = R"(nid="13" engine="0" device="0" bilta="1" thread="2" width="256" height="256")";
    // A null log means that the configuration is accepted and the log is not looked at. A ret of 8
    // goes with a message naming both nets and their sizes.
    struct Case {
        const char* what;
        std::vector<zbtest::ConfigEdit> edits;
        int ret;
        const char* log;
    };
    // Face net 1 takes 512x512, so HD net 13 with its 256x256 output is refused for it. The
    // condition with minHei 240 is mismatched alone, so checking just the main pair would miss it.
    // In the margin case the sizes agree and only inRPadding differs, and in the 128 case the
    // input agrees and only the output differs. Nid 77 has no record, and init lets it pass.
    const Case cases[] = {
        {"each class its own size", {}, 0, nullptr},
        {"a 512 face net given the 256 HD net",
         {{"faceNetId=\"1\" faceHDNetId=\"11\"", "faceNetId=\"1\" faceHDNetId=\"13\""}}, 8,
         "HD net nid 13 (input 256x256, output 256x256) cannot feed face net nid 1 (input 512x512)"},
        {"an additional condition's pair alone",
         {{"minHei=\"240\" faceNetId=\"3\" faceHDNetId=\"13\"", "minHei=\"240\" faceNetId=\"3\" faceHDNetId=\"11\""}},
         8, "HD net nid 11 (input 512x512, output 512x512) cannot feed face net nid 3 (input 256x256)"},
        {"the HD net's right margin", {{hd13 + R"( outWidth="256" outHeight="256" inRPadding="0")",
                                        hd13 + R"( outWidth="256" outHeight="256" inRPadding="8")"}},
         8, "HD net nid 13 (input 256x256, output 256x256) cannot feed face net nid 3"},
        {"an HD output of another size", {{hd13 + R"( outWidth="256")", hd13 + R"( outWidth="128")"}}, 8,
         "HD net nid 13 (input 256x256, output 128x256) cannot feed face net nid 3"},
        {"an HD net that is not configured is the frame's matter",
         {{"faceNetId=\"1\" faceHDNetId=\"11\"", "faceNetId=\"1\" faceHDNetId=\"77\""}}, 0, nullptr},
        {"the HD graph runs no face net after the HD net",
         {zbtest::algoMode(0, 2), {"faceNetId=\"1\" faceHDNetId=\"11\"", "faceNetId=\"1\" faceHDNetId=\"13\""}}, 0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zbtest::AlgoRig rig;
        std::vector<zbtest::ConfigEdit> edits = matched;
        // The case's edits have to come after the matched ones, since they search for faceHDNetId
        // attributes that the matched edits have just put in.
        edits.insert(edits.end(), c.edits.begin(), c.edits.end());
        ASSERT_TRUE(rig.load("bilta_skin.xml", edits));
        rig.make();
        zbtest::LogCapture log(6);
        EXPECT_EQ(rig.init(), c.ret);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.all();
            EXPECT_TRUE(log.contains("configuration refused")) << log.all();
        }
    }
}

// Faces with two landmark points each; face i's box starts at 100 i.
struct Faces {
    std::vector<std::vector<int32_t>> points;
    // One confidence value serves all faces, as each record gives keyPointConfsNum 1.
    std::vector<float> confs{0.9f};
    std::vector<BiltaFaceInfo> infos;

    // The records hold raw pointers into points and confs, so a Faces object has to live through
    // the init call that reads them, and a copy would still point into the original's buffers.
    // Both vectors get their full size here and do not grow later.
    explicit Faces(int n) : points(n), infos(n) {
        for (int i = 0; i < n; ++i) {
            // Two x, y pairs: face 1 gets (110, 100) and (180, 180). The assignment has to come
            // before data() is taken below, because it may move the inner vector's buffer.
            points[i] = {100 * i + 10, 100, 100 * i + 80, 180};
            BiltaFaceInfo& f = infos[i];
            f = BiltaFaceInfo{};
            // The offset of 40 keeps the ID apart from the position, so a record that mixes up
            // faceID and index is noticed.
            f.faceID = 40 + i;
            f.keyPoints = points[i].data();
            f.keyPointNum = 2;
            f.keyPointConfs = confs.data();
            f.keyPointConfsNum = 1;
            f.keyPartNum = 1;
            // One part of type 1 owns both points. A test that sets this type to 0 makes the
            // face's record fail.
            f.keyPartType[0] = 1;
            f.keyPartPointNum[0] = 2;
        }
    }
};

// The length of valid is the expected number of records, the smaller of faceNum and maxFaceNum,
// and its entries say which of them are usable.
TEST(BiltaAlgoInit, FaceRecordsFollowTheCallerFaces) {
    struct Case {
        const char* what;
        int32_t faceNum, maxFaceNum;
        int invalidFace;  // -1: none
        std::vector<int> valid;
    };
    // Four faces with a limit of 2 give two records, and a limit of 0 gives none while init still
    // returns 0. In the last case face 1 fails, and its record stays between 0 and 2, so positions
    // still match the caller's list.
    const Case cases[] = {
        {"faceNum 4 with maxFaceNum 2", 4, 2, -1, {1, 1}},
        {"maxFaceNum 0", 3, 0, -1, {}},
        {"a failing face keeps its place", 3, 5, 1, {1, 0, 1}},
    };
    for (const Case& c : cases) {
        BiltaConfig cfg;
        fillEffects(cfg);
        cfg.baseConfig.maxFaceNum = c.maxFaceNum;
        Faces faces(c.faceNum);
        if (c.invalidFace >= 0) faces.infos[c.invalidFace].keyPartType[0] = 0;
        BiltaInitParam p = initParam(1.f, 100, 0.f);
        p.faceNum = c.faceNum;
        p.pFaceInfos = faces.infos.data();
        BiltaAlgo algo(&cfg, nullptr);
        zbtest::LogCapture log(6);
        ASSERT_EQ(algo.init(p), 0) << c.what;
        ASSERT_EQ(algo.faceItems().size(), c.valid.size()) << c.what;
        for (size_t i = 0; i < c.valid.size(); ++i) {
            const FaceItem& item = algo.faceItems()[i];
            EXPECT_EQ(item.valid, c.valid[i]) << c.what << " face " << i;
            // A placeholder keeps index 0 but still carries its faceID and colorFix: the failed
            // face 1 reads valid 0, index 0, faceID 41.
            EXPECT_EQ(item.index, c.valid[i] ? static_cast<int>(i) : 0) << c.what << " face " << i;
            EXPECT_EQ(item.faceID, 40 + static_cast<int>(i)) << c.what << " face " << i;
            EXPECT_EQ(item.colorFix, 2) << c.what;
        }
        if (c.invalidFace >= 0) {
            EXPECT_TRUE(log.contains("skip face[1], initFaceItem failed! ret 3, push invalid placeholder"))
                << log.all();
        }
    }
}

// Calls init twice on one object with the same two faces. The second call has to replace the
// records of the first, otherwise the list would hold four.
TEST(BiltaAlgoInit, RetryAfterFailureStartsAfresh) {
    BiltaConfig cfg;
    fillEffects(cfg);
    Faces faces(2);
    BiltaInitParam p = initParam(1.f, 100, 0.f);
    p.faceNum = 2;
    p.pFaceInfos = faces.infos.data();
    BiltaAlgo algo(&cfg, nullptr);
    ASSERT_EQ(algo.init(p), 0);
    ASSERT_EQ(algo.init(p), 0);
    EXPECT_EQ(algo.faceItems().size(), 2u);
}

// Plain records with the given nids, kinds and model paths, owned by the configuration.
void addModel(BiltaConfig& cfg, int kind, int nid, const char* path) {
    // The record is allocated here and handed over to the configuration by its pointer. The tests
    // give it back through releaseModelConfigs.
    ModelConfig* m = new ModelConfig();
    m->kind = kind;
    m->nid = nid;
    // Writes at most CONFIG_PATH_LEN bytes with the terminator, so a longer path would be cut
    // short.
    std::snprintf(m->ModelPath, CONFIG_PATH_LEN, "%s", path);
    cfg.modelConfigs[cfg.modelConfigNum++] = m;
}

TEST(BiltaAlgoModels, OneModelPerRecordFirstOfANidStays) {
    BiltaConfig cfg;
    addModel(cfg, 0, 3, "first.json");
    addModel(cfg, 0, 3, "second.json");
    addModel(cfg, 0, 4, "other.json");
    addModel(cfg, 5, 6, "unknown-kind.json");
    {
        // The inner block ends the algorithm object before releaseModelConfigs takes away the
        // records it was built on.
        BiltaAlgo algo(&cfg, nullptr);
        // Four records give two models: the second record of nid 3 is dropped in favour of the
        // first, and kind 5 makes no model at all.
        ASSERT_EQ(algo.netModels().size(), 2u);
        const NetModel& m3 = *algo.netModels().at(3);
        EXPECT_STREQ(m3.getModelPath(), "first.json");
        EXPECT_NE(dynamic_cast<const GanNetModel*>(&m3), nullptr);
        EXPECT_EQ(algo.netModels().count(6), 0u);
        // Building the object creates the models without loading them.
        EXPECT_FALSE(m3.isInited());
    }
    releaseModelConfigs(&cfg);
}

TEST(BiltaAlgoModels, DiffusionRecordsShareTheirBaseData) {
    BiltaConfig cfg;
    ASSERT_EQ(parseConfig((kConfigDir + "/bilta_hd.xml").c_str(), &cfg), 0);
    // A reference into cfg, so it must not be used after releaseModelConfigs below.
    const SDBaseModelConfig& base = cfg.sdBaseModelConfigs[0];
    {
        BiltaAlgo algo(&cfg, nullptr);
        // nid 22 is engine 6, nid 21 another engine; both on base record 0.
        const NetModel* qcom = algo.netModels().at(22).get();
        const NetModel* sd = algo.netModels().at(21).get();
        ASSERT_NE(dynamic_cast<const SDQcomNetModel*>(qcom), nullptr);
        // The engine of the record decides the class. Both models count as diffusion models, but
        // only the one with engine 6 is the Qualcomm type.
        EXPECT_EQ(dynamic_cast<const SDQcomNetModel*>(sd), nullptr);
        ASSERT_NE(dynamic_cast<const SDNetModel*>(sd), nullptr);
        EXPECT_TRUE(qcom->isSD());
        // Two models on one base record give one entry, stored under the nid of the base and not
        // under the nids of the models.
        ASSERT_EQ(algo.sdBaseData().size(), 1u);
        EXPECT_EQ(algo.sdBaseData().count(base.nid), 1u);

        // The Qualcomm UNet loads the base's static weights; its own UNet file is the LoRA path.
        const SDModelConfig* qcomConfig = static_cast<const SDModelConfig*>(qcom->getConfig());
        EXPECT_STREQ(qcomConfig->staticPath, base.StaticPath);
        EXPECT_STREQ(qcom->getModelPath(), base.StaticPath);
        EXPECT_STREQ(static_cast<const SDQcomNetModel*>(qcom)->getLoraPath(), qcomConfig->unet.ModelPath);
        EXPECT_EQ(qcom->modelIndex, qcomConfig->modelIndex);
        const SDModelConfig* sdConfig = static_cast<const SDModelConfig*>(sd->getConfig());
        EXPECT_STREQ(sdConfig->staticPath, "");
        EXPECT_STREQ(sd->getModelPath(), sdConfig->unet.ModelPath);

        // Adding a reference to either model counts on the one base data.
        algo.netModels().at(22)->addRef();
        algo.netModels().at(21)->addRef();
        // Each model was referenced once, so the shared data counts 2, while the model's own count
        // is 1, as the deinit log below shows.
        EXPECT_EQ(algo.sdBaseData().at(base.nid).refNum(), 2);

        zbtest::LogCapture log(5);
        // Deinit runs with both references still held, and it empties the model map and the base
        // data all the same.
        ASSERT_EQ(algo.deinit(), 0);
        EXPECT_TRUE(algo.netModels().empty());
        EXPECT_TRUE(algo.sdBaseData().empty());
        EXPECT_TRUE(log.contains(std::string("deinit:  name: SDUNet nid: 22 refNum: 1 modePath: ") + base.StaticPath))
            << log.all();
    }
    releaseModelConfigs(&cfg);
}

TEST(BiltaAlgoLifecycle, DeinitDropsModelsAndFacesAbortSetsTheFlag) {
    BiltaConfig cfg;
    fillEffects(cfg);
    addModel(cfg, 0, 3, "net3.json");
    Faces faces(1);
    BiltaInitParam p = initParam(1.f, 100, 0.f);
    p.faceNum = 1;
    p.pFaceInfos = faces.infos.data();
    {
        // The object has to end inside this block, because the model record it was built on is
        // released right after it.
        BiltaAlgo algo(&cfg, nullptr);
        ASSERT_EQ(algo.init(p), 0);
        ASSERT_EQ(algo.faceItems().size(), 1u);
        EXPECT_FALSE(algo.aborted());
        EXPECT_EQ(algo.abort(), 0);
        EXPECT_TRUE(algo.aborted());
        EXPECT_EQ(algo.abort(), 0);  // never cleared, repeatable
        zbtest::LogCapture log(5);
        ASSERT_EQ(algo.deinit(), 0);
        // The model was never referenced, so it is dropped with a count of 0.
        EXPECT_TRUE(log.contains("deinit:  name:  nid: 3 refNum: 0 modePath: net3.json")) << log.all();
        EXPECT_TRUE(algo.netModels().empty());
        EXPECT_TRUE(algo.faceItems().empty());
    }
    releaseModelConfigs(&cfg);
}

TEST(BiltaAlgoLifecycle, DumpFlagIsBitOneAtConstruction) {
    kel::Debugger* debugger = kel::Default::getDebugger();
    // The dump level belongs to the default debugger and outlives this test, so it is saved here
    // and put back at the end. The checks in the loop are EXPECTs, which do not leave the test
    // early, so the restoring line is reached.
    const int32_t saved = debugger->dumpLevel.load();
    BiltaConfig cfg;
    for (int level : {0, 1, 2, 3}) {
        debugger->setDumpLevel(level);
        BiltaAlgo algo(&cfg, nullptr);
        // Setting the level back to 0 before the check shows that the flag was taken at
        // construction: an object built at level 2 or 3 still reports true.
        debugger->setDumpLevel(0);
        EXPECT_EQ(algo.dumpEnabled(), (level & 2) != 0) << "dumpLevel " << level;
    }
    debugger->setDumpLevel(saved);
}

}  // namespace
