// The per-frame driver: the sibling libraries, focus and distance, admission of the faces,
// then preparation, ratios and the graph of the configured mode.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "algo/bilta_algo.h"
#include "algo/face_select.h"
#include "imgops/bilta_img_ops.h"
#include "kel/kel_debugger.h"
#include "runtime/kel_image_ops.h"
#include "runtime/saturate.h"
#include "runtime/thread_pool.h"
#include "runtime/time_cost.h"

using ubo::clampCount;

using ubo::elapsedMs;

namespace {

// Serves two checks: interpolateRatio treats ratios closer than this as equal, and admitFace drops
// a face whose skin ratio is not above it.
constexpr double kRatioTolerance = 0.001;
// Odd, so that the window reaches 2 samples to each side of its centre; the literal 2 in
// calcFocusDistance's window lambda goes with this value.
constexpr int32_t kFocusWindow = 5;
// Must not be smaller than kFocusWindow: calcFocusDistance shifts its window back inside the image
// and relies on the image being at least that wide and high.
constexpr int32_t kMinDepthSide = 5;

// Coordinates outside the image read the nearest edge sample. The stride counts bytes, so the row
// address is worked out on the byte pointer, in 64 bits, before the cast to float. The image needs
// at least one sample, because clamping on an empty one still yields index 0.
float distanceAt(const VImage& dist, int32_t x, int32_t y) {
    x = std::max(0, std::min(x, static_cast<int32_t>(dist.width) - 1));
    y = std::max(0, std::min(y, static_cast<int32_t>(dist.height) - 1));
    const uint8_t* row = dist.data[0] + static_cast<int64_t>(y) * dist.stride[0];
    return reinterpret_cast<const float*>(row)[x];
}

// The upper bound is the smaller of the face's own count and the array size, so a pointNum above
// FACE_MAX_POINTS cannot lead to an index past the array.
bool hasPoint(const FaceItem& face, int32_t i) { return i >= 0 && i < std::min(face.pointNum, FACE_MAX_POINTS); }

// Linear search in which empty slots are skipped and the first entry with the nid wins. Returns
// null when the net has no configuration, which callers have to test. The pointer refers to the
// live configuration, so admitFace's writes through it outlast the frame.
ModelConfig* modelConfigOf(BiltaConfig& config, int32_t nid) {
    const int32_t n = clampCount(config.modelConfigNum, MAX_MODEL_CONFIG_NUM);
    for (int32_t i = 0; i < n; ++i) {
        if (config.modelConfigs[i] != nullptr && config.modelConfigs[i]->nid == nid) return config.modelConfigs[i];
    }
    return nullptr;
}

// The request texts live in the algorithm's strings while the library runs.
void fillRequest(AdapterRequest& request, std::string& path, std::string& dumpDir, std::string& dumpName,
                 const char* configPath, const char* suffix) {
    const kel::Debugger* debugger = kel::Default::getDebugger();
    // configPath must not be null, since a std::string cannot be assigned from a null pointer.
    path = configPath;
    dumpDir = debugger->dumpPath() + "/";
    dumpName = debugger->dumpFilePrefix() + suffix;
    // The pointers are taken only after all three strings have their final text, because an
    // assignment may move a string's buffer. They stay valid until one of the strings is changed
    // or destroyed.
    request.path = path.c_str();
    request.dumpDir = dumpDir.c_str();
    request.dumpName = dumpName.c_str();
}

}  // namespace

// Puts the highest faceType first. Equal types compare as false both ways, as std::sort requires,
// and their order among themselves is unspecified because std::sort is not stable.
bool compareFaceType(const FaceItem& a, const FaceItem& b) { return a.faceType > b.faceType; }

// Nearest sample first, which lets processFocusInfo pick a percentile by index.
bool compareDepthSample(const DepthSample& a, const DepthSample& b) { return a.value < b.value; }

// Linear blend from a at t = 0 to b at t = 1, with no clamping of t. From 0.5 to 0.8 at t = 0.5 it
// gives 0.65; from 0.5 to 0.5005 the gap is under the tolerance and b is returned for whatever t.
float interpolateRatio(float a, float b, float t) {
    const float diff = b - a;
    if (std::fabs(static_cast<double>(diff)) < kRatioTolerance) return b;
    return a + t * diff;
}

