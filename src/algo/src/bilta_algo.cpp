// The algorithm object's lifecycle: models, GPU set-up, effect choice, face records, teardown.
#include "algo/bilta_algo.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include "algo/face_select.h"
#include "algo/net_model_sd_qcom.h"
#include "imgops/bilta_img_ops_opencl.h"
#include "kel/kel_debugger.h"
#include "runtime/IonHelper.h"
#include "runtime/kel_image_ops.h"
#include "runtime/kernel_map.h"
#include "runtime/saturate.h"

using ubo::clampCount;

namespace {

constexpr int32_t kQcomEngine = 6;

// Handles holding the OpenCL context and the kernel map, and the lock that orders their set-up
// and release. Taken before the kernel map's lock, never after it.
int32_t gGpuHolders = 0;

// A function-local static is built on first use, and by one thread only, so the lock exists before
// the first handle asks for it, whatever the order of static construction.
std::mutex& gpuLifetimeMutex() {
    static std::mutex mutex;
    return mutex;
}

// The upper bound is excluded, so neighbouring ranges can share a limit without both matching:
// with 1.0 to 2.0 and 2.0 to 5.0, a value of 2.0 falls in the second alone. A NaN matches no
// range.
bool inRange(float value, float lo, float hi) { return lo <= value && value < hi; }

// The luminance that a configuration with this lumType compares.
float lumValue(int32_t lumType, const BiltaInitParam& param) {
    return lumType != 0 ? param.luxIndex : static_cast<float>(param.isoValue);
}

}  // namespace

// Builds one net per usable model record, in configuration order. A null record, an unknown kind
// or a bad base index drops that model alone, and construction goes on with the rest. Nothing is
// reported to the caller except through the log.
BiltaAlgo::BiltaAlgo(BiltaConfig* config, void* allocCtx) : allocator(allocCtx, "bilta", "bilta"), config(config) {
    const int32_t dumpLevel = kel::Default::getDebugger()->dumpLevel.load();
    // Bit 1 of the level alone decides: levels 2 and 3 switch dumps on, 1 and 4 do not. The level
    // is sampled here, and dumpImage later tests only this member.
    mDumpEnable = (dumpLevel & 0x2) != 0 ? 1 : 0;
    BLOGI("BiltaAlgo dumpLevel %d dumpEnable %d", dumpLevel, mDumpEnable);

    const int32_t modelNum = clampCount(config->modelConfigNum, MAX_MODEL_CONFIG_NUM);
    for (int32_t i = 0; i < modelNum; ++i) {
        ModelConfig* record = config->modelConfigs[i];
        if (record == nullptr) continue;
        std::unique_ptr<NetModel> model;
        if (record->kind == 1) {
            SDModelConfig* sd = static_cast<SDModelConfig*>(record);
            // baseModelId is an index into sdBaseModelConfigs, not a nid, so it is checked against
            // the array before it is used.
            if (sd->baseModelId < 0 || sd->baseModelId >= clampCount(config->sdBaseModelConfigNum, MAX_SD_BASE_MODEL_NUM)) {
                BLOGE("model nid %d names no SD base model (baseModelId %d)", sd->nid, sd->baseModelId);
                continue;
            }
            const SDBaseModelConfig& base = config->sdBaseModelConfigs[sd->baseModelId];
            // Base data is keyed by the base model's nid, so several SD models on one base get a
            // pointer to the same entry. The entry is constructed in place from the base's record,
            // with no temporary to copy or move.
            auto entry = mSDBaseData.find(base.nid);
            if (entry == mSDBaseData.end()) {
                entry = mSDBaseData
                            .emplace(std::piecewise_construct, std::forward_as_tuple(base.nid),
                                     std::forward_as_tuple(&base))
                            .first;
            }
            // The Qualcomm net expects staticPath in its record before it is constructed, so the
            // copy comes first and changes the caller's configuration. strncpy writes no
            // terminator when the source fills the length, hence the explicit one.
            if (sd->engine == kQcomEngine) {
                std::strncpy(sd->staticPath, base.StaticPath, CONFIG_PATH_LEN - 1);
                sd->staticPath[CONFIG_PATH_LEN - 1] = '\0';
                model.reset(new SDQcomNetModel(sd, &entry->second));
            } else {
                model.reset(new SDNetModel(sd, &entry->second));
            }
        } else if (record->kind == 0) {
            model.reset(new GanNetModel(record));
        }
        // The first model of a nid stays.
        if (model) mNetModels.emplace(record->nid, std::move(model));
    }
}

