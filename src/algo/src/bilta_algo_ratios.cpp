// The effect ratios of each admitted face: the configured tables by class, age and gender, the
// caller's UI ratios, the beauty slider in the skin modes, and the body network.
#include <algorithm>
#include <cstring>
#include <utility>

#include "algo/bilta_algo.h"
#include "algo/face_select.h"
#include "kel/kel_debugger.h"

namespace {

// The age codes and the detection limit used below. Of the age codes, 1 picks the child row of the
// weight tables and 3 the young branches of the slider.
constexpr int32_t kAgeChild = 1;
constexpr int32_t kAgeYouth = 3;
constexpr int32_t kMaxMoleDetections = 300;

// The copy does no bounds check: a and g index the table as given, so applyFaceConfigParams clamps
// both before it calls.
void copyRow(float out[4], const FusionRatioTable& table, int32_t a, int32_t g) {
    std::memcpy(out, table[a][g], sizeof(float) * 4);
}

// The flag and the weights are copied separately, so the weights are filled in even when use is 0
// and a reader has to test use first.
void copyWeights(RegionWeights& out, int32_t use, const FusionWeightTable& table, int32_t row, int32_t g) {
    out.use = use;
    std::memcpy(out.weights, table[row][g], sizeof(out.weights));
}

void logWeights(const char* format, const RegionWeights& w) {
    BLOGD("%s use %d weights %.2f %.2f %.2f %.2f %.2f %.2f %.2f", format, w.use, w.weights[0], w.weights[1],
          w.weights[2], w.weights[3], w.weights[4], w.weights[5], w.weights[6]);
}

void logRatios(const char* name, const float r[4]) { BLOGD("%s %.2f %.2f %.2f %.2f", name, r[0], r[1], r[2], r[3]); }

void logGains(const char* name, int32_t use, const int32_t g[4]) {
    BLOGD("  faceSkinGain use %d %s %5d %5d %5d %5d", use, name, g[0], g[1], g[2], g[3]);
}

}  // namespace

// Spreads the slider over the four ratios in place, by linear pieces that meet at their joints. At
// 30 the configured row comes back unchanged; below it the weight moves towards the first two
// ratios, above it towards the last two. The blended pieces scale the row by 1 - t and give t to
// the target, so a row that sums to 1 still does afterwards.
void applySliderToRatios(int32_t ageType, int32_t genderType, int32_t sliderVal, float r[4]) {
    const int32_t s = std::max(0, std::min(sliderVal, 100));
    const float sf = static_cast<float>(s);
    const bool young = ageType == kAgeYouth;
    const bool youngFemale = young && genderType == 0;
    const bool youngMale = young && genderType == 1;
    const float r0 = r[0], r1 = r[1], r2 = r[2], r3 = r[3];
    // Up to 15 the configured row is ignored: 0 gives 1, 0, 0, 0 and 15 gives 0.5, 0.5, 0, 0.
    if (youngFemale && s <= 15) {
        const double t = static_cast<double>(s) / 30.0;
        r[0] = static_cast<float>(1.0 - t);
        r[1] = static_cast<float>(t);
        r[2] = 0.f;
        r[3] = 0.f;
    } else if (youngFemale && s <= 30) {
        // u falls from 1 at 15 to 0 at 30, which leads from the even split to the configured row.
        // At 24 u is 0.4, so a configured r0 of 0.2 becomes 0.2 + 0.3 * 0.4 = 0.32.
        const double u = 2.0 - static_cast<double>(s) / 15.0;
        r[0] = static_cast<float>(r0 + (0.5 - r0) * u);
        r[1] = static_cast<float>(r1 + (0.5 - r1) * u);
        r[2] = static_cast<float>(r2 * (1.0 - u));
        r[3] = static_cast<float>(r3 * (1.0 - u));
    } else if (youngFemale) {
        // From 30 to 100 the whole weight moves into r[3]: at 65 t is 0.5 and a configured 0.2
        // there becomes 0.6.
        const float t = (sf - 30.f) / 70.f;
        r[0] = r0 * (1.f - t);
        r[1] = r1 * (1.f - t);
        r[2] = r2 * (1.f - t);
        r[3] = r3 + (1.f - r3) * t;
    } else if (s <= 30) {
        // v is 1 at 0, which leaves r[0] alone at 1, and 0 at 30, which leaves the configured row.
        const float v = (30.f - sf) / 30.f;
        r[0] = r0 + (1.f - r0) * v;
        r[1] = r1 * (1.f - v);
        r[2] = r2 * (1.f - v);
        r[3] = r3 * (1.f - v);
    } else if ((youngMale && s <= 60) || (!youngMale && s <= 80)) {
        // Here r[2] takes the weight, sooner for a young male: at 45 his t is 0.5, the others'
        // 0.3. At the end of the range, 60 or 80, r[2] is 1 and the rest 0, which is where the
        // next two branches start.
        const float t = youngMale ? (sf - 30.f) / 30.f : (sf - 30.f) / 50.f;
        r[0] = r0 * (1.f - t);
        r[1] = r1 * (1.f - t);
        r[2] = r2 + (1.f - r2) * t;
        r[3] = r3 * (1.f - t);
    } else if (youngMale) {
        // From 60 to 100 r[2] hands over to r[3] in full; at 80 both are 0.5.
        const float t = (sf - 60.f) / 40.f;
        r[0] = 0.f;
        r[1] = 0.f;
        r[2] = 1.f - t;
        r[3] = t;
    } else {
        // The handover stops half way here: at 100 r[2] and r[3] are both 0.5.
        const float t = (sf - 80.f) / 20.f;
        r[0] = 0.f;
        r[1] = 0.f;
        r[2] = 1.f - 0.5f * t;
        r[3] = 0.5f * t;
    }
}