// Clears what the last run left in each face, while inputs such as valid, faceID and the points
// are kept. It runs before admission, so it also covers faces that are dropped later.
void BiltaAlgo::resetFrameState() {
    // A copy that failed last frame would put the old working image over this frame's source;
    // a retouch frame has no focus, so the overlay must not draw the last one.
    mWorkCopyPending = 0;
    mFocusValid = 0;
    for (FaceItem& face : mFaceItems) {
        face.faceHDNetRes = 0;
        face.faceNetRes = 0;
        face.moleNetRes = 0;
        face.sutNetRes = 0;
        face.hairNetRes = 0;
        face.SRNetRes = 0;
        face.bodyNetRes = 0;
        face.gainmapRes = 0;
        face.faceHDNetFallback = 0;
        face.blendPath = 0;
        face.hairFound = 0;
        face.SRFusionMaskFailed = 0;
        for (int i = 0; i < 4; ++i) {
            face.hairBox[i] = 0;
            face.hairSearchBox[i] = 0;
            face.bodyBox[i] = 0;
            face.bodySearchBox[i] = 0;
        }
    }
}

// Expects mFaceItems to be filled already and shrinks it to the admitted faces. The order matters:
// the quality and moire libraries get the faces first, then the focus is found, then admitFace
// judges each face against both, and only then are the images prepared and the graph run. Returns
// BILTA_ERR_STATE for a mode without an effect or graph and BILTA_ERR_ABORTED when an abort is
// seen.
int BiltaAlgo::process(const BiltaProcParam& param) {
    // A frame holds the thread pool that a create elsewhere would rebuild.
    ubo::GlobalPoolUse poolUse;
    resetFrameState();
    const BaseConfig& base = config->baseConfig;
    const int32_t algoMode = base.algoMode;
    if (algoMode < 0 || mEffectIdx < 0) {
        // The retouch configuration chooses no effect: nothing to admit faces against.
        BLOGD("unsupported algoMode %d", algoMode);
        return BILTA_ERR_STATE;
    }

    // Has to run before admission, which reads iqaScore for the quality ratios and moire for the
    // moire test.
    if (base.iqaConfig.use != 0 && !aborted()) {
        fillRequest(mIqaCreate, mIqaPath, mDumpDir, mIqaDumpName, base.iqaConfig.path, "_iqa");
        tondProcess(TondHelper::getInstance(), &param.srcImg, devRotation, mFaceItems, &mIqaCreate);
    }
    const bool rixUse = base.rixConfig.use != 0;
    if (rixUse && !aborted()) {
        fillRequest(mRixCreate, mRixPath, mDumpDir, mRixDumpName, base.rixConfig.path, "_rix");
        rixProcess(RIXHelper::getInstance(), &param.srcImg, devRotation, mFaceItems, &mRixCreate);
    }
    // A plain return is enough here: the distance image has not been created and prevProcess has
    // not run.
    if (aborted()) return BILTA_ERR_ABORTED;

    const int32_t width = static_cast<int32_t>(param.srcImg.width);
    const int32_t height = static_cast<int32_t>(param.srcImg.height);
    mFocusValid = 0;
    // processFocusInfo sets this only when it takes the focus from a face's point, so it must be
    // cleared first or last frame's face would be exempt from the distance check.
    mFocusFaceIdx = -1;
    VImage distance{};
    float focusDistance = 0.f;
    if (config->effectConfigs[mEffectIdx].depthConfig.use != 0) {
        // A failure here does not fail the frame: mFocusValid stays 0 and admitFace gives the
        // faces a distance factor of 1. calcFocusDistance reads mFocusPoint, so it may run only
        // after processFocusInfo has filled it.
        if (processFocusInfo(param, distance, mFocusPoint) == BILTA_OK) {
            focusDistance = calcFocusDistance(distance, width, height);
            mFocusValid = 1;
            BLOGD("Focus on the face[%d]", mFocusFaceIdx);
        }
    }

    // The faces are moved out and the admitted ones are pushed back in their old order. The clear
    // is needed because a moved-from vector has unspecified contents. While the loop runs,
    // mFaceItems holds only the faces admitted so far.
    std::vector<FaceItem> candidates = std::move(mFaceItems);
    mFaceItems.clear();
    for (FaceItem& face : candidates) {
        if (admitFace(face, param.srcImg, distance, focusDistance, width, height)) mFaceItems.push_back(std::move(face));
    }
    // Admission is the last reader of the distance image. The call is also reached when the focus
    // step was skipped and distance is still zeroed.
    deleteImg(&allocator, &distance);

    int64_t start = kel::TimeCounter::getUTime();
    // A failure returns directly, without postProcess; once this has succeeded, the exits ahead of
    // the graph call postProcess(param) first, and a new exit there should do the same.
    int ret = prevProcess(param);
    if (ret != BILTA_OK) {
        BLOGE("%s failed! ret %d", "prevProcess", ret);
        return ret;
    }
    BLOGD("%-36s timecost %-7.3f ms", "prevProcess", elapsedMs(start));
    const FrameImagesOnUnwind frameImages(*this, param);

    ret = refineMask(param);
    if (ret != BILTA_OK) {
        postProcess(param);
        BLOGE("refineMask failed, ret = %d", ret);
        return ret;
    }
    // Positions in mFaceItems change here, so an index into the vector taken earlier no longer
    // fits. face.index travels with the face, and mFocusFaceIdx refers to that.
    std::sort(mFaceItems.begin(), mFaceItems.end(), compareFaceType);
    if (aborted()) {
        postProcess(param);
        return BILTA_ERR_ABORTED;
    }

    start = kel::TimeCounter::getUTime();
    applyFaceConfigParams();
    BLOGD("%-36s timecost %-7.3f ms", "applyFaceConfigParams", elapsedMs(start));

    // Modes above 8 pass through admission and preparation but have no graph, so the prepared
    // images are released before the error is returned.
    if (algoMode > 8) {
        BLOGD("unsupported algoMode %d", algoMode);
        postProcess(param);
        return BILTA_ERR_STATE;
    }
    const bool hd = isHDMode(algoMode);
    mGraphMode = hd ? 2 : 4;
    const char* name = hd ? "processHD" : "processSkin";
    // param is const, so the graph is handed a copy of it.
    BiltaProcParam frame = param;
    start = kel::TimeCounter::getUTime();
    ret = hd ? processHD(frame) : processSkin(frame);
    if (ret != BILTA_OK) {
        BLOGE("%s failed! ret %d", name, ret);
        return ret;
    }
    BLOGD("%-36s timecost %-7.3f ms", name, elapsedMs(start));
    // An abort that reached the graph abandons the frame once it is torn down.
    if (aborted()) return BILTA_ERR_ABORTED;
    return BILTA_OK;
}

