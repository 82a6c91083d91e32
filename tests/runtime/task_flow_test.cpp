/*
 * Runs small task graphs on real worker threads and checks order, overlap, failures, abort, thread
 * names, same-thread groups, the pipeline dump and refused setups. A test makes a flow, adds steps
 * as packaged tasks, links node chains into edges, runs, and then releases. Steps report through
 * atomics or mutex-guarded sets owned by the test, declared before the flow that refers to them.
 * Node fields are read before the release, and counts that must cover late steps are read after
 * it. Log lines serve as evidence where return codes or node fields do not tell enough.
 */
#include "runtime/task_flow.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kel/kel_debugger.h"
#include "kel/kel_utils.h"
#include "runtime/exception.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Step = std::shared_ptr<std::packaged_task<int()>>;

// A packaged_task can only be moved, so the shared pointer is what lets a Step be copied and
// handed to a flow.
Step makeStep(std::function<int()> body) { return std::make_shared<std::packaged_task<int()>>(std::move(body)); }

// Waits for pred with a deadline, so a fault fails the test instead of hanging it.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds gives true even with
    // a limit of zero.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Records when each step starts and ends on one shared clock.
struct Trace {
    // The vectors get their full size here because atomics can be neither copied nor moved, which
    // rules out growing them later. The entries start at zero, so a step that did not run shows
    // runs 0.
    explicit Trace(size_t n) : start(n), end(n), runs(n) {}
    std::vector<std::atomic<int>> start, end, runs;
    // Ticks are unique across threads. For two steps in order, the first gets 1 and 2 and the
    // second 3 and 4; if they overlap, the second may start at 2 while the first ends at 3, and
    // the order check fails.
    std::atomic<int> clock{0};

    // The step keeps a pointer to this Trace, so the Trace has to outlive the flow that runs it.
    // Here that holds because the tests declare the trace before the flow.
    Step step(size_t i, int ret = 0) {
        return makeStep([this, i, ret] {
            start[i] = ++clock;
            runs[i]++;
            std::this_thread::sleep_for(300us);  // gives a misordered successor the chance to overlap
            end[i] = ++clock;
            return ret;
        });
    }
};

// Node i runs trace.step(i), so the same index addresses the node, its trace entries and the
// numbers in a chain.
std::vector<ubo::TaskNode*> addSteps(std::unique_ptr<ubo::TaskFlow>& flow, Trace& trace, size_t n) {
    std::vector<ubo::TaskNode*> nodes;
    for (size_t i = 0; i < n; ++i) {
        nodes.push_back(ubo::taskFlowAddTask(flow, "step" + std::to_string(i), trace.step(i)));
    }
    return nodes;
}

// A chain lists task indexes, and its neighbours become edges: {0, 1, 3} means 0 -> 1 and 1 -> 3.
// Tasks that appear in no chain stay without edges and must still run.
struct GraphCase {
    const char* name;
    size_t tasks;
    std::vector<std::vector<size_t>> chains;
};

