// The retouch-tool frame: the caller's per-face records instead of admission and configured
// ratios, the rules that drop faces whose networks cannot run, then the skin graph.
#include <algorithm>
#include <cstdio>
#include <string>

#include "algo/bilta_algo.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/kel_image_ops.h"
#include "runtime/thread_pool.h"
#include "runtime/time_cost.h"

namespace {

// Runs a frame whose networks and blend ratios come from per-face records. processQIVTool prepares
// the frame and masks, pairs records with faces by position, and hands the surviving faces to
// processSkin, largest first. For each pair, applyQIVParams turns type numbers into network ids
// through the configured model map and percentages into floats; checkQIVFace then tests those ids
// against the loaded models and clears or rejects what cannot run. Unusable faces are marked first
// and erased after pairing, since an earlier erase or sort would shift the indices.
const char* const kHDNetNames[] = {"BigKids",  "MidRear", "BigRear",  "MinNight", "MidNight",
                                   "MinTele", "MidTele", "MinStage", "MidStage"};
// The position is the type number of the record: face net type 2 looks up "FaceNet:Max".
// Reordering the names would silently select other models.
const char* const kFaceNetNames[] = {"Min", "Mid", "Max", "Sup"};
const char* const kMoleNetNames[] = {"Big", "Small"};
const char* const kBodyNetNames[] = {"Big"};

// The record's ints are percent: each becomes a 32-bit float divided by 100.
float percent(int32_t value) { return static_cast<float>(static_cast<float>(value) / 100.0); }

void percents(float* out, const int32_t* in, int n) {
    for (int i = 0; i < n; ++i) out[i] = percent(in[i]);
}

// Seven weights with their use flag, decided on the integers.
void regionWeights(RegionWeights& out, const int32_t in[REGION_WEIGHT_NUM]) {
    percents(out.weights, in, REGION_WEIGHT_NUM);
    // One nonzero entry switches the set on: {0, 0, 0, 50, 0, 0, 0} gives use 1 and a fourth
    // weight of 0.5.
    out.use = std::any_of(in, in + REGION_WEIGHT_NUM, [](int32_t v) { return v != 0; }) ? 1 : 0;
}

// The soften slider over one record of four region ratios.
void softenCurve(float r[4], int32_t v) {
    // Three ranges that meet at 15 and 30. The lowest ignores the record's ratios, the middle one
    // fades them in, and the highest moves the weight towards the fourth ratio. v must already lie
    // in 0..100.
    if (v <= 15) {
        // Runs from {1, 0, 0, 0} at 0 to {0.5, 0.5, 0, 0} at 15. At v 6, u is 0.4 and the first
        // two become 0.8 and 0.2.
        const float u = static_cast<float>(v) / 15.f;
        r[0] = ((1.f - u) + 1.f) * 0.5f;
        r[1] = (1.f - (1.f - u)) * 0.5f;
        r[2] = 0.f;
        r[3] = 0.f;
    } else if (v <= 30) {
        // w falls from about 0.93 at 16 to 0 at 30, where the record's own ratios remain
        // unchanged. At v 24, w is 0.4 and a first ratio of 0.7 becomes 0.7 - 0.4 * 0.2 = 0.62.
        const float w = 2.f - static_cast<float>(v) / 15.f;
        r[0] += w * (0.5f - r[0]);
        r[1] += w * (0.5f - r[1]);
        r[2] -= w * r[2];
        r[3] -= w * r[3];
    } else {
        // t grows from just above 0 to 1. At v 65 it is 0.5: the first three ratios are halved and
        // a fourth of 0.2 rises to 0.6. At 100 the result is {0, 0, 0, 1}.
        const float t = static_cast<float>(v - 30) / 70.f;
        r[0] -= t * r[0];
        r[1] -= t * r[1];
        r[2] -= t * r[2];
        r[3] += t * (1.f - r[3]);
    }
}

// Moves up to e of the second ratio's headroom from the first ratio to the second.
void deblemishShift(float r[4], float e) {
    // The cap at r[0] keeps the first ratio from going negative, and the sum of the two does not
    // change. {0.5, 0.5} with e 0.4 moves 0.2 and gives {0.3, 0.7}; with a first ratio of 0.1 just
    // 0.1 moves.
    const float m = std::min(r[0], e * (1.f - r[1]));
    r[0] -= m;
    r[1] += m;
}

// Coordinates are widened before the subtraction, so neither the sides nor their product overflow
// 32 bits.
int64_t boxArea(const int32_t box[4]) {
    return (static_cast<int64_t>(box[2]) - box[0]) * (static_cast<int64_t>(box[3]) - box[1]);
}

// A type's key in the model map, looked up; -1 for type -1 and for keys the map lacks. pick turns
// the map value into the id (the "FaceNet" values pack two ids).
int32_t convertQIVType(const std::map<std::string, int32_t>& map, const char* converter, const char* prefix,
                       const char* const* names, int count, int type, const char* idName, int32_t (*pick)(int32_t)) {
    if (type == INVALID_NID) return INVALID_NID;
    // A type outside the table builds a key ending in "Unknown"; unless the map has such an entry,
    // the lookup below yields INVALID_NID.
    const std::string key = std::string(prefix) + (type >= 0 && type < count ? names[type] : "Unknown");
    const auto it = map.find(key);
    if (it == map.end()) {
        BLOGW("%s: key %s not found, returning INVALID_NID", converter, key.c_str());
        return INVALID_NID;
    }
    const int32_t id = pick(it->second);
    BLOGD("%s: %s -> %s=%d", converter, key.c_str(), idName, id);
    return id;
}

int32_t wholeValue(int32_t v) { return v; }
// The face net sits in the thousands and the other id in the last three digits: 21022 splits into
// 21 and 22. The second id therefore has to stay below 1000.
int32_t faceNetOf(int32_t v) { return v / 1000; }
int32_t sutNetOf(int32_t v) { return v % 1000; }

// Takes the array by reference, so the compiler deduces its length and the range check follows a
// table that grows.
template <size_t N>
constexpr int count(const char* const (&)[N]) {
    return static_cast<int>(N);
}

}  // namespace

