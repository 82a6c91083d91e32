// Loading of the XML configuration file into BiltaConfig.
#include "config/bilta_cnf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kel/kel_xml.h"
#include "test_support.h"

namespace {

// ZB_TEST_DATA_DIR has to be a string literal supplied at build time. The expected model paths
// below are built from this same folder, because the loader puts the folder of the configuration
// file in front of relative paths.
const std::string kConfigDir = std::string(ZB_TEST_DATA_DIR) + "/config";
// This and the next path are built from kConfigDir during static initialisation, so they have to
// stay below it: within one source file such objects are constructed in order of definition.
const std::string kSkinFile = kConfigDir + "/bilta_skin.xml";
const std::string kHdFile = kConfigDir + "/bilta_hd.xml";

// The position in this list is the first index of the weight and ratio tables, so Child is row 1
// and Elderly is row 6. The strings are also used as XML element names and must match the
// configuration files letter by letter.
const char* const kAges[AGE_GROUP_NUM] = {"Unknown", "Child", "Teenager", "Youth", "MidAge", "YoungElderly", "Elderly"};
// The position is the second table index: female is 0, male is 1. The strings double as the
// attribute names of a table row.
const char* const kGenders[2] = {"female", "male"};
// The position is the slot in EffectConfig::faceConfigs, so index 3 pairs SupFaceConfig in the
// file with faceConfigs[3] in the record.
const char* const kFaceConfigs[4] = {"MinFaceConfig", "MidFaceConfig", "MaxFaceConfig", "SupFaceConfig"};

// Hands out a new heap record owned by the caller, so that a test never sees values left over from
// an earlier load.
std::unique_ptr<BiltaConfig> newConfig() { return std::unique_ptr<BiltaConfig>(new BiltaConfig()); }

// Does the capture hold a line of this level whose text contains part?
bool hasLine(const zbtest::LogCapture& cap, int level, const std::string& part) {
    // Level and text have to match on the same captured line. The level is compared for equality,
    // so a message that moves from 5 to 6 makes a test fail even if its wording stays the same.
    for (const auto& l : cap.lines()) {
        if (l.level == level && l.text.find(part) != std::string::npos) return true;
    }
    return false;
}

// ---------------------------------------------------------------- independent reading of the file

std::vector<float> numbers(const std::string& text) {
    // Splits at any whitespace and stops at the first token that is not a number, so "0.25 x 0.25"
    // yields one value. The loader's parseFloatArray goes on after such a token, which is why the
    // comparison helpers need lists that are purely numeric.
    std::istringstream in(text);
    std::vector<float> out;
    float v;
    while (in >> v) out.push_back(v);
    return out;
}

// Reads the text of a child element as one number and gives 0 when the text is missing or empty.
// The loader's own default may differ, for example 1.0 for HairNetFusionRatio, so a file checked
// through this helper has to spell the element out.
float textNumber(const kel::XmlReader& xml, kel::XmlNode node, const char* child) {
    std::vector<float> v = numbers(xml.getStringSubData(node, child, ""));
    return v.empty() ? 0.0f : v[0];
}

// Every row of a table element (age-group children, "female" and "male" lists) against the record.
void expectTable(const kel::XmlReader& xml, kel::XmlNode table, const float* values, int width,
                 const std::string& what) {
    // A failed ASSERT leaves this helper, not the test that called it. The caller continues, and
    // the text in what tells which table was missing.
    ASSERT_NE(table, nullptr) << what;
    for (int a = 0; a < AGE_GROUP_NUM; ++a) {
        kel::XmlNode row = xml.getNode(table, kAges[a]);
        for (int g = 0; g < 2; ++g) {
            // An age group without an element, or a row without this gender's attribute, gives an
            // empty list here and therefore expects a row of zeros.
            std::vector<float> want = row ? numbers(xml.getStringAttribute(row, kGenders[g], "")) : std::vector<float>();
            for (int i = 0; i < width; ++i) {
                // A list shorter than the row is filled up with zeros. With width 7 and the text
                // "0.5 0.5", positions 2 to 6 are expected to be 0.
                float expected = i < static_cast<int>(want.size()) ? want[i] : 0.0f;
                // The table is passed as a pointer to its first float and indexed flat as age,
                // gender, column. For width 7, Child (1) male (1) column 2 is (1 * 2 + 1) * 7 + 2
                // = 23. A wrong width would silently compare against a neighbouring row.
                EXPECT_FLOAT_EQ(values[(a * 2 + g) * width + i], expected)
                    << what << " " << kAges[a] << " " << kGenders[g] << " [" << i << "]";
            }
        }
    }
}

void expectZero(const float* values, int count, const std::string& what) {
    // Exact comparison is intended: the values are expected to be untouched zeros, not results of
    // a calculation.
    for (int i = 0; i < count; ++i) EXPECT_EQ(values[i], 0.0f) << what << " [" << i << "]";
}

// The face sections of every effect configuration, read straight from the file.
void expectFaceSections(const std::string& path, const BiltaConfig& cfg, bool skin) {
    // The file is read a second time with a reader of its own, so the expected values come from
    // the XML text and not from anything parseConfig has stored.
    kel::XmlReader xml;
    kel::XmlNode root = xml.load(path);
    ASSERT_NE(root, nullptr);
    kel::XmlNode list = xml.getNode(root, "EffectConfigList");
    int e = 0;
    // e advances together with the sibling element, which ties the n-th EffectConfig in the file
    // to effectConfigs[n].
    for (kel::XmlNode ec = xml.getNode(list, "EffectConfig"); ec; ec = xml.getNextSiblingNode(ec, "EffectConfig"), ++e) {
        // Has to come before the array access below: it stops the helper when the file holds more
        // elements than the loader has stored.
        ASSERT_LT(e, cfg.effectConfigNum);
        for (int c = 0; c < 4; ++c) {
            const FaceConfig& fc = cfg.effectConfigs[e].faceConfigs[c];
            const std::string where = "effect " + std::to_string(e) + " " + kFaceConfigs[c];
            kel::XmlNode n = xml.getNode(ec, kFaceConfigs[c]);
            ASSERT_NE(n, nullptr) << where;
            kel::XmlNode run = xml.getNode(n, "RunCond");
            // The fallback -9 is there to expose a missing attribute. With 0 as fallback, a file
            // without the attribute could agree with a zero in the record and the check would pass
            // without testing anything.
            EXPECT_EQ(fc.runUse, xml.getIntAttribute(run, "use", -9)) << where;
            EXPECT_FLOAT_EQ(fc.MinLaplacian, textNumber(xml, run, "MinLaplacian")) << where;
            // This flag is expected to be the constant 1 and is not read from the file, unlike its
            // neighbours. A configuration with the IQA condition switched off in any section would
            // need this line changed.
            EXPECT_EQ(fc.iqaUse, 1) << where;
            EXPECT_EQ(fc.rixUse, xml.getIntAttribute(xml.getNode(n, "RIXRunCond"), "use", -9)) << where;
            EXPECT_FLOAT_EQ(fc.HairNetFusionRatio, textNumber(xml, n, "HairNetFusionRatio")) << where;

            // Segments listed 0.80, 0.30, 0.55 are kept in ascending order; a missing ratioSkin is the ratio.
            ASSERT_EQ(fc.segNum, 3) << where;
            // The columns are lessThan, ratio and ratioSkin. The first row is the one without a
            // ratioSkin attribute in the file, hence 0.40 twice. Both shipped files must carry
            // these three scores in each face section, since the numbers are fixed here.
            const float seg[3][3] = {{0.30f, 0.40f, 0.40f}, {0.55f, 0.70f, 0.60f}, {0.80f, 0.90f, 0.85f}};
            for (int s = 0; s < 3; ++s) {
                EXPECT_FLOAT_EQ(fc.segments[s].lessThan, seg[s][0]) << where << " seg " << s;
                EXPECT_FLOAT_EQ(fc.segments[s].ratio, seg[s][1]) << where << " seg " << s;
                EXPECT_FLOAT_EQ(fc.segments[s].ratioSkin, seg[s][2]) << where << " seg " << s;
            }

            // Pairs an element name with the flag and the table it fills, so that one loop covers
            // five tables of the same shape. The table is held by reference, so an entry may not
            // outlive the FaceConfig it points into.
            struct Weights {
                const char* name;
                int32_t use;
                const FusionWeightTable& table;
            };
            // The name and the two members of an entry have to belong together. A swapped pair
            // would compare one element of the file with the record of another.
            const Weights weights[] = {{"SkinFusionRatio", fc.skinWeightsUse, fc.skinWeights},
                                       {"HDSkinFusionRatio", fc.hdSkinWeightsUse, fc.hdSkinWeights},
                                       {"DetailFusionRatio", fc.detailWeightsUse, fc.detailWeights},
                                       {"SRDetailFusionRatio", fc.srDetailWeightsUse, fc.srDetailWeights},
                                       {"SRFusionRatio", fc.srWeightsUse, fc.srWeights}};
            for (const Weights& w : weights) {
                kel::XmlNode t = xml.getNode(n, w.name);
                EXPECT_EQ(w.use, xml.getIntAttribute(t, "use", -9)) << where << " " << w.name;
                // Seven columns per row. Passing the address of the first float relies on the
                // nested arrays lying in memory without gaps.
                expectTable(xml, t, &w.table[0][0][0], 7, where + " " + w.name);
            }
            // Kept out of the loop above because this table is compared without a use flag.
            expectTable(xml, xml.getNode(n, "HDFusionRatio"), &fc.hdWeights[0][0][0], 7, where + " HDFusionRatio");

            kel::XmlNode extra = xml.getNode(n, "ExtraFusionRatio");
            if (skin) {
                // One list of seven for the rows Unknown and Child of both genders.
                kel::XmlNode sharpen = xml.getNode(extra, "Sharpen");
                EXPECT_EQ(fc.sharpenWeightsUse, xml.getIntAttribute(sharpen, "use", -9)) << where;
                // The sharpening weights are the text of the element itself, not attributes of
                // rows, so they are read with getText and compared against several rows below.
                std::vector<float> want = numbers(xml.getText(sharpen, ""));
                // Guards want[i] in the loops below. A fixture with fewer than seven numbers ends
                // the helper here instead of reading past the vector.
                ASSERT_EQ(want.size(), 7u);
                for (int a = 0; a < AGE_GROUP_NUM; ++a) {
                    for (int g = 0; g < 2; ++g) {
                        for (int i = 0; i < 7; ++i) {
                            // The single list is copied to rows 0 and 1 for both genders, and rows
                            // 2 to 6 stay 0. For a = 1 the expectation is want[i], for a = 2 it is
                            // 0.
                            EXPECT_FLOAT_EQ(fc.sharpenWeights[a][g][i], a < 2 ? want[i] : 0.0f)
                                << where << " sharpen " << a << " " << g << " " << i;
                        }
                    }
                }
            } else {
                // The HD file gives sharpening as a full table with rows per age and gender, so it
                // is compared like the other tables instead of through the single list above.
                kel::XmlNode sw = xml.getNode(extra, "SharpenWeights");
                EXPECT_EQ(fc.sharpenWeightsUse, xml.getIntAttribute(sw, "use", -9)) << where;
                expectTable(xml, sw, &fc.sharpenWeights[0][0][0], 7, where + " SharpenWeights");
            }

            // Same idea as Weights, for the tables with four columns. No use flag is compared for
            // them.
            struct Ratios {
                const char* name;
                const FusionRatioTable& table;
            };
            // The dot is part of the element name: FaceFusionRatio.FaceSkinRegion is one element
            // and not a child of FaceFusionRatio.
            const Ratios ratios[] = {{"FaceFusionRatio.FiveSenseRegion", fc.fiveSenseRatios},
                                     {"FaceFusionRatio.FaceSkinRegion", fc.faceSkinRatios},
                                     {"FaceFusionRatio.FaceHairRegion", fc.faceHairRatios},
                                     {"FaceFusionRatio.BodyWithoutFaceRegion", fc.bodyWithoutFaceRatios},
                                     {"FaceFusionRatio.SilkwormRegion", fc.silkwormRatios},
                                     {"StruFusionRatio", fc.struRatios}};
            if (skin) {
                for (const Ratios& r : ratios) {
                    expectTable(xml, xml.getNode(n, r.name), &r.table[0][0][0], 4, where + " " + r.name);
                }
                kel::XmlNode mole = xml.getNode(n, "MoleFusionRatio");
                EXPECT_FLOAT_EQ(fc.moleScore, xml.getFloatAttribute(mole, "score", -9.0f)) << where;
                EXPECT_FLOAT_EQ(fc.moleIou, xml.getFloatAttribute(mole, "iou", -9.0f)) << where;
                for (int a = 0; a < AGE_GROUP_NUM; ++a) {
                    std::vector<float> want = numbers(xml.getStringAttribute(xml.getNode(mole, kAges[a]), "ratio", ""));
                    // Each age group must be present with exactly two numbers. There is no padding
                    // with zeros as in expectTable, so a missing row ends the helper.
                    ASSERT_EQ(want.size(), 2u);
                    EXPECT_FLOAT_EQ(fc.moleRatios[a][0], want[0]) << where << " mole " << a;
                    EXPECT_FLOAT_EQ(fc.moleRatios[a][1], want[1]) << where << " mole " << a;
                }
                kel::XmlNode gain = xml.getNode(n, "FaceGain");
                EXPECT_EQ(fc.faceGainUse, xml.getIntAttribute(gain, "use", -9)) << where;
                const char* channels[3] = {"rGain", "gGain", "bGain"};
                for (int ch = 0; ch < 3; ++ch) {
                    for (int g = 0; g < 2; ++g) {
                        // The gain element is laid out the other way round from the age tables:
                        // one child per colour channel, with the genders as attributes holding
                        // four numbers each.
                        std::vector<float> want =
                            numbers(xml.getStringAttribute(xml.getNode(gain, channels[ch]), kGenders[g], ""));
                        ASSERT_EQ(want.size(), 4u);
                        for (int i = 0; i < 4; ++i) {
                            // The gains are stored as integers, so the number read as float is cut
                            // toward zero before it is compared.
                            EXPECT_EQ(fc.faceGains[ch][g][i], static_cast<int>(want[i])) << where << " " << channels[ch];
                        }
                    }
                }
            } else {
                // The HD modes read none of the skin sections.
                for (const Ratios& r : ratios) expectZero(&r.table[0][0][0], AGE_GROUP_NUM * 2 * 4, where + " " + r.name);
                EXPECT_EQ(fc.moleScore, 0.0f);
                EXPECT_EQ(fc.moleIou, 0.0f);
                EXPECT_EQ(fc.faceGainUse, 0);
            }
        }
    }
    // ASSERT_LT above catches too few records; this catches too many, because e now equals the
    // number of EffectConfig elements in the file.
    EXPECT_EQ(e, cfg.effectConfigNum);
}

void expectBodyTables(const std::string& path, const BiltaConfig& cfg) {
    kel::XmlReader xml;
    kel::XmlNode root = xml.load(path);
    // The first BodyEffectConfig of the file is matched with slot 0. Further body elements are not
    // compared, which suits the two shipped files with one body record each.
    kel::XmlNode body = xml.getNode(xml.getNode(root, "BodyEffectConfigList"), "BodyEffectConfig");
    expectTable(xml, xml.getNode(body, "BodyFusionRatio"), &cfg.bodyEffectConfigs[0].bodyFusionWeights[0][0][0], 7,
                "BodyFusionRatio");
    expectTable(xml, xml.getNode(body, "DetailFusionRatio"), &cfg.bodyEffectConfigs[0].bodyDetailWeights[0][0][0], 7,
                "body DetailFusionRatio");
}

// Expected values of one plain model record. It is filled by position, so a new field has to be
// added at the same place in every initialiser list below. A null bin means that BinPath is
// expected to be empty.
struct ModelWant {
    int nid, engine, device, thread, width, height, outWidth, outHeight, inPad, outPad, dataType;
    const char* model;
    const char* bin;
    const char* input;
    const char* output;
};

void expectPlainModel(const ModelConfig* m, const ModelWant& w) {
    ASSERT_NE(m, nullptr);
    // Puts the net id into the message of each failure until the end of this function. Without it
    // a failing width would not tell which of the records is meant.
    SCOPED_TRACE("nid " + std::to_string(w.nid));
    // kind tells the record types apart: 0 for a plain model, 1 for a diffusion model, which is
    // the derived type SDModelConfig.
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->use, 1);
    EXPECT_EQ(m->nid, w.nid);
    EXPECT_EQ(m->engine, w.engine);
    EXPECT_EQ(m->device, w.device);
    EXPECT_EQ(m->bilta, 1);
    EXPECT_EQ(m->thread, w.thread);
    EXPECT_EQ(m->width, w.width);
    EXPECT_EQ(m->height, w.height);
    EXPECT_EQ(m->outWidth, w.outWidth);
    EXPECT_EQ(m->outHeight, w.outHeight);
    EXPECT_EQ(m->inRPadding, w.inPad);
    EXPECT_EQ(m->outRPadding, w.outPad);
    EXPECT_EQ(m->dataType, w.dataType);
    // The file names its models relative to itself. The loaded path is expected with the folder of
    // the configuration file in front.
    EXPECT_STREQ(m->ModelPath, (kConfigDir + "/" + w.model).c_str());
    EXPECT_STREQ(m->BinPath, w.bin ? (kConfigDir + "/" + w.bin).c_str() : "");
    EXPECT_STREQ(m->InputNode, w.input);
    EXPECT_STREQ(m->OutputNode, w.output);
}