// The whole graph is rebuilt for each worker count, since a flow that has run refuses a second
// run. One worker checks plain ordering, while more workers give a missing dependency the chance
// to show up as overlap.
TEST(TaskFlow, StepsRunOnceAfterAllTheirPredecessors) {
    const std::vector<GraphCase> cases = {
        {"single", 1, {}},
        {"chain", 5, {{0, 1, 2, 3, 4}}},
        {"diamond", 4, {{0, 1, 3}, {0, 2, 3}}},
        {"fan out and in", 6, {{0, 1, 5}, {0, 2, 5}, {0, 3, 5}, {0, 4, 5}}},
        {"two roots and a loner", 5, {{0, 2}, {1, 2}, {2, 3}}},
        {"chains added backwards", 4, {{3, 2}, {2, 1}, {1, 0}}},
        {"duplicate links", 3, {{0, 1}, {0, 1}, {1, 2}, {0, 1, 2}}},
    };
    zbtest::LogCapture cap(0);
    for (const auto& c : cases) {
        for (int workers = 1; workers <= 4; ++workers) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            Trace trace(c.tasks);
            std::unique_ptr<ubo::TaskFlow> flow;
            ubo::makeTaskFlow(flow, workers, "order_tf", 3);
            auto nodes = addSteps(flow, trace, c.tasks);
            for (const auto& chain : c.chains) {
                std::vector<ubo::TaskNode*> links;
                for (size_t i : chain) links.push_back(nodes[i]);
                // With false as the last argument the steps are ordered but not bound to a common
                // thread.
                ASSERT_EQ(ubo::taskFlowLink(flow, links, false), 0);
            }
            EXPECT_EQ(ubo::taskFlowRun(flow), 0);
            for (size_t i = 0; i < c.tasks; ++i) {
                EXPECT_EQ(trace.runs[i].load(), 1) << "step " << i;
                // The nodes are inspected between the run and the release, while the flow still
                // exists.
                EXPECT_TRUE(nodes[i]->done) << "step " << i;
            }
            for (const auto& chain : c.chains) {
                for (size_t k = 0; k + 1 < chain.size(); ++k) {
                    // Strictly less is right because two events cannot share a tick: the
                    // predecessor's end has to come before the successor's start.
                    EXPECT_LT(trace.end[chain[k]].load(), trace.start[chain[k + 1]].load())
                        << "edge " << chain[k] << " -> " << chain[k + 1];
                }
            }
            ubo::releaseTaskFlow(flow);
            EXPECT_EQ(flow, nullptr);
        }
    }
}

TEST(TaskFlow, IndependentBranchesRunConcurrently) {
    // Chains a, b, c and a, d: b and d only finish when each has seen the other running.
    std::atomic<bool> bRunning{false}, dRunning{false}, bSawD{false}, dSawB{false}, cAfterB{false};
    std::unique_ptr<ubo::TaskFlow> flow;
    // Two workers are the fewest that can pass: b and d must each occupy one at the same time. Run
    // one after the other, the first of them would wait out its 10 s limit and record false.
    ubo::makeTaskFlow(flow, 2, "branch_tf", 3);
    auto* a = ubo::taskFlowAddTask(flow, "a", makeStep([] { return 0; }));
    auto* b = ubo::taskFlowAddTask(flow, "b", makeStep([&] {
        bRunning = true;
        bSawD = waitFor([&] { return dRunning.load(); });
        return 0;
    }));
    auto* c = ubo::taskFlowAddTask(flow, "c", makeStep([&] {
        // b sets bSawD as its last action, so copying it here shows that c began after b had
        // finished, not merely after b had started.
        cAfterB = bSawD.load();
        return 0;
    }));
    auto* d = ubo::taskFlowAddTask(flow, "d", makeStep([&] {
        dRunning = true;
        dSawB = waitFor([&] { return bRunning.load(); });
        return 0;
    }));
    ASSERT_EQ(ubo::taskFlowLink(flow, {a, b, c}, false), 0);
    // Linking a a second time adds another successor to it, which makes b and d ready together
    // once a is done.
    ASSERT_EQ(ubo::taskFlowLink(flow, {a, d}, false), 0);
    EXPECT_EQ(ubo::taskFlowRun(flow), 0);
    ubo::releaseTaskFlow(flow);
    EXPECT_TRUE(bSawD);
    EXPECT_TRUE(dSawB);
    EXPECT_TRUE(cAfterB);
}

