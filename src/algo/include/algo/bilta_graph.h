// The task graphs of one frame, built from tables: the skin graph (frame steps skinSoften,
// toOutImage, copyImage, prevProcessGainmap and 48 steps per face) and the HD graph (frame step
// toOutImage and 23 steps per face).
//
// Use per frame:
//   flow = TaskFlow(kFrameFlowThreads, frameFlowName(kind));
//   computeFaceBoxOut(face, src, dst) for every face;
//   buildFrameGraph(*flow, kind, faces, procMode, binder, nodes);   // 0, or 3: nothing to run
//   flow->run();
// The builder adds the frame tasks, then for each face in list order its tasks and its own
// links, then the links from the last face to face 0, between consecutive faces and of the frame
// steps. Ready steps start in the order they were added and a step's successors follow link
// order, so the tables' order is part of the behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "config/face_item.h"
#include "runtime/task_flow.h"

// One operation of the frame graphs; every task of a graph runs exactly one of them. The names
// are those of the algorithm's members: the binder maps each to its member.
enum class BiltaStep : uint8_t {
    // frame steps
    skinSoften,
    toOutImage,
    copyImage,
    prevProcessGainmap,
    // face steps
    hairNetInit,
    hairNetProcIn,
    calcHairBlendMask,
    hairNetForward,
    hairNetProcOut,
    hairNetDeinit,
    bodyNetInit,
    bodyNetProcIn,
    calcBodyBlendMasks,
    bodyNetForward,
    bodyNetProcOut,
    bodyNetDeinit,
    bodyReresize,
    faceNetLoadData,
    faceHDNetInit,
    calcPreBlendMasks,
    faceHDNetProcIn,
    faceHDNetForward,
    faceHDNetProcOut,
    faceHDNetDeinit,
    createHDNetImage,
    destoryHDNetImage,
    faceNetInit,
    moleNetInit,
    sutNetInit,
    createImageInFaceItem,
    calcBlendMasksStep,
    faceNetProcInStep,
    reresizeHD,
    faceNetForward,
    faceNetProcOut,
    moleNetProcIn,
    moleNetForward,
    sutNetForward,
    sutNetProcOut,
    moleBlend,
    beautyNetsProcOut,
    destroyImageInFaceItem,
    faceNetDeinit,
    moleNetDeinit,
    sutNetDeinit,
    gainmapBlend,
    processGainmapIn,
    calcGainmapBlendMask,
    SRNetInit,
    SRNetProcOut,
    SRNetForward,
    SRNetDeinit,
    calcBlendMasksHD,
    faceNetProcIn,
    faceNetProcOutHD,
};
constexpr size_t kBiltaStepNum = static_cast<size_t>(BiltaStep::faceNetProcOutHD) + 1;

enum class FrameGraphKind : uint8_t {
    skin,  // algorithm modes 0, 1, 7, 8 and the retouch tool
    hd,    // algorithm modes 2 to 6; every face has a face-HD net
};

constexpr int kFrameFlowThreads = 3;
// "bilta_tf" for the skin graph, "bilta_hd_tf" for the HD graph.
const char* frameFlowName(FrameGraphKind kind);
// Tasks per face: 48 (skin) or 23 (HD); frame tasks: 4 or 1.
size_t faceStepNum(FrameGraphKind kind);
size_t frameStepNum(FrameGraphKind kind);

using StepTask = std::shared_ptr<std::packaged_task<int()>>;

// Makes the task of a step. name is the task's name: the table name, and for a face step "_"
// and the face's position in the list (faceNetInit_0, moleBlend_12). A face task holds the face
// by reference; the list does not change while the graph exists.
class StepBinder {
public:
    virtual ~StepBinder() = default;
    virtual StepTask frameTask(BiltaStep step, const std::string& name) = 0;
    virtual StepTask faceTask(BiltaStep step, FaceItem& face, int32_t position, const std::string& name) = 0;
};

// The nodes of one face's tasks, by step; empty for the steps its graph lacks.
struct FaceTaskNodes {
    std::array<ubo::TaskNode*, kBiltaStepNum> nodes{};
    ubo::TaskNode* operator[](BiltaStep step) const { return nodes[static_cast<size_t>(step)]; }
};

// Adds the graph of kind for faces to sink (a ubo::TaskFlow for a frame, a bare ubo::TaskGraph
// to look at the edges) and fills out with one record per face. procMode 1 chooses the skin
// graph's second order of the frame steps; the HD graph ignores it. Returns 0, or 3 for an
// empty face list (nothing added) or a link the sink refused (the graph is then incomplete and
// must not run).
template <class Sink>
int buildFrameGraph(Sink& sink, FrameGraphKind kind, std::vector<FaceItem>& faces, int32_t procMode,
                    StepBinder& binder, std::vector<FaceTaskNodes>& out);

// faceBoxOut of face, in the destination frame, from its faceBox in the source frame. Equal
// sizes copy faceBox. Otherwise each side is scaled by the ratio of the sizes and truncated;
// left and top are then rounded down and right and bottom up to even (a chroma pair is never
// split), inside the destination, and the boxes are logged at debug level.
void computeFaceBoxOut(FaceItem& face, uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH);
