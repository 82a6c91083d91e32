/*
 * Builds the task graph of a frame from constant tables that say which steps exist and which
 * chains of steps have to run in sequence. Builder adds the frame tasks, then the tasks and inner
 * links of each face, then the links between faces and last the frame links, because a link needs
 * the nodes of its steps to exist. Table rows name their nodes by role instead of by index, so the
 * same tables serve one face or many. Apart from the graph, computeFaceBoxOut scales a face box to
 * the output size.
 */
#include "algo/bilta_graph.h"

#include <algorithm>

#include "kel/kel_debugger.h"

namespace {

using S = BiltaStep;

// Which node of a chain: a step of the face being built (own), of the last face, of face 0, of
// the faces before face j (prev = j - 1, prev2 = j - 2 or 0 for j = 1), of face j, or a frame step.
enum class Role : uint8_t { none, own, last, first, prev, prev2, next, frame };

struct ChainStep {
    // The default marks the end of a chain: array entries that a table row leaves out get this
    // role, and linkAll stops at the first of them.
    Role role = Role::none;
    BiltaStep step = S::skinSoften;
};

// These helpers let a table row read as a path. A role becomes a real node only while the links
// are made, in Builder::node.
constexpr ChainStep own(S s) { return {Role::own, s}; }
constexpr ChainStep last(S s) { return {Role::last, s}; }
constexpr ChainStep first(S s) { return {Role::first, s}; }
constexpr ChainStep prev(S s) { return {Role::prev, s}; }
constexpr ChainStep prev2(S s) { return {Role::prev2, s}; }
constexpr ChainStep next(S s) { return {Role::next, s}; }
constexpr ChainStep frame(S s) { return {Role::frame, s}; }

// The net conditions read the face in scope and are used in the links inside a face. The procMode
// conditions read the argument of buildFrameGraph and so hold or fail for the whole frame.
enum class When : uint8_t {
    always,
    hdNet,             // the face has a face-HD net
    hdAndFaceNet,      // ... and a face net
    hdWithoutFaceNet,  // ... and no face net
    faceNet,           // the face has a face net
    // Face 0 has a face net, and no face of the frame has an HD net without a face net: such a
    // face's destoryHDNetImage follows face 0's faceNetForward (through its beautyNetsProcOut),
    // so the link back to face 0's forward would close a cycle.
    firstFaceNetNoHdOnly,
    procMode1,
    procModeOther,
};

// The longest row, from faceNetInit to destroyImageInFaceItem in the skin graph, has exactly nine
// nodes. A longer row does not compile until this number grows.
constexpr size_t kMaxChain = 9;

// One link call: the chain's nodes, linked in order, when the condition holds.
struct GraphLink {
    When when;
    std::array<ChainStep, kMaxChain> chain;
};

// A view of a table without its length in the type, so that one loop can walk tables of different
// sizes. It owns nothing; the tables it points to are constants that live as long as the program.
struct LinkList {
    const GraphLink* links;
    size_t count;
};

// N is deduced from the array, so the count follows the table when a row is added.
template <size_t N>
constexpr LinkList list(const GraphLink (&links)[N]) {
    return {links, N};
}

constexpr When W = When::always;

// The task name of each step (before the face index): the operation's name, except where the
// graphs name a task differently.
constexpr const char* kStepNames[kBiltaStepNum] = {
    "skinSoften",
    "toOutImage",
    "copyImage",
    "prevProcessGainmap",
    "hairNetInit",
    "hairNetProcIn",
    "calcHairBlendMask",
    "hairNetForward",
    "hairNetProcOut",
    "hairNetDeinit",
    "bodyNetInit",
    "bodyNetProcIn",
    "calcbodyBlendMasks",
    "bodyNetForward",
    "bodyNetProcOut",
    "bodyNetDeinit",
    "bodyReresize",
    "faceNetLoadData",
    "faceHDNetInit",
    "calcPreBlendMasks",
    "faceHDNetProcIn",
    "faceHDNetForward",
    "faceHDNetProcOut",
    "faceHDNetDeinit",
    "createHDNetImage",
    "destoryHDNetImage",
    "faceNetInit",
    "moleNetInit",
    "sutNetInit",
    "createImageInFaceItem",
    "calcBlendMasks",  // calcBlendMasksStep
    "faceNetProcIn",   // faceNetProcInStep
    "reresizeHD",
    "faceNetForward",
    "faceNetProcOut",
    "moleNetProcIn",
    "moleNetForward",
    "sutNetForward",
    "sutNetProcOut",
    "moleBlend",
    "beautyNetsProcOut",
    "destroyImageInFaceItem",
    "faceNetDeinit",
    "moleNetDeinit",
    "sutNetDeinit",
    "gainmapBlend",
    "processGainmapIn",
    "calcGainmapBlendMask",
    "SRNetInit",
    "SRNetProcOut",
    "SRNetForward",
    "SRNetDeinit",
    "calcBlendMasksHD",
    "faceHDNetProcIn",  // faceNetProcIn, in the HD graph
    "faceNetProcOutHD",
};

// Names are looked up by enum value, so they have to stand in the order of BiltaStep. A missing
// name leaves the last slot null, which stops the build here; the order itself is not checked.
static_assert(kStepNames[kBiltaStepNum - 1] != nullptr, "a name for every step");

const char* stepName(BiltaStep step) { return kStepNames[static_cast<size_t>(step)]; }

// The steps of the hair and body stages, in the order both graphs add them.
constexpr BiltaStep kHairSteps[] = {
    S::hairNetInit, S::hairNetProcIn, S::calcHairBlendMask, S::hairNetForward, S::hairNetProcOut, S::hairNetDeinit,
};
// This is the order in which tasks are added, not the order in which they run: bodyReresize stands
// last, but its links place it between bodyNetProcIn and bodyNetProcOut.
constexpr BiltaStep kBodySteps[] = {
    S::bodyNetInit,    S::bodyNetProcIn,  S::calcBodyBlendMasks, S::bodyNetForward,
    S::bodyNetProcOut, S::bodyNetDeinit,  S::bodyReresize,
};

// ---- skin graph

constexpr BiltaStep kSkinFrameSteps[] = {S::skinSoften, S::toOutImage, S::copyImage, S::prevProcessGainmap};

// The face steps after the hair and body steps.
constexpr BiltaStep kSkinFaceSteps[] = {
    S::faceNetLoadData,
    S::faceHDNetInit,
    S::calcPreBlendMasks,
    S::faceHDNetProcIn,
    S::faceHDNetForward,
    S::faceHDNetProcOut,
    S::faceHDNetDeinit,
    S::createHDNetImage,
    S::destoryHDNetImage,
    S::faceNetInit,
    S::moleNetInit,
    S::sutNetInit,
    S::createImageInFaceItem,
    S::calcBlendMasksStep,
    S::faceNetProcInStep,
    S::reresizeHD,
    S::faceNetForward,
    S::faceNetProcOut,
    S::moleNetProcIn,
    S::moleNetForward,
    S::sutNetForward,
    S::sutNetProcOut,
    S::moleBlend,
    S::beautyNetsProcOut,
    S::destroyImageInFaceItem,
    S::faceNetDeinit,
    S::moleNetDeinit,
    S::sutNetDeinit,
    S::gainmapBlend,
    S::processGainmapIn,
    S::calcGainmapBlendMask,
    S::SRNetInit,
    S::SRNetProcOut,
    S::SRNetForward,
    S::SRNetDeinit,
};

// Inside face i.
constexpr GraphLink kSkinOwnLinks[] = {
    {W, {own(S::bodyNetInit), own(S::bodyNetForward), own(S::bodyNetDeinit)}},
    {W, {own(S::bodyNetProcIn), own(S::bodyReresize), own(S::bodyNetProcOut)}},
    {W, {own(S::calcBodyBlendMasks), own(S::bodyNetProcIn), own(S::bodyNetForward), own(S::bodyNetProcOut)}},
    {W, {own(S::hairNetInit), own(S::hairNetForward), own(S::hairNetDeinit)}},
    {W, {own(S::hairNetInit), own(S::calcHairBlendMask), own(S::hairNetProcOut)}},
    {W, {own(S::hairNetProcIn), own(S::hairNetForward), own(S::hairNetProcOut)}},
    {W, {own(S::faceHDNetInit), own(S::faceHDNetForward), own(S::faceHDNetDeinit)}},
    {W, {own(S::faceNetLoadData), own(S::faceHDNetForward)}},
    {W, {own(S::createHDNetImage), own(S::faceHDNetProcIn), own(S::faceHDNetForward), own(S::faceHDNetProcOut)}},
    {W, {own(S::faceHDNetInit), own(S::calcPreBlendMasks), own(S::faceHDNetProcOut)}},
    {W, {own(S::createHDNetImage), own(S::calcPreBlendMasks)}},
    {W,
     {own(S::faceNetInit), own(S::faceNetForward), own(S::faceNetProcOut), own(S::sutNetForward),
      own(S::sutNetProcOut), own(S::moleBlend), own(S::calcGainmapBlendMask), own(S::beautyNetsProcOut),
      own(S::destroyImageInFaceItem)}},
    {W, {own(S::createImageInFaceItem), own(S::faceNetProcInStep), own(S::faceNetForward), own(S::faceNetDeinit)}},
    {W, {own(S::moleNetInit), own(S::moleNetForward), own(S::moleNetDeinit)}},
    {W, {own(S::sutNetInit), own(S::sutNetForward), own(S::sutNetDeinit)}},
    {W, {own(S::faceNetInit), own(S::calcBlendMasksStep), own(S::faceNetProcOut)}},
    {W, {own(S::createImageInFaceItem), own(S::calcBlendMasksStep), own(S::faceNetProcOut)}},
    {W, {own(S::faceNetInit), own(S::moleNetInit)}},
    {W, {own(S::faceNetProcInStep), own(S::moleNetProcIn)}},
    {When::hdNet, {own(S::faceHDNetProcOut), own(S::moleNetProcIn)}},
    {W, {own(S::faceNetForward), own(S::sutNetInit)}},
    {W, {own(S::moleNetProcIn), own(S::moleNetForward), own(S::sutNetProcOut)}},
    {W, {own(S::faceNetDeinit), own(S::sutNetForward)}},
    {W, {own(S::faceNetProcInStep), own(S::reresizeHD), own(S::beautyNetsProcOut)}},
    {W, {own(S::calcGainmapBlendMask), own(S::gainmapBlend), own(S::destroyImageInFaceItem)}},
    {W, {own(S::sutNetProcOut), own(S::processGainmapIn), own(S::gainmapBlend)}},
    {When::hdAndFaceNet, {own(S::faceHDNetForward), own(S::faceNetInit)}},
    {When::hdWithoutFaceNet, {own(S::faceHDNetProcOut), own(S::beautyNetsProcOut), own(S::destoryHDNetImage)}},
    {When::faceNet, {own(S::faceHDNetProcOut), own(S::faceNetForward)}},
    {When::faceNet, {own(S::faceHDNetProcOut), own(S::destoryHDNetImage)}},
    {W, {own(S::SRNetInit), own(S::SRNetForward), own(S::SRNetDeinit)}},
    {W, {own(S::SRNetForward), own(S::SRNetProcOut)}},
    // Ours. calcGainmapBlendMask ORs the face stages' codes into gainmapRes: after it,
    // processGainmapIn stops on a set code and its own failure stays for gainmapBlend.
    {W, {own(S::calcGainmapBlendMask), own(S::processGainmapIn)}},
};

// From the last face to face 0.
constexpr GraphLink kSkinLastToFirstLinks[] = {
    {W, {last(S::bodyNetDeinit), first(S::hairNetInit)}},
    {W, {last(S::bodyNetDeinit), first(S::hairNetProcIn)}},
    {W, {last(S::bodyNetProcOut), first(S::hairNetProcIn)}},
    {W, {last(S::hairNetDeinit), first(S::faceNetLoadData)}},
    {When::procMode1, {last(S::hairNetProcOut), frame(S::copyImage)}},
    {When::procModeOther, {last(S::hairNetDeinit), first(S::faceHDNetInit)}},
    {When::procModeOther, {last(S::hairNetDeinit), first(S::createHDNetImage)}},
    {When::procModeOther, {last(S::hairNetProcOut), frame(S::copyImage), first(S::createHDNetImage)}},
    {W, {last(S::faceHDNetForward), first(S::faceNetInit)}},
    {W, {last(S::faceHDNetForward), first(S::createImageInFaceItem)}},
    {When::firstFaceNetNoHdOnly, {last(S::destoryHDNetImage), first(S::faceNetForward)}},
    {W, {last(S::destroyImageInFaceItem), first(S::SRNetInit)}},
};

// From the faces before face j to face j.
constexpr GraphLink kSkinNextLinks[] = {
    {W, {prev(S::bodyNetDeinit), next(S::bodyNetInit)}},
    {W, {prev(S::bodyNetDeinit), next(S::calcBodyBlendMasks)}},
    {W, {prev(S::bodyNetProcOut), next(S::calcBodyBlendMasks)}},
    {W, {prev(S::hairNetDeinit), next(S::hairNetInit)}},
    {W, {prev(S::hairNetDeinit), next(S::hairNetProcIn)}},
    {W, {prev(S::hairNetProcOut), next(S::calcHairBlendMask)}},
    {W, {prev(S::destoryHDNetImage), next(S::calcPreBlendMasks)}},
    {W, {prev(S::faceHDNetDeinit), next(S::faceHDNetInit)}},
    {W, {prev2(S::faceHDNetForward), next(S::faceNetLoadData)}},
    {W, {prev2(S::faceHDNetForward), next(S::createHDNetImage)}},
    {W, {prev(S::moleNetInit), next(S::faceNetInit)}},
    {W, {prev(S::faceNetForward), next(S::createImageInFaceItem)}},
    {W, {prev(S::beautyNetsProcOut), next(S::beautyNetsProcOut)}},
    {W, {prev(S::moleNetDeinit), next(S::moleNetInit)}},
    {W, {prev(S::moleNetDeinit), next(S::moleNetDeinit)}},
    {W, {prev(S::sutNetDeinit), next(S::sutNetInit)}},
    {W, {prev(S::sutNetDeinit), next(S::sutNetDeinit)}},
    {W, {prev(S::SRNetDeinit), next(S::SRNetInit)}},
    {W, {prev(S::SRNetProcOut), next(S::SRNetProcOut)}},
    {W, {prev(S::gainmapBlend), next(S::calcGainmapBlendMask)}},
    {W, {prev(S::gainmapBlend), next(S::processGainmapIn)}},
    // Ours. hairNetProcIn crops the working frame that the previous face's hairNetProcOut
    // blends into and reads back.
    {W, {prev(S::hairNetProcOut), next(S::hairNetProcIn)}},
};

// The modes differ in what the HD stage waits for. In mode 1 skinSoften precedes face 0's
// faceHDNetInit and createHDNetImage. In other modes these wait for the hair stage,
// createHDNetImage also for copyImage, and softening may run beside the HD stage until
// beautyNetsProcOut needs toOutImage done. Rows for face 0 are enough, since the beautyNetsProcOut
// of a later face follows that of the face before it.
constexpr GraphLink kSkinFrameLinks[] = {
    {When::procMode1, {frame(S::copyImage), frame(S::skinSoften), first(S::faceHDNetInit)}},
    {When::procMode1, {frame(S::skinSoften), first(S::createHDNetImage)}},
    {When::procMode1, {frame(S::skinSoften), frame(S::toOutImage), first(S::beautyNetsProcOut)}},
    {When::procModeOther,
     {frame(S::copyImage), frame(S::skinSoften), frame(S::toOutImage), first(S::beautyNetsProcOut)}},
    {W, {frame(S::toOutImage), frame(S::prevProcessGainmap), first(S::calcGainmapBlendMask)}},
    {W, {frame(S::prevProcessGainmap), first(S::processGainmapIn)}},
};

// ---- HD graph

constexpr BiltaStep kHdFrameSteps[] = {S::toOutImage};

// The face-HD steps after the body and hair steps.
constexpr BiltaStep kHdFaceSteps[] = {
    S::faceNetLoadData, S::faceHDNetInit, S::createHDNetImage,  S::calcBlendMasksHD,  S::faceNetProcIn,
    S::faceHDNetForward, S::reresizeHD,   S::faceNetProcOutHD,  S::destoryHDNetImage, S::faceHDNetDeinit,
};

// After the masks and the input, the forward and bodyReresize may run side by side, and
// bodyNetProcOut waits for both. The deinit waits for the forward alone, so it can run before or
// beside bodyNetProcOut, which therefore must not rely on an initialised model.
constexpr GraphLink kHdBodyLinks[] = {
    {W, {own(S::bodyNetInit), own(S::bodyNetForward), own(S::bodyNetDeinit)}},
    {W, {own(S::bodyNetProcIn), own(S::bodyReresize), own(S::bodyNetProcOut)}},
    {W, {own(S::calcBodyBlendMasks), own(S::bodyNetProcIn), own(S::bodyNetForward), own(S::bodyNetProcOut)}},
};

// calcHairBlendMask depends on the init but not on the crop or the forward, so it can run beside
// them; hairNetProcOut joins the two branches.
constexpr GraphLink kHdHairLinks[] = {
    {W, {own(S::hairNetInit), own(S::hairNetForward), own(S::hairNetDeinit)}},
    {W, {own(S::hairNetInit), own(S::calcHairBlendMask), own(S::hairNetProcOut)}},
    {W, {own(S::hairNetProcIn), own(S::hairNetForward)}},
    {W, {own(S::hairNetForward), own(S::hairNetProcOut)}},
};

// The forward needs three things that have no order among themselves: the loaded data, the
// initialised net and the filled input. createHDNetImage comes before both the input and the
// masks. faceNetProcOutHD joins the forward, the masks and reresizeHD, and the images are
// destroyed after it.
constexpr GraphLink kHdFaceLinks[] = {
    {W, {own(S::faceHDNetInit), own(S::faceHDNetForward), own(S::faceHDNetDeinit)}},
    {W, {own(S::faceNetLoadData), own(S::faceHDNetForward)}},
    {W, {own(S::createHDNetImage), own(S::faceNetProcIn), own(S::faceHDNetForward)}},
    {W, {own(S::faceNetProcIn), own(S::reresizeHD), own(S::faceNetProcOutHD), own(S::destoryHDNetImage)}},
    {W, {own(S::faceHDNetInit), own(S::calcBlendMasksHD), own(S::faceNetProcOutHD)}},
    {W, {own(S::createHDNetImage), own(S::calcBlendMasksHD)}},
    {W, {own(S::faceHDNetForward), own(S::faceNetProcOutHD)}},
};

// Hands over from stage to stage once the last face is through: body to hair, then hair to face.
// Together with the deinit-to-init rows between faces, this keeps at most one net of the three
// stages between its init and its deinit at a time.
constexpr GraphLink kHdLastToFirstLinks[] = {
    {W, {last(S::bodyNetDeinit), first(S::hairNetInit)}},
    {W, {last(S::bodyNetDeinit), first(S::hairNetProcIn)}},
    {W, {last(S::bodyNetProcOut), first(S::hairNetProcOut)}},
    {W, {last(S::hairNetDeinit), first(S::faceHDNetInit)}},
    {W, {last(S::hairNetDeinit), first(S::faceNetLoadData)}},
    {W, {last(S::hairNetDeinit), first(S::createHDNetImage)}},
    {W, {last(S::hairNetProcOut), first(S::faceNetProcOutHD)}},
    // Ours. hairNetProcIn crops the source frame that the last face's bodyNetProcOut blends into.
    {W, {last(S::bodyNetProcOut), first(S::hairNetProcIn)}},
};

// The net and blend rows make the faces go one behind the other. The two prev2 rows are looser:
// face 3 loads its data and creates its images once face 1 has finished its forward, so it can
// prepare while face 2 is still running. No more than two faces thus hold prepared images while
// waiting for their forward.
constexpr GraphLink kHdNextLinks[] = {
    {W, {prev(S::bodyNetDeinit), next(S::bodyNetInit)}},
    {W, {prev(S::bodyNetDeinit), next(S::calcBodyBlendMasks)}},
    {W, {prev(S::bodyNetProcOut), next(S::calcBodyBlendMasks)}},
    {W, {prev(S::hairNetProcOut), next(S::hairNetProcOut)}},
    {W, {prev(S::hairNetDeinit), next(S::hairNetInit)}},
    {W, {prev(S::hairNetDeinit), next(S::hairNetProcIn)}},
    {W, {prev(S::faceNetProcOutHD), next(S::faceNetProcOutHD)}},
    {W, {prev(S::faceHDNetDeinit), next(S::faceHDNetInit)}},
    {W, {prev2(S::faceHDNetForward), next(S::faceNetLoadData)}},
    {W, {prev2(S::faceHDNetForward), next(S::createHDNetImage)}},
    // Ours. hairNetProcIn crops the working frame that the previous face's hairNetProcOut
    // blends into and reads back.
    {W, {prev(S::hairNetProcOut), next(S::hairNetProcIn)}},
};

// The output image is made after the hair of the last face, and the first face result waits for
// it. The other faces need no row here, because their faceNetProcOutHD follows that of the face
// before.
constexpr GraphLink kHdFrameLinks[] = {
    {W, {last(S::hairNetProcOut), frame(S::toOutImage), first(S::faceNetProcOutHD)}},
};

struct StepList {
    const BiltaStep* steps;
    size_t count;
};

template <size_t N>
constexpr StepList steps(const BiltaStep (&s)[N]) {
    return {s, N};
}

// With a count of 0 linkAll makes no link and returns 0, so a segment without links passes as a
// success.
constexpr LinkList kNoLinks = {nullptr, 0};

// A run of a face's steps, added together and followed by their own links.
struct FaceSegment {
    // The links of a segment may name its own steps or those of an earlier segment of the same
    // face, whose nodes exist by then. The skin graph has all its inner links in the last segment,
    // where the hair, body and face steps are present.
    StepList steps;
    LinkList links;
};

struct GraphTables {
    const char* flowName;
    StepList frameSteps;
    std::array<FaceSegment, 3> segments;
    // Linked after all faces have their tasks, in this order: lastToFirst once, next once for each
    // face after the first, frame once.
    LinkList lastToFirst, next, frame;
};

// The skin graph adds all steps of a face before its links.
constexpr GraphTables kSkinGraph = {
    "bilta_tf",
    steps(kSkinFrameSteps),
    {{{steps(kHairSteps), kNoLinks}, {steps(kBodySteps), kNoLinks}, {steps(kSkinFaceSteps), list(kSkinOwnLinks)}}},
    list(kSkinLastToFirstLinks),
    list(kSkinNextLinks),
    list(kSkinFrameLinks),
};

// The HD graph adds the body, hair and face-HD steps of a face each followed by their links.
constexpr GraphTables kHdGraph = {
    "bilta_hd_tf",
    steps(kHdFrameSteps),
    {{{steps(kBodySteps), list(kHdBodyLinks)}, {steps(kHairSteps), list(kHdHairLinks)},
      {steps(kHdFaceSteps), list(kHdFaceLinks)}}},
    list(kHdLastToFirstLinks),
    list(kHdNextLinks),
    list(kHdFrameLinks),
};

constexpr size_t faceStepCount(const GraphTables& t) {
    size_t n = 0;
    for (const FaceSegment& seg : t.segments) n += seg.steps.count;
    return n;
}
// 6 hair, 7 body and 35 face steps. A step added to or taken from a table has to be counted here
// as well.
static_assert(faceStepCount(kSkinGraph) == 48, "48 skin steps per face");
// 7 body, 6 hair and 10 face-HD steps.
static_assert(faceStepCount(kHdGraph) == 23, "23 HD steps per face");

const GraphTables& tablesOf(FrameGraphKind kind) { return kind == FrameGraphKind::hd ? kHdGraph : kSkinGraph; }

bool hasNet(int32_t nid) { return nid != INVALID_NID; }

// The faces that the positions of a link stand for, and what its conditions read.
struct LinkScope {
    const FaceItem* face;  // own face, for the conditions of its own links
    // Indices into the faces, set by build before it links a list. prev, prev2 and next carry
    // meaning in the loop over the later faces; until then they are 0.
    size_t own, last, prev, prev2, next;
    int32_t procMode;
    bool firstFaceNetNoHdOnly;
};

// A row whose condition is false is left out, which is not an error. For procMode, 1 selects one
// set of rows and any other value the other set.
bool holds(When when, const LinkScope& scope) {
    const FaceItem& f = *scope.face;
    switch (when) {
        case When::always: return true;
        case When::hdNet: return hasNet(f.faceHDNetId);
        case When::hdAndFaceNet: return hasNet(f.faceHDNetId) && hasNet(f.faceNetId);
        case When::hdWithoutFaceNet: return hasNet(f.faceHDNetId) && !hasNet(f.faceNetId);
        case When::faceNet: return hasNet(f.faceNetId);
        case When::firstFaceNetNoHdOnly: return scope.firstFaceNetNoHdOnly;
        case When::procMode1: return scope.procMode == 1;
        case When::procModeOther: return scope.procMode != 1;
    }
    return false;
}

// Turns one set of tables into tasks and links on a sink. It holds references to the tables,
// faces, binder and output, which must outlive the build, and reuses one name and one chain as
// scratch space.
class Builder {
public:
    Builder(const GraphTables& tables, std::vector<FaceItem>& faces, StepBinder& binder,
            std::vector<FaceTaskNodes>& out)
        : t(tables), faces(faces), binder(binder), out(out) {}

