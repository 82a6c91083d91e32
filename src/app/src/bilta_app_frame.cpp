// The application object's frame calls: the checks of the frames and masks, the recorded
// frame parameters with their image dumps, and the call into the algorithm object.
#include <algorithm>
#include <string>
#include <vector>

#include "algo/bilta_algo.h"
#include "app/bilta_app.h"
#include "app/exception_barrier.h"
#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/saturate.h"
#include "runtime/time_cost.h"

using ubo::clampCount;

using ubo::elapsedMs;

namespace {

// Runs one frame, or one frame with QIV parameters, through the algorithm of an object in state
// INITED. The images and ratios are checked first. With the dump flag on, the input images are
// then dumped, the parameters joined to the object's JSON record and the record written out before
// the algorithm starts, so the inputs are recorded even if it fails. The algorithm holds a pointer
// to config, which setParam has filled and processQIVTool may still change. Neither call changes
// the state, so a failed frame does not stop the next one.
constexpr int32_t kLandmarkLabels = 2;
constexpr int32_t kLandmarkPoints = 24;
constexpr int32_t kLandmarkConfidences = 2;

// "/data/dump/a.yuv" gives "a.yuv"; a text without a slash, the empty one included, comes back as
// it is.
std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The int arrays of one landmark list: per-record counts, then every record's values joined.
void recordLandmarks(kel::JsonWriter& w, const void* node, const BiltaLandmarkInfo* infos, int32_t num,
                     const char* const names[7]) {
    const int32_t n = clampCount(num, MAX_FACE_NUM);
    // The values of the records are joined without separators, so a reader splits them by the
    // counts: label counts 1 and 2 give three labels, and point counts 24 and 10 give 68 numbers,
    // two a point.
    std::vector<int> ids, labelNums, pointNums, confNums, labels, points;
    std::vector<float> confs;
    for (int32_t i = 0; i < n; ++i) {
        const BiltaLandmarkInfo& r = infos[i];
        ids.push_back(r.faceID);
        labelNums.push_back(r.labelNum);
        pointNums.push_back(r.pointNum);
        confNums.push_back(r.confidenceNum);
        // The recorded counts are the raw ones, while the loops stop at the array sizes, so an odd
        // count cannot lead outside the record.
        for (int32_t k = 0; k < clampCount(r.labelNum, kLandmarkLabels); ++k) labels.push_back(r.label[k]);
        for (int32_t k = 0; k < clampCount(r.pointNum, kLandmarkPoints); ++k) {
            points.push_back(r.points[k][0]);
            points.push_back(r.points[k][1]);
        }
        for (int32_t k = 0; k < clampCount(r.confidenceNum, kLandmarkConfidences); ++k) confs.push_back(r.confidences[k]);
    }
    w.setIntSubArray(node, names[0], ids.data(), n);
    w.setIntSubArray(node, names[1], labelNums.data(), n);
    w.setIntSubArray(node, names[2], pointNums.data(), n);
    w.setIntSubArray(node, names[3], confNums.data(), n);
    w.setIntSubArray(node, names[4], labels.data(), static_cast<int>(labels.size()));
    w.setIntSubArray(node, names[5], points.data(), static_cast<int>(points.size()));
    w.setFloatSubArray(node, names[6], confs.data(), static_cast<int>(confs.size()));
}

// Both frames, then one format for both: copies and resizes keep the format, so a destination
// of another format would stay unwritten. 4:2:0 chroma needs even sides: the resizes refuse odd
// ones, which would leave the destination unwritten too.
int checkFrames(const BiltaProcParam& param) {
    BILTA_CHECK_RET(param.srcImg.width > 0 && param.srcImg.height > 0 &&
                        (param.srcImg.format == kVIFormatNV12 || param.srcImg.format == kVIFormatNV21) &&
                        param.srcImg.data[0],
                    BILTA_ERR_PARAM);
    BILTA_CHECK_RET(param.dstImg.width > 0 && param.dstImg.height > 0 &&
                        (param.dstImg.format == kVIFormatNV12 || param.dstImg.format == kVIFormatNV21) &&
                        param.dstImg.data[0],
                    BILTA_ERR_PARAM);
    BILTA_CHECK_RET(param.srcImg.format == param.dstImg.format, BILTA_ERR_PARAM);
    // 1920x1080 passes, 1921x1080 does not; source and destination may still differ in size.
    BILTA_CHECK_RET(param.srcImg.width % 2 == 0 && param.srcImg.height % 2 == 0, BILTA_ERR_PARAM);
    BILTA_CHECK_RET(param.dstImg.width % 2 == 0 && param.dstImg.height % 2 == 0, BILTA_ERR_PARAM);
    return BILTA_OK;
}

// The record's ratios and weights, in percent: the mask builders scale them by 255 into 32-bit
// values, so each stays within the bound the configuration file puts on its own.
bool qivRatiosOk(const QIVFaceParam& r) {
    const QIVFaceNetParam& f = r.faceNetParam;
    // Single values enter as arrays of length 1, so one loop covers the table. The lengths are
    // written by hand and must follow the arrays in the parameter structs: too large a number
    // would read past the end.
    const struct {
        const int32_t* values;
        int n;
    } fields[] = {
        {r.bodyNetParam.bodyNetOutRatios, 7}, {r.bodyNetParam.bodydetailRatios, 7},
        {r.hdNetParam.hdNetOutRatios, 7},     {r.hdNetParam.blendRatios, 7},
        {f.fiveSenseRatios, 4},               {f.faceSkinRatios, 4},
        {f.faceHairRatios, 4},                {f.bodyOtherRatios, 4},
        {f.silkwormRatios, 4},                {f.struFusionRatios, 4},
        {f.blendRatios, 7},                   {&r.moleNetParam.score, 1},
        {&r.moleNetParam.c0, 1},              {&r.moleNetParam.c1, 1},
        {r.fusion.detailFusionRatios, 7},     {r.fusion.sharpenWeights, 7},
    };
    for (const auto& field : fields) {
        for (int i = 0; i < field.n; ++i) {
            if (field.values[i] < -kBiltaMaxQIVRatio || field.values[i] > kBiltaMaxQIVRatio) return false;
        }
    }
    return true;
}

}  // namespace

