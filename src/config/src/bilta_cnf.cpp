// Reading of the XML configuration file into BiltaConfig.
#include "config/bilta_cnf.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "kel/kel_xml.h"
#include "runtime/saturate.h"

namespace {

using kel::XmlNode;
using kel::XmlReader;
using ubo::truncToInt;

// Printed by checkVersion when it refuses a file, and not compared with anything. The versions
// accepted are the literal numbers in checkVersion, so a change here must be matched there by
// hand.
constexpr const char* kSdkVersion = "V3.5.0.13";

// Bounds of values read from the file: the later steps multiply and convert them to integers.
constexpr int32_t kMaxRadius = 256;
// Limit for single floats read through boundFloat, both signs, the limit itself included. Integers
// read from attributes do not pass through it.
constexpr double kMaxScalar = 1e6;
constexpr double kMaxArrayValue = 1000.0;  // weights and ratios of the number lists

// Negative radii are kept, so the range runs both ways: 300 becomes 256 and -300 becomes -256.
// Unlike boundFloat, a value past the end is moved to the nearest limit, not replaced by a
// default.
int32_t boundRadius(int32_t v) { return std::clamp(v, -kMaxRadius, kMaxRadius); }

// The finite test refuses infinities and NaN. Taking doubles lets parseFloatArray test a number
// before it is narrowed to float.
bool inBound(double v, double bound) { return std::isfinite(v) && std::fabs(v) <= bound; }

// A float outside the bound (or not a number) takes the element's default.
float boundFloat(float v, float fallback, const char* name) {
    // An out-of-range value is replaced, not clamped: a USM.Sigma of 2000000 becomes 1.0, not
    // 1000000. The callers pass as fallback the same number they give the reader as its default,
    // so a bad value and a missing one end alike.
    if (inBound(v, kMaxScalar)) return v;
    BLOGW("%s %f out of range, %f used", name, static_cast<double>(v), static_cast<double>(fallback));
    return fallback;
}

// XML element names, indexed by age group. The index is the row number in the fusion tables and
// the value range of ageType, so a changed order would file the rows of the XML under other ages.
const char* const kAgeElementNames[AGE_GROUP_NUM] = {"Unknown", "Child",        "Teenager", "Youth",
                                                     "MidAge",  "YoungElderly", "Elderly"};
// Parallel to kAgeElementNames but for logs only, and the words differ: index 5 is YoungElderly in
// the file and senior in the log.
const char* const kAgeLogNames[AGE_GROUP_NUM] = {"unknown_age", "child",  "teenager", "youth",
                                                 "midAge",      "senior", "elderly"};
// Lower-case attribute names used inside an age row or a gain channel. The older layout handled by
// readGenderWeights uses capitalised child elements instead.
const char* const kGenderNames[GENDER_NUM] = {"female", "male"};
// One element for each face class inside an EffectConfig. parseEffectConfigList asks for all four,
// and a missing one ends the list.
const char* const kFaceConfigNames[FACE_CLASS_NUM] = {"MinFaceConfig", "MidFaceConfig", "MaxFaceConfig",
                                                      "SupFaceConfig"};
// One element for each face class inside a FaceTypeConfig, in the same class order as
// kFaceConfigNames. parseFacePolicy refuses the policy unless all four are there.
const char* const kFaceCondNames[FACE_CLASS_NUM] = {"MinFaceCond", "MidFaceCond", "MaxFaceCond",
                                                    "SupFaceCond"};
// Prefix for log labels only, giving minSize, midSize and so on in logEffectConfig.
const char* const kFaceClassPrefix[FACE_CLASS_NUM] = {"min", "mid", "max", "sup"};

// The base configuration reads its skin sections also for mode -1.
bool readsSkinSections(int mode) { return mode == -1 || isSkinMode(mode); }

// Items of text separated by runs of sep; empty items are dropped.
std::vector<std::string> splitAt(const char* text, char sep) {
    // Each pass skips a run of separators, marks the start and walks to the next separator or the
    // end. "a  b " gives "a" and "b"; a text made only of separators gives an empty list, which
    // nodeListText relies on.
    std::vector<std::string> items;
    const char* p = text;
    while (*p) {
        while (*p == sep) ++p;
        // Separators at the end of the text bring p to the terminator here. Without this exit an
        // empty last item would be added.
        if (!*p) break;
        const char* start = p;
        while (*p && *p != sep) ++p;
        items.emplace_back(start, p);
    }
    return items;
}

// The target must hold CONFIG_PATH_LEN bytes. Longer text is cut to 511 bytes without a message,
// so that the terminator always fits.
void copyField(char* dst, const std::string& text) {
    size_t n = std::min(text.size(), static_cast<size_t>(CONFIG_PATH_LEN - 1));
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// The slash is inserted whatever text starts with, so "/b" under "/a" becomes "/a//b" and stays
// below dir. A caller that wants absolute paths kept must test for them itself, as the RIXConfig
// section does. The length limit applies to the joined path.
void joinPath(char* dst, const std::string& dir, const std::string& text) { copyField(dst, dir + "/" + text); }

// Text of a child element; false when the child is missing or its text is empty.
bool childText(const XmlReader& xml, XmlNode node, const char* name, std::string* out) {
    // The empty default makes a missing child and an empty one look the same. On failure out keeps
    // its old value; callers reuse one string for several elements, so they must use it only when
    // this returns true.
    std::string text = xml.getStringSubData(node, name, "");
    if (text.empty()) return false;
    *out = text;
    return true;
}

// A missing attribute and an empty one both give an empty string. Callers that have to tell them
// apart ask hasAttribute first.
std::string attrText(const XmlReader& xml, XmlNode node, const char* name) {
    return xml.getStringAttribute(node, name, "");
}

// ---------------------------------------------------------------- base configuration

void readRadius(const XmlReader& xml, XmlNode parent, const char* name, int32_t* x, int32_t* y) {
    // A missing element leaves both radii as they were, zero in a new config. An element that is
    // there but lacks x or y sets that one to 0.
    XmlNode n = xml.getNode(parent, name);
    if (!n) return;
    *x = boundRadius(xml.getIntAttribute(n, "x", 0));
    *y = boundRadius(xml.getIntAttribute(n, "y", 0));
}

// The value is stored even when use is 0, so later steps must look at the flag and not at whether
// the radius is zero.
void readUseVal(const XmlReader& xml, XmlNode parent, const char* name, int32_t* use, int32_t* val) {
    XmlNode n = xml.getNode(parent, name);
    if (!n) return;
    *use = xml.getIntAttribute(n, "use", 0);
    *val = boundRadius(xml.getIntAttribute(n, "val", 0));
}

// The radii sit below ExpandRadius and share its one use flag, while the two blur elements are its
// siblings and have a flag each. Any of these elements may be missing, and its fields then keep
// their values.
void readFaceMaskConfig(const XmlReader& xml, XmlNode node, FaceMaskConfig* c) {
    if (XmlNode er = xml.getNode(node, "ExpandRadius")) {
        c->expandUse = xml.getIntAttribute(er, "use", 0);
        readRadius(xml, er, "Eye", &c->eyeX, &c->eyeY);
        readRadius(xml, er, "Mouth", &c->mouthX, &c->mouthY);
        readRadius(xml, er, "Eyebrow", &c->EyebrowX, &c->EyebrowY);
        readRadius(xml, er, "Nostril", &c->nostrilX, &c->nostrilY);
        readRadius(xml, er, "Silkworm", &c->swX, &c->swY);
    }
    readUseVal(xml, node, "FiveSenseBlurRadius", &c->fsBlurUse, &c->fsBlurRadius);
    readUseVal(xml, node, "SilkwormBlurRadius", &c->swBlurUse, &c->swBlurRadius);
}

// Differs from the face mask reader in two ways: Nas stands in place of Eyebrow and Nostril, and
// the first blur element is named BlurRadius.
void readStruMaskConfig(const XmlReader& xml, XmlNode node, StruMaskConfig* c) {
    if (XmlNode er = xml.getNode(node, "ExpandRadius")) {
        c->expandUse = xml.getIntAttribute(er, "use", 0);
        readRadius(xml, er, "Eye", &c->eyeX, &c->eyeY);
        readRadius(xml, er, "Mouth", &c->mouthX, &c->mouthY);
        readRadius(xml, er, "Nas", &c->nasX, &c->nasY);
        readRadius(xml, er, "Silkworm", &c->swX, &c->swY);
    }
    readUseVal(xml, node, "BlurRadius", &c->blurUse, &c->blurRadius);
    readUseVal(xml, node, "SilkwormBlurRadius", &c->swBlurUse, &c->swBlurRadius);
}

void readMoleMaskConfig(const XmlReader& xml, XmlNode node, MoleMaskConfig* c) {
    if (XmlNode er = xml.getNode(node, "ExpandRadius")) {
        c->expandUse = xml.getIntAttribute(er, "use", 0);
        // The two radii are the text of the element, small face first. parseIntArray sets no limit
        // of its own, so the bound is applied after it: "300 12" ends as 256 and 12. If only one
        // number is given, the second slot keeps its value.
        parseIntArray(xml.getText(er, "").c_str(), c->expandRadius, 2);
        for (int32_t& r : c->expandRadius) r = boundRadius(r);
    }
    if (XmlNode br = xml.getNode(node, "BlurRadius")) {
        c->blurUse = xml.getIntAttribute(br, "use", 0);
        parseIntArray(xml.getText(br, "").c_str(), c->blurRadius, 2);
        for (int32_t& r : c->blurRadius) r = boundRadius(r);
    }
}

void logBaseConfig(const BaseConfig* b) {
    BLOGD("algoMode %d maxFaceNum %d useDrcGain %d blendRate %d", b->algoMode, b->maxFaceNum, b->useDrcGain,
          b->blendRate);
    const GlobalRunCondition& g = b->globalRunCond;
    BLOGD("globalRunCond use %d lumType %d minLum %d maxLum %d minRoll %d maxRoll %d minYaw %d maxYaw %d "
          "minPitch %d maxPitch %d",
          g.use, g.lumType, g.minLum, g.maxLum, g.minRoll, g.maxRoll, g.minYaw, g.maxYaw, g.minPitch, g.maxPitch);
    BLOGD("IQAConfig use %d path %s", b->iqaConfig.use, b->iqaConfig.path);
    BLOGD("RIXConfig use %d path %s", b->rixConfig.use, b->rixConfig.path);
    const float* cr = b->faceBoxConfig.faceCropRatio;
    BLOGD("faceBoxConfig faceCropRatio_ltrb %6.4f %6.4f %6.4f %6.4f", cr[0], cr[1], cr[2], cr[3]);
    const SharpenConfig& s = b->sharpenConfig;
    BLOGD("sharpenConfig method %d usmSigma %6.4f usmWeight %6.4f usmThreshold %d pyramidLevelNum %d "
          "pyramidLevels %d %d %d %d",
          s.method, s.usmSigma, s.usmWeight, s.usmThreshold, s.pyramidLevelNum, s.pyramidLevels[0],
          s.pyramidLevels[1], s.pyramidLevels[2], s.pyramidLevels[3]);
    const FaceMaskConfig& f = b->faceMaskConfig;
    BLOGD("FaceMaskConfig ExpandRadius.use %d eyeX %d eyeY %d mouthX %d mouthY %d EyebrowX %d EyebrowY %d "
          "nostrilX %d nostrilY %d swX %d swY %d fsBlurRadius.use %d val %d swBlurRadius.use %d val %d",
          f.expandUse, f.eyeX, f.eyeY, f.mouthX, f.mouthY, f.EyebrowX, f.EyebrowY, f.nostrilX, f.nostrilY, f.swX,
          f.swY, f.fsBlurUse, f.fsBlurRadius, f.swBlurUse, f.swBlurRadius);
    // Uses the same test as the parser, so the skin sections are printed only in the modes in
    // which they are read.
    if (readsSkinSections(b->algoMode)) {
        const SkinSoftenConfig& ss = b->skinSoftenConfig;
        BLOGD("skinSoftenConfig use %d defaultSoftenLevel %d procMode %d", ss.use, ss.defaultSoftenLevel,
              ss.procMode);
        const StruMaskConfig& st = b->struMaskConfig;
        BLOGD("StruMaskConfig ExpandRadius.use %d eyeX %d eyeY %d mouthX %d mouthY %d nasX %d nasY %d swX %d "
              "swY %d BlurRadius.use %d val %d silkwormBlurRadius.use %d val %d",
              st.expandUse, st.eyeX, st.eyeY, st.mouthX, st.mouthY, st.nasX, st.nasY, st.swX, st.swY, st.blurUse,
              st.blurRadius, st.swBlurUse, st.swBlurRadius);
        BLOGD("silkwormConfig minScore %f", b->silkwormConfig.minScore);
        const MoleMaskConfig& m = b->moleMaskConfig;
        BLOGD("MoleMaskConfig ExpandRadius.use %d Radius %d %d BlurRadius.use %d Radius %d %d", m.expandUse,
              m.expandRadius[0], m.expandRadius[1], m.blurUse, m.blurRadius[0], m.blurRadius[1]);
    }
    BLOGD("colorFix %d srColorFix %d hairColorFix %d smallFaceAreaThresh %d", b->colorFix, b->srColorFix,
          b->hairColorFix, b->smallFaceAreaThresh);
}

// Fills base in place and returns 3 when the section is missing or 6 when a library section has no
// path. AlgoMode has to be read first because it decides below which sections are read, and the
// effect sections parsed later depend on it too. Optional sections that are missing leave their
// fields unchanged.
int parseBaseConfig(const XmlReader& xml, XmlNode node, const std::string& configDir, BaseConfig* base) {
    if (!node) return 3;
    base->algoMode = xml.getIntSubData(node, "AlgoMode", 0);
    base->maxFaceNum = xml.getIntSubData(node, "MaxFaceNum", 0);
    base->useDrcGain = xml.getIntSubData(node, "UseDrcgain", 0);
    // Unlike the three values above, a missing BlendRate is not 0 but 10.
    base->blendRate = xml.getIntSubData(node, "BlendRate", 10);
    // The face arrays of BiltaExtraParam have MAX_FACE_NUM entries, so a larger count from the
    // file is cut to that.
    if (base->maxFaceNum >= MAX_FACE_NUM) base->maxFaceNum = MAX_FACE_NUM;

    if (XmlNode g = xml.getNode(node, "GlobalRunCondition")) {
        GlobalRunCondition& rc = base->globalRunCond;
        if (XmlNode lum = xml.getNode(g, "LumVal")) {
            rc.lumType = xml.getIntAttribute(lum, "type", 0);
            rc.minLum = xml.getIntAttribute(lum, "min", 0);
            rc.maxLum = xml.getIntAttribute(lum, "max", 0);
        }
        // The defaults here stand in for single missing attributes. When the whole FaceAngle
        // element is missing none of them is applied and the six limits stay as they were, zero in
        // a new config; the same holds for LumVal above.
        if (XmlNode angle = xml.getNode(g, "FaceAngle")) {
            rc.minRoll = xml.getIntAttribute(angle, "minRoll", 0);
            rc.maxRoll = xml.getIntAttribute(angle, "maxRoll", 360);
            rc.minYaw = xml.getIntAttribute(angle, "minYaw", -90);
            rc.maxYaw = xml.getIntAttribute(angle, "maxYaw", 90);
            rc.minPitch = xml.getIntAttribute(angle, "minPitch", -90);
            rc.maxPitch = xml.getIntAttribute(angle, "maxPitch", 90);
        }
    }
    if (XmlNode iqa = xml.getNode(node, "IQAConfig")) {
        base->iqaConfig.use = xml.getIntAttribute(iqa, "use", 0);
        // The path is asked for even when use is 0, so a section that is switched off still needs
        // its path attribute or the load stops with 6.
        if (!xml.hasAttribute(iqa, "path")) {
            BLOGE("get path of iqaConfig failed!");
            return 6;
        }
        joinPath(base->iqaConfig.path, configDir, attrText(xml, iqa, "path"));
    }
    if (XmlNode rix = xml.getNode(node, "RIXConfig")) {
        base->rixConfig.use = xml.getIntAttribute(rix, "use", 0);
        if (!xml.hasAttribute(rix, "path")) {
            BLOGE("get path of rixConfig failed!");
            return 6;
        }
        std::string path = attrText(xml, rix, "path");
        // An absolute path is taken as it is and any other is placed under the directory of the
        // configuration file; the IQA path above is joined in both cases. For an empty string
        // path[0] is the terminator, which is valid to read and leads to the join.
        if (path[0] == '/') {
            copyField(base->rixConfig.path, path);
        } else {
            joinPath(base->rixConfig.path, configDir, path);
        }
    }
    if (XmlNode sh = xml.getNode(node, "SharpenConfig")) {
        SharpenConfig& s = base->sharpenConfig;
        s.method = xml.getIntAttribute(sh, "method", 1);
        s.usmSigma = boundFloat(xml.getFloatSubData(sh, "USM.Sigma", 1.0f), 1.0f, "USM.Sigma");
        s.usmWeight = boundFloat(xml.getFloatSubData(sh, "USM.Weight", 1.0f), 1.0f, "USM.Weight");
        s.usmThreshold = xml.getIntSubData(sh, "USM.Threshold", 1);
        s.pyramidLevelNum = xml.getIntSubData(sh, "Pyramid.LevelNum", 3);
        parseIntArray(xml.getStringSubData(sh, "Pyramid.Levels", "").c_str(), s.pyramidLevels, 4);
    }
    if (XmlNode fb = xml.getNode(node, "FaceBoxConfig")) {
        // The status is not used: an item out of range has already been stored as 0 with a
        // warning, and the load goes on. With fewer than four numbers the remaining ratios keep
        // their values.
        parseFloatArray(xml.getStringSubData(fb, "FaceCropRatio", "").c_str(), base->faceBoxConfig.faceCropRatio,
                        4);
    }
    if (XmlNode fm = xml.getNode(node, "FaceMaskConfig")) readFaceMaskConfig(xml, fm, &base->faceMaskConfig);

    // Mode -1 counts here although isSkinMode refuses it. In the other modes these sections are
    // skipped even when the file has them, and their fields stay zero in a new config.
    if (readsSkinSections(base->algoMode)) {
        if (XmlNode ss = xml.getNode(node, "SkinSoftenConfig")) {
            base->skinSoftenConfig.use = xml.getIntAttribute(ss, "use", 0);
            // Held to 0 to 100, so 150 becomes 100 and -5 becomes 0; a missing element gives 10.
            base->skinSoftenConfig.defaultSoftenLevel =
                std::clamp(xml.getIntSubData(ss, "DefaultSoftenLevel", 10), 0, 100);
            base->skinSoftenConfig.procMode = xml.getIntSubData(ss, "ProcMode", 0);
        }
        if (XmlNode sm = xml.getNode(node, "StruMaskConfig")) readStruMaskConfig(xml, sm, &base->struMaskConfig);
        if (XmlNode sw = xml.getNode(node, "SilkwormConfig")) {
            base->silkwormConfig.minScore = boundFloat(xml.getFloatAttribute(sw, "minScore", 0.0f), 0.0f, "minScore");
        }
        if (XmlNode mm = xml.getNode(node, "MoleMaskConfig")) readMoleMaskConfig(xml, mm, &base->moleMaskConfig);
    }
    // These four values are read in every mode, after the sections that depend on it.
    base->colorFix = xml.getIntSubData(node, "ColorFix", 0);
    base->srColorFix = xml.getIntSubData(node, "SRColorFix", 0);
    base->hairColorFix = xml.getIntSubData(node, "HairColorFix", 0);
    base->smallFaceAreaThresh = xml.getIntSubData(node, "SmallFaceAreaThresh", 16384);

    // Logged once all values are bounded, so the log shows what later steps will use. A return on
    // failure above skips it.
    logBaseConfig(base);
    return 0;
}

// ---------------------------------------------------------------- model configurations

// The attributes of a plain or a diffusion record, in the order the file format lists them.
void readModelAttributes(const XmlReader& xml, XmlNode node, ModelConfig* m, bool diffusion) {
    // Fills the fields that plain and diffusion records share. The -1 defaults for nid and engine
    // and the 0 defaults for the sizes lie outside what checkModelRecord accepts, so an enabled
    // record that leaves one of them out is refused there.
    m->use = xml.getIntAttribute(node, "use", 0);
    m->nid = xml.getIntAttribute(node, "nid", -1);
    m->engine = xml.getIntAttribute(node, "engine", -1);
    m->device = xml.getIntAttribute(node, "device", -1);
    m->bilta = xml.getIntAttribute(node, "bilta", 0);
    m->thread = xml.getIntAttribute(node, "thread", 0);
    m->width = xml.getIntAttribute(node, "width", 0);
    m->height = xml.getIntAttribute(node, "height", 0);
    m->outWidth = xml.getIntAttribute(node, "outWidth", 0);
    m->outHeight = xml.getIntAttribute(node, "outHeight", 0);
    m->inRPadding = xml.getIntAttribute(node, "inRPadding", -1);
    m->outRPadding = xml.getIntAttribute(node, "outRPadding", -1);
    // The cast is valid only when the caller allocated an SDModelConfig, so the flag must match
    // the allocated type. The kind field cannot be asked here because it is set only after the
    // whole record has been read.
    if (diffusion) {
        SDModelConfig* sd = static_cast<SDModelConfig*>(m);
        sd->baseModelId = xml.getIntAttribute(node, "baseModelId", -1);
        sd->dataType = xml.getIntAttribute(node, "dataType", 0);
        sd->modelIndex = xml.getIntAttribute(node, "modelIndex", -1);
    } else {
        m->dataType = xml.getIntAttribute(node, "dataType", 0);
    }
}

// The data type must be 0 or 1 even in a disabled record (status 4). The id, engine and size are
// checked only when use is 1 (status 8), so a disabled record may leave them out. The diffusion
// flag changes only the log text.
int checkModelRecord(const ModelConfig* m, bool diffusion) {
    if (m->dataType != 0 && m->dataType != 1) {
        BLOGE("invalid model data type %d", m->dataType);
        return 4;
    }
    if (m->use == 1 && (m->nid < 0 || m->engine < 0 || m->width < 1 || m->height < 1)) {
        if (diffusion) {
            BLOGE("invalid sdModelConfig! use %d nid %d engine %d netInW %d netInH %d", m->use, m->nid, m->engine,
                  m->width, m->height);
        } else {
            BLOGE("invalid modelConfig! use %d nid %d engine %d netInW %d netInH %d", m->use, m->nid, m->engine,
                  m->width, m->height);
        }
        return 8;
    }
    return 0;
}

// The model path is required: without it dst is left alone and the status is 6. It is joined with
// the configuration directory, unlike the node names, which are copied as they stand.
int readModelPath(const XmlReader& xml, XmlNode node, const std::string& configDir, char* dst) {
    std::string text;
    if (!childText(xml, node, "ModelPath", &text)) {
        BLOGE("get content of ModelPath failed!");
        return 6;
    }
    joinPath(dst, configDir, text);
    return 0;
}

// A node list is split at blanks as the models split it; one that holds no name is refused as a
// missing one.
bool nodeListText(const XmlReader& xml, XmlNode node, const char* name, std::string* out) {
    // childText refuses a missing or empty element, and splitAt then refuses one that holds only
    // blanks. The text itself is passed on unsplit. In that second case out has already been
    // overwritten although the result is false.
    return childText(xml, node, name, out) && !splitAt(out->c_str(), ' ').empty();
}

// Both lists are required. If OutputNode fails, input has been filled already, so the caller has
// to give up the record as a whole.
int readNodeNames(const XmlReader& xml, XmlNode node, char* input, char* output) {
    std::string text;
    if (!nodeListText(xml, node, "InputNode", &text)) {
        BLOGE("get content of InputNode error!");
        return 6;
    }
    copyField(input, text);
    if (!nodeListText(xml, node, "OutputNode", &text)) {
        BLOGE("get content of OutputNode error!");
        return 6;
    }
    copyField(output, text);
    return 0;
}

// The encoder, the UNet and the decoder share this layout. The first failure is returned, and both
// helpers report 6.
int parseSDSubModelConfig(const XmlReader& xml, XmlNode node, const std::string& configDir,
                          SDSubModelConfig* sub) {
    int ret = readModelPath(xml, node, configDir, sub->ModelPath);
    if (ret != 0) return ret;
    return readNodeNames(xml, node, sub->InputNode, sub->OutputNode);
}

// Records are built directly in their slots, and the count is raised only at the end of a pass, so
// a record that fails is not counted. This list has to be read before the diffusion models, whose
// baseModelId is checked against the count. Elements after the second are ignored without an
// error.
int parseSDBaseModelConfigList(const XmlReader& xml, XmlNode list, const std::string& configDir,
                               BiltaConfig* config) {
    for (XmlNode n = xml.getNode(list, "SDBaseModelConfig");
         n && config->sdBaseModelConfigNum < MAX_SD_BASE_MODEL_NUM; n = xml.getNextSiblingNode(n, "SDBaseModelConfig")) {
        SDBaseModelConfig& b = config->sdBaseModelConfigs[config->sdBaseModelConfigNum];
        // The slot may hold parts of an earlier record that failed. Clearing it makes the optional
        // paths below start empty.
        b = SDBaseModelConfig{};
        b.use = xml.getIntAttribute(n, "use", 0);
        b.nid = xml.getIntAttribute(n, "nid", -1);
        // A disabled record may lack an id but still takes a slot. That keeps the slot number
        // equal to the position in the file, which is what baseModelId refers to. UNet and
        // StaticPath are required of disabled records too.
        if (b.use == 1 && b.nid < 0) {
            BLOGE("invalid sdBaseModelConfig! use %d nid %d", b.use, b.nid);
            return 8;
        }
        XmlNode unet = xml.getNode(n, "UNet");
        if (!unet) {
            BLOGE("get UNet node failed!");
            return 6;
        }
        std::string text;
        // TimestepEmbedding, TextEmbedding and LoraAlpha are optional: when one is missing a
        // warning is logged and its path stays empty. Only StaticPath ends the load.
        if (childText(xml, unet, "TimestepEmbedding", &text)) {
            joinPath(b.TimestepEmbedding, configDir, text);
        } else {
            BLOGW("get content of TimestepEmbedding error!");
        }
        if (childText(xml, unet, "TextEmbedding", &text)) {
            joinPath(b.TextEmbedding, configDir, text);
        } else {
            BLOGW("get content of TextEmbedding error!");
        }
        if (!childText(xml, unet, "StaticPath", &text)) {
            BLOGE("get content of StaticPath error!");
            return 6;
        }
        joinPath(b.StaticPath, configDir, text);
        if (childText(xml, unet, "LoraAlpha", &text)) {
            joinPath(b.LoraAlpha, configDir, text);
        } else {
            BLOGW("get content of LoraAlpha error!");
        }
        // Raised last, so the count covers only records that passed all the checks above.
        config->sdBaseModelConfigNum++;
    }
    for (int i = 0; i < config->sdBaseModelConfigNum; ++i) {
        const SDBaseModelConfig& b = config->sdBaseModelConfigs[i];
        BLOGD("sdBaseModelConfigs[%d] use %d nid %d", i, b.use, b.nid);
        BLOGD("  UNet:");
        BLOGD("           StaticPath: %s", b.StaticPath);
        BLOGD("        TextEmbedding: %s", b.TextEmbedding);
        BLOGD("    TimestepEmbedding: %s", b.TimestepEmbedding);
        BLOGD("            LoraAlpha: %s", b.LoraAlpha);
    }
    return 0;
}

// Plain network records.
int parseGANModelConfigList(const XmlReader& xml, XmlNode list, const std::string& configDir,
                            BiltaConfig* config) {
    // Plain and diffusion records share one array and one counter. This reader runs first, and the
    // diffusion reader goes on from the count it leaves.
    XmlNode n = xml.getNode(list, "ModelConfig");
    while (n && config->modelConfigNum < MAX_MODEL_CONFIG_NUM) {
        // The pointer owns the record until it is complete, so each early return below frees it.
        // The parentheses after the type matter: they zero the fields, leaving texts empty, where
        // without them the members would be indeterminate.
        std::unique_ptr<ModelConfig> m(new ModelConfig());
        readModelAttributes(xml, n, m.get(), false);
        // A missing output size takes the input size: width 512 without outWidth gives 512.
        if (m->outWidth <= 0) m->outWidth = m->width;
        if (m->outHeight <= 0) m->outHeight = m->height;
        int ret = checkModelRecord(m.get(), false);
        if (ret != 0) return ret;
        ret = readModelPath(xml, n, configDir, m->ModelPath);
        if (ret != 0) return ret;
        std::string bin;
        // BinPath is optional and is not reported when missing; the field then stays empty.
        if (childText(xml, n, "BinPath", &bin)) joinPath(m->BinPath, configDir, bin);
        ret = readNodeNames(xml, n, m->InputNode, m->OutputNode);
        if (ret != 0) return ret;
        m->kind = 0;
        // Ownership passes to config here, and releaseModelConfigs frees the record from now on.
        // Pointer and count change together, so the slots below the count are filled.
        config->modelConfigs[config->modelConfigNum++] = m.release();

        n = xml.getNextSiblingNode(n, "ModelConfig");
        // The loop condition alone would stop quietly at a full array. This test turns a 25th
        // record into status 3, while exactly 24 records pass. The records already stored stay in
        // config.
        if (n && config->modelConfigNum >= MAX_MODEL_CONFIG_NUM) {
            BLOGE("The number of models is greater than %d", MAX_MODEL_CONFIG_NUM);
            return 3;
        }
    }
    return 0;
}

// Diffusion network records: an encoder, a UNet and a decoder over shared base weights.
int parseSDModelConfigList(const XmlReader& xml, XmlNode list, const std::string& configDir,
                           BiltaConfig* config) {
    XmlNode n = xml.getNode(list, "SDModelConfig");
    while (n && config->modelConfigNum < MAX_MODEL_CONFIG_NUM) {
        // Held by its real type while it is filled, then stored as a ModelConfig pointer. The
        // virtual destructor of ModelConfig is what lets releaseModelConfigs delete it through
        // that base type.
        std::unique_ptr<SDModelConfig> m(new SDModelConfig());
        readModelAttributes(xml, n, m.get(), true);
        if (m->outWidth <= 0) m->outWidth = m->width;
        if (m->outHeight <= 0) m->outHeight = m->height;
        int ret = checkModelRecord(m.get(), true);
        if (ret != 0) return ret;
        // The algorithm builds the network on the base record at this index.
        if (m->baseModelId < 0 || m->baseModelId >= config->sdBaseModelConfigNum) {
            // With two base records the valid indices are 0 and 1. A missing attribute reads as -1
            // and ends here, for disabled records as well.
            BLOGE("invalid sdModelConfig! baseModelId %d sdBaseModelConfigNum %d", m->baseModelId,
                  config->sdBaseModelConfigNum);
            return 8;
        }
        // Three settings of the diffusion run as a whole. Only the float is bounded; the integers
        // are stored as read.
        m->Timesteps = xml.getIntSubData(n, "Timesteps", 249);
        m->ScalingFactor = boundFloat(xml.getFloatSubData(n, "ScalingFactor", 1.0f), 1.0f, "ScalingFactor");
        m->SharedBuffer = xml.getIntSubData(n, "SharedBuffer", 0);

        XmlNode encoder = xml.getNode(n, "Encoder");
        if (!encoder) {
            BLOGE("get Encoder node failed!");
            return 6;
        }
        // A failure in one of the three sub-models drops the whole record, because the pointer
        // still owns it.
        ret = parseSDSubModelConfig(xml, encoder, configDir, &m->encoder);
        if (ret != 0) {
            BLOGE("parseSDSubModelConfig failed!");
            return ret;
        }
        XmlNode unet = xml.getNode(n, "UNet");
        if (!unet) {
            BLOGE("get UNet node failed!");
            return 6;
        }
        // The UNet element serves twice: first for the common sub-model fields, then below for the
        // two embedding paths, which the encoder and the decoder do not have.
        ret = parseSDSubModelConfig(xml, unet, configDir, &m->unet);
        if (ret != 0) {
            BLOGE("parseSDSubModelConfig failed!");
            return ret;
        }
        std::string text;
        // Both embeddings are optional in this record: a warning is logged and the path stays
        // empty. The base record has fields of its own for them, and nothing is copied from there
        // here.
        if (childText(xml, unet, "TimestepEmbedding", &text)) {
            joinPath(m->timestepEmbedding, configDir, text);
        } else {
            BLOGW("get content of TimestepEmbedding failed!");
        }
        if (childText(xml, unet, "TextEmbedding", &text)) {
            joinPath(m->textEmbedding, configDir, text);
        } else {
            BLOGW("get content of TextEmbedding failed!");
        }
        XmlNode decoder = xml.getNode(n, "Decoder");
        if (!decoder) {
            BLOGE("get Decoder node failed!");
            return 6;
        }
        ret = parseSDSubModelConfig(xml, decoder, configDir, &m->decoder);
        if (ret != 0) {
            BLOGE("parseSDSubModelConfig failed!");
            return ret;
        }
        // Must be set before the record joins the array, because code that walks the array casts
        // to SDModelConfig on the strength of this value.
        m->kind = 1;
        config->modelConfigs[config->modelConfigNum++] = m.release();

        n = xml.getNextSiblingNode(n, "SDModelConfig");
        if (n && config->modelConfigNum >= MAX_MODEL_CONFIG_NUM) {
            BLOGE("The number of models is greater than %d", MAX_MODEL_CONFIG_NUM);
            return 3;
        }
    }
    return 0;
}

void logSubModel(const SDSubModelConfig& sub) {
    BLOGD("            ModelPath: %s", sub.ModelPath);
    BLOGD("            InputNode: %s", sub.InputNode);
    BLOGD("           outputNode: %s", sub.OutputNode);
}

// Runs after sorting, so the index printed is the final position in modelConfigs and not the order
// in the file. A kind other than 0 and 1 prints nothing.
void logModelConfigs(const BiltaConfig* config) {
    for (int i = 0; i < config->modelConfigNum; ++i) {
        const ModelConfig* m = config->modelConfigs[i];
        if (m->kind == 0) {
            BLOGD("modelConfigs[%d] use %d nid %d device %d engine %d bilta %d threadNum %d in %dx%d out %dx%d "
                  "iPadding %d oPadding %d dataType %d modelPath %-21s inputNode %s outputNode %s",
                  i, m->use, m->nid, m->device, m->engine, m->bilta, m->thread, m->width, m->height, m->outWidth,
                  m->outHeight, m->inRPadding, m->outRPadding, m->dataType, m->ModelPath, m->InputNode,
                  m->OutputNode);
        } else if (m->kind == 1) {
            const SDModelConfig* sd = static_cast<const SDModelConfig*>(m);
            BLOGD("sdModelConfigs[%d] use %d nid %d device %d engine %d bilta %d threadNum %d in %dx%d out %dx%d "
                  "iPadding %d oPadding %d baseModelId %d modelIndex %d",
                  i, sd->use, sd->nid, sd->device, sd->engine, sd->bilta, sd->thread, sd->width, sd->height,
                  sd->outWidth, sd->outHeight, sd->inRPadding, sd->outRPadding, sd->baseModelId, sd->modelIndex);
            BLOGD(" ScalingFactor %f Timesteps %d sharedBufferSize %d", sd->ScalingFactor, sd->Timesteps,
                  sd->SharedBuffer);
            BLOGD(" Encoder:");
            logSubModel(sd->encoder);
            BLOGD(" UNet:");
            logSubModel(sd->unet);
            BLOGD("        textEmbedding: %s", sd->textEmbedding);
            BLOGD("    timestepEmbedding: %s", sd->timestepEmbedding);
            BLOGD(" Decoder:");
            logSubModel(sd->decoder);
        }
    }
}

// Reads the base records first, since the diffusion records refer to them by index, then the plain
// records, then the diffusion records. The first failing status is passed on unchanged, and in
// that case the array is left in reading order, neither sorted nor logged.
int parseModelConfigList(const XmlReader& xml, XmlNode node, const std::string& configDir, BiltaConfig* config) {
    if (!node) return 3;
    int ret = parseSDBaseModelConfigList(xml, node, configDir, config);
    if (ret != 0) {
        BLOGE("parseSDBaseModelConfigList failed! ret %d", ret);
        return ret;
    }
    ret = parseGANModelConfigList(xml, node, configDir, config);
    if (ret != 0) {
        BLOGE("parseGANModelConfigList failed! ret %d", ret);
        return ret;
    }
    ret = parseSDModelConfigList(xml, node, configDir, config);
    if (ret != 0) {
        BLOGE("parseSDModelConfigList failed! ret %d", ret);
        return ret;
    }
    // Only the pointers move. Plain ids 7 and 3 followed by a diffusion id 5 end as 3, 5, 7. Equal
    // ids keep their reading order, so a plain record stays before a diffusion record with the
    // same id, and disabled records without an id (-1) come to the front.
    std::stable_sort(config->modelConfigs, config->modelConfigs + config->modelConfigNum,
                     [](const ModelConfig* a, const ModelConfig* b) { return a->nid < b->nid; });
    logModelConfigs(config);
    return 0;
}

// ---------------------------------------------------------------- fusion tables

// Rows by age group, one attribute of N numbers per gender.
template <int N>
int parseAgeGenderTable(const XmlReader& xml, XmlNode node, float (&table)[AGE_GROUP_NUM][GENDER_NUM][N]) {
    // A missing table is an error, but a missing age row or gender attribute is not: those entries
    // keep their values, zero in a newly cleared effect record. N comes from the type of the
    // table, so each row receives at most as many numbers as it can hold.
    if (!node) return 3;
    for (int a = 0; a < AGE_GROUP_NUM; ++a) {
        XmlNode row = xml.getNode(node, kAgeElementNames[a]);
        if (!row) continue;
        for (int g = 0; g < GENDER_NUM; ++g) {
            if (xml.hasAttribute(row, kGenderNames[g])) {
                parseFloatArray(attrText(xml, row, kGenderNames[g]).c_str(), table[a][g], N);
            }
        }
    }
    return 0;
}

// The table type fixes four numbers per gender. The result is 3 only when the element is missing;
// numbers out of range are stored as 0 and not reported here.
int parseFusionRatio(const XmlReader& xml, XmlNode node, FusionRatioTable& table) {
    return parseAgeGenderTable(xml, node, table);
}

// The seven-number form. Despite the HD in its name it also reads the skin, detail, sharpen and
// body weights, through readWeightElement.
int parseHDFusionRatio(const XmlReader& xml, XmlNode node, FusionWeightTable& table) {
    return parseAgeGenderTable(xml, node, table);
}

// Gains are integers by channel and gender, with no split by age. A missing channel or gender
// keeps its values; only a missing FaceGain element gives 3.
int parseFaceGain(const XmlReader& xml, XmlNode node, int32_t (&gains)[3][GENDER_NUM][4]) {
    if (!node) return 3;
    const char* const channels[3] = {"rGain", "gGain", "bGain"};
    for (int c = 0; c < 3; ++c) {
        XmlNode ch = xml.getNode(node, channels[c]);
        if (!ch) continue;
        for (int g = 0; g < GENDER_NUM; ++g) {
            if (xml.hasAttribute(ch, kGenderNames[g])) {
                parseIntArray(attrText(xml, ch, kGenderNames[g]).c_str(), gains[c][g], 4);
            }
        }
    }
    return 0;
}

// "use" attribute and table of an optional weight element; false when the element is missing.
bool readWeightElement(const XmlReader& xml, XmlNode parent, const char* name, int32_t* use,
                       FusionWeightTable& table) {
    // False means only that the element is missing, and use and table are then untouched. The
    // table is filled even when use is 0, and bad numbers in it do not change the result.
    XmlNode n = xml.getNode(parent, name);
    if (!n) return false;
    *use = xml.getIntAttribute(n, "use", 0);
    parseHDFusionRatio(xml, n, table);
    return true;
}

// Older layout: children "Female" and "Male" with a use flag and seven numbers each, applied to
// the rows Unknown and Child.
int readGenderWeights(const XmlReader& xml, XmlNode node, int32_t* use, FusionWeightTable& table) {
    // Both children are read and their texts tested before anything is written, so a failure
    // leaves the use flag and the table as they were.
    const char* const children[GENDER_NUM] = {"Female", "Male"};
    int32_t uses[GENDER_NUM];
    std::string texts[GENDER_NUM];
    for (int g = 0; g < GENDER_NUM; ++g) {
        XmlNode child = xml.getNode(node, children[g]);
        uses[g] = xml.getIntAttribute(child, "use", 0);
        texts[g] = xml.getText(child, "");
        if (texts[g].empty()) return 3;
    }
    *use = (uses[0] != 0 || uses[1] != 0) ? 1 : 0;
    for (int g = 0; g < GENDER_NUM; ++g) {
        // One flag covers both genders in the result, so a gender that is switched off gets a row
        // of ones. With Female on and Male off, use becomes 1, the female row comes from the file
        // and the male row is seven times 1.
        float row[7];
        std::fill(row, row + 7, 1.0f);
        if (uses[g] != 0) {
            // Starting from the current row lets a text with fewer than seven numbers keep the old
            // values at the end of the row.
            std::copy(table[0][g], table[0][g] + 7, row);
            parseFloatArray(texts[g].c_str(), row, 7);
        }
        std::copy(row, row + 7, table[0][g]);
        std::copy(row, row + 7, table[1][g]);
    }
    return 0;
}

void logRatioTable(const char* title, const FusionRatioTable& t) {
    BLOGV("    %s:", title);
    for (int a = 0; a < AGE_GROUP_NUM; ++a) {
        BLOGV("      %-15s: female %4.2f %4.2f %4.2f %4.2f male %4.2f %4.2f %4.2f %4.2f", kAgeLogNames[a], t[a][0][0],
              t[a][0][1], t[a][0][2], t[a][0][3], t[a][1][0], t[a][1][1], t[a][1][2], t[a][1][3]);
    }
}

void logWeightRow(const FusionWeightTable& t, int a) {
    const float* f = t[a][0];
    const float* m = t[a][1];
    BLOGV("      %-15s: female %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f male %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f",
          kAgeLogNames[a], f[0], f[1], f[2], f[3], f[4], f[5], f[6], m[0], m[1], m[2], m[3], m[4], m[5], m[6]);
}

// The gender-only tables are printed for the rows that are read: Unknown and Child.
void logWeightTable(const char* title, int32_t use, const FusionWeightTable& t) {
    BLOGV("    %s use %d:", title, use);
    logWeightRow(t, 0);
    logWeightRow(t, 1);
}

// ---------------------------------------------------------------- face configuration sections

void readIQARunCond(const XmlReader& xml, XmlNode node, FaceConfig* fc) {
    // Reads at most MAX_IQA_SEG_NUM score elements, ignores further ones, and then puts them in
    // ascending order so that the file may list them in any order.
    fc->iqaUse = xml.getIntAttribute(node, "use", 0);
    fc->segNum = 0;
    for (XmlNode s = xml.getNode(node, "score"); s && fc->segNum < MAX_IQA_SEG_NUM;
         s = xml.getNextSiblingNode(s, "score")) {
        IQASegment& seg = fc->segments[fc->segNum++];
        seg.lessThan = boundFloat(xml.getFloatAttribute(s, "lessThan", 0.0f), 0.0f, "lessThan");
        // Limited to 0 to 1: 1.4 becomes 1 and -0.2 becomes 0. The negated comparison also catches
        // NaN, which fails every comparison, and turns it into 0.
        seg.ratio = xml.getFloatAttribute(s, "ratio", 1.0f);
        if (!(seg.ratio >= 0.0f)) {
            seg.ratio = 0.0f;
        } else if (seg.ratio > 1.0f) {
            seg.ratio = 1.0f;
        }
        // The default of -1 lies outside the accepted range on purpose of the test below: a
        // missing ratioSkin takes ratio. So does one out of range, which is not clamped: 1.2
        // beside a ratio of 0.6 gives 0.6. This has to follow the limiting of ratio.
        seg.ratioSkin = xml.getFloatAttribute(s, "ratioSkin", -1.0f);
        if (!(seg.ratioSkin >= 0.0f && seg.ratioSkin <= 1.0f)) seg.ratioSkin = seg.ratio;
    }
    // Insertion sort: stable, and safe whatever the values compare as.
    for (int i = 1; i < fc->segNum; ++i) {
        // Moves larger entries up one slot until the place for cur is found. Limits 0.8, 0.3, 0.5
        // become 0.3, 0.8, 0.5 after the first pass and 0.3, 0.5, 0.8 after the second. The strict
        // comparison keeps equal limits in file order.
        IQASegment cur = fc->segments[i];
        int j = i - 1;
        while (j >= 0 && cur.lessThan < fc->segments[j].lessThan) {
            fc->segments[j + 1] = fc->segments[j];
            --j;
        }
        fc->segments[j + 1] = cur;
    }
}

// Needs the algorithm mode and the file version already in config, since they decide which
// sections are required and which layout the weights have. The caller passes a cleared record, so
// optional parts that are missing stay zero. The status is 3 or 18 on failure, with the fields
// read so far left in place.
int parseFaceConfig(const XmlReader& xml, XmlNode node, FaceConfig* fc, const BiltaConfig* config) {
    if (!node) return 3;
    const int mode = config->baseConfig.algoMode;

    XmlNode run = xml.getNode(node, "RunCond");
    if (!run) {
        BLOGE("no RunCond config section!");
        return 18;
    }
    fc->runUse = xml.getIntAttribute(run, "use", 0);
    fc->MinLaplacian = boundFloat(xml.getFloatSubData(run, "MinLaplacian", 0.0f), 0.0f, "MinLaplacian");

    // Without this element iqaUse and segNum stay zero from the cleared record.
    if (XmlNode iqa = xml.getNode(node, "IQARunCond")) readIQARunCond(xml, iqa, fc);
    if (XmlNode rix = xml.getNode(node, "RIXRunCond")) fc->rixUse = xml.getIntAttribute(rix, "use", 0);

    fc->HairNetFusionRatio = xml.getFloatSubData(node, "HairNetFusionRatio", 1.0f);
    // Anything outside 0 to 1, NaN included, becomes 1 and not the nearest limit: -0.1 gives 1.
    if (!(fc->HairNetFusionRatio >= 0.0f && fc->HairNetFusionRatio <= 1.0f)) fc->HairNetFusionRatio = 1.0f;

    if (isSkinMode(mode)) {
        // Required in the skin modes, where its absence ends the load of the effect list with 18.
        // The rows by age inside it are optional and stay zero when missing.
        XmlNode mole = xml.getNode(node, "MoleFusionRatio");
        if (!mole) {
            BLOGE("no MoleFusionRatio config section!");
            return 18;
        }
        fc->moleScore = boundFloat(xml.getFloatAttribute(mole, "score", 0.2f), 0.2f, "score");
        fc->moleIou = boundFloat(xml.getFloatAttribute(mole, "iou", 0.7f), 0.7f, "iou");
        for (int a = 0; a < AGE_GROUP_NUM; ++a) {
            XmlNode row = xml.getNode(mole, kAgeElementNames[a]);
            if (row && xml.hasAttribute(row, "ratio")) {
                // Two numbers for each age group, with no split by gender.
                parseFloatArray(attrText(xml, row, "ratio").c_str(), fc->moleRatios[a], 2);
            }
        }

        struct RegionTable {
            const char* name;
            FusionRatioTable* table;
        };
        // Read order; the sum check below runs in its own order.
        const RegionTable tables[] = {
            {"FaceFusionRatio.FiveSenseRegion", &fc->fiveSenseRatios},
            {"FaceFusionRatio.FaceSkinRegion", &fc->faceSkinRatios},
            {"FaceFusionRatio.BodyWithoutFaceRegion", &fc->bodyWithoutFaceRatios},
            {"FaceFusionRatio.SilkwormRegion", &fc->silkwormRatios},
            {"FaceFusionRatio.FaceHairRegion", &fc->faceHairRatios},
            {"StruFusionRatio", &fc->struRatios},
        };
        // All six tables are read before the result is looked at. parseFusionRatio fails only for
        // a missing element, so a single missing table is enough for status 3.
        int ret = 0;
        for (const RegionTable& t : tables) {
            int r = parseFusionRatio(xml, xml.getNode(node, t.name), *t.table);
            if (r != 0) ret = r;
        }
        if (ret != 0) {
            BLOGE("parseFusionRatio failed! ret %d", ret);
            return ret;
        }
        // StruFusionRatio is read above but not held to the sum rule, so it is not in this list.
        const RegionTable checked[] = {
            {"FaceFusionRatio.FiveSenseRegion", &fc->fiveSenseRatios},
            {"FaceFusionRatio.FaceSkinRegion", &fc->faceSkinRatios},
            {"FaceFusionRatio.BodyWithoutFaceRegion", &fc->bodyWithoutFaceRatios},
            {"FaceFusionRatio.SilkwormRegion", &fc->silkwormRatios},
            {"FaceFusionRatio.FaceHairRegion", &fc->faceHairRatios},
        };
        // The loop goes on after a failure so that each table at fault is logged. A row missing
        // from the file is still all zeros here and sums to 0, so these five tables need all seven
        // age rows with both genders.
        for (const RegionTable& t : checked) {
            if (checkAgeRatioSums(t.name, *t.table) != 0) ret = 3;
        }
        if (ret != 0) return ret;
    }

    if (XmlNode hd = xml.getNode(node, "HDFusionRatio")) {
        parseHDFusionRatio(xml, hd, fc->hdWeights);
    } else {
        // Without the element the first six weights are 1 and the last, the background in the
        // order of RegionWeightIndex, is 0. The default is set in all modes, but the warning is
        // logged only in the HD modes.
        for (int a = 0; a < AGE_GROUP_NUM; ++a) {
            for (int g = 0; g < GENDER_NUM; ++g) {
                std::fill(fc->hdWeights[a][g], fc->hdWeights[a][g] + 6, 1.0f);
                fc->hdWeights[a][g][6] = 0.0f;
            }
        }
        if (isHDMode(mode)) BLOGW("no HDFusionRatio config section!, use the default");
    }

    const int32_t* v = config->version;
    if (v[0] == 0 && v[1] == 5 && v[2] == 3) {
        if (XmlNode skin = xml.getNode(node, "SkinFusionRatio")) {
            // The element may be missing, but once it is there both genders must carry text;
            // otherwise the face configuration fails with 3.
            if (readGenderWeights(xml, skin, &fc->skinWeightsUse, fc->skinWeights) != 0) {
                BLOGE("parse skinFusionRationNode failed! ret %d", 3);
                return 3;
            }
        }
        if (XmlNode detail = xml.getNode(node, "DetailFusionRatio")) {
            if (readGenderWeights(xml, detail, &fc->detailWeightsUse, fc->detailWeights) != 0) {
                BLOGE("parse detailFusionRationNode failed! ret %d", 3);
                return 3;
            }
        }
    } else {
        // The result is ignored here and for the two detail elements, which makes them optional.
        // HDSkinFusionRatio is the one required in this layout.
        readWeightElement(xml, node, "SkinFusionRatio", &fc->skinWeightsUse, fc->skinWeights);
        if (!readWeightElement(xml, node, "HDSkinFusionRatio", &fc->hdSkinWeightsUse, fc->hdSkinWeights)) {
            BLOGE("HDSkinFusionRatio node not found!");
            return 3;
        }
        readWeightElement(xml, node, "DetailFusionRatio", &fc->detailWeightsUse, fc->detailWeights);
        readWeightElement(xml, node, "SRDetailFusionRatio", &fc->srDetailWeightsUse, fc->srDetailWeights);
    }

    // Optional in both layouts; a missing element counts as switched off.
    if (!readWeightElement(xml, node, "SRFusionRatio", &fc->srWeightsUse, fc->srWeights)) fc->srWeightsUse = 0;

    // The element itself is required in every mode, though both of its possible children are
    // optional. If Sharpen is there it is used and SharpenWeights is not looked at.
    XmlNode extra = xml.getNode(node, "ExtraFusionRatio");
    if (!extra) return 3;
    if (XmlNode sharpen = xml.getNode(extra, "Sharpen")) {
        fc->sharpenWeightsUse = xml.getIntAttribute(sharpen, "use", 0);
        std::string text = xml.getText(sharpen, "");
        if (text.empty()) {
            BLOGE("parse sharpenFusionRationNode failed! ret %d", 3);
            return 3;
        }
        float row[7];
        // The older Sharpen element gives one row of seven numbers, which is copied to both
        // genders of the groups Unknown and Child. Starting from the current row keeps old values
        // for numbers that are not given; the other age groups are not touched.
        std::copy(fc->sharpenWeights[0][0], fc->sharpenWeights[0][0] + 7, row);
        parseFloatArray(text.c_str(), row, 7);
        for (int a = 0; a < 2; ++a) {
            for (int g = 0; g < GENDER_NUM; ++g) std::copy(row, row + 7, fc->sharpenWeights[a][g]);
        }
    } else {
        readWeightElement(xml, extra, "SharpenWeights", &fc->sharpenWeightsUse, fc->sharpenWeights);
    }

    // Required in the skin modes and checked last, so by now the other sections have been
    // accepted.
    if (isSkinMode(mode)) {
        XmlNode gain = xml.getNode(node, "FaceGain");
        if (!gain) return 3;
        fc->faceGainUse = xml.getIntAttribute(gain, "use", 0);
        parseFaceGain(xml, gain, fc->faceGains);
    }
    return 0;
}

// The mode is passed in so that the tables read only in skin modes are printed only then.
void logFaceConfig(const char* name, const FaceConfig& fc, int mode) {
    BLOGV("  %s:", name);
    BLOGV("    RunCond: use %d MinLaplacian %f", fc.runUse, fc.MinLaplacian);
    BLOGV("    RIXRunCond: use %d", fc.rixUse);
    BLOGV("    IQARunCond: use %d segNum %d", fc.iqaUse, fc.segNum);
    for (int i = 0; i < fc.segNum; ++i) {
        BLOGV("      %-15d: Score less than %4.2f ratio %4.2f ratioSkin %4.2f", i, fc.segments[i].lessThan,
              fc.segments[i].ratio, fc.segments[i].ratioSkin);
    }
    BLOGV("    hairNetFusionRatio: %f", fc.HairNetFusionRatio);
    BLOGV("    HDFusionRatio:");
    // The HD weights are printed for all seven age groups, while logWeightTable prints the first
    // two.
    for (int a = 0; a < AGE_GROUP_NUM; ++a) logWeightRow(fc.hdWeights, a);
    if (isSkinMode(mode)) {
        logRatioTable("FaceFusionRatio.FiveSenseRegion", fc.fiveSenseRatios);
        logRatioTable("FaceFusionRatio.FaceSkinRegion", fc.faceSkinRatios);
        logRatioTable("FaceFusionRatio.BodyWithoutFaceRegion", fc.bodyWithoutFaceRatios);
        logRatioTable("FaceFusionRatio.SilkwormRegion", fc.silkwormRatios);
        logRatioTable("FaceFusionRatio.FaceHairRegion", fc.faceHairRatios);
        BLOGV("    moleFusionRatio: score %4.2f iou %4.2f", fc.moleScore, fc.moleIou);
        for (int a = 0; a < AGE_GROUP_NUM; ++a) {
            BLOGV("      %-15s: ratio %4.2f %4.2f", kAgeLogNames[a], fc.moleRatios[a][0], fc.moleRatios[a][1]);
        }
        logRatioTable("StruFusionRatio", fc.struRatios);
    }
    logWeightTable("SkinFusionRatio", fc.skinWeightsUse, fc.skinWeights);
    logWeightTable("HDSkinFusionRatio", fc.hdSkinWeightsUse, fc.hdSkinWeights);
    logWeightTable("DetailFusionRatio", fc.detailWeightsUse, fc.detailWeights);
    logWeightTable("SRDetailFusionRatio", fc.srDetailWeightsUse, fc.srDetailWeights);
    logWeightTable("SRFusionRatio", fc.srWeightsUse, fc.srWeights);
    logWeightTable("SharpenWeights", fc.sharpenWeightsUse, fc.sharpenWeights);
    if (isSkinMode(mode)) {
        BLOGV("    FaceGain: use %d", fc.faceGainUse);
        const char* const channels[3] = {"rGain", "gGain", "bGain"};
        for (int c = 0; c < 3; ++c) {
            const int32_t* f = fc.faceGains[c][0];
            const int32_t* m = fc.faceGains[c][1];
            BLOGV("      %s: female %d %d %d %d male %d %d %d %d", channels[c], f[0], f[1], f[2], f[3], m[0], m[1],
                  m[2], m[3]);
        }
    }
}

// ---------------------------------------------------------------- face effect configurations

void parseFaceCond(const XmlReader& xml, XmlNode node, FaceCond* c, int algoMode) {
    // Set to 0 before any check, so each early return below leaves a condition without additional
    // ones. This function reports nothing to its caller: a refused condition is logged, keeps the
    // values read, and the policy that holds it is still accepted.
    c->addCondNum = 0;
    c->minSize = xml.getIntAttribute(node, "minSize", 0);
    c->minWid = xml.getIntAttribute(node, "minWid", 0);
    c->minHei = xml.getIntAttribute(node, "minHei", 0);
    c->minScore = boundFloat(xml.getFloatAttribute(node, "minScore", 0.0f), 0.0f, "minScore");
    c->faceNetId = xml.getIntAttribute(node, "faceNetId", -1);
    c->moleNetId = xml.getIntAttribute(node, "moleNetId", -1);
    c->sutNetId = xml.getIntAttribute(node, "sutNetId", -1);
    c->hairNetId = xml.getIntAttribute(node, "hairNetId", -1);
    c->faceHDNetId = xml.getIntAttribute(node, "faceHDNetId", -1);
    c->SRNetId = xml.getIntAttribute(node, "SRNetId", -1);

    // The sizes must be at least 1 and their default is 0, so each has to be given. The score must
    // lie in 0 to 1; its default of 0 passes.
    if (c->minSize < 1 || c->minWid < 1 || c->minHei < 1 || !(c->minScore >= 0.0f && c->minScore <= 1.0f)) {
        BLOGE("invalid FaceTypeConfig! minFace minSize %d minWid %d minHei %d minScore %f", c->minSize, c->minWid,
              c->minHei, c->minScore);
        return;
    }
    // The ids needed depend on the mode: the HD modes need the HD net, the skin modes need the
    // face, mole and structure nets together. In other modes no id is required at this point.
    if (isHDMode(algoMode) && c->faceHDNetId == INVALID_NID) {
        BLOGE("invalid FaceTypeConfig! HD mode requires faceHDNetId %d", c->faceHDNetId);
        return;
    }
    if (isSkinMode(algoMode) &&
        (c->faceNetId == INVALID_NID || c->moleNetId == INVALID_NID || c->sutNetId == INVALID_NID)) {
        BLOGE("invalid FaceTypeConfig! faceNetId %d moleNetId %d sutNetId %d", c->faceNetId, c->moleNetId,
              c->sutNetId);
        return;
    }
    for (XmlNode a = xml.getNode(node, "AddCond"); a && c->addCondNum < MAX_ADD_COND_NUM;
         a = xml.getNextSiblingNode(a, "AddCond")) {
        // The record is read into the next free slot and counted only if it passes. A refused one
        // is overwritten by the next: if the second of three lacks its ids, the count is 2 and the
        // slots hold the first and the third. Entries at or past addCondNum must not be read.
        AddCond& ac = c->addConds[c->addCondNum];
        // Without limits in the file the score range is 0 to 2. The sizes and net ids default to
        // -1, which marks what the file did not give.
        ac.minIQAScore = boundFloat(xml.getFloatAttribute(a, "minIQAScore", 0.0f), 0.0f, "minIQAScore");
        ac.maxIQAScore = boundFloat(xml.getFloatAttribute(a, "maxIQAScore", 2.0f), 2.0f, "maxIQAScore");
        ac.minSize = xml.getIntAttribute(a, "minSize", -1);
        ac.minWid = xml.getIntAttribute(a, "minWid", -1);
        ac.minHei = xml.getIntAttribute(a, "minHei", -1);
        ac.faceHDNetId = xml.getIntAttribute(a, "faceHDNetId", -1);
        ac.faceNetId = xml.getIntAttribute(a, "faceNetId", -1);
        ac.moleNetId = xml.getIntAttribute(a, "moleNetId", -1);
        ac.sutNetId = xml.getIntAttribute(a, "sutNetId", -1);
        // Same rule as for the main condition, but a failure skips only this entry with a warning.
        // In a mode that is neither HD nor skin, such as -1, one of the face net and the HD net is
        // enough.
        if (isHDMode(algoMode)) {
            if (ac.faceHDNetId == INVALID_NID) {
                BLOGW("invalid FaceTypeConfig additional conditions! HD mode requires faceHDNetId %d",
                      ac.faceHDNetId);
                continue;
            }
        } else if (isSkinMode(algoMode)) {
            if (ac.faceNetId == INVALID_NID || ac.moleNetId == INVALID_NID || ac.sutNetId == INVALID_NID) {
                BLOGW("invalid FaceTypeConfig additional conditions! faceNetId %d moleNetId %d sutNetId %d",
                      ac.faceNetId, ac.moleNetId, ac.sutNetId);
                continue;
            }
        } else if (ac.faceNetId == INVALID_NID && ac.faceHDNetId == INVALID_NID) {
            continue;
        }
        c->addCondNum++;
    }
}

int parseFacePolicy(const XmlReader& xml, XmlNode node, FaceTypeConfig* policy, int algoMode) {
    // All four elements are looked up before anything is written, so a policy refused for a
    // missing one is left unchanged.
    XmlNode conds[FACE_CLASS_NUM];
    for (int c = 0; c < FACE_CLASS_NUM; ++c) conds[c] = xml.getNode(node, kFaceCondNames[c]);
    if (!conds[0] || !conds[1] || !conds[2] || !conds[3]) {
        BLOGE("invalid FaceTypeConfig! minFaceNode %p midFaceNode %p maxFaceNode %p supFaceNode %p", conds[0],
              conds[1], conds[2], conds[3]);
        return 3;
    }
    // The default of 0 is refused, so the attribute has to be given.
    policy->maxSupportSize = xml.getIntAttribute(node, "maxSupportSize", 0);
    if (policy->maxSupportSize <= 0) {
        BLOGE("invalid FaceTypeConfig! maxSupportSize %d", policy->maxSupportSize);
        return 3;
    }
    policy->ageType = xml.getIntAttribute(node, "ageType", 0);
    // An age outside 0 to 6 becomes 0, the Unknown group: 9 gives 0. After this the value can
    // index the tables that have one row per age group.
    if (policy->ageType < 0 || policy->ageType >= AGE_GROUP_NUM) policy->ageType = 0;
    for (int c = 0; c < FACE_CLASS_NUM; ++c) parseFaceCond(xml, conds[c], &policy->faceConds[c], algoMode);
    return 0;
}

// Prints the policies up to faceTypePolicyNum and then all four face configurations. Called before
// the record is counted, so index is the slot it is about to take.
void logEffectConfig(int index, const EffectConfig& e, int mode) {
    BLOGD("effectConfigs[%d] valid %d minUIZoom %f maxUIZoom %f lumType %d minLum %d maxLum %d", index, e.valid,
          e.minUIZoomRatio, e.maxUIZoomRatio, e.lumType, e.minLum, e.maxLum);
    BLOGV("DepthConfig use %d reduceStart %d reduceEnd %d", e.depthConfig.use, e.depthConfig.reduceStart,
          e.depthConfig.reduceEnd);
    for (int p = 0; p < e.faceTypePolicyNum; ++p) {
        const FaceTypeConfig& policy = e.faceTypeConfigs[p];
        BLOGV("  faceTypePolicy %d maxSupportSize %d, ageType=%s", p, policy.maxSupportSize,
              ageGroupLogName(policy.ageType));
        for (int c = 0; c < FACE_CLASS_NUM; ++c) {
            const FaceCond& fc = policy.faceConds[c];
            const char* k = kFaceClassPrefix[c];
            BLOGV("    %sFace %sSize %d %sWid %d %sHei %d %sScore %f faceNetId %d moleNetId %d sutNetId %d "
                  "hairNetId %d faceHDNetId %d",
                  k, k, fc.minSize, k, fc.minWid, k, fc.minHei, k, fc.minScore, fc.faceNetId, fc.moleNetId,
                  fc.sutNetId, fc.hairNetId, fc.faceHDNetId);
            for (int i = 0; i < fc.addCondNum; ++i) {
                const AddCond& a = fc.addConds[i];
                BLOGV("        addCond %d minIQAScore %.3f maxIQAScore %.3f minSize %d minWid %d minHei %d "
                      "faceHDNetId %d faceNetId  %d moleNetId %d sutNetId %d",
                      i, a.minIQAScore, a.maxIQAScore, a.minSize, a.minWid, a.minHei, a.faceHDNetId, a.faceNetId,
                      a.moleNetId, a.sutNetId);
            }
        }
    }
    for (int c = 0; c < FACE_CLASS_NUM; ++c) logFaceConfig(kFaceConfigNames[c], e.faceConfigs[c], mode);
}

// Each record is built in its slot and counted only when all its parts were accepted. A failure
// ends the list, but records counted before it stay usable; parseConfig turns the status into a
// warning. Elements past MAX_EFFECT_CONFIG_NUM are ignored.
int parseEffectConfigList(const XmlReader& xml, XmlNode root, BiltaConfig* config) {
    XmlNode list = xml.getNode(root, "EffectConfigList");
    if (!list) return 3;
    const int lumType = xml.getIntAttribute(list, "lumType", 0);
    const int mode = config->baseConfig.algoMode;
    for (XmlNode n = xml.getNode(list, "EffectConfig"); n && config->effectConfigNum < MAX_EFFECT_CONFIG_NUM;
         n = xml.getNextSiblingNode(n, "EffectConfig")) {
        EffectConfig& e = config->effectConfigs[config->effectConfigNum];
        // The readers below leave missing rows and sections untouched, so the slot has to start as
        // zeros for those to have a defined value.
        e = EffectConfig{};
        // Set before the parts are read, so effectConfigNum and not this flag tells which records
        // were completed.
        e.valid = 1;
        e.minUIZoomRatio = boundFloat(xml.getFloatAttribute(n, "minUIZoomRatio", 0.0f), 0.0f, "minUIZoomRatio");
        e.maxUIZoomRatio = boundFloat(xml.getFloatAttribute(n, "maxUIZoomRatio", 0.0f), 0.0f, "maxUIZoomRatio");
        // The luminance type belongs to the list element and is copied into each record.
        e.lumType = lumType;
        e.minLum = xml.getIntAttribute(n, "minLum", 0);
        e.maxLum = xml.getIntAttribute(n, "maxLum", 0);
        if (XmlNode depth = xml.getNode(n, "DepthConfig")) {
            e.depthConfig.use = xml.getIntAttribute(depth, "use", 0);
            e.depthConfig.reduceStart = xml.getIntAttribute(depth, "reduceStart", 0);
            e.depthConfig.reduceEnd = xml.getIntAttribute(depth, "reduceEnd", 0);
        }
        // At least one policy is required. Those after the second are ignored, and a policy that
        // fails rejects the whole record.
        XmlNode ft = xml.getNode(n, "FaceTypeConfig");
        if (!ft) {
            BLOGE("FaceTypeConfig node does not exist!");
            return 3;
        }
        e.faceTypePolicyNum = 0;
        for (; ft && e.faceTypePolicyNum < MAX_FACE_TYPE_POLICY_NUM; ft = xml.getNextSiblingNode(ft, "FaceTypeConfig")) {
            int ret = parseFacePolicy(xml, ft, &e.faceTypeConfigs[e.faceTypePolicyNum], mode);
            if (ret != 0) {
                BLOGE("parseFacePolicy failed! ret %d", ret);
                return ret;
            }
            e.faceTypePolicyNum++;
        }
        // A missing element reaches parseFaceConfig as a null node and comes back as 3, so all
        // four classes are required.
        for (int c = 0; c < FACE_CLASS_NUM; ++c) {
            int ret = parseFaceConfig(xml, xml.getNode(n, kFaceConfigNames[c]), &e.faceConfigs[c], config);
            if (ret != 0) {
                BLOGE("parseFaceConfig %s failed! ret %d", kFaceConfigNames[c], ret);
                return ret;
            }
        }
        logEffectConfig(config->effectConfigNum, e, mode);
        config->effectConfigNum++;
    }
    return 0;
}

// ---------------------------------------------------------------- body effect configurations

void parseBodyCond(const XmlReader& xml, XmlNode node, BodyCond* c) {
    // Faults are logged but not returned, and the values stay as read. The record that holds the
    // condition is still counted by parseBodyEffectConfigList.
    c->minSize = xml.getIntAttribute(node, "minSize", 0);
    c->minWid = xml.getIntAttribute(node, "minWid", 0);
    c->minHei = xml.getIntAttribute(node, "minHei", 0);
    c->bodyNetId = xml.getIntAttribute(node, "bodyNetId", -1);
    if (c->minSize >= 1 && c->minWid >= 1 && c->minHei >= 1) {
        if (c->bodyNetId == INVALID_NID) BLOGE("invalid BodyTypeConfig! bodyNetId %d", c->bodyNetId);
    } else {
        BLOGE("invalid BodyTypeConfig! minFace minSize %d minWid %d minHei %d ", c->minSize, c->minWid, c->minHei);
    }
}

void logBodyEffectConfig(int index, const BodyEffectConfig& b) {
    BLOGD("bodyEffectConfigs[%d] valid %d minUIZoom %f maxUIZoom %f lumType %d minLum %d maxLum %d", index, b.valid,
          b.minUIZoomRatio, b.maxUIZoomRatio, b.lumType, b.minLum, b.maxLum);
    const BodyTypeConfig& t = b.bodyTypeConfig;
    BLOGV("  bodyTypePolicy maxSupportSize %d", t.maxSupportSize);
    BLOGV("    minBody minSize %d minWid %d minHei %d bodyNetId %d", t.minBodyCond.minSize, t.minBodyCond.minWid,
          t.minBodyCond.minHei, t.minBodyCond.bodyNetId);
    // The labels maxSize, maxWid and maxHei show the minimum fields of the condition for the
    // larger body class.
    BLOGV("    maxBody maxSize %d maxWid %d maxHei %d bodyNetId %d", t.maxBodyCond.minSize, t.maxBodyCond.minWid,
          t.maxBodyCond.minHei, t.maxBodyCond.bodyNetId);
    BLOGV("    BodyFusionRatio use %d:", b.bodyFusionUse);
    logWeightRow(b.bodyFusionWeights, 0);
    logWeightRow(b.bodyFusionWeights, 1);
    BLOGV("    DetailFusionRatio use %d:", b.bodyDetailUse);
    logWeightRow(b.bodyDetailWeights, 0);
    logWeightRow(b.bodyDetailWeights, 1);
}

// Has no status: a faulty record is skipped and reading goes on with the next, where
// parseEffectConfigList would stop. As the count is raised only at the end of a pass, the next
// record reuses the slot of a skipped one.
void parseBodyEffectConfigList(const XmlReader& xml, XmlNode list, BiltaConfig* config) {
    config->bodyEffectUse = xml.getIntAttribute(list, "use", 0);
    const int lumType = xml.getIntAttribute(list, "lumType", 0);
    for (XmlNode n = xml.getNode(list, "BodyEffectConfig");
         n && config->bodyEffectConfigNum < MAX_EFFECT_CONFIG_NUM; n = xml.getNextSiblingNode(n, "BodyEffectConfig")) {
        BodyEffectConfig& b = config->bodyEffectConfigs[config->bodyEffectConfigNum];
        // Removes what a skipped record may have left in this slot.
        b = BodyEffectConfig{};
        b.valid = 1;
        b.minUIZoomRatio = boundFloat(xml.getFloatAttribute(n, "minUIZoomRatio", 0.0f), 0.0f, "minUIZoomRatio");
        b.maxUIZoomRatio = boundFloat(xml.getFloatAttribute(n, "maxUIZoomRatio", 0.0f), 0.0f, "maxUIZoomRatio");
        b.lumType = lumType;
        b.minLum = xml.getIntAttribute(n, "minLum", 0);
        b.maxLum = xml.getIntAttribute(n, "maxLum", 0);

        XmlNode type = xml.getNode(n, "BodyTypeConfig");
        if (!type) {
            BLOGW("BodyTypeConfig node does not exist!");
            continue;
        }
        XmlNode minBody = xml.getNode(type, "MinBodyCond");
        XmlNode maxBody = xml.getNode(type, "MaxBodyCond");
        b.bodyTypeConfig.maxSupportSize = xml.getIntAttribute(type, "maxSupportSize", 0);
        if (!minBody || !maxBody) {
            BLOGE("invalid BodyTypeConfig! minBodyNode %p maxBodyNode %p", minBody, maxBody);
            BLOGW("parseBodyPolicy failed! ret %d", 3);
            continue;
        }
        if (b.bodyTypeConfig.maxSupportSize <= 0) {
            BLOGE("invalid BodyTypeConfig! maxSupportSize %d", b.bodyTypeConfig.maxSupportSize);
            BLOGW("parseBodyPolicy failed! ret %d", 3);
            continue;
        }
        parseBodyCond(xml, minBody, &b.bodyTypeConfig.minBodyCond);
        parseBodyCond(xml, maxBody, &b.bodyTypeConfig.maxBodyCond);
        // Both weight elements are optional, with the flag staying 0 when one is missing.
        // DetailFusionRatio here is the child of the body record, apart from the element of the
        // same name in the face configurations.
        readWeightElement(xml, n, "BodyFusionRatio", &b.bodyFusionUse, b.bodyFusionWeights);
        readWeightElement(xml, n, "DetailFusionRatio", &b.bodyDetailUse, b.bodyDetailWeights);
        logBodyEffectConfig(config->bodyEffectConfigNum, b);
        config->bodyEffectConfigNum++;
    }
}

// ---------------------------------------------------------------- retouch-tool model selection

// The face entry packs two ids as face id x 1000 + structure id; only ids that decode back fit.
bool packableFaceIds(int32_t faceNetId, int32_t sutNetId) {
    // The structure id must stay below 1000 to fit the last three digits: 12 with 34 gives 12034,
    // which splits back by division and remainder, whereas 12 with 1000 would give 13000 and read
    // as 13 with 0.
    if (faceNetId < 0 || sutNetId < 0 || sutNetId > 999) return false;
    // The product is formed in 64 bits so that the test itself cannot overflow. The largest pair
    // accepted is 2147483 with 647, which is exactly INT32_MAX.
    return static_cast<int64_t>(faceNetId) * 1000 + sutNetId <= INT32_MAX;
}

// Optional section, and the result is 0 in all cases. Entries are keyed as type, colon, key; if a
// key occurs twice the later one replaces the earlier. Elements without type or key, and entries
// without their ids, are passed over.
int parseQIVModelSelect(const XmlReader& xml, XmlNode root, BiltaConfig* config) {
    XmlNode sel = xml.getNode(root, "modelSelect");
    if (!sel) {
        BLOGD("parseQIVModelSelect: no modelSelect node found, skipping");
        return 0;
    }
    for (; sel; sel = xml.getNextSiblingNode(sel, "modelSelect")) {
        if (!xml.hasAttribute(sel, "type")) continue;
        const std::string type = attrText(xml, sel, "type");
        for (XmlNode m = xml.getNode(sel, "model"); m; m = xml.getNextSiblingNode(m, "model")) {
            if (!xml.hasAttribute(m, "key")) continue;
            const std::string key = type + ":" + attrText(xml, m, "key");
            int32_t value;
            // Only this type stores a packed pair; the others store their single net id unchanged.
            // A reader of the map therefore has to look at the type in the key before it
            // interprets the value.
            if (type == "FaceNet") {
                int32_t faceNetId = xml.getIntAttribute(m, "faceNetId", -1);
                int32_t sutNetId = xml.getIntAttribute(m, "sutNetId", -1);
                if (faceNetId == INVALID_NID || sutNetId == INVALID_NID) continue;
                if (!packableFaceIds(faceNetId, sutNetId)) {
                    BLOGW("QIV modelSelect: key=%s faceNetId %d sutNetId %d cannot be packed, skipped", key.c_str(),
                          faceNetId, sutNetId);
                    continue;
                }
                // The test above has made sure that this product and sum fit into 32 bits.
                value = faceNetId * 1000 + sutNetId;
            } else {
                value = xml.getIntAttribute(m, "nid", -1);
                if (value == INVALID_NID) continue;
            }
            config->modelSelectMap[key] = value;
            BLOGD("QIV modelSelect: key=%s, value=%d", key.c_str(), value);
        }
    }
    BLOGD("parseQIVModelSelect: loaded %zu model mappings", config->modelSelectMap.size());
    return 0;
}

// ---------------------------------------------------------------- version rule

// Accepts 3.5.0.x and 0.5.3 onwards of the older line; fills version on success.
int checkVersion(const std::string& text, int32_t version[4]) {
    std::vector<std::string> parts = splitAt(text.c_str(), '.');
    int32_t v[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < parts.size() && i < 4; ++i) v[i] = truncToInt(std::atof(parts[i].c_str()));

    bool accepted = false;
    if (!parts.empty() && v[0] >= 1) {
        accepted = v[0] == 3 && v[1] == 5 && v[2] == 0;
        if (!accepted) {
            BLOGE("configure file is not matched with this sdk version!");
            BLOGE("sdk version %s", kSdkVersion);
            BLOGE("configure file version %d.%d.%d.%d", v[0], v[1], v[2], v[3]);
        }
    } else {
        // The older line is compared number by number: 0.5.3 and 0.6.0 pass, 0.5.2 does not. The
        // third number counts only when the second is exactly 5.
        accepted = !parts.empty() && v[0] == 0 && (v[1] > 5 || (v[1] == 5 && v[2] >= 3));
        if (!accepted) {
            BLOGE("configure file is not matched with this sdk version!");
            BLOGE("sdk version %s", kSdkVersion);
            BLOGE("The minimum supported configuration file version is %d.%d.%d.0", 0, 5, 3);
        }
    }
    // Returns before the copy, so a refused file leaves version as it was. parseFaceConfig later
    // chooses the layout of the weights from the copied numbers.
    if (!accepted) return 18;
    std::copy(v, v + 4, version);
    BLOGD("configure file version %d.%d.%d.%d", v[0], v[1], v[2], v[3]);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- public

BiltaConfig::BiltaConfig() = default;

// After an explicit release the slots are null and this call does nothing more, because deleting a
// null pointer has no effect.
BiltaConfig::~BiltaConfig() { releaseModelConfigs(this); }

void releaseModelConfigs(BiltaConfig* config) {
    if (!config) return;
    // Walks the full array and not just modelConfigNum; unused slots are null. The loop variable
    // is a reference, so the assignment clears the slot itself and a second call frees nothing
    // twice. Slots below the count are null afterwards.
    for (ModelConfig*& m : config->modelConfigs) {
        delete m;
        m = nullptr;
    }
}

const char* ageGroupElementName(int ageGroup) {
    // An index out of range gives the name of group 0 and not a null pointer, so the result can go
    // straight into a format string.
    return ageGroup >= 0 && ageGroup < AGE_GROUP_NUM ? kAgeElementNames[ageGroup] : "Unknown";
}

const char* ageGroupLogName(int ageGroup) {
    return ageGroup >= 0 && ageGroup < AGE_GROUP_NUM ? kAgeLogNames[ageGroup] : "unknown_age";
}

void parseIntArray(const char* text, int32_t* target, int n) {
    // Null text or target is ignored without a sign to the caller. The numbers are not limited
    // here, so callers that need a range apply it afterwards, as the mole mask reader does.
    if (!text || !target) return;
    std::vector<std::string> items = splitAt(text, ' ');
    for (int i = 0; i < n && i < static_cast<int>(items.size()); ++i) {
        target[i] = truncToInt(std::atof(items[i].c_str()));
    }
}

int parseFloatArray(const char* text, float* target, int n) {
    if (!text || !target) return 3;
    // A bad item does not stop the loop: "0.5 2000 1" stores 0.5, 0 and 1 and returns 3. Fewer
    // items than n are not an error. The callers in this source file do not use the status and go
    // on with the stored zeros.
    std::vector<std::string> items = splitAt(text, ' ');
    int ret = 0;
    for (int i = 0; i < n && i < static_cast<int>(items.size()); ++i) {
        // Kept as double until it has been tested, since converting a huge value to float first
        // could go past the float range.
        const double v = std::atof(items[i].c_str());
        // Weights and ratios: a value past the bound (or not a number) is read as 0.
        if (inBound(v, kMaxArrayValue)) {
            target[i] = static_cast<float>(v);
        } else {
            BLOGW("value '%s' out of range, 0 used", items[i].c_str());
            target[i] = 0.0f;
            ret = 3;
        }
    }
    return ret;
}

int checkAgeRatioSums(const char* name, const FusionRatioTable& table) {
    for (int a = 0; a < AGE_GROUP_NUM; ++a) {
        for (int g = 0; g < GENDER_NUM; ++g) {
            const float* r = table[a][g];
            // A row of 0.25 four times passes, 0.3 0.3 0.3 0.05 sums to 0.95 and does not. The
            // tolerance absorbs the rounding of decimal fractions in float. A row of zeros, as a
            // missing one is, fails.
            float sum = r[0] + r[1] + r[2] + r[3];
            if (std::fabs(sum - 1.0f) <= 0.001f) continue;  // also refuses NaN
            char values[128];
            std::snprintf(values, sizeof(values), " %5.2f %5.2f %5.2f %5.2f", r[0], r[1], r[2], r[3]);
            // Only the first bad row of a table is logged before the return, so a file with
            // several needs another load to show the next.
            BLOGE("%s error: %-15s: %s %s", name, kAgeElementNames[a], kGenderNames[g], values);
            return 3;
        }
    }
    return 0;
}

// Works in a fixed order because later parts use earlier ones: the version selects the weight
// layout, the base configuration gives the mode, and the base model records must exist before the
// diffusion records. Faults in the version, the base configuration or the models end the load;
// those in the body and effect lists do not.
int parseConfig(const char* path, BiltaConfig* config) {
    kel::ScopeTrace trace("parseConfig");
    BLOGD("configPath %s", path ? path : "(null)");
    if (!path || !config) return 3;

    // Only the selection map is emptied here. The list readers append from the current counts, so
    // a full load expects a newly constructed config.
    config->modelSelectMap.clear();
    // Directory of the configuration file, under which the relative model and library paths are
    // placed.
    const std::string configDir = kel::FileOps::dirname(path);

    XmlReader xml;
    XmlNode root = xml.load(path);
    if (!root) {
        BLOGE("xmlReader.load(%s) failed!", path);
        return 18;
    }
    if (!xml.hasAttribute(root, "version")) {
        BLOGE("stringAttribute(version) failed!");
        BLOGE("seems config file <%s> is invalid! ret %d", path, 18);
        return 18;
    }
    // Any version problem is reported as 18. It must come before the effect list, because
    // parseFaceConfig reads config->version.
    if (checkVersion(attrText(xml, root, "version"), config->version) != 0) {
        BLOGE("seems config file <%s> is invalid! ret %d", path, 18);
        return 18;
    }

    // Has to precede the effect list, whose required sections and net ids depend on algoMode.
    int ret = parseBaseConfig(xml, xml.getNode(root, "BaseConfig"), configDir, &config->baseConfig);
    if (ret != 0) {
        BLOGE("parseBaseConfig failed! ret %d", ret);
        return ret;
    }
    // A failure is fatal here. Records already stored remain owned by config and are freed with
    // it.
    ret = parseModelConfigList(xml, xml.getNode(root, "ModelConfigList"), configDir, config);
    if (ret != 0) {
        BLOGE("parseModelConfigList failed! ret %d", ret);
        return ret;
    }
    // Optional, and its faults are only logged.
    if (XmlNode body = xml.getNode(root, "BodyEffectConfigList")) parseBodyEffectConfigList(xml, body, config);

    ret = parseEffectConfigList(xml, root, config);
    // A failing effect list is only a warning and the function still returns 0. The caller may
    // then hold fewer effect records than the file lists, or none, and has to go by
    // effectConfigNum.
    if (ret != 0) BLOGW("parseEffectConfigList failed! ret %d", ret);

    parseQIVModelSelect(xml, root, config);

    // Starting values that hold until set-param writes its own. They are set only at the end of a
    // load that succeeded, so an earlier return leaves extraParam as it was; fields not named here
    // are not touched.
    BiltaExtraParam& extra = config->extraParam;
    extra.faceNum = 0;
    extra.sliderVal = 30;
    extra.moleSwitch = 1;
    extra.uiHDRatio = 1.0f;
    extra.uiSPRatio = 1.0f;
    return 0;
}