// Puts larger boxes first. The comparison must be strict, since std::sort requires that equal
// elements do not precede each other.
bool compareFaceArea(const FaceItem& a, const FaceItem& b) { return boxArea(a.faceBox) > boxArea(b.faceBox); }

void floatArrayToString(std::string& out, const float* values, int32_t n) {
    out = "[";
    for (int32_t i = 0; i < n; ++i) {
        char text[16];
        std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(values[i]));
        if (i > 0) out += " ";
        out += text;
    }
    out += "]";
}

void intArray4ToString(std::string& out, const int32_t values[4]) {
    out = "[";
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out += " ";
        out += std::to_string(values[i]);
    }
    out += "]";
}

int32_t BiltaAlgo::convertQIVHDNetType(int type) const {
    return convertQIVType(config->modelSelectMap, "convertQIVHDNetType", "HDNet:", kHDNetNames, count(kHDNetNames),
                          type, "nid", wholeValue);
}

// Uses the same key as convertQIVSutNetType and keeps the upper part of the packed value, so one
// type number selects both networks.
int32_t BiltaAlgo::convertQIVFaceNetType(int type) const {
    return convertQIVType(config->modelSelectMap, "convertQIVFaceNetType", "FaceNet:", kFaceNetNames,
                          count(kFaceNetNames), type, "faceNetId", faceNetOf);
}

int32_t BiltaAlgo::convertQIVSutNetType(int type) const {
    return convertQIVType(config->modelSelectMap, "convertQIVSutNetType", "FaceNet:", kFaceNetNames,
                          count(kFaceNetNames), type, "sutNetId", sutNetOf);
}

