// The run of a frame's graph: the no-face path, the flow published for abort, teardown and the
// end of the frame.
#include <memory>

#include "algo/bilta_algo.h"
#include "imgops/bilta_img_ops.h"
#include "runtime/kel_image_ops.h"
#include "kel/kel_debugger.h"

int BiltaAlgo::stepNotBuilt(const char* step) {
    BLOGW("step %s has no body yet", step);
    return BILTA_ERR_UNSUPPORTED;
}

bool BiltaAlgo::taskFlowPublished() {
    std::lock_guard<std::mutex> lock(mTaskFlowMutex);
    return mTaskFlow != nullptr;
}

int BiltaAlgo::frameWithoutFaces(BiltaProcParam& param, bool skin) {
    // Nothing changes the working image: a frame of another size is resized straight from the
    // source, one of the same size copied once.
    bool softenOn = false;
    if (skin && config->baseConfig.skinSoftenConfig.use != 0) {
        softenLevels(config->baseConfig.algoMode, config->baseConfig.skinSoftenConfig.defaultSoftenLevel,
                     config->extraParam.sliderVal, mFaceItems, &softenOn);
    }
    if (mSrcCopyPending && !softenOn && !isSameSize(mWorkImage, mDstImage)) {
        mSrcCopyPending = 0;
        const int ret = resizeBilinear(mSrcImage, mDstImage);
        if (ret != BILTA_OK) BLOGE("zamuResizeBilinear failed! ret %d", ret);
        return ret;
    }
    if (skin) {
        const int ret = skinSoften(param);
        if (ret != BILTA_OK) BLOGE("skinSoften failed! ret %d", ret);
    } else if (mSrcCopyPending) {
        mSrcCopyPending = 0;
        const int ret = yuvCopy(mSrcImage, mWorkImage);
        if (ret != BILTA_OK) BLOGE("yuvCopy failed! ret %d", ret);
    }
    return toOutImage();
}

int BiltaAlgo::processSkin(BiltaProcParam& param) {
    const bool noFace = mFaceItems.empty() || aborted() || static_cast<int32_t>(mFaceItems.size()) < 1 || aborted();
    if (noFace) {
        frameWithoutFaces(param, true);
    } else {
        runFrameGraph(param, false);
    }
    const int ret = postProcess(param);
    if (ret != BILTA_OK) BLOGE("postProcess failed! ret %d", ret);
    return ret;
}

int BiltaAlgo::processHD(BiltaProcParam& param) {
    const bool noFace = mFaceItems.empty() || aborted() || static_cast<int32_t>(mFaceItems.size()) < 1 || aborted();
    if (noFace) {
        frameWithoutFaces(param, false);
    } else {
        runFrameGraph(param, true);
    }
    const int ret = postProcess(param);
    if (ret != BILTA_OK) BLOGE("postProcess failed! ret %d", ret);
    return ret;
}

int BiltaAlgo::runFrameGraph(BiltaProcParam& param, bool hd) {
    // The graphs arrive with their builder; until then a frame with faces gets the frame steps.
    if (!hd) {
        copyImage();
        skinSoften(param);
    }
    toOutImage();
    if (!hd) prevProcessGainmap();
    return BILTA_OK;
}
