/*
 * Builds the task graph of a frame for the skin and HD kinds and checks its shape, then runs it on
 * worker threads to see that the order holds. The Graph helper builds on a bare task graph and
 * finds nodes by task name, so the tests can ask for a direct link with edge or for a path with
 * reaches. Frames are written as strings with one letter per face, which makeFaces turns into net
 * ids. The run tests build the same frame on a TaskFlow with a recording binder and compare what
 * ran with the bare graph. The scaling of a face's output box is checked here as well, without a
 * graph.
 */
#include "algo/bilta_graph.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recording_binder.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Kind = FrameGraphKind;

// Net ids of a face: B both the face and the face-HD net, H face-HD only, F face only, N neither.
std::vector<FaceItem> makeFaces(const std::string& nets) {
    // One face per letter, so an empty string gives an empty list. A letter other than B, H or F
    // leaves the face without either net.
    std::vector<FaceItem> faces(nets.size());
    for (size_t i = 0; i < nets.size(); ++i) {
        FaceItem& f = faces[i];
        f.index = static_cast<int32_t>(i);
        // These nets are absent in every frame of the tests, yet their tasks are still in the
        // graph, because the number of tasks does not depend on the net ids.
        f.bodyNetId = f.hairNetId = f.moleNetId = f.sutNetId = f.SRNetId = INVALID_NID;
        // The values 1 and 2 stand for any id other than INVALID_NID. No net is looked up with
        // them here.
        f.faceNetId = (nets[i] == 'B' || nets[i] == 'F') ? 1 : INVALID_NID;
        f.faceHDNetId = (nets[i] == 'B' || nets[i] == 'H') ? 2 : INVALID_NID;
    }
    return faces;
}

// Gives each step a task that does nothing and returns 0, for the tests that look only at the
// shape of the graph.
class EmptyBinder : public StepBinder {
public:
    StepTask frameTask(BiltaStep, const std::string&) override { return make(); }
    StepTask faceTask(BiltaStep, FaceItem&, int32_t, const std::string&) override { return make(); }

private:
    // Makes a new packaged task on every call, since a std::packaged_task can be run only once and
    // must not be shared between steps. The lambda captures nothing, so the tasks may outlive the
    // binder.
    static StepTask make() { return std::make_shared<std::packaged_task<int()>>([] { return 0; }); }
};

// A frame's graph on a bare task graph, looked at by task name.
struct Graph {
    // The face list is filled before the body runs, because the binder receives references to its
    // elements. The constructor has to stay non-explicit: the tests make arrays of Graph from
    // braced lists.
    Graph(Kind kind, const std::string& nets, int32_t procMode, StepBinder* binder = nullptr)
        : faces(makeFaces(nets)) {
        EmptyBinder empty;
        // The local binder is gone when the constructor ends, so it can serve only while the graph
        // is being built.
        built = buildFrameGraph(graph, kind, faces, procMode, binder ? *binder : empty, nodes);
        // emplace keeps the first node of a name and drops later ones. A byName smaller than the
        // number of tasks therefore means that a name occurs twice. The map holds plain pointers
        // to nodes that the graph owns.
        for (const auto& t : graph.nodes()) byName.emplace(t->name, t.get());
    }

    // Returns null for an unknown name. Tests check for that before they trust a negative answer
    // from edge or reaches.
    const ubo::TaskNode* at(const std::string& name) const {
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second;
    }
    // True only for a direct link. An unknown name also gives false, so a test that expects no
    // link has to make sure first that both tasks exist.
    bool edge(const std::string& from, const std::string& to) const {
        const ubo::TaskNode *a = at(from), *b = at(to);
        if (!a || !b) return false;
        for (const ubo::TaskNode* s : a->successors) {
            if (s == b) return true;
        }
        return false;
    }
    // True for a path of one or more links, so it also holds where the order comes about through
    // other steps.
    bool reaches(const std::string& from, const std::string& to) const {
        const ubo::TaskNode *a = at(from), *b = at(to);
        return a && b && reachable(a).count(b->id);
    }
    // Walks the successors with a stack of its own and collects the ids of all descendants. The
    // start node is not put in, so in an acyclic graph it is not part of the result.
    std::set<uint32_t> reachable(const ubo::TaskNode* from) const {
        std::set<uint32_t> seen;
        std::vector<const ubo::TaskNode*> todo{from};
        while (!todo.empty()) {
            const ubo::TaskNode* t = todo.back();
            todo.pop_back();
            for (const ubo::TaskNode* s : t->successors) {
                // A node goes on the stack only when its id is new. That visits each node once
                // where paths meet again, and it would also end the walk on a cycle.
                if (seen.insert(s->id).second) todo.push_back(s);
            }
        }
        return seen;
    }
    // Keeps the order in which the links are stored, which one test compares. The result is empty
    // both for a last step and for an unknown name.
    std::vector<std::string> successors(const std::string& name) const {
        std::vector<std::string> out;
        if (const ubo::TaskNode* t = at(name)) {
            for (const ubo::TaskNode* s : t->successors) out.push_back(s->name);
        }
        return out;
    }

    // Declared before graph, so the tasks are destroyed before the faces they may refer to.
    std::vector<FaceItem> faces;
    ubo::TaskGraph graph;
    // One record per face, read by step. A step that the graph kind does not have reads as null.
    std::vector<FaceTaskNodes> nodes;
    int built = -1;
    std::unordered_map<std::string, const ubo::TaskNode*> byName;
};

// Joins a step and a face position to the task's name: moleBlend and 12 give moleBlend_12. Frame
// steps have no suffix.
std::string task(const char* step, size_t face) { return std::string(step) + "_" + std::to_string(face); }

// Every frame of 1 to 6 faces (skin) of every mix of nets and both step orders, and of 1 to 8
// faces (HD): acyclic, with the tasks of the frame and each face, each name once.
TEST(FrameGraph, EveryFrameIsAcyclicWithItsTasks) {
    for (int32_t procMode : {0, 1}) {
        for (size_t n = 1; n <= 6; ++n) {
            // Two bits per face choose its letter, so n faces give 4 to the power of n mixes, 4096
            // for six faces.
            size_t combos = size_t(1) << (2 * n);
            for (size_t c = 0; c < combos; ++c) {
                std::string nets;
                // With n = 2 and c = 6 the low two bits are 2 and pick F for face 0, the next two
                // are 1 and pick H for face 1, so the frame is FH.
                for (size_t i = 0; i < n; ++i) nets.push_back("BHFN"[(c >> (2 * i)) & 3]);
                Graph g(Kind::skin, nets, procMode);
                ASSERT_EQ(g.built, 0) << nets;
                ASSERT_TRUE(g.graph.checkDAG()) << nets << " procMode " << procMode;
                // The count is the same for every mix of nets: two faces make 4 + 96 = 100 tasks.
                // Nets change the links, not the tasks.
                ASSERT_EQ(g.graph.taskNum(), static_cast<int>(4 + 48 * n)) << nets;
                // Names are compared once for each number of faces, on the frame in which every
                // face has both nets.
                if (c == 0) {
                    EXPECT_EQ(g.byName.size(), 4 + 48 * n) << "names repeat with " << n << " faces";
                }
            }
        }
    }
    for (size_t n = 1; n <= 8; ++n) {
        Graph g(Kind::hd, std::string(n, 'B'), 0);
        ASSERT_EQ(g.built, 0);
        EXPECT_TRUE(g.graph.checkDAG()) << n << " faces";
        // The HD graph has one frame step and 23 steps per face, so eight faces give 185 tasks.
        EXPECT_EQ(g.graph.taskNum(), static_cast<int>(1 + 23 * n));
        EXPECT_EQ(g.byName.size(), 1 + 23 * n) << "names repeat with " << n << " faces";
    }
    // Ties the step counts given by the functions to the plain numbers used above. A new step in
    // either graph has to change both.
    EXPECT_EQ(faceStepNum(Kind::skin), 48u);
    EXPECT_EQ(faceStepNum(Kind::hd), 23u);
    EXPECT_EQ(frameStepNum(Kind::skin), 4u);
    EXPECT_EQ(frameStepNum(Kind::hd), 1u);
    // The flow names also begin the names of the worker threads, which the run test relies on.
    EXPECT_STREQ(frameFlowName(Kind::skin), "bilta_tf");
    EXPECT_STREQ(frameFlowName(Kind::hd), "bilta_hd_tf");
}

