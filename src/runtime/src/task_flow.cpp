/*
 * Runs a graph of named steps once on a fixed set of worker threads, each step after all those
 * linked before it. Tasks are added and linked first; run then rejects cycles, queues the nodes
 * without predecessors and waits. Each worker takes a node from the ready queue, runs it and
 * queues the successors it releases, until the last one wakes the caller. Nodes linked with
 * sameThread share a group, which belongs to the first worker that takes one of them. tasksMutex
 * protects the graph, readyMutex the queue and its counters, and finishedMutex the end signal.
 */
#include "runtime/task_flow.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <set>

#include "kel/kel_debugger.h"
#include "kel/kel_json.h"
#include "kel/kel_utils.h"
#include "runtime/exception.h"

namespace ubo {

namespace {

constexpr uint32_t kUnbound = 0xFFFFFFFFu;
// Sizes the edge text buffer in dumpPipeline: 3 tasks give 150 slots of 256 bytes, 38400 bytes in
// all. Further edges are logged but not dumped.
constexpr int kEdgeSlotsPerTask = 50;
constexpr size_t kEdgeSlotBytes = 256;
constexpr int kDumpPipelineBit = 4;

uint32_t kernelThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Thread names hold at most 15 characters.
void nameWorkerThread(const std::string& flowName, int index) {
    if (flowName.empty()) return;
    std::string name = (flowName + "_" + std::to_string(index)).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

// ---- TaskNode

TaskNode::TaskNode(uint32_t nodeId, const std::string& nodeName, std::shared_ptr<std::packaged_task<int()>> step)
    : id(nodeId), name(nodeName), task(std::move(step)) {}

TaskNode::~TaskNode() = default;

// A repeated edge is ignored, so the number of predecessors equals the number of countdowns the
// node will receive. Recorded twice on one side only, it would start the node too early or not at
// all.
void TaskNode::addSuccessor(TaskNode* next) {
    if (std::find(successors.begin(), successors.end(), next) != successors.end()) return;
    successors.push_back(next);
    next->predecessors.push_back(this);
}

// ---- TaskGraph

TaskNode* TaskGraph::addTask(const std::string& name, std::shared_ptr<std::packaged_task<int()>> task) {
    // The id equals the node's position in tasks, and checkDAG and the waiting counters index by
    // it. Nodes are held by pointer, so the addresses handed out stay valid when the vector grows.
    tasks.push_back(std::make_unique<TaskNode>(static_cast<uint32_t>(mTaskNum), name, std::move(task)));
    ++mTaskNum;
    members.insert(tasks.back().get());
    return tasks.back().get();
}

bool TaskGraph::contains(const TaskNode* node) const { return members.count(node) != 0; }

// Every node is checked before any edge is made, so a refused chain leaves the graph unchanged.
int TaskGraph::link(const std::vector<TaskNode*>& chain, bool sameThread) {
    for (TaskNode* node : chain) {
        if (!contains(node)) {
            BLOGE("not added task %p cannot linked!", static_cast<void*>(node));
            return 3;
        }
    }
    for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->addSuccessor(chain[i + 1]);

    if (sameThread) {
        int32_t g = linkNum++;
        std::set<int32_t> existing;
        for (TaskNode* node : chain) {
            if (node->grouped) existing.insert(node->group);
        }
        // Groups that meet in a chain are merged into the lowest number, for all their members and
        // not just those in the chain. If A and B hold group 0, and C and D group 1, linking B to
        // C with a fresh number 2 puts all four in group 0.
        int32_t target = existing.empty() ? g : std::min(g, *existing.begin());
        for (auto& t : tasks) {
            if (t->grouped && existing.count(t->group)) t->group = target;
        }
        for (TaskNode* node : chain) {
            node->group = target;
            node->grouped = true;
        }
    }
    return 0;
}

// Removes nodes whose predecessors are all gone and counts them. The nodes of a cycle never reach
// zero, so the count falls short of mTaskNum; a node linked to itself fails in the same way.
bool TaskGraph::checkDAG() const {
    std::vector<size_t> inDegree(tasks.size());
    std::deque<uint32_t> queue;
    for (const auto& t : tasks) {
        inDegree[t->id] = t->predecessors.size();
        if (inDegree[t->id] == 0) queue.push_back(t->id);
    }
    // The edges of a source, in link order, are its successors.
    int count = 0;
    while (!queue.empty()) {
        uint32_t id = queue.front();
        queue.pop_front();
        ++count;
        for (const TaskNode* next : tasks[id]->successors) {
            if (--inDegree[next->id] == 0) queue.push_back(next->id);
        }
    }
    BLOGV("count %d mTaskNum %d", count, mTaskNum);
    return count == mTaskNum;
}

int TaskGraph::distinctGroups() const {
    std::set<int32_t> groups;
    for (const auto& t : tasks) {
        if (t->group != -1) groups.insert(t->group);
    }
    return static_cast<int>(groups.size());
}

// Slots are indexed by group number, and merging leaves gaps, so the highest number counts: groups
// 0 and 3 need 4 slots, and no groups need none.
size_t TaskGraph::groupSlots() const {
    int32_t top = -1;
    for (const auto& t : tasks) top = std::max(top, t->group);
    return static_cast<size_t>(top + 1);
}

// ---- TaskFlow

TaskFlow::TaskFlow(int threadNum, const std::string& name) : threadNum_(threadNum), name_(name) {
    // With no worker, schedule would wait for nodes that nobody runs.
    UBO_CHECK(threadNum >= 1);
    startWorkers([this](int index) { nameWorkerThread(name_, index); });
}

TaskFlow::~TaskFlow() { stopAndJoin(); }

// Each thread captures its own copy of the hook, because the argument may be gone before the
// thread starts.
void TaskFlow::startWorkers(const WorkerStartHook& onStart) {
    workers.reserve(static_cast<size_t>(threadNum_));
    try {
        for (int i = 0; i < threadNum_; ++i) {
            workers.emplace_back([this, i, onStart] { workerLoop(i, onStart); });
        }
    } catch (...) {
        // No destructor runs for a half-built flow: end the workers already started.
        stopAndJoin();
        throw;
    }
}

void TaskFlow::stopAndJoin() {
    {
        std::lock_guard<std::mutex> lock(readyMutex);
        // Set under the mutex so that a worker between its test and its wait cannot miss the
        // wake-up. Workers still take the ready nodes open to them before they leave.
        stop = true;
    }
    readyCond.notify_all();
    for (auto& w : workers) {
        if (w.joinable()) w.join();
    }
}

TaskNode* TaskFlow::addTask(const std::string& name, std::shared_ptr<std::packaged_task<int()>> task) {
    std::lock_guard<std::mutex> lock(tasksMutex);
    return graph.addTask(name, std::move(task));
}

int TaskFlow::link(const std::vector<TaskNode*>& chain, bool sameThread) {
    std::lock_guard<std::mutex> lock(tasksMutex);
    return graph.link(chain, sameThread);
}

// Leaves tasksMutex alone, since run holds it until the flow ends and an abort would block. A step
// already running is not interrupted; its worker leaves afterwards.
void TaskFlow::abort() {
    aborted.store(true, std::memory_order_seq_cst);
    {
        std::lock_guard<std::mutex> lock(readyMutex);
        // Taking the mutex after setting the flag closes the gap between a worker's test and its
        // wait, where the notification would be lost.
        readyCond.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(finishedMutex);
        finishedCond.notify_one();
    }
}

// Reads the graph without locking, so the caller must hold tasksMutex, as run does. Edges are
// always logged; the JSON file is written only if the dump bit is set and the buffer could be
// allocated.
void TaskFlow::dumpPipeline() {
    const int taskNum = graph.taskNum();
    kel::MemAlloctor allocator(nullptr, "default", "default");
    const int slots = kEdgeSlotsPerTask * taskNum;
    char* edges = nullptr;
    if (kel::Default::getDebugger()->dumpLevel.load() & kDumpPipelineBit) {
        edges = static_cast<char*>(allocator.malloc(static_cast<long>(slots) * static_cast<long>(kEdgeSlotBytes)));
        if (edges) std::fill(edges, edges + static_cast<size_t>(slots) * kEdgeSlotBytes, '\0');
    }

    int written = 0;
    for (const auto& t : graph.nodes()) {
        for (const TaskNode* s : t->successors) {
            BLOGV("taskId %2d iDegree %d edge: %-2d -> %-2d (%-25s -> %-25s)", t->id,
                  static_cast<int>(t->predecessors.size()), t->id, s->id, t->name.c_str(), s->name.c_str());
            if (edges && written < slots) {
                std::snprintf(edges + static_cast<size_t>(written) * kEdgeSlotBytes, kEdgeSlotBytes, "%s->%s",
                              t->name.c_str(), s->name.c_str());
                ++written;
            }
        }
    }

    if (written > 0) {
        std::vector<const char*> texts(static_cast<size_t>(written));
        for (int i = 0; i < written; ++i) texts[static_cast<size_t>(i)] = edges + static_cast<size_t>(i) * kEdgeSlotBytes;
        kel::JsonWriter writer;
        const void* node = writer.newNode(writer.root(), "taskFlow");
        writer.setStringSubArray(node, "pipelines", texts.data(), written);
        std::string where = kel::Default::getDebugger()->dumpJsonFile("pipeline", writer);
        BLOGD("dumpPipeline %s", where.c_str());
    }
    // Freed only after the file is dumped, because texts points into this buffer.
    if (edges) allocator.free(edges);
}

// Returns 6 for an empty flow or a second run, 8 for a cycle and otherwise 0, even after an abort
// or a failed step. tasksMutex is held until the end, so a step that calls addTask or link on its
// own flow would block forever.
int TaskFlow::run() {
    std::lock_guard<std::mutex> lock(tasksMutex);
    if (graph.taskNum() <= 0) {
        BLOGE("no task!");
        return 6;
    }
    // The steps' packaged tasks can run only once.
    if (state != 0) {
        BLOGE("task flow %s already ran!", name_.c_str());
        return 6;
    }
    BLOGV("taskNum %-d", graph.taskNum());
    dumpPipeline();

    BLOGV("taskNum %-d linkNum %-d", graph.taskNum(), graph.distinctGroups());
    for (const auto& t : graph.nodes()) {
        BLOGV("taskId %-2d linkId %-2d taskName %-30s", t->id, t->group, t->name.c_str());
    }
    if (!graph.checkDAG()) {
        BLOGE("not DAG graph!");
        return 8;
    }
    state = 1;
    return schedule();
}

int TaskFlow::schedule() {
    // A node is ready once all its predecessors are done. The worker that finishes a node counts
    // its successors down and queues those it releases in add order; the caller waits for the
    // last node or an abort.
    std::unique_lock<std::mutex> finished(finishedMutex);
    // finishedMutex stays locked from here until the wait releases it, so even a flow that ends at
    // once cannot signal before the caller is waiting. It is taken before readyMutex here, so
    // nothing may lock it while holding readyMutex.
    taskFinished = false;
    {
        std::lock_guard<std::mutex> lock(readyMutex);
        groupThreadIds.assign(graph.groupSlots(), kUnbound);
        const auto& nodes = graph.nodes();
        waiting.assign(nodes.size(), 0);
        doneCount = 0;
        for (const auto& t : nodes) {
            waiting[t->id] = t->predecessors.size();
            if (waiting[t->id] == 0) ready.push_back(t.get());
        }
    }
    readyCond.notify_all();
    // An abort ends the wait while steps may still be running; stopAndJoin is what waits for their
    // threads.
    finishedCond.wait(finished, [this] { return taskFinished || aborted.load(); });
    return 0;
}

// Needs readyMutex held. True means the worker should stop waiting, with a null node on abort or
// stop. It also removes the chosen node from the queue, so as a wait predicate it claims the node
// in the same step. Grouped nodes come first because only their owner may run them, while
// ungrouped ones can go to any worker.
bool TaskFlow::pickReadyTask(uint32_t tid, TaskNode** picked) {
    *picked = nullptr;
    if (aborted.load()) return true;
    if (ready.empty()) return stop;
    for (auto it = ready.begin(); it != ready.end(); ++it) {
        TaskNode* node = *it;
        if (node->group == -1) continue;
        uint32_t owner = groupThreadIds[static_cast<size_t>(node->group)];
        if (owner == kUnbound || owner == tid) {
            *picked = node;
            ready.erase(it);
            return true;
        }
    }
    for (auto it = ready.begin(); it != ready.end(); ++it) {
        if ((*it)->group == -1) {
            *picked = *it;
            ready.erase(it);
            return true;
        }
    }
    return stop;
}

void TaskFlow::workerLoop(int index, const WorkerStartHook& onStart) {
    if (onStart) onStart(index);
    const uint32_t tid = kernelThreadId();
    std::vector<TaskNode*> released;
    for (;;) {
        TaskNode* node = nullptr;
        bool wakeOthers = false;
        {
            std::unique_lock<std::mutex> lock(readyMutex);
            if (!pickReadyTask(tid, &node)) {
                ++idleWorkers;
                readyCond.wait(lock, [&] { return pickReadyTask(tid, &node); });
                --idleWorkers;
            }
            if (aborted.load()) return;
            if (!node) return;  // stopped
            // Binds the group before the lock is released, so no other worker can take a second
            // node of it.
            if (node->grouped) groupThreadIds[static_cast<size_t>(node->group)] = tid;
            // What this worker leaves in the queue goes to the idle ones.
            wakeOthers = !ready.empty() && idleWorkers > 0;
        }
        if (wakeOthers) readyCond.notify_all();
        if (aborted.load()) return;
        runTask(node);

        bool last = false;
        {
            std::lock_guard<std::mutex> lock(readyMutex);
            node->done = true;
            released.clear();
            for (TaskNode* next : node->successors) {
                // The counter reaches zero once, at the last predecessor: a node with three goes
                // 3, 2, 1, 0 and is queued by whichever worker finishes third.
                if (--waiting[next->id] == 0) released.push_back(next);
            }
            std::sort(released.begin(), released.end(),
                      [](const TaskNode* a, const TaskNode* b) { return a->id < b->id; });
            ready.insert(ready.end(), released.begin(), released.end());
            // This worker takes the next ungrouped node itself; a grouped one may belong to another.
            wakeOthers = std::any_of(released.begin(), released.end(), [](const TaskNode* n) { return n->grouped; });
            // Counted under readyMutex, so exactly one worker sees the total reached and signals
            // the end.
            last = ++doneCount == waiting.size();
        }
        if (wakeOthers) readyCond.notify_all();
        if (last) {
            {
                std::lock_guard<std::mutex> lock(finishedMutex);
                taskFinished = true;
            }
            finishedCond.notify_one();
        }
    }
}

// The packaged task stores an exception from the step, and get rethrows it here, where it is
// logged and goes no further. result then keeps its earlier value, and the worker still counts the
// node as done, so its successors run. The future can be taken only once, so whoever adds a task
// must leave it to this method.
void TaskFlow::runTask(TaskNode* node) {
    try {
        (*node->task)();
        node->result = node->task->get_future().get();
    } catch (const std::exception& e) {
        BLOGE("Errorcode = 0x%x catchinfo = %s", 0x8, e.what());
    } catch (...) {
        BLOGE("Errorcode = 0x%x", 0x8);
    }
}

// ---- caller-side helpers

void makeTaskFlow(std::unique_ptr<TaskFlow>& out, int threadNum, const std::string& name, int /*logLevel*/) {
    // The new flow is complete before the old one is destroyed, which then joins its workers.
    out = std::make_unique<TaskFlow>(threadNum, name);
}

// Blocks until the workers have ended, including any step still running; an empty pointer is left
// as it is.
void releaseTaskFlow(std::unique_ptr<TaskFlow>& flow) { flow.reset(); }

TaskNode* taskFlowAddTask(std::unique_ptr<TaskFlow>& flow, const std::string& name,
                          std::shared_ptr<std::packaged_task<int()>> task) {
    return flow->addTask(name, std::move(task));
}

int taskFlowLink(std::unique_ptr<TaskFlow>& flow, const std::vector<TaskNode*>& chain, bool sameThread) {
    return flow->link(chain, sameThread);
}

int taskFlowRun(std::unique_ptr<TaskFlow>& flow) { return flow->run(); }

void taskFlowAbort(std::unique_ptr<TaskFlow>& flow) {
    // The test lets an abort that comes after releaseTaskFlow pass without effect.
    if (flow) flow->abort();
}

}  // namespace ubo