BiltaAlgo::~BiltaAlgo() {
    for (auto& entry : mNetModels) {
        entry.second->deinit(false);
        entry.second.reset();
    }
    mNetModels.clear();
    // Normally destroy has run; after a failed one nothing of this handle may stay behind.
    releaseGpu();
    deleteWorkImages();
}

// Takes the lifetime lock, so it must not be called by a thread that already holds it, such as
// from inside create's locked block.
int32_t BiltaAlgo::gpuHolderCount() {
    std::lock_guard<std::mutex> lock(gpuLifetimeMutex());
    return gGpuHolders;
}

// The lock covers only the GPU set-up. It has to be dropped before the work images are made,
// because a failure there calls destroy, whose releaseGpu takes the same non-recursive mutex. The
// holder count rises only after the kernels are built, so a failed set-up leaves nothing for
// releaseGpu to give back.
int BiltaAlgo::create(const BiltaCreateParam& param) {
    {
        // Another handle's destroy may be releasing the context meanwhile.
        std::lock_guard<std::mutex> lock(gpuLifetimeMutex());
        ubo::OpenclContext* context = ubo::OpenclContext::getInstance(ubo::kProgramCacheDir);
        const int ret = ubo::createBuiltinKernels(context);
        if (ret != BILTA_OK) return BILTA_ERR_STATE;
        ++gGpuHolders;
        mHoldsGpu = true;
    }

    for (VImage& image : workImages) {
        createImage(&allocator, kWorkImageSize, kWorkImageSize, kVIFormatGray, &image);
        if (image.data[0] == nullptr) {
            BLOGE("createImage failed!");
            destroy();
            return BILTA_ERR_NOMEM;
        }
    }

    mIqaCreate.pAllocCtx = param.pAllocCtx;
    mIqaCreate.logLevel = param.logLevel;
    mRixCreate.pAllocCtx = param.pAllocCtx;
    mRixCreate.logLevel = param.logLevel;
    return BILTA_OK;
}

// Gives back this handle's share once; a second call finds mHoldsGpu cleared and returns. With two
// handles, the first release takes the count from 2 to 1 and keeps everything, the second takes it
// to 0 and frees the kernels and context.
void BiltaAlgo::releaseGpu() {
    std::lock_guard<std::mutex> lifetime(gpuLifetimeMutex());
    if (!mHoldsGpu) return;
    mHoldsGpu = false;
    if (--gGpuHolders > 0) return;
    // No launch of another thread may be using a kernel or the queue while they go.
    std::lock_guard<std::mutex> launches(ubo::getKernelMapMutex());
    // The kernels were built in this context, so they go before it.
    ubo::getKernelMap().clear();
    ubo::OpenclContext::release();
}

void BiltaAlgo::deleteWorkImages() {
    for (VImage& image : workImages) deleteImg(&allocator, &image);
}

int BiltaAlgo::destroy() {
    releaseGpu();
    deleteWorkImages();
    ubo::IonHelper::getInstance().deinit();
    return BILTA_OK;
}