// A frame without faces is refused with code 3, and neither frame tasks nor face records are left
// behind.
TEST(FrameGraph, EmptyFaceListBuildsNothing) {
    for (Kind kind : {Kind::skin, Kind::hd}) {
        Graph g(kind, "", 0);
        EXPECT_EQ(g.built, 3);
        EXPECT_EQ(g.graph.taskNum(), 0);
        EXPECT_TRUE(g.nodes.empty());
    }
}

// Tasks are added frame steps first, then face by face in table order.
TEST(FrameGraph, TasksInAddOrder) {
    // The id is the position in which the task was added, counted over the whole frame.
    struct Row {
        Kind kind;
        size_t faces;
        uint32_t id;
        const char* name;
    };
    // In the skin graph step s of face i has the id 4 + 48 i + s, so face 1 begins at 52 and
    // moleBlend of face 12, step 35, is 4 + 576 + 35 = 615. In the HD graph it is 1 + 23 i + s,
    // which puts the first step of face 1 at 24. Adding or moving a step shifts the ids after it.
    const Row rows[] = {
        {Kind::skin, 2, 0, "skinSoften"},       {Kind::skin, 2, 1, "toOutImage"},
        {Kind::skin, 2, 2, "copyImage"},        {Kind::skin, 2, 3, "prevProcessGainmap"},
        {Kind::skin, 2, 4, "hairNetInit_0"},    {Kind::skin, 2, 26, "faceNetInit_0"},
        {Kind::skin, 2, 51, "SRNetDeinit_0"},   {Kind::skin, 2, 52, "hairNetInit_1"},
        {Kind::skin, 13, 4 + 48 * 12 + 35, "moleBlend_12"},
        {Kind::hd, 2, 0, "toOutImage"},         {Kind::hd, 2, 1, "bodyNetInit_0"},
        {Kind::hd, 2, 8, "hairNetInit_0"},      {Kind::hd, 2, 18, "faceHDNetProcIn_0"},
        {Kind::hd, 2, 23, "faceHDNetDeinit_0"}, {Kind::hd, 2, 24, "bodyNetInit_1"},
    };
    for (const Row& r : rows) {
        Graph g(r.kind, std::string(r.faces, 'B'), 0);
        // Keeps the index below inside the node list when a graph comes out smaller than expected.
        ASSERT_LT(r.id, g.graph.nodes().size()) << r.name;
        EXPECT_EQ(g.graph.nodes()[r.id]->name, r.name);
    }
}

// Each task runs its own operation with its face; the face records hold the nodes by step.
TEST(FrameGraph, TasksAreBoundToTheirStepAndFace) {
    // Pairs a task name with the operation it has to run, mainly where the two differ or where a
    // name means something else in the other graph.
    struct Row {
        Kind kind;
        const char* name;  // before the face index
        BiltaStep step;
    };
    // The task faceHDNetProcIn exists in both graphs but runs different operations:
    // BiltaStep::faceHDNetProcIn in the skin graph and BiltaStep::faceNetProcIn in the HD graph. A
    // name alone therefore does not tell the step.
    const Row rows[] = {
        {Kind::skin, "faceHDNetProcIn", BiltaStep::faceHDNetProcIn},
        {Kind::skin, "faceNetProcIn", BiltaStep::faceNetProcInStep},
        {Kind::skin, "calcBlendMasks", BiltaStep::calcBlendMasksStep},
        {Kind::skin, "calcbodyBlendMasks", BiltaStep::calcBodyBlendMasks},
        {Kind::skin, "destoryHDNetImage", BiltaStep::destoryHDNetImage},
        {Kind::hd, "faceHDNetProcIn", BiltaStep::faceNetProcIn},
        {Kind::hd, "calcBlendMasksHD", BiltaStep::calcBlendMasksHD},
        {Kind::hd, "faceNetProcOutHD", BiltaStep::faceNetProcOutHD},
        {Kind::hd, "calcbodyBlendMasks", BiltaStep::calcBodyBlendMasks},
    };
    for (Kind kind : {Kind::skin, Kind::hd}) {
        zbtest::RecordingBinder binder;
        Graph g(kind, "BBB", 0, &binder);
        ASSERT_EQ(g.built, 0);
        const auto bound = binder.tasks();
        // Each node of the graph was bound exactly once, frame steps included.
        ASSERT_EQ(bound.size(), g.graph.nodes().size());
        std::set<BiltaStep> faceSteps;
        for (const auto& t : bound) {
            // A negative position marks a frame step, which has no face.
            if (t.position < 0) {
                EXPECT_EQ(t.face, nullptr) << t.name;
                continue;
            }
            ASSERT_LT(static_cast<size_t>(t.position), g.faces.size());
            // Compares addresses, not contents. A task bound to a copy of the face would write its
            // results where no later step sees them.
            EXPECT_EQ(t.face, &g.faces[static_cast<size_t>(t.position)]) << t.name;
            const ubo::TaskNode* node = g.nodes[static_cast<size_t>(t.position)][t.step];
            ASSERT_NE(node, nullptr) << t.name;
            EXPECT_EQ(node->name, t.name);
            faceSteps.insert(t.step);
        }
        // The set drops repeats, so its size falls short when two steps of a face are bound to the
        // same operation.
        EXPECT_EQ(faceSteps.size(), faceStepNum(kind)) << "one operation per face step";
        for (const Row& r : rows) {
            if (r.kind != kind) continue;
            for (size_t i = 0; i < g.faces.size(); ++i) {
                const ubo::TaskNode* node = g.nodes[i][r.step];
                ASSERT_NE(node, nullptr) << r.name;
                EXPECT_EQ(node->name, task(r.name, i));
            }
        }
    }
    Graph hd(Kind::hd, "B", 0);
    EXPECT_EQ(hd.nodes[0][BiltaStep::faceNetForward], nullptr);
    // Null although the HD graph has a task of this name, because that task is stored under the
    // step it runs, faceNetProcIn.
    EXPECT_EQ(hd.nodes[0][BiltaStep::faceHDNetProcIn], nullptr);
    Graph skin(Kind::skin, "B", 0);
    EXPECT_EQ(skin.nodes[0][BiltaStep::faceNetProcOutHD], nullptr);
    // The reverse of the HD case: in the skin graph the face input is stored under
    // faceNetProcInStep, so this entry stays null.
    EXPECT_EQ(skin.nodes[0][BiltaStep::faceNetProcIn], nullptr);
}

// Faces named in a rule: the last face, face 0, or for each j >= 1 the faces p = j - 1,
// k = j - 2 (0 for j = 1) and j. F is a frame step.
enum Who { L, F0, P, K, J, F };

// One rule: the from step of one face has to be finished before the to step of another may start.
// The two Who values say which faces are meant.
struct Order {
    const char* what;
    Kind kind;
    int32_t procMode;
    Who fromWho;
    const char* from;
    Who toWho;
    const char* to;
};