int32_t BiltaAlgo::convertQIVMoleNetType(int type) const {
    return convertQIVType(config->modelSelectMap, "convertQIVMoleNetType", "MoleNet:", kMoleNetNames,
                          count(kMoleNetNames), type, "nid", wholeValue);
}

int32_t BiltaAlgo::convertQIVBodyNetType(int type) const {
    return convertQIVType(config->modelSelectMap, "convertQIVBodyNetType", "BodyNet:", kBodyNetNames,
                          count(kBodyNetNames), type, "nid", wholeValue);
}

// Overwrites the face's ids and ratios from the record. The ids set here may still name models
// that are not loaded, so checkQIVFace has to run before the face is used.
int BiltaAlgo::applyQIVParams(FaceItem& face, const QIVFaceParam& rec) {
    const QIVFaceNetParam& fn = rec.faceNetParam;
    face.faceHDNetId = convertQIVHDNetType(rec.hdNetParam.hdNetType);
    face.faceNetId = convertQIVFaceNetType(fn.faceNetType);
    face.sutNetId = convertQIVSutNetType(fn.faceNetType);
    face.moleNetId = convertQIVMoleNetType(rec.moleNetParam.moleNetType);
    face.bodyNetId = convertQIVBodyNetType(rec.bodyNetParam.bodyNetType);

    // Hair and SR are switched off on this path, whatever the face held before.
    face.hairFound = 0;
    face.hairNetId = INVALID_NID;
    face.SRNetId = INVALID_NID;

    // An empty or inverted body box disables the body network alone; the face itself continues.
    if (face.bodyNetId != INVALID_NID && (face.bodyBox[0] >= face.bodyBox[2] || face.bodyBox[1] >= face.bodyBox[3])) {
        face.bodyNetId = INVALID_NID;
        BLOGE("Invalid bodyNetId! bodyBox %s", rectToString(face.bodyBox).c_str());
    }

    regionWeights(face.bodyFusionRatios, rec.bodyNetParam.bodyNetOutRatios);
    regionWeights(face.bodyDetailWeight, rec.bodyNetParam.bodydetailRatios);
    percents(face.hdFusionRatios, rec.hdNetParam.hdNetOutRatios, REGION_WEIGHT_NUM);
    percents(face.fiveSenseRatios, fn.fiveSenseRatios, 4);
    percents(face.faceSkinRatios, fn.faceSkinRatios, 4);
    percents(face.faceHairRatios, fn.faceHairRatios, 4);
    percents(face.bodyOtherRatios, fn.bodyOtherRatios, 4);
    percents(face.silkwormRatios, fn.silkwormRatios, 4);
    percents(face.struFusionRatios, fn.struFusionRatios, 4);

    // Soften and deblemish adjust these three sets; hair, other body and structure ratios stay as
    // the record gives them. This has to follow the percent conversion, because two of the soften
    // ranges work on the converted values.
    float* const softened[] = {face.fiveSenseRatios, face.faceSkinRatios, face.silkwormRatios};
    // Beyond 100, t would exceed 1 and push ratios below zero. Note that 0 does not mean
    // unchanged: it replaces the ratios with {1, 0, 0, 0}, while 30 leaves them as given.
    const int32_t v = std::max(0, std::min(fn.skinSoften, 100));
    for (float* r : softened) softenCurve(r, v);
    face.skinSoftenVal = v;
    // Works on the softened ratios, so the order matters. With soften 0 and deblemish 100, {1, 0,
    // 0, 0} becomes {0, 1, 0, 0}.
    if (fn.deblemish != 0) {
        const float e = static_cast<float>(std::max(0, std::min(fn.deblemish, 100))) / 100.f;
        for (float* r : softened) deblemishShift(r, e);
    }

    FaceSkinGain& gain = face.faceSkinGain;
    // Gains are copied as plain integers, not as percentages. One nonzero value among the twelve
    // sets the use flag.
    std::copy(fn.faceGainR, fn.faceGainR + 4, gain.rgains);
    std::copy(fn.faceGainG, fn.faceGainG + 4, gain.ggains);
    std::copy(fn.faceGainB, fn.faceGainB + 4, gain.bgains);
    auto nonZero = [](const int32_t* g) { return std::any_of(g, g + 4, [](int32_t x) { return x != 0; }); };
    gain.use = nonZero(gain.rgains) || nonZero(gain.ggains) || nonZero(gain.bgains) ? 1 : 0;

    face.moleRemoval = fn.moleRemoval;
    face.moleFusionRatios[0] = percent(rec.moleNetParam.score);
    // Slots are score, iou, c0 and c1; the iou value is fixed here and does not come from the
    // record.
    face.moleFusionRatios[1] = 0.25f;
    face.moleFusionRatios[2] = percent(rec.moleNetParam.c0);
    face.moleFusionRatios[3] = percent(rec.moleNetParam.c1);
    face.maxDet = 300;
    // Radius 2 needs an area strictly above the threshold; a box exactly at it gets 1. The box
    // measured here may already have been aligned to the gain map by prevProcess.
    face.blurRadius = boxArea(face.faceBox) > static_cast<int64_t>(config->baseConfig.smallFaceAreaThresh) ? 2 : 1;
    regionWeights(face.skinFusionRatios, fn.blendRatios);
    regionWeights(face.HDSkinFusionRatios, rec.hdNetParam.blendRatios);
    regionWeights(face.detailWeight, rec.fusion.detailFusionRatios);
    regionWeights(face.sharpenWeight, rec.fusion.sharpenWeights);
    face.colorFix = rec.fusion.colorFix;

    // These three are not read from the record: each face gets 1, replacing an earlier value.
    face.iqaRatio = 1.0f;
    face.iqaRatioSkin = 1.0f;
    face.distanceFactor = 1.0f;
    return BILTA_OK;
}