// size stands for the minimum size, width and height at once, and the score is fixed at 0.5,
// because the conditions in both shipped files are written that way. An id of -1 means that the
// condition names no such net.
void expectCond(const FaceCond& c, int size, int face, int mole, int sut, int hair, int hd, int sr, int addNum) {
    EXPECT_EQ(c.minSize, size);
    EXPECT_EQ(c.minWid, size);
    EXPECT_EQ(c.minHei, size);
    EXPECT_FLOAT_EQ(c.minScore, 0.5f);
    EXPECT_EQ(c.faceNetId, face);
    EXPECT_EQ(c.moleNetId, mole);
    EXPECT_EQ(c.sutNetId, sut);
    EXPECT_EQ(c.hairNetId, hair);
    EXPECT_EQ(c.faceHDNetId, hd);
    EXPECT_EQ(c.SRNetId, sr);
    EXPECT_EQ(c.addCondNum, addNum);
}

// These values do not come from the XML. They are checked after a skin file, an HD file and an
// almost empty document, to show that a load leaves the same starting values whatever the
// configuration holds.
void expectExtraDefaults(const BiltaConfig& cfg) {
    EXPECT_EQ(cfg.extraParam.faceNum, 0);
    EXPECT_EQ(cfg.extraParam.sliderVal, 30);
    EXPECT_EQ(cfg.extraParam.moleSwitch, 1);
    EXPECT_EQ(cfg.extraParam.uiHDRatio, 1.0f);
    EXPECT_EQ(cfg.extraParam.uiSPRatio, 1.0f);
    EXPECT_EQ(cfg.extraParam.silkwormFaceNum, 0);
    EXPECT_EQ(cfg.extraParam.glassesFaceNum, 0);
    EXPECT_EQ(cfg.extraParam.depthInfo.depth, nullptr);
    EXPECT_EQ(cfg.extraParam.gainmapInfo.gainmap, nullptr);
}

// ---------------------------------------------------------------- the two shipped files

TEST(BiltaConfigFile, SkinModeFileFieldByField) {
    auto cfg = newConfig();
    // An ASSERT and not an EXPECT, since everything below reads slots that a failed load may have
    // left empty.
    ASSERT_EQ(parseConfig(kSkinFile.c_str(), cfg.get()), 0);

    const int32_t version[4] = {3, 5, 0, 13};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cfg->version[i], version[i]);

    const BaseConfig& b = cfg->baseConfig;
    EXPECT_EQ(b.algoMode, 0);
    EXPECT_EQ(b.maxFaceNum, 3);
    EXPECT_EQ(b.useDrcGain, 1);
    EXPECT_EQ(b.blendRate, 12);
    const GlobalRunCondition& g = b.globalRunCond;
    EXPECT_EQ(g.use, 0);
    EXPECT_EQ(g.lumType, 0);
    EXPECT_EQ(g.minLum, 50);
    EXPECT_EQ(g.maxLum, 6400);
    EXPECT_EQ(g.minRoll, 0);
    EXPECT_EQ(g.maxRoll, 360);
    EXPECT_EQ(g.minYaw, -60);
    EXPECT_EQ(g.maxYaw, 60);
    EXPECT_EQ(g.minPitch, -45);
    EXPECT_EQ(g.maxPitch, 45);
    EXPECT_EQ(b.iqaConfig.use, 1);
    EXPECT_STREQ(b.iqaConfig.path, (kConfigDir + "/iqa/tond_quality.bin").c_str());
    EXPECT_EQ(b.rixConfig.use, 1);
    EXPECT_STREQ(b.rixConfig.path, (kConfigDir + "/rix/rix_moire.bin").c_str());
    EXPECT_EQ(b.sharpenConfig.method, 1);
    EXPECT_FLOAT_EQ(b.sharpenConfig.usmSigma, 1.2f);
    EXPECT_FLOAT_EQ(b.sharpenConfig.usmWeight, 0.75f);
    EXPECT_EQ(b.sharpenConfig.usmThreshold, 2);
    EXPECT_EQ(b.sharpenConfig.pyramidLevelNum, 3);
    // The file lists three levels and the array has four places; the last one is expected to stay
    // 0.
    const int32_t levels[4] = {1, 2, 4, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.sharpenConfig.pyramidLevels[i], levels[i]);
    const float crop[4] = {0.25f, 0.35f, 0.25f, 0.15f};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(b.faceBoxConfig.faceCropRatio[i], crop[i]);
    const FaceMaskConfig& fm = b.faceMaskConfig;
    // The fields are copied into an array so that one loop can compare them. The failure message
    // gives the index, and the order here has to match that of faceMaskWant.
    const int32_t faceMask[15] = {fm.expandUse, fm.eyeX,     fm.eyeY,      fm.mouthX,   fm.mouthY,
                                  fm.EyebrowX,  fm.EyebrowY, fm.nostrilX,  fm.nostrilY, fm.swX,
                                  fm.swY,       fm.fsBlurUse, fm.fsBlurRadius, fm.swBlurUse, fm.swBlurRadius};
    const int32_t faceMaskWant[15] = {1, 6, 4, 8, 5, 5, 3, 3, 2, 4, 6, 1, 7, 1, 9};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(faceMask[i], faceMaskWant[i]) << "FaceMaskConfig field " << i;
    EXPECT_EQ(b.skinSoftenConfig.use, 1);
    EXPECT_EQ(b.skinSoftenConfig.defaultSoftenLevel, 40);
    EXPECT_EQ(b.skinSoftenConfig.procMode, 1);
    const StruMaskConfig& sm = b.struMaskConfig;
    const int32_t struMask[13] = {sm.expandUse, sm.eyeX, sm.eyeY,    sm.mouthX,     sm.mouthY,    sm.nasX,        sm.nasY,
                                  sm.swX,       sm.swY,  sm.blurUse, sm.blurRadius, sm.swBlurUse, sm.swBlurRadius};
    // The last two values belong to swBlurUse and swBlurRadius: the radius 5 is expected even
    // though its flag is 0. The loader stores a radius whether or not it is switched on.
    const int32_t struMaskWant[13] = {1, 5, 3, 7, 4, 4, 4, 3, 5, 1, 11, 0, 5};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(struMask[i], struMaskWant[i]) << "StruMaskConfig field " << i;
    EXPECT_FLOAT_EQ(b.silkwormConfig.minScore, 0.6f);
    EXPECT_EQ(b.moleMaskConfig.expandUse, 1);
    EXPECT_EQ(b.moleMaskConfig.expandRadius[0], 3);
    EXPECT_EQ(b.moleMaskConfig.expandRadius[1], 5);
    EXPECT_EQ(b.moleMaskConfig.blurUse, 1);
    EXPECT_EQ(b.moleMaskConfig.blurRadius[0], 5);
    EXPECT_EQ(b.moleMaskConfig.blurRadius[1], 9);
    EXPECT_EQ(b.colorFix, 1);
    EXPECT_EQ(b.srColorFix, 0);
    EXPECT_EQ(b.hairColorFix, 1);
    EXPECT_EQ(b.smallFaceAreaThresh, 16384);

    // Sorted by net id; a missing outWidth/outHeight takes the input size.
    ASSERT_EQ(cfg->modelConfigNum, 7);
    // The same output list is shared by the two face nets, ids 1 and 3.
    const char* faceOut = "out_face0 out_face1 out_face2 out_face3";
    // Slot and net id are different things: the ids 1, 3, 4, 5, 7, 8, 9 have gaps, so slot 4 holds
    // id 7. The last entry is the one whose output size differs from its input, 128 to 256, with
    // the padding going from 8 to 16 in step.
    const ModelWant models[7] = {
        {1, 0, 0, 4, 512, 512, 512, 512, 0, 0, 0, "models/face_net_big.json", nullptr, "input_rgb", faceOut},
        {3, 0, 0, 2, 256, 256, 256, 256, 0, 0, 0, "models/face_net_small.json", nullptr, "input_rgb", faceOut},
        {4, 0, 0, 2, 256, 256, 256, 256, 0, 0, 0, "models/sut_net.json", nullptr, "input_rgb input_mask", "out_stru"},
        {5, 0, 0, 2, 320, 320, 320, 320, -1, -1, 0, "models/mole_net.json", "models/mole_anchors.bin", "input_rgb",
         "cls0 cls1 cls2 box0 box1 box2 ldm0 ldm1 ldm2"},
        {7, 1, 0, 2, 384, 384, 384, 384, 0, 0, 0, "models/hair_net.json", nullptr, "input_rgb", "out_hair"},
        {8, 1, 1, 2, 384, 512, 384, 512, 0, 0, 0, "models/body_net.json", nullptr, "input_rgb input_mask", "out_body"},
        {9, 0, 0, 2, 128, 128, 256, 256, 8, 16, 1, "models/sr_net.json", nullptr, "input_rgb", "out_sr"},
    };
    for (int i = 0; i < 7; ++i) expectPlainModel(cfg->modelConfigs[i], models[i]);
    // The slots behind the count must be null, as releasing and walking the whole array depend on
    // being able to tell an empty slot.
    for (int i = 7; i < MAX_MODEL_CONFIG_NUM; ++i) EXPECT_EQ(cfg->modelConfigs[i], nullptr);
    EXPECT_EQ(cfg->sdBaseModelConfigNum, 0);

    EXPECT_EQ(cfg->bodyEffectUse, 1);
    ASSERT_EQ(cfg->bodyEffectConfigNum, 1);
    const BodyEffectConfig& body = cfg->bodyEffectConfigs[0];
    EXPECT_EQ(body.valid, 1);
    EXPECT_FLOAT_EQ(body.minUIZoomRatio, 0.0f);
    EXPECT_FLOAT_EQ(body.maxUIZoomRatio, 100.0f);
    EXPECT_EQ(body.lumType, 0);
    EXPECT_EQ(body.minLum, 0);
    EXPECT_EQ(body.maxLum, 6400);
    EXPECT_EQ(body.bodyTypeConfig.maxSupportSize, 4000);
    const BodyCond& minBody = body.bodyTypeConfig.minBodyCond;
    const BodyCond& maxBody = body.bodyTypeConfig.maxBodyCond;
    EXPECT_EQ(minBody.minSize, 200);
    EXPECT_EQ(minBody.minWid, 100);
    EXPECT_EQ(minBody.minHei, 200);
    EXPECT_EQ(minBody.bodyNetId, 8);
    EXPECT_EQ(maxBody.minSize, 4000);
    EXPECT_EQ(maxBody.minWid, 3000);
    EXPECT_EQ(maxBody.minHei, 4000);
    EXPECT_EQ(maxBody.bodyNetId, 8);
    EXPECT_EQ(body.bodyFusionUse, 1);
    EXPECT_EQ(body.bodyDetailUse, 1);
    expectBodyTables(kSkinFile, *cfg);

    ASSERT_EQ(cfg->effectConfigNum, 2);
    const EffectConfig& e0 = cfg->effectConfigs[0];
    const EffectConfig& e1 = cfg->effectConfigs[1];
    EXPECT_EQ(e0.valid, 1);
    EXPECT_FLOAT_EQ(e0.minUIZoomRatio, 0.0f);
    EXPECT_FLOAT_EQ(e0.maxUIZoomRatio, 2.0f);
    EXPECT_EQ(e0.lumType, 0);
    EXPECT_EQ(e0.minLum, 50);
    EXPECT_EQ(e0.maxLum, 3200);
    EXPECT_EQ(e0.depthConfig.use, 1);
    EXPECT_EQ(e0.depthConfig.reduceStart, 150);
    EXPECT_EQ(e0.depthConfig.reduceEnd, 400);
    EXPECT_FLOAT_EQ(e1.minUIZoomRatio, 2.0f);
    EXPECT_FLOAT_EQ(e1.maxUIZoomRatio, 100.0f);
    EXPECT_EQ(e1.maxLum, 6400);
    EXPECT_EQ(e1.depthConfig.use, 0);
    EXPECT_EQ(e1.depthConfig.reduceStart, 200);
    EXPECT_EQ(e1.depthConfig.reduceEnd, 500);
    ASSERT_EQ(e0.faceTypePolicyNum, 2);
    ASSERT_EQ(e1.faceTypePolicyNum, 1);
    EXPECT_EQ(e0.faceTypeConfigs[0].maxSupportSize, 4000);
    EXPECT_EQ(e0.faceTypeConfigs[0].ageType, 0);
    EXPECT_EQ(e0.faceTypeConfigs[1].maxSupportSize, 3000);
    EXPECT_EQ(e0.faceTypeConfigs[1].ageType, 1);
    EXPECT_EQ(e1.faceTypeConfigs[0].maxSupportSize, 4500);
    // The three policies of both effects are written with identical conditions, so one set of
    // expectations serves them all. Pointers are used to avoid copying the records.
    for (const FaceTypeConfig* p : {&e0.faceTypeConfigs[0], &e0.faceTypeConfigs[1], &e1.faceTypeConfigs[0]}) {
        // The thresholds are 40, 120, 240 and 480. From 240 upward the conditions switch from face
        // net 3 to net 1 and add the SR net 9, and the third one alone carries an additional
        // condition.
        expectCond(p->faceConds[0], 40, 3, 5, 4, 7, -1, -1, 0);
        expectCond(p->faceConds[1], 120, 3, 5, 4, 7, -1, -1, 0);
        expectCond(p->faceConds[2], 240, 1, 5, 4, 7, -1, 9, 1);
        expectCond(p->faceConds[3], 480, 1, 5, 4, 7, -1, 9, 0);
        // The additional condition covers IQA scores from 0.0 to 0.4 and names face net 3, while
        // the condition it belongs to names net 1.
        const AddCond& ac = p->faceConds[2].addConds[0];
        EXPECT_FLOAT_EQ(ac.minIQAScore, 0.0f);
        EXPECT_FLOAT_EQ(ac.maxIQAScore, 0.4f);
        EXPECT_EQ(ac.minSize, 240);
        EXPECT_EQ(ac.minWid, 240);
        EXPECT_EQ(ac.minHei, 240);
        EXPECT_EQ(ac.faceHDNetId, -1);
        EXPECT_EQ(ac.faceNetId, 3);
        EXPECT_EQ(ac.moleNetId, 5);
        EXPECT_EQ(ac.sutNetId, 4);
    }
    expectFaceSections(kSkinFile, *cfg, true);

    // FaceNet entries pack two ids into one number as faceNetId * 1000 + sutNetId: 1004 is face
    // net 1 with sut net 4, and 3004 is face net 3 with sut net 4. The other types hold the plain
    // net id. The whole map is compared, so an unexpected extra key fails too.
    const std::map<std::string, int32_t> select = {{"BodyNet:Big", 8},      {"FaceNet:Max", 1004}, {"FaceNet:Mid", 3004},
                                                   {"FaceNet:Min", 3004},   {"FaceNet:Sup", 1004}, {"MoleNet:Big", 5},
                                                   {"MoleNet:Small", 5}};
    EXPECT_EQ(cfg->modelSelectMap, select);
    expectExtraDefaults(*cfg);
}