// Turns one side of a rule into a task name. With n = 4 and j = 3, L gives face 3, F0 face 0, P
// face 2, K face 1 and J face 3.
std::string name(Who who, const char* step, size_t n, size_t j) {
    switch (who) {
        case L: return task(step, n - 1);
        case F0: return task(step, 0);
        case P: return task(step, j - 1);
        // The test on j is needed because the subtraction is unsigned: for j = 1 it would wrap to
        // a huge face number.
        case K: return task(step, j >= 2 ? j - 2 : 0);
        case J: return task(step, j);
        // A frame step is named by the step alone, so n and j play no part.
        case F: return step;
    }
    return {};
}

// What the links give, on frames of 1 to 4 faces with both nets.
TEST(FrameGraph, LinksOrderTheStages) {
    // Each rule asks for a path, not for a direct link. The per-face rules form chains: each face
    // loads a net after the face before has released its own, so the release by the last face
    // comes after all the others. Rules from the last face to face 0 then put a whole stage before
    // the next, for example all body nets before the first hair net. For the rules two faces back,
    // face 3 waits for the HD forward of face 1.
    const Order rules[] = {
        // skin: each net's Init of face j after its Deinit of face j - 1
        {"body nets one face after another", Kind::skin, 0, P, "bodyNetDeinit", J, "bodyNetInit"},
        {"hair nets one face after another", Kind::skin, 0, P, "hairNetDeinit", J, "hairNetInit"},
        {"face-HD nets one face after another", Kind::skin, 0, P, "faceHDNetDeinit", J, "faceHDNetInit"},
        {"mole nets one face after another", Kind::skin, 0, P, "moleNetDeinit", J, "moleNetInit"},
        {"structure nets one face after another", Kind::skin, 0, P, "sutNetDeinit", J, "sutNetInit"},
        {"SR nets one face after another", Kind::skin, 0, P, "SRNetDeinit", J, "SRNetInit"},
        {"face-net forwards in face order", Kind::skin, 0, P, "faceNetForward", J, "faceNetForward"},
        {"face-net forward through the image creation", Kind::skin, 0, P, "faceNetForward", J,
         "createImageInFaceItem"},
        {"face 0's hair init after the last body net", Kind::skin, 0, L, "bodyNetDeinit", F0, "hairNetInit"},
        {"face 0's hair input after the last body net", Kind::skin, 0, L, "bodyNetDeinit", F0, "hairNetProcIn"},
        {"face 0's hair output after the last body net", Kind::skin, 0, L, "bodyNetDeinit", F0,
         "hairNetProcOut"},
        {"face 0's HD data after the last hair net", Kind::skin, 0, L, "hairNetDeinit", F0, "faceNetLoadData"},
        {"face 0's HD data after the last hair net, procMode 1", Kind::skin, 1, L, "hairNetDeinit", F0,
         "faceNetLoadData"},
        {"face 0's HD init after the last hair net", Kind::skin, 0, L, "hairNetDeinit", F0, "faceHDNetInit"},
        {"face 0's HD image after the last hair net", Kind::skin, 0, L, "hairNetDeinit", F0, "createHDNetImage"},
        {"procMode 1: face 0's HD init after skin softening", Kind::skin, 1, F, "skinSoften", F0,
         "faceHDNetInit"},
        {"procMode 1: face 0's HD image after skin softening", Kind::skin, 1, F, "skinSoften", F0,
         "createHDNetImage"},
        {"procMode 1: skin softening after the last hair output", Kind::skin, 1, L, "hairNetProcOut", F,
         "skinSoften"},
        {"procMode 1: copyImage between the last hair output and skin softening", Kind::skin, 1, F,
         "copyImage", F, "skinSoften"},
        {"face 0's face net after the last HD forward", Kind::skin, 0, L, "faceHDNetForward", F0, "faceNetInit"},
        {"face 0's SR net after the last image release", Kind::skin, 0, L, "destroyImageInFaceItem", F0,
         "SRNetInit"},
        {"HD data two faces back", Kind::skin, 0, K, "faceHDNetForward", J, "faceNetLoadData"},
        {"HD image two faces back", Kind::skin, 0, K, "faceHDNetForward", J, "createHDNetImage"},
        {"HD data two faces back, procMode 1", Kind::skin, 1, K, "faceHDNetForward", J, "faceNetLoadData"},
        {"face 0's final blend after toOutImage", Kind::skin, 0, F, "toOutImage", F0, "beautyNetsProcOut"},
        {"face 0's final blend after toOutImage, procMode 1", Kind::skin, 1, F, "toOutImage", F0,
         "beautyNetsProcOut"},
        {"final blends in face order", Kind::skin, 0, P, "beautyNetsProcOut", J, "beautyNetsProcOut"},
        {"face 0's gain-map mask after prevProcessGainmap", Kind::skin, 0, F, "prevProcessGainmap", F0,
         "calcGainmapBlendMask"},
        {"face 0's gain-map input after prevProcessGainmap", Kind::skin, 0, F, "prevProcessGainmap", F0,
         "processGainmapIn"},
        {"gain-map masks after the previous blend", Kind::skin, 0, P, "gainmapBlend", J, "calcGainmapBlendMask"},
        {"gain-map inputs after the previous blend", Kind::skin, 0, P, "gainmapBlend", J, "processGainmapIn"},
        {"gain-map blends in face order", Kind::skin, 0, P, "gainmapBlend", J, "gainmapBlend"},
        // HD
        {"HD: body nets one face after another", Kind::hd, 0, P, "bodyNetDeinit", J, "bodyNetInit"},
        {"HD: hair nets one face after another", Kind::hd, 0, P, "hairNetDeinit", J, "hairNetInit"},
        {"HD: face-HD nets one face after another", Kind::hd, 0, P, "faceHDNetDeinit", J, "faceHDNetInit"},
        {"HD: face 0's hair init after the last body net", Kind::hd, 0, L, "bodyNetDeinit", F0, "hairNetInit"},
        {"HD: face 0's hair input after the last body net", Kind::hd, 0, L, "bodyNetDeinit", F0, "hairNetProcIn"},
        {"HD: face 0's hair output after the last body output", Kind::hd, 0, L, "bodyNetProcOut", F0,
         "hairNetProcOut"},
        {"HD: face 0's HD init after the last hair net", Kind::hd, 0, L, "hairNetDeinit", F0, "faceHDNetInit"},
        {"HD: face 0's HD data after the last hair net", Kind::hd, 0, L, "hairNetDeinit", F0, "faceNetLoadData"},
        {"HD: face 0's HD image after the last hair net", Kind::hd, 0, L, "hairNetDeinit", F0,
         "createHDNetImage"},
        {"HD: hair outputs in face order", Kind::hd, 0, P, "hairNetProcOut", J, "hairNetProcOut"},
        {"HD: HD outputs in face order", Kind::hd, 0, P, "faceNetProcOutHD", J, "faceNetProcOutHD"},
        {"HD: face 0's HD output after toOutImage", Kind::hd, 0, F, "toOutImage", F0, "faceNetProcOutHD"},
        {"HD: toOutImage after the last hair output", Kind::hd, 0, L, "hairNetProcOut", F, "toOutImage"},
        {"HD: HD data two faces back", Kind::hd, 0, K, "faceHDNetForward", J, "faceNetLoadData"},
        {"HD: HD image two faces back", Kind::hd, 0, K, "faceHDNetForward", J, "createHDNetImage"},
    };
    // One face is a case of its own, since face 0 is then also the last face and the rules from
    // last to first stay inside it.
    for (size_t n = 1; n <= 4; ++n) {
        Graph graphs[2][2] = {{{Kind::skin, std::string(n, 'B'), 0}, {Kind::skin, std::string(n, 'B'), 1}},
                              {{Kind::hd, std::string(n, 'B'), 0}, {Kind::hd, std::string(n, 'B'), 1}}};
        for (const Order& r : rules) {
            // The comparisons serve as indexes: the first picks HD or skin, the second the step
            // order.
            const Graph& g = graphs[r.kind == Kind::hd][r.procMode == 1];
            // Rules that name P, K or J depend on j and are tried for every later face. The others
            // hold once per frame.
            const bool perFace = r.fromWho == P || r.fromWho == K || r.toWho == J;
            // With four faces a per-face rule runs for j = 1, 2 and 3, with one face not at all. A
            // frame rule runs once with j = 0, a value that name does not use for it.
            for (size_t j = perFace ? 1 : 0; j < (perFace ? n : 1); ++j) {
                const std::string a = name(r.fromWho, r.from, n, j), b = name(r.toWho, r.to, n, j);
                EXPECT_TRUE(g.reaches(a, b)) << r.what << ": " << a << " -> " << b << " with " << n << " faces";
            }
        }
    }
}

