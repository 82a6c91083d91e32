// The application object: the set-param block, the recorded parameters, the global luminance
// range of init, refusals by state and the failure paths of create.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "app/bilta_app.h"
#include "face_fixture.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/opencl_symbols.h"
#include "require_opencl.h"
#include "test_support.h"

namespace {

const std::string kConfigDir = ZB_TEST_DATA_DIR "/config";
// The two texts at the end reappear, joined by one space, as algoVersion in the recorded
// parameters, so CreateAndInitNodes depends on their exact spelling, the double space before the 2
// included.
const BiltaVersion kVersion = {3, 5, 0, 13, "libzamu_bilta V3.5.0.13", "Compiled on Jan  2 2027 at 10:11:12"};

// Sets the debugger's dump bits for the objects made while it lives.
struct DumpLevel {
    int32_t saved;
    // The old level is read in the initialiser list, before the body overwrites it. The debugger
    // is shared through kel::Default, so a guard has to be declared before the BiltaApp it is
    // meant for, and it gives the level back when the test ends.
    explicit DumpLevel(int32_t level) : saved(kel::Default::getDebugger()->dumpLevel.load()) {
        kel::Default::getDebugger()->setDumpLevel(level);
    }
    ~DumpLevel() { kel::Default::getDebugger()->setDumpLevel(saved); }
};

// Builds a record whose counts are stored as given, so a test can claim 25 points or nine labels
// without any array being filled that far. The first x coordinate is ten times the id (face 1
// gives 10), which lets a caller see that the points were copied and not just the id.
BiltaLandmarkInfo landmark(int32_t faceID, int32_t labels, int32_t points, int32_t confs) {
    BiltaLandmarkInfo l{};
    l.faceID = faceID;
    l.labelNum = labels;
    l.pointNum = points;
    l.confidenceNum = confs;
    l.points[0][0] = faceID * 10;
    return l;
}

TEST(BiltaAppSetParam, ValuesClampsAndRefusals) {
    BiltaApp app;
    const BiltaExtraParam& extra = app.getConfig().extraParam;
    zbtest::LogCapture log(5);

    // The slider is clamped to 0..100 and not refused: -5 is stored as 0 and 150 as 100, both with
    // status 0, while 37 passes unchanged.
    int32_t v = -5;
    EXPECT_EQ(app.setParam(kBiltaKeySliderVal, &v), 0);
    EXPECT_EQ(extra.sliderVal, 0);
    EXPECT_TRUE(log.contains("sliderVal 0"));
    v = 150;
    EXPECT_EQ(app.setParam(kBiltaKeySliderVal, &v), 0);
    EXPECT_EQ(extra.sliderVal, 100);
    v = 37;
    EXPECT_EQ(app.setParam(kBiltaKeySliderVal, &v), 0);
    EXPECT_EQ(extra.sliderVal, 37);
    v = 0;
    EXPECT_EQ(app.setParam(kBiltaKeyMoleSwitch, &v), 0);
    EXPECT_EQ(extra.moleSwitch, 0);
    EXPECT_TRUE(log.contains("moleSwitch 0"));
    float f = 0.25f;
    EXPECT_EQ(app.setParam(kBiltaKeyUIHDRatio, &f), 0);
    EXPECT_FLOAT_EQ(extra.uiHDRatio, 0.25f);
    EXPECT_TRUE(log.contains("uiHDRatio 0.250000"));
    f = 1.75f;
    EXPECT_EQ(app.setParam(kBiltaKeyUISPRatio, &f), 0);
    EXPECT_FLOAT_EQ(extra.uiSPRatio, 1.75f);
    EXPECT_TRUE(log.contains("uiSPRatio 1.750000"));

    VImage depthImage{};
    // The byte compare below covers the pointer at the end as well, so the block keeps the
    // caller's image address and not a copy of the pixels.
    BiltaDepthInfo depth{2, 1.5f, {3, 4}, {5, 6, 7, 8}, &depthImage};
    EXPECT_EQ(app.setParam(kBiltaKeyDepthInfo, &depth), 0);
    EXPECT_EQ(std::memcmp(&extra.depthInfo, &depth, sizeof(depth)), 0);
    BiltaGainmapInfo gainmap{4, &depthImage};
    EXPECT_EQ(app.setParam(kBiltaKeyGainmapInfo, &gainmap), 0);
    EXPECT_EQ(extra.gainmapInfo.type, 4);
    EXPECT_EQ(extra.gainmapInfo.gainmap, &depthImage);

    log.clear();
    // The value pointer is good here, so the key alone causes the refusal: an unknown key returns
    // 4, a bad value for a known key returns 3.
    EXPECT_EQ(app.setParam(0x2010A, &v), 4);
    EXPECT_TRUE(log.contains("unsupported key 0x2010a"));
    EXPECT_EQ(app.setParam(kBiltaKeyReserved, &v), 4) << "the C layer answers that key itself";
}

// Every float of the set-param records at the extremes of its type and just past its range, and
// the landmark points past the coordinate bound: refused with 3, the whole block unchanged.
TEST(BiltaAppSetParam, FloatsAndCoordinatesOutsideTheirRanges) {
    const float inf = std::numeric_limits<float>::infinity();
    // INT32_MAX has no exact float and rounds up to 2147483648, one past the integer range;
    // INT32_MIN converts exactly. The table serves both the ratios, which refuse all seven, and
    // fb, which takes the large finite positive ones.
    const float extremes[] = {std::nanf(""), inf, -inf, 1e30f, -1e30f,
                              static_cast<float>(std::numeric_limits<int32_t>::min()),
                              static_cast<float>(std::numeric_limits<int32_t>::max())};
    // One row is one call on a new application. The setter gets the key as an argument so that one
    // setter can serve two keys that share a value type, and refused stands for status 3 with an
    // unchanged block.
    struct Case {
        std::string what;
        int32_t key;
        std::function<int32_t(BiltaApp&, int32_t)> set;  // key -> status
        bool refused;
    };
    std::vector<Case> cases;
    auto ratio = [](float v) {
        return [v](BiltaApp& app, int32_t key) {
            float f = v;
            return app.setParam(key, &f);
        };
    };
    // The range is closed at both ends: 0 and kBiltaMaxUIRatio are accepted, while nextafter gives
    // the very next float above the bound, which has to be refused. A strict comparison at either
    // end would fail one of the last two rows.
    for (int32_t key : {kBiltaKeyUIHDRatio, kBiltaKeyUISPRatio}) {
        for (float v : extremes) cases.push_back({"ratio " + std::to_string(v), key, ratio(v), true});
        cases.push_back({"ratio below 0", key, ratio(-1e-6f), true});
        cases.push_back({"ratio above the bound", key, ratio(std::nextafter(kBiltaMaxUIRatio, inf)), true});
        cases.push_back({"ratio 0", key, ratio(0.0f), false});
        cases.push_back({"ratio at the bound", key, ratio(kBiltaMaxUIRatio), false});
    }
    auto depth = [](float fb) {
        return [fb](BiltaApp& app, int32_t key) {
            VImage image{};
            BiltaDepthInfo d{0, fb, {3, 4}, {5, 6, 7, 8}, &image};
            return app.setParam(key, &d);
        };
    };
    // fb has a lower bound but no upper one among these values: 1e30 and 2147483648 are accepted,
    // while NaN, both infinities, -1e30 and -2147483648 are refused. NaN already fails v >= 0, so
    // isfinite is what sorts out plus infinity.
    for (float v : extremes) cases.push_back({"fb " + std::to_string(v), kBiltaKeyDepthInfo, depth(v),
                                      !(std::isfinite(v) && v >= 0.0f)});
    cases.push_back({"fb below 0", kBiltaKeyDepthInfo, depth(-1e-6f), true});
    cases.push_back({"fb 0", kBiltaKeyDepthInfo, depth(0.0f), false});
    // A single index picks the score: 0 to 6 go to ageScores, 7 and above to genderScores, and the
    // other array just gets a 0. So 6 edits the last age score, and 8 edits genderScores[0]
    // because 8 % 2 is 0. The edit is made in the second record, so a check of the first record
    // alone would miss it.
    auto attr = [](int score, float v) {
        return [score, v](BiltaApp& app, int32_t key) {
            BiltaFaceAttr a[2]{};
            a[1].ageScores[score % 7] = score < 7 ? v : 0.0f;
            a[1].genderScores[score % 2] = score >= 7 ? v : 0.0f;
            BiltaFaceAttrList list{2, a};
            return app.setParam(key, &list);
        };
    };
    for (float v : {std::nanf(""), inf, -inf}) {
        cases.push_back({"age score " + std::to_string(v), kBiltaKeyFaceAttrs, attr(6, v), true});
        cases.push_back({"gender score " + std::to_string(v), kBiltaKeyFaceAttrs, attr(8, v), true});
    }
    // The edit goes to the second record, which claims only 4 points and no confidences. A row
    // that puts a bad value at index 23, or in confidences[1], is therefore refused only if the
    // arrays are checked regardless of the counts.
    auto mark = [](std::function<void(BiltaLandmarkInfo&)> edit) {
        return [edit](BiltaApp& app, int32_t key) {
            BiltaLandmarkInfo l[2]{};
            l[0].pointNum = 24;
            l[1].pointNum = 4;
            edit(l[1]);
            BiltaLandmarkList list{2, l};
            return app.setParam(key, &list);
        };
    };
    for (int32_t key : {kBiltaKeySilkwormInfo, kBiltaKeyGlassesInfo}) {
        // The two inner values are the closest ones outside the bound. INT32_MIN is listed because
        // it has no positive counterpart in 32 bits, so a check that takes the absolute value
        // first could let it through.
        for (int32_t v : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                          -kBiltaMaxCoord - 1, kBiltaMaxCoord + 1}) {
            // The drawing reads all 24 points whatever pointNum says.
            cases.push_back(
                {"point x " + std::to_string(v), key, mark([v](BiltaLandmarkInfo& l) { l.points[23][0] = v; }), true});
            cases.push_back(
                {"point y " + std::to_string(v), key, mark([v](BiltaLandmarkInfo& l) { l.points[0][1] = v; }), true});
        }
        for (int32_t v : {-kBiltaMaxCoord, kBiltaMaxCoord}) {
            cases.push_back(
                {"point at the bound", key, mark([v](BiltaLandmarkInfo& l) { l.points[5][1] = v; }), false});
        }
        for (float v : {std::nanf(""), inf, -inf}) {
            cases.push_back({"confidence " + std::to_string(v), key,
                             mark([v](BiltaLandmarkInfo& l) { l.confidences[1] = v; }), true});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + " key 0x" + std::to_string(c.key));
        BiltaApp app;
        const BiltaExtraParam& extra = app.getConfig().extraParam;
        // extra refers to live memory, so the state before the call has to be copied out as raw
        // bytes. The later compare then covers the whole block, pointers included, without naming
        // its fields.
        std::vector<unsigned char> before(sizeof(extra));
        std::memcpy(before.data(), &extra, sizeof(extra));
        EXPECT_EQ(c.set(app, c.key), c.refused ? 3 : 0);
        if (c.refused) {
            EXPECT_EQ(std::memcmp(before.data(), &extra, sizeof(extra)), 0);
        }
    }
}

