// The application object: state machine, set-param block, parameter recording and the
// exception barrier around the algorithm object.
#include "app/bilta_app.h"
#include "app_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>

#include "algo/bilta_algo.h"
#include "app/exception_barrier.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/saturate.h"
#include "runtime/time_cost.h"

using ubo::clampCount;

using ubo::elapsedMs;

namespace {

// Moves one algorithm object through create, init, deinit and destroy, and keeps the configuration
// it works from. The state is tested at the start of these calls and of abort, and is advanced
// after the work, so a call out of order gets BILTA_ERR_STATE and changes nothing. setParam stands
// outside that order and stores checked caller values in config.extraParam, where the frame calls
// find them. Calls into the algorithm run inside exceptionBarrier, which turns an exception into
// BILTA_ERR_EXCEPTION. With the dump flag set, create and init also add their parameters to a JSON
// record.
constexpr int32_t kExceptionCode = 0x8;
constexpr int32_t kMaxKeyPartNum = 10;

using zbapp::coordOk;
using zbapp::finite;

// Every point of the record (all 24, whatever pointNum says: the drawing reads the full set) a usable
// coordinate and every confidence finite.
bool landmarkOk(const BiltaLandmarkInfo& info) {
    for (const int32_t* p : info.points) {
        if (!coordOk(p[0]) || !coordOk(p[1])) return false;
    }
    return finite(info.confidences[0]) && finite(info.confidences[1]);
}

// The UI ratios multiply the configured weights.
bool ratioOk(float v) { return finite(v) && v >= 0.0f && v <= kBiltaMaxUIRatio; }

// Stores the first min(num, MAX_FACE_NUM) landmark records; a record over its capacity, or a
// count with no records behind it, refuses the call before anything is stored.
int storeLandmarks(const BiltaLandmarkList* list, int32_t* num, BiltaLandmarkInfo* infos) {
    // A null infos passes with a count of zero or less, since the loop and the copy below are then
    // skipped.
    BILTA_CHECK_RET(!(list->num > 0 && list->infos == NULL), BILTA_ERR_PARAM);
    const int32_t kept = std::min<int32_t>(list->num, MAX_FACE_NUM);
    // Records beyond MAX_FACE_NUM are dropped unchecked; a bad one among the kept ones refuses the
    // whole list, and the earlier list stays in place.
    for (int32_t i = 0; i < kept; ++i) {
        const BiltaLandmarkInfo& info = list->infos[i];
        BILTA_CHECK_RET(info.labelNum <= 2 && info.pointNum <= 24 && info.confidenceNum <= 2, BILTA_ERR_PARAM);
        BILTA_CHECK_RET(landmarkOk(info), BILTA_ERR_PARAM);
    }
    *num = kept;
    if (kept >= 1) std::memcpy(infos, list->infos, sizeof(BiltaLandmarkInfo) * static_cast<size_t>(kept));
    return BILTA_OK;
}

}  // namespace

// exceptionBarrier calls these two from its catch clauses, so an exception is already logged when
// BILTA_ERR_EXCEPTION comes back. That is why create, init and deinit skip their own error line
// for that code.
void logException(const std::exception& e) { BLOGE("Errorcode = 0x%x catchinfo = %s", kExceptionCode, e.what()); }
void logUnknownException() { BLOGE("Errorcode = 0x%x", kExceptionCode); }

BiltaApp::BiltaApp() {
    config.modelSelectMap.clear();
    const kel::Debugger* debugger = kel::Default::getDebugger();
    const int32_t dumpLevel = debugger->dumpLevel.load();
    // Bit 0 alone decides: levels 1 and 3 turn the dumps on, level 2 does not. The flag is read
    // once here, so the debugger's dump level must be set before the object is built, as
    // createHandle does.
    mDumpEnable = (dumpLevel & 0x1) != 0;
    BLOGI("BiltaApp dumpLevel %d dumpEnable %d", dumpLevel, mDumpEnable ? 1 : 0);
}

BiltaApp::~BiltaApp() {
    // The models point into the configuration's records: the algorithm goes first.
    mAlgo.reset();
    config.modelSelectMap.clear();
}

