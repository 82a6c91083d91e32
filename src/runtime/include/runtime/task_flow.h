// A frame's work as a graph of named steps, run on worker threads of the flow.
//
// TaskGraph holds the description (steps, edges, thread-affinity groups) and knows nothing of
// threads; TaskFlow owns a graph and the workers that execute it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace ubo {

// One step. Created and owned by its graph; callers keep non-owning pointers.
struct TaskNode {
    TaskNode(uint32_t id, const std::string& name, std::shared_ptr<std::packaged_task<int()>> task);
    ~TaskNode();
    TaskNode(const TaskNode&) = delete;
    TaskNode& operator=(const TaskNode&) = delete;

    // Adds the edge this -> next unless it exists already.
    void addSuccessor(TaskNode* next);

    uint32_t id;
    int32_t result = 0;  // the step's return value once it returned normally
    int32_t group = -1;  // thread-affinity group, -1 for none
    bool done = false;   // set after the step ran, also when it threw
    bool grouped = false;
    std::string name;
    std::shared_ptr<std::packaged_task<int()>> task;
    std::vector<TaskNode*> predecessors;
    std::vector<TaskNode*> successors;
};

// The description of a flow: steps in add order, their edges and groups. Not thread-safe on
// its own; TaskFlow serialises access with its tasks mutex.
class TaskGraph {
public:
    TaskGraph() = default;
    TaskGraph(const TaskGraph&) = delete;
    TaskGraph& operator=(const TaskGraph&) = delete;

    TaskNode* addTask(const std::string& name, std::shared_ptr<std::packaged_task<int()>> task);
    // Edges chain[i] -> chain[i+1]; with sameThread the chain's nodes (and every node of a group
    // they already belong to) share one group. 3 when a node was not added here, nothing linked.
    int link(const std::vector<TaskNode*>& chain, bool sameThread);
    // Kahn's algorithm over the edges in add and link order; true when acyclic.
    bool checkDAG() const;

    bool contains(const TaskNode* node) const;
    int taskNum() const { return mTaskNum; }
    // Number of distinct group ids in use, and one past the largest (a table size).
    int distinctGroups() const;
    size_t groupSlots() const;
    const std::vector<std::unique_ptr<TaskNode>>& nodes() const { return tasks; }

private:
    int32_t mTaskNum = 0;  // tasks added, also the next id
    int32_t linkNum = 0;   // next group id handed out by a same-thread link
    std::vector<std::unique_ptr<TaskNode>> tasks;
    std::unordered_set<const TaskNode*> members;  // the nodes of tasks, for link's check
};

class TaskFlow {
public:
    // Starts threadNum workers, named name + "_" + index. Throws ubo::Error when threadNum < 1:
    // a flow without workers could never finish a run.
    TaskFlow(int threadNum, const std::string& name);
    ~TaskFlow();
    TaskFlow(const TaskFlow&) = delete;
    TaskFlow& operator=(const TaskFlow&) = delete;

    TaskNode* addTask(const std::string& name, std::shared_ptr<std::packaged_task<int()>> task);
    int link(const std::vector<TaskNode*>& chain, bool sameThread);
    // Runs every step once, in dependency order, and returns when all are done or the flow is
    // aborted: 0 then, 6 without tasks or when the flow already ran, 8 for a graph with a cycle.
    int run();
    // Any thread, any time: run returns at once; a step in progress finishes, no new one starts.
    void abort();

    int threadNum() const { return threadNum_; }
    const std::string& name() const { return name_; }

private:
    // Runs on each worker before its loop; names the thread after the flow.
    using WorkerStartHook = std::function<void(int index)>;

    void startWorkers(const WorkerStartHook& onStart);
    void workerLoop(int index, const WorkerStartHook& onStart);
    bool pickReadyTask(uint32_t tid, TaskNode** picked);
    void runTask(TaskNode* node);
    void stopAndJoin();
    int schedule();
    void dumpPipeline();

    int32_t state = 0;  // 1 once a run validated the graph
    int32_t threadNum_;
    std::string name_;
    bool stop = false;          // under readyMutex
    bool taskFinished = false;  // under finishedMutex; every node done
    TaskGraph graph;
    std::vector<std::thread> workers;
    std::vector<uint32_t> groupThreadIds;  // under readyMutex; kernel thread id per group
    std::list<TaskNode*> ready;            // under readyMutex, oldest first
    std::vector<size_t> waiting;           // under readyMutex; per node, predecessors not done yet
    size_t doneCount = 0;                  // under readyMutex
    int idleWorkers = 0;                   // under readyMutex; workers waiting for a node

    std::mutex tasksMutex;
    std::mutex readyMutex;
    std::condition_variable readyCond;
    std::mutex finishedMutex;
    std::condition_variable finishedCond;
    std::atomic<bool> aborted{false};
};

// Caller-side helpers over a flow held by a unique pointer.
void makeTaskFlow(std::unique_ptr<TaskFlow>& out, int threadNum, const std::string& name, int logLevel);
void releaseTaskFlow(std::unique_ptr<TaskFlow>& flow);
TaskNode* taskFlowAddTask(std::unique_ptr<TaskFlow>& flow, const std::string& name,
                          std::shared_ptr<std::packaged_task<int()>> task);
int taskFlowLink(std::unique_ptr<TaskFlow>& flow, const std::vector<TaskNode*>& chain, bool sameThread);
int taskFlowRun(std::unique_ptr<TaskFlow>& flow);
void taskFlowAbort(std::unique_ptr<TaskFlow>& flow);

}  // namespace ubo
