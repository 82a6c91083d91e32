// The retouch-tool path: type keys to net ids, the records applied to a face, the rules that drop
// faces, the log texts, and whole retouch frames on the host's OpenCL with fixture faces.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo_rig.h"
#include "test_support.h"

namespace {

using zbtest::AlgoRig;
using zbtest::LogCapture;

// Exposes the rules for the tests of each one.
class RuleAlgo : public BiltaAlgo {
public:
    using BiltaAlgo::BiltaAlgo;
    using BiltaAlgo::checkQIVFace;
};

// The model map of the tests: nets 1 (512), 3 (256), 4 (sut), 5 (mole), 8 (body), 11 (HD, 512)
// and 12 (HD, 672) are configured; 22, 55, 77, 88 and 99 are not.
void fillModelMap(BiltaConfig& cfg) {
    // Each FaceNet value packs two ids: the thousands are the face net and the rest is the
    // structure net. 1004 gives face net 1 with structure net 4, 3002 gives 3 with 2, and 1099
    // gives 1 with the unconfigured 99. The other families store one plain id per key. A key
    // absent from the map converts to -1.
    cfg.modelSelectMap = {
        {"HDNet:BigKids", 11}, {"HDNet:MidRear", 12}, {"HDNet:BigRear", 99},   {"FaceNet:Min", 1004},
        {"FaceNet:Mid", 3002}, {"FaceNet:Max", 77004}, {"FaceNet:Sup", 1099},  {"MoleNet:Big", 5},
        {"MoleNet:Small", 55}, {"BodyNet:Big", 8},     {"BodyNet:Unknown", 88},
    };
}

// A configuration of the skin nets with two HD nets and the tests' model map.
class QIVConfig : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so tests can use rig.cfg without
    // checking it again. The map is assigned after the load, so it replaces whatever entries the
    // loaded configuration had.
    void SetUp() override {
        ASSERT_TRUE(rig.load("bilta_skin.xml", {zbtest::withHDNets(), zbtest::algoMode(0, -1)}));
        fillModelMap(*rig.cfg);
    }
    // googletest builds a new fixture object for each test, so a test may edit the configuration
    // in place without affecting the next one.
    AlgoRig rig;
};

// A record that runs: HD net 11, face net 1 with structure net 4, mole net 5, no body net.
QIVFaceParam runningRecord() {
    // Value initialisation leaves every field 0, and 0 is a real type that maps to a net. A net
    // that must stay off therefore needs an explicit -1, as the body net gets here.
    QIVFaceParam r{};
    r.bodyNetParam.bodyNetType = -1;
    r.hdNetParam.hdNetType = 0;
    r.faceNetParam.faceNetType = 0;
    r.moleNetParam.moleNetType = 0;
    // 30 is the neutral point of the soften curve: the ratios come out as the record's percentages
    // divided by 100. A value left at 0 would turn the three softened records into (1, 0, 0, 0).
    r.faceNetParam.skinSoften = 30;
    return r;
}