TEST(TaskFlow, LinkKeepsOneEdgeAndRefusesForeignNodes) {
    zbtest::LogCapture cap(7);
    std::unique_ptr<ubo::TaskFlow> flow, other;
    ubo::makeTaskFlow(flow, 1, "link_tf", 3);
    ubo::makeTaskFlow(other, 1, "other_tf", 3);
    auto* a = ubo::taskFlowAddTask(flow, "a", makeStep([] { return 0; }));
    auto* b = ubo::taskFlowAddTask(flow, "b", makeStep([] { return 0; }));
    auto* c = ubo::taskFlowAddTask(flow, "c", makeStep([] { return 0; }));
    auto* foreign = ubo::taskFlowAddTask(other, "x", makeStep([] { return 0; }));
    // Ids count from 0 within a flow, so a and foreign both have id 0. An id alone therefore
    // cannot tell which flow a node belongs to.
    EXPECT_EQ(a->id, 0u);
    EXPECT_EQ(c->id, 2u);
    EXPECT_EQ(foreign->id, 0u);

    char text[64];
    // The expected text is formatted from the same pointer with %p, so it follows the platform's
    // way of printing addresses.
    std::snprintf(text, sizeof(text), "not added task %p cannot linked!", static_cast<void*>(foreign));
    // The foreign node stands last, after the valid pair b, c. The checks below show that a
    // refused chain leaves nothing behind: no edge from b to c and no group, although the call
    // asked for one.
    EXPECT_EQ(ubo::taskFlowLink(flow, {b, c, foreign}, true), 3);
    EXPECT_TRUE(cap.contains(text)) << cap.all();
    EXPECT_TRUE(b->successors.empty());
    EXPECT_TRUE(c->predecessors.empty());
    EXPECT_FALSE(b->grouped);

    ASSERT_EQ(ubo::taskFlowLink(flow, {a, b}, false), 0);
    // This chain repeats a -> b and adds b -> c. The repeated edge must not be counted twice, or b
    // would expect two predecessors where there is one.
    ASSERT_EQ(ubo::taskFlowLink(flow, {a, b, c}, false), 0);
    EXPECT_EQ(a->successors.size(), 1u);
    EXPECT_EQ(b->predecessors.size(), 1u);
    EXPECT_EQ(ubo::taskFlowRun(flow), 0);
    EXPECT_EQ(cap.count("edge: 0  -> 1  (a "), 1) << cap.all();
    EXPECT_TRUE(cap.contains("taskId  1 iDegree 1 edge: 1  -> 2  (b ")) << cap.all();
    // Here count equals the number of tasks, the mark of a graph without a cycle; the refused
    // cycles in the next test log a smaller count.
    EXPECT_TRUE(cap.contains("count 3 mTaskNum 3")) << cap.all();
    ubo::releaseTaskFlow(flow);
    ubo::releaseTaskFlow(other);
}