TEST(BiltaConfigFile, HdModeFileFieldByField) {
    zbtest::LogCapture cap(5);
    auto cfg = newConfig();
    ASSERT_EQ(parseConfig(kHdFile.c_str(), cfg.get()), 0);
    // Looks for the word at any level, so that a shipped file which loads with status 0 but logs a
    // failed section does not go unnoticed.
    EXPECT_FALSE(cap.contains("failed!")) << cap.all();

    const int32_t version[4] = {3, 5, 0, 7};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cfg->version[i], version[i]);

    const BaseConfig& b = cfg->baseConfig;
    EXPECT_EQ(b.algoMode, 2);
    EXPECT_EQ(b.maxFaceNum, 4);
    EXPECT_EQ(b.useDrcGain, 0);
    EXPECT_EQ(b.blendRate, 8);
    EXPECT_EQ(b.globalRunCond.lumType, 1);
    EXPECT_EQ(b.globalRunCond.minLum, 0);
    EXPECT_EQ(b.globalRunCond.maxLum, 500);
    EXPECT_EQ(b.globalRunCond.minYaw, -75);
    EXPECT_EQ(b.globalRunCond.maxYaw, 75);
    EXPECT_STREQ(b.iqaConfig.path, (kConfigDir + "/iqa/tond_quality.bin").c_str());
    // An absolute moire path is kept as given.
    EXPECT_STREQ(b.rixConfig.path, "/vendor/etc/camera/rix_moire.bin");
    EXPECT_EQ(b.sharpenConfig.method, 2);
    EXPECT_FLOAT_EQ(b.sharpenConfig.usmSigma, 0.8f);
    EXPECT_FLOAT_EQ(b.sharpenConfig.usmWeight, 1.1f);
    EXPECT_EQ(b.sharpenConfig.usmThreshold, 3);
    EXPECT_EQ(b.sharpenConfig.pyramidLevelNum, 2);
    // Two levels are listed this time, so the last two places are expected to be 0.
    const int32_t levels[4] = {2, 4, 0, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.sharpenConfig.pyramidLevels[i], levels[i]);
    EXPECT_EQ(b.faceMaskConfig.expandUse, 1);
    EXPECT_EQ(b.faceMaskConfig.swBlurRadius, 9);
    // The file has a SkinSoftenConfig, but an HD mode does not read it.
    EXPECT_EQ(b.skinSoftenConfig.use, 0);
    EXPECT_EQ(b.skinSoftenConfig.defaultSoftenLevel, 0);
    EXPECT_EQ(b.skinSoftenConfig.procMode, 0);
    EXPECT_EQ(b.struMaskConfig.expandUse, 0);
    EXPECT_EQ(b.silkwormConfig.minScore, 0.0f);
    EXPECT_EQ(b.moleMaskConfig.expandRadius[1], 0);
    EXPECT_EQ(b.colorFix, 0);
    EXPECT_EQ(b.srColorFix, 1);
    EXPECT_EQ(b.hairColorFix, 1);
    EXPECT_EQ(b.smallFaceAreaThresh, 25600);

    // Base records of diffusion models are kept in an array of their own and do not count toward
    // modelConfigNum.
    ASSERT_EQ(cfg->sdBaseModelConfigNum, 1);
    const SDBaseModelConfig& base = cfg->sdBaseModelConfigs[0];
    EXPECT_EQ(base.use, 1);
    EXPECT_EQ(base.nid, 20);
    EXPECT_STREQ(base.StaticPath, (kConfigDir + "/sd/base_unet_static.bin").c_str());
    EXPECT_STREQ(base.TextEmbedding, (kConfigDir + "/sd/base_text_emb.bin").c_str());
    EXPECT_STREQ(base.TimestepEmbedding, (kConfigDir + "/sd/base_timestep_emb.bin").c_str());
    EXPECT_STREQ(base.LoraAlpha, (kConfigDir + "/sd/base_lora_alpha.bin").c_str());

    ASSERT_EQ(cfg->modelConfigNum, 7);
    // Plain and diffusion models share one array sorted by net id. The two diffusion records, 21
    // and 22, come last because their ids are the highest, not because of their type.
    const int32_t nids[7] = {7, 8, 9, 11, 12, 21, 22};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(cfg->modelConfigs[i]->nid, nids[i]) << "slot " << i;
    expectPlainModel(cfg->modelConfigs[3], {11, 0, 0, 2, 512, 512, 512, 512, 0, 0, 0, "models/face_hd_small.json",
                                            nullptr, "input_rgb", "out_hd"});
    expectPlainModel(cfg->modelConfigs[4], {12, 0, 0, 4, 672, 672, 672, 672, 0, 0, 0, "models/face_hd_big.json",
                                            nullptr, "input_rgb", "out_hd"});
    // The values in which the two diffusion records differ. What they have in common is written
    // out in the loop, and prefix is the folder part shared by the file names of a record.
    struct SDWant {
        int slot, nid, engine, modelIndex, timesteps, sharedBuffer;
        const char* prefix;
    };
    for (const SDWant& w : {SDWant{5, 21, 2, 1, 249, 64, "sd/gpu"}, SDWant{6, 22, 6, 0, 199, 96, "sd/qcom"}}) {
        SCOPED_TRACE("nid " + std::to_string(w.nid));
        // The cast on the next line is valid for records of kind 1 only, so this check has to come
        // first and has to end the test when it fails.
        ASSERT_EQ(cfg->modelConfigs[w.slot]->kind, 1);
        const SDModelConfig* sd = static_cast<const SDModelConfig*>(cfg->modelConfigs[w.slot]);
        EXPECT_EQ(sd->use, 1);
        EXPECT_EQ(sd->engine, w.engine);
        EXPECT_EQ(sd->device, 0);
        EXPECT_EQ(sd->thread, 4);
        EXPECT_EQ(sd->width, 512);
        EXPECT_EQ(sd->outHeight, 512);
        EXPECT_EQ(sd->dataType, 1);
        // This is a position in sdBaseModelConfigs and not a net id: the base record checked above
        // has nid 20 and is still referred to as 0.
        EXPECT_EQ(sd->baseModelId, 0);
        EXPECT_EQ(sd->modelIndex, w.modelIndex);
        EXPECT_EQ(sd->Timesteps, w.timesteps);
        EXPECT_FLOAT_EQ(sd->ScalingFactor, 0.18215f);
        EXPECT_EQ(sd->SharedBuffer, w.sharedBuffer);
        const std::string dir = kConfigDir + "/" + w.prefix;
        EXPECT_STREQ(sd->encoder.ModelPath, (dir + "/encoder.json").c_str());
        EXPECT_STREQ(sd->encoder.InputNode, "image");
        EXPECT_STREQ(sd->encoder.OutputNode, "latent");
        EXPECT_STREQ(sd->unet.ModelPath, (dir + "/unet.json").c_str());
        EXPECT_STREQ(sd->unet.InputNode, "latent timestep text");
        EXPECT_STREQ(sd->unet.OutputNode, "noise_pred");
        EXPECT_STREQ(sd->decoder.ModelPath, (dir + "/decoder.json").c_str());
        EXPECT_STREQ(sd->decoder.InputNode, "latent");
        EXPECT_STREQ(sd->decoder.OutputNode, "image_out");
        EXPECT_STREQ(sd->textEmbedding, (dir + "/text_emb.bin").c_str());
        EXPECT_STREQ(sd->timestepEmbedding, (dir + "/timestep_emb.bin").c_str());
        // A diffusion record keeps its model paths in encoder, unet and decoder. The static path
        // belongs to the base record, and the ModelPath inherited from the plain record stays
        // empty.
        EXPECT_STREQ(sd->staticPath, "");
        EXPECT_STREQ(sd->ModelPath, "");
    }

    EXPECT_EQ(cfg->bodyEffectUse, 1);
    ASSERT_EQ(cfg->bodyEffectConfigNum, 1);
    EXPECT_EQ(cfg->bodyEffectConfigs[0].lumType, 1);
    EXPECT_FLOAT_EQ(cfg->bodyEffectConfigs[0].maxUIZoomRatio, 3.0f);
    EXPECT_EQ(cfg->bodyEffectConfigs[0].maxLum, 500);
    expectBodyTables(kHdFile, *cfg);

    ASSERT_EQ(cfg->effectConfigNum, 2);
    EXPECT_EQ(cfg->effectConfigs[0].lumType, 1);
    EXPECT_FLOAT_EQ(cfg->effectConfigs[1].minUIZoomRatio, 1.5f);
    EXPECT_FLOAT_EQ(cfg->effectConfigs[1].maxUIZoomRatio, 10.0f);
    EXPECT_EQ(cfg->effectConfigs[1].maxLum, 500);
    const FaceTypeConfig& p = cfg->effectConfigs[0].faceTypeConfigs[0];
    // In this file the conditions name an HD net, 11 for the two smaller sizes and 12 for the two
    // larger ones, and leave the face, mole and sut ids at -1.
    expectCond(p.faceConds[0], 60, -1, -1, -1, 7, 11, -1, 0);
    expectCond(p.faceConds[1], 160, -1, -1, -1, 7, 11, 9, 0);
    expectCond(p.faceConds[2], 320, -1, -1, -1, 7, 12, 9, 2);
    expectCond(p.faceConds[3], 640, -1, -1, -1, -1, 12, 9, 0);
    // The two additional conditions meet at an IQA score of 0.35: up to there net 22 is named,
    // from there on net 21.
    EXPECT_EQ(p.faceConds[2].addConds[0].faceHDNetId, 22);
    EXPECT_FLOAT_EQ(p.faceConds[2].addConds[0].maxIQAScore, 0.35f);
    EXPECT_EQ(p.faceConds[2].addConds[1].faceHDNetId, 21);
    EXPECT_FLOAT_EQ(p.faceConds[2].addConds[1].minIQAScore, 0.35f);
    EXPECT_EQ(p.faceConds[2].addConds[1].faceNetId, -1);
    expectFaceSections(kHdFile, *cfg, false);

    // None of these types packs ids, so each value is a plain net id. It must equal the nid of a
    // loaded model, for example 22 for HDNet:MidStage, which is the diffusion record in slot 6.
    const std::map<std::string, int32_t> select = {
        {"BodyNet:Big", 8},   {"HDNet:BigKids", 12}, {"HDNet:BigRear", 12}, {"HDNet:MidNight", 11},
        {"HDNet:MidRear", 11}, {"HDNet:MidStage", 22}, {"HDNet:MidTele", 12}, {"HDNet:MinNight", 11},
        {"HDNet:MinStage", 11}, {"HDNet:MinTele", 11}};
    EXPECT_EQ(cfg->modelSelectMap, select);
    expectExtraDefaults(*cfg);
}

TEST(BiltaConfigFile, ReleaseFreesSlotsAndKeepsTheCount) {
    auto cfg = newConfig();
    ASSERT_EQ(parseConfig(kHdFile.c_str(), cfg.get()), 0);
    releaseModelConfigs(cfg.get());
    // The count is not reset by the release. Code that runs afterwards cannot take modelConfigNum
    // as the number of usable slots and has to look at the pointers.
    EXPECT_EQ(cfg->modelConfigNum, 7);
    for (ModelConfig* m : cfg->modelConfigs) EXPECT_EQ(m, nullptr);
    releaseModelConfigs(cfg.get());  // a second release finds nothing to free
}

// ---------------------------------------------------------------- broken files

struct Edit {
    // The text is matched literally, including spaces and quotes, so reformatting a shipped file
    // can break the edits that refer to it.
    std::string find;
    std::string replace;
    int nth;  // which occurrence, from 0
};

// The text is taken by value, which leaves the caller's string alone. Edits run in order and each
// one searches the result of those before it, so an earlier replacement can shift what the n-th
// occurrence means.
std::string applyEdits(std::string text, const std::vector<Edit>& edits) {
    for (const Edit& e : edits) {
        size_t pos = text.find(e.find);
        // Steps from one occurrence to the next. nth = 2 makes two further searches and ends at
        // the third occurrence, or at npos if there are fewer.
        for (int i = 0; i < e.nth && pos != std::string::npos; ++i) pos = text.find(e.find, pos + 1);
        if (pos == std::string::npos) {
            // Reports a test failure without ending the test. An edit that no longer fits a
            // changed fixture is named here, instead of showing up as a puzzling status further
            // on.
            ADD_FAILURE() << "fixture text not found: " << e.find;
            return text;
        }
        text.replace(pos, e.find.size(), e.replace);
    }
    return text;
}

// Renames the nth element called name (start and end tag), so that the reader does not find it.
std::vector<Edit> hide(const std::string& openTag, const std::string& name, int nth = 0) {
    // openTag may carry attributes, so the plain name is passed separately for the end tag:
    // "<UNet>" becomes "<HiddenUNet>" and "</UNet>" becomes "</HiddenUNet>". Both edits use the
    // same nth. That works as long as the n-th matching start tag belongs to the n-th end tag;
    // where the attributes make the start tag unique, the two edits have to be written by hand.
    return {{openTag, "<Hidden" + openTag.substr(1), nth}, {"</" + name + ">", "</Hidden" + name + ">", nth}};
}

// Net ids start at 100 to stay clear of the ids in the shipped files. Added to the seven models of
// the skin file, 18 of these make 25, one more than the loader accepts.
std::string manyModels(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += "<ModelConfig use=\"1\" nid=\"" + std::to_string(100 + i) +
               "\" engine=\"0\" width=\"64\" height=\"64\"><ModelPath>m.json</ModelPath>"
               "<InputNode>in</InputNode><OutputNode>out</OutputNode></ModelConfig>\n";
    }
    return out;
}

// One damaged configuration with the expected outcome. file is a pointer, so the string it refers
// to has to live as long as the table; the cases point to the namespace-level strings kSkin and
// kHd.
struct BrokenCase {
    const char* name;
    const std::string* file;  // the shipped file the edits apply to
    std::vector<Edit> edits;
    int ret;
    int level;  // of the expected line
    const char* line;
    int models;         // modelConfigNum afterwards, -1: not checked
    int effects;        // effectConfigNum afterwards, -1: not checked
};

// Holds no state of its own. It exists so that the cases can be passed in as parameters and each
// one runs as a separate test.
class BrokenFile : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFile, GivesItsStatusAndLogLine) {
    const BrokenCase& c = GetParam();
    // The edits are made on a copy in memory, so the shipped file stays as it is. The copy is
    // written to a temporary folder without the model files it names; cases that expect status 0
    // show that loading does not need them to exist.
    std::string text = applyEdits(zbtest::readFile(*c.file), c.edits);
    zbtest::TempDir dir;
    dir.write("broken.xml", text);
    // Has to be created before parseConfig runs, otherwise the lines that the case looks for are
    // not captured.
    zbtest::LogCapture cap(5);
    auto cfg = newConfig();
    EXPECT_EQ(parseConfig(dir.file("broken.xml").c_str(), cfg.get()), c.ret) << cap.all();
    // The expected text is just a part of the line. The complete capture goes into the failure
    // message, which usually shows at once what the loader reported instead.
    EXPECT_TRUE(hasLine(cap, c.level, c.line)) << "level " << c.level << " \"" << c.line << "\" in\n" << cap.all();
    if (c.models >= 0) {
        EXPECT_EQ(cfg->modelConfigNum, c.models);
    }
    if (c.effects >= 0) {
        EXPECT_EQ(cfg->effectConfigNum, c.effects);
    }
}