// Inside one face, each step that makes what another step reads runs before it, on frames of
// one and three faces.
TEST(FrameGraph, InFaceProducersRunBeforeTheirConsumers) {
    // Both steps belong to the same face, so a rule needs just two task names and no choice of
    // faces.
    struct Row {
        const char* what;
        Kind kind;
        const char* from;
        const char* to;
    };
    // The names are those of the tasks, not of the operations behind them, so the HD rows with
    // faceHDNetProcIn speak of the face input step. Most rows follow the life of a net: it is
    // loaded and its input is made before the forward, and its output and release come after. The
    // rest cover masks, images and results that one stage leaves for another. A new step that
    // reads another step's result needs a row here.
    const Row rows[] = {
        // skin: body
        {"body net loaded before its forward", Kind::skin, "bodyNetInit", "bodyNetForward"},
        {"body net released after its forward", Kind::skin, "bodyNetForward", "bodyNetDeinit"},
        {"body input before its re-resize", Kind::skin, "bodyNetProcIn", "bodyReresize"},
        {"body re-resize before the body output", Kind::skin, "bodyReresize", "bodyNetProcOut"},
        {"body masks before the body input", Kind::skin, "calcbodyBlendMasks", "bodyNetProcIn"},
        {"body input before its forward", Kind::skin, "bodyNetProcIn", "bodyNetForward"},
        {"body forward before the body output", Kind::skin, "bodyNetForward", "bodyNetProcOut"},
        // skin: hair
        {"hair net loaded before its forward", Kind::skin, "hairNetInit", "hairNetForward"},
        {"hair net released after its forward", Kind::skin, "hairNetForward", "hairNetDeinit"},
        {"hair net loaded before the hair mask", Kind::skin, "hairNetInit", "calcHairBlendMask"},
        {"hair mask before the hair output", Kind::skin, "calcHairBlendMask", "hairNetProcOut"},
        {"hair input before its forward", Kind::skin, "hairNetProcIn", "hairNetForward"},
        {"hair forward before the hair output", Kind::skin, "hairNetForward", "hairNetProcOut"},
        // skin: face HD
        {"HD net loaded before its forward", Kind::skin, "faceHDNetInit", "faceHDNetForward"},
        {"HD net released after its forward", Kind::skin, "faceHDNetForward", "faceHDNetDeinit"},
        {"HD data loaded before the HD forward", Kind::skin, "faceNetLoadData", "faceHDNetForward"},
        {"HD images before the HD input", Kind::skin, "createHDNetImage", "faceHDNetProcIn"},
        {"HD input before the HD forward", Kind::skin, "faceHDNetProcIn", "faceHDNetForward"},
        {"HD forward before the HD output", Kind::skin, "faceHDNetForward", "faceHDNetProcOut"},
        {"HD net loaded before the first masks", Kind::skin, "faceHDNetInit", "calcPreBlendMasks"},
        {"first masks before the HD output", Kind::skin, "calcPreBlendMasks", "faceHDNetProcOut"},
        {"HD images before the first masks", Kind::skin, "createHDNetImage", "calcPreBlendMasks"},
        // skin: face, mole, structure, gain map
        {"face net loaded before its forward", Kind::skin, "faceNetInit", "faceNetForward"},
        {"face forward before the face output", Kind::skin, "faceNetForward", "faceNetProcOut"},
        {"face output before the structure forward reads it", Kind::skin, "faceNetProcOut", "sutNetForward"},
        {"structure forward before the structure output", Kind::skin, "sutNetForward", "sutNetProcOut"},
        {"structure output before the mole blend", Kind::skin, "sutNetProcOut", "moleBlend"},
        {"mole blend before the gain-map mask", Kind::skin, "moleBlend", "calcGainmapBlendMask"},
        {"gain-map mask before the final blend", Kind::skin, "calcGainmapBlendMask", "beautyNetsProcOut"},
        {"final blend before the images are released", Kind::skin, "beautyNetsProcOut", "destroyImageInFaceItem"},
        {"face images before the face input", Kind::skin, "createImageInFaceItem", "faceNetProcIn"},
        {"face input before the face forward", Kind::skin, "faceNetProcIn", "faceNetForward"},
        {"face net released after its forward", Kind::skin, "faceNetForward", "faceNetDeinit"},
        {"mole net loaded before its forward", Kind::skin, "moleNetInit", "moleNetForward"},
        {"mole net released after its forward", Kind::skin, "moleNetForward", "moleNetDeinit"},
        {"structure net loaded before its forward", Kind::skin, "sutNetInit", "sutNetForward"},
        {"structure net released after its forward", Kind::skin, "sutNetForward", "sutNetDeinit"},
        {"face net loaded before the masks", Kind::skin, "faceNetInit", "calcBlendMasks"},
        {"masks before the face output", Kind::skin, "calcBlendMasks", "faceNetProcOut"},
        {"face images before the masks", Kind::skin, "createImageInFaceItem", "calcBlendMasks"},
        {"face net loaded before the mole net", Kind::skin, "faceNetInit", "moleNetInit"},
        {"face input before the mole input", Kind::skin, "faceNetProcIn", "moleNetProcIn"},
        {"face forward before the structure net loads", Kind::skin, "faceNetForward", "sutNetInit"},
        {"mole input before the mole forward", Kind::skin, "moleNetProcIn", "moleNetForward"},
        {"the mole mask is made before the structure output reads it", Kind::skin, "moleNetForward",
         "sutNetProcOut"},
        {"face net released before the structure forward", Kind::skin, "faceNetDeinit", "sutNetForward"},
        {"face input before the HD re-resize", Kind::skin, "faceNetProcIn", "reresizeHD"},
        {"HD re-resize before the final blend", Kind::skin, "reresizeHD", "beautyNetsProcOut"},
        {"gain-map mask before the gain-map blend", Kind::skin, "calcGainmapBlendMask", "gainmapBlend"},
        {"gain-map blend before the images are released", Kind::skin, "gainmapBlend", "destroyImageInFaceItem"},
        {"structure output before the gain-map input", Kind::skin, "sutNetProcOut", "processGainmapIn"},
        {"gain-map input before the gain-map blend", Kind::skin, "processGainmapIn", "gainmapBlend"},
        {"gain-map mask before the gain-map input", Kind::skin, "calcGainmapBlendMask", "processGainmapIn"},
        {"SR net loaded before its forward", Kind::skin, "SRNetInit", "SRNetForward"},
        {"SR net released after its forward", Kind::skin, "SRNetForward", "SRNetDeinit"},
        {"SR forward before the SR output", Kind::skin, "SRNetForward", "SRNetProcOut"},
        // HD graph
        {"HD: body net loaded before its forward", Kind::hd, "bodyNetInit", "bodyNetForward"},
        {"HD: body net released after its forward", Kind::hd, "bodyNetForward", "bodyNetDeinit"},
        {"HD: body input before its re-resize", Kind::hd, "bodyNetProcIn", "bodyReresize"},
        {"HD: body re-resize before the body output", Kind::hd, "bodyReresize", "bodyNetProcOut"},
        {"HD: body masks before the body input", Kind::hd, "calcbodyBlendMasks", "bodyNetProcIn"},
        {"HD: body input before its forward", Kind::hd, "bodyNetProcIn", "bodyNetForward"},
        {"HD: body forward before the body output", Kind::hd, "bodyNetForward", "bodyNetProcOut"},
        {"HD: hair net loaded before its forward", Kind::hd, "hairNetInit", "hairNetForward"},
        {"HD: hair net released after its forward", Kind::hd, "hairNetForward", "hairNetDeinit"},
        {"HD: hair net loaded before the hair mask", Kind::hd, "hairNetInit", "calcHairBlendMask"},
        {"HD: hair mask before the hair output", Kind::hd, "calcHairBlendMask", "hairNetProcOut"},
        {"HD: hair input before its forward", Kind::hd, "hairNetProcIn", "hairNetForward"},
        {"HD: hair forward before the hair output", Kind::hd, "hairNetForward", "hairNetProcOut"},
        {"HD: HD net loaded before its forward", Kind::hd, "faceHDNetInit", "faceHDNetForward"},
        {"HD: HD net released after its forward", Kind::hd, "faceHDNetForward", "faceHDNetDeinit"},
        {"HD: HD data loaded before the forward", Kind::hd, "faceNetLoadData", "faceHDNetForward"},
        {"HD: HD images before the input", Kind::hd, "createHDNetImage", "faceHDNetProcIn"},
        {"HD: input before the forward", Kind::hd, "faceHDNetProcIn", "faceHDNetForward"},
        {"HD: input before the re-resize", Kind::hd, "faceHDNetProcIn", "reresizeHD"},
        {"HD: re-resize before the HD output", Kind::hd, "reresizeHD", "faceNetProcOutHD"},
        {"HD: HD output before the images are released", Kind::hd, "faceNetProcOutHD", "destoryHDNetImage"},
        {"HD: HD net loaded before the HD masks", Kind::hd, "faceHDNetInit", "calcBlendMasksHD"},
        {"HD: the HD masks before the HD output", Kind::hd, "calcBlendMasksHD", "faceNetProcOutHD"},
        {"HD: HD images before the HD masks", Kind::hd, "createHDNetImage", "calcBlendMasksHD"},
        {"HD: forward before the HD output", Kind::hd, "faceHDNetForward", "faceNetProcOutHD"},
    };
    // With one face the links from the last face to face 0 fall on the same face and can add order
    // that larger frames lack. Three faces show that the rule also holds for a first, a middle and
    // a last face.
    for (size_t n : {size_t(1), size_t(3)}) {
        const Graph graphs[2] = {{Kind::skin, std::string(n, 'B'), 0}, {Kind::hd, std::string(n, 'B'), 0}};
        for (const Row& r : rows) {
            const Graph& g = graphs[r.kind == Kind::hd];
            for (size_t i = 0; i < n; ++i) {
                const std::string a = task(r.from, i), b = task(r.to, i);
                // An unknown name would also make reaches false, so these checks tell a misspelt
                // or renamed step from an order that is not there.
                ASSERT_NE(g.at(a), nullptr) << a;
                ASSERT_NE(g.at(b), nullptr) << b;
                EXPECT_TRUE(g.reaches(a, b)) << r.what << ": " << a << " -> " << b << " with " << n << " faces";
            }
        }
    }
}

