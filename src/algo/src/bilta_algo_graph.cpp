// The run of a frame's graph: the no-face path, the flow published for abort, teardown and the
// end of the frame.
#include <memory>

#include "algo/bilta_algo.h"
#include "kel/kel_debugger.h"

int BiltaAlgo::stepNotBuilt(const char* step) {
    BLOGW("step %s has no body yet", step);
    return BILTA_ERR_UNSUPPORTED;
}

bool BiltaAlgo::taskFlowPublished() {
    std::lock_guard<std::mutex> lock(mTaskFlowMutex);
    return mTaskFlow != nullptr;
}

int BiltaAlgo::processSkin(BiltaProcParam& param) {
    const bool noFace = mFaceItems.empty() || aborted() || static_cast<int32_t>(mFaceItems.size()) < 1 || aborted();
    if (!noFace) runFrameGraph(param, false);
    if (noFace) {
        const int ret = skinSoften(param);
        if (ret != BILTA_OK) BLOGE("skinSoften failed! ret %d", ret);
        toOutImage();
    }
    const int ret = postProcess(param);
    if (ret != BILTA_OK) BLOGE("postProcess failed! ret %d", ret);
    return ret;
}

int BiltaAlgo::processHD(BiltaProcParam& param) {
    const bool noFace = mFaceItems.empty() || aborted() || static_cast<int32_t>(mFaceItems.size()) < 1 || aborted();
    if (!noFace) runFrameGraph(param, true);
    if (noFace) toOutImage();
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