// Returns false if the face has to be dropped. It may also clear optional ids in the face it is
// given, so the order counts: unknown ids are resolved first, then the combinations that remain
// are judged.
bool BiltaAlgo::checkQIVFace(FaceItem& face) const {
    const auto known = [this](int32_t nid) { return mNetModels.count(nid) != 0; };
    if (face.faceHDNetId != INVALID_NID && !known(face.faceHDNetId)) {
        BLOGW("QIV Tool: face[%d] faceHDNetId %d not found in mNetModels, skipping", face.index, face.faceHDNetId);
        return false;
    }
    if (face.faceNetId != INVALID_NID && !known(face.faceNetId)) {
        BLOGW("QIV Tool: face[%d] faceNetId %d not found in mNetModels, bypass", face.index, face.faceNetId);
        return false;
    }
    // One of the two main networks is enough; the face is lost only when both are absent.
    if (face.faceNetId == INVALID_NID && face.faceHDNetId == INVALID_NID) {
        BLOGW("QIV Tool: face[%d] faceHDNetId %d faceNetId %d, bypass", face.index, face.faceHDNetId, face.faceNetId);
        return false;
    }
    // Pointers to the ids let the loop clear them in place. An unknown body network is merely
    // dropped, but an unknown mole or sut id still rejects the face below if it uses a face
    // network.
    const struct {
        int32_t* id;
        const char* name;
    } optional[] = {{&face.bodyNetId, "bodyNetId"}, {&face.moleNetId, "moleNetId"}, {&face.sutNetId, "sutNetId"}};
    for (const auto& o : optional) {
        if (*o.id != INVALID_NID && !known(*o.id)) {
            BLOGW("QIV Tool: face[%d] %s %d not found in mNetModels, setting to INVALID_NID", face.index, o.name, *o.id);
            *o.id = INVALID_NID;
        }
    }
    // Both ids passed the lookup above, so at() finds them. Faces that run both networks need one
    // common input size.
    if (face.faceHDNetId != INVALID_NID && face.faceNetId != INVALID_NID) {
        const ModelConfig* hd = mNetModels.at(face.faceHDNetId)->getConfig();
        const ModelConfig* fc = mNetModels.at(face.faceNetId)->getConfig();
        if (hd->width != fc->width || hd->height != fc->height) {
            BLOGW("QIV Tool: face[%d] faceHDNet(nid=%d, %dx%d) and faceNet(nid=%d, %dx%d) input size mismatch, bypass",
                  face.index, face.faceHDNetId, hd->width, hd->height, face.faceNetId, fc->width, fc->height);
            return false;
        }
    }
    // Without a face network the mole and sut ids are cleared and the face is accepted at once,
    // before the tests that would demand them. The body id is kept.
    if (face.faceNetId == INVALID_NID) {
        if (face.moleNetId != INVALID_NID) {
            BLOGW("QIV Tool: face[%d] HD only path, forcing moleNetId %d to INVALID_NID", face.index, face.moleNetId);
            face.moleNetId = INVALID_NID;
        }
        if (face.sutNetId != INVALID_NID) {
            BLOGW("QIV Tool: face[%d] HD only path, forcing sutNetId %d to INVALID_NID", face.index, face.sutNetId);
            face.sutNetId = INVALID_NID;
        }
        return true;
    }
    // From here on a face network is selected, and it needs both companions: a face type with mole
    // type -1 is rejected here.
    if (face.moleNetId == INVALID_NID) {
        BLOGW("QIV Tool: face[%d] faceNetId=%d is valid but moleNetId is INVALID_NID, bypass", face.index,
              face.faceNetId);
        return false;
    }
    if (face.sutNetId == INVALID_NID) {
        BLOGW("QIV Tool: face[%d] faceNetId=%d is valid but sutNetId is INVALID_NID, bypass", face.index, face.faceNetId);
        return false;
    }
    return true;
}