// The steps of one face with every net that store each stage code (the HD graph's task
// faceHDNetProcIn runs the face input itself), and the pairs of them that the graphs leave
// unordered, on the first face, which the links between faces order least. Each of these stores
// only a failure, never 0, so none can erase another's code; a new unordered pair needs the
// same care.
TEST(FrameGraph, UnorderedStepsThatStoreOneStageCode) {
    using Pairs = std::set<std::pair<std::string, std::string>>;
    // steps lists the tasks that store the code, and unordered the pairs of them that may run in
    // either order or at the same time. The first name of a pair is the smaller one in string
    // order.
    struct Writers {
        Kind kind;
        const char* code;
        std::vector<const char*> steps;
        Pairs unordered;
    };
    // Four steps make six pairs: for moleNetRes one of them is open, and the other five are
    // ordered by the graph. The ten steps of faceNetRes in the skin graph make 45 pairs, of which
    // ten are open. An empty set means that the steps run strictly one after another.
    const Writers writers[] = {
        {Kind::skin, "faceHDNetRes",
         {"calcPreBlendMasks", "faceHDNetProcIn", "faceHDNetForward", "faceHDNetProcOut"},
         {{"calcPreBlendMasks", "faceHDNetForward"}, {"calcPreBlendMasks", "faceHDNetProcIn"}}},
        {Kind::skin, "faceNetRes",
         {"faceHDNetInit", "createHDNetImage", "calcPreBlendMasks", "faceHDNetProcIn", "faceNetInit",
          "createImageInFaceItem", "reresizeHD", "faceNetForward", "faceNetProcOut", "beautyNetsProcOut"},
         {{"calcPreBlendMasks", "createImageInFaceItem"},
          {"calcPreBlendMasks", "faceHDNetProcIn"},
          {"calcPreBlendMasks", "faceNetInit"},
          {"calcPreBlendMasks", "reresizeHD"},
          {"createHDNetImage", "faceHDNetInit"},
          {"createImageInFaceItem", "faceNetInit"},
          {"faceHDNetInit", "faceHDNetProcIn"},
          {"faceNetForward", "reresizeHD"},
          {"faceNetInit", "reresizeHD"},
          {"faceNetProcOut", "reresizeHD"}}},
        {Kind::skin, "SRNetRes",
         {"calcPreBlendMasks", "beautyNetsProcOut", "SRNetInit", "SRNetForward", "SRNetProcOut"},
         {}},
        {Kind::skin, "moleNetRes", {"moleNetInit", "moleNetProcIn", "moleNetForward", "sutNetProcOut"}, {{"moleNetInit", "moleNetProcIn"}}},
        {Kind::skin, "sutNetRes", {"sutNetInit", "sutNetForward", "sutNetProcOut", "moleBlend"}, {}},
        {Kind::skin, "hairNetRes", {"hairNetInit", "hairNetProcIn", "calcHairBlendMask", "hairNetForward"},
         {{"calcHairBlendMask", "hairNetForward"}, {"calcHairBlendMask", "hairNetProcIn"}, {"hairNetInit", "hairNetProcIn"}}},
        {Kind::skin, "bodyNetRes",
         {"bodyNetInit", "bodyNetProcIn", "calcbodyBlendMasks", "bodyNetForward", "bodyReresize"}, {{"bodyNetForward", "bodyReresize"},
          {"bodyNetInit", "bodyNetProcIn"},
          {"bodyNetInit", "bodyReresize"},
          {"bodyNetInit", "calcbodyBlendMasks"}}},
        {Kind::skin, "gainmapRes", {"calcGainmapBlendMask", "processGainmapIn", "gainmapBlend"}, {}},
        {Kind::hd, "faceHDNetRes",
         {"calcBlendMasksHD", "faceHDNetProcIn", "faceHDNetForward"},
         {{"calcBlendMasksHD", "faceHDNetForward"}, {"calcBlendMasksHD", "faceHDNetProcIn"}}},
        {Kind::hd, "faceNetRes",
         {"faceHDNetInit", "createHDNetImage", "faceHDNetProcIn", "reresizeHD", "faceNetProcOutHD"},
         {{"createHDNetImage", "faceHDNetInit"}, {"faceHDNetInit", "faceHDNetProcIn"}, {"faceHDNetInit", "reresizeHD"}}},
        {Kind::hd, "hairNetRes", {"hairNetInit", "hairNetProcIn", "calcHairBlendMask", "hairNetForward"},
         {{"calcHairBlendMask", "hairNetForward"}, {"calcHairBlendMask", "hairNetProcIn"}, {"hairNetInit", "hairNetProcIn"}}},
        {Kind::hd, "bodyNetRes",
         {"bodyNetInit", "bodyNetProcIn", "calcbodyBlendMasks", "bodyNetForward", "bodyReresize"},
         {{"bodyNetForward", "bodyReresize"},
          {"bodyNetInit", "bodyNetProcIn"},
          {"bodyNetInit", "bodyReresize"},
          {"bodyNetInit", "calcbodyBlendMasks"}}},
    };
    for (const Writers& w : writers) {
        // The same set has to come out with one face and with two, so the links to a second face
        // must not change the order inside face 0.
        for (size_t n : {size_t(1), size_t(2)}) {
            Graph g(w.kind, std::string(n, 'B'), 0);
            {
                const size_t face = 0;
                Pairs unordered;
                for (size_t a = 0; a < w.steps.size(); ++a) {
                    // Starting b after a takes each pair once and never pairs a step with itself.
                    for (size_t b = a + 1; b < w.steps.size(); ++b) {
                        const std::string x = task(w.steps[a], face), y = task(w.steps[b], face);
                        ASSERT_NE(g.at(x), nullptr) << x;
                        ASSERT_NE(g.at(y), nullptr) << y;
                        // A path in either direction is enough to order the two. Only a pair with
                        // no path either way is noted.
                        if (g.reaches(x, y) || g.reaches(y, x)) continue;
                        const std::string p = w.steps[a], q = w.steps[b];
                        // Puts the smaller name first, as in the table. Otherwise the comparison
                        // would depend on the order in which steps are listed.
                        unordered.insert(p < q ? std::make_pair(p, q) : std::make_pair(q, p));
                    }
                }
                std::string got;
                // Prints the pairs in the form the table uses. A new pair belongs in the table
                // only once both steps are known to store nothing but failures in that code.
                for (const auto& u : unordered) got += "{\"" + u.first + "\", \"" + u.second + "\"}, ";
                // The sets have to be equal, so a new link that orders a listed pair fails here
                // just as a lost link does.
                EXPECT_EQ(unordered, w.unordered)
                    << (w.kind == Kind::hd ? "HD " : "skin ") << w.code << " with " << n << " faces: " << got;
            }
        }
    }
}