TEST(TaskFlow, RefusedRunsStartNoStep) {
    struct Case {
        const char* name;
        size_t tasks;
        std::vector<std::vector<size_t>> chains;
        bool runTwice;
        // Code 6 stands for both the empty flow and the second run, so the log text is what tells
        // those two apart; cycles give 8.
        int expected;
        std::vector<const char*> logs;
    };
    // The logged count is how many tasks can be put in order before a cycle blocks the rest. With
    // edges 0 -> 1, 1 -> 2 and 2 -> 1 plus the loner 3, tasks 0 and 3 can be ordered while 1 and 2
    // wait for each other, hence 2 of 4.
    const std::vector<Case> cases = {
        {"empty flow", 0, {}, false, 6, {"no task!"}},
        {"two-step cycle", 2, {{0, 1}, {1, 0}}, false, 8, {"count 0 mTaskNum 2", "not DAG graph!"}},
        {"cycle behind a source, loner", 4, {{0, 1, 2}, {2, 1}}, false, 8, {"count 2 mTaskNum 4", "not DAG graph!"}},
        {"self loop", 1, {{0, 0}}, false, 8, {"count 0 mTaskNum 1", "not DAG graph!"}},
        {"second run", 2, {{0, 1}}, true, 6, {"already ran!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::LogCapture cap(7);
        Trace trace(c.tasks);
        std::unique_ptr<ubo::TaskFlow> flow;
        ubo::makeTaskFlow(flow, 2, "refuse_tf", 3);
        auto nodes = addSteps(flow, trace, c.tasks);
        for (const auto& chain : c.chains) {
            std::vector<ubo::TaskNode*> links;
            for (size_t i : chain) links.push_back(nodes[i]);
            // Linking accepts a cycle and returns 0; it is the run that finds it.
            ASSERT_EQ(ubo::taskFlowLink(flow, links, false), 0);
        }
        // The first run has to succeed, so that the refusal below comes from the repetition and
        // not from the graph.
        if (c.runTwice) {
            ASSERT_EQ(ubo::taskFlowRun(flow), 0);
        }
        EXPECT_EQ(ubo::taskFlowRun(flow), c.expected);
        ubo::releaseTaskFlow(flow);
        for (const char* log : c.logs) EXPECT_TRUE(cap.contains(log)) << log << "\n" << cap.all();
        // After a refusal even steps without predecessors must show 0 runs, such as tasks 0 and 3
        // in the loner case. After a refused second run the count stays at the 1 from the first.
        for (size_t i = 0; i < c.tasks; ++i) EXPECT_EQ(trace.runs[i].load(), c.runTwice ? 1 : 0) << "step " << i;
    }
}

TEST(TaskFlow, FailingStepDoesNotStopTheOthers) {
    // A chain s0 .. s6 and a side branch s0, s7; the middle steps fail in different ways.
    enum Kind { kOk, kReturns5, kThrowsStd, kThrowsInt, kNoState };
    // The index is the step number: s1 throws an exception with text, s2 returns 5, s3 throws an
    // int, s4 has no callable and s7 throws on the side branch. s5 and s6 come after the failures
    // and show that the chain goes on.
    const std::vector<Kind> kinds = {kOk, kThrowsStd, kReturns5, kThrowsInt, kNoState, kOk, kOk, kThrowsStd};
    for (int workers = 1; workers <= 4; ++workers) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        zbtest::LogCapture cap(7);
        std::vector<std::atomic<int>> ran(kinds.size());
        std::unique_ptr<ubo::TaskFlow> flow;
        ubo::makeTaskFlow(flow, workers, "fail_tf", 3);
        std::vector<ubo::TaskNode*> nodes;
        for (size_t i = 0; i < kinds.size(); ++i) {
            Step step;
            switch (kinds[i]) {
                case kOk: step = makeStep([&ran, i] { ran[i]++; return 0; }); break;
                case kReturns5: step = makeStep([&ran, i] { ran[i]++; return 5; }); break;
                case kThrowsStd:
                    // packaged_task catches what its callable throws and keeps it for the future,
                    // so the error surfaces when the result is fetched.
                    step = makeStep([&ran, i]() -> int {
                        ran[i]++;
                        throw std::runtime_error("step broke " + std::to_string(i));
                    });
                    break;
                case kThrowsInt:
                    step = makeStep([&ran, i]() -> int {
                        ran[i]++;
                        throw 42;
                    });
                    break;
                case kNoState:  // a packaged task without a callable fails when invoked
                    // Such a task has no shared state, and using it raises std::future_error,
                    // which carries a text of its own.
                    step = std::make_shared<std::packaged_task<int()>>();
                    break;
            }
            nodes.push_back(ubo::taskFlowAddTask(flow, "s" + std::to_string(i), step));
        }
        ASSERT_EQ(ubo::taskFlowLink(flow, {nodes[0], nodes[1], nodes[2], nodes[3], nodes[4], nodes[5], nodes[6]}, false), 0);
        ASSERT_EQ(ubo::taskFlowLink(flow, {nodes[0], nodes[7]}, false), 0);
        // Step failures do not change the result of the run: it is 0 here although five of the
        // eight steps fail or return non-zero.
        EXPECT_EQ(ubo::taskFlowRun(flow), 0);
        for (size_t i = 0; i < kinds.size(); ++i) {
            // The empty task has no body that could count, so its counter stays 0, yet its node
            // must still be marked done or s5 would not be released.
            EXPECT_EQ(ran[i].load(), kinds[i] == kNoState ? 0 : 1) << "step " << i;
            EXPECT_TRUE(nodes[i]->done) << "step " << i;
            // A returned value reaches the node even when non-zero, while a step that threw leaves
            // result at 0. So result alone does not show that a step succeeded.
            EXPECT_EQ(nodes[i]->result, kinds[i] == kReturns5 ? 5 : 0) << "step " << i;
        }
        ubo::releaseTaskFlow(flow);
        EXPECT_TRUE(cap.contains("] Errorcode = 0x8 catchinfo = step broke 1")) << cap.all();
        EXPECT_TRUE(cap.contains("] Errorcode = 0x8 catchinfo = step broke 7")) << cap.all();
        // The int gives the bare line; the empty task a future error with its text.
        int bare = 0;
        const std::string suffix = "] Errorcode = 0x8";
        for (const auto& line : cap.lines()) {
            const std::string& t = line.text;
            // Counts level 6 lines that end right after the code. An int has no what() text, so
            // the line for s3 stops there, while the others continue with catchinfo.
            bare += line.level == 6 && t.size() >= suffix.size() &&
                    t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        EXPECT_EQ(bare, 1) << cap.all();
        // The three lines with text come from s1, s7 and the empty s4. The 5 returned by s2 is a
        // result, not an error, and adds none.
        EXPECT_EQ(cap.count("] Errorcode = 0x8 catchinfo = "), 3) << cap.all();
    }
}

// Steps that block until the test lets them go.
struct Gate {
    std::atomic<bool> open{false};
    // entered minus left is the number of steps now inside the gate, which lets the test tell a
    // run that returned early from one that waited.
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    Step step() {
        return makeStep([this] {
            entered++;
            // The result is ignored on purpose of the count: after 30 s the step leaves anyway, so
            // a gate that stays shut delays the test but cannot hang it.
            waitFor([this] { return open.load(); }, 30s);
            left++;
            return 0;
        });
    }
};

TEST(TaskFlow, AbortWhileStepsRunReturnsAtOnce) {
    zbtest::LogCapture cap(0);
    // Three workers take three blocking sources; five more sources and their successors wait.
    Gate gate;
    std::atomic<int> others{0};
    std::unique_ptr<ubo::TaskFlow> flow;
    ubo::makeTaskFlow(flow, 3, "abort_tf", 3);
    std::vector<ubo::TaskNode*> blocking;
    // There are as many blocking steps as workers, and they are added first, so no worker is left
    // over for the later steps.
    for (int i = 0; i < 3; ++i) blocking.push_back(ubo::taskFlowAddTask(flow, "block" + std::to_string(i), gate.step()));
    for (int i = 0; i < 5; ++i) {
        ubo::taskFlowAddTask(flow, "later" + std::to_string(i), makeStep([&] { others++; return 0; }));
    }
    auto* after = ubo::taskFlowAddTask(flow, "after", makeStep([&] { others++; return 0; }));
    ASSERT_EQ(ubo::taskFlowLink(flow, {blocking[0], after}, false), 0);

    // taskFlowRun blocks the test's own thread, so the abort has to come from another one. It
    // waits until the three steps are inside, otherwise the abort could arrive before they start.
    std::thread aborter([&] {
        waitFor([&] { return gate.entered.load() == 3; });
        ubo::taskFlowAbort(flow);
    });
    EXPECT_EQ(ubo::taskFlowRun(flow), 0);
    aborter.join();
    EXPECT_EQ(gate.entered.load(), 3);
    // The gate is still shut here, so left can be 0 only if the run returned while its steps were
    // in progress.
    EXPECT_EQ(gate.left.load(), 0) << "run waited for a step";

    // The gate must open before the release, which waits for the running steps; the other way
    // round it would sit there until their 30 s limit.
    gate.open = true;
    ubo::releaseTaskFlow(flow);
    EXPECT_EQ(gate.left.load(), 3) << "release did not wait for the running steps";
    // Covers the five later steps and also after, whose predecessor does finish once the gate
    // opens. Finishing a step must not start its successors after an abort.
    EXPECT_EQ(others.load(), 0) << "a step started after the abort";
}

TEST(TaskFlow, AbortAtAnyMomentEndsTheRun) {
    // Abort before the run and at moments spread over a run of many short steps.
    zbtest::LogCapture cap(0);
    const int kSteps = 40;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> ran{0};
        std::unique_ptr<ubo::TaskFlow> flow;
        // The worker count cycles through 1, 2, 3 and 4 as the rounds go on, so different delays
        // meet different pool sizes.
        ubo::makeTaskFlow(flow, 1 + round % 4, "storm_tf", 3);
        std::vector<ubo::TaskNode*> nodes;
        for (int i = 0; i < kSteps; ++i) {
            nodes.push_back(ubo::taskFlowAddTask(flow, "s" + std::to_string(i), makeStep([&] {
                ran++;
                std::this_thread::sleep_for(50us);
                return 0;
            })));
        }
        // The index moves by 4, so this builds one chain of ten steps, 0 -> 4 -> ... -> 36, and
        // leaves the other thirty without edges. An abort can thus meet both waiting and ready
        // steps.
        for (int i = 0; i + 4 < kSteps; i += 4) ASSERT_EQ(ubo::taskFlowLink(flow, {nodes[i], nodes[i + 4]}, false), 0);
        // An abort before the run must stick: the run still returns 0, but no step may start. The
        // aborter thread then aborts the same flow again, which must do no harm.
        if (round == 0) ubo::taskFlowAbort(flow);
        std::thread aborter([&] {
            // Delays grow from 0 to 29 * 40 = 1160 microseconds. Forty steps of at least 50
            // microseconds on four workers need at least 500, so a late abort may also meet a run
            // that has already ended.
            std::this_thread::sleep_for(std::chrono::microseconds(round * 40));
            ubo::taskFlowAbort(flow);
        });
        EXPECT_EQ(ubo::taskFlowRun(flow), 0);
        // The aborter uses the flow, so it has to be joined before the release.
        aborter.join();
        ubo::releaseTaskFlow(flow);
        int total = ran.load();
        EXPECT_LE(total, kSteps);
        if (round == 0) {
            EXPECT_EQ(total, 0);
        }
        // The pause is four times a step's sleep, enough for a stray worker to raise the counter
        // and be noticed.
        std::this_thread::sleep_for(200us);
        EXPECT_EQ(ran.load(), total) << "a step ran after release";
    }
}

std::string currentThreadName() {
    // Linux thread names take at most 16 bytes with the terminating zero, so 32 bytes leave room.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

TEST(TaskFlow, WorkersAreNamedAfterTheFlow) {
    struct Case {
        std::string flowName;
        std::set<std::string> expected;
    };
    // Names are the flow name plus _ and the worker number, cut to 15 characters. bilta_hd_tf_x_0
    // fits with exactly 15; sixteen_chars_ab already has 16, so it loses its b and the number, and
    // the three workers share one name.
    const std::vector<Case> cases = {
        {"bilta_tf", {"bilta_tf_0", "bilta_tf_1", "bilta_tf_2"}},
        {"bilta_hd_tf", {"bilta_hd_tf_0", "bilta_hd_tf_1", "bilta_hd_tf_2"}},
        {"bilta_hd_tf_x", {"bilta_hd_tf_x_0", "bilta_hd_tf_x_1", "bilta_hd_tf_x_2"}},
        {"sixteen_chars_ab", {"sixteen_chars_a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flowName);
        // Three steps that wait for each other occupy all three workers at once.
        std::mutex mutex;
        // A multiset keeps equal names, so three entries are still counted when the cut makes them
        // the same. The thread ids prove that the workers were distinct.
        std::multiset<std::string> names;
        std::set<uint32_t> tids;
        std::atomic<int> arrived{0};
        std::atomic<bool> allMet{true};
        std::unique_ptr<ubo::TaskFlow> flow;
        ubo::makeTaskFlow(flow, 3, c.flowName, 3);
        for (int i = 0; i < 3; ++i) {
            ubo::taskFlowAddTask(flow, "n" + std::to_string(i), makeStep([&] {
                {
                    // The lock ends with this inner block. Held during the wait below, it would
                    // keep the other steps from arriving.
                    std::lock_guard<std::mutex> lock(mutex);
                    names.insert(currentThreadName());
                    tids.insert(static_cast<uint32_t>(syscall(SYS_gettid)));
                }
                arrived++;
                // Holding each step until three have arrived stops one quick worker from taking
                // several of them.
                if (!waitFor([&] { return arrived.load() == 3; })) allMet = false;
                return 0;
            }));
        }
        EXPECT_EQ(ubo::taskFlowRun(flow), 0);
        ubo::releaseTaskFlow(flow);
        EXPECT_TRUE(allMet);
        EXPECT_EQ(names.size(), 3u);
        EXPECT_EQ(tids.size(), 3u);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.expected);
    }
}

TEST(TaskFlow, SameThreadLinksMergeGroups) {
    zbtest::LogCapture cap(7);
    std::unique_ptr<ubo::TaskFlow> flow;
    ubo::makeTaskFlow(flow, 3, "group_tf", 3);
    std::vector<ubo::TaskNode*> n;
    for (int i = 0; i < 6; ++i) n.push_back(ubo::taskFlowAddTask(flow, "g" + std::to_string(i), makeStep([] { return 0; })));
    ASSERT_EQ(ubo::taskFlowLink(flow, {n[0], n[1]}, true), 0);  // group 0
    ASSERT_EQ(ubo::taskFlowLink(flow, {n[2], n[3]}, true), 0);  // group 1
    // A chain of one node adds no edge but still opens a group.
    ASSERT_EQ(ubo::taskFlowLink(flow, {n[4]}, true), 0);        // group 2
    EXPECT_EQ(n[2]->group, 1);
    EXPECT_EQ(n[4]->group, 2);
    // The lower group number wins, although the node from group 1 comes first in the chain. n[2]
    // moves to group 0 as well, without being named here, because the whole group is merged.
    ASSERT_EQ(ubo::taskFlowLink(flow, {n[3], n[1]}, true), 0);  // joins groups 0 and 1 into 0
    ASSERT_EQ(ubo::taskFlowLink(flow, {n[1], n[5]}, false), 0);
    // Group 2 keeps its number after the merge, so numbers may have gaps. n[5] was linked with
    // false and stays at -1, even though its predecessor is grouped.
    const std::vector<int> groups = {0, 0, 0, 0, 2, -1};
    for (size_t i = 0; i < n.size(); ++i) {
        EXPECT_EQ(n[i]->group, groups[i]) << "node " << i;
        EXPECT_EQ(n[i]->grouped, groups[i] != -1) << "node " << i;
    }
    EXPECT_EQ(ubo::taskFlowRun(flow), 0);
    ubo::releaseTaskFlow(flow);
    // linkNum counts the groups left after the merge, 0 and 2, not the link calls.
    EXPECT_TRUE(cap.contains("taskNum 6 linkNum 2")) << cap.all();
    EXPECT_TRUE(cap.contains("taskId 3  linkId 0  taskName g3")) << cap.all();
    EXPECT_TRUE(cap.contains("taskId 5  linkId -1 taskName g5")) << cap.all();
}

TEST(TaskFlow, GroupRunsOnTheThreadThatTookItsFirstStep) {
    // A root with six leaves, all in one group: the leaves are ready together, yet all run on
    // the root's worker, one after another, while two other workers stay free.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t kLeaves = 6;
        std::vector<std::atomic<uint32_t>> tid(kLeaves + 1);
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> freeRan{0};
        auto body = [&](size_t i) {
            // i is copied because it is a parameter of body and is gone when the step runs; the
            // other variables belong to the round and outlive the flow.
            return makeStep([&, i] {
                tid[i] = static_cast<uint32_t>(syscall(SYS_gettid));
                // inside counts the group's steps in progress. A value above 1 means two of them
                // overlapped, and the sleep below gives that time to happen.
                if (++inside > 1) overlapped = true;
                std::this_thread::sleep_for(1ms);
                inside--;
                return 0;
            });
        };
        std::unique_ptr<ubo::TaskFlow> flow;
        ubo::makeTaskFlow(flow, 3, "bound_tf", 3);
        auto* root = ubo::taskFlowAddTask(flow, "root", body(0));
        for (size_t i = 1; i <= kLeaves; ++i) {
            auto* leaf = ubo::taskFlowAddTask(flow, "leaf" + std::to_string(i), body(i));
            // The first call opens a group with the root and one leaf; the later calls find the
            // root already grouped and bring their leaf into the same group.
            ASSERT_EQ(ubo::taskFlowLink(flow, {root, leaf}, true), 0);
        }
        auto* loose = ubo::taskFlowAddTask(flow, "loose", makeStep([&] { freeRan++; return 0; }));
        // A successor outside the group must still be released by a grouped root.
        ASSERT_EQ(ubo::taskFlowLink(flow, {root, loose}, false), 0);
        EXPECT_EQ(ubo::taskFlowRun(flow), 0);
        ubo::releaseTaskFlow(flow);
        for (size_t i = 1; i <= kLeaves; ++i) EXPECT_EQ(tid[i].load(), tid[0].load()) << "leaf " << i;
        EXPECT_FALSE(overlapped);
        EXPECT_EQ(freeRan.load(), 1);
    }
}

TEST(TaskFlow, PipelineDump) {
    struct Case {
        const char* name;
        int dumpLevel;
        long failAlloc;
        std::vector<std::string> names;  // a chain over these steps
        std::vector<std::string> expected;
    };
    const std::string longName(300, 'x');
    // The dump depends on the bit of value 4: levels 4 and 7 contain it, 3 does not. The long edge
    // would be 300 + 2 + 1 = 303 characters but keeps 255, so the arrow and the y are lost.
    const std::vector<Case> cases = {
        {"chain", 4, 0, {"a", "b", "c"}, {"a->b", "b->c"}},
        {"other bits too", 7, 0, {"face", "blend"}, {"face->blend"}},
        {"edge text cut to its slot", 4, 0, {longName, "y"}, {longName.substr(0, 255)}},
        {"bit off", 3, 0, {"a", "b"}, {}},
        {"no edges", 4, 0, {"a"}, {}},
        {"no buffer", 4, 1, {"a", "b"}, {}},
    };
    kel::Debugger* dbg = kel::Default::getDebugger();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zbtest::TempDir dir;
        zbtest::LogCapture cap(7);
        dbg->setDumpPath(dir.path());
        dbg->setDumpFilePrefix("");
        dbg->setDumpLevel(c.dumpLevel);
        std::unique_ptr<ubo::TaskFlow> flow;
        ubo::makeTaskFlow(flow, 1, "dump_tf", 3);
        std::vector<ubo::TaskNode*> chain;
        for (const auto& name : c.names) chain.push_back(ubo::taskFlowAddTask(flow, name, makeStep([] { return 0; })));
        ASSERT_EQ(ubo::taskFlowLink(flow, chain, false), 0);
        // Set right before the run and cleared right after it, so the failure hits the run and not
        // the setup or the release. A dump that gets no buffer must not change the result of the
        // run.
        kel::MemAlloctor::failAfter(c.failAlloc);
        EXPECT_EQ(ubo::taskFlowRun(flow), 0);
        kel::MemAlloctor::failAfter(0);
        ubo::releaseTaskFlow(flow);
        // The debugger outlives the flow, so its level and path are reset to keep later flows from
        // dumping into this directory.
        dbg->setDumpLevel(0);
        dbg->setDumpPath("");

        const std::string file = dir.file("pipeline.json");
        // The edges are logged whether or not a dump is written.
        EXPECT_EQ(cap.count(" iDegree "), static_cast<int>(c.names.size()) - 1) << cap.all();
        if (c.expected.empty()) {
            EXPECT_FALSE(kel::FileOps::exists(file));
            EXPECT_FALSE(cap.contains("dumpPipeline")) << cap.all();
            continue;
        }
        ASSERT_TRUE(kel::FileOps::exists(file));
        EXPECT_TRUE(cap.contains("dumpPipeline " + file)) << cap.all();
        cJSON* root = cJSON_Parse(zbtest::readFile(file).c_str());
        ASSERT_NE(root, nullptr);
        // cJSON lookups accept a null object and return null, so a missing taskFlow ends in the
        // failed array check below and not in a crash.
        cJSON* pipelines = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "taskFlow"), "pipelines");
        ASSERT_TRUE(cJSON_IsArray(pipelines));
        std::vector<std::string> got;
        cJSON* item = nullptr;
        // An entry that is not a string becomes ?, which shows up as a mismatch below instead of
        // building a string from a null pointer.
        cJSON_ArrayForEach(item, pipelines) got.push_back(cJSON_IsString(item) ? item->valuestring : "?");
        EXPECT_EQ(got, c.expected);
        cJSON_Delete(root);
    }
}

TEST(TaskFlow, FlowWithoutWorkersIsRefused) {
    zbtest::LogCapture cap(7);
    for (int workers : {0, -1}) {
        SCOPED_TRACE(workers);
        std::unique_ptr<ubo::TaskFlow> flow;
        try {
            ubo::makeTaskFlow(flow, workers, "none_tf", 3);
            // Reached only when no exception was thrown; without it a flow accepted with no
            // workers would slip past the catch block.
            ADD_FAILURE() << "no error";
        } catch (const ubo::Error& e) {
            // rfind with position 0 can match only at the start, so this is a prefix test, and the
            // message may go on after its first line.
            EXPECT_EQ(std::string(e.what()).rfind("Expected threadNum >= 1 to be True, but got False.\n", 0), 0u)
                << e.what();
        }
        // The throw must leave the caller's pointer null, with no half-built flow to release.
        EXPECT_EQ(flow, nullptr);
    }
}

}  // namespace