void BiltaAlgo::dumpQIVFace(const FaceItem& f) const {
    // Three buffers, because the gain line prints three strings in a single call.
    std::string a, b, c;
    BLOGD("  faceId[%d] isValid=%d", f.index, f.valid);
    BLOGD("  faceBox=[%d,%d,%d,%d] rotation=%d colorFixMethod=%d", f.faceBox[0], f.faceBox[1], f.faceBox[2],
          f.faceBox[3], f.rotation, f.colorFix);
    BLOGD("  faceNet=%d faceHDNet=%d sutNet=%d moleNet=%d bodyNet=%d SRNet=%d hairNet=%d", f.faceNetId, f.faceHDNetId,
          f.sutNetId, f.moleNetId, f.bodyNetId, f.SRNetId, f.hairNetId);
    const struct {
        const char* name;
        const float* values;
    } fours[] = {{"fiveSenseRatios", f.fiveSenseRatios}, {"faceSkinRatios", f.faceSkinRatios},
                 {"bodyOtherRatios", f.bodyOtherRatios}, {"silkwormRatios", f.silkwormRatios},
                 {"faceHairRatios", f.faceHairRatios},   {"struFusionRatios", f.struFusionRatios}};
    for (const auto& row : fours) {
        floatArrayToString(a, row.values, 4);
        BLOGD("  %s=%s", row.name, a.c_str());
    }
    intArray4ToString(a, f.faceSkinGain.rgains);
    intArray4ToString(b, f.faceSkinGain.ggains);
    intArray4ToString(c, f.faceSkinGain.bgains);
    BLOGD("  faceSkinGain(use=%d) R=%s G=%s B=%s", f.faceSkinGain.use, a.c_str(), b.c_str(), c.c_str());
    BLOGD("  moleRemoval=%d skinSoftenVal=%d", f.moleRemoval, f.skinSoftenVal);
    BLOGD("  moleFusionRatios score %.2f iou %.2f c0 %.2f c1 %.2f blurRadius %d", f.moleFusionRatios[0],
          f.moleFusionRatios[1], f.moleFusionRatios[2], f.moleFusionRatios[3], f.blurRadius);
    floatArrayToString(a, f.hdFusionRatios, REGION_WEIGHT_NUM);
    BLOGD("  hdFusionRatios=%s", a.c_str());
    const struct {
        const char* name;
        const RegionWeights& w;
    } sevens[] = {{"hdSkinFusion", f.HDSkinFusionRatios}, {"skinFusion", f.skinFusionRatios},
                  {"bodyFusion", f.bodyFusionRatios},     {"bodyDetail", f.bodyDetailWeight},
                  {"detailWeight", f.detailWeight},       {"sharpenWeight", f.sharpenWeight}};
    for (const auto& row : sevens) {
        floatArrayToString(a, row.w.weights, REGION_WEIGHT_NUM);
        BLOGD("  %s(use=%d)=%s", row.name, row.w.use, a.c_str());
    }
}

