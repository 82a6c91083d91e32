// The algorithm object for the tests of the per-face stages: created on the host's OpenCL from
// model records, with the frame members, work images and face list set directly.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "algo/bilta_algo.h"
#include "model_writer.h"

// Reaches the members that the driver fills before a frame graph runs.
struct BiltaAlgoTestAccess {
    static VImage& srcImage(BiltaAlgo& a) { return a.mSrcImage; }
    static VImage& dstImage(BiltaAlgo& a) { return a.mDstImage; }
    static int32_t& graphMode(BiltaAlgo& a) { return a.mGraphMode; }
    static VImage& workImage(BiltaAlgo& a, int i) { return a.workImages[i]; }
    static std::vector<FaceItem>& faces(BiltaAlgo& a) { return a.mFaceItems; }
    static uint8_t& gainmapValid(BiltaAlgo& a) { return a.mGainmapValid; }
    // The working frame and the copy flags of the skin graph's output steps.
    static VImage& workFrame(BiltaAlgo& a) { return a.mWorkImage; }
    static uint8_t& srcCopyPending(BiltaAlgo& a) { return a.mSrcCopyPending; }
    static uint8_t& workCopyPending(BiltaAlgo& a) { return a.mWorkCopyPending; }
    static uint8_t& dumpEnable(BiltaAlgo& a) { return a.mDumpEnable; }
    static std::unordered_map<int32_t, std::unique_ptr<NetModel>>& netModels(BiltaAlgo& a) { return a.mNetModels; }
};

namespace zbtest {

// Hooks of the share-buffer stand-in that the library loaded.
struct ShareBufferHooks {
    int (*liveCount)() = nullptr;
    void (*refuseNext)(int) = nullptr;
    void (*fillNew)(int) = nullptr;
    void (*failSyncs)(int) = nullptr;
    static ShareBufferHooks& get();
};

// The ten face-HD steps of the HD graph, in its order, by name.
using FaceStep = int (BiltaAlgo::*)(FaceItem&);
struct NamedStep {
    const char* name;
    FaceStep step;
};
const std::vector<NamedStep>& hdGraphSteps();

class AlgoHarness {
public:
    // One record per model; the algorithm is created on the OpenCL device (createStatus).
    explicit AlgoHarness(std::vector<std::unique_ptr<ModelConfig>> models,
                         std::vector<SDBaseModelConfig> bases = {});
    ~AlgoHarness();
    AlgoHarness(const AlgoHarness&) = delete;
    AlgoHarness& operator=(const AlgoHarness&) = delete;

    // The frame of an HD graph: the destination starts as the source (resized when the sizes
    // differ), as the HD frame preparation leaves it; every face gets its faceBoxOut.
    void setFrame(const VImage& src, const VImage& dst, int32_t graphMode = 2);
    // Work images 0 (portrait), 1 (skin) and 3 (hair) become the given images until the end.
    void setMasks(const VImage& port, const VImage& skin, const VImage& hair);
    void setFaces(const std::vector<FaceItem>& faces);
    FaceItem& face(size_t i) { return BiltaAlgoTestAccess::faces(*algo)[i]; }

    BiltaConfig cfg;
    std::unique_ptr<BiltaAlgo> algo;
    int createStatus = -1;

private:
    VImage savedWork[kWorkImageNum]{};
    bool masksSet = false;
};

}  // namespace zbtest