int BiltaApp::create(const BiltaCreateParam& param, const BiltaVersion& version) {
    // DESTROYED is also the starting state, so a new object passes and one that went through
    // destroy can be created again.
    BILTA_CHECK_RET(mState == DESTROYED, BILTA_ERR_STATE);
    kel::ScopeTrace trace("create");
    recordParam(param, version);
    const int64_t start = kel::TimeCounter::getUTime();

    int ret = parseConfig(param.confPath, &config);
    if (ret != BILTA_OK) {
        // A failed parse may leave records behind; the state is still DESTROYED, so destroy would
        // refuse to run and they are released here.
        releaseModelConfigs(&config);
        BLOGE("parseConfig failed! ret %d", ret);
        return ret;
    }

    // The algorithm is also built inside the barrier, so a failed allocation in its constructor
    // ends as BILTA_ERR_EXCEPTION and reaches the clean-up below.
    ret = exceptionBarrier([&]() {
        mAlgo.reset(new BiltaAlgo(&config, param.pAllocCtx));
        return mAlgo->create(param);
    });
    if (ret != BILTA_OK) {
        if (ret != BILTA_ERR_EXCEPTION) BLOGE("mAlgo->create failed! ret %d", ret);
        mAlgo.reset();
        releaseModelConfigs(&config);
        return ret;
    }
    BLOGD("create total timecost %6.3f ms", elapsedMs(start));
    mState = CREATED;
    return BILTA_OK;
}

int BiltaApp::init(const BiltaInitParam& param) {
    // A second init needs a full round: after deinit the state is DEINITED, which leaves destroy
    // and then create as the way back to CREATED.
    BILTA_CHECK_RET(mState == CREATED, BILTA_ERR_STATE);
    kel::ScopeTrace trace("init");
    recordParam(param);

    const GlobalRunCondition& cond = config.baseConfig.globalRunCond;
    // lumType picks the measure the two limits apply to: 0 compares the ISO value, anything else
    // the lux index.
    const float lum = cond.lumType != 0 ? param.luxIndex : static_cast<float>(param.isoValue);
    // Both limits themselves pass. With lumType 0, minLum 100 and maxLum 3200, an ISO of 100 or
    // 3200 goes on and 50 is refused before the algorithm is touched.
    if (lum < static_cast<float>(cond.minLum) || lum > static_cast<float>(cond.maxLum)) {
        BLOGW("lumValue %f is out of range[%d ~ %d)!", lum, cond.minLum, cond.maxLum);
        return BILTA_ERR_PARAM;
    }

    const int64_t start = kel::TimeCounter::getUTime();
    const int ret = exceptionBarrier([&]() { return mAlgo->init(param); });
    if (ret != BILTA_OK) {
        if (ret != BILTA_ERR_EXCEPTION) BLOGE("mAlgo->init failed! ret %d", ret);
        // The state stays CREATED, so the caller can try init again or go straight to destroy.
        return ret;
    }
    BLOGD("init total timecost %6.3f ms", elapsedMs(start));
    mState = INITED;
    return BILTA_OK;
}