// Links that hold only for some frames, and the order of a node's successors.
TEST(FrameGraph, ConditionalLinks) {
    // linked states whether a direct link has to be there or must not be. nets gives the nets of
    // each face by letter.
    struct Row {
        const char* what;
        Kind kind;
        const char* nets;
        int32_t procMode;
        const char* from;
        const char* to;
        bool linked;
    };
    // Rows that begin with dots vary the row before them. The link from the last HD image release
    // to face 0's forward needs a face net on face 0 and no face with an HD net alone: FN has it,
    // while HB, NB, BH and BHB do not. In BHB it is the middle face that takes it away, so looking
    // at the first and last face is not enough.
    const Row rows[] = {
        {"HD output before the mole input", Kind::skin, "B", 0, "faceHDNetProcOut_0", "moleNetProcIn_0", true},
        {"... only with an HD net", Kind::skin, "F", 0, "faceHDNetProcOut_0", "moleNetProcIn_0", false},
        // (with one face, the last face's HD forward precedes face 0's face net anyway)
        {"HD forward before the face net", Kind::skin, "BB", 0, "faceHDNetForward_1", "faceNetInit_1", true},
        {"... not without a face net", Kind::skin, "BH", 0, "faceHDNetForward_1", "faceNetInit_1", false},
        {"... not without an HD net", Kind::skin, "BF", 0, "faceHDNetForward_1", "faceNetInit_1", false},
        {"HD only: HD output before the final blend", Kind::skin, "H", 0, "faceHDNetProcOut_0",
         "beautyNetsProcOut_0", true},
        {"HD only: final blend before the HD image release", Kind::skin, "H", 0, "beautyNetsProcOut_0",
         "destoryHDNetImage_0", true},
        {"both: no HD output before the final blend", Kind::skin, "B", 0, "faceHDNetProcOut_0",
         "beautyNetsProcOut_0", false},
        {"neither: no final blend before the HD image release", Kind::skin, "N", 0, "beautyNetsProcOut_0",
         "destoryHDNetImage_0", false},
        {"face net: HD output before its forward", Kind::skin, "F", 0, "faceHDNetProcOut_0", "faceNetForward_0",
         true},
        {"face net: HD output before the HD image release", Kind::skin, "B", 0, "faceHDNetProcOut_0",
         "destoryHDNetImage_0", true},
        {"no face net: no HD output before its forward", Kind::skin, "H", 0, "faceHDNetProcOut_0",
         "faceNetForward_0", false},
        {"last HD image release before face 0's forward", Kind::skin, "BB", 0, "destoryHDNetImage_1",
         "faceNetForward_0", true},
        {"... with one face, to itself", Kind::skin, "B", 0, "destoryHDNetImage_0", "faceNetForward_0", true},
        {"... face 0 with a face net only", Kind::skin, "FN", 0, "destoryHDNetImage_1", "faceNetForward_0", true},
        {"... not when face 0 has no face net", Kind::skin, "HB", 0, "destoryHDNetImage_1", "faceNetForward_0",
         false},
        {"... not when face 0 has no net", Kind::skin, "NB", 0, "destoryHDNetImage_1", "faceNetForward_0",
         false},
        {"... not when a later face has an HD net only", Kind::skin, "BH", 0, "destoryHDNetImage_1",
         "faceNetForward_0", false},
        {"... not when some face has an HD net only", Kind::skin, "BHB", 0, "destoryHDNetImage_2",
         "faceNetForward_0", false},
        {"procMode 0: last hair output to copyImage to face 0's HD image", Kind::skin, "BB", 0,
         "hairNetProcOut_1", "copyImage", true},
        {"procMode 0: copyImage before face 0's HD image", Kind::skin, "BB", 0, "copyImage", "createHDNetImage_0",
         true},
        {"procMode 0: last hair net before face 0's HD init", Kind::skin, "BB", 0, "hairNetDeinit_1",
         "faceHDNetInit_0", true},
        {"procMode 0: skin softening before toOutImage", Kind::skin, "B", 0, "skinSoften", "toOutImage", true},
        {"procMode 0: no skin softening before face 0's HD init", Kind::skin, "B", 0, "skinSoften",
         "faceHDNetInit_0", false},
        {"procMode 1: last hair output to copyImage", Kind::skin, "BB", 1, "hairNetProcOut_1", "copyImage", true},
        {"procMode 1: no copyImage before face 0's HD image", Kind::skin, "BB", 1, "copyImage",
         "createHDNetImage_0", false},
        {"procMode 1: no last hair net before face 0's HD init", Kind::skin, "BB", 1, "hairNetDeinit_1",
         "faceHDNetInit_0", false},
        {"procMode 1: no last hair net before face 0's HD image", Kind::skin, "BB", 1, "hairNetDeinit_1",
         "createHDNetImage_0", false},
        {"procMode 1: skin softening before face 0's HD init", Kind::skin, "B", 1, "skinSoften", "faceHDNetInit_0",
         true},
        {"procMode 1: skin softening before toOutImage", Kind::skin, "B", 1, "skinSoften", "toOutImage", true},
        {"one face: its body net before its hair init", Kind::skin, "B", 0, "bodyNetDeinit_0", "hairNetInit_0",
         true},
        {"HD, one face: its body net before its hair init", Kind::hd, "B", 0, "bodyNetDeinit_0", "hairNetInit_0",
         true},
        {"HD, one face: its hair net before its HD init", Kind::hd, "B", 0, "hairNetDeinit_0", "faceHDNetInit_0",
         true},
        {"HD: no last body output before face 0's hair mask", Kind::hd, "BB", 0, "bodyNetProcOut_1",
         "calcHairBlendMask_0", false},
        // ours
        {"gain-map mask before the gain-map input", Kind::skin, "B", 0, "calcGainmapBlendMask_0",
         "processGainmapIn_0", true},
        {"hair output before the next face's hair input", Kind::skin, "BB", 0, "hairNetProcOut_0",
         "hairNetProcIn_1", true},
        {"HD: hair output before the next face's hair input", Kind::hd, "BB", 0, "hairNetProcOut_0",
         "hairNetProcIn_1", true},
        {"HD: last body output before face 0's hair input", Kind::hd, "BB", 0, "bodyNetProcOut_1",
         "hairNetProcIn_0", true},
    };
    for (const Row& r : rows) {
        Graph g(r.kind, r.nets, r.procMode);
        ASSERT_EQ(g.built, 0) << r.what;
        // edge gives false for an unknown name, so without these two checks a misspelt row that
        // expects no link would pass.
        ASSERT_NE(g.at(r.from), nullptr) << r.from;
        ASSERT_NE(g.at(r.to), nullptr) << r.to;
        // No direct link does not mean no order. In frame B the HD output has no link to the final
        // blend, yet it still comes first by way of the mole input, the mole forward, the
        // structure output and the mole blend.
        EXPECT_EQ(g.edge(r.from, r.to), r.linked) << r.what << ": " << r.from << " -> " << r.to;
    }

    // A face's HD image release leads to no later face in the HD graph.
    Graph hd(Kind::hd, "BBB", 0);
    // The release is a last step for every face: nothing else in the HD frame waits for it.
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(hd.successors(task("destoryHDNetImage", i)).empty());

    // next holds the complete list of direct successors, not a selection.
    struct Successors {
        Kind kind;
        const char* nets;
        int32_t procMode;
        const char* node;
        std::vector<std::string> next;
    };
    // The vectors are compared element by element, so a link added at another place in the builder
    // fails even if the set of links is the same. In the HD row face 1 is the last face, so its
    // hair output leads to face 0's HD output and to toOutImage and not to a next face.
    const Successors orders[] = {
        {Kind::skin, "B", 0, "faceNetInit_0", {"faceNetForward_0", "calcBlendMasks_0", "moleNetInit_0"}},
        {Kind::skin, "B", 0, "copyImage", {"createHDNetImage_0", "skinSoften"}},
        {Kind::skin, "B", 1, "skinSoften", {"faceHDNetInit_0", "createHDNetImage_0", "toOutImage"}},
        {Kind::skin, "B", 0, "toOutImage", {"beautyNetsProcOut_0", "prevProcessGainmap"}},
        {Kind::skin, "BB", 0, "hairNetProcOut_0", {"calcHairBlendMask_1", "hairNetProcIn_1"}},
        {Kind::skin, "B", 0, "calcGainmapBlendMask_0", {"beautyNetsProcOut_0", "gainmapBlend_0",
                                                         "processGainmapIn_0"}},
        {Kind::hd, "BB", 0, "hairNetProcOut_1", {"faceNetProcOutHD_0", "toOutImage"}},
    };
    for (const Successors& s : orders) {
        Graph g(s.kind, s.nets, s.procMode);
        EXPECT_EQ(g.successors(s.node), s.next) << s.node << " with " << s.nets;
    }
}