int BiltaApp::process(const BiltaProcParam& param) {
    BILTA_CHECK_RET(mState == INITED, BILTA_ERR_STATE);
    kel::ScopeTrace trace("process");
    if (checkFrames(param) != BILTA_OK) return BILTA_ERR_PARAM;
    for (const VImage& segImg : param.segMasks) {
        // Every mask has to be a filled gray image here. processQIVTool leaves the masks untested,
        // which is why recordParam looks for an empty one.
        BILTA_CHECK_RET(segImg.width > 0 && segImg.height > 0 && segImg.format == kVIFormatGray && segImg.data[0],
                        BILTA_ERR_PARAM);
    }

    // Recorded before the algorithm runs, so the gainmap dumped here is the incoming one. These
    // two calls stand outside the barrier below; an exception from them is caught by the one in
    // zamuBiltaProcess.
    recordParam(param);
    dumpParamRecord();
    const int64_t start = kel::TimeCounter::getUTime();
    const int ret = exceptionBarrier([&]() { return mAlgo->process(param); });
    if (ret != BILTA_OK) {
        if (ret != BILTA_ERR_EXCEPTION) BLOGE("mAlgo->process failed! ret %d", ret);
        return ret;
    }
    BLOGD("process total timecost %6.3f ms", elapsedMs(start));
    // Reached after a success alone, so a failed frame leaves input dumps without a "dstImg".
    dumpImage("dstImg", param.dstImg, false);
    // Same image as "src_gainmap", dumped again under another name now that the algorithm has run,
    // so the two can be compared.
    const VImage* gain = config.extraParam.gainmapInfo.gainmap;
    if (gain != nullptr && gain->data[0] != nullptr) dumpImage("dst_gainmap", *gain, false);
    return BILTA_OK;
}