// The key fixes the type behind value, and the caller must pair them correctly because the casts
// check nothing; null is refused by zamuBiltaSetParam. No state is tested, and a refused value
// leaves the earlier one in place.
int BiltaApp::setParam(int32_t key, void* value) {
    BiltaExtraParam& extra = config.extraParam;
    switch (key) {
        case kBiltaKeyFaceAttrs: {
            const BiltaFaceAttrList* list = static_cast<const BiltaFaceAttrList*>(value);
            BILTA_CHECK_RET(!(list->num > 0 && list->attrs == NULL), BILTA_ERR_PARAM);
            const int32_t kept = std::min<int32_t>(list->num, MAX_FACE_NUM);
            // The age and gender index the fusion tables: every kept record is checked before any is stored.
            for (int32_t i = 0; i < kept; ++i) {
                const BiltaFaceAttr& attr = list->attrs[i];
                BILTA_CHECK_RET(attr.ageType >= 0 && attr.ageType < AGE_GROUP_NUM, BILTA_ERR_PARAM);
                BILTA_CHECK_RET(attr.genderType >= 0 && attr.genderType < GENDER_NUM, BILTA_ERR_PARAM);
                for (float v : attr.ageScores) BILTA_CHECK_RET(finite(v), BILTA_ERR_PARAM);
                for (float v : attr.genderScores) BILTA_CHECK_RET(finite(v), BILTA_ERR_PARAM);
            }
            extra.faceNum = kept;
            if (kept >= 1) std::memcpy(extra.faceAttrs, list->attrs, sizeof(BiltaFaceAttr) * static_cast<size_t>(kept));
            return BILTA_OK;
        }
        case kBiltaKeySliderVal:
            // Out-of-range values are pulled in, not refused: 130 is stored as 100 and -5 as 0.
            extra.sliderVal = std::max(0, std::min(*static_cast<const int32_t*>(value), 100));
            BLOGD("sliderVal %d", extra.sliderVal);
            return BILTA_OK;
        case kBiltaKeyMoleSwitch:
            extra.moleSwitch = *static_cast<const int32_t*>(value);
            BLOGD("moleSwitch %d", extra.moleSwitch);
            return BILTA_OK;
        case kBiltaKeyUIHDRatio:
            BILTA_CHECK_RET(ratioOk(*static_cast<const float*>(value)), BILTA_ERR_PARAM);
            extra.uiHDRatio = *static_cast<const float*>(value);
            BLOGD("uiHDRatio %f", extra.uiHDRatio);
            return BILTA_OK;
        case kBiltaKeyUISPRatio:
            BILTA_CHECK_RET(ratioOk(*static_cast<const float*>(value)), BILTA_ERR_PARAM);
            extra.uiSPRatio = *static_cast<const float*>(value);
            BLOGD("uiSPRatio %f", extra.uiSPRatio);
            return BILTA_OK;
        case kBiltaKeySilkwormInfo:
            return storeLandmarks(static_cast<const BiltaLandmarkList*>(value), &extra.silkwormFaceNum,
                                  extra.silkwormInfos);
        case kBiltaKeyGlassesInfo:
            return storeLandmarks(static_cast<const BiltaLandmarkList*>(value), &extra.glassesFaceNum,
                                  extra.glassesInfos);
        case kBiltaKeyDepthInfo: {
            // The focal value scales every depth sample into a distance.
            const float fb = static_cast<const BiltaDepthInfo*>(value)->fb;
            BILTA_CHECK_RET(finite(fb) && fb >= 0.0f, BILTA_ERR_PARAM);
            // The copy takes the depth pointer, not the pixels: the caller's image has to stay
            // valid while frames that read it run.
            std::memcpy(&extra.depthInfo, value, sizeof(BiltaDepthInfo));
            return BILTA_OK;
        }
        case kBiltaKeyGainmapInfo:
            // As with the depth record, the image behind the gainmap pointer stays the caller's;
            // process looks at it again after the algorithm has run.
            std::memcpy(&extra.gainmapInfo, value, sizeof(BiltaGainmapInfo));
            return BILTA_OK;
        default:
            BLOGE("unsupported key 0x%x", static_cast<unsigned>(key));
            return BILTA_ERR_UNSUPPORTED;
    }
}

int BiltaApp::abort() {
    // The state is read but left at INITED, so further frames are accepted after an abort.
    BILTA_CHECK_RET(mState == INITED, BILTA_ERR_STATE);
    kel::ScopeTrace trace("abort");
    return exceptionBarrier([&]() { return mAlgo->abort(); });
}

int BiltaApp::deinit() {
    BILTA_CHECK_RET(mState == INITED, BILTA_ERR_STATE);
    kel::ScopeTrace trace("deinit");
    const int64_t start = kel::TimeCounter::getUTime();
    const int ret = exceptionBarrier([&]() { return mAlgo->deinit(); });
    if (ret != BILTA_OK) {
        if (ret != BILTA_ERR_EXCEPTION) BLOGE("mAlgo->deinit failed! ret %d", ret);
    } else {
        BLOGD("deinit total timecost %6.3f ms", elapsedMs(start));
    }
    // Set even when the algorithm reported an error or threw: destroy refuses INITED, so keeping
    // that state would block the release.
    mState = DEINITED;
    return ret;
}

int BiltaApp::destroy() {
    // CREATED passes too, for an object whose init was not called or failed. An INITED one has to
    // go through deinit first, which zamuBiltaDestroy does for its caller.
    BILTA_CHECK_RET(mState == DEINITED || mState == CREATED, BILTA_ERR_STATE);
    kel::ScopeTrace trace("destroy");
    const int64_t start = kel::TimeCounter::getUTime();
    const int destroyed = exceptionBarrier([&]() {
        const int ret = mAlgo->destroy();
        // An error code from the algorithm is logged and goes no further; the object is dropped
        // all the same. An exception is what makes this step fail.
        if (ret != BILTA_OK) BLOGE("mAlgo->destroy failed! ret %d", ret);
        mAlgo.reset();
        return BILTA_OK;
    });
    if (destroyed != BILTA_OK) return destroyed;
    // The models are gone with the algorithm, so nothing reads the records any more.
    releaseModelConfigs(&config);
    BLOGD("destroy total timecost %6.3f ms", elapsedMs(start));
    mState = DESTROYED;
    return BILTA_OK;
}