// Returns false to drop the face from the frame, and fills in the face's ratios, attributes and
// net ids on the way, so a refused face may be partly written. The net selection has to come
// before the sharpness and net checks, which read the chosen ids. mEffectIdx must be a valid
// index, as process ensures for negative values.
bool BiltaAlgo::admitFace(FaceItem& face, const VImage& src, const VImage& distance, float focusDistance, int32_t width,
                          int32_t height) {
    const BaseConfig& base = config->baseConfig;
    const int32_t algoMode = base.algoMode;
    const EffectConfig& effect = config->effectConfigs[mEffectIdx];

    if (face.valid == 0) {
        BLOGW("skip face[%d], faceItem is invalid (initFaceItem failed)", face.index);
        return false;
    }

    // The face that supplied the focus point needs no check against itself. When the focus came
    // from elsewhere, mFocusFaceIdx is -1 and the faces are measured against the focus distance.
    if (mFocusValid != 0 && face.index != mFocusFaceIdx) {
        float faceDistance = 0.f;
        if (!checkFaceDistance(face, distance, faceDistance, width, height, focusDistance)) {
            BLOGW("bypass face[%d] since distance not valid! focusDistance %.2f faceDistance %.2f", face.index,
                  focusDistance, faceDistance);
            return false;
        }
    } else {
        face.distanceFactor = 1.0f;
    }
    BLOGD("face[%d] distance factor %.2f", face.index, face.distanceFactor);

    const BiltaExtraParam& extra = config->extraParam;
    face.ageType = 0;
    face.genderType = 0;
    // Attributes are matched by faceID, not by position, and the first match wins. A face without
    // an entry keeps 0 for both types.
    const int32_t attrNum = clampCount(extra.faceNum, MAX_FACE_NUM);
    for (int32_t i = 0; i < attrNum; ++i) {
        if (extra.faceAttrs[i].faceID == face.faceID) {
            face.ageType = extra.faceAttrs[i].ageType;
            face.genderType = extra.faceAttrs[i].genderType;
            break;
        }
    }

    // selectFaceNetModel logs its own refusal.
    if (selectFaceNetModel(face, effect, algoMode, base.iqaConfig.use != 0) != BILTA_OK) return false;
    BLOGD("face[%d] type %d faceNetId %d moleNetId %d sutNetId %d hairNetId %d faceHDNetId %d SRNetId %d", face.index,
          face.faceType, face.faceNetId, face.moleNetId, face.sutNetId, face.hairNetId, face.faceHDNetId,
          face.SRNetId);
    const FaceConfig& fc = effect.faceConfigs[face.faceType];

    // Full effect is the default: it remains when the quality step is off, and also when the score
    // lies at or above the last segment, where applyQualityRatios writes nothing.
    face.iqaRatio = 1.0f;
    face.iqaRatioSkin = 1.0f;

    if (fc.rixUse != 0 && base.rixConfig.use != 0 && face.moire == 1) {
        BLOGW("bypass face[%d] since moire", face.index);
        return false;
    }

    // Sharpness is judged at the input size of the net that will see the face; the HD net is
    // preferred when one was selected.
    const int32_t lapNid = face.faceHDNetId != INVALID_NID ? face.faceHDNetId : face.faceNetId;
    const ModelConfig* lapModel = lapNid != INVALID_NID ? modelConfigOf(*config, lapNid) : nullptr;
    // Without either net (modes above 8) there is no input size to measure at; a net that is not
    // configured drops the face below.
    if (fc.runUse != 0 && lapModel != nullptr) {
        // The landmark box can reach past the frame, so it is clipped before a view is cropped
        // from the source.
        int32_t box[4] = {std::max(0, face.landmarkBox[0]), std::max(0, face.landmarkBox[1]),
                          std::min(width, face.landmarkBox[2]), std::min(height, face.landmarkBox[3])};
        // Starts as an error so that a box left empty by the clipping, for which nothing is
        // measured, drops the face at the status test below.
        int32_t status = BILTA_ERR_PARAM;
        face.laplacianUsed = 1;
        face.laplacian = 0.f;
        if (box[2] > box[0] && box[3] > box[1]) {
            VImage view{};
            cropImageView(src, view, box);
            // Only the view's label changes; src keeps its own format.
            view.format = kVIFormatGray;
            face.laplacian = calcLaplacianVar(view, lapModel->width, lapModel->height, &status);
            char name[64];
            std::snprintf(name, sizeof(name), "%d_calc_lap_cropped_%.6f", face.index, face.laplacian);
            dumpImage(name, view, true);
        }
        BLOGD("face[%d] laplacian %-9.6f minLaplician %-9.6f", face.index, face.laplacian, fc.MinLaplacian);
        // A low Laplacian variance means few sharp edges, so a blurred face is dropped. A value
        // equal to MinLaplacian is still accepted.
        if (status != BILTA_OK || face.laplacian < fc.MinLaplacian) {
            BLOGW("bypass face[%d] since laplacian value not valid! lap %.2f", face.index, face.laplacian);
            return false;
        }
    }

    if (fc.iqaUse != 0 && base.iqaConfig.use != 0) {
        face.iqaUsed = 1;
        const QualitySection q = applyQualityRatios(face, fc);
        // Only the skin ratio decides: at 0.001 or less the face is dropped, even if iqaRatio is
        // higher.
        if (static_cast<double>(face.iqaRatioSkin) <= kRatioTolerance) {
            BLOGW("bypass face[%d] since iqaScore value not valid! iqaScore %f", face.index, face.iqaScore);
            return false;
        }
        BLOGD("face[%d] iqaScore %f in section([%f, %f) ratio[%f, %f) ratioSkin[%f, %f)): iqaRatio %f iqaRatioSkin %f",
              face.index, face.iqaScore, q.lo, q.hi, q.ratioLo, q.ratioHi, q.skinLo, q.skinHi, face.iqaRatio,
              face.iqaRatioSkin);
    }

    // A selected id is not enough; the net must also be present in mNetModels.
    auto known = [&](int32_t nid) { return mNetModels.find(nid) != mNetModels.end(); };
    // HD modes need just the HD net. Other modes up to 8 need all four nets listed below, with no
    // exemption for INVALID_NID, and modes above 8 skip this test.
    if (isHDMode(algoMode)) {
        if (!known(face.faceHDNetId)) {
            BLOGW("skip face[%d], HD mode invalid faceHDNetId %d", face.index, face.faceHDNetId);
            return false;
        }
    } else if (algoMode <= 8) {
        const struct {
            int32_t nid;
            const char* name;
        } nets[] = {{face.faceNetId, "faceNetId"},
                    {face.faceHDNetId, "faceHDNetId"},
                    {face.moleNetId, "moleNetId"},
                    {face.sutNetId, "sutNetId"}};
        for (const auto& net : nets) {
            if (!known(net.nid)) {
                BLOGW("skip face[%d], unknown %s %d", face.index, net.name, net.nid);
                return false;
            }
        }
    }
    // The hair net, like the SR net below, is optional: INVALID_NID means the face goes without
    // it, but an id that was chosen must be known.
    if (face.hairNetId != INVALID_NID && !known(face.hairNetId)) {
        BLOGW("skip face[%d], unknown hairNetId %d", face.index, face.hairNetId);
        return false;
    }
    if (face.SRNetId != INVALID_NID && !known(face.SRNetId)) {
        BLOGW("skip face[%d], unknown SRNetId %d", face.index, face.SRNetId);
        return false;
    }

    if (face.faceNetId != INVALID_NID) {
        ModelConfig* model = modelConfigOf(*config, face.faceNetId);
        if (model != nullptr) {
            const int32_t padding = (algoMode == 0 && face.faceType >= 1 && face.faceType <= 3) ? 36 : 0;
            // A negative padding means not set yet. The value goes into the shared configuration,
            // so the first face admitted with a net fixes it for later ones: in mode 0 a face of
            // type 2 sets 36, and a following face of type 5 on the same net still gets 36.
            if (model->inRPadding < 0) model->inRPadding = padding;
            if (model->outRPadding < 0) model->outRPadding = padding;
        }
    }
    return true;
}