// The C layer keeps the dump prefix itself: one that would lead out of the dump folder is refused
// with its condition text and the stored prefix stays.
TEST(BiltaAppSetParam, DumpPrefixStaysInsideTheDumpFolder) {
    BiltaApp app;
    kel::Debugger* dbg = kel::Default::getDebugger();
    ASSERT_TRUE(dbg->setDumpFilePrefix("kept_"));
    struct Case {
        const char* prefix;
        int32_t ret;
    };
    // The refused rows are a step up, a subfolder, an absolute path and a bare parent name. The
    // last has no slash, so a rule that looks for slashes alone would accept it.
    const Case cases[] = {{"../escaped_", 3}, {"sub/dir_", 3}, {"/tmp/abs_", 3}, {"..", 3}, {"bilta_new_", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        zbtest::LogCapture log(5);
        // Read again for each row, so a refusal is compared with the prefix in force at that
        // moment: kept_ for the four refused rows.
        const std::string before = dbg->dumpFilePrefix();
        EXPECT_EQ(zamuBiltaSetParam(&app, kBiltaKeyDumpPrefix, const_cast<char*>(c.prefix)), c.ret);
        EXPECT_EQ(log.count("check cond 'kel::isDumpFileName(prefix)' failed!"), c.ret == 0 ? 0 : 1) << log.all();
        EXPECT_EQ(dbg->dumpFilePrefix(), c.ret == 0 ? std::string(c.prefix) : before);
    }
    dbg->setDumpFilePrefix("");
}

TEST(BiltaAppSetParam, FaceAttributeCounts) {
    std::vector<BiltaFaceAttr> attrs(9);
    for (size_t i = 0; i < attrs.size(); ++i) attrs[i].faceID = 100 + static_cast<int32_t>(i);
    struct Case {
        const char* what;
        int32_t num;
        bool nullAttrs;
        int ret;
        int32_t stored;
        int copied;  // records that now hold the new ids
    };
    // The null check depends on the count: no array is fine with 0 records and refused with 2,
    // where the marker 77 has to survive. A count of -1 is stored as it is and copies nothing, so
    // code that reads faceNum has to expect negative values; 9 is cut to 5.
    const Case cases[] = {
        {"nine stores five", 9, false, 0, 5, 5},
        {"zero stored, nothing copied", 0, false, 0, 0, 0},
        {"negative stored unchanged", -1, false, 0, -1, 0},
        {"a count without records", 2, true, 3, 77, 0},
        {"a zero count without records", 0, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        BiltaApp app;
        BiltaExtraParam& extra = const_cast<BiltaExtraParam&>(app.getConfig().extraParam);
        extra.faceNum = 77;
        zbtest::LogCapture log(5);
        BiltaFaceAttrList list{c.num, c.nullAttrs ? nullptr : attrs.data()};
        EXPECT_EQ(app.setParam(kBiltaKeyFaceAttrs, &list), c.ret) << c.what;
        EXPECT_EQ(extra.faceNum, c.stored) << c.what;
        for (int i = 0; i < MAX_FACE_NUM; ++i) {
            EXPECT_EQ(extra.faceAttrs[i].faceID, i < c.copied ? 100 + i : 0) << c.what << " record " << i;
        }
        if (c.ret == 3) {
            EXPECT_TRUE(log.contains("check cond '!(list->num > 0 && list->attrs == NULL)' failed!")) << log.all();
        }
    }
}

// Age and gender index the 7 x 2 fusion tables: a kept record outside them refuses the call with
// its condition and nothing is stored; records past the five kept are not read.
TEST(BiltaAppSetParam, FaceAttributeAgeAndGenderRanges) {
    // The log carries the checked expression as text, so these strings have to match the library's
    // source character by character. A reworded condition there breaks the test even when the
    // behaviour is the same.
    const std::string age = "check cond 'attr.ageType >= 0 && attr.ageType < AGE_GROUP_NUM' failed!";
    const std::string gender = "check cond 'attr.genderType >= 0 && attr.genderType < GENDER_NUM' failed!";
    struct Case {
        int at;  // record edited
        int32_t ageType, genderType;
        int ret;
        std::string message;
    };
    // Valid ages are 0 to 6 and genders 0 and 1, so 7, -1 and 2 are the nearest bad values. The
    // last row spoils record 6 with 9 and 9 and still succeeds, because only records 0 to 4 are
    // kept.
    const Case cases[] = {
        {0, 6, 1, 0, ""},       {4, 0, 0, 0, ""},      {0, 7, 0, 3, age},     {2, -1, 1, 3, age},
        {4, 100, 0, 3, age},    {1, 3, 2, 3, gender},  {3, 0, -1, 3, gender}, {6, 9, 9, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "record " << c.at << " age " << c.ageType << " gender " << c.genderType);
        std::vector<BiltaFaceAttr> attrs(7);
        for (size_t i = 0; i < attrs.size(); ++i) {
            attrs[i].faceID = 100 + static_cast<int32_t>(i);
            attrs[i].ageType = static_cast<int32_t>(i % 7);
            attrs[i].genderType = static_cast<int32_t>(i % 2);
        }
        attrs[c.at].ageType = c.ageType;
        attrs[c.at].genderType = c.genderType;
        BiltaApp app;
        const BiltaExtraParam& extra = app.getConfig().extraParam;
        zbtest::LogCapture log(5);
        BiltaFaceAttrList list{7, attrs.data()};
        EXPECT_EQ(app.setParam(kBiltaKeyFaceAttrs, &list), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(extra.faceNum, 5);
            EXPECT_EQ(extra.faceAttrs[4].faceID, 104);
        } else {
            EXPECT_EQ(log.count(c.message), 1) << log.all();
            // Row {4, 100, 0} has four valid records before the bad one. Id 0 in the first slot
            // shows that the records are checked before one is copied; a check made during the
            // copy would leave 100 there.
            EXPECT_EQ(extra.faceNum, 0);
            EXPECT_EQ(extra.faceAttrs[0].faceID, 0) << "nothing stored";
        }
    }
}

TEST(BiltaAppSetParam, LandmarkRecordsWithinTheirCapacity) {
    const std::string cond = "check cond 'info.labelNum <= 2 && info.pointNum <= 24 && info.confidenceNum <= 2' failed!";
    struct Case {
        const char* what;
        std::vector<BiltaLandmarkInfo> infos;
        int32_t num;
        bool nullInfos;
        int ret;
        std::string message;
    };
    // The first row fills the limits exactly: 2 labels, 24 points, 2 confidences. The next three
    // rows each go one over in a single count. The row with six records ends in one that breaks
    // all three limits, yet it succeeds, as the sixth is dropped without being checked.
    const Case cases[] = {
        {"two full records", {landmark(1, 2, 24, 2), landmark(2, 1, 12, 1)}, 2, false, 0, ""},
        {"three labels", {landmark(1, 2, 24, 2), landmark(2, 3, 12, 1)}, 2, false, 3, cond},
        {"25 points", {landmark(1, 2, 25, 2)}, 1, false, 3, cond},
        {"three confidences", {landmark(1, 2, 24, 3)}, 1, false, 3, cond},
        {"a bad record beyond the five kept",
         {landmark(1, 0, 1, 0), landmark(2, 0, 1, 0), landmark(3, 0, 1, 0), landmark(4, 0, 1, 0),
          landmark(5, 0, 1, 0), landmark(6, 9, 99, 9)},
         6, false, 0, ""},
        {"a count without records", {}, 1, true, 3, "check cond '!(list->num > 0 && list->infos == NULL)' failed!"},
    };
    for (int32_t key : {kBiltaKeySilkwormInfo, kBiltaKeyGlassesInfo}) {
        for (const Case& c : cases) {
            BiltaApp app;
            BiltaExtraParam& extra = const_cast<BiltaExtraParam&>(app.getConfig().extraParam);
            const bool silkworm = key == kBiltaKeySilkwormInfo;
            int32_t& num = silkworm ? extra.silkwormFaceNum : extra.glassesFaceNum;
            BiltaLandmarkInfo* stored = silkworm ? extra.silkwormInfos : extra.glassesInfos;
            num = 42;
            stored[0].faceID = 99;
            zbtest::LogCapture log(5);
            BiltaLandmarkList list{c.num, c.nullInfos ? nullptr : c.infos.data()};
            const std::string what = std::string(c.what) + (silkworm ? " (silkworm)" : " (glasses)");
            EXPECT_EQ(app.setParam(key, &list), c.ret) << what;
            if (c.ret == 0) {
                EXPECT_EQ(num, std::min(c.num, MAX_FACE_NUM)) << what;
                EXPECT_EQ(stored[0].faceID, 1) << what;
                EXPECT_EQ(stored[0].points[0][0], 10) << what;
            } else {
                // Refused whole: nothing of the call is stored.
                EXPECT_EQ(num, 42) << what;
                EXPECT_EQ(stored[0].faceID, 99) << what;
                EXPECT_TRUE(log.contains(c.message)) << what << "\n" << log.all();
            }
        }
    }
}

// ---------------------------------------------------------------- recording

struct Json {
    // Owns the parsed tree. The pointers that member() returns point into it, so they are valid
    // only as long as the Json object lives. Text that does not parse gives a null root, which
    // cJSON_Delete accepts, so root has to be checked before it is used.
    cJSON* root;
    explicit Json(const std::string& text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
};

// Returns null when the name is missing or node is null, so calls can be nested and one null check
// on the result covers the chain. With repeated names only the first match is found.
const cJSON* member(const cJSON* node, const char* name) { return cJSON_GetObjectItemCaseSensitive(node, name); }

// A null array yields an empty vector just as an empty one does, so a check for emptiness does not
// tell a missing node from an empty array.
std::vector<double> numbers(const cJSON* array) {
    std::vector<double> out;
    const cJSON* item;
    cJSON_ArrayForEach(item, array) out.push_back(item->valuedouble);
    return out;
}

TEST(BiltaAppRecord, CreateAndInitNodes) {
    // Level 1 sets the application's own bit; NothingWithTheDumpFlagOff uses 2 to show that the
    // algorithm's bit does not turn recording on. The guard has to come before the application,
    // which must be made under that level.
    DumpLevel dump(1);
    BiltaApp app;
    ASSERT_TRUE(app.dumpEnabled());
    BiltaCreateParam create{};
    create.confPath = "/cfg/bilta.xml";
    app.recordParam(create, kVersion);
    create.dumpPath = "/dumps";
    app.recordParam(create, kVersion);

    std::vector<int32_t> points = {1, 2, 3, 4, 5, 6};
    std::vector<float> confs = {0.5f, 0.25f};
    BiltaFaceInfo faces[2]{};
    faces[0].faceID = 7;
    faces[0].faceRect[2] = 40;
    faces[0].confidence = 0.99f;
    faces[0].roll = 90;
    faces[0].gauzeMaskFlag = 1;
    faces[0].gauzeMask[3] = 9;
    faces[0].keyPoints = points.data();
    faces[0].keyPointNum = 3;
    faces[0].keyPointConfs = confs.data();
    faces[0].keyPointConfsNum = 2;
    faces[0].keyPoses[1] = 1.5f;
    faces[0].keyPartNum = 2;
    faces[0].keyPartType[0] = 1;
    faces[0].keyPartType[1] = 4;
    faces[0].keyPartPointNum[0] = 2;
    faces[0].keyPartPointNum[1] = 1;
    faces[1].faceID = 8;
    faces[1].confidence = 3.7f;
    faces[1].keyPointConfsNum = 4;  // claimed, but no array behind it
    BiltaInitParam init{};
    init.format = kVIFormatNV12;
    init.width = 640;
    init.height = 480;
    init.devRotation = 180;
    init.isoValue = 800;
    init.luxIndex = 123.5f;
    init.uiZoom = 2.5f;
    init.faceNum = 2;
    init.pFaceInfos = faces;
    app.recordParam(init);

    Json doc(app.paramRecord().toString());
    ASSERT_NE(doc.root, nullptr);
    // Two nodes carry the name createParam and a lookup by name would find only the first, so the
    // nodes are walked in the order they were recorded.
    const cJSON* first = doc.root->child;
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->string, "createParam");
    EXPECT_STREQ(member(first, "configPath")->valuestring, "/cfg/bilta.xml");
    EXPECT_STREQ(member(first, "dumpPath")->valuestring, "");
    EXPECT_STREQ(member(first, "algoVersion")->valuestring, "libzamu_bilta V3.5.0.13 Compiled on Jan  2 2027 at 10:11:12");
    const cJSON* second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->string, "createParam") << "records are kept, not replaced";
    EXPECT_STREQ(member(second, "dumpPath")->valuestring, "/dumps");

    const cJSON* node = second->next;
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->string, "initParam");
    EXPECT_EQ(member(node, "algoMode")->valueint, 0);
    EXPECT_EQ(member(node, "width")->valueint, 640);
    EXPECT_EQ(member(node, "format")->valueint, kVIFormatNV12);
    EXPECT_EQ(member(node, "devRotation")->valueint, 180);
    EXPECT_EQ(member(node, "iso")->valueint, 800);
    EXPECT_DOUBLE_EQ(member(node, "luxIndex")->valuedouble, 123.5);
    EXPECT_DOUBLE_EQ(member(node, "uiZoom")->valuedouble, 2.5);
    EXPECT_EQ(member(node, "faceNum")->valueint, 2);
    const cJSON* f0 = member(member(node, "faceInfos"), "0");
    ASSERT_NE(f0, nullptr);
    EXPECT_EQ(member(f0, "faceID")->valueint, 7);
    EXPECT_EQ(numbers(member(f0, "faceRect")), (std::vector<double>{0, 0, 40, 0}));
    EXPECT_EQ(member(f0, "roll")->valueint, 90);
    EXPECT_EQ(member(f0, "confidence")->valueint, 0) << "truncated toward zero";
    EXPECT_EQ(member(f0, "gauzeMaskFlag")->valueint, 1);
    EXPECT_EQ(numbers(member(f0, "gauzeMask")), (std::vector<double>{0, 0, 0, 9}));
    EXPECT_EQ(numbers(member(f0, "keyPoints")), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(numbers(member(f0, "keyPointConfs")), (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(numbers(member(f0, "keyPoses")), (std::vector<double>{0, 1.5, 0}));
    EXPECT_EQ(numbers(member(f0, "keyPartType")), (std::vector<double>{1, 4}));
    EXPECT_EQ(numbers(member(f0, "keyPartPointNum")), (std::vector<double>{2, 1}));
    const cJSON* f1 = member(member(node, "faceInfos"), "1");
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(member(f1, "confidence")->valueint, 3);
    EXPECT_EQ(member(f1, "keyPointConfsNum")->valueint, 4);
    EXPECT_TRUE(numbers(member(f1, "keyPointConfs")).empty()) << "no array is read where none was given";
    EXPECT_TRUE(numbers(member(f1, "keyPoints")).empty());
}

// The recorded confidence is the saturating truncation of the caller's float: NaN, infinities and
// values beyond 32 bits stay defined.
TEST(BiltaAppRecord, ConfidenceOfAnyFloat) {
    DumpLevel dump(1);
    struct Case {
        float confidence;
        int want;
    };
    // 2147483520 is the largest float below 2 to the power 31 and has to come through unchanged,
    // while 3e9 is beyond the range and is held at INT32_MAX. -2.7 becomes -2, toward zero, where
    // rounding down would give -3.
    const Case cases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), INT32_MAX},
        {-std::numeric_limits<float>::infinity(), INT32_MIN}, {3e9f, INT32_MAX}, {-3e9f, INT32_MIN},
        {-2.7f, -2}, {2147483520.0f, 2147483520},
    };
    const int n = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
    std::vector<BiltaFaceInfo> faces(n);
    for (int i = 0; i < n; ++i) faces[i].confidence = cases[i].confidence;
    BiltaApp app;
    BiltaInitParam init{};
    // All seven records are written: the recorder follows faceNum and does not stop at the five
    // records that set-param keeps.
    init.faceNum = n;
    init.pFaceInfos = faces.data();
    app.recordParam(init);
    Json doc(app.paramRecord().toString());
    ASSERT_NE(doc.root, nullptr);
    const cJSON* infos = member(member(doc.root, "initParam"), "faceInfos");
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].confidence);
        const cJSON* face = member(infos, std::to_string(i).c_str());
        ASSERT_NE(face, nullptr);
        // The double value is compared because cJSON clamps valueint to the int range while
        // parsing, which would hide a recorder that wrote 3000000000. Each of the wanted integers
        // fits a double exactly.
        EXPECT_EQ(member(face, "confidence")->valuedouble, static_cast<double>(cases[i].want));
    }
}