// Order is essential here: images and masks first, records next, erase and sort after that, the
// graph last. The abort state is read at the start and again at the end.
int BiltaAlgo::processQIVTool(const BiltaProcParam& param, const QIVParams& qivParams) {
    // A frame holds the thread pool that a create elsewhere would rebuild.
    ubo::GlobalPoolUse poolUse;
    kel::ScopeTrace trace("processQIVTool");
    // Nothing is softened or copied into the caller's frame once an abort came.
    if (aborted()) return BILTA_ERR_ABORTED;
    resetFrameState();
    const int64_t start = kel::TimeCounter::getUTime();
    int ret = prevProcess(param);
    if (ret != BILTA_OK) {
        BLOGE("%s failed! ret %d", "prevProcess", ret);
        // No postProcess is needed, since prevProcess releases its own images when it fails.
        return ret;
    }
    BLOGD("%-36s timecost %-7.3f ms", "prevProcess", ubo::elapsedMs(start));
    // Declared once the frame images exist. It covers exceptions only; an ordinary error return
    // must release them itself, as the branch below does through postProcess.
    const FrameImagesOnUnwind frameImages(*this, param);
    ret = refineMask(param);
    if (ret != BILTA_OK) {
        postProcess(param);
        BLOGE("refineMask failed, ret = %d", ret);
        return ret;
    }

    // Clamped while still signed: a negative count cast to size_t would become huge.
    const size_t records = static_cast<size_t>(std::max(0, std::min(qivParams.qivParamNum, MAX_QIV_FACE_NUM)));
    size_t i = 0;
    for (; i < records && i < mFaceItems.size(); ++i) {
        FaceItem& face = mFaceItems[i];
        // A face that is already invalid still uses up the record at its index, so later pairs do
        // not shift.
        if (face.valid == 0) continue;
        applyQIVParams(face, qivParams.qivFaceParams[i]);
        if (!checkQIVFace(face)) {
            face.valid = 0;
            continue;
        }
        dumpQIVFace(face);
    }
    // Continues at the index where pairing stopped. With 2 records and 3 faces, the third face is
    // marked invalid.
    for (; i < mFaceItems.size(); ++i) {
        mFaceItems[i].valid = 0;
        BLOGW("QIV Tool: face[%d] no QIV parameter set, bypass", static_cast<int>(i));
    }
    // Erasing and sorting wait until pairing is finished, because both change the positions it
    // relies on.
    mFaceItems.erase(std::remove_if(mFaceItems.begin(), mFaceItems.end(), [](const FaceItem& f) { return f.valid == 0; }),
                     mFaceItems.end());
    std::sort(mFaceItems.begin(), mFaceItems.end(), compareFaceArea);
    BLOGD("Before processSkin, mFaceItems.size()=%d =====", static_cast<int>(mFaceItems.size()));

    mGraphMode = 4;
    // A local copy lets processSkin change the parameter fields without touching the caller's
    // const object.
    BiltaProcParam frame = param;
    // Called even if no face is left, since prevProcess may have deferred the copy of the source
    // into the work image.
    processSkin(frame);
    // Frames after an abort end abandoned, this one included once its graph is torn down.
    return aborted() ? BILTA_ERR_ABORTED : BILTA_OK;
}