    // Returns 0 when all links were made and 3 otherwise. After a 3 the sink may already hold
    // tasks and part of the links, so it must not be taken for a complete graph.
    template <class Sink>
    int build(Sink& sink, int32_t procMode) {
        const size_t n = faces.size();
        out.assign(n, FaceTaskNodes{});
        // Face 0 and face n - 1 are used below, and n - 1 would wrap around for an unsigned 0.
        if (n == 0) return 3;

        LinkScope scope{&faces[0], 0, n - 1, 0, 0, 0, procMode, hasNet(faces[0].faceNetId)};
        // One face with an HD net and no face net is enough to clear the flag. With a face net on
        // face 0 and just an HD net on face 1, the row from the last destoryHDNetImage to face 0's
        // faceNetForward is dropped.
        for (const FaceItem& f : faces) {
            if (hasNet(f.faceHDNetId) && !hasNet(f.faceNetId)) scope.firstFaceNetNoHdOnly = false;
        }

        for (size_t s = 0; s < t.frameSteps.count; ++s) {
            const BiltaStep step = t.frameSteps.steps[s];
            // Frame tasks carry the bare step name, without an index, and their nodes are kept in
            // frameNodes, apart from those of the faces.
            name.assign(stepName(step));
            frameNodes[static_cast<size_t>(step)] = sink.addTask(name, binder.frameTask(step, name));
        }
        for (size_t i = 0; i < n; ++i) {
            scope.face = &faces[i];
            scope.own = i;
            for (const FaceSegment& seg : t.segments) {
                // The tasks of a segment come before its links, because node reads the pointers
                // that addFaceTask stores.
                for (size_t s = 0; s < seg.steps.count; ++s) addFaceTask(sink, i, seg.steps.steps[s]);
                if (linkAll(sink, seg.links, scope) != 0) return 3;
            }
        }
        scope.face = &faces[0];
        // With a single face, last and first are both face 0: these rows then add links inside
        // that face, and the loop over later faces does nothing.
        if (linkAll(sink, t.lastToFirst, scope) != 0) return 3;
        for (size_t j = 1; j < n; ++j) {
            scope.next = j;
            scope.prev = j - 1;
            // Face 1 has no face two places before it and takes face 0 instead: j = 1 and j = 2
            // both give 0, j = 3 gives 1.
            scope.prev2 = j >= 2 ? j - 2 : 0;
            if (linkAll(sink, t.next, scope) != 0) return 3;
        }
        return linkAll(sink, t.frame, scope) != 0 ? 3 : 0;
    }

private:
    // The name is the step name, an underscore and the face index, as in hairNetInit_2. It is
    // built in a buffer that the next task overwrites, so whoever needs it later has to hold a
    // copy. The node is stored under the step's enum value, where node finds it.
    template <class Sink>
    void addFaceTask(Sink& sink, size_t i, BiltaStep step) {
        name.assign(stepName(step));
        name.push_back('_');
        name.append(std::to_string(i));
        out[i].nodes[static_cast<size_t>(step)] =
            sink.addTask(name, binder.faceTask(step, faces[i], static_cast<int32_t>(i), name));
    }