// Runs the five converters through one table of member function pointers, checking both the
// returned id and the log text. Several rows return -1 for different reasons, and the log is what
// tells them apart: -1 means no net was asked for and is silent, while any other type without a
// key is reported.
TEST_F(QIVConfig, TypesBecomeNetIdsThroughTheModelMap) {
    RuleAlgo algo(rig.cfg.get(), nullptr);
    using Converter = int32_t (BiltaAlgo::*)(int) const;
    // Types without a name of their own fall back to the family's Unknown key, which is looked up
    // like any other. That usually ends in -1, but body type 1 returns 88 because the map does
    // hold BodyNet:Unknown. The id comes back even though net 88 is not configured; rejecting it
    // is left to checkQIVFace.
    const struct {
        const char* what;
        Converter convert;
        int type;
        int32_t id;
        const char* log;  // null: nothing logged
    } rows[] = {
        {"HD type 0", &BiltaAlgo::convertQIVHDNetType, 0, 11, "convertQIVHDNetType: HDNet:BigKids -> nid=11"},
        {"HD type 8 has no key", &BiltaAlgo::convertQIVHDNetType, 8, -1,
         "convertQIVHDNetType: key HDNet:MidStage not found, returning INVALID_NID"},
        {"HD type 9 is Unknown", &BiltaAlgo::convertQIVHDNetType, 9, -1,
         "convertQIVHDNetType: key HDNet:Unknown not found, returning INVALID_NID"},
        {"HD type -1 looks nothing up", &BiltaAlgo::convertQIVHDNetType, -1, -1, nullptr},
        {"HD type -2 is Unknown", &BiltaAlgo::convertQIVHDNetType, -2, -1, "key HDNet:Unknown not found"},
        {"FaceNet:Mid 3002: face net 3", &BiltaAlgo::convertQIVFaceNetType, 1, 3,
         "convertQIVFaceNetType: FaceNet:Mid -> faceNetId=3"},
        {"FaceNet:Mid 3002: structure net 2", &BiltaAlgo::convertQIVSutNetType, 1, 2,
         "convertQIVSutNetType: FaceNet:Mid -> sutNetId=2"},
        {"face type 4 is Unknown", &BiltaAlgo::convertQIVFaceNetType, 4, -1,
         "convertQIVFaceNetType: key FaceNet:Unknown not found, returning INVALID_NID"},
        {"structure type 4 is Unknown", &BiltaAlgo::convertQIVSutNetType, 4, -1,
         "convertQIVSutNetType: key FaceNet:Unknown not found, returning INVALID_NID"},
        {"face type -1", &BiltaAlgo::convertQIVSutNetType, -1, -1, nullptr},
        {"mole type 1", &BiltaAlgo::convertQIVMoleNetType, 1, 55, "convertQIVMoleNetType: MoleNet:Small -> nid=55"},
        {"mole type 2 is Unknown", &BiltaAlgo::convertQIVMoleNetType, 2, -1,
         "convertQIVMoleNetType: key MoleNet:Unknown not found, returning INVALID_NID"},
        {"body type 0", &BiltaAlgo::convertQIVBodyNetType, 0, 8, "convertQIVBodyNetType: BodyNet:Big -> nid=8"},
        {"body type 1 reads the Unknown key", &BiltaAlgo::convertQIVBodyNetType, 1, 88,
         "convertQIVBodyNetType: BodyNet:Unknown -> nid=88"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The capture lives for one row, so the check for an empty log below cannot be upset by
        // lines from earlier rows.
        LogCapture log;
        EXPECT_EQ((algo.*row.convert)(row.type), row.id);
        if (row.log != nullptr) {
            EXPECT_TRUE(log.contains(row.log)) << log.all();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.all();
        }
    }
}

// The length of want sets how many elements are compared, so got must hold at least that many, and
// an empty want would check nothing. The tolerance is absolute, which suits ratios around 0 to 1.
void expectRatios(const float* got, std::vector<float> want, const char* name) {
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << name << "[" << i << "]";
}

// The record (60, 20, 10, 30) is read as percentages, then blended by skinSoften: at 0 it is (1,
// 0, 0, 0), at 15 (0.5, 0.5, 0, 0), at 30 the record itself and at 100 (0, 0, 0, 1). Points
// between are linear: 20 lies a third of the way from the 15 point to the record, about (0.533,
// 0.4, 0.033, 0.1), and 65 lies (65 - 30) / 70 = half way to the last.
TEST_F(QIVConfig, SoftenCurveAndDeblemishOnTheThreeRecords) {
    RuleAlgo algo(rig.cfg.get(), nullptr);
    // Deblemish moves weight from the first ratio to the second, by a share of the second's
    // headroom but no more than the first holds. With a = 0.6 and b = 0.2 the headroom is 0.8: at
    // 50 it moves 0.4, giving 0.2 and 0.6; at 100 it would move 0.8, but a has 0.6 to give, so the
    // result is 0 and 0.8.
    const struct {
        const char* what;
        int32_t skinSoften, deblemish;
        std::vector<float> softened;  // the three softened records
        int32_t softenVal;
    } rows[] = {
        {"0", 0, 0, {1.f, 0.f, 0.f, 0.f}, 0},
        {"below 0 as 0", -5, 0, {1.f, 0.f, 0.f, 0.f}, 0},
        {"15", 15, 0, {0.5f, 0.5f, 0.f, 0.f}, 15},
        {"20 moves a third of the way to 0.5", 20, 0, {0.6f - 0.1f * (2.f - 20.f / 15.f), 0.2f + 0.3f * (2.f - 20.f / 15.f),
                                                      0.1f - 0.1f * (2.f - 20.f / 15.f), 0.3f - 0.3f * (2.f - 20.f / 15.f)},
         20},
        {"30 leaves the record", 30, 0, {0.6f, 0.2f, 0.1f, 0.3f}, 30},
        {"65 halfway to (0, 0, 0, 1)", 65, 0, {0.3f, 0.1f, 0.05f, 0.65f}, 65},
        {"100", 100, 0, {0.f, 0.f, 0.f, 1.f}, 100},
        {"150 as 100", 150, 0, {0.f, 0.f, 0.f, 1.f}, 100},
        {"deblemish 100 moves all of a", 30, 100, {0.f, 0.8f, 0.1f, 0.3f}, 30},
        {"deblemish 50 moves half of b's headroom", 30, 50, {0.2f, 0.6f, 0.1f, 0.3f}, 30},
        {"deblemish 200 as 100", 30, 200, {0.f, 0.8f, 0.1f, 0.3f}, 30},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QIVFaceParam rec = runningRecord();
        QIVFaceNetParam& fn = rec.faceNetParam;
        const int32_t four[4] = {60, 20, 10, 30};
        // All six arrays start from the same numbers, so any difference between them afterwards
        // comes from which ones the curve and deblemish are applied to.
        for (int32_t* r : {fn.fiveSenseRatios, fn.faceSkinRatios, fn.silkwormRatios, fn.faceHairRatios,
                           fn.bodyOtherRatios, fn.struFusionRatios}) {
            std::copy(four, four + 4, r);
        }
        fn.skinSoften = row.skinSoften;
        fn.deblemish = row.deblemish;
        FaceItem face{};
        EXPECT_EQ(algo.applyQIVParams(face, rec), 0);
        expectRatios(face.fiveSenseRatios, row.softened, "fiveSenseRatios");
        expectRatios(face.faceSkinRatios, row.softened, "faceSkinRatios");
        expectRatios(face.silkwormRatios, row.softened, "silkwormRatios");
        // Hair, body and structure ratios are just divided by 100 in every row, whatever
        // skinSoften and deblemish say.
        for (const float* r : {face.faceHairRatios, face.bodyOtherRatios, face.struFusionRatios}) {
            expectRatios(r, {0.6f, 0.2f, 0.1f, 0.3f}, "unsoftened");
        }
        // The face keeps the clamped value, not the raw one: -5 is stored as 0 and 150 as 100.
        EXPECT_EQ(face.skinSoftenVal, row.softenVal);
    }
}

// Checks the fields that applyQIVParams derives or resets, apart from the soften curve. The two
// rows sit on either side of each switch: the area threshold, an empty body box, and all-zero
// gains and weights.
TEST_F(QIVConfig, RecordFieldsOnTheFace) {
    RuleAlgo algo(rig.cfg.get(), nullptr);
    const int64_t thresh = rig.cfg->baseConfig.smallFaceAreaThresh;
    // The rows depend on this exact number: 128 x 128 = 16384 is at the threshold and gives radius
    // 1, while 129 x 128 = 16512 is above it and gives 2. With another threshold they would no
    // longer test the strict comparison.
    ASSERT_EQ(thresh, 16384);
    const struct {
        const char* what;
        int32_t faceBoxW, faceBoxH;
        bool bodyBoxEmpty;
        int32_t gainB3, weight3, colorFix;
        int32_t blurRadius, bodyNetId, gainUse, weightUse;
    } rows[] = {
        {"area at the threshold, empty body box, no gains or weights", 128, 128, true, 0, 0, 1, 1, -1, 0, 0},
        {"area above the threshold, a body box, one gain, one weight", 129, 128, false, 5, 40, 2, 2, 8, 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        QIVFaceParam rec = runningRecord();
        // Type 0 maps to the configured net 8, so the -1 expected in the first row can come from
        // nothing but the empty body box.
        rec.bodyNetParam.bodyNetType = 0;
        rec.faceNetParam.faceGainR[0] = 0;
        // The last blue entry is the one gain that can be nonzero, so the use flag comes out right
        // only if the scan covers all three channels to their end.
        rec.faceNetParam.faceGainB[3] = row.gainB3;
        rec.faceNetParam.moleRemoval = 1;
        // The fields are type, score and two more percentages. They land in slots 0, 2 and 3 of
        // moleFusionRatios; the 0.25 expected in slot 1 is not taken from this record.
        rec.moleNetParam = {0, 45, 30, 70};
        rec.fusion.colorFix = row.colorFix;
        int32_t* sevens[] = {rec.bodyNetParam.bodyNetOutRatios, rec.bodyNetParam.bodydetailRatios,
                             rec.hdNetParam.blendRatios,         rec.faceNetParam.blendRatios,
                             rec.fusion.detailFusionRatios,      rec.fusion.sharpenWeights};
        // One nonzero entry in the middle is enough to set a group's use flag; 40 becomes a weight
        // of 0.4. In the first row all seven entries stay 0 and the flag must be 0.
        for (int32_t* s : sevens) s[3] = row.weight3;
        // Chosen above 100 to show that these ratios are scaled without a clamp: 250 becomes 2.5.
        rec.hdNetParam.hdNetOutRatios[6] = 250;

        FaceItem face{};
        // The box holds two corners, not a corner and a size. The offset matters: multiplying the
        // last two entries as if they were a size would give 138 x 148 = 20424 in the first row,
        // which is above the threshold.
        face.faceBox[0] = 10;
        face.faceBox[1] = 20;
        face.faceBox[2] = 10 + row.faceBoxW;
        face.faceBox[3] = 20 + row.faceBoxH;
        // Equal left and right edges make the box empty although its height is 85, so zero width
        // alone must be enough to drop the body net.
        const int32_t body[4] = {5, 5, row.bodyBoxEmpty ? 5 : 50, 90};
        std::copy(body, body + 4, face.bodyBox);
        // These fields, down to the quality ratios, start with values that must not survive.
        // Applying a record switches the hair and SR nets off and sets the ratios to 1, so results
        // from an earlier pass cannot leak into the retouch.
        face.hairFound = 1;
        face.hairNetId = 7;
        face.SRNetId = 9;
        face.iqaRatio = face.iqaRatioSkin = face.distanceFactor = 0.25f;
        EXPECT_EQ(algo.applyQIVParams(face, rec), 0);

        EXPECT_EQ(face.faceHDNetId, 11);
        EXPECT_EQ(face.faceNetId, 1);
        EXPECT_EQ(face.sutNetId, 4);
        EXPECT_EQ(face.moleNetId, 5);
        EXPECT_EQ(face.bodyNetId, row.bodyNetId);
        EXPECT_EQ(log.contains("Invalid bodyNetId! bodyBox"), row.bodyBoxEmpty) << log.all();
        EXPECT_EQ(face.hairFound, 0);
        EXPECT_EQ(face.hairNetId, -1);
        EXPECT_EQ(face.SRNetId, -1);
        EXPECT_EQ(face.blurRadius, row.blurRadius);
        EXPECT_EQ(face.maxDet, 300);
        expectRatios(face.moleFusionRatios, {0.45f, 0.25f, 0.3f, 0.7f}, "moleFusionRatios");
        EXPECT_EQ(face.moleRemoval, 1);
        EXPECT_EQ(face.colorFix, row.colorFix);
        EXPECT_EQ(face.faceSkinGain.use, row.gainUse);
        EXPECT_EQ(face.faceSkinGain.bgains[3], row.gainB3);
        EXPECT_FLOAT_EQ(face.hdFusionRatios[6], 2.5f);
        for (const RegionWeights* w : {&face.bodyFusionRatios, &face.bodyDetailWeight, &face.HDSkinFusionRatios,
                                       &face.skinFusionRatios, &face.detailWeight, &face.sharpenWeight}) {
            EXPECT_EQ(w->use, row.weightUse);
            EXPECT_FLOAT_EQ(w->weights[3], static_cast<float>(row.weight3) / 100.f);
        }
        EXPECT_EQ(face.iqaRatio, 1.f);
        EXPECT_EQ(face.iqaRatioSkin, 1.f);
        EXPECT_EQ(face.distanceFactor, 1.f);
    }
}

// Passes ids straight to checkQIVFace, which returns whether the face runs and may rewrite its
// ids. An unknown HD or face net drops the face with that id left in place. An unknown body net
// costs just the body step, while an unknown mole or structure net becomes -1 and then drops any
// face that has a face net.
TEST_F(QIVConfig, RulesDropOrFixTheFaceIds) {
    RuleAlgo algo(rig.cfg.get(), nullptr);
    struct Ids {
        int32_t hd, face, sut, mole, body;
    };
    // Two messages in a row show the rule order: an unknown id is cleared first, and the check for
    // missing partners then sees the -1. In the HD-only row the same ids are cleared without
    // dropping the face, since no face net needs them.
    const struct {
        const char* what;
        Ids in;
        bool runs;
        Ids out;
        std::vector<const char*> logs;
    } rows[] = {
        {"every net configured", {11, 1, 4, 5, 8}, true, {11, 1, 4, 5, 8}, {}},
        {"HD net unknown", {99, 1, 4, 5, -1}, false, {99, 1, 4, 5, -1},
         {"QIV Tool: face[7] faceHDNetId 99 not found in mNetModels, skipping"}},
        {"face net unknown", {11, 77, 4, 5, -1}, false, {11, 77, 4, 5, -1},
         {"QIV Tool: face[7] faceNetId 77 not found in mNetModels, bypass"}},
        {"no face or HD net", {-1, -1, 4, 5, -1}, false, {-1, -1, 4, 5, -1},
         {"QIV Tool: face[7] faceHDNetId -1 faceNetId -1, bypass"}},
        {"body net unknown: dropped from the face", {11, 1, 4, 5, 88}, true, {11, 1, 4, 5, -1},
         {"QIV Tool: face[7] bodyNetId 88 not found in mNetModels, setting to INVALID_NID"}},
        {"mole net unknown: then the face net lacks it", {11, 1, 4, 55, -1}, false, {11, 1, 4, -1, -1},
         {"QIV Tool: face[7] moleNetId 55 not found in mNetModels, setting to INVALID_NID",
          "QIV Tool: face[7] faceNetId=1 is valid but moleNetId is INVALID_NID, bypass"}},
        {"structure net unknown: then the face net lacks it", {11, 1, 99, 5, -1}, false, {11, 1, -1, 5, -1},
         {"QIV Tool: face[7] sutNetId 99 not found in mNetModels, setting to INVALID_NID",
          "QIV Tool: face[7] faceNetId=1 is valid but sutNetId is INVALID_NID, bypass"}},
        {"input sizes differ", {12, 1, 4, 5, -1}, false, {12, 1, 4, 5, -1},
         {"QIV Tool: face[7] faceHDNet(nid=12, 672x672) and faceNet(nid=1, 512x512) input size mismatch, bypass"}},
        {"HD only: mole and structure nets forced off", {12, -1, 4, 5, -1}, true, {12, -1, -1, -1, -1},
         {"QIV Tool: face[7] HD only path, forcing moleNetId 5 to INVALID_NID",
          "QIV Tool: face[7] HD only path, forcing sutNetId 4 to INVALID_NID"}},
        {"face net only", {-1, 3, 4, 5, -1}, true, {-1, 3, 4, 5, -1}, {}},
        {"face net without a mole net", {-1, 3, 4, -1, -1}, false, {-1, 3, 4, -1, -1},
         {"QIV Tool: face[7] faceNetId=3 is valid but moleNetId is INVALID_NID, bypass"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        FaceItem face{};
        // The index serves the log texts, which name the face as face[7]; it need not match a
        // position in any list.
        face.index = 7;
        face.faceHDNetId = row.in.hd;
        face.faceNetId = row.in.face;
        face.sutNetId = row.in.sut;
        face.moleNetId = row.in.mole;
        face.bodyNetId = row.in.body;
        EXPECT_EQ(algo.checkQIVFace(face), row.runs);
        EXPECT_EQ(face.faceHDNetId, row.out.hd);
        EXPECT_EQ(face.faceNetId, row.out.face);
        EXPECT_EQ(face.sutNetId, row.out.sut);
        EXPECT_EQ(face.moleNetId, row.out.mole);
        EXPECT_EQ(face.bodyNetId, row.out.body);
        // Fatal because the loop below indexes the captured lines by the expected count. Comparing
        // the exact number also proves that rows without messages log nothing at all.
        ASSERT_EQ(log.lines().size(), row.logs.size()) << log.all();
        for (size_t i = 0; i < row.logs.size(); ++i) {
            EXPECT_EQ(log.lines()[i].level, 5);
            EXPECT_NE(log.lines()[i].text.find(row.logs[i]), std::string::npos) << log.all();
        }
    }
}

// Rule 7 compares both sides of the two nets' inputs.
TEST_F(QIVConfig, InputSizesOfBothNetsMustAgreeOnBothSides) {
    // Points into the configuration itself, so the sizes written in the loop below are what the
    // rule compares with net 1's 512x512.
    ModelConfig* hd = nullptr;
    for (int i = 0; i < rig.cfg->modelConfigNum; ++i) {
        if (rig.cfg->modelConfigs[i] && rig.cfg->modelConfigs[i]->nid == 12) hd = rig.cfg->modelConfigs[i];
    }
    ASSERT_NE(hd, nullptr);
    // Built once, before the sizes change. The rows expect different answers from the same object,
    // so the check must read sizes from the shared configuration at call time and not from a copy
    // made here.
    RuleAlgo algo(rig.cfg.get(), nullptr);
    // The two mixed rows each match on one side, so a rule that compared just the width or just
    // the height would let one of them through.
    const struct {
        int32_t w, h;
        bool runs;
    } rows[] = {{512, 512, true}, {512, 672, false}, {672, 512, false}, {672, 672, false}};
    for (const auto& row : rows) {
        hd->width = row.w;
        hd->height = row.h;
        FaceItem face{};
        face.index = 7;
        face.faceHDNetId = 12;
        face.faceNetId = 1;
        face.sutNetId = 4;
        face.moleNetId = 5;
        face.bodyNetId = -1;
        LogCapture log;
        EXPECT_EQ(algo.checkQIVFace(face), row.runs) << row.w << "x" << row.h;
        // Ties the rejection to the size rule, so a face dropped for another reason does not pass
        // as a mismatch.
        EXPECT_EQ(log.contains("input size mismatch, bypass"), !row.runs) << log.all();
    }
}

// The square and the wide box both cover 10000 (100 x 100 and 200 x 50), so neither may come
// before the other; 101 x 100 = 10100 comes before both. The comparison has to be strict, since
// std::sort has undefined behaviour with a predicate that returns true for equal elements.
TEST(QIVTexts, AreasAndArrays) {
    FaceItem square{}, wide{}, larger{};
    const int32_t sq[4] = {0, 0, 100, 100}, wd[4] = {10, 10, 210, 60}, lg[4] = {0, 0, 101, 100};
    std::copy(sq, sq + 4, square.faceBox);
    std::copy(wd, wd + 4, wide.faceBox);
    std::copy(lg, lg + 4, larger.faceBox);
    EXPECT_FALSE(compareFaceArea(square, wide));
    EXPECT_FALSE(compareFaceArea(wide, square));
    EXPECT_TRUE(compareFaceArea(larger, square));
    EXPECT_FALSE(compareFaceArea(square, larger));

    // The count is passed apart from the data, and zero or less prints empty brackets. -0.125 is
    // an exact tie and rounds to the even digit, -0.12, while 2.345f is stored slightly above
    // 2.345 and gives 2.35. The last row is cut after 15 characters, which loses its remaining
    // digits and its decimals.
    const struct {
        std::vector<float> values;
        int32_t n;
        const char* text;
    } floats[] = {
        {{0.5f, 1.f}, 2, "[0.50 1.00]"},
        {{0.5f}, 0, "[]"},
        {{0.5f}, -3, "[]"},
        {{-0.125f, 2.345f, 0.f}, 3, "[-0.12 2.35 0.00]"},
        {{1e20f}, 1, "[100000002004087]"},  // one value prints at most 15 characters
    };
    for (const auto& f : floats) {
        // Starts with old content to show that the function replaces the string and does not
        // append to it.
        std::string out = "stale";
        floatArrayToString(out, f.values.data(), f.n);
        EXPECT_EQ(out, f.text);
    }
    std::string out = "stale";
    const int32_t ints[4] = {1, -2, 3, 4};
    intArray4ToString(out, ints);
    EXPECT_EQ(out, "[1 -2 3 4]");
}

// ---- whole retouch frames

// Three faces of decreasing size at distinct places: the largest first.
const zbtest::FaceShape kBig{320.f, 250.f, 90.f, 120.f};
const zbtest::FaceShape kMid{120.f, 130.f, 50.f, 65.f};
const zbtest::FaceShape kSmall{540.f, 110.f, 40.f, 50.f};

class QIVFrame : public QIVConfig {
protected:
    // Overriding SetUp hides the base version, so it has to be called explicitly to load the
    // configuration and the map.
    void SetUp() override {
        ZB_REQUIRE_OPENCL();
        QIVConfig::SetUp();
    }
    // The order is part of the setup: the algo is made and created, then the face is added, then
    // init runs with it. An ASSERT leaves just this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void startWithOneFace() {
        rig.make();
        ASSERT_EQ(rig.create(), 0);
        rig.addFace(kBig);
        ASSERT_EQ(rig.init(), 0);
    }
};

// Runs whole frames and checks which faces remain and in what order. Records are matched to faces
// by index, the order in which they were added, and not by size; the sort by area shows in the
// result. In the first row face 2 has no record and goes, and the larger face 1 then comes before
// face 0.
TEST_F(QIVFrame, FacesLeftAfterTheRecords) {
    QIVFaceParam hdOnly = runningRecord();
    hdOnly.faceNetParam.faceNetType = -1;
    QIVFaceParam none = runningRecord();
    none.hdNetParam.hdNetType = -1;
    none.faceNetParam.faceNetType = -1;
    // An extra record is ignored, as the second row shows. In the third, the invalid face 0 still
    // holds its place, so face 1 keeps record 1; shifting the records would give it the one
    // without nets and leave the list empty.
    const struct {
        const char* what;
        std::vector<zbtest::FaceShape> faces;
        bool firstUsable;
        std::vector<QIVFaceParam> records;
        int32_t qivParamNum;
        std::vector<int32_t> left;  // face indexes, larger faceBox first
        std::vector<const char*> logs;
    } rows[] = {
        {"two records for three faces", {kSmall, kBig, kMid}, true, {runningRecord(), runningRecord()}, 2, {1, 0},
         {"QIV Tool: face[2] no QIV parameter set, bypass", "Before processSkin, mFaceItems.size()=2 ====="}},
        {"three records for two faces", {kMid, kBig}, true, {runningRecord(), runningRecord(), none}, 3, {1, 0},
         {"Before processSkin, mFaceItems.size()=2 ====="}},
        {"face 0 invalid from init: record 0 unused", {kBig, kMid}, false, {none, runningRecord()}, 2, {1},
         {"Before processSkin, mFaceItems.size()=1 ====="}},
        {"no face or HD net", {kBig, kMid}, true, {none, runningRecord()}, 2, {1},
         {"QIV Tool: face[0] faceHDNetId -1 faceNetId -1, bypass"}},
        {"a face-net face, then an HD-only face", {kBig, kMid}, true, {runningRecord(), hdOnly}, 2, {0, 1},
         {"QIV Tool: face[1] HD only path, forcing moleNetId 5 to INVALID_NID"}},
        {"every face bypassed: the frame steps alone", {kBig}, true, {none}, 1, {},
         {"Before processSkin, mFaceItems.size()=0 ====="}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row builds its own rig, because a frame removes faces and changes the ones it
        // keeps. The fixture's rig is not used in this test.
        AlgoRig frameRig;
        ASSERT_TRUE(frameRig.load("bilta_skin.xml", {zbtest::withHDNets(), zbtest::algoMode(0, -1)}));
        fillModelMap(*frameRig.cfg);
        frameRig.make();
        ASSERT_EQ(frameRig.create(), 0);
        for (const zbtest::FaceShape& shape : row.faces) frameRig.addFace(shape);
        ASSERT_EQ(frameRig.init(), 0);
        ASSERT_EQ(frameRig.algo->faceItems().size(), row.faces.size());
        // A placeholder that init marked invalid after reading its landmarks (a record without
        // landmarks has no portrait label and leaves the list in mask refinement).
        if (!row.firstUsable) frameRig.algo->faceItemsForFrame()[0].valid = 0;

        QIVParams qiv{};
        qiv.qivParamNum = row.qivParamNum;
        for (size_t i = 0; i < row.records.size(); ++i) qiv.qivFaceParams[i] = row.records[i];
        // Opened after init, so the messages checked below come from this frame alone.
        LogCapture log;
        // Success is expected even when every face has been bypassed; an empty list is not an
        // error.
        EXPECT_EQ(frameRig.algo->processQIVTool(frameRig.frame(), qiv), 0);
        EXPECT_EQ(frameRig.faceIndexes(), row.left);
        for (const char* l : row.logs) EXPECT_TRUE(log.contains(l)) << l << "\n" << log.all();
        EXPECT_EQ(frameRig.algo->graphMode(), 4);
        // Faces left run the skin graph through its face steps, every one with a body, and the graph
        // itself does not fail.
        EXPECT_EQ(log.contains("taskName SRNetProcOut_0"), !row.left.empty()) << log.all();
        EXPECT_FALSE(log.contains("has no body yet")) << log.all();
        EXPECT_FALSE(log.contains("drived by TaskFlow) failed")) << log.all();
        // An iqaRatio of 1 is what applying a record sets, so it shows that each remaining face
        // went through that step.
        for (const FaceItem& f : frameRig.algo->faceItems()) {
            EXPECT_EQ(f.valid, 1);
            EXPECT_EQ(f.iqaRatio, 1.f);
        }
        // A face whose record was never applied keeps the ids of init.
        if (!row.firstUsable) {
            EXPECT_FALSE(log.contains("QIV Tool: face[0]")) << log.all();
        }
    }
}

// Checks the dump line by line, which also covers the path from record to face in a real frame.
// With skinSoften at 30 the ratios print as the record's percentages divided by 100.
TEST_F(QIVFrame, PassingFaceDumpsItsParameters) {
    ASSERT_NO_FATAL_FAILURE(startWithOneFace());
    QIVParams qiv{};
    qiv.qivParamNum = 1;
    QIVFaceParam& r = qiv.qivFaceParams[0];
    // r refers to the entry inside qiv, so the edits that follow change the record handed to the
    // frame.
    r = runningRecord();
    const int32_t five[4] = {50, 20, 10, 0};
    std::copy(five, five + 4, r.faceNetParam.fiveSenseRatios);
    // A negative gain counts as in use, and gains keep their integer values where ratios are
    // divided by 100.
    r.faceNetParam.faceGainR[1] = -2;
    r.faceNetParam.blendRatios[0] = 100;
    r.moleNetParam.score = 45;
    LogCapture log(6);
    ASSERT_EQ(rig.algo->processQIVTool(rig.frame(), qiv), 0);
    const FaceItem& f = rig.algo->faceItems().at(0);
    const char* lines[] = {
        "  faceId[0] isValid=1",
        "  faceNet=1 faceHDNet=11 sutNet=4 moleNet=5 bodyNet=-1 SRNet=-1 hairNet=-1",
        "  fiveSenseRatios=[0.50 0.20 0.10 0.00]",
        "  faceSkinRatios=[0.00 0.00 0.00 0.00]",
        "  faceSkinGain(use=1) R=[0 -2 0 0] G=[0 0 0 0] B=[0 0 0 0]",
        "  moleRemoval=0 skinSoftenVal=30",
        "  moleFusionRatios score 0.45 iou 0.25 c0 0.00 c1 0.00 blurRadius 2",
        "  hdFusionRatios=[0.00 0.00 0.00 0.00 0.00 0.00 0.00]",
        "  skinFusion(use=1)=[1.00 0.00 0.00 0.00 0.00 0.00 0.00]",
        "  sharpenWeight(use=0)=[0.00 0.00 0.00 0.00 0.00 0.00 0.00]",
    };
    for (const char* l : lines) EXPECT_TRUE(log.contains(l)) << l << "\n" << log.all();
    // The box comes from the fixture face during init, so the expected text is built from the
    // face's own numbers and not written out as a constant.
    char box[96];
    std::snprintf(box, sizeof(box), "  faceBox=[%d,%d,%d,%d] rotation=0 colorFixMethod=0", f.faceBox[0], f.faceBox[1],
                  f.faceBox[2], f.faceBox[3]);
    EXPECT_TRUE(log.contains(box)) << box << "\n" << log.all();
}

// One frame succeeds first, so the refusals that follow are due to the abort and not to the setup.
// The abort stays in force: both later calls fail without abort being called again.
TEST_F(QIVFrame, AbortEndsTheFrameAbandoned) {
    ASSERT_NO_FATAL_FAILURE(startWithOneFace());
    QIVParams qiv{};
    qiv.qivParamNum = 1;
    qiv.qivFaceParams[0] = runningRecord();
    ASSERT_EQ(rig.algo->processQIVTool(rig.frame(), qiv), 0);
    rig.algo->abort();
    // Nothing reaches the caller's frames any more, the source of an in-place frame included.
    const std::vector<uint8_t> source = rig.fixture.frame->bytes;
    // Copied after the successful frame, which may have written output of its own, so any later
    // difference must come from an aborted call.
    const std::vector<uint8_t> dst = rig.dst->bytes;
    for (bool inPlace : {false, true}) {
        BiltaProcParam p = rig.frame();
        // With source and destination the same image, a stray write would land in the source,
        // which is why both buffers are compared on each pass.
        if (inPlace) p.dstImg = p.srcImg;
        LogCapture log;
        EXPECT_EQ(rig.algo->processQIVTool(p, qiv), BILTA_ERR_ABORTED) << inPlace;
        // The call has to give up before the step that logs this line, not just return the error
        // once the work is done.
        EXPECT_FALSE(log.contains("Before processSkin")) << log.all();
        EXPECT_EQ(rig.fixture.frame->bytes, source) << inPlace;
        EXPECT_EQ(rig.dst->bytes, dst) << inPlace;
    }
}

}  // namespace
