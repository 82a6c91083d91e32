// Frame graphs with empty steps: build and run on a flow of three workers made and joined per
// frame, against the same edges on the same flow added directly (the flow's own time) and on
// oneTBB's flow graph (a continue_node per step, a three-thread arena) in the same run.
#include <benchmark/benchmark.h>
#include <tbb/flow_graph.h>
#include <tbb/task_arena.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/bilta_graph.h"

namespace {

// The name is the first half of the benchmark names registered in main, and printRatios looks the
// times up by the same strings, so names must be unique.
struct Case {
    std::string name;
    FrameGraphKind kind;
    size_t faces;
};

const std::vector<Case> kCases = {
    {"skin_1", FrameGraphKind::skin, 1},
    {"skin_3", FrameGraphKind::skin, 3},
    {"skin_5", FrameGraphKind::skin, 5},
    {"hd_5", FrameGraphKind::hd, 5},
};

// Makes a new task on every call because a packaged_task can run only once. Calling it again
// without a reset throws, so tasks cannot be shared between nodes or iterations.
StepTask emptyStep() { return std::make_shared<std::packaged_task<int()>>([] { return 0; }); }

// Gives an empty task for every step whatever the arguments, so the graphs cost only their own
// building and scheduling.
class EmptyBinder : public StepBinder {
public:
    StepTask frameTask(BiltaStep, const std::string&) override { return emptyStep(); }
    StepTask faceTask(BiltaStep, FaceItem&, int32_t, const std::string&) override { return emptyStep(); }
};

// Sets both net ids on every face, so the same faces serve the skin and the hd graphs. The index
// equals the position in the vector.
std::vector<FaceItem> makeFaces(size_t n) {
    std::vector<FaceItem> faces(n);
    for (size_t i = 0; i < n; ++i) {
        faces[i].index = static_cast<int32_t>(i);
        faces[i].faceNetId = 1;
        faces[i].faceHDNetId = 2;
    }
    return faces;
}

// The frame's tasks and edges as the builder makes them, for the direct and the TBB runs.
struct Shape {
    // An edge is a pair of positions in names, from predecessor to successor.
    std::vector<std::string> names;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
};

Shape shapeOf(const Case& c) {
    std::vector<FaceItem> faces = makeFaces(c.faces);
    std::vector<FaceTaskNodes> nodes;
    EmptyBinder binder;
    ubo::TaskGraph graph;
    buildFrameGraph(graph, c.kind, faces, 0, binder, nodes);
    Shape s;
    for (const auto& t : graph.nodes()) {
        s.names.push_back(t->name);
        // Node ids are stored here and later used as indices into vectors filled in the order of
        // names. This relies on ids counting from 0 in the order of graph.nodes(). A node 0 with
        // successors 1 and 2 gives (0,1) and (0,2).
        for (const ubo::TaskNode* next : t->successors) s.edges.emplace_back(t->id, next->id);
    }
    return s;
}

void withBuilder(benchmark::State& state, const Case& c) {
    std::vector<FaceItem> faces = makeFaces(c.faces);
    EmptyBinder binder;
    for (auto _ : state) {
        // Constructed inside the loop on purpose of the measurement: starting and joining the
        // workers is part of each iteration, here and in direct().
        ubo::TaskFlow flow(kFrameFlowThreads, frameFlowName(c.kind));
        std::vector<FaceTaskNodes> nodes;
        // A failed build short-circuits, so run() is never called on a half-built flow.
        if (buildFrameGraph(flow, c.kind, faces, 0, binder, nodes) != 0 || flow.run() != 0) {
            state.SkipWithError("frame failed");
            break;
        }
    }
}

void direct(benchmark::State& state, const Case& c) {
    const Shape shape = shapeOf(c);
    for (auto _ : state) {
        ubo::TaskFlow flow(kFrameFlowThreads, frameFlowName(c.kind));
        std::vector<ubo::TaskNode*> nodes;
        nodes.reserve(shape.names.size());
        // The task is made inside the loop as the builder path does, so both sides pay for the
        // same allocations.
        for (const std::string& name : shape.names) nodes.push_back(flow.addTask(name, emptyStep()));
        for (const auto& e : shape.edges) flow.link({nodes[e.first], nodes[e.second]}, false);
        if (flow.run() != 0) {
            state.SkipWithError("frame failed");
            break;
        }
    }
}

// The builder alone, into a bare graph.
void buildOnly(benchmark::State& state, const Case& c) {
    std::vector<FaceItem> faces = makeFaces(c.faces);
    EmptyBinder binder;
    for (auto _ : state) {
        ubo::TaskGraph graph;
        std::vector<FaceTaskNodes> nodes;
        buildFrameGraph(graph, c.kind, faces, 0, binder, nodes);
        // Keeps the compiler from dropping the build as unused. The graph and the nodes are locals
        // of the loop body, so freeing them is timed as well, as in buildDirect.
        benchmark::DoNotOptimize(nodes.data());
    }
}

// The same tasks and edges added directly to a bare graph: what the builder costs beyond them.
void buildDirect(benchmark::State& state, const Case& c) {
    const Shape shape = shapeOf(c);
    for (auto _ : state) {
        ubo::TaskGraph graph;
        std::vector<ubo::TaskNode*> nodes;
        nodes.reserve(shape.names.size());
        for (const std::string& name : shape.names) nodes.push_back(graph.addTask(name, emptyStep()));
        for (const auto& e : shape.edges) graph.link({nodes[e.first], nodes[e.second]}, false);
        benchmark::DoNotOptimize(nodes.data());
    }
}

void withTbb(benchmark::State& state, const Case& c) {
    const Shape shape = shapeOf(c);
    // Marks the nodes without a predecessor. With edges (0,1) and (0,2) only node 0 stays true.
    std::vector<bool> source(shape.names.size(), true);
    for (const auto& e : shape.edges) source[e.second] = false;
    // Made once outside the loop, so this side does not set up its arena per frame, while the
    // flows above are built anew each time.
    tbb::task_arena arena(kFrameFlowThreads);
    for (auto _ : state) {
        // The graph is constructed inside the arena so that its tasks run there and keep to the
        // arena's thread limit.
        arena.execute([&] {
            tbb::flow::graph g;
            // Nodes are held by pointer because edges refer to them by address. Declared after g,
            // they are destroyed before it.
            std::vector<std::unique_ptr<tbb::flow::continue_node<tbb::flow::continue_msg>>> nodes;
            nodes.reserve(shape.names.size());
            for (size_t i = 0; i < shape.names.size(); ++i) {
                StepTask step = emptyStep();
                // TBB copies the body, so it captures the shared pointer; a packaged_task itself
                // can only be moved.
                nodes.push_back(std::make_unique<tbb::flow::continue_node<tbb::flow::continue_msg>>(
                    g, [step](const tbb::flow::continue_msg&) {
                        (*step)();
                        return tbb::flow::continue_msg();
                    }));
            }
            // All edges have to exist before the first message, since a continue_node fires once
            // it has received as many messages as it has predecessors.
            for (const auto& e : shape.edges) tbb::flow::make_edge(*nodes[e.first], *nodes[e.second]);
            for (size_t i = 0; i < nodes.size(); ++i) {
                // Only sources are started by hand. A message put into another node would count as
                // one from a predecessor and could fire it too early.
                if (source[i]) nodes[i]->try_put(tbb::flow::continue_msg());
            }
            // Has to finish before the lambda returns, as the nodes are destroyed there.
            g.wait_for_all();
        });
    }
}

// Console output as usual, and the median real time per iteration (ms) kept by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            // Keyed by function_name, which is the registered name such as skin_1/ours without the
            // iteration and repetition suffixes that the full name carries.
            times_[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // +builder: what the builder spends beyond adding the same tasks and edges, against the
    // flow's own time (direct).
    void printRatios() const {
        std::printf("\n%-8s %9s %9s %9s %9s %10s %9s %7s\n", "case", "ours ms", "direct ms", "tbb ms", "build ms",
                    "bare ms", "+builder", "/tbb");
        for (const Case& c : kCases) {
            const double o = get(c.name + "/ours"), d = get(c.name + "/direct"), t = get(c.name + "/tbb"),
                         b = get(c.name + "/build"), bd = get(c.name + "/bare");
            // A run with a filter can leave cases out. Their time reads as 0, and the row is
            // dropped rather than divided by it.
            if (o <= 0 || d <= 0) continue;
            // With build 0.05, bare 0.03 and direct 0.40 ms, +builder is 0.02 / 0.40 = 5.0%.
            std::printf("%-8s %9.3f %9.3f %9.3f %9.3f %10.3f %8.1f%% %7.2f\n", c.name.c_str(), o, d, t, b, bd,
                        (b - bd) / d * 100, t > 0 ? o / t : 0.0);
        }
    }

private:
    double get(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        // The suffixes have to match the ones printRatios asks for. The five functions share one
        // signature, which lets the pairs form a single list.
        for (auto [suffix, fn] : {std::pair{"/ours", withBuilder}, std::pair{"/direct", direct},
                                  std::pair{"/tbb", withTbb}, std::pair{"/build", buildOnly},
                                  std::pair{"/bare", buildDirect}}) {
            benchmark::RegisterBenchmark((c.name + suffix).c_str(), fn, c)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(200)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
