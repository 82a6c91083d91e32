// The run of a frame's graph: the no-face path, the flow published for abort, teardown and the
// end of the frame.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/bilta_algo.h"
#include "algo/bilta_graph.h"
#include "imgops/bilta_img_ops.h"
#include "runtime/kel_image_ops.h"
#include "kel/kel_debugger.h"
#include "runtime/task_flow.h"

// Answers for a step that AlgoStepBinder has no case for. Returning an error code rather than
// BILTA_OK keeps such a step from passing as done.
int BiltaAlgo::stepNotBuilt(const char* step) {
    BLOGW("step %s has no body yet", step);
    return BILTA_ERR_UNSUPPORTED;
}

// Takes the mutex under which runFrameGraph sets and clears the pointer. The answer can be out of
// date as soon as the lock is gone.
bool BiltaAlgo::taskFlowPublished() {
    std::lock_guard<std::mutex> lock(mTaskFlowMutex);
    return mTaskFlow != nullptr;
}

// Fills the output in one of two ways: by a direct resize of the source, or through the working
// image, which is softened or just filled with the source, followed by toOutImage.
int BiltaAlgo::frameWithoutFaces(BiltaProcParam& param, bool skin) {
    // Nothing changes the working image: a frame of another size is resized straight from the
    // source, one of the same size copied once.
    bool softenOn = false;
    // Softening works on the working image, so it must be known here whether it will run before
    // the direct resize may skip that image.
    if (skin && config->baseConfig.skinSoftenConfig.use != 0) {
        softenLevels(config->baseConfig.algoMode, config->baseConfig.skinSoftenConfig.defaultSoftenLevel,
                     config->extraParam.sliderVal, mFaceItems, &softenOn);
    }
    // A pending copy means the working image does not hold the source yet. With a 4000x3000 frame
    // and a 1920x1080 output, the resize reads the source directly and the full-size copy is
    // saved.
    if (mSrcCopyPending && !softenOn && !isSameSize(mWorkImage, mDstImage)) {
        mSrcCopyPending = 0;
        const int ret = resizeBilinear(mSrcImage, mDstImage);
        if (ret != BILTA_OK) BLOGE("zamuResizeBilinear failed! ret %d", ret);
        return ret;
    }
    if (skin) {
        // A failure is logged but does not end the frame: toOutImage still runs, and its code is
        // the one returned.
        const int ret = skinSoften(param);
        if (ret != BILTA_OK) BLOGE("skinSoften failed! ret %d", ret);
    } else if (mSrcCopyPending) {
        mSrcCopyPending = 0;
        const int ret = yuvCopy(mSrcImage, mWorkImage);
        if (ret != BILTA_OK) BLOGE("yuvCopy failed! ret %d", ret);
    }
    return toOutImage();
}

