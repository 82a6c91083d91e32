/*
 * Sets up a BiltaAlgo for tests and puts frames, masks and faces straight into its members through
 * BiltaAlgoTestAccess. The constructor builds the configuration and runs create; the destructor
 * takes the test's images out again before destroy. Faces belong in place before setFrame, which
 * computes output boxes for the faces it finds. The file also looks up the share-buffer test hooks
 * and lists the HD graph steps by name.
 */
#include "algo_harness.h"

#include <dlfcn.h>

#include <utility>

#include "algo/bilta_graph.h"
#include "imgops/bilta_img_ops.h"
#include "runtime/IonHelper.h"

namespace zbtest {

ShareBufferHooks& ShareBufferHooks::get() {
    static ShareBufferHooks hooks = [] {
        ShareBufferHooks h;
        ubo::IonHelper::getInstance();
        // RTLD_NOLOAD returns a handle only if the library is already in the process, so the
        // helper instance is created first. Without a handle the hooks keep their defaults; a
        // symbol that is not exported gives null.
        void* lib = dlopen(ZB_PLATFORM_LIB_DIR "/libzamu.mempool.so", RTLD_NOW | RTLD_NOLOAD);
        if (lib) {
            h.liveCount = reinterpret_cast<int (*)()>(dlsym(lib, "zamuShareBufTestLiveCount"));
            h.refuseNext = reinterpret_cast<void (*)(int)>(dlsym(lib, "zamuShareBufTestRefuseNext"));
            h.fillNew = reinterpret_cast<void (*)(int)>(dlsym(lib, "zamuShareBufTestFillNew"));
            h.failSyncs = reinterpret_cast<void (*)(int)>(dlsym(lib, "zamuShareBufTestFailSyncs"));
        }
        return h;
    }();
    return hooks;
}

const std::vector<NamedStep>& hdGraphSteps() {
    static const std::vector<NamedStep> steps = {
        {"faceNetLoadData", &BiltaAlgo::faceNetLoadData},     {"faceHDNetInit", &BiltaAlgo::faceHDNetInit},
        {"createHDNetImage", &BiltaAlgo::createHDNetImage},   {"calcBlendMasksHD", &BiltaAlgo::calcBlendMasksHD},
        {"faceNetProcIn", &BiltaAlgo::faceNetProcIn},         {"faceHDNetForward", &BiltaAlgo::faceHDNetForward},
        {"reresizeHD", &BiltaAlgo::reresizeHD},               {"faceNetProcOutHD", &BiltaAlgo::faceNetProcOutHD},
        {"destoryHDNetImage", &BiltaAlgo::destoryHDNetImage}, {"faceHDNetDeinit", &BiltaAlgo::faceHDNetDeinit},
    };
    return steps;
}

AlgoHarness::AlgoHarness(std::vector<std::unique_ptr<ModelConfig>> models, std::vector<SDBaseModelConfig> bases) {
    int32_t n = 0;
    // release() hands the raw pointer to cfg, so the models outlive the vector.
    for (std::unique_ptr<ModelConfig>& m : models) cfg.modelConfigs[n++] = m.release();
    cfg.modelConfigNum = n;
    for (size_t i = 0; i < bases.size(); ++i) cfg.sdBaseModelConfigs[i] = bases[i];
    cfg.sdBaseModelConfigNum = static_cast<int32_t>(bases.size());
    cfg.baseConfig.algoMode = 2;
    cfg.baseConfig.blendRate = 0;
    algo.reset(new BiltaAlgo(&cfg, nullptr));
    BiltaCreateParam cp{};
    // A constructor cannot return the status, so it is kept for the test to check.
    createStatus = algo->create(cp);
}

AlgoHarness::~AlgoHarness() {
    for (FaceItem& face : BiltaAlgoTestAccess::faces(*algo)) algo->destroyFaceItemImages(face);
    // Puts the original work images back, so that destroy does not meet the test's masks in those
    // slots.
    if (masksSet) {
        for (int i = 0; i < kWorkImageNum; ++i) BiltaAlgoTestAccess::workImage(*algo, i) = savedWork[i];
    }
    algo->destroy();
}

void AlgoHarness::setFrame(const VImage& src, const VImage& dst, int32_t graphMode) {
    BiltaAlgoTestAccess::srcImage(*algo) = src;
    BiltaAlgoTestAccess::dstImage(*algo) = dst;
    BiltaAlgoTestAccess::graphMode(*algo) = graphMode;
    // Either way the output starts out as the source picture, scaled if the sizes differ.
    if (src.width == dst.width && src.height == dst.height) {
        yuvCopy(src, dst);
    } else {
        resizeBilinear(src, dst);
    }
    for (FaceItem& face : BiltaAlgoTestAccess::faces(*algo)) {
        computeFaceBoxOut(face, src.width, src.height, dst.width, dst.height);
    }
}

void AlgoHarness::setMasks(const VImage& port, const VImage& skin, const VImage& hair) {
    // Saved on the first call only; a second call would otherwise store the test's own masks as
    // the originals.
    if (!masksSet) {
        for (int i = 0; i < kWorkImageNum; ++i) savedWork[i] = BiltaAlgoTestAccess::workImage(*algo, i);
        masksSet = true;
    }
    BiltaAlgoTestAccess::workImage(*algo, 0) = port;
    BiltaAlgoTestAccess::workImage(*algo, 1) = skin;
    BiltaAlgoTestAccess::workImage(*algo, 3) = hair;
}

void AlgoHarness::setFaces(const std::vector<FaceItem>& faces) { BiltaAlgoTestAccess::faces(*algo) = faces; }

}  // namespace zbtest