// Copies the tables into the face afresh on each call and scales the copies, so repeated calls do
// not compound the UI and slider factors. The order matters: copy, UI scale, slider, child swap,
// body net. Both effect indices have to be chosen before the call.
int BiltaAlgo::applyFaceConfigParams() {
    if (mFaceItems.empty()) return BILTA_OK;
    const EffectConfig& effect = config->effectConfigs[mEffectIdx];
    const BiltaExtraParam& extra = config->extraParam;
    const int32_t algoMode = config->baseConfig.algoMode;
    for (FaceItem& face : mFaceItems) {
        BLOGD("face[%d] type %s age %d gender %d", face.index, faceClassName(face.faceType), face.ageType,
              face.genderType);
        // A class, age or gender outside its table is moved to the nearest valid index, not
        // rejected.
        const FaceConfig& f = effect.faceConfigs[std::max(0, std::min(face.faceType, FACE_CLASS_NUM - 1))];
        const int32_t a = std::max(0, std::min(face.ageType, AGE_GROUP_NUM - 1));
        const int32_t g = std::max(0, std::min(face.genderType, GENDER_NUM - 1));
        // The weight tables are read by child (row 1) or not (row 0), unlike the ratio tables,
        // which are read by age group.
        const int32_t c = face.ageType == kAgeChild ? 1 : 0;
        const bool sr = face.SRNetId != INVALID_NID;

        copyRow(face.fiveSenseRatios, f.fiveSenseRatios, a, g);
        copyRow(face.faceSkinRatios, f.faceSkinRatios, a, g);
        copyRow(face.faceHairRatios, f.faceHairRatios, a, g);
        copyRow(face.bodyOtherRatios, f.bodyWithoutFaceRatios, a, g);
        copyRow(face.silkwormRatios, f.silkwormRatios, a, g);
        copyRow(face.struFusionRatios, f.struRatios, a, g);
        std::memcpy(face.hdFusionRatios, f.hdWeights[a][g], sizeof(face.hdFusionRatios));
        copyWeights(face.skinFusionRatios, f.skinWeightsUse, f.skinWeights, c, g);
        copyWeights(face.HDSkinFusionRatios, f.hdSkinWeightsUse, f.hdSkinWeights, c, g);
        copyWeights(face.detailWeight, f.detailWeightsUse, f.detailWeights, c, g);
        // The two SR flags can be nonzero only when an SR net is chosen, so SRNetId has to be
        // settled before this method runs.
        copyWeights(face.SRDetailWeight, sr ? f.srDetailWeightsUse : 0, f.srDetailWeights, c, g);
        copyWeights(face.SRFusionWeight, sr ? f.srWeightsUse : 0, f.srWeights, c, g);
        copyWeights(face.sharpenWeight, f.sharpenWeightsUse, f.sharpenWeights, c, g);
        face.hairFusionRatio = f.HairNetFusionRatio;
        face.faceSkinGain.use = f.faceGainUse;
        // The gain table is indexed by channel first, then by gender; age plays no part.
        std::memcpy(face.faceSkinGain.rgains, f.faceGains[0][g], sizeof(face.faceSkinGain.rgains));
        std::memcpy(face.faceSkinGain.ggains, f.faceGains[1][g], sizeof(face.faceSkinGain.ggains));
        std::memcpy(face.faceSkinGain.bgains, f.faceGains[2][g], sizeof(face.faceSkinGain.bgains));

        // The UI ratio scales the weights but not the flag: a ratio of 0 makes the weights 0 while
        // use keeps its configured value.
        for (float& w : face.detailWeight.weights) w *= extra.uiHDRatio;
        for (float& w : face.sharpenWeight.weights) w *= extra.uiSPRatio;

        if (isSkinMode(algoMode)) {
            // The hair and body rows stay as configured. The slider remaps these three, and the
            // structure row below follows a rule of its own.
            applySliderToRatios(face.ageType, face.genderType, extra.sliderVal, face.fiveSenseRatios);
            applySliderToRatios(face.ageType, face.genderType, extra.sliderVal, face.faceSkinRatios);
            applySliderToRatios(face.ageType, face.genderType, extra.sliderVal, face.silkwormRatios);
            const float slider = static_cast<float>(extra.sliderVal);
            // The first three structure ratios grow with the slider up to 30 and keep their
            // configured value from there: 12 gives a factor of 0.4, 45 gives 1.
            const float struScale = std::min(slider / 30.f, 1.f);
            for (int i = 0; i < 3; ++i) face.struFusionRatios[i] *= struScale;
            // For a slider up to 100 the last ratio is capped at 0.3. From 30 on it also has a
            // floor that rises to 0.3 at 100: at 65 the floor is 0.15, so a configured 0.1 becomes
            // 0.15 and 0.2 stays.
            float& r = face.struFusionRatios[3];
            if (extra.sliderVal < 30) {
                r = std::min(r, 0.3f);
            } else {
                r = r > 0.3f ? 0.3f : std::max(r, (slider - 30.f) / 70.f * 0.3f);
            }
            // The swap comes after the slider so that the slider formulas see the rows in
            // configured order. The first two gains of each channel trade places along with the
            // ratios; the structure row is not swapped.
            if (face.childMode) {
                std::swap(face.fiveSenseRatios[0], face.fiveSenseRatios[1]);
                std::swap(face.faceSkinRatios[0], face.faceSkinRatios[1]);
                std::swap(face.faceHairRatios[0], face.faceHairRatios[1]);
                std::swap(face.bodyOtherRatios[0], face.bodyOtherRatios[1]);
                std::swap(face.silkwormRatios[0], face.silkwormRatios[1]);
                std::swap(face.faceSkinGain.rgains[0], face.faceSkinGain.rgains[1]);
                std::swap(face.faceSkinGain.ggains[0], face.faceSkinGain.ggains[1]);
                std::swap(face.faceSkinGain.bgains[0], face.faceSkinGain.bgains[1]);
            }
            // Two thresholds and two ratios share this array: score, IoU, then the pair for the
            // clamped age group.
            face.moleFusionRatios[0] = f.moleScore;
            face.moleFusionRatios[1] = f.moleIou;
            face.moleFusionRatios[2] = f.moleRatios[a][0];
            face.moleFusionRatios[3] = f.moleRatios[a][1];
            face.maxDet = kMaxMoleDetections;
            face.blurRadius = face.faceType == 0 ? 1 : 2;
            logRatios("  fiveSenseRatios ", face.fiveSenseRatios);
            logRatios("  faceSkinRatios  ", face.faceSkinRatios);
            logRatios("  bodyOtherRatios ", face.bodyOtherRatios);
            logRatios("  silkwormRatios  ", face.silkwormRatios);
            logRatios("  faceHairRatios  ", face.faceHairRatios);
            logRatios("  struFusionRatios", face.struFusionRatios);
            BLOGD("  moleFusionRatios score %.2f iou %.2f c0 %.2f c1 %.2f blurRadius %d", face.moleFusionRatios[0],
                  face.moleFusionRatios[1], face.moleFusionRatios[2], face.moleFusionRatios[3], face.blurRadius);
            logGains("rgains", face.faceSkinGain.use, face.faceSkinGain.rgains);
            logGains("ggains", face.faceSkinGain.use, face.faceSkinGain.ggains);
            logGains("bgains", face.faceSkinGain.use, face.faceSkinGain.bgains);
        }

        const float* hd = face.hdFusionRatios;
        BLOGD("  hdFusionRatios  %.2f %.2f %.2f %.2f %.2f %.2f %.2f", hd[0], hd[1], hd[2], hd[3], hd[4], hd[5], hd[6]);
        logWeights("  HDSkinFusionRatios", face.HDSkinFusionRatios);
        logWeights("  skinFusionRatios", face.skinFusionRatios);
        logWeights("  detailWeight ", face.detailWeight);
        logWeights("  SRDetailWeight ", face.SRDetailWeight);
        logWeights("  SRFusionWeight ", face.SRFusionWeight);
        logWeights("  sharpenWeight", face.sharpenWeight);

        // A negative index means no body effect; the id is cleared so that no body net from an
        // earlier choice stays on the face.
        if (mBodyEffectIdx < 0) {
            face.bodyNetId = INVALID_NID;
            continue;
        }
        const BodyEffectConfig& body = config->bodyEffectConfigs[mBodyEffectIdx];
        selectBodyNetModel(face, body);
        BLOGD("face[%d] bodyNetId %d", face.index, face.bodyNetId);
        if (face.bodyNetId == INVALID_NID) continue;
        // An id without an entry in mNetModels is dropped with a warning, not an error: the face
        // goes on without a body net and its body weights are not written here.
        if (mNetModels.find(face.bodyNetId) != mNetModels.end()) {
            copyWeights(face.bodyFusionRatios, body.bodyFusionUse, body.bodyFusionWeights, c, g);
            copyWeights(face.bodyDetailWeight, body.bodyDetailUse, body.bodyDetailWeights, c, g);
            logWeights("  bodyFusionRatios", face.bodyFusionRatios);
            logWeights("  bodyDetailWeight ", face.bodyDetailWeight);
        } else {
            BLOGW("face[%d], unknown bodyNetId %d", face.index, face.bodyNetId);
            face.bodyNetId = INVALID_NID;
        }
    }
    return BILTA_OK;
}