int BiltaApp::processQIVTool(const BiltaProcParam& param, const QIVParams& qivParams) {
    BILTA_CHECK_RET(mState == INITED, BILTA_ERR_STATE);
    kel::ScopeTrace trace("processQIVTool");
    if (checkFrames(param) != BILTA_OK) return BILTA_ERR_PARAM;
    // The upper limit bounds the array of records that the loops below walk; a count of zero is
    // refused too.
    BILTA_CHECK_RET(qivParams.qivParamNum > 0 && qivParams.qivParamNum <= MAX_QIV_FACE_NUM, BILTA_ERR_PARAM);
    // The records are checked in full before any is recorded or used, so a bad last one stops the
    // call with config unchanged.
    for (int32_t i = 0; i < qivParams.qivParamNum; ++i) {
        BILTA_CHECK_RET(qivRatiosOk(qivParams.qivFaceParams[i]), BILTA_ERR_PARAM);
    }

    recordParam(param);
    recordParam(qivParams);
    // Written after both sets are in, so the file holds the frame and the QIV values together.
    dumpParamRecord();
    for (int32_t i = 0; i < qivParams.qivParamNum; ++i) {
        // A body type of -1 in each record leaves the setting alone; one other value is enough to
        // set it. The algorithm was given a pointer to config, so this has to come before its
        // call, and the 1 is not taken back here, so later frames find it too.
        if (qivParams.qivFaceParams[i].bodyNetParam.bodyNetType != -1) config.bodyEffectUse = 1;
    }
    const int64_t start = kel::TimeCounter::getUTime();
    const int ret = exceptionBarrier([&]() { return mAlgo->processQIVTool(param, qivParams); });
    if (ret != BILTA_OK) {
        if (ret != BILTA_ERR_EXCEPTION) BLOGE("mAlgo->processQIVTool failed! ret %d", ret);
        return ret;
    }
    BLOGD("processQIVTool total timecost %6.3f ms", elapsedMs(start));
    return BILTA_OK;
}

void BiltaApp::dumpParamRecord() {
    if (!mDumpEnable) return;
    const std::string path = kel::Default::getDebugger()->dumpJsonFile("param", mParamRecord);
    BLOGD("dumpParam %s", path.c_str());
}

void BiltaApp::recordImage(const void* node, const VImage& image, const std::string& dumpName, bool withName) {
    kel::JsonWriter& w = mParamRecord;
    w.setIntSubNode(node, "width", static_cast<int>(image.width));
    w.setIntSubNode(node, "height", static_cast<int>(image.height));
    w.setIntSubNode(node, "format", static_cast<int>(image.format));
    w.setIntSubArray(node, "stride", image.stride, 4);
    // The name is shortened to its last part, so the record still fits when the dump folder is
    // moved or copied.
    if (withName) w.setStringSubNode(node, "name", baseName(dumpName));
}

void BiltaApp::recordParam(const BiltaProcParam& param) {
    kel::ScopeTrace trace("recordParam");
    if (!mDumpEnable) return;
    kel::JsonWriter& w = mParamRecord;
    const void* node = w.newNode(w.root(), "procParam");
    recordImage(w.newNode(node, "srcImg"), param.srcImg, dumpImage("srcImg", param.srcImg, false), true);
    for (int i = 0; i < 3; ++i) {
        const VImage& mask = param.segMasks[i];
        // The node is made before the test, so a missing mask shows as an empty "segMasks_1", and
        // the numbering keeps its places.
        const void* maskNode = w.newNode(node, "segMasks_" + std::to_string(i));
        if (mask.data[0] == nullptr) continue;
        recordImage(maskNode, mask, dumpImage("segMask_" + std::to_string(i), mask, true), true);
    }
    // The output holds no result yet, so it gets neither a dump nor a name; process dumps it after
    // the algorithm.
    recordImage(w.newNode(node, "dstImg"), param.dstImg, std::string(), false);
    recordExtraParam();
}