    // Resolves the role to a face or to the frame, then picks the step. It returns what is stored
    // there without a check, so a row may name only steps that its own graph adds.
    ubo::TaskNode* node(const ChainStep& c, const LinkScope& scope) const {
        const size_t s = static_cast<size_t>(c.step);
        switch (c.role) {
            case Role::own: return out[scope.own].nodes[s];
            case Role::last: return out[scope.last].nodes[s];
            case Role::first: return out[0].nodes[s];
            case Role::prev: return out[scope.prev].nodes[s];
            case Role::prev2: return out[scope.prev2].nodes[s];
            case Role::next: return out[scope.next].nodes[s];
            case Role::frame: return frameNodes[s];
            case Role::none: break;
        }
        return nullptr;
    }

    // Links the rows in table order and gives up at the first one the sink refuses; rows linked
    // before that stay linked.
    template <class Sink>
    int linkAll(Sink& sink, const LinkList& list, const LinkScope& scope) {
        for (size_t l = 0; l < list.count; ++l) {
            const GraphLink& link = list.links[l];
            if (!holds(link.when, scope)) continue;
            // clear keeps the capacity, so one vector serves all rows with few allocations.
            chain.clear();
            for (const ChainStep& c : link.chain) {
                if (c.role == Role::none) break;
                chain.push_back(node(c, scope));
            }
            if (sink.link(chain, false) != 0) return 3;
        }
        return 0;
    }