// Short names for the table below, which takes their addresses.
const std::string kSkin = kSkinFile;
const std::string kHd = kHdFile;

// Expected status values: 18 when the file cannot be loaded or its version is refused, 4 for a
// data type outside 0 and 1, 8 for a record with unusable numbers or base model, 6 for a missing
// path, text or sub-element of a model. 3 stands for a missing main section and also for too many
// models. Errors in the effect list are logged but leave the status at 0.
std::vector<BrokenCase> brokenCases() {
    // An inserted row placed right behind this start tag is the first child of the table, and the
    // expected log lines show that it is the row being checked. The sum 0.25 + 0.25 + 0.25 + 0.248
    // = 0.998 is refused, although the line prints 0.25 four times because it rounds to two
    // decimals.
    const std::string oldTable = "<FaceFusionRatio.FiveSenseRegion>";
    // The model count is the number of records read before the bad one in file order, not in id
    // order: damaging net 3 leaves 0 records, net 5 leaves 2, net 4 leaves 3 and net 7 leaves 4.
    // Sorting by id would not explain these numbers. In the effect cases the count is 7, as the
    // models are complete before the effects are read.
    std::vector<BrokenCase> cases = {
        // Loading and the version rule.
        {"NotXml", &kSkin, {{"</BiltaConfig>", "", 0}}, 18, 6, "xmlReader.load(", 0, 0},
        {"NoVersion", &kSkin, {{"version=\"3.5.0.13\"", "", 0}}, 18, 6, "stringAttribute(version) failed!", 0, 0},
        {"NewerPatch", &kSkin, {{"3.5.0.13", "3.5.1.0", 0}}, 18, 6, "configure file version 3.5.1.0", 0, 0},
        {"VersionNotNumbers", &kSkin, {{"3.5.0.13", "three.five", 0}}, 18, 6,
         "The minimum supported configuration file version is 0.5.3.0", 0, 0},
        // Base configuration.
        {"NoBaseConfig", &kSkin, hide("<BaseConfig>", "BaseConfig"), 3, 6, "parseBaseConfig failed! ret 3", 0, 0},
        {"IqaWithoutPath", &kSkin, {{" path=\"iqa/tond_quality.bin\"", "", 0}}, 6, 6, "get path of iqaConfig failed!",
         0, 0},
        {"RixWithoutPath", &kSkin, {{" path=\"rix/rix_moire.bin\"", "", 0}}, 6, 6, "get path of rixConfig failed!", 0,
         0},
        // Plain model records: the records before the bad one stay.
        {"NoModelList", &kSkin, hide("<ModelConfigList>", "ModelConfigList"), 3, 6, "parseModelConfigList failed! ret 3",
         0, 0},
        {"NoModelPath", &kSkin, {{"<ModelPath>models/mole_net.json</ModelPath>", "", 0}}, 6, 6,
         "get content of ModelPath failed!", 2, 0},
        {"EmptyModelPath", &kSkin, {{"<ModelPath>models/mole_net.json</ModelPath>", "<ModelPath></ModelPath>", 0}}, 6,
         6, "parseGANModelConfigList failed! ret 6", 2, 0},
        {"NoInputNode", &kSkin, {{"<InputNode>input_rgb input_mask</InputNode>", "", 0}}, 6, 6,
         "get content of InputNode error!", 3, 0},
        {"NoOutputNode", &kSkin, {{"<OutputNode>out_hair</OutputNode>", "", 0}}, 6, 6,
         "get content of OutputNode error!", 4, 0},
        // A list of blanks holds no node: refused as a missing one.
        {"BlankInputNode", &kSkin, {{"<InputNode>input_rgb input_mask</InputNode>", "<InputNode>   </InputNode>", 0}},
         6, 6, "get content of InputNode error!", 3, 0},
        {"BlankOutputNode", &kSkin, {{"<OutputNode>out_hair</OutputNode>", "<OutputNode> </OutputNode>", 0}}, 6, 6,
         "get content of OutputNode error!", 4, 0},
        {"DataTypeTwo", &kSkin, {{"dataType=\"1\"", "dataType=\"2\"", 0}}, 4, 6, "invalid model data type 2", 6, 0},
        {"DataTypeNotInteger", &kSkin, {{"dataType=\"1\"", "dataType=\"2.7\"", 0}}, 4, 6, "invalid model data type 2",
         6, 0},
        {"WidthZero", &kSkin, {{"nid=\"3\" engine=\"0\" device=\"0\" bilta=\"1\" thread=\"2\" width=\"256\"",
                                "nid=\"3\" engine=\"0\" device=\"0\" bilta=\"1\" thread=\"2\" width=\"0\"", 0}},
         8, 6, "invalid modelConfig! use 1 nid 3 engine 0 netInW 0 netInH 256", 0, 0},
        {"WidthNotANumber", &kSkin, {{"nid=\"3\" engine=\"0\" device=\"0\" bilta=\"1\" thread=\"2\" width=\"256\"",
                                      "nid=\"3\" engine=\"0\" device=\"0\" bilta=\"1\" thread=\"2\" width=\"wide\"", 0}},
         8, 6, "invalid modelConfig! use 1 nid 3 engine 0 netInW 0 netInH 256", 0, 0},
        {"NegativeEngine", &kSkin, {{"nid=\"7\" engine=\"1\"", "nid=\"7\" engine=\"-1\"", 0}}, 8, 6,
         "invalid modelConfig! use 1 nid 7 engine -1", 4, 0},
        {"TwentyFiveModels", &kSkin, {{"</ModelConfigList>", manyModels(18) + "</ModelConfigList>", 0}}, 3, 6,
         "The number of models is greater than 24", 24, 0},
        // Diffusion records.
        {"SdBaseNegativeNid", &kHd, {{"<SDBaseModelConfig use=\"1\" nid=\"20\">", "<SDBaseModelConfig use=\"1\" nid=\"-1\">", 0}},
         8, 6, "invalid sdBaseModelConfig! use 1 nid -1", 0, 0},
        {"SdBaseNoUNet", &kHd, hide("<UNet>", "UNet"), 6, 6, "get UNet node failed!", 0, 0},
        {"SdBaseNoStaticPath", &kHd, {{"<StaticPath>sd/base_unet_static.bin</StaticPath>", "", 0}}, 6, 6,
         "get content of StaticPath error!", 0, 0},
        {"SdNoBaseModel", &kHd, {{"baseModelId=\"0\"", "baseModelId=\"1\"", 0}}, 8, 6,
         "invalid sdModelConfig! baseModelId 1 sdBaseModelConfigNum 1", 5, 0},
        {"SdDataTypeThree", &kHd, {{"baseModelId=\"0\" dataType=\"1\"", "baseModelId=\"0\" dataType=\"3\"", 0}}, 4, 6,
         "invalid model data type 3", 5, 0},
        {"SdWidthZero", &kHd, {{"nid=\"22\" engine=\"6\" device=\"0\" bilta=\"1\" thread=\"4\" width=\"512\"",
                                "nid=\"22\" engine=\"6\" device=\"0\" bilta=\"1\" thread=\"4\" width=\"0\"", 0}},
         8, 6, "invalid sdModelConfig! use 1 nid 22 engine 6 netInW 0 netInH 512", 5, 0},
        {"SdNoEncoder", &kHd, hide("<Encoder>", "Encoder"), 6, 6, "get Encoder node failed!", 5, 0},
        {"SdNoDecoder", &kHd, hide("<Decoder>", "Decoder", 1), 6, 6, "get Decoder node failed!", 6, 0},
        {"SdNoUNet", &kHd, hide("<UNet>", "UNet", 1), 6, 6, "parseSDModelConfigList failed! ret 6", 5, 0},
        {"SdEncoderNoModelPath", &kHd, {{"<ModelPath>sd/qcom/encoder.json</ModelPath>", "", 0}}, 6, 6,
         "parseSDSubModelConfig failed!", 5, 0},
        {"SdUNetNoOutputNode", &kHd, {{"<OutputNode>noise_pred</OutputNode>", "", 1}}, 6, 6,
         "get content of OutputNode error!", 6, 0},
        {"SdUNetBlankOutputNode", &kHd, {{"<OutputNode>noise_pred</OutputNode>", "<OutputNode>    </OutputNode>", 1}},
         6, 6, "get content of OutputNode error!", 6, 0},
        // Effect list: the load succeeds with the records read before the failure.
        {"NoEffectList", &kSkin, hide("<EffectConfigList lumType=\"0\">", "EffectConfigList"), 0, 5,
         "parseEffectConfigList failed! ret 3", 7, 0},
        {"SecondEffectNoFaceType", &kSkin, {{"<FaceTypeConfig maxSupportSize=\"4500\"", "<HiddenFaceTypeConfig maxSupportSize=\"4500\"", 0},
          {"</FaceTypeConfig>", "</HiddenFaceTypeConfig>", 2}},
         0, 6, "FaceTypeConfig node does not exist!", 7, 1},
        {"PolicyMaxSupportZero", &kSkin, {{"maxSupportSize=\"4000\" ageType=\"0\"", "maxSupportSize=\"0\" ageType=\"0\"", 0}},
         0, 6, "invalid FaceTypeConfig! maxSupportSize 0", 7, 0},
        {"PolicyNoSupCond", &kSkin, {{"<SupFaceCond ", "<HiddenSupFaceCond ", 0}}, 0, 6, "parseFacePolicy failed! ret 3",
         7, 0},
        {"SecondEffectMidNoRunCond", &kSkin,
         {{"<RunCond use=\"1\"><MinLaplacian>3.00</MinLaplacian></RunCond>", "", 0}}, 0, 6,
         "parseFaceConfig MidFaceConfig failed! ret 18", 7, 1},
        {"NoMoleFusionRatio", &kSkin, hide("<MoleFusionRatio score=\"0.35\" iou=\"0.60\">", "MoleFusionRatio"), 0, 6,
         "no MoleFusionRatio config section!", 7, 0},
        {"NoSilkwormRegion", &kSkin, hide("<FaceFusionRatio.SilkwormRegion>", "FaceFusionRatio.SilkwormRegion"), 0, 6,
         "parseFusionRatio failed! ret 3", 7, 0},
        {"NoStruFusionRatio", &kSkin, hide("<StruFusionRatio>", "StruFusionRatio", 3), 0, 6,
         "parseFusionRatio failed! ret 3", 7, 0},
        {"RowNotSummingToOne", &kSkin,
         {{oldTable, oldTable + "<Unknown female=\"0.25 0.25 0.25 0.248\" male=\"0.25 0.25 0.25 0.25\"/>", 0}}, 0, 6,
         "FaceFusionRatio.FiveSenseRegion error: Unknown        : female   0.25  0.25  0.25  0.25", 7, 0},
        {"RowWithText", &kSkin,
         {{oldTable, oldTable + "<Unknown female=\"0.25 0.25 0.25 0.25\" male=\"0.25 x 0.25 0.25\"/>", 5}}, 0, 6,
         "FaceFusionRatio.FiveSenseRegion error: Unknown        : male   0.25  0.00  0.25  0.25", 7, 1},
        {"NoHDSkinFusionRatio", &kSkin, hide("<HDSkinFusionRatio use=\"0\">", "HDSkinFusionRatio"), 0, 6,
         "HDSkinFusionRatio node not found!", 7, 0},
        {"NoExtraFusionRatio", &kSkin, hide("<ExtraFusionRatio>", "ExtraFusionRatio", 2), 0, 6,
         "parseFaceConfig MaxFaceConfig failed! ret 3", 7, 0},
        {"SharpenWithoutText", &kSkin,
         {{"<Sharpen use=\"1\">", "<Sharpen use=\"1\"/><HiddenSharpen>", 0}, {"</Sharpen>", "</HiddenSharpen>", 0}}, 0,
         6, "parse sharpenFusionRationNode failed! ret 3", 7, 0},
        {"NoFaceGain", &kSkin, hide("<FaceGain use=\"1\">", "FaceGain", 7), 0, 6,
         "parseFaceConfig SupFaceConfig failed! ret 3", 7, 1},
        {"HdNoHDSkinFusionRatio", &kHd, hide("<HDSkinFusionRatio use=\"1\">", "HDSkinFusionRatio", 4), 0, 6,
         "HDSkinFusionRatio node not found!", 7, 1},
        // The older table layout reads "SkinFusionRatio" as Female and Male lists.
        {"OldLayoutVersion", &kSkin, {{"3.5.0.13", "0.5.3.2", 0}}, 0, 6, "parse skinFusionRationNode failed! ret 3", 7,
         0},
    };
    return cases;
}