// Runs the skin graph, or the no-face path, and then postProcess in either case. Only postProcess
// decides the returned code; the results of the two paths before it are not passed on.
int BiltaAlgo::processSkin(BiltaProcParam& param) {
    // Must come first: it can empty the list, which changes the path taken below, and
    // runFrameGraph looks up models on the understanding that each id still set has one.
    eraseFacesWithoutModels(false);
    // An aborted frame also takes the no-face path, so it still goes through the output steps
    // without starting a graph.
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

// Same course as processSkin, with two differences: a face without an HD net is erased too, and
// the no-face path does no softening.
int BiltaAlgo::processHD(BiltaProcParam& param) {
    eraseFacesWithoutModels(true);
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

namespace {

// Runs fn when the scope ends, however it ends. It may end by an exception, so fn must not
// throw: one that does anyway is logged and dropped, as a destructor cannot pass it on.
template <class Fn>
class ScopeExit {
public:
    // The callable usually refers to locals of the enclosing scope, so the guard must be declared
    // after them; locals are destroyed in reverse order and are then still alive when it runs.
    explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
    ~ScopeExit() {
        try {
            fn_();
        } catch (const std::exception& e) {
            BLOGE("frame clean-up failed: %s", e.what());
        } catch (...) {
            BLOGE("frame clean-up failed");
        }
    }
    // A copy would run the clean-up a second time.
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Fn fn_;
};

// Binds the graph's steps to the algorithm's members; the face stages not built yet answer
// through stepNotBuilt.
class AlgoStepBinder : public StepBinder {
public:
    // Holds references only, so the algorithm and the parameters must outlive the tasks made here.
    AlgoStepBinder(BiltaAlgo& algo, BiltaProcParam& param) : algo_(algo), param_(param) {}

    // The tasks capture the algorithm and parameter pointers by value and not the binder, so they
    // do not depend on the binder's lifetime.
    StepTask frameTask(BiltaStep step, const std::string& name) override {
        BiltaAlgo* a = &algo_;
        BiltaProcParam* p = &param_;
        switch (step) {
            case BiltaStep::skinSoften: return wrap([a, p] { return a->skinSoften(*p); });
            case BiltaStep::toOutImage: return wrap([a] { return a->toOutImage(); });
            case BiltaStep::copyImage: return wrap([a] { return a->copyImage(); });
            case BiltaStep::prevProcessGainmap: return wrap([a] { return a->prevProcessGainmap(); });
            default: return notBuilt(name);
        }
    }

    // Each task keeps the address of its face. The face list must therefore not be erased from or
    // added to between the building of the graph and the end of its run; eraseFacesWithoutModels
    // is called before that.
    StepTask faceTask(BiltaStep step, FaceItem& face, int32_t position, const std::string& name) override {
        (void)position;
        BiltaAlgo* a = &algo_;
        FaceItem* f = &face;
        switch (step) {
            case BiltaStep::faceNetLoadData: return wrap([a, f] { return a->faceNetLoadData(*f); });
            case BiltaStep::faceHDNetInit: return wrap([a, f] { return a->faceHDNetInit(*f); });
            case BiltaStep::createHDNetImage: return wrap([a, f] { return a->createHDNetImage(*f); });
            case BiltaStep::calcBlendMasksHD: return wrap([a, f] { return a->calcBlendMasksHD(*f); });
            case BiltaStep::faceNetProcIn: return wrap([a, f] { return a->faceNetProcIn(*f); });
            case BiltaStep::faceHDNetForward: return wrap([a, f] { return a->faceHDNetForward(*f); });
            case BiltaStep::reresizeHD: return wrap([a, f] { return a->reresizeHD(*f); });
            case BiltaStep::faceNetProcOutHD: return wrap([a, f] { return a->faceNetProcOutHD(*f); });
            case BiltaStep::faceHDNetDeinit: return wrap([a, f] { return a->faceHDNetDeinit(*f); });
            case BiltaStep::destoryHDNetImage: return wrap([a, f] { return a->destoryHDNetImage(*f); });
            case BiltaStep::destroyImageInFaceItem: return wrap([a, f] { return a->destroyImageInFaceItem(*f); });
            case BiltaStep::calcPreBlendMasks: return wrap([a, f] { return a->calcPreBlendMasks(*f); });
            case BiltaStep::faceHDNetProcIn: return wrap([a, f] { return a->faceHDNetProcIn(*f); });
            case BiltaStep::faceHDNetProcOut: return wrap([a, f] { return a->faceHDNetProcOut(*f); });
            case BiltaStep::faceNetInit: return wrap([a, f] { return a->faceNetInit(*f); });
            case BiltaStep::moleNetInit: return wrap([a, f] { return a->moleNetInit(*f); });
            case BiltaStep::sutNetInit: return wrap([a, f] { return a->sutNetInit(*f); });
            case BiltaStep::createImageInFaceItem: return wrap([a, f] { return a->createImageInFaceItem(*f); });
            case BiltaStep::calcBlendMasksStep: return wrap([a, f] { return a->calcBlendMasksStep(*f); });
            case BiltaStep::faceNetProcInStep: return wrap([a, f] { return a->faceNetProcInStep(*f); });
            case BiltaStep::faceNetForward: return wrap([a, f] { return a->faceNetForward(*f); });
            case BiltaStep::faceNetProcOut: return wrap([a, f] { return a->faceNetProcOut(*f); });
            case BiltaStep::moleNetProcIn: return wrap([a, f] { return a->moleNetProcIn(*f); });
            case BiltaStep::moleNetForward: return wrap([a, f] { return a->moleNetForward(*f); });
            case BiltaStep::sutNetForward: return wrap([a, f] { return a->sutNetForward(*f); });
            case BiltaStep::sutNetProcOut: return wrap([a, f] { return a->sutNetProcOut(*f); });
            case BiltaStep::moleBlend: return wrap([a, f] { return a->moleBlend(*f); });
            case BiltaStep::beautyNetsProcOut: return wrap([a, f] { return a->beautyNetsProcOut(*f); });
            case BiltaStep::faceNetDeinit: return wrap([a, f] { return a->faceNetDeinit(*f); });
            case BiltaStep::moleNetDeinit: return wrap([a, f] { return a->moleNetDeinit(*f); });
            case BiltaStep::sutNetDeinit: return wrap([a, f] { return a->sutNetDeinit(*f); });
            // the body stage
            case BiltaStep::bodyNetInit: return wrap([a, f] { return a->bodyNetInit(*f); });
            case BiltaStep::calcBodyBlendMasks: return wrap([a, f] { return a->calcBodyBlendMasks(*f); });
            case BiltaStep::bodyNetProcIn: return wrap([a, f] { return a->bodyNetProcIn(*f); });
            case BiltaStep::bodyNetForward: return wrap([a, f] { return a->bodyNetForward(*f); });
            case BiltaStep::bodyReresize: return wrap([a, f] { return a->bodyReresize(*f); });
            case BiltaStep::bodyNetProcOut: return wrap([a, f] { return a->bodyNetProcOut(*f); });
            case BiltaStep::bodyNetDeinit: return wrap([a, f] { return a->bodyNetDeinit(*f); });
            // the gain-map stage
            case BiltaStep::processGainmapIn: return wrap([a, f] { return a->processGainmapIn(*f); });
            case BiltaStep::calcGainmapBlendMask: return wrap([a, f] { return a->calcGainmapBlendMask(*f); });
            case BiltaStep::gainmapBlend: return wrap([a, f] { return a->gainmapBlend(*f); });
            // hair stage
            case BiltaStep::hairNetInit: return wrap([a, f] { return a->hairNetInit(*f); });
            case BiltaStep::hairNetProcIn: return wrap([a, f] { return a->hairNetProcIn(*f); });
            case BiltaStep::calcHairBlendMask: return wrap([a, f] { return a->calcHairBlendMask(*f); });
            case BiltaStep::hairNetForward: return wrap([a, f] { return a->hairNetForward(*f); });
            case BiltaStep::hairNetProcOut: return wrap([a, f] { return a->hairNetProcOut(*f); });
            case BiltaStep::hairNetDeinit: return wrap([a, f] { return a->hairNetDeinit(*f); });
            // the super-resolution stage
            case BiltaStep::SRNetInit: return wrap([a, f] { return a->SRNetInit(*f); });
            case BiltaStep::SRNetForward: return wrap([a, f] { return a->SRNetForward(*f); });
            case BiltaStep::SRNetProcOut: return wrap([a, f] { return a->SRNetProcOut(*f); });
            case BiltaStep::SRNetDeinit: return wrap([a, f] { return a->SRNetDeinit(*f); });
            // Steps without a case fall through to notBuilt, so an unknown step still gets a task
            // that reports an error, not a null one.
            default: break;
        }
        return notBuilt(name);
    }

private:
    // A packaged_task hands the step's int, or an exception it throws, to its future, so the
    // exception does not leave the thread that runs the step. It can only be moved, hence the
    // shared_ptr for a task that has to be passed around.
    template <class Fn>
    static StepTask wrap(Fn fn) {
        return std::make_shared<std::packaged_task<int()>>(std::move(fn));
    }
    // The name is captured as a copy, because the caller's string may be gone by the time the task
    // runs.
    StepTask notBuilt(const std::string& name) {
        BiltaAlgo* a = &algo_;
        return wrap([a, name] { return a->stepNotBuilt(name.c_str()); });
    }

    BiltaAlgo& algo_;
    BiltaProcParam& param_;
};

}  // namespace

// Drops a face when one of its nets has an id but no entry in mNetModels. An id of INVALID_NID
// just means the net is not used: a face without a hair net stays, while one whose hair id has no
// model is erased altogether.
void BiltaAlgo::eraseFacesWithoutModels(bool hd) {
    auto missing = [&](const FaceItem& face, int32_t* nid) {
        // The HD path has no use for a face without an HD net, so here the invalid id itself is
        // the reason to erase.
        if (hd && face.faceHDNetId == INVALID_NID) {
            *nid = INVALID_NID;
            return true;
        }
        // All seven ids are checked in both modes, although an HD run takes references for only
        // three of them.
        const int32_t nids[] = {face.faceNetId, face.moleNetId,  face.sutNetId, face.hairNetId,
                                face.faceHDNetId, face.SRNetId, face.bodyNetId};
        for (int32_t id : nids) {
            if (id != INVALID_NID && mNetModels.find(id) == mNetModels.end()) {
                *nid = id;
                return true;
            }
        }
        return false;
    };
    // erase returns the iterator after the removed face, so the loop advances only when it keeps
    // one.
    for (auto it = mFaceItems.begin(); it != mFaceItems.end();) {
        int32_t nid = INVALID_NID;
        if (missing(*it, &nid)) {
            BLOGW("face[%d] erased before the graph, no model for nid %d", it->index, nid);
            it = mFaceItems.erase(it);
        } else {
            ++it;
        }
    }
}

// Publishes a flow so that an abort can reach it, takes a model reference for each net in use,
// builds the graph and runs it. Returns the code of the build or, if that succeeded, of the run.
int BiltaAlgo::runFrameGraph(BiltaProcParam& param, bool hd) {
    const FrameGraphKind kind = hd ? FrameGraphKind::hd : FrameGraphKind::skin;
    std::unique_ptr<ubo::TaskFlow> flow;
    // The references this frame took; the Deinit steps give them back once the flow has run.
    std::vector<NetModel*> refs;
    // Tells the clean-up who gives the references back: the Deinit steps once this is true, the
    // clean-up itself while it is false.
    bool ran = false;
    // Runs twice on a normal exit, once by the direct call and once from the scope guard, so it
    // has to accept a flow already released. Release and reset share one lock, so nobody holding
    // the mutex sees a pointer to a released flow.
    auto unpublish = [&] {
        std::lock_guard<std::mutex> lock(mTaskFlowMutex);
        ubo::releaseTaskFlow(flow);
        mTaskFlow = nullptr;
    };
    // Every exit, an exception included: no flow stays published. A graph that did not run (a
    // refused build or run, an exception) has no step left to give a reference back or to
    // release its face's images. Nothing here allocates: the exception may be a bad_alloc.
    ScopeExit end([&] {
        unpublish();
        if (!ran) {
            for (NetModel* model : refs) model->release();
            for (FaceItem& face : mFaceItems) destroyFaceItemImages(face);
        }
    });
    {
        // Creating and publishing the flow under one lock means that it is never visible half
        // made. mTaskFlow points at a local variable, which is why it must be cleared before this
        // method returns.
        std::lock_guard<std::mutex> lock(mTaskFlowMutex);
        ubo::makeTaskFlow(flow, kFrameFlowThreads, frameFlowName(kind), kel::Default::getDebugger()->logLevel.load());
        mTaskFlow = &flow;
        // An abort between the face check and this point found no flow to stop.
        if (aborted()) ubo::taskFlowAbort(flow);
    }
    std::vector<FaceTaskNodes> nodes;
    // Room for seven references a face, 21 for three faces, so push_back below does not allocate.
    // If it threw after addRef, that reference would be in no list and would not be given back.
    refs.reserve(mFaceItems.size() * 7);
    for (FaceItem& face : mFaceItems) {
        const int32_t skinNids[] = {face.faceNetId,   face.moleNetId, face.sutNetId, face.hairNetId,
                                    face.faceHDNetId, face.SRNetId,   face.bodyNetId};
        // Every id listed here needs a matching Deinit step in the graph, or its reference is kept
        // after the run.
        const int32_t hdNids[] = {face.faceHDNetId, face.hairNetId, face.bodyNetId};
        const int32_t* nids = hd ? hdNids : skinNids;
        const size_t count = hd ? 3 : 7;
        for (size_t i = 0; i < count; ++i) {
            if (nids[i] == INVALID_NID) continue;
            // at() throws for an id without a model; eraseFacesWithoutModels has removed the faces
            // where that could happen.
            NetModel* model = mNetModels.at(nids[i]).get();
            model->addRef();
            refs.push_back(model);
        }
        computeFaceBoxOut(face, param.srcImg.width, param.srcImg.height, param.dstImg.width, param.dstImg.height);
    }
    AlgoStepBinder own(*this, param);
    // A binder set from outside replaces the built-in one for the whole graph; the two are not
    // mixed step by step.
    StepBinder& binder = mStepBinder != nullptr ? *mStepBinder : own;
    int ret = buildFrameGraph(*flow, kind, mFaceItems, config->baseConfig.skinSoftenConfig.procMode, binder, nodes);
    if (ret == BILTA_OK) ret = ubo::taskFlowRun(flow);
    // A refused build or run started no step; the clean-up above releases what the faces hold.
    ran = ret == BILTA_OK;
    if (ret != BILTA_OK) BLOGE("algo running (drived by TaskFlow) failed! ret %d", ret);
    // Withdrawn before the abort check, so from here on an abort finds no flow to stop.
    unpublish();
    // Steps cut off by an abort may have left images behind. If the build or run was refused as
    // well, the scope guard destroys them once more, so destroyFaceItemImages must accept a face
    // that is already empty.
    if (aborted()) {
        for (FaceItem& face : mFaceItems) destroyFaceItemImages(face);
    }
    return ret;
}