// Turns the quality score into the two ratios through segments that must be sorted by rising
// lessThan. Below the first limit the first segment's ratios apply unchanged, between two limits
// they are interpolated, and from the last limit on the face keeps the ratios it came with. With
// limits 20 and 60 and ratios 0.2 and 1.0, a score of 30 gives t = 0.25 and a ratio of 0.4. The
// returned section only feeds the log.
BiltaAlgo::QualitySection BiltaAlgo::applyQualityRatios(FaceItem& face, const FaceConfig& fc) {
    const int32_t n = clampCount(fc.segNum, MAX_IQA_SEG_NUM);
    const float q = face.iqaScore;
    int32_t i = 0;
    while (i < n && !(q < fc.segments[i].lessThan)) ++i;
    float lo = 0.f, hi = 0.f, rLo = 0.f, rHi = 0.f, sLo = 0.f, sHi = 0.f;
    if (i == 0 && n > 0) {
        const IQASegment& s = fc.segments[0];
        face.iqaRatio = s.ratio;
        face.iqaRatioSkin = s.ratioSkin;
        hi = s.lessThan;
        rLo = rHi = s.ratio;
        sLo = sHi = s.ratioSkin;
    } else if (i > 0 && i < n) {
        const IQASegment& p = fc.segments[i - 1];
        const IQASegment& s = fc.segments[i];
        // The search stopped here because the score is at least p.lessThan and below s.lessThan,
        // so the divisor is positive and t lies in [0, 1).
        const float t = (q - p.lessThan) / (s.lessThan - p.lessThan);
        face.iqaRatio = interpolateRatio(p.ratio, s.ratio, t);
        face.iqaRatioSkin = interpolateRatio(p.ratioSkin, s.ratioSkin, t);
        lo = p.lessThan;
        hi = s.lessThan;
        rLo = p.ratio;
        rHi = s.ratio;
        sLo = p.ratioSkin;
        sHi = s.ratioSkin;
    }
    return {lo, hi, rLo, rHi, sLo, sHi};
}