TEST(FrameGraph, OutputBox) {
    // sw and sh are the source size, dw and dh the output size. box and out hold left, top, right
    // and bottom.
    struct Row {
        const char* what;
        uint32_t sw, sh, dw, dh;
        int32_t box[4];
        int32_t out[4];
    };
    // The left and top edges go down to an even number, the right and bottom edges up to one. At
    // 1.5 times, 102 gives 153 and then 152, 50 gives 75 and then 74, 302 gives 453 and then 454,
    // and 250 gives 375 and then 376. At 0.48 times, 1002 gives 480.96, cut to 480, and 2998 gives
    // 1439.04, cut to 1439 and raised to 1440. The box can grow by a pixel at an edge but does not
    // lose any of the face to the rounding.
    const Row rows[] = {
        {"equal sizes copy", 640, 480, 640, 480, {100, 50, 300, 250}, {100, 50, 300, 250}},
        {"twice as wide", 640, 480, 1280, 480, {100, 50, 300, 250}, {200, 50, 600, 250}},
        {"1.5 times: odd products to even", 640, 480, 960, 720, {102, 50, 302, 250}, {152, 74, 454, 376}},
        {"half size: odd products to even", 640, 480, 320, 240, {102, 50, 302, 250}, {50, 24, 152, 126}},
        {"whole frame stays inside", 640, 480, 960, 720, {0, 0, 640, 480}, {0, 0, 960, 720}},
        {"truncated float products", 4000, 3000, 1920, 1440, {1002, 750, 2998, 2250}, {480, 360, 1440, 1080}},
    };
    for (const Row& r : rows) {
        FaceItem face{};
        face.index = 3;
        std::copy(r.box, r.box + 4, face.faceBox);
        // Opened anew for each row, so the count below covers this one call.
        zbtest::LogCapture log(5);
        computeFaceBoxOut(face, r.sw, r.sh, r.dw, r.dh);
        EXPECT_EQ(std::vector<int32_t>(face.faceBoxOut, face.faceBoxOut + 4), std::vector<int32_t>(r.out, r.out + 4))
            << r.what;
        char line[160];
        std::snprintf(line, sizeof(line), "faceid  3 facebox_src[%d, %d, %d, %d] facebox_out[%d, %d, %d, %d]",
                      r.box[0], r.box[1], r.box[2], r.box[3], r.out[0], r.out[1], r.out[2], r.out[3]);
        // Either side being different is enough for scaling. With equal sizes the box is copied
        // and no line is logged.
        const bool scaled = r.sw != r.dw || r.sh != r.dh;
        EXPECT_EQ(log.count("facebox_src"), scaled ? 1 : 0) << r.what << "\n" << log.all();
        if (scaled) {
            EXPECT_TRUE(log.contains(line)) << r.what << "\n" << log.all();
        }
    }
}

// ---- runs on a flow of three workers

struct Shape {
    Kind kind;
    // One letter per face, as makeFaces reads it.
    const char* nets;
    int32_t procMode;
};