// Chooses the effect and body effect for this zoom and luminance, then fills the face records. A
// missing effect or a mismatched net pair ends the call with an error; a missing body effect only
// logs a warning.
int BiltaAlgo::init(const BiltaInitParam& param) {
    BLOGD("uiZoom %f isoValue %d luxIndex %f", param.uiZoom, param.isoValue, param.luxIndex);
    for (int32_t i = 0; param.pFaceInfos != nullptr && i < param.faceNum; ++i) {
        const BiltaFaceInfo& face = param.pFaceInfos[i];
        BLOGD("face[%d]_ltrb %-4d %-4d %-4d %-4d", i, face.faceRect[0], face.faceRect[1], face.faceRect[2],
              face.faceRect[3]);
        BLOGD("face[%d] landmark pointNum %d confidenceNum %d points %p confidence %p", i, face.keyPointNum,
              face.keyPointConfsNum, static_cast<const void*>(face.keyPoints),
              static_cast<const void*>(face.keyPointConfs));
    }

    mEffectIdx = -1;
    // With a negative algoMode no effect is needed: both indices stay -1 and the faces are still
    // set up.
    if (config->baseConfig.algoMode < 0) {
        mBodyEffectIdx = -1;
    } else {
        const int32_t effectNum = clampCount(config->effectConfigNum, MAX_EFFECT_CONFIG_NUM);
        // The first record whose zoom and luminance ranges both match wins, so order matters where
        // ranges overlap. The valid flag is tested only afterwards: a matching record that is not
        // valid fails init, even if a later one would match too.
        for (int32_t i = 0; i < effectNum; ++i) {
            const EffectConfig& e = config->effectConfigs[i];
            if (inRange(param.uiZoom, e.minUIZoomRatio, e.maxUIZoomRatio) &&
                inRange(lumValue(e.lumType, param), static_cast<float>(e.minLum), static_cast<float>(e.maxLum))) {
                mEffectIdx = i;
                break;
            }
        }
        if (mEffectIdx < 0 || !config->effectConfigs[mEffectIdx].valid) {
            BLOGE("seems no valid effect config picked! mEffectIdx %d effectConfigNum %d", mEffectIdx,
                  config->effectConfigNum);
            return BILTA_ERR_PARAM;
        }
        const EffectConfig& e = config->effectConfigs[mEffectIdx];
        BLOGD("effectConfigs[%d] minUIZoom %f maxUIZoom %f lumType %d minLum %d maxLum %d", mEffectIdx,
              e.minUIZoomRatio, e.maxUIZoomRatio, e.lumType, e.minLum, e.maxLum);
        if (!isHDMode(config->baseConfig.algoMode)) {
            const int ret = checkHDFaceNetPairs(e);
            if (ret != BILTA_OK) return ret;
        }

        mBodyEffectIdx = -1;
        const int32_t bodyNum = clampCount(config->bodyEffectConfigNum, MAX_EFFECT_CONFIG_NUM);
        for (int32_t i = 0; i < bodyNum; ++i) {
            const BodyEffectConfig& b = config->bodyEffectConfigs[i];
            if (inRange(param.uiZoom, b.minUIZoomRatio, b.maxUIZoomRatio) &&
                inRange(lumValue(b.lumType, param), static_cast<float>(b.minLum), static_cast<float>(b.maxLum))) {
                mBodyEffectIdx = i;
                break;
            }
        }
        // When the chosen record is not valid, mBodyEffectIdx still names it, so a reader of the
        // index has to test valid as well as the sign.
        if (mBodyEffectIdx >= 0 && config->bodyEffectConfigs[mBodyEffectIdx].valid) {
            const BodyEffectConfig& b = config->bodyEffectConfigs[mBodyEffectIdx];
            BLOGD("bodyEffectConfigs[%d] minUIZoom %f maxUIZoom %f lumType %d minLum %d maxLum %d", mBodyEffectIdx,
                  b.minUIZoomRatio, b.maxUIZoomRatio, b.lumType, b.minLum, b.maxLum);
        } else {
            BLOGW("seems no valid body_effect config picked! mBodyEffectIdx %d effectConfigNum %d", mBodyEffectIdx,
                  config->bodyEffectConfigNum);
        }
    }

    // Records of an earlier attempt that failed part-way do not stay: face i is record i.
    mFaceItems.clear();
    if (param.faceNum >= 1) initFaceItems(param);
    devRotation = param.devRotation;
    return BILTA_OK;
}

// Compares sizes with the right padding taken off. A face net of width 528 with inRPadding 16
// takes 512 valid columns; an HD net of the same input with no output size set and outRPadding 16
// also gives 528 - 16 = 512 and passes. With outWidth 1024 it would give 1008 and be refused.
bool BiltaAlgo::hdNetFeedsFaceNet(int32_t hdNid, int32_t faceNid) const {
    const auto hd = mNetModels.find(hdNid), face = mNetModels.find(faceNid);
    // A net that is not configured is the frame's matter: such a face is left out there.
    if (hd == mNetModels.end() || face == mNetModels.end()) return true;
    const ModelConfig& h = *hd->second->getConfig();
    const ModelConfig& f = *face->second->getConfig();
    // An output size below 1 means that the net's output has its input's size.
    const int32_t hdOutW = h.outWidth >= 1 ? h.outWidth : h.width;
    const int32_t hdOutH = h.outHeight >= 1 ? h.outHeight : h.height;
    const int32_t hdValidOut = hdOutW - std::max(h.outRPadding, 0);
    const int32_t faceValidIn = f.width - std::max(f.inRPadding, 0);
    if (h.width == f.width && h.height == f.height && h.width - std::max(h.inRPadding, 0) == faceValidIn &&
        hdValidOut == faceValidIn && hdOutH == f.height) {
        return true;
    }
    BLOGE("HD net nid %d (input %dx%d, output %dx%d) cannot feed face net nid %d (input %dx%d): the HD result is "
          "the face net's input, so their sizes must agree",
          hdNid, h.width, h.height, hdOutW, hdOutH, faceNid, f.width, f.height);
    return false;
}

