// The frame steps of the graphs: skin softening, the output size, the copy back into the
// source, and the private copy of the gain map.
#include <algorithm>

#include "algo/bilta_algo.h"
#include "imgops/bilta_img_ops.h"
#include "imgops/skin_soften.h"
#include "kel/kel_debugger.h"
#include "runtime/kel_image_ops.h"
#include "runtime/time_cost.h"

using ubo::elapsedMs;

namespace {

constexpr int32_t kMaxSoftenLevel = 20;

// The default level applies at a value of 30 and scales linearly in integers, up to 20. With a
// default of 6, 45 gives 270 / 30 = 9, and 4 gives 24 / 30 = 0, which counts as off.
int32_t softenLevel(int32_t defaultLevel, int32_t value) { return std::min(defaultLevel * value / 30, kMaxSoftenLevel); }

}  // namespace

// Mode -1 gives each face a level of its own, 0 without a face net, and an empty list when there
// are no faces. Other modes repeat one level from the slider. The flag on is set as soon as one
// level reaches 1.
std::vector<int32_t> softenLevels(int32_t algoMode, int32_t defaultLevel, int32_t sliderVal,
                                  const std::vector<FaceItem>& faces, bool* on) {
    std::vector<int32_t> levels;
    *on = false;
    if (algoMode == -1) {
        for (const FaceItem& face : faces) {
            const int32_t level = face.faceNetId == INVALID_NID ? 0 : softenLevel(defaultLevel, face.skinSoftenVal);
            levels.push_back(level);
            if (level >= 1) *on = true;
        }
        return levels;
    }
    const int32_t level = softenLevel(defaultLevel, sliderVal);
    // At least one entry, so that the frame has a level even when it has no faces.
    levels.assign(std::max<size_t>(faces.size(), 1), level);
    *on = level >= 1;
    return levels;
}

// Fills mWorkImage from mSrcImage, softened or as a plain copy. Either success clears
// mSrcCopyPending, because the working image then holds the frame.
int BiltaAlgo::skinSoften(BiltaProcParam& param) {
    kel::ScopeTrace trace("skinSoften");
    const int64_t start = kel::TimeCounter::getUTime();
    const SkinSoftenConfig& sc = config->baseConfig.skinSoftenConfig;
    bool on = false;
    const std::vector<int32_t> levels = softenLevels(config->baseConfig.algoMode, sc.defaultSoftenLevel,
                                                     config->extraParam.sliderVal, mFaceItems, &on);
    BLOGD("skinSoftenConfig.use = %d, softenLevel = %d", sc.use, levels.empty() ? 0 : levels[0]);
    if (sc.use != 0 && on) {
        const int ret = skinSoftenProcess(mFaceItems, levels, mSrcImage, param.segMasks[1], mWorkImage);
        if (ret != BILTA_OK) {
            BLOGE("skinSoftenProcess failed! ret %d", ret);
            // The plain copy replaces whatever the failed pass left in mWorkImage. The error is
            // still returned, and mSrcCopyPending stays as it was.
            yuvCopy(mSrcImage, mWorkImage);
            return ret;
        }
        BLOGD("skinSoften                timecost %8.3f ms", elapsedMs(start));
        dumpImage("skin_soften_src", mSrcImage, false);
        dumpImage("skin_soften_dst", mWorkImage, false);
        mSrcCopyPending = 0;
        return BILTA_OK;
    }
    const int ret = yuvCopy(mSrcImage, mWorkImage);
    if (ret != BILTA_OK) {
        BLOGE("yuvCopy failed! ret %d", ret);
        return ret;
    }
    BLOGD("yuvCopy                   timecost %8.3f ms", elapsedMs(start));
    mSrcCopyPending = 0;
    return BILTA_OK;
}

int BiltaAlgo::toOutImage() {
    kel::ScopeTrace trace("toOutImage");
    // With equal sizes no pixel is moved here and mDstImage is not written.
    if (isSameSize(mWorkImage, mDstImage)) return BILTA_OK;
    // The resizer's rows in tiles on the thread pool: the whole-image result, sooner.
    const int ret = resizeBilinear(mWorkImage, mDstImage);
    if (ret != BILTA_OK) {
        BLOGE("zamuResizeBilinear failed! ret %d", ret);
        return ret;
    }
    return BILTA_OK;
}

int BiltaAlgo::copyImage() {
    if (!mWorkCopyPending) return BILTA_OK;
    const int ret = yuvCopy(mWorkImage, mSrcImage);
    if (ret != BILTA_OK) {
        BLOGE("yuvCopy failed! ret %d", ret);
        return ret;
    }
    // Cleared after a successful copy only, so a failed one stays pending.
    mWorkCopyPending = 0;
    return BILTA_OK;
}

// A gain map that cannot be copied does not fail the frame: mGainmapValid goes to 0 and the step
// still returns BILTA_OK.
int BiltaAlgo::prevProcessGainmap() {
    if (!mGainmapValid) return BILTA_OK;
    kel::ScopeTrace trace("prevProcessGainmap");
    const VImage& gain = *config->extraParam.gainmapInfo.gainmap;
    int ret = createImage(&allocator, gain.width, gain.height, gain.format, &mGainmapImage);
    if (ret != BILTA_OK) {
        BLOGE("createImage for gainmap failed! ret %d", ret);
        mGainmapValid = 0;
        return BILTA_OK;
    }
    ret = yuvCopy(gain, mGainmapImage);
    if (ret != BILTA_OK) {
        BLOGE("yuvCopy for gainmap failed! ret %d", ret);
        mGainmapValid = 0;
    }
    return BILTA_OK;
}