// Steps of 0 to 200 us: every step runs once after all its predecessors, at most three at once,
// on the flow's workers.
TEST(FrameGraphRun, StepsFollowEveryEdge) {
    // The frame BHFN has one face of every sort, so the links that depend on a face's nets are
    // also tried in a run.
    const Shape shapes[] = {
        {Kind::skin, "B", 0}, {Kind::skin, "BBB", 1}, {Kind::skin, "BHFN", 0}, {Kind::skin, "BBBBB", 0},
        {Kind::hd, "B", 0},   {Kind::hd, "BBBB", 0},
    };
    // Goes up with every run, so the 180 runs have different delays, while a repeated test uses
    // the same seeds from 1 to 180 again.
    uint32_t seed = 1;
    for (const Shape& s : shapes) {
        // Serves as the plan for all rounds of a shape. It is never run, only read for its edges.
        const Graph g(s.kind, s.nets, s.procMode);
        for (int round = 0; round < 30; ++round) {
            // Everything is made anew for each round, because tasks can run only once and the
            // binder's records have to belong to a single run.
            std::vector<FaceItem> faces = makeFaces(s.nets);
            std::vector<FaceTaskNodes> nodes;
            zbtest::RecordingBinder binder;
            binder.randomDelays(seed++, 200);
            // Declared after the faces, nodes and binder, so the flow and its tasks are destroyed
            // before the things they use.
            ubo::TaskFlow flow(kFrameFlowThreads, frameFlowName(s.kind));
            ASSERT_EQ(buildFrameGraph(flow, s.kind, faces, s.procMode, binder, nodes), 0);
            ASSERT_EQ(flow.run(), 0);
            const auto ran = binder.tasks();
            const std::string where = std::string(s.nets) + " round " + std::to_string(round);
            std::unordered_map<std::string, const zbtest::RecordingBinder::Task*> byName;
            for (const auto& t : ran) {
                ASSERT_EQ(t.runs, 1) << t.name << " " << where;
                // rfind with position 0 tests whether the thread name begins with the flow's name
                // and an underscore. A step that ran on the calling thread would fail here.
                EXPECT_EQ(t.worker.rfind(std::string(frameFlowName(s.kind)) + "_", 0), 0u) << t.worker;
                // The pointers lead into ran, which stays unchanged for as long as the map is
                // used.
                byName[t.name] = &t;
            }
            // The edges, by name, of a bare graph of the same frame.
            size_t edges = 0;
            for (const auto& t : g.graph.nodes()) {
                for (const ubo::TaskNode* next : t->successors) {
                    // The lookup below would insert a null pointer for an unknown name and then
                    // read through it, so both names are checked first.
                    ASSERT_TRUE(byName.count(t->name) && byName.count(next->name)) << t->name;
                    // Compares the binder's sequence numbers: the earlier step has to have ended
                    // before the later one started, with no overlap at all.
                    EXPECT_LT(byName[t->name]->endSeq, byName[next->name]->startSeq)
                        << t->name << " -> " << next->name << " " << where;
                    ++edges;
                }
            }
            // Without this a graph that had lost all its links would pass, since the loop above
            // would have nothing to compare.
            EXPECT_GT(edges, 0u);
            EXPECT_LE(binder.maxConcurrent(), kFrameFlowThreads) << where;
        }
    }
}

// A held step holds back exactly the steps that follow it; everything else finishes meanwhile.
TEST(FrameGraphRun, HeldStepHoldsItsDescendants) {
    // held names the one task that is stopped after it has started, until the test lets it go.
    struct Row {
        Shape shape;
        const char* held;
    };
    const Row rows[] = {
        {{Kind::skin, "BB", 0}, "faceHDNetForward_0"},
        {{Kind::skin, "BHF", 1}, "copyImage"},
        {{Kind::skin, "BBB", 0}, "toOutImage"},
        {{Kind::hd, "BBB", 0}, "hairNetProcOut_1"},
    };
    for (const Row& r : rows) {
        std::vector<FaceItem> faces = makeFaces(r.shape.nets);
        std::vector<FaceTaskNodes> nodes;
        zbtest::RecordingBinder binder;
        // Set before the flow runs, since the step could otherwise be over before the hold takes
        // effect.
        binder.hold(r.held);
        ubo::TaskFlow flow(kFrameFlowThreads, frameFlowName(r.shape.kind));
        ASSERT_EQ(buildFrameGraph(flow, r.shape.kind, faces, r.shape.procMode, binder, nodes), 0);

        // The descendants, from a bare graph of the same frame.
        Graph g(r.shape.kind, r.shape.nets, r.shape.procMode);
        ASSERT_TRUE(g.graph.checkDAG()) << r.shape.nets;
        const ubo::TaskNode* held = g.at(r.held);
        ASSERT_NE(held, nullptr) << r.held;
        std::set<std::string> after;
        // Ids are positions in the node list, so they serve as indexes here.
        for (uint32_t id : g.reachable(held)) after.insert(g.graph.nodes()[id]->name);
        // A held step without descendants would hold back nothing and prove nothing.
        ASSERT_FALSE(after.empty()) << r.held;
        // All tasks except the held one and its descendants. In the skin frame with two faces that
        // is 99 less the number of descendants.
        const size_t others = g.graph.nodes().size() - after.size() - 1;

        int result = -1;
        // run does not return while a step is held, so it needs a thread of its own. result is
        // written there and read only after join, so the two threads do not touch it at the same
        // time.
        std::thread runner([&] { result = flow.run(); });
        EXPECT_TRUE(binder.waitStarted(r.held)) << r.held;
        // The held step keeps one worker busy, so the remaining workers have to finish all the
        // independent steps. A link too many would leave some of them waiting, and the count would
        // not be reached.
        EXPECT_TRUE(binder.waitEnded(others)) << r.held;
        // Gives a step that was wrongly let through time to finish, so that it shows in the count
        // below.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(binder.ended(), others) << r.held;
        for (const auto& t : binder.tasks()) {
            if (after.count(t.name)) {
                EXPECT_EQ(t.runs, 0) << t.name << " ran before " << r.held << " ended";
            }
        }
        // Has to come before join, which would otherwise wait for ever. The checks since the
        // thread started are EXPECTs for the same reason: leaving the test early would destroy a
        // thread that is not joined, and that ends the program.
        binder.release();
        runner.join();
        EXPECT_EQ(result, 0);
        // After the release the descendants run too, and no step runs a second time.
        for (const auto& t : binder.tasks()) EXPECT_EQ(t.runs, 1) << t.name;
    }
}

// A step's code stays in its node and what it writes lands in the face of the list; the steps
// after it still run.
TEST(FrameGraphRun, FailingStepWritesItsFace) {
    std::vector<FaceItem> faces = makeFaces("BB");
    std::vector<FaceTaskNodes> nodes;
    zbtest::RecordingBinder binder;
    // The step returns 5 and also writes 5 into the face it was bound to, so the test can follow
    // the code along both ways.
    binder.setOutcome("faceNetForward_1", 5, [](FaceItem& f) { f.faceNetRes = 5; });
    ubo::TaskFlow flow(kFrameFlowThreads, frameFlowName(Kind::skin));
    ASSERT_EQ(buildFrameGraph(flow, Kind::skin, faces, 0, binder, nodes), 0);
    // The flow still returns 0, since the failure of a step is not a failure of the run. A caller
    // has to look at the nodes or the faces to learn of it.
    ASSERT_EQ(flow.run(), 0);
    EXPECT_EQ(nodes[1][BiltaStep::faceNetForward]->result, 5);
    EXPECT_EQ(faces[1].faceNetRes, 5);
    // Face 0 stays untouched, which shows that the step got the face of its own position.
    EXPECT_EQ(faces[0].faceNetRes, 0);
    // Kept in a variable because the pointers found below lead into it.
    const auto ran = binder.tasks();
    const auto* failed = zbtest::RecordingBinder::find(ran, "faceNetForward_1");
    const auto* next = zbtest::RecordingBinder::find(ran, "faceNetProcOut_1");
    ASSERT_TRUE(failed && next);
    EXPECT_EQ(next->runs, 1);
    // The following step ran once and only after the failed one had ended, so a failure loosens no
    // link.
    EXPECT_LT(failed->endSeq, next->startSeq);
}

}  // namespace