// The skin graph hands a face's HD result to its face net as it is: every face class of the
// effect that runs both nets must pair nets of one size.
int BiltaAlgo::checkHDFaceNetPairs(const EffectConfig& effect) const {
    const int32_t policies = clampCount(effect.faceTypePolicyNum, MAX_FACE_TYPE_POLICY_NUM);
    // At least one policy is examined, so entry 0 is checked even when the configured count is 0.
    for (int32_t p = 0; p < std::max(policies, 1); ++p) {
        for (int32_t c = 0; c < FACE_CLASS_NUM; ++c) {
            const FaceCond& cond = effect.faceTypeConfigs[p].faceConds[c];
            // The class's own pair, then those of its additional conditions.
            for (int32_t a = -1; a < clampCount(cond.addCondNum, MAX_ADD_COND_NUM); ++a) {
                const int32_t hd = a < 0 ? cond.faceHDNetId : cond.addConds[a].faceHDNetId;
                const int32_t net = a < 0 ? cond.faceNetId : cond.addConds[a].faceNetId;
                // A class that lacks either net has no hand-over to check.
                if (hd == INVALID_NID || net == INVALID_NID || hdNetFeedsFaceNet(hd, net)) continue;
                BLOGE("effectConfigs[%d] faceTypeConfigs[%d] %s: configuration refused", mEffectIdx, p,
                      faceClassName(c));
                return BILTA_ERR_INVALID;
            }
        }
    }
    return BILTA_OK;
}

// Makes one record per face, up to maxFaceNum: 5 faces with a limit of 3 give 3 records, and a
// negative number gives none. A face that cannot be set up still gets a record with valid 0, which
// keeps later faces at their own index, so the return value is BILTA_OK even then.
int BiltaAlgo::initFaceItems(const BiltaInitParam& param) {
    const int32_t n = std::max(0, std::min(param.faceNum, config->baseConfig.maxFaceNum));
    mFaceItems.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        FaceItem item{};
        const int ret = initFaceItem(item, i, param, config->baseConfig.faceBoxConfig.faceCropRatio);
        if (ret != BILTA_OK) {
            BLOGW("skip face[%d], initFaceItem failed! ret %d, push invalid placeholder", i, ret);
            item.valid = 0;
        }
        item.colorFix = config->baseConfig.colorFix;
        mFaceItems.push_back(std::move(item));
    }
    return BILTA_OK;
}

// The nets go before the SD base data, since the SD nets were constructed with pointers into
// mSDBaseData.
int BiltaAlgo::deinit() {
    for (auto& entry : mNetModels) {
        BLOGD("deinit: %s", netModelToString(*entry.second).c_str());
        entry.second->deinit(false);
        entry.second.reset();
    }
    mNetModels.clear();
    mFaceItems.clear();
    for (auto& entry : mSDBaseData) entry.second.unload();
    mSDBaseData.clear();
    return BILTA_OK;
}

int BiltaAlgo::abort() {
    // The flag first: a frame that has not published its flow yet still sees it.
    mAbort.store(1);
    // The lock is held through taskFlowAbort, so a frame that withdraws its flow by setTaskFlow
    // waits until the abort call is over. The published pointer may also point to an empty
    // unique_ptr, hence the second test.
    std::lock_guard<std::mutex> lock(mTaskFlowMutex);
    if (mTaskFlow != nullptr && *mTaskFlow) ubo::taskFlowAbort(*mTaskFlow);
    return BILTA_OK;
}

// Stores only the address of the frame's unique_ptr and takes no ownership. The frame has to pass
// null before that unique_ptr goes out of scope, or abort would follow a dangling pointer.
void BiltaAlgo::setTaskFlow(std::unique_ptr<ubo::TaskFlow>* flow) {
    std::lock_guard<std::mutex> lock(mTaskFlowMutex);
    mTaskFlow = flow;
}

std::string BiltaAlgo::netModelToString(const NetModel& model) {
    const char* path = model.getModelPath();
    // The path may be null, and a std::string cannot be made from a null pointer.
    return " name: " + model.getName() + " nid: " + std::to_string(model.getConfig()->nid) +
           " refNum: " + std::to_string(model.refNum()) + " modePath: " + (path ? path : "");
}

void BiltaAlgo::dumpImage(const std::string& name, const VImage& image, bool flag) const {
    if (!mDumpEnable) return;
    kel::Default::getDebugger()->dumpImage(name, image, flag);
}