TEST(BiltaAppRecord, NothingWithTheDumpFlagOff) {
    DumpLevel dump(2);  // the algorithm's bit only
    BiltaApp app;
    EXPECT_FALSE(app.dumpEnabled());
    BiltaCreateParam create{};
    create.confPath = "/cfg/bilta.xml";
    app.recordParam(create, kVersion);
    BiltaInitParam init{};
    app.recordParam(init);
    EXPECT_EQ(app.paramRecord().toString(false), "{}");
    VImage img{};
    EXPECT_EQ(app.dumpImage("srcImg", img, false), "");
}

// ---------------------------------------------------------------- lifecycle with the GPU

BiltaInitParam frame(int32_t iso, float uiZoom = 1.f) {
    BiltaInitParam p{};
    p.width = 1280;
    p.height = 960;
    p.isoValue = iso;
    p.luxIndex = 100.f;
    p.uiZoom = uiZoom;
    return p;
}

// confPath points into the caller's string. A temporary such as dir.file() is fine only because
// create runs within the same full expression; a record kept longer than its string would hold a
// dangling pointer.
BiltaCreateParam createRecord(const std::string& path) {
    BiltaCreateParam p{};
    p.confPath = path.c_str();
    p.logLevel = 3;
    return p;
}

TEST(BiltaAppLifecycle, GlobalLuminanceRange) {
    REQUIRE_OPENCL();
    const std::string path = kConfigDir + "/bilta_skin.xml";  // ISO range [50, 6400]
    struct Case {
        const char* what;
        int32_t iso;
        float uiZoom;
        int ret;
        bool outOfRange;
    };
    // The first two rows both return 3 but for different reasons, and only the log line tells them
    // apart: 6400 passes the global check and then finds no effect configuration, while 6401 fails
    // the global check.
    const Case cases[] = {
        {"equal to maxLum passes this check", 6400, 1.f, 3, false},  // but no effect configuration holds it
        {"one above maxLum", 6401, 1.f, 3, true},
        {"equal to minLum", 50, 1.f, 0, false},
        {"one below minLum", 49, 1.f, 3, true},
    };
    for (const Case& c : cases) {
        BiltaApp app;
        ASSERT_EQ(app.create(createRecord(path), kVersion), 0);
        zbtest::LogCapture log(5);
        EXPECT_EQ(app.init(frame(c.iso, c.uiZoom)), c.ret) << c.what;
        EXPECT_EQ(log.contains("is out of range[50 ~ 6400)!"), c.outOfRange) << c.what << "\n" << log.all();
        // A refused init leaves the object in CREATED, from which destroy works directly; after a
        // good init, deinit has to come first, since destroy refuses INITED.
        EXPECT_EQ(app.state(), c.ret == 0 ? INITED : CREATED) << c.what;
        if (app.state() == INITED) {
            EXPECT_EQ(app.deinit(), 0);
        }
        EXPECT_EQ(app.destroy(), 0) << c.what;
    }
}