// Converts the depth map into distances and settles the focus point in source pixels. The choices,
// in order, are the given point, a face point inside the focus rectangle, a near sample of the
// rectangle, and the rectangle's centre. On success the caller owns the distance image and must
// free it.
int BiltaAlgo::processFocusInfo(const BiltaProcParam& param, VImage& distance, int32_t focusPoint[2]) {
    kel::ScopeTrace trace("processFocusInfo");
    const BiltaDepthInfo& info = config->extraParam.depthInfo;
    const int32_t width = static_cast<int32_t>(param.srcImg.width);
    const int32_t height = static_cast<int32_t>(param.srcImg.height);
    if (info.type != 0) {
        BLOGE("Unsupport depth type %d", info.type);
        return BILTA_ERR_PARAM;
    }
    if (info.depth == nullptr) {
        BLOGE("depth is nullptr");
        return BILTA_ERR_PARAM;
    }
    const VImage& depth = *info.depth;
    // The focus window needs 5 x 5 samples; a GrayU16 row needs two bytes per sample (in 64 bits:
    // the caller's width is any 32-bit value).
    const int64_t rowBytes = static_cast<int64_t>(depth.width) * (depth.format == kVIFormatGrayU16 ? 2 : 1);
    if (depth.data[0] == nullptr || depth.width < static_cast<uint32_t>(kMinDepthSide) ||
        depth.height < static_cast<uint32_t>(kMinDepthSide) || depth.stride[0] < rowBytes) {
        BLOGE("depth is invalid");
        return BILTA_ERR_PARAM;
    }
    const int32_t* fp = info.focusPoint;
    const int32_t* fr = info.focusRect;
    // Coordinates start at 1, so a point with a 0 in either place, such as (0, 0), counts as not
    // given and the rectangle is used.
    const bool pointUsable = fp[0] >= 1 && fp[0] < width && fp[1] >= 1 && fp[1] < height;
    // The rectangle is left, top, right, bottom in source pixels; it must lie inside the frame and
    // have a positive area.
    const bool rectUsable =
        fr[0] >= 0 && fr[1] >= 0 && fr[2] < width && fr[3] < height && fr[2] > fr[0] && fr[3] > fr[1];
    if (!pointUsable && !rectUsable) {
        BLOGE("focusPoint and focusRect is invalid, focusPoint[%d, %d] focusRect[%d, %d, %d, %d]", fp[0], fp[1], fr[0],
              fr[1], fr[2], fr[3]);
        return BILTA_ERR_PARAM;
    }
    if (depth.format != kVIFormatGrayU16) {
        BLOGE("Unsupport depth format %d", static_cast<int>(depth.format));
        return BILTA_ERR_PARAM;
    }
    // Created only after the input checks have passed, so those early returns leave nothing to
    // free.
    const int ret = createImage(&allocator, depth.width, depth.height, kVIFormatGrayFLOAT, &distance);
    if (ret != BILTA_OK) {
        BLOGE("createImage failed! ret=%d", ret);
        return ret;
    }
    depthToDistance(depth, distance, info.fb);

    // Factors from source pixels to depth samples: with a source 4000 wide and a depth map 400
    // wide, sx is 0.1 and x = 1230 falls on sample 123.
    const float sx = static_cast<float>(depth.width) / static_cast<float>(width);
    const float sy = static_cast<float>(depth.height) / static_cast<float>(height);
    if (pointUsable) {
        focusPoint[0] = fp[0];
        focusPoint[1] = fp[1];
    } else {
        bool found = false;
        for (const FaceItem& face : mFaceItems) {
            // Having point 99 implies having point 96, so one test covers both candidates.
            if (!hasPoint(face, 99)) continue;
            const int32_t* candidates[2] = {face.points[96], face.points[99]};
            const int32_t* chosen = nullptr;
            float chosenValue = 0.f;
            for (const int32_t* p : candidates) {
                // Strictly inside: a point on the rectangle's border does not count.
                if (!(fr[0] < p[0] && p[0] < fr[2] && fr[1] < p[1] && p[1] < fr[3])) continue;
                const float v = distanceAt(distance, static_cast<int32_t>(static_cast<float>(p[0]) * sx),
                                           static_cast<int32_t>(static_cast<float>(p[1]) * sy));
                // The nearer of the two points wins within a face. Between faces the order in
                // mFaceItems decides, since the loop stops at the first face with a usable point.
                if (chosen == nullptr || v < chosenValue) {
                    chosen = p;
                    chosenValue = v;
                }
            }
            if (chosen != nullptr) {
                focusPoint[0] = chosen[0];
                focusPoint[1] = chosen[1];
                mFocusFaceIdx = face.index;
                found = true;
                break;
            }
        }
        if (!found) {
            // The rectangle in depth samples, right and bottom edges excluded. Truncation can
            // leave it empty: at a scale of 0.1, source columns 12 to 18 become 1 to 1, and the
            // centre of the rectangle is used instead.
            const int32_t c0 = static_cast<int32_t>(static_cast<float>(fr[0]) * sx);
            const int32_t c1 = std::min(static_cast<int32_t>(static_cast<float>(fr[2]) * sx),
                                        static_cast<int32_t>(distance.width));
            const int32_t r0 = static_cast<int32_t>(static_cast<float>(fr[1]) * sy);
            const int32_t r1 = std::min(static_cast<int32_t>(static_cast<float>(fr[3]) * sy),
                                        static_cast<int32_t>(distance.height));
            std::vector<DepthSample> samples;
            for (int32_t y = r0; y < r1; ++y) {
                for (int32_t x = c0; x < c1; ++x) samples.push_back({x, y, distanceAt(distance, x, y)});
            }
            if (samples.empty()) {
                focusPoint[0] = (fr[0] + fr[2]) / 2;
                focusPoint[1] = (fr[1] + fr[3]) / 2;
            } else {
                std::sort(samples.begin(), samples.end(), compareDepthSample);
                // Takes the sample 15 percent of the way from the nearest, so that a few stray
                // near values do not decide the focus. Of 90 samples it is index 13; the index
                // stays below the size for any non-empty list.
                const DepthSample& s = samples[static_cast<size_t>(static_cast<double>(samples.size()) * 0.15)];
                // Dividing by the scale leads back to source pixels, the unit calcFocusDistance
                // expects.
                focusPoint[0] = static_cast<int32_t>(static_cast<float>(s.x) / sx);
                focusPoint[1] = static_cast<int32_t>(static_cast<float>(s.y) / sy);
            }
        }
    }

    // Debug picture only: a failed allocation is logged and the focus result stands.
    if (mDumpEnable) {
        ImageBuffer view(&allocator, distance.width, distance.height, kVIFormatGray);
        if (view.data[0] == nullptr) {
            BLOGE("createImage failed");
        } else {
            const VImage u8 = view.image();
            float lo = distanceAt(distance, 0, 0), hi = lo;
            for (uint32_t y = 0; y < distance.height; ++y) {
                for (uint32_t x = 0; x < distance.width; ++x) {
                    const float v = distanceAt(distance, static_cast<int32_t>(x), static_cast<int32_t>(y));
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            // Stretches the distances to 0 to 255; with 500 and 1500 as the extremes, 1000 becomes
            // 127. A flat image has no range, and the 1 avoids a division by zero.
            const float range = hi > lo ? hi - lo : 1.f;
            for (uint32_t y = 0; y < distance.height; ++y) {
                for (uint32_t x = 0; x < distance.width; ++x) {
                    const float v = distanceAt(distance, static_cast<int32_t>(x), static_cast<int32_t>(y));
                    u8.data[0][static_cast<int64_t>(y) * u8.stride[0] + x] =
                        static_cast<uint8_t>((v - lo) / range * 255.f);
                }
            }
            const int rect[4] = {static_cast<int>(static_cast<float>(fr[0]) * sx),
                                 static_cast<int>(static_cast<float>(fr[1]) * sy),
                                 static_cast<int>(static_cast<float>(fr[2]) * sx),
                                 static_cast<int>(static_cast<float>(fr[3]) * sy)};
            drawRect(u8, rect, 0xFF);
            const int point[2] = {static_cast<int>(static_cast<float>(focusPoint[0]) * sx),
                                  static_cast<int>(static_cast<float>(focusPoint[1]) * sy)};
            const int next[2] = {point[0] + 1, point[1] + 1};
            drawPoints(u8, point, 1, 0, 3);
            drawPoints(u8, next, 1, 0xFF, 3);
            dumpImage("depth_u8", u8, true);
        }
    }
    return BILTA_OK;
}

// Gives the median distance of the 5 x 5 samples around mFocusPoint, converted from source pixels
// to depth samples. Relies on processFocusInfo having refused depth maps smaller than 5 in either
// direction.
float BiltaAlgo::calcFocusDistance(const VImage& distance, int32_t width, int32_t height) {
    const int32_t dw = static_cast<int32_t>(distance.width);
    const int32_t dh = static_cast<int32_t>(distance.height);
    const int32_t px = static_cast<int32_t>(static_cast<float>(mFocusPoint[0]) *
                                            (static_cast<float>(dw) / static_cast<float>(width)));
    const int32_t py = static_cast<int32_t>(static_cast<float>(mFocusPoint[1]) *
                                            (static_cast<float>(dh) / static_cast<float>(height)));
    // Keeps the window at full size by shifting it at the borders instead of cutting it. For a
    // size of 100, p = 50 gives 48 to 52, p = 1 gives 0 to 4, and p = 99 gives 95 to 99.
    auto window = [](int32_t p, int32_t size, int32_t* lo, int32_t* hi) {
        *lo = p < 2 ? 0 : p - 2;
        *hi = *lo + kFocusWindow - 1;
        if (*hi >= size) {
            *hi = size - 1;
            *lo = *hi - (kFocusWindow - 1);
        }
    };
    int32_t x0, x1, y0, y1;
    window(px, dw, &x0, &x1);
    window(py, dh, &y0, &y1);
    std::vector<float> values;
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t x = x0; x <= x1; ++x) values.push_back(distanceAt(distance, x, y));
    }
    std::sort(values.begin(), values.end());
    // Index 12 of 25 sorted values: the median, which a few bad depth samples around the focus
    // hardly move.
    const float value = values[values.size() / 2];
    BLOGD("The average distance of the focus area(%d, %d, %d, %d) is %.1f mm ,focus point(%d, %d)", x0, y0, x1, y1,
          value, px, py);
    return value;
}