void BiltaApp::recordParam(const BiltaCreateParam& param, const BiltaVersion& version) {
    kel::ScopeTrace trace("recordParam");
    if (!mDumpEnable) return;
    const void* node = mParamRecord.newNode(mParamRecord.root(), "createParam");
    mParamRecord.setStringSubNode(node, "configPath", param.confPath ? param.confPath : "");
    mParamRecord.setStringSubNode(node, "dumpPath", param.dumpPath ? param.dumpPath : "");
    mParamRecord.setStringSubNode(node, "algoVersion", std::string(version.versionText) + " " + version.buildText);
}

void BiltaApp::recordParam(const BiltaInitParam& param) {
    kel::ScopeTrace trace("recordParam");
    if (!mDumpEnable) return;
    kel::JsonWriter& w = mParamRecord;
    const void* node = w.newNode(w.root(), "initParam");
    w.setIntSubNode(node, "algoMode", config.baseConfig.algoMode);
    w.setIntSubNode(node, "width", param.width);
    w.setIntSubNode(node, "height", param.height);
    w.setIntSubNode(node, "format", param.format);
    w.setIntSubNode(node, "devRotation", param.devRotation);
    w.setIntSubNode(node, "iso", param.isoValue);
    w.setFloatSubNode(node, "luxIndex", param.luxIndex);
    w.setFloatSubNode(node, "drcGain", param.drcGain);
    w.setFloatSubNode(node, "lensRatio", param.lensRatio);
    w.setFloatSubNode(node, "digitalZoom", param.digitalZoom);
    w.setFloatSubNode(node, "uiZoom", param.uiZoom);
    w.setIntSubNode(node, "faceNum", param.faceNum);
    const void* faces = w.newNode(node, "faceInfos");
    for (int32_t i = 0; param.pFaceInfos != nullptr && i < param.faceNum; ++i) {
        const BiltaFaceInfo& f = param.pFaceInfos[i];
        const void* face = w.newNode(faces, std::to_string(i));
        w.setIntSubNode(face, "faceID", f.faceID);
        w.setIntSubArray(face, "faceRect", f.faceRect, 4);
        w.setIntSubNode(face, "roll", f.roll);
        w.setIntSubNode(face, "yaw", f.yaw);
        w.setIntSubNode(face, "pitch", f.pitch);
        w.setIntSubNode(face, "confidence", ubo::truncToInt(f.confidence));
        w.setIntSubNode(face, "gauzeMaskFlag", f.gauzeMaskFlag);
        w.setIntSubArray(face, "gauzeMask", f.gauzeMask, 4);
        w.setIntSubNode(face, "keyPointNum", f.keyPointNum);
        // Two values a pair, up to what one array member can count.
        const int64_t values = f.keyPoints ? 2 * static_cast<int64_t>(std::max(0, f.keyPointNum)) : 0;
        // 106 points give 212 values; 2^30 points would give 2^31, one more than an int holds, so
        // 2147483647 is passed.
        w.setIntSubArray(face, "keyPoints", f.keyPoints, static_cast<int>(std::min<int64_t>(values, INT32_MAX)));
        w.setIntSubNode(face, "keyPointConfsNum", f.keyPointConfsNum);
        w.setFloatSubArray(face, "keyPointConfs", f.keyPointConfs,
                           f.keyPointConfs ? std::max(0, f.keyPointConfsNum) : 0);
        w.setFloatSubArray(face, "keyPoses", f.keyPoses, 3);
        w.setIntSubNode(face, "keyPartNum", f.keyPartNum);
        const int parts = clampCount(f.keyPartNum, kMaxKeyPartNum);
        w.setIntSubArray(face, "keyPartType", f.keyPartType, parts);
        w.setIntSubArray(face, "keyPartPointNum", f.keyPartPointNum, parts);
    }
}

std::string BiltaApp::dumpImage(const std::string& name, const VImage& image, bool flag) const {
    // process calls this without testing the flag itself, so the test here keeps normal runs from
    // writing images.
    if (!mDumpEnable) return std::string();
    return kel::Default::getDebugger()->dumpImage(name, image, flag);
}