// Tests no dump flag: recordParam has done that before calling, and a direct call would fill the
// record with the flag off.
void BiltaApp::recordExtraParam() {
    kel::JsonWriter& w = mParamRecord;
    const BiltaExtraParam& e = config.extraParam;
    const void* node = w.newNode(w.root(), "extraParam");
    const std::string stamp = kel::TimeStamp::getTimestamp();
    BLOGD("biltaProcess timestamp: %s", stamp.c_str());
    w.setStringSubNode(node, "timestamp", stamp);
    w.setIntSubNode(node, "sliderVal", e.sliderVal);
    w.setIntSubNode(node, "moleSwitch", e.moleSwitch);
    w.setFloatSubNode(node, "uiHDRatio", e.uiHDRatio);
    w.setFloatSubNode(node, "uiSPRatio", e.uiSPRatio);
    w.setIntSubNode(node, "faceNum", e.faceNum);
    w.setIntSubNode(node, "silkwormFaceNum", e.silkwormFaceNum);
    w.setIntSubNode(node, "glassesFaceNum", e.glassesFaceNum);
    if (e.faceNum >= 1) {
        // The stack arrays hold MAX_FACE_NUM entries, so the count is limited to that before they
        // are filled.
        const int32_t n = clampCount(e.faceNum, MAX_FACE_NUM);
        int ids[MAX_FACE_NUM], ages[MAX_FACE_NUM], genders[MAX_FACE_NUM];
        float ageScores[MAX_FACE_NUM], genderScores[MAX_FACE_NUM];
        for (int32_t i = 0; i < n; ++i) {
            ids[i] = e.faceAttrs[i].faceID;
            ages[i] = e.faceAttrs[i].ageType;
            // Just the first score of an array is recorded, here and for the gender.
            ageScores[i] = e.faceAttrs[i].ageScores[0];
            genders[i] = e.faceAttrs[i].genderType;
            genderScores[i] = e.faceAttrs[i].genderScores[0];
        }
        w.setIntSubArray(node, "faceID", ids, n);
        w.setIntSubArray(node, "ageType", ages, n);
        w.setFloatSubArray(node, "ageScores", ageScores, n);
        w.setIntSubArray(node, "genderType", genders, n);
        w.setFloatSubArray(node, "genderScores", genderScores, n);
    }
    if (e.silkwormFaceNum >= 1) {
        static const char* const names[7] = {"silkwormFaceID", "labelNum", "pointNum", "confidenceNum",
                                              "label",          "points",   "confidences"};
        recordLandmarks(w, node, e.silkwormInfos, e.silkwormFaceNum, names);
    }
    if (e.glassesFaceNum >= 1) {
        // Both landmark lists go into the same node, so the glasses need names of their own; with
        // the names above, the two sets of arrays would collide.
        static const char* const names[7] = {"glassFaceID", "glassLabelNum", "glassPointNum", "glassConfidenceNum",
                                              "glassLabel",  "glassPoints",   "glassConfidences"};
        recordLandmarks(w, node, e.glassesInfos, e.glassesFaceNum, names);
    }
    recordDepthInfo();
    recordGainmapInfo();
}

void BiltaApp::recordDepthInfo() {
    kel::JsonWriter& w = mParamRecord;
    const BiltaDepthInfo& d = config.extraParam.depthInfo;
    const void* node = w.newNode(w.root(), "depthInfo");
    w.setIntSubNode(node, "type", d.type);
    w.setFloatSubNode(node, "fb", d.fb);
    w.setIntSubArray(node, "focusPoint", d.focusPoint, 2);
    w.setIntSubArray(node, "focusRect", d.focusRect, 4);
    const void* depth = w.newNode(node, "depth");
    // The setting may come without an image; the "depth" node made above then stays empty.
    if (d.depth == nullptr || d.depth->data[0] == nullptr) return;
    // The dump gets a copy marked as gray, while recordImage is given the original, so the record
    // shows the format the caller set.
    VImage gray = *d.depth;
    gray.format = kVIFormatGray;
    recordImage(depth, *d.depth, dumpImage("depth", gray, true), true);
}

void BiltaApp::recordGainmapInfo() {
    kel::JsonWriter& w = mParamRecord;
    const BiltaGainmapInfo& g = config.extraParam.gainmapInfo;
    const void* node = w.newNode(w.root(), "gainmapInfo");
    w.setIntSubNode(node, "type", g.type);
    const void* gain = w.newNode(node, "gainmap");
    // An absent gainmap leaves an empty node; its type is still recorded.
    if (g.gainmap == nullptr || g.gainmap->data[0] == nullptr) return;
    recordImage(gain, *g.gainmap, dumpImage("src_gainmap", *g.gainmap, true), true);
}