    const GraphTables& t;
    std::vector<FaceItem>& faces;
    StepBinder& binder;
    std::vector<FaceTaskNodes>& out;
    // Starts out null, and the slots of steps that are not frame steps of this graph stay null. In
    // the HD graph toOutImage alone is filled.
    std::array<ubo::TaskNode*, kBiltaStepNum> frameNodes{};
    std::vector<ubo::TaskNode*> chain;
    std::string name;
};

// Scaled, truncated toward zero as the 32-bit float product.
int32_t scaled(int32_t v, float s) { return static_cast<int32_t>(static_cast<float>(v) * s); }
// Clears the lowest bit: 375 becomes 374 and 374 stays. A negative odd value also goes down, -3 to
// -4.
int32_t downToEven(int32_t v) { return v & ~1; }
// Adds 1 to an odd value: 751 becomes 752 and 752 stays.
int32_t upToEven(int32_t v) { return v + (v & 1); }

}  // namespace

const char* frameFlowName(FrameGraphKind kind) { return tablesOf(kind).flowName; }
size_t faceStepNum(FrameGraphKind kind) { return faceStepCount(tablesOf(kind)); }
size_t frameStepNum(FrameGraphKind kind) { return tablesOf(kind).frameSteps.count; }

// The template body stands in a source file, so each sink type used elsewhere needs an explicit
// instantiation as below; a call with another type would fail at link time.
template <class Sink>
int buildFrameGraph(Sink& sink, FrameGraphKind kind, std::vector<FaceItem>& faces, int32_t procMode,
                    StepBinder& binder, std::vector<FaceTaskNodes>& out) {
    Builder builder(tablesOf(kind), faces, binder, out);
    return builder.build(sink, procMode);
}