TEST(BiltaAppLifecycle, ConfigurationWithoutAGlobalRangeRejectsEveryInit) {
    REQUIRE_OPENCL();
    zbtest::TempDir dir;
    std::string xml = zbtest::readFile(kConfigDir + "/bilta_skin.xml");
    const std::string range = "<LumVal type=\"0\" min=\"50\" max=\"6400\"/>";
    const size_t at = xml.find(range);
    ASSERT_NE(at, std::string::npos);
    xml.replace(at, range.size(), "<LumVal type=\"0\" min=\"0\" max=\"0\"/>");
    dir.write("bilta.xml", xml);
    BiltaApp app;
    ASSERT_EQ(app.create(createRecord(dir.file("bilta.xml")), kVersion), 0);
    EXPECT_EQ(app.getConfig().baseConfig.globalRunCond.maxLum, 0);
    zbtest::LogCapture log(5);
    EXPECT_EQ(app.init(frame(100)), 3);
    EXPECT_TRUE(log.contains("lumValue 100.000000 is out of range[0 ~ 0)!")) << log.all();
    EXPECT_EQ(app.destroy(), 0);
}

// A retouch record that names a body net turns the body effect on for that call and every later
// frame; records without one leave it as configured.
TEST(BiltaAppLifecycle, RetouchBodyRecordTurnsTheBodyEffectOn) {
    REQUIRE_OPENCL();
    zbtest::TempDir dir;
    std::string xml = zbtest::readFile(kConfigDir + "/bilta_skin.xml");
    const std::string on = "<BodyEffectConfigList use=\"1\"";
    const size_t at = xml.find(on);
    ASSERT_NE(at, std::string::npos);
    // The configuration used here has the body effect on, so a copy is written with it switched
    // off; otherwise the calls below could not show what turned it on.
    xml.replace(at, on.size(), "<BodyEffectConfigList use=\"0\"");
    dir.write("bilta.xml", xml);
    struct Case {
        const char* what;
        // One entry per retouch record. -1 names no net and 0 already names one, so a record that
        // must not count has to be set to -1 and not left at zero.
        std::vector<int32_t> bodyTypes;
        int32_t use;
    };
    const Case cases[] = {
        {"no record names a body net", {-1, -1}, 0},
        {"the first record", {0}, 1},
        {"a later record", {-1, -1, 0}, 1},
    };
    for (const Case& c : cases) {
        // The switch stays on once a record has set it, so each row needs its own application to
        // start from 0.
        BiltaApp app;
        ASSERT_EQ(app.create(createRecord(dir.file("bilta.xml")), kVersion), 0);
        ASSERT_EQ(app.init(frame(100)), 0);
        ASSERT_EQ(app.getConfig().bodyEffectUse, 0) << c.what;
        auto src = zbtest::makeTestImage(64, 48, kVIFormatNV21, 0, 3);
        auto dst = zbtest::makeTestImage(64, 48, kVIFormatNV21, 0, 4);
        auto mask = zbtest::makeTestImage(64, 48, kVIFormatGray, 0, 255);
        BiltaProcParam p{};
        p.srcImg = src->img;
        p.dstImg = dst->img;
        for (VImage& m : p.segMasks) m = mask->img;
        std::unique_ptr<QIVParams> qiv(new QIVParams{});
        qiv->qivParamNum = static_cast<int32_t>(c.bodyTypes.size());
        for (size_t i = 0; i < c.bodyTypes.size(); ++i) qiv->qivFaceParams[i].bodyNetParam.bodyNetType = c.bodyTypes[i];
        EXPECT_EQ(app.processQIVTool(p, *qiv), 0) << c.what;
        EXPECT_EQ(app.getConfig().bodyEffectUse, c.use) << c.what;
        EXPECT_EQ(app.process(p), 0) << c.what;
        EXPECT_EQ(app.getConfig().bodyEffectUse, c.use) << c.what << ", after a process call";
        EXPECT_EQ(app.deinit(), 0);
        EXPECT_EQ(app.destroy(), 0);
    }
}