// GoogleTest builds the test name from the returned string, so the names in the table must be
// unique and consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, BrokenFile, ::testing::ValuesIn(brokenCases()),
                         [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

TEST(BiltaConfigFile, MissingFileIsAFileError) {
    zbtest::LogCapture cap(5);
    auto cfg = newConfig();
    // A file that does not exist gives the same status as one that is not well-formed XML; the log
    // line with the full path tells which file was meant.
    EXPECT_EQ(parseConfig((kConfigDir + "/no_such_file.xml").c_str(), cfg.get()), 18);
    EXPECT_TRUE(hasLine(cap, 6, "xmlReader.load(" + kConfigDir + "/no_such_file.xml) failed!")) << cap.all();
}

// ---------------------------------------------------------------- small documents for the edge cases

// Writes a document into a fresh folder and loads it.
class ConfigDoc : public ::testing::Test {
protected:
    // Writes the same file name again on each call, so a test can load several documents one after
    // another. The status of parseConfig is returned unchecked, since many tests expect a failure.
    int load(const std::string& text) {
        dir_.write("bilta.xml", text);
        // Replaces the record of the previous load and destroys it. References and pointers taken
        // from cfg before a second call are invalid afterwards, so tests fetch them again.
        cfg = newConfig();
        return parseConfig(dir_.file("bilta.xml").c_str(), cfg.get());
    }
    // Needed to build expected paths, because the loader joins relative paths with the folder of
    // the document.
    std::string dirPath() const { return dir_.path(); }

    // Null until load has been called, and then the record of the latest call, also when that call
    // failed.
    std::unique_ptr<BiltaConfig> cfg;

private:
    zbtest::TempDir dir_;
};

std::string doc(const std::string& version, const std::string& base, const std::string& models,
                const std::string& rest) {
    // base and models are the contents of their elements, while rest is placed behind the model
    // list as it is and must bring its own elements. The root is called Cfg here and BiltaConfig
    // in the shipped files; both load, so the root name does not matter.
    return "<Cfg version=\"" + version + "\"><BaseConfig>" + base + "</BaseConfig><ModelConfigList>" + models +
           "</ModelConfigList>" + rest + "</Cfg>";
}

// Meant for the base argument of doc. The mode decides which sections the loader demands, so it
// has to fit the skin flag given to effect.
std::string mode(int m) { return "<AlgoMode>" + std::to_string(m) + "</AlgoMode>"; }

std::string plainModel(int nid, const std::string& attrs = "") {
    // attrs goes into the start tag behind the fixed attributes. It may not repeat one of those,
    // as a duplicate attribute makes the document malformed XML.
    return "<ModelConfig use=\"1\" nid=\"" + std::to_string(nid) + "\" engine=\"0\" width=\"32\" height=\"32\" " + attrs +
           "><ModelPath>m.json</ModelPath><InputNode>in</InputNode><OutputNode>out</OutputNode></ModelConfig>";
}

std::string sdModel(int nid) {
    // One set of texts serves encoder, UNet and decoder, as each of them needs a model path, an
    // input node and an output node.
    std::string sub = "<ModelPath>s.json</ModelPath><InputNode>i</InputNode><OutputNode>o</OutputNode>";
    // Refers to base record 0, so a document that uses this also needs at least one sdBase
    // element. Without it the load ends with status 8.
    return "<SDModelConfig use=\"1\" nid=\"" + std::to_string(nid) +
           "\" engine=\"2\" width=\"64\" height=\"64\" baseModelId=\"0\"><Encoder>" + sub + "</Encoder><UNet>" + sub +
           "</UNet><Decoder>" + sub + "</Decoder></SDModelConfig>";
}

std::string sdBase(int nid, const std::string& unet) {
    // The paths of a base record sit inside a UNet element. The caller chooses which of them to
    // give; StaticPath is the one that may not be missing.
    return "<SDBaseModelConfig use=\"1\" nid=\"" + std::to_string(nid) + "\"><UNet>" + unet + "</UNet></SDBaseModelConfig>";
}

std::string allRows(const std::string& name, const std::string& values, const std::string& attrs = "") {
    // attrs is joined directly to the element name and has to begin with a space.
    std::string out = "<" + name + attrs + ">";
    for (const char* age : kAges) out += std::string("<") + age + " female=\"" + values + "\" male=\"" + values + "\"/>";
    return out + "</" + name + ">";
}

// A face section that reads successfully; extra goes before the closing tag.
std::string faceSection(bool skin, const std::string& extra = "") {
    // RunCond is needed in both modes. An empty element is enough, since the attributes have
    // defaults.
    std::string s = "<RunCond use=\"1\"/>";
    if (skin) {
        s += "<MoleFusionRatio/>";
        // The five region tables need full rows whose values add up to 1, here 4 * 0.25. Empty
        // elements would leave rows of zeros and be refused, while MoleFusionRatio,
        // StruFusionRatio and FaceGain may be empty.
        for (const char* t : {"FiveSenseRegion", "FaceSkinRegion", "FaceHairRegion", "BodyWithoutFaceRegion", "SilkwormRegion"}) {
            s += allRows(std::string("FaceFusionRatio.") + t, "0.25 0.25 0.25 0.25");
        }
        s += "<StruFusionRatio/><FaceGain/>";
    }
    // HDSkinFusionRatio and ExtraFusionRatio have to exist in both modes but may be empty. Several
    // tests search for exactly these two strings to replace them, so their spelling matters.
    return s + "<HDSkinFusionRatio/><ExtraFusionRatio/>" + extra;
}

std::string condAttrs(bool skin) {
    // Skin modes require a face, a mole and a sut net id, HD modes an HD net id. The other ids may
    // stay away.
    return skin ? "minSize=\"10\" minWid=\"10\" minHei=\"10\" minScore=\"0.5\" faceNetId=\"1\" moleNetId=\"2\" sutNetId=\"3\""
                : "minSize=\"10\" minWid=\"10\" minHei=\"10\" minScore=\"0.5\" faceHDNetId=\"4\"";
}

// One effect configuration; the four conditions and sections may be given.
std::string effect(bool skin, const std::string& minCond = "", const std::string& minSection = "",
                   const std::string& attrs = " maxSupportSize=\"100\"", const std::string& inner = "") {
    // Unless the caller gives its own, the Min condition and section get the same valid content as
    // the other three sizes. A test can therefore bend one place while the rest of the effect
    // stays loadable.
    std::string c = condAttrs(skin);
    std::string e = "<EffectConfig minUIZoomRatio=\"0\" maxUIZoomRatio=\"10\" minLum=\"0\" maxLum=\"100\">" + inner;
    // A caller that passes attrs replaces the default text completely. It must begin with a space
    // and include maxSupportSize again, because a value of 0 is refused.
    e += "<FaceTypeConfig" + attrs + ">";
    e += minCond.empty() ? "<MinFaceCond " + c + "/>" : minCond;
    e += "<MidFaceCond " + c + "/><MaxFaceCond " + c + "/><SupFaceCond " + c + "/></FaceTypeConfig>";
    const std::string section = faceSection(skin);
    // An empty minSection means the default section, so this helper cannot produce an empty
    // MinFaceConfig.
    e += "<MinFaceConfig>" + (minSection.empty() ? section : minSection) + "</MinFaceConfig>";
    e += "<MidFaceConfig>" + section + "</MidFaceConfig><MaxFaceConfig>" + section + "</MaxFaceConfig>";
    e += "<SupFaceConfig>" + section + "</SupFaceConfig></EffectConfig>";
    return e;
}

std::string effectList(const std::string& effects) { return "<EffectConfigList>" + effects + "</EffectConfigList>"; }

TEST_F(ConfigDoc, VersionRule) {
    struct Case {
        const char* text;
        int ret;
        int32_t v[4];
        bool minimumLine;
    };
    const Case cases[] = {
        {"3.5.0.13", 0, {3, 5, 0, 13}, false},
        {"3.5.0.0", 0, {3, 5, 0, 0}, false},
        {"3.5.0.99.1", 0, {3, 5, 0, 99}, false},
        {"..3..5.0.7.", 0, {3, 5, 0, 7}, false},
        {"3.5", 0, {3, 5, 0, 0}, false},
        {"3.5.0.2e1", 0, {3, 5, 0, 20}, false},
        {"0.5.3.0", 0, {0, 5, 3, 0}, false},
        {"0.5.10.0", 0, {0, 5, 10, 0}, false},
        {"0.6.0.0", 0, {0, 6, 0, 0}, false},
        {"0.6", 0, {0, 6, 0, 0}, false},
        {"3.5.1.0", 18, {0, 0, 0, 0}, false},
        {"3.6.0.0", 18, {0, 0, 0, 0}, false},
        {"1.0.0.0", 18, {0, 0, 0, 0}, false},
        {"2.9.9.9", 18, {0, 0, 0, 0}, false},
        {"0.5.2.9", 18, {0, 0, 0, 0}, true},
        {"0.5", 18, {0, 0, 0, 0}, true},
        {"-1.0.0.0", 18, {0, 0, 0, 0}, true},
        {"", 18, {0, 0, 0, 0}, true},
        {"...", 18, {0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("version \"") + c.text + "\"");
        zbtest::LogCapture cap(5);
        EXPECT_EQ(load(doc(c.text, "", "", "")), c.ret);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(cfg->version[i], c.v[i]);
        if (c.ret == 0) {
            char line[64];
            std::snprintf(line, sizeof(line), "configure file version %d.%d.%d.%d", c.v[0], c.v[1], c.v[2], c.v[3]);
            EXPECT_TRUE(hasLine(cap, 3, line)) << cap.all();
            EXPECT_FALSE(cap.contains("not matched")) << cap.all();
        } else {
            EXPECT_TRUE(hasLine(cap, 6, "configure file is not matched with this sdk version!")) << cap.all();
            EXPECT_TRUE(hasLine(cap, 6, "sdk version V3.5.0.13")) << cap.all();
            EXPECT_EQ(hasLine(cap, 6, "The minimum supported configuration file version is 0.5.3.0"), c.minimumLine)
                << cap.all();
            // A refused version gets one of two messages, never both. The search text starts with
            // "configure", while the line about the minimum says "configuration file version", so
            // the two do not match each other.
            EXPECT_EQ(cap.contains("configure file version "), !c.minimumLine) << cap.all();
            EXPECT_TRUE(hasLine(cap, 6, "seems config file <" + dirPath() + "/bilta.xml> is invalid! ret 18"))
                << cap.all();
        }
    }
}

TEST_F(ConfigDoc, NothingOptionalLeavesTheOptionalBlocksEmpty) {
    zbtest::LogCapture cap(5);
    // The smallest document that loads: a supported version, an empty BaseConfig and an empty
    // model list. These two sections must exist, the others may be missing.
    ASSERT_EQ(load(doc("3.5.0.1", "", "", "")), 0);
    EXPECT_EQ(cfg->effectConfigNum, 0);
    EXPECT_EQ(cfg->bodyEffectConfigNum, 0);
    EXPECT_EQ(cfg->sdBaseModelConfigNum, 0);
    EXPECT_EQ(cfg->modelConfigNum, 0);
    EXPECT_EQ(cfg->bodyEffectUse, 0);
    EXPECT_TRUE(cfg->modelSelectMap.empty());
    // A missing effect list is a warning of level 5 and the load still returns 0, so a caller has
    // to look at effectConfigNum to notice it.
    EXPECT_TRUE(hasLine(cap, 5, "parseEffectConfigList failed! ret 3")) << cap.all();
    EXPECT_TRUE(hasLine(cap, 3, "parseQIVModelSelect: no modelSelect node found, skipping")) << cap.all();
    // An empty BaseConfig: the defaults of the top-level texts, every group zero.
    const BaseConfig& b = cfg->baseConfig;
    EXPECT_EQ(b.blendRate, 10);
    EXPECT_EQ(b.smallFaceAreaThresh, 16384);
    // Without a SharpenConfig element the group stays zero. Its defaults, such as method 1 and
    // sigma 1.0, apply once the element is there, even if it is incomplete.
    EXPECT_EQ(b.sharpenConfig.method, 0);
    EXPECT_EQ(b.sharpenConfig.usmSigma, 0.0f);
    EXPECT_EQ(b.skinSoftenConfig.defaultSoftenLevel, 0);
    EXPECT_EQ(b.globalRunCond.maxRoll, 0);
    expectExtraDefaults(*cfg);
}

TEST_F(ConfigDoc, BaseConfigRulesAndDefaults) {
    struct Case {
        const char* name;
        std::string base;
        // A plain function pointer, so the checks below must be lambdas without captures. The
        // folder is handed in as an argument for that reason.
        void (*check)(const BaseConfig&, const std::string& dir);
    };
    // MaxFaceNum is limited from above alone: 9 becomes 5, while -3 is kept as it is. Code that
    // uses the value has to cope with a negative number.
    const Case cases[] = {
        {"MaxFaceNumClampedFromAbove", "<MaxFaceNum>9</MaxFaceNum>",
         [](const BaseConfig& b, const std::string&) { EXPECT_EQ(b.maxFaceNum, 5); }},
        {"MaxFaceNumNegativeKept", "<MaxFaceNum>-3</MaxFaceNum>",
         [](const BaseConfig& b, const std::string&) { EXPECT_EQ(b.maxFaceNum, -3); }},
        {"FaceAngleWithoutAttributes", "<GlobalRunCondition><FaceAngle/></GlobalRunCondition>",
         [](const BaseConfig& b, const std::string&) {
             // The element is present but empty, which gives the full ranges: roll 0 to 360, yaw
             // and pitch -90 to 90.
             const GlobalRunCondition& g = b.globalRunCond;
             EXPECT_EQ(g.minRoll, 0);
             EXPECT_EQ(g.maxRoll, 360);
             EXPECT_EQ(g.minYaw, -90);
             EXPECT_EQ(g.maxYaw, 90);
             EXPECT_EQ(g.minPitch, -90);
             EXPECT_EQ(g.maxPitch, 90);
         }},
        {"NoFaceAngle", "<GlobalRunCondition><LumVal type=\"1\" max=\"300\"/></GlobalRunCondition>",
         [](const BaseConfig& b, const std::string&) {
             // LumVal takes 0 for the missing min. FaceAngle is absent altogether, so its fields
             // are 0 and do not get the full ranges of the previous case.
             EXPECT_EQ(b.globalRunCond.lumType, 1);
             EXPECT_EQ(b.globalRunCond.minLum, 0);
             EXPECT_EQ(b.globalRunCond.maxLum, 300);
             EXPECT_EQ(b.globalRunCond.maxRoll, 0);
             EXPECT_EQ(b.globalRunCond.minYaw, 0);
             EXPECT_EQ(b.globalRunCond.maxPitch, 0);
         }},
        {"HdModeSkipsSkinSections",
         "<AlgoMode>2</AlgoMode><SkinSoftenConfig use=\"1\"><DefaultSoftenLevel>40</DefaultSoftenLevel>"
         "</SkinSoftenConfig><SilkwormConfig minScore=\"0.5\"/><MoleMaskConfig><BlurRadius use=\"1\">3 4</BlurRadius>"
         "</MoleMaskConfig>",
         [](const BaseConfig& b, const std::string&) {
             // The document does contain these values; they stay at zero because mode 2 does not
             // read the sections at all.
             EXPECT_EQ(b.skinSoftenConfig.use, 0);
             EXPECT_EQ(b.skinSoftenConfig.defaultSoftenLevel, 0);
             EXPECT_EQ(b.silkwormConfig.minScore, 0.0f);
             EXPECT_EQ(b.moleMaskConfig.blurRadius[0], 0);
         }},
        {"NegativeModeReadsSkinSections",
         "<AlgoMode>-1</AlgoMode><SkinSoftenConfig use=\"1\"/><MoleMaskConfig><BlurRadius use=\"1\">3 4</BlurRadius>"
         "</MoleMaskConfig>",
         [](const BaseConfig& b, const std::string&) {
             // Mode -1 counts as a skin mode when the base configuration is read, so the values of
             // the section arrive in the record.
             EXPECT_EQ(b.skinSoftenConfig.use, 1);
             // The element exists without a DefaultSoftenLevel, so the level is 10. A missing
             // element leaves it at 0.
             EXPECT_EQ(b.skinSoftenConfig.defaultSoftenLevel, 10);
             EXPECT_EQ(b.skinSoftenConfig.procMode, 0);
             // BlurRadius is read without ExpandRadius.
             EXPECT_EQ(b.moleMaskConfig.expandUse, 0);
             EXPECT_EQ(b.moleMaskConfig.blurUse, 1);
             EXPECT_EQ(b.moleMaskConfig.blurRadius[0], 3);
             EXPECT_EQ(b.moleMaskConfig.blurRadius[1], 4);
         }},
        {"AbsolutePaths", "<IQAConfig path=\"/abs/iqa.bin\"/><RIXConfig use=\"1\" path=\"/abs/rix.bin\"/>",
         [](const BaseConfig& b, const std::string& dir) {
             // The IQA path is joined with the folder even if it starts with a slash, which gives
             // the double slash. The RIX path below is kept when it is absolute. The two settings
             // follow different rules.
             EXPECT_STREQ(b.iqaConfig.path, (dir + "//abs/iqa.bin").c_str());
             EXPECT_EQ(b.iqaConfig.use, 0);
             EXPECT_STREQ(b.rixConfig.path, "/abs/rix.bin");
         }},
        {"SharpenDefaultsAndShortLevels", "<SharpenConfig><Pyramid.Levels>5 6</Pyramid.Levels></SharpenConfig>",
         [](const BaseConfig& b, const std::string&) {
             const SharpenConfig& s = b.sharpenConfig;
             EXPECT_EQ(s.method, 1);
             EXPECT_EQ(s.usmSigma, 1.0f);
             EXPECT_EQ(s.usmWeight, 1.0f);
             EXPECT_EQ(s.usmThreshold, 1);
             // The number of levels has a default of its own and is not counted from the list: two
             // levels are given and 3 is stored, so the third entry in use is 0.
             EXPECT_EQ(s.pyramidLevelNum, 3);
             const int32_t want[4] = {5, 6, 0, 0};
             for (int i = 0; i < 4; ++i) EXPECT_EQ(s.pyramidLevels[i], want[i]);
         }},
        {"ValuesPastTheirBoundsAreBounded",
         "<FaceMaskConfig><ExpandRadius use=\"1\"><Eye x=\"2147483647\" y=\"257\"/><Silkworm x=\"-99999\" "
         "y=\"256\"/></ExpandRadius><FiveSenseBlurRadius use=\"1\" val=\"1000000\"/></FaceMaskConfig>"
         "<StruMaskConfig><ExpandRadius use=\"1\"><Nas x=\"-257\" y=\"-256\"/></ExpandRadius></StruMaskConfig>"
         "<MoleMaskConfig><ExpandRadius use=\"1\">300 -2147483648</ExpandRadius></MoleMaskConfig>"
         "<SkinSoftenConfig use=\"1\"><DefaultSoftenLevel>2147483647</DefaultSoftenLevel></SkinSoftenConfig>"
         "<SharpenConfig><USM.Sigma>nan</USM.Sigma><USM.Weight>1e30</USM.Weight></SharpenConfig>"
         "<SilkwormConfig minScore=\"-inf\"/>",
         [](const BaseConfig& b, const std::string&) {
             const FaceMaskConfig& f = b.faceMaskConfig;
             // Radii are limited to -256..256 with the ends included: 2147483647 and 257 both
             // become 256, while 256 itself is kept. The same limits hold for the StruMask and
             // MoleMask radii below.
             EXPECT_EQ(f.eyeX, 256);
             EXPECT_EQ(f.eyeY, 256);
             EXPECT_EQ(f.swX, -256);
             EXPECT_EQ(f.swY, 256);
             EXPECT_EQ(f.fsBlurRadius, 256);
             EXPECT_EQ(b.struMaskConfig.nasX, -256);
             EXPECT_EQ(b.struMaskConfig.nasY, -256);
             EXPECT_EQ(b.moleMaskConfig.expandRadius[0], 256);
             EXPECT_EQ(b.moleMaskConfig.expandRadius[1], -256);
             // The soften level has its own upper limit of 100.
             EXPECT_EQ(b.skinSoftenConfig.defaultSoftenLevel, 100);
             // Floating-point settings are not moved to the nearest limit. nan for the sigma and
             // 1e30 for the weight both fall back to the default 1.0, and -inf for the silkworm
             // score gives 0.
             EXPECT_EQ(b.sharpenConfig.usmSigma, 1.0f);
             EXPECT_EQ(b.sharpenConfig.usmWeight, 1.0f);
             EXPECT_EQ(b.silkwormConfig.minScore, 0.0f);
         }},
        {"EmptyTextsTakeTheDefaults", "<BlendRate></BlendRate><SmallFaceAreaThresh/><SharpenConfig><USM.Weight></USM.Weight></SharpenConfig>",
         [](const BaseConfig& b, const std::string&) {
             // An element without text is treated like a missing one and takes the default, not 0.
             EXPECT_EQ(b.blendRate, 10);
             EXPECT_EQ(b.smallFaceAreaThresh, 16384);
             EXPECT_EQ(b.sharpenConfig.usmWeight, 1.0f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(load(doc("3.5.0.1", c.base, "", "")), 0);
        c.check(cfg->baseConfig, dirPath());
    }
}

TEST_F(ConfigDoc, PathsAreJoinedAndCut) {
    // Chosen to be longer than the path fields. If CONFIG_PATH_LEN ever grew beyond 600, the
    // InputNode check would still pass but would no longer test any cutting.
    const std::string longName(600, 'p');
    ASSERT_EQ(load(doc("3.5.0.1", "<IQAConfig path=\"" + longName + "\"/>",
                       "<ModelConfig use=\"1\" nid=\"1\" engine=\"0\" width=\"8\" height=\"8\"><ModelPath>" + longName +
                           "</ModelPath><InputNode>" + longName + "</InputNode><OutputNode>o</OutputNode></ModelConfig>",
                       "")),
              0);
    // The cut comes after joining, so a long folder name leaves less room for the file name. One
    // character is kept for the terminating zero.
    const std::string joined = (dirPath() + "/" + longName).substr(0, CONFIG_PATH_LEN - 1);
    EXPECT_EQ(std::string(cfg->baseConfig.iqaConfig.path), joined);
    EXPECT_EQ(std::string(cfg->modelConfigs[0]->ModelPath), joined);
    // Node names are not joined with the folder, so more of the same long name survives here than
    // in ModelPath.
    EXPECT_EQ(std::string(cfg->modelConfigs[0]->InputNode), longName.substr(0, CONFIG_PATH_LEN - 1));
}

TEST(BiltaConfigPaths, BareFileNameResolvesAgainstDot) {
    zbtest::TempDir dir;
    dir.write("bare.xml", doc("3.5.0.1", "<IQAConfig path=\"iqa.bin\"/>", plainModel(1), ""));
    char saved[4096];
    // The working directory belongs to the whole process, so it is saved here and restored before
    // anything else is checked.
    ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    auto cfg = newConfig();
    // The status is stored and checked only after the directory has been restored. An ASSERT at
    // this point would leave the test early and the following tests would run in the temporary
    // folder.
    int ret = parseConfig("bare.xml", cfg.get());
    ASSERT_EQ(chdir(saved), 0);
    ASSERT_EQ(ret, 0);
    // The name passed to parseConfig has no slash, so there is no folder to take from it and "."
    // is used instead.
    EXPECT_STREQ(cfg->baseConfig.iqaConfig.path, "./iqa.bin");
    EXPECT_STREQ(cfg->modelConfigs[0]->ModelPath, "./m.json");
}

TEST_F(ConfigDoc, ModelListLimitsAndOrder) {
    struct Case {
        const char* name;
        std::string models;
        int ret;
        std::vector<int> nids;  // stored records in slot order
    };
    std::string plain24, plain23;
    for (int i = 0; i < 24; ++i) plain24 += plainModel(i);
    for (int i = 0; i < 23; ++i) plain23 += plainModel(i);
    std::vector<int> first24, first23sd;
    for (int i = 0; i < 24; ++i) first24.push_back(i);
    // Ids 0 to 22 followed by 50: the slots as they stand when 23 plain models and the first of
    // two diffusion models have been stored.
    first23sd = std::vector<int>(first24.begin(), first24.begin() + 23);
    first23sd.push_back(50);
    const std::string base = sdBase(30, "<StaticPath>s.bin</StaticPath>");
    // The limit of 24 counts both kinds. With 23 plain models the first diffusion record takes the
    // last slot and the second one fails with 3. With 24 plain models the diffusion records are
    // not looked at, so the load succeeds without a message. A 25th plain model fails, and the 24
    // before it stay in the record.
    const Case cases[] = {
        {"SortedByNid", plainModel(5) + plainModel(1) + plainModel(3), 0, {1, 3, 5}},
        {"TwentyFourLoad", plain24, 0, first24},
        {"TwentyFifthFails", plain24 + plainModel(99), 3, first24},
        {"TwentyThreePlusTwoDiffusionFail", base + plain23 + sdModel(50) + sdModel(51), 3, first23sd},
        {"DiffusionBeyondTwentyFourUnread", base + plain24 + sdModel(50), 0, first24},
        {"IncompleteButUnused", "<ModelConfig use=\"0\"><ModelPath>m</ModelPath><InputNode>i</InputNode>"
                                "<OutputNode>o</OutputNode></ModelConfig>", 0, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture cap(5);
        EXPECT_EQ(load(doc("3.5.0.1", "", c.models, "")), c.ret);
        ASSERT_EQ(cfg->modelConfigNum, static_cast<int>(c.nids.size()));
        for (size_t i = 0; i < c.nids.size(); ++i) EXPECT_EQ(cfg->modelConfigs[i]->nid, c.nids[i]) << "slot " << i;
        // The message and status 3 go together: the case that leaves a diffusion record unread
        // must not log it.
        EXPECT_EQ(hasLine(cap, 6, "The number of models is greater than 24"), c.ret == 3) << cap.all();
    }
    // The unused record: defaults of every attribute.
    const ModelConfig* m = cfg->modelConfigs[0];
    // Unused records are stored too and take a slot. Checks such as a width above 0 apply to
    // records in use, which is why this one loads with width 0 and engine -1.
    EXPECT_EQ(m->use, 0);
    EXPECT_EQ(m->engine, -1);
    EXPECT_EQ(m->device, -1);
    EXPECT_EQ(m->width, 0);
    EXPECT_EQ(m->outWidth, 0);
    EXPECT_EQ(m->inRPadding, -1);
    EXPECT_EQ(m->outRPadding, -1);
    EXPECT_EQ(m->dataType, 0);
}

TEST_F(ConfigDoc, ModelRecordChecks) {
    struct Case {
        std::string attrs;
        int ret;
    };
    // Valid data types are 0 and 1. The order matters: the checks after the loop read the record
    // of the last case, so a new case belongs in front of it.
    const Case cases[] = {{"dataType=\"-1\"", 4}, {"dataType=\"2\"", 4}, {"dataType=\"1\"", 0},
                          {"outWidth=\"-4\" outHeight=\"0\"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attrs);
        EXPECT_EQ(load(doc("3.5.0.1", "", plainModel(1, c.attrs), "")), c.ret);
    }
    // The last one: output size taken from the input size.
    EXPECT_EQ(cfg->modelConfigs[0]->outWidth, 32);
    EXPECT_EQ(cfg->modelConfigs[0]->outHeight, 32);
}

TEST_F(ConfigDoc, DiffusionBaseRecords) {
    zbtest::LogCapture cap(5);
    const std::string full = "<StaticPath>st.bin</StaticPath><TextEmbedding>te.bin</TextEmbedding>";
    // The first record gives a static path alone, the others a text embedding as well. That makes
    // it possible to tell which records were stored and which fields stayed empty.
    ASSERT_EQ(load(doc("3.5.0.1", "", sdBase(1, "<StaticPath>a.bin</StaticPath>") + sdBase(2, full) + sdBase(3, full), "")), 0);
    // A third record is not read.
    ASSERT_EQ(cfg->sdBaseModelConfigNum, 2);
    EXPECT_EQ(cfg->sdBaseModelConfigs[1].nid, 2);
    // A missing embedding leaves an empty string and a warning, whereas a missing StaticPath ends
    // the load with status 6. The empty field is not joined with the folder.
    EXPECT_STREQ(cfg->sdBaseModelConfigs[0].TextEmbedding, "");
    EXPECT_STREQ(cfg->sdBaseModelConfigs[0].StaticPath, (dirPath() + "/a.bin").c_str());
    EXPECT_STREQ(cfg->sdBaseModelConfigs[1].TextEmbedding, (dirPath() + "/te.bin").c_str());
    EXPECT_TRUE(hasLine(cap, 5, "get content of TextEmbedding error!")) << cap.all();
    EXPECT_TRUE(hasLine(cap, 5, "get content of LoraAlpha error!")) << cap.all();
    EXPECT_TRUE(hasLine(cap, 5, "get content of TimestepEmbedding error!")) << cap.all();
    // One line is logged per stored record, so the count confirms that the third one was not
    // taken.
    EXPECT_EQ(cap.count("sdBaseModelConfigs["), 2);

    // A diffusion record without embeddings loads with empty fields and two warnings.
    cap.clear();
    // The base record is needed because the diffusion record refers to index 0.
    ASSERT_EQ(load(doc("3.5.0.1", "", sdBase(1, "<StaticPath>a.bin</StaticPath>") + sdModel(7), "")), 0);
    const SDModelConfig* sd = static_cast<const SDModelConfig*>(cfg->modelConfigs[0]);
    ASSERT_EQ(sd->kind, 1);
    EXPECT_STREQ(sd->textEmbedding, "");
    // Defaults for missing attributes: 249 time steps, scaling factor 1.0, no shared buffer and
    // model index -1.
    EXPECT_EQ(sd->Timesteps, 249);
    EXPECT_EQ(sd->ScalingFactor, 1.0f);
    EXPECT_EQ(sd->SharedBuffer, 0);
    EXPECT_EQ(sd->modelIndex, -1);
    EXPECT_EQ(sd->outWidth, 64);
    EXPECT_TRUE(hasLine(cap, 5, "get content of TextEmbedding failed!")) << cap.all();
    EXPECT_TRUE(hasLine(cap, 5, "get content of TimestepEmbedding failed!")) << cap.all();

    // Without any base record a diffusion record names nothing.
    cap.clear();
    // Index 0 is out of range when there are no base records, so even the smallest index is
    // checked against the count.
    EXPECT_EQ(load(doc("3.5.0.1", "", sdModel(7), "")), 8);
    EXPECT_TRUE(hasLine(cap, 6, "invalid sdModelConfig! baseModelId 0 sdBaseModelConfigNum 0")) << cap.all();
    EXPECT_EQ(cfg->modelConfigNum, 0);
}

TEST(BiltaConfigNumbers, ListsReadAsAtofDoes) {
    struct Case {
        const char* text;
        int n;
        std::vector<float> want;  // after the call, from targets preset to 9
    };
    // Lists are split at spaces and each piece is read up to the first character that does not fit
    // a number. "1\t2 3" has the pieces "1\t2" and "3", giving 1 and 3. A piece without a number
    // counts as 0 and keeps its place, surplus numbers are dropped, and targets without a piece
    // are left alone.
    const Case cases[] = {
        {"1  2 3", 4, {1, 2, 3, 9}},
        {"  0.5 0.25  ", 2, {0.5f, 0.25f}},
        {"1\t2 3", 3, {1, 3, 9}},   // a tab is no separator: "1\t2" reads as 1
        {"1\n2 3", 3, {1, 3, 9}},
        {"abc 5 6", 3, {0, 5, 6}},
        {"1 2 3 4 5", 3, {1, 2, 3}},
        {"-2.5 1e1", 2, {-2.5f, 10}},
        {"", 2, {9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // The preset 9 appears in none of the lists, so a target that still holds 9 was not
        // written.
        std::vector<float> f(c.want.size(), 9.0f);
        EXPECT_EQ(parseFloatArray(c.text, f.data(), c.n), 0);
        for (size_t i = 0; i < f.size(); ++i) EXPECT_FLOAT_EQ(f[i], c.want[i]) << i;
        std::vector<int32_t> v(c.want.size(), 9);
        parseIntArray(c.text, v.data(), c.n);
        for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], static_cast<int32_t>(c.want[i])) << i;
    }
    // Integers truncate toward zero and saturate outside the 32-bit range.
    int32_t v[4] = {0, 0, 0, 0};
    // 2.9 and -2.9 become 2 and -2, and the values beyond the range end at its limits. Converting
    // such a float directly would be undefined in C++, so the function has to limit it first.
    parseIntArray("2.9 -2.9 1e20 -1e20", v, 4);
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(v[1], -2);
    EXPECT_EQ(v[2], INT32_MAX);
    EXPECT_EQ(v[3], INT32_MIN);

    // Weights and ratios past the bound, or not numbers, are read as 0 and reported.
    struct Bad {
        const char* text;
        // The limit of 1000 is inclusive on both sides: 1000 and -1000 are kept, -1000.5 becomes
        // 0. Tiny values such as 1e-30 are kept too.
        float want[3];
    } bad[] = {{"nan 0.5 1", {0, 0.5f, 1}}, {"0.5 inf -inf", {0.5f, 0, 0}}, {"1e30 1000 -1000.5", {0, 1000, 0}},
               {"2147483648 -1000 1e-30", {0, -1000, 1e-30f}}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        float got[3] = {9, 9, 9};
        // Status 3 reports that at least one value was replaced. The other values of the list are
        // still stored, so a caller that ignores the status gets a mixture of real values and
        // zeros.
        EXPECT_EQ(parseFloatArray(b.text, got, 3), 3);
        for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(got[k], b.want[k]) << k;
    }

    float f = 7.0f;
    // A null text or a null target gives status 3 and writes nothing. The preset 7 in f shows that
    // the target was left alone.
    EXPECT_EQ(parseFloatArray(nullptr, &f, 1), 3);
    EXPECT_EQ(parseFloatArray("1", nullptr, 1), 3);
    EXPECT_EQ(f, 7.0f);
    int32_t i = 7;
    // The integer version reports nothing in this case; it simply leaves the target as it was.
    parseIntArray(nullptr, &i, 1);
    parseIntArray("1", nullptr, 1);
    EXPECT_EQ(i, 7);
}

TEST(BiltaConfigNumbers, RatioRowSums) {
    struct Case {
        float row[4];
        int ret;
    };
    // The sum of a row may miss 1 by a small amount. 0.9995 and 1.0005 pass, 0.998 and 1.002 do
    // not. A row with NAN must be refused as well, which needs care in the comparison, because
    // each ordered comparison with NaN is false.
    const Case cases[] = {{{0.25f, 0.25f, 0.25f, 0.2495f}, 0},
                          {{0.25f, 0.25f, 0.25f, 0.2505f}, 0},
                          {{0.25f, 0.25f, 0.25f, 0.248f}, 3},
                          {{0.25f, 0.25f, 0.25f, 0.252f}, 3},
                          {{1.0f, 0.0f, 0.0f, 0.0f}, 0},
                          {{NAN, 0.5f, 0.25f, 0.25f}, 3}};
    for (const Case& c : cases) {
        FusionRatioTable t;
        // Every row gets the same values, so the status depends on the tested row alone and not on
        // leftovers in the other age groups.
        for (auto& age : t) {
            for (auto& g : age) std::copy(c.row, c.row + 4, g);
        }
        EXPECT_EQ(checkAgeRatioSums("T", t), c.ret) << c.row[3];
    }
    // The first bad row is named: age groups in order, female before male.
    FusionRatioTable t;
    for (auto& age : t) {
        for (auto& g : age) {
            g[0] = g[1] = g[2] = g[3] = 0.25f;
        }
    }
    // This makes the sum for MidAge male 1.25, and the next line makes the one for YoungElderly
    // female 0.75. Both rows are wrong, but the check stops at the first.
    t[4][1][2] = 0.5f;
    t[5][0][0] = 0.0f;
    zbtest::LogCapture cap(5);
    EXPECT_EQ(checkAgeRatioSums("StruName", t), 3);
    EXPECT_TRUE(hasLine(cap, 6, "StruName error: MidAge         : male   0.25  0.25  0.50  0.25")) << cap.all();
    // One report per call: the second bad row must not be logged.
    EXPECT_EQ(cap.count(" error: "), 1);
}

TEST_F(ConfigDoc, EffectListEdges) {
    // Seventeen elements give sixteen records without a message.
    std::string seventeen;
    // Built for HD mode, whose sections are shorter; the limit on the number of effects is what is
    // tested here.
    for (int i = 0; i < 17; ++i) seventeen += effect(false);
    {
        zbtest::LogCapture cap(5);
        ASSERT_EQ(load(doc("3.5.0.1", mode(2), "", effectList(seventeen))), 0);
        // Unlike the model list, where one record too many ends the load, surplus effects are
        // dropped silently.
        EXPECT_EQ(cfg->effectConfigNum, 16);
        EXPECT_FALSE(cap.contains("parseEffectConfigList")) << cap.all();
    }
    // The third element lacks FaceTypeConfig: two records, then the two warnings.
    {
        std::string broken = effect(false);
        // Start and end tag are both renamed, so the document stays well-formed and the loader
        // fails on the missing section and not on the XML itself.
        broken.replace(broken.find("<FaceTypeConfig"), std::string("<FaceTypeConfig").size(), "<OtherConfig");
        broken.replace(broken.find("</FaceTypeConfig>"), std::string("</FaceTypeConfig>").size(), "</OtherConfig>");
        zbtest::LogCapture cap(5);
        ASSERT_EQ(load(doc("3.5.0.1", mode(2), "", effectList(effect(false) + effect(false) + broken + effect(false)))), 0);
        // The fourth element is valid but lies behind the broken one and is not read. A failure
        // ends the list and keeps what came before.
        EXPECT_EQ(cfg->effectConfigNum, 2);
        EXPECT_TRUE(hasLine(cap, 6, "FaceTypeConfig node does not exist!")) << cap.all();
        EXPECT_TRUE(hasLine(cap, 5, "parseEffectConfigList failed! ret 3")) << cap.all();
    }
    // ageType outside 0..6 becomes 0; a third policy is not read; no DepthConfig leaves zeros.
    {
        std::string e = effect(false, "", "", " maxSupportSize=\"100\" ageType=\"9\"");
        // Cuts the complete policy out of the effect text. 17 is the length of
        // "</FaceTypeConfig>", so the end tag is included.
        const std::string policy = e.substr(e.find("<FaceTypeConfig"), e.find("</FaceTypeConfig>") + 17 - e.find("<FaceTypeConfig"));
        std::string second = policy, third = policy;
        // 11 is the length of the search text ageType="9". The three copies thus get the values 9,
        // -2 and 3, and the last one is valid so that only the limit of two policies can keep it
        // out.
        second.replace(second.find("ageType=\"9\""), 11, "ageType=\"-2\"");
        third.replace(third.find("ageType=\"9\""), 11, "ageType=\"3\"");
        // Inserted directly behind the first policy, which keeps the three in the order first,
        // second, third.
        e.insert(e.find("</FaceTypeConfig>") + 17, second + third);
        ASSERT_EQ(load(doc("3.5.0.1", mode(2), "", effectList(e))), 0);
        ASSERT_EQ(cfg->effectConfigNum, 1);
        EXPECT_EQ(cfg->effectConfigs[0].faceTypePolicyNum, 2);
        EXPECT_EQ(cfg->effectConfigs[0].faceTypeConfigs[0].ageType, 0);
        EXPECT_EQ(cfg->effectConfigs[0].faceTypeConfigs[1].ageType, 0);
        EXPECT_EQ(cfg->effectConfigs[0].depthConfig.use, 0);
        EXPECT_EQ(cfg->effectConfigs[0].depthConfig.reduceEnd, 0);
    }
}

TEST_F(ConfigDoc, FaceConditionRules) {
    const std::string skinIds = "faceNetId=\"1\" moleNetId=\"2\" sutNetId=\"3\"";
    struct Case {
        const char* name;
        int mode;
        std::string cond;
        int addCondNum;
        int level;  // of the expected line, 0: none
        const char* line;
    };
    std::string sixHd, sixSkin;
    // Both lists hold seven elements, six valid and one invalid in between. The valid HD
    // conditions carry the ids 10 to 15, which makes it visible which of them got a slot.
    for (int i = 0; i < 6; ++i) {
        sixHd += "<AddCond faceHDNetId=\"" + std::to_string(10 + i) + "\"/>";
        if (i == 2) sixHd += "<AddCond faceNetId=\"5\"/>";
        sixSkin += "<AddCond " + skinIds + "/>";
        if (i == 1) sixSkin += "<AddCond faceNetId=\"1\" moleNetId=\"2\"/>";
    }
    // Skin modes need a face, a mole and a sut net, HD modes an HD net, and mode 9 accepts either
    // a face net or an HD net. A main condition that breaks the rule is logged at level 6 and its
    // additional conditions are not read. An invalid additional condition is a warning of level 5
    // and is passed over. At most five are kept.
    const Case cases[] = {
        {"SkinMissingMoleNet", 0,
         "<MinFaceCond minSize=\"10\" minWid=\"10\" minHei=\"10\" faceNetId=\"1\" sutNetId=\"3\"><AddCond " + skinIds +
             "/></MinFaceCond>",
         0, 6, "invalid FaceTypeConfig! faceNetId 1 moleNetId -1 sutNetId 3"},
        {"SizeBelowOne", 2, "<MinFaceCond minSize=\"0\" minWid=\"10\" minHei=\"10\" faceHDNetId=\"4\"/>", 0, 6,
         "invalid FaceTypeConfig! minFace minSize 0 minWid 10 minHei 10 minScore 0.000000"},
        {"ScoreAboveOne", 2, "<MinFaceCond minSize=\"1\" minWid=\"1\" minHei=\"1\" minScore=\"1.5\" faceHDNetId=\"4\"/>", 0,
         6, "minScore 1.500000"},
        {"HdMissingHdNet", 3, "<MinFaceCond minSize=\"10\" minWid=\"10\" minHei=\"10\" faceNetId=\"1\"/>", 0, 6,
         "invalid FaceTypeConfig! HD mode requires faceHDNetId -1"},
        {"HdSixValidAndOneInvalid", 2, "<MinFaceCond " + condAttrs(false) + ">" + sixHd + "</MinFaceCond>", 5, 5,
         "invalid FaceTypeConfig additional conditions! HD mode requires faceHDNetId -1"},
        {"SkinSixValidAndOneInvalid", 8, "<MinFaceCond " + condAttrs(true) + ">" + sixSkin + "</MinFaceCond>", 5, 5,
         "invalid FaceTypeConfig additional conditions! faceNetId 1 moleNetId 2 sutNetId -1"},
        {"OtherModeNeedsAFaceOrHdNet", 9,
         "<MinFaceCond minSize=\"10\" minWid=\"10\" minHei=\"10\"><AddCond moleNetId=\"2\"/><AddCond faceNetId=\"1\"/>"
         "<AddCond faceHDNetId=\"4\"/></MinFaceCond>",
         2, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Modes 0, 1, 7 and 8 are the skin modes. This has to agree with the loader, as it selects
        // the sections and ids that the document contains; a wrong choice would make the whole
        // effect fail to load.
        const bool skin = c.mode == 0 || c.mode == 1 || c.mode == 7 || c.mode == 8;
        zbtest::LogCapture cap(5);
        ASSERT_EQ(load(doc("3.5.0.1", mode(c.mode), "", effectList(effect(skin, c.cond)))), 0);
        ASSERT_EQ(cfg->effectConfigNum, 1) << cap.all();  // a bad condition is only logged
        const FaceCond& fc = cfg->effectConfigs[0].faceTypeConfigs[0].faceConds[0];
        EXPECT_EQ(fc.addCondNum, c.addCondNum);
        if (c.level) {
            EXPECT_TRUE(hasLine(cap, c.level, c.line)) << cap.all();
        }
        if (c.addCondNum == 5 && c.mode == 2) {
            // The invalid one took no slot.
            for (int i = 0; i < 5; ++i) EXPECT_EQ(fc.addConds[i].faceHDNetId, 10 + i);
            // An additional condition without sizes gets -1, and without an upper score 2.0, which
            // lies above the highest score a condition may have.
            EXPECT_EQ(fc.addConds[0].minSize, -1);
            EXPECT_FLOAT_EQ(fc.addConds[0].maxIQAScore, 2.0f);
        }
    }
    // A condition stopped early keeps what it read.
    ASSERT_EQ(load(doc("3.5.0.1", mode(0), "", effectList(effect(true, cases[0].cond)))), 0);
    // The first case has no mole net. The fields read from the tag are still in the record, so a
    // bad condition cannot be recognised by empty values.
    const FaceCond& fc = cfg->effectConfigs[0].faceTypeConfigs[0].faceConds[0];
    EXPECT_EQ(fc.minSize, 10);
    EXPECT_EQ(fc.faceNetId, 1);
    EXPECT_EQ(fc.sutNetId, 3);
    EXPECT_EQ(fc.hairNetId, -1);
}

TEST_F(ConfigDoc, FaceSectionRules) {
    // The scores are deliberately out of order, and their ratios lie above 1, below 0 and missing,
    // so that sorting, limits and defaults are tested together.
    const std::string threeScores =
        "<IQARunCond use=\"1\"><score lessThan=\"0.8\" ratio=\"1.4\"/><score lessThan=\"0.3\" ratio=\"-0.2\" ratioSkin=\"0.6\"/>"
        "<score lessThan=\"0.5\"/></IQARunCond>";
    std::string elevenScores = "<IQARunCond>";
    // Gives 1.00, 0.95 and so on down to 0.50, which is already descending, so the loader has to
    // reverse the whole list.
    for (int i = 0; i < 11; ++i) elevenScores += "<score lessThan=\"" + std::to_string(1.0 - i * 0.05) + "\"/>";
    elevenScores += "</IQARunCond>";

    ASSERT_EQ(load(doc("3.5.0.1", mode(2), "", effectList(effect(false, "", faceSection(false, threeScores))))), 0);
    const FaceConfig& fc = cfg->effectConfigs[0].faceConfigs[0];
    ASSERT_EQ(fc.segNum, 3);
    // Ratios are limited to 0..1: 1.4 becomes 1.0 and -0.2 becomes 0.0. A missing ratio is 1. The
    // segment at 0.8 has no ratioSkin and gets 1.0, the limited ratio, not the 1.4 of the file.
    const float want[3][3] = {{0.3f, 0.0f, 0.6f}, {0.5f, 1.0f, 1.0f}, {0.8f, 1.0f, 1.0f}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(fc.segments[i].lessThan, want[i][0]) << i;
        EXPECT_FLOAT_EQ(fc.segments[i].ratio, want[i][1]) << i;
        EXPECT_FLOAT_EQ(fc.segments[i].ratioSkin, want[i][2]) << i;
    }

    ASSERT_EQ(load(doc("3.5.0.1", mode(2), "", effectList(effect(false, "", faceSection(false, elevenScores))))), 0);
    const FaceConfig& fc11 = cfg->effectConfigs[0].faceConfigs[0];
    // Ten segments are the limit, and the cut happens before the sorting. Otherwise the smallest
    // value, 0.50, would have been kept and the largest dropped.
    ASSERT_EQ(fc11.segNum, 10);
    EXPECT_NEAR(fc11.segments[0].lessThan, 0.55f, 1e-6);  // the eleventh (0.50) is not read
    EXPECT_NEAR(fc11.segments[9].lessThan, 1.0f, 1e-6);

    struct Hair {
        const char* text;
        float want;
    };
    // A ratio outside 0..1 falls back to 1.0 and is not moved to the nearer limit: -0.1 gives 1.0,
    // while 0 is a valid value and stays 0. An empty text also gives 1.0.
    for (const Hair& h : {Hair{"1.5", 1.0f}, Hair{"-0.1", 1.0f}, Hair{"0", 0.0f}, Hair{"0.4", 0.4f}, Hair{"", 1.0f}}) {
        const std::string extra = std::string("<HairNetFusionRatio>") + h.text + "</HairNetFusionRatio>";
        ASSERT_EQ(load(doc("3.5.0.1", mode(2), "", effectList(effect(false, "", faceSection(false, extra))))), 0);
        EXPECT_FLOAT_EQ(cfg->effectConfigs[0].faceConfigs[0].HairNetFusionRatio, h.want) << h.text;
    }
}

TEST_F(ConfigDoc, FaceSectionDefaultsByMode) {
    // HD mode: no mole, region, structure or gain sections needed; the HD weights default with a warning.
    zbtest::LogCapture cap(5);
    ASSERT_EQ(load(doc("3.5.0.1", mode(4), "", effectList(effect(false)))), 0);
    ASSERT_EQ(cfg->effectConfigNum, 1);
    const FaceConfig& hd = cfg->effectConfigs[0].faceConfigs[0];
    for (int a = 0; a < AGE_GROUP_NUM; ++a) {
        for (int g = 0; g < 2; ++g) {
            // In the default weights the first six columns are 1 and the seventh is 0, for each
            // age group and both genders.
            for (int i = 0; i < 7; ++i) EXPECT_EQ(hd.hdWeights[a][g][i], i < 6 ? 1.0f : 0.0f) << a << g << i;
        }
    }
    EXPECT_EQ(hd.srWeightsUse, 0);
    EXPECT_EQ(hd.HairNetFusionRatio, 1.0f);
    // One warning for each of the four face sections of the single effect.
    EXPECT_EQ(cap.count("no HDFusionRatio config section!, use the default"), 4);

    // Skin mode: the same default without the warning; mole defaults when the attributes are missing.
    cap.clear();
    ASSERT_EQ(load(doc("3.5.0.1", mode(1), "", effectList(effect(true)))), 0);
    ASSERT_EQ(cfg->effectConfigNum, 1) << cap.all();
    const FaceConfig& skin = cfg->effectConfigs[0].faceConfigs[0];
    // A spot check of the default: Elderly, male, sixth column.
    EXPECT_EQ(skin.hdWeights[6][1][5], 1.0f);
    EXPECT_FLOAT_EQ(skin.moleScore, 0.2f);
    EXPECT_FLOAT_EQ(skin.moleIou, 0.7f);
    EXPECT_FALSE(cap.contains("no HDFusionRatio")) << cap.all();

    // A given HDFusionRatio keeps the rows it does not list at 0.
    const std::string partial = "<HDFusionRatio><Child female=\"0.5 0.5\"/></HDFusionRatio>";
    ASSERT_EQ(load(doc("3.5.0.1", mode(2), "", effectList(effect(false, "", faceSection(false, partial))))), 0);
    const FaceConfig& p = cfg->effectConfigs[0].faceConfigs[0];
    // As soon as the element exists, the default is dropped for the whole table. The two given
    // values are stored, and the columns, genders and rows that are not listed are 0 instead of 1.
    EXPECT_EQ(p.hdWeights[1][0][0], 0.5f);
    EXPECT_EQ(p.hdWeights[1][0][2], 0.0f);
    EXPECT_EQ(p.hdWeights[1][1][0], 0.0f);
    EXPECT_EQ(p.hdWeights[0][0][0], 0.0f);
}

TEST_F(ConfigDoc, OlderTableLayout) {
    // In the older layout a table has one Female and one Male list, each with its own use flag.
    // The four lists cover the combinations: switched off, switched on, short, and without a flag.
    const std::string skin =
        "<SkinFusionRatio><Female use=\"0\">0.1 0.2 0.3 0.4 0.5 0.6 0.7</Female>"
        "<Male use=\"1\">0.7 0.6 0.5 0.4 0.3 0.2 0.1</Male></SkinFusionRatio>"
        "<DetailFusionRatio><Female use=\"1\">0.9 0.9</Female><Male>0.3</Male></DetailFusionRatio>"
        "<SRDetailFusionRatio use=\"1\"><Unknown female=\"0.5\"/></SRDetailFusionRatio>";
    // The older layout needs no HDSkinFusionRatio and reads no SRDetailFusionRatio.
    std::string section = faceSection(false, skin);
    // Removing the element would make a current version fail with "HDSkinFusionRatio node not
    // found!", so a successful load shows that the version really selects the older rules.
    section.replace(section.find("<HDSkinFusionRatio/>"), std::string("<HDSkinFusionRatio/>").size(), "");
    ASSERT_EQ(load(doc("0.5.3.7", mode(2), "", effectList(effect(false, "", section)))), 0);
    ASSERT_EQ(cfg->effectConfigNum, 1);
    const FaceConfig& fc = cfg->effectConfigs[0].faceConfigs[0];
    // The table counts as used when one of the two genders is: for the skin weights that is Male,
    // for the detail weights Female.
    EXPECT_EQ(fc.skinWeightsUse, 1);
    EXPECT_EQ(fc.detailWeightsUse, 1);
    EXPECT_EQ(fc.srDetailWeightsUse, 0);
    EXPECT_EQ(fc.srDetailWeights[0][0][0], 0.0f);
    const float male[7] = {0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f};
    for (int a = 0; a < 2; ++a) {
        for (int i = 0; i < 7; ++i) {
            // The Female list is switched off, so its numbers are ignored and the row holds
            // neutral weights of 1. A list that is switched on is copied, and a short one is
            // filled up with 0.
            EXPECT_FLOAT_EQ(fc.skinWeights[a][0][i], 1.0f) << a << i;
            EXPECT_FLOAT_EQ(fc.skinWeights[a][1][i], male[i]) << a << i;
            EXPECT_FLOAT_EQ(fc.detailWeights[a][0][i], i < 2 ? 0.9f : 0.0f) << a << i;
            // The Male element has no use attribute, which counts as switched off. Its 0.3 is not
            // used and the row is 1.
            EXPECT_FLOAT_EQ(fc.detailWeights[a][1][i], 1.0f) << a << i;
        }
    }
    // The lists reach the first two age groups alone; the rows from Teenager on stay 0.
    for (int a = 2; a < AGE_GROUP_NUM; ++a) {
        for (int i = 0; i < 7; ++i) EXPECT_EQ(fc.skinWeights[a][1][i], 0.0f);
    }

    // A missing Male text ends the list.
    zbtest::LogCapture cap(5);
    std::string noMale = section;
    // The text is required even though the list was switched off before: leaving out the element
    // ends the effect list, while leaving out the flag does not.
    noMale.replace(noMale.find("<Male>0.3</Male>"), std::string("<Male>0.3</Male>").size(), "");
    ASSERT_EQ(load(doc("0.5.3.0", mode(2), "", effectList(effect(false, "", noMale)))), 0);
    EXPECT_EQ(cfg->effectConfigNum, 0);
    EXPECT_TRUE(hasLine(cap, 6, "parse detailFusionRationNode failed! ret 3")) << cap.all();
}

TEST_F(ConfigDoc, SharpenTextAndTable) {
    // Both forms are given with different flags and values, so the result shows which one was
    // read.
    const std::string text = "<ExtraFusionRatio><Sharpen use=\"1\">0.1 0.2 0.3</Sharpen>"
                             "<SharpenWeights use=\"0\"><Youth female=\"0.9\"/></SharpenWeights></ExtraFusionRatio>";
    std::string section = faceSection(false);
    // The empty placeholder is replaced and not joined by a second element, as the section should
    // hold one ExtraFusionRatio.
    section.replace(section.find("<ExtraFusionRatio/>"), std::string("<ExtraFusionRatio/>").size(), text);
    ASSERT_EQ(load(doc("3.5.0.1", mode(2), "", effectList(effect(false, "", section)))), 0);
    const FaceConfig& fc = cfg->effectConfigs[0].faceConfigs[0];
    EXPECT_EQ(fc.sharpenWeightsUse, 1);
    for (int a = 0; a < 2; ++a) {
        for (int g = 0; g < 2; ++g) {
            EXPECT_FLOAT_EQ(fc.sharpenWeights[a][g][1], 0.2f);
            // The list has three numbers, so the fourth column is 0.
            EXPECT_EQ(fc.sharpenWeights[a][g][3], 0.0f);
        }
    }
    EXPECT_EQ(fc.sharpenWeights[3][0][0], 0.0f);  // "SharpenWeights" is not read when "Sharpen" exists

    const std::string table = "<ExtraFusionRatio><SharpenWeights use=\"1\"><Youth female=\"0.9\"/></SharpenWeights></ExtraFusionRatio>";
    // Starts again from a new section, because the placeholder was already replaced in the
    // previous one.
    section = faceSection(false);
    section.replace(section.find("<ExtraFusionRatio/>"), std::string("<ExtraFusionRatio/>").size(), table);
    ASSERT_EQ(load(doc("3.5.0.1", mode(2), "", effectList(effect(false, "", section)))), 0);
    EXPECT_EQ(cfg->effectConfigs[0].faceConfigs[0].sharpenWeightsUse, 1);
    // Row 3 is Youth, and the first index pair after it is female, first column.
    EXPECT_FLOAT_EQ(cfg->effectConfigs[0].faceConfigs[0].sharpenWeights[3][0][0], 0.9f);
}

TEST_F(ConfigDoc, BodyEffectList) {
    const std::string cond = "minSize=\"10\" minWid=\"10\" minHei=\"10\" bodyNetId=\"8\"";
    // Builds one body effect. inner is the content of BodyTypeConfig, and type holds its
    // attributes and must begin with a space, since it is joined to the element name.
    auto body = [&](const std::string& inner, const std::string& type = " maxSupportSize=\"100\"") {
        return "<BodyEffectConfig minUIZoomRatio=\"1\" maxUIZoomRatio=\"5\" minLum=\"0\" maxLum=\"50\"><BodyTypeConfig" +
               type + ">" + inner + "</BodyTypeConfig></BodyEffectConfig>";
    };
    const std::string full = "<MinBodyCond " + cond + "/><MaxBodyCond " + cond + "/>";

    ASSERT_EQ(load(doc("3.5.0.1", "", "", "")), 0);
    EXPECT_EQ(cfg->bodyEffectUse, 0);
    EXPECT_EQ(cfg->bodyEffectConfigNum, 0);

    // The flag is read from the list element itself, so the feature can be switched on without a
    // single record. Users of bodyEffectUse also have to look at the count.
    ASSERT_EQ(load(doc("3.5.0.1", "", "", "<BodyEffectConfigList use=\"1\"/>")), 0);
    EXPECT_EQ(cfg->bodyEffectUse, 1);
    EXPECT_EQ(cfg->bodyEffectConfigNum, 0);

    {
        zbtest::LogCapture cap(5);
        std::string third = body(full);
        // The changed upper limit marks the third element. After loading it tells which of the
        // three ended up in slot 1.
        third.replace(third.find("maxLum=\"50\""), 11, "maxLum=\"70\"");
        const std::string list = "<BodyEffectConfigList use=\"1\" lumType=\"1\">" + body(full) +
                                 body("<MinBodyCond " + cond + "/>") + third + "</BodyEffectConfigList>";
        ASSERT_EQ(load(doc("3.5.0.1", "", "", list)), 0);
        // The second element has no MaxBodyCond and is passed over, while the one behind it is
        // still read. This differs from the face effects, where the first failure ends the list.
        ASSERT_EQ(cfg->bodyEffectConfigNum, 2);
        EXPECT_EQ(cfg->bodyEffectConfigs[0].maxLum, 50);
        EXPECT_EQ(cfg->bodyEffectConfigs[1].maxLum, 70);
        // lumType is an attribute of the list and is copied to each record.
        EXPECT_EQ(cfg->bodyEffectConfigs[1].lumType, 1);
        EXPECT_FLOAT_EQ(cfg->bodyEffectConfigs[1].maxUIZoomRatio, 5.0f);
        // The line goes on with a pointer value that changes from run to run, so the comparison
        // ends at the prefix 0x.
        EXPECT_TRUE(hasLine(cap, 6, "invalid BodyTypeConfig! minBodyNode 0x")) << cap.all();
        EXPECT_TRUE(hasLine(cap, 5, "parseBodyPolicy failed! ret 3")) << cap.all();
        // Without a fusion element the flag and the table stay 0.
        EXPECT_EQ(cfg->bodyEffectConfigs[0].bodyFusionUse, 0);
        expectZero(&cfg->bodyEffectConfigs[0].bodyFusionWeights[0][0][0], AGE_GROUP_NUM * 2 * 7, "body fusion");
    }
    struct Case {
        const char* name;
        std::string element;
        int count;
        int level;
        const char* line;
    };
    // The first two faults drop the record: no type section, or a maximum size of 0. The last two
    // are logged at level 6, but the record still counts, so code using it may meet a size of 0 or
    // a net id of -1.
    const Case cases[] = {
        {"NoBodyTypeConfig", "<BodyEffectConfig/>", 0, 5, "BodyTypeConfig node does not exist!"},
        {"MaxSupportZero", body(full, ""), 0, 6, "invalid BodyTypeConfig! maxSupportSize 0"},
        {"MinSizeZeroCounts", body("<MinBodyCond minSize=\"0\" minWid=\"10\" minHei=\"10\" bodyNetId=\"8\"/><MaxBodyCond " + cond + "/>"),
         1, 6, "invalid BodyTypeConfig! minFace minSize 0 minWid 10 minHei 10 "},
        {"NoNetCounts", body("<MinBodyCond " + cond + "/><MaxBodyCond minSize=\"10\" minWid=\"10\" minHei=\"10\"/>"), 1,
         6, "invalid BodyTypeConfig! bodyNetId -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture cap(5);
        ASSERT_EQ(load(doc("3.5.0.1", "", "", "<BodyEffectConfigList use=\"1\">" + c.element + "</BodyEffectConfigList>")), 0);
        EXPECT_EQ(cfg->bodyEffectConfigNum, c.count);
        EXPECT_TRUE(hasLine(cap, c.level, c.line)) << cap.all();
    }
    // Refers to the last case of the table, the one without a net id, because cfg holds the latest
    // load. New cases belong in front of it.
    EXPECT_EQ(cfg->bodyEffectConfigs[0].bodyTypeConfig.maxBodyCond.bodyNetId, -1);

    std::string seventeen;
    for (int i = 0; i < 17; ++i) seventeen += body(full);
    zbtest::LogCapture cap(5);
    ASSERT_EQ(load(doc("3.5.0.1", "", "", "<BodyEffectConfigList>" + seventeen + "</BodyEffectConfigList>")), 0);
    // As with the face effects, the seventeenth record is left out without an error status.
    EXPECT_EQ(cfg->bodyEffectConfigNum, 16);
    EXPECT_EQ(cap.count("bodyEffectConfigs["), 16);
}

TEST_F(ConfigDoc, RetouchToolModelSelection) {
    struct Case {
        const char* name;
        std::string selects;
        std::map<std::string, int32_t> want;
    };
    // The map key is type:key. For FaceNet the value is faceNetId * 1000 + sutNetId, for example
    // 12 * 1000 + 7 = 12007. A sut id must stay below 1000 and a face id may not be negative. The
    // largest pair is 2147483 and 647, which gives exactly INT32_MAX. Any other spelling of the
    // type, such as "facenet", uses nid.
    const Case cases[] = {
        {"PackedFaceIds", "<modelSelect type=\"FaceNet\"><model key=\"Max\" faceNetId=\"12\" sutNetId=\"7\"/></modelSelect>",
         {{"FaceNet:Max", 12007}}},
        {"FaceWithoutSut", "<modelSelect type=\"FaceNet\"><model key=\"Max\" faceNetId=\"12\"/></modelSelect>", {}},
        {"LaterValueWins",
         "<modelSelect type=\"HDNet\"><model key=\"MidRear\" nid=\"3\"/><model key=\"MidRear\" nid=\"4\"/></modelSelect>",
         {{"HDNet:MidRear", 4}}},
        {"NoTypeSkipped",
         "<modelSelect><model key=\"Big\" nid=\"1\"/></modelSelect><modelSelect type=\"MoleNet\"><model key=\"Big\" "
         "nid=\"2\"/><model nid=\"5\"/><model key=\"Small\"/></modelSelect>",
         {{"MoleNet:Big", 2}}},
        {"TypeComparedExactly", "<modelSelect type=\"facenet\"><model key=\"Min\" nid=\"6\" faceNetId=\"1\" sutNetId=\"2\"/></modelSelect>",
         {{"facenet:Min", 6}}},
        {"IdsThatDoNotPack",
         "<modelSelect type=\"FaceNet\"><model key=\"A\" faceNetId=\"1\" sutNetId=\"1000\"/><model key=\"B\" "
         "faceNetId=\"2147484\" sutNetId=\"0\"/><model key=\"C\" faceNetId=\"-5\" sutNetId=\"3\"/><model key=\"D\" "
         "faceNetId=\"2147483\" sutNetId=\"647\"/><model key=\"E\" faceNetId=\"0\" sutNetId=\"999\"/></modelSelect>",
         {{"FaceNet:D", INT32_MAX}, {"FaceNet:E", 999}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture cap(5);
        ASSERT_EQ(load(doc("3.5.0.1", "", "", c.selects)), 0);
        // Entries that lack a type, a key or an id leave no trace in the map, and the status is
        // still 0.
        EXPECT_EQ(cfg->modelSelectMap, c.want);
        // The number logged is that of distinct keys: two elements with the same key count as one.
        EXPECT_TRUE(hasLine(cap, 3, "parseQIVModelSelect: loaded " + std::to_string(c.want.size()) + " model mappings"))
            << cap.all();
        for (const auto& kv : c.want) {
            EXPECT_TRUE(hasLine(cap, 3, "QIV modelSelect: key=" + kv.first + ", value=" + std::to_string(kv.second)));
        }
        if (std::string(c.name) == "IdsThatDoNotPack") {
            // The pairs A, B and C are refused for a sut id of 1000, a product beyond the 32-bit
            // range and a negative face id. Each is reported once.
            EXPECT_EQ(cap.count("cannot be packed"), 3) << cap.all();
        }
    }
}

}  // namespace