// Compares the mean distance over the box around four face points with the focus distance and sets
// distanceFactor between 1 and 0. Returns false only when the factor reaches 0. faceDistance is
// written only if the box covers samples.
bool BiltaAlgo::checkFaceDistance(FaceItem& face, const VImage& distance, float& faceDistance, int32_t width,
                                  int32_t height, float focusDistance) {
    face.distanceFactor = 1.0f;
    // A face without these points cannot be measured and stays in with full effect. The test for
    // 99 also covers the three lower ids.
    if (!hasPoint(face, 99)) return true;
    const int32_t ids[4] = {75, 81, 96, 99};
    int32_t minX = face.points[ids[0]][0], maxX = minX, minY = face.points[ids[0]][1], maxY = minY;
    for (int32_t id : ids) {
        minX = std::min(minX, face.points[id][0]);
        maxX = std::max(maxX, face.points[id][0]);
        minY = std::min(minY, face.points[id][1]);
        maxY = std::max(maxY, face.points[id][1]);
    }
    // A box wholly outside the frame ends up empty instead of being moved inside: with a width of
    // 4000 and minX at 5000, both columns land on the distance image's width and no sample is
    // counted.
    minX = std::min(minX, width);
    maxX = std::max(maxX, 0);
    minY = std::min(minY, height);
    maxY = std::max(maxY, 0);
    const float sx = static_cast<float>(distance.width) / static_cast<float>(width);
    const float sy = static_cast<float>(distance.height) / static_cast<float>(height);
    const int32_t x0 = std::max(0, static_cast<int32_t>(static_cast<float>(minX) * sx));
    const int32_t x1 = std::min(static_cast<int32_t>(distance.width), static_cast<int32_t>(static_cast<float>(maxX) * sx));
    const int32_t y0 = std::max(0, static_cast<int32_t>(static_cast<float>(minY) * sy));
    const int32_t y1 =
        std::min(static_cast<int32_t>(distance.height), static_cast<int32_t>(static_cast<float>(maxY) * sy));
    double sum = 0.0;
    int64_t count = 0;
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
            sum += distanceAt(distance, x, y);
            ++count;
        }
    }
    // A box over no sample has no mean: the face keeps its full effect.
    if (count == 0) return true;
    faceDistance = static_cast<float>(sum / static_cast<double>(count));

    const DepthConfig& dc = config->effectConfigs[mEffectIdx].depthConfig;
    const int32_t startMm = std::max(dc.reduceStart * 10, 0);
    // Never below startMm, so an end configured before the start turns the fade into a hard cut at
    // startMm.
    const int32_t endMm = std::max(dc.reduceEnd * 10, startMm);
    BLOGD("face[%d] distance %.2f, start %d end %d", face.index, faceDistance, startMm, endMm);
    // The sign is dropped, so faces in front of the focus fade just as those behind it do.
    const float d = std::fabs(faceDistance - focusDistance);
    if (d <= static_cast<float>(startMm)) {
        face.distanceFactor = 1.0f;
        return true;
    }
    if (d >= static_cast<float>(endMm)) {
        face.distanceFactor = 0.0f;
        return false;
    }
    // The divisor cannot be zero: if the limits were equal, one of the two tests above would have
    // returned. With reduceStart 10 and reduceEnd 30 the limits are 100 and 300, and a difference
    // of 150 gives a factor of 0.75.
    face.distanceFactor = 1.0f - (d - static_cast<float>(startMm)) / static_cast<float>(endMm - startMm);
    return true;
}