TEST(BiltaAppLifecycle, RefusalsByState) {
    REQUIRE_OPENCL();
    const std::string path = kConfigDir + "/bilta_skin.xml";
    BiltaApp app;
    EXPECT_EQ(app.state(), DESTROYED);
    // A wrong state is answered with 6 and not ignored, so destroy cannot be repeated as a
    // harmless extra call: it succeeds only from CREATED or DEINITED.
    EXPECT_EQ(app.destroy(), 6) << "nothing to destroy yet";
    ASSERT_EQ(app.create(createRecord(path), kVersion), 0);
    EXPECT_EQ(app.state(), CREATED);
    EXPECT_EQ(app.create(createRecord(path), kVersion), 6);
    ASSERT_EQ(app.init(frame(100)), 0);
    {
        zbtest::LogCapture log(5);
        EXPECT_EQ(app.destroy(), 6);
        EXPECT_TRUE(log.contains("check cond 'mState == DEINITED || mState == CREATED' failed!"));
        EXPECT_EQ(app.state(), INITED);
        EXPECT_NE(app.getAlgo(), nullptr);
    }
    EXPECT_EQ(app.deinit(), 0);
    EXPECT_EQ(app.state(), DEINITED);
    EXPECT_EQ(app.destroy(), 0);
    EXPECT_EQ(app.state(), DESTROYED);
    EXPECT_EQ(app.getAlgo(), nullptr);
    for (int i = 0; i < app.getConfig().modelConfigNum; ++i) {
        EXPECT_EQ(app.getConfig().modelConfigs[i], nullptr) << "model record " << i;
    }
}