template int buildFrameGraph<ubo::TaskGraph>(ubo::TaskGraph&, FrameGraphKind, std::vector<FaceItem>&, int32_t,
                                             StepBinder&, std::vector<FaceTaskNodes>&);
template int buildFrameGraph<ubo::TaskFlow>(ubo::TaskFlow&, FrameGraphKind, std::vector<FaceItem>&, int32_t,
                                            StepBinder&, std::vector<FaceTaskNodes>&);

// Maps the box to the output size, rounding the first corner down and the second up to even
// numbers. From a width of 4000 to 1500 sx is 0.375: an x of 1001 in the first corner gives
// 375.375, truncated to 375, then 374; 2003 in the second gives 751.125, 751, then 752.
void computeFaceBoxOut(FaceItem& face, uint32_t srcW, uint32_t srcH, uint32_t dstW, uint32_t dstH) {
    std::copy(face.faceBox, face.faceBox + 4, face.faceBoxOut);
    // With equal sizes the box is passed on as it is, with neither even rounding nor clamping.
    if (srcW == dstW && srcH == dstH) return;
    const float sx = static_cast<float>(dstW) / static_cast<float>(srcW);
    const float sy = static_cast<float>(dstH) / static_cast<float>(srcH);
    const int32_t w = static_cast<int32_t>(dstW), h = static_cast<int32_t>(dstH);
    int32_t* out = face.faceBoxOut;
    // Clamping comes after the rounding, so a coordinate rounded up past the image is brought back
    // to its edge and a negative one to 0.
    out[0] = std::clamp(downToEven(scaled(face.faceBox[0], sx)), 0, w);
    out[1] = std::clamp(downToEven(scaled(face.faceBox[1], sy)), 0, h);
    out[2] = std::clamp(upToEven(scaled(face.faceBox[2], sx)), 0, w);
    out[3] = std::clamp(upToEven(scaled(face.faceBox[3], sy)), 0, h);
    BLOGD("faceid % d facebox_src[%d, %d, %d, %d] facebox_out[%d, %d, %d, %d]", face.index, face.faceBox[0],
          face.faceBox[1], face.faceBox[2], face.faceBox[3], out[0], out[1], out[2], out[3]);
}
