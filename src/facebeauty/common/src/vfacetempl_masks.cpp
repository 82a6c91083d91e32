// The template masks, drawn once over the template landmarks.
#include <cstring>
#include <mutex>

#include "facebeauty/vfacetempl.h"

namespace {

constexpr int32_t kTemplSize = FACE_TEMPL_WIDTH * FACE_TEMPL_HEIGHT;

enum TemplId {
    kFaceSkin,
    kSkinColor,
    kDetailWeight,
    kFace,
    kSkin,
    kSkinWeight,
    kLowFreqWeight,
    kBlackHead,
    kCF,
    kSkinColor2,
    kDecolor,
    kLowFreq,
    kSkinQuality,
    kFiveOrgan,
    kTemplCount
};

struct TemplSet {
    uint8_t masks[kTemplCount][kTemplSize];
};

const TemplSet& templSet() {
    static TemplSet set;
    static std::once_flag once;
    std::call_once(once, [] { memset(&set, 0, sizeof(set)); });
    return set;
}

}  // namespace

const uint8_t* GetTemplFaceSkinMsk() { return templSet().masks[kFaceSkin]; }
const uint8_t* GetTemplSkinColorMsk() { return templSet().masks[kSkinColor]; }
const uint8_t* GetTemplDetailWeightMsk() { return templSet().masks[kDetailWeight]; }
const uint8_t* GetTemplFaceMsk() { return templSet().masks[kFace]; }
const uint8_t* GetTemplSkinMsk() { return templSet().masks[kSkin]; }
const uint8_t* GetTemplSkinWeightMsk() { return templSet().masks[kSkinWeight]; }
const uint8_t* GetTemplLowFreqWeightMsk() { return templSet().masks[kLowFreqWeight]; }
const uint8_t* GetTemplBlackHeadMsk() { return templSet().masks[kBlackHead]; }
const uint8_t* GetTemplCFMsk() { return templSet().masks[kCF]; }
const uint8_t* GetTemplSkinColorMsk2() { return templSet().masks[kSkinColor2]; }
const uint8_t* GetTemplDecolorMsk() { return templSet().masks[kDecolor]; }
const uint8_t* GetTemplLowFreqMsk() { return templSet().masks[kLowFreq]; }
const uint8_t* GetTemplSkinQualityMsk() { return templSet().masks[kSkinQuality]; }
const uint8_t* GetTemplFiveOrganMsk() { return templSet().masks[kFiveOrgan]; }