TEST(BiltaAppLifecycle, WorkImageFailureUndoesCreate) {
    REQUIRE_OPENCL();
    const std::string path = kConfigDir + "/bilta_skin.xml";
    // The count is compared with this baseline and not with zero, so the test does not depend on
    // who else holds the GPU at this point.
    const int32_t holders = BiltaAlgo::gpuHolderCount();
    // The failure hits the first, the third and the last of the four images, so create has to undo
    // anything from no finished image to three.
    for (long failing : {1L, 3L, 4L}) {
        BiltaApp app;
        zbtest::LogCapture log(5);
        // Within create only the four work images come from the allocator.
        kel::MemAlloctor::failAfter(failing);
        const int ret = app.create(createRecord(path), kVersion);
        // The failure setting is static in the allocator, so it is switched off right after
        // create, before later code or the next round could allocate under it.
        kel::MemAlloctor::failAfter(0);
        EXPECT_EQ(ret, 5) << "allocation " << failing;
        EXPECT_TRUE(log.contains("createImage failed!")) << log.all();
        EXPECT_TRUE(log.contains("mAlgo->create failed! ret 5"));
        EXPECT_EQ(app.state(), DESTROYED);
        EXPECT_EQ(app.getAlgo(), nullptr);
        EXPECT_EQ(BiltaAlgo::gpuHolderCount(), holders) << "the hold of the failed create was given back";
    }
}

}  // namespace