void BiltaApp::recordParam(const QIVParams& param) {
    kel::ScopeTrace trace("recordParam");
    if (!mDumpEnable) return;
    kel::JsonWriter& w = mParamRecord;
    const void* node = w.newNode(w.root(), "qivParams");
    w.setIntSubNode(node, "qivParamNum", param.qivParamNum);
    // processQIVTool has already refused a count over the limit; this keeps the array bound for a
    // direct caller, since the method is public.
    const int32_t n = clampCount(param.qivParamNum, MAX_QIV_FACE_NUM);
    for (int32_t i = 0; i < n; ++i) {
        const QIVFaceParam& q = param.qivFaceParams[i];
        const void* face = w.newNode(node, std::to_string(i));
        const void* hd = w.newNode(face, "hdNetParam");
        w.setIntSubNode(hd, "hdNetType", q.hdNetParam.hdNetType);
        w.setIntSubArray(hd, "hdNetOutRatios", q.hdNetParam.hdNetOutRatios, 7);
        w.setIntSubArray(hd, "blendRatios", q.hdNetParam.blendRatios, 7);
        const QIVFaceNetParam& f = q.faceNetParam;
        const void* fn = w.newNode(face, "faceNetParam");
        w.setIntSubNode(fn, "faceNetType", f.faceNetType);
        w.setIntSubNode(fn, "moleRemoval", f.moleRemoval);
        w.setIntSubNode(fn, "skinSoften", f.skinSoften);
        w.setIntSubNode(fn, "depouch", f.depouch);
        w.setIntSubNode(fn, "deblemish", f.deblemish);
        // The lengths 4 and 7 repeat the array sizes in the parameter structs; the table in
        // qivRatiosOk uses the same numbers and has to change with them.
        w.setIntSubArray(fn, "fiveSenseRatios", f.fiveSenseRatios, 4);
        w.setIntSubArray(fn, "faceSkinRatios", f.faceSkinRatios, 4);
        w.setIntSubArray(fn, "faceHairRatios", f.faceHairRatios, 4);
        w.setIntSubArray(fn, "bodyOtherRatios", f.bodyOtherRatios, 4);
        w.setIntSubArray(fn, "silkwormRatios", f.silkwormRatios, 4);
        w.setIntSubArray(fn, "faceGainR", f.faceGainR, 4);
        w.setIntSubArray(fn, "faceGainG", f.faceGainG, 4);
        w.setIntSubArray(fn, "faceGainB", f.faceGainB, 4);
        w.setIntSubArray(fn, "struFusionRatios", f.struFusionRatios, 4);
        w.setIntSubArray(fn, "blendRatios", f.blendRatios, 7);
        const void* mole = w.newNode(face, "moleNetParam");
        w.setIntSubNode(mole, "moleNetType", q.moleNetParam.moleNetType);
        w.setIntSubNode(mole, "score", q.moleNetParam.score);
        w.setIntSubNode(mole, "c0", q.moleNetParam.c0);
        w.setIntSubNode(mole, "c1", q.moleNetParam.c1);
        const void* body = w.newNode(face, "bodyNetParam");
        w.setIntSubNode(body, "bodyNetType", q.bodyNetParam.bodyNetType);
        w.setIntSubArray(body, "bodyNetOutRatios", q.bodyNetParam.bodyNetOutRatios, 7);
        w.setIntSubArray(body, "bodydetailRatios", q.bodyNetParam.bodydetailRatios, 7);
        const void* fusion = w.newNode(face, "fusion");
        w.setIntSubNode(fusion, "colorFix", q.fusion.colorFix);
        w.setIntSubArray(fusion, "detailFusionRatios", q.fusion.detailFusionRatios, 7);
        w.setIntSubArray(fusion, "sharpenWeights", q.fusion.sharpenWeights, 7);
    }
}
