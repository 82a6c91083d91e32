// Base worker pool: task ids, the bounded rings, waiters, thread names, priorities and pinning.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mox/mox_base.h"
#include "mox/mox_test_seams.h"
#include "mox_log_capture.h"
#include "test_support.h"

namespace {

using moxtest::MoxLogCapture;
using namespace std::chrono_literals;

// Threads of this process whose kernel name is name.
using zbtest::threadsNamed;

// A tid of 0 means the calling thread, which lets a task read the CPU set of the worker it runs
// on.
std::set<int> affinityOf(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(tid, sizeof(set), &set), 0);
    std::set<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) {
            cpus.insert(i);
        }
    }
    return cpus;
}

// Runs fn on its own thread; a hang fails the test and ends the process, since a blocked waiter
// cannot be recovered.
void mustFinish(const char* what, std::function<void()> fn, std::chrono::seconds limit = 10s) {
    // The future of std::async blocks in its destructor until the function ends. After a timeout
    // this function therefore cannot just return, and it ends the process instead.
    auto done = std::async(std::launch::async, std::move(fn));
    if (done.wait_for(limit) == std::future_status::timeout) {
        ADD_FAILURE() << what << " did not finish";
        // _Exit does not flush the stdio buffers, so the failure message would be lost without
        // this.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // Rethrows on the test's thread anything that fn threw.
    done.get();
}

// Tasks that hold their worker until the gate opens.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex, like started. Nothing closes the gate again, so tasks that arrive after
    // release pass straight through and a new test phase needs a new Gate.
    bool open = false;
    int started = 0;
    // Atomic because quick tasks count themselves without taking the mutex.
    std::atomic<int> finished{0};

    // One condition variable serves both directions: tasks announce that they have started, and
    // the test announces that the gate is open. Both sides use notify_all so that the right waiter
    // is among those woken.
    static void task(void* arg) {
        auto* gate = static_cast<Gate*>(arg);
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->started += 1;
        gate->cv.notify_all();
        gate->cv.wait(lock, [gate]() { return gate->open; });
        // The lock is released before the task is counted as finished. The count is then the
        // task's last use of the gate, and a test that has seen it may let the gate go out of
        // scope.
        lock.unlock();
        gate->finished.fetch_add(1);
    }
    static void quick(void* arg) { static_cast<Gate*>(arg)->finished.fetch_add(1); }

    // Returns once n tasks are each holding a worker. A failed assertion leaves only this helper,
    // not the test that called it.
    void waitStarted(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&]() { return started >= n; })) << "tasks did not start";
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    // Polls every millisecond for 10000 rounds, since nothing signals the finished count. The
    // final comparison is exact, so too many finished tasks fail as well.
    void waitFinished(int n) {
        for (int i = 0; i < 10000 && finished.load() < n; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(finished.load(), n);
    }
};

TEST(MoxThreadPool, CreationRefusals) {
    MoxLogCapture log;
    EXPECT_EQ(moxThreadPoolCreateEx(nullptr, 0, 1, 0, nullptr), nullptr);
    EXPECT_EQ(moxThreadPoolCreateDefault(nullptr, -3), nullptr);
    // The first two refusals must be silent. This has to be checked before the next call, which
    // does write a line.
    EXPECT_TRUE(log.lines().empty()) << log.all();

    testing::internal::CaptureStdout();
    // A negative count on this entry point ends in the allocation message, once in the log and
    // once on stdout, instead of a silent null.
    EXPECT_EQ(moxThreadPoolCreate(nullptr, -1, 0, nullptr, nullptr, 0), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.count("Malloc Creat Error!"), 1) << log.all();
    EXPECT_EQ(out, "Malloc Creat Error!\n");
}

TEST(MoxThreadPool, NullPool) {
    EXPECT_EQ(moxThreadPoolSubmit(nullptr, Gate::quick, nullptr), -1);
    EXPECT_EQ(moxThreadPoolWait(nullptr, 0), -1);
    EXPECT_EQ(moxThreadPoolDestroy(nullptr), -1);
}

// One half-open slice [begin, end) of a vector owned by the test. The task writes its sum here,
// and the test reads it only after waiting for that task.
struct SliceSum {
    const std::vector<int>* values;
    size_t begin, end;
    long long sum;
    static void run(void* arg) {
        auto* s = static_cast<SliceSum*>(arg);
        s->sum = 0;
        for (size_t i = s->begin; i < s->end; ++i) {
            s->sum += (*s->values)[i];
        }
    }
};

TEST(MoxThreadPool, FourTasksOfTheMeshWarp) {
    std::vector<int> values(10007);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int>(i * 31 % 1009);
    }
    long long expected = 0;
    for (int v : values) {
        expected += v;
    }
    for (int round = 0; round < 3; ++round) {
        moxThreadPool* pool = moxThreadPoolCreateDefault(nullptr, 4);
        ASSERT_NE(pool, nullptr);
        std::vector<SliceSum> slices(4);
        std::vector<int32_t> ids;
        for (size_t k = 0; k < 4; ++k) {
            // The 10007 values do not divide by four: the borders are 0, 2501, 5003, 7505 and
            // 10007, so neighbouring slices meet without gap or overlap. The sum starts at -1, so
            // a task that never ran would spoil the total.
            slices[k] = {&values, values.size() * k / 4, values.size() * (k + 1) / 4, -1};
            ids.push_back(moxThreadPoolSubmit(pool, SliceSum::run, &slices[k]));
        }
        // Ids count up from 0 in each new pool, so every round sees the same four.
        EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3}));
        long long total = 0;
        mustFinish("waits", [&]() {
            for (size_t k = 0; k < 4; ++k) {
                // A return of 0 means the task has finished, which is what makes its sum ready to
                // read.
                EXPECT_EQ(moxThreadPoolWait(pool, ids[k]), 0);
                total += slices[k].sum;
            }
        });
        EXPECT_EQ(total, expected);
        EXPECT_EQ(moxThreadPoolDestroy(pool), 0);
    }
}

TEST(MoxThreadPool, FullQueueRefusedAndNoFinishedIdLost) {
    moxThreadPool* pool = moxThreadPoolCreate(nullptr, 2, 0, "poolFull", nullptr, 0);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    std::vector<int32_t> ids;
    ids.push_back(moxThreadPoolSubmit(pool, Gate::task, &gate));
    ids.push_back(moxThreadPoolSubmit(pool, Gate::task, &gate));
    // Both gate tasks must have left the queue first. Otherwise they would take up places in it
    // and the refusal would come before 32 quick tasks were queued.
    gate.waitStarted(2);
    // Every worker busy: 32 more are queued, the next is refused.
    for (int i = 0; i < 32; ++i) {
        const int32_t id = moxThreadPoolSubmit(pool, Gate::quick, &gate);
        // The gate tasks took ids 0 and 1, so the queued ones run from 2 to 33.
        EXPECT_EQ(id, i + 2);
        if (id >= 0) {
            ids.push_back(id);
        }
    }
    EXPECT_EQ(moxThreadPoolSubmit(pool, Gate::quick, &gate), -4);
    gate.release();
    gate.waitFinished(static_cast<int>(ids.size()));
    // All 34 finished before anyone waited: each id is still there, in any order of waiting.
    mustFinish("waits for 34 finished tasks", [&]() {
        // Waiting in reverse order of submission shows that a finished id can be collected without
        // collecting the earlier ones first.
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
            EXPECT_EQ(moxThreadPoolWait(pool, *it), 0) << *it;
        }
    });

    // Finished ids not yet waited for count against the rings' room: 32 queued plus one per worker.
    Gate quick;
    std::vector<int32_t> unwaited;
    for (int i = 0; i < 34; ++i) {
        unwaited.push_back(moxThreadPoolSubmit(pool, Gate::quick, &quick));
        ASSERT_GE(unwaited.back(), 0) << i;
        // Each task finishes before the next is submitted, so no backlog builds up and only the
        // uncollected ids use up room. With two workers that is 32 + 2 = 34, and the 35th
        // submission gets -4.
        quick.waitFinished(i + 1);
    }
    EXPECT_EQ(moxThreadPoolSubmit(pool, Gate::quick, &quick), -4);
    // Collecting a single id, here from the middle, must free exactly the place that the next
    // submission needs.
    mustFinish("wait", [&]() { EXPECT_EQ(moxThreadPoolWait(pool, unwaited[17]), 0); });
    const int32_t next = moxThreadPoolSubmit(pool, Gate::quick, &quick);
    EXPECT_GE(next, 0);
    // This id has already been collected, so it must not be waited for again in the final loop.
    unwaited.erase(unwaited.begin() + 17);
    unwaited.push_back(next);
    mustFinish("waits", [&]() {
        for (int32_t id : unwaited) {
            EXPECT_EQ(moxThreadPoolWait(pool, id), 0) << id;
        }
    });
    EXPECT_EQ(moxThreadPoolDestroy(pool), 0);
}

// The single worker is held by the first task while seven quick ones queue behind it, so eight
// threads can block on eight different ids. After the release the tasks finish in quick
// succession, and a lost wakeup would leave one thread blocked until mustFinish gives up.
TEST(MoxThreadPool, EveryWaiterIsWoken) {
    moxThreadPool* pool = moxThreadPoolCreate(nullptr, 1, 0, "poolWaiters", nullptr, 0);
    ASSERT_NE(pool, nullptr);
    for (int round = 0; round < 20; ++round) {
        Gate gate;
        std::vector<int32_t> ids;
        ids.push_back(moxThreadPoolSubmit(pool, Gate::task, &gate));
        for (int i = 0; i < 7; ++i) {
            ids.push_back(moxThreadPoolSubmit(pool, Gate::quick, &gate));
        }
        gate.waitStarted(1);
        mustFinish("eight waiters", [&]() {
            std::vector<std::thread> waiters;
            std::atomic<int> waiting{0};
            for (int32_t id : ids) {
                // The id is captured by value because the loop variable changes while the threads
                // run.
                waiters.emplace_back([&, id]() {
                    waiting.fetch_add(1);
                    EXPECT_EQ(moxThreadPoolWait(pool, id), 0);
                });
            }
            while (waiting.load() < 8) {
                std::this_thread::yield();
            }
            // The counter rises just before each thread calls the wait. The short sleep gives them
            // time to actually block before the gate opens.
            std::this_thread::sleep_for(1ms);
            gate.release();
            for (std::thread& t : waiters) {
                t.join();
            }
        });
    }
    EXPECT_EQ(moxThreadPoolDestroy(pool), 0);
}

TEST(MoxThreadPool, IdsWrapToZero) {
    moxThreadPool* pool = moxThreadPoolCreate(nullptr, 1, 0, nullptr, nullptr, 0);
    ASSERT_NE(pool, nullptr);
    // Starts just below the wrap. The ids are then INT32_MAX - 1, 0 and 1, so INT32_MAX itself is
    // not handed out.
    moxThreadPoolSetNextId(pool, INT32_MAX - 1);
    Gate gate;
    const int32_t a = moxThreadPoolSubmit(pool, Gate::quick, &gate);
    const int32_t b = moxThreadPoolSubmit(pool, Gate::quick, &gate);
    const int32_t c = moxThreadPoolSubmit(pool, Gate::quick, &gate);
    EXPECT_EQ(a, INT32_MAX - 1);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 1);
    mustFinish("waits", [&]() {
        // The waits follow neither the numeric order nor the order of submission, so a lookup that
        // compared ids by size would show up here.
        EXPECT_EQ(moxThreadPoolWait(pool, c), 0);
        EXPECT_EQ(moxThreadPoolWait(pool, a), 0);
        EXPECT_EQ(moxThreadPoolWait(pool, b), 0);
    });
    EXPECT_EQ(moxThreadPoolDestroy(pool), 0);
}

TEST(MoxThreadPool, SecondDestroyRefusedAndPendingTasksDropped) {
    moxThreadPool* pool = moxThreadPoolCreate(nullptr, 1, 0, "poolStop", nullptr, 0);
    ASSERT_NE(pool, nullptr);
    Gate gate;
    moxThreadPoolSubmit(pool, Gate::task, &gate);
    for (int i = 0; i < 5; ++i) {
        moxThreadPoolSubmit(pool, Gate::quick, &gate);
    }
    // The worker must already hold the gate task. That task then runs to its end, while the five
    // quick ones are still queued when the pool stops.
    gate.waitStarted(1);
    // Two destroys race; the one that finds the pool stopping returns at once, while the other
    // waits for the worker held at the gate.
    std::atomic<int> refused{0};
    // The value 99 is neither of the two expected results, so a call that never stored its result
    // would be noticed. Each thread writes its own element.
    std::vector<int32_t> results(2, 99);
    mustFinish("destroy", [&]() {
        std::vector<std::thread> destroyers;
        for (int k = 0; k < 2; ++k) {
            destroyers.emplace_back([&, k]() {
                results[k] = moxThreadPoolDestroy(pool);
                if (results[k] == -3) {
                    refused.fetch_add(1);
                }
            });
        }
        // The gate stays shut until one call has been refused. Opening it earlier could let the
        // first destroy finish, and the second would then be working on a pool that is gone.
        while (refused.load() == 0) {
            std::this_thread::yield();
        }
        gate.release();
        for (std::thread& t : destroyers) {
            t.join();
        }
    });
    // Either thread may win the race, so the results are sorted before the comparison.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int32_t>{-3, 0}));
    // Only the gate task ran; the five queued behind it were dropped by the destroy.
    EXPECT_EQ(gate.finished.load(), 1);
    EXPECT_TRUE(zbtest::threadsGone("poolStop"));
}

TEST(MoxThreadPool, ThreadCountsNamesAndPriority) {
    // Sets the configured CPU count to 8, which is what caps the request for 20 threads in the
    // table below.
    moxSocSetTestInputs(nullptr, nullptr, 8);
    struct Case {
        int32_t nThreads;
        const char* name;
        const char* comm;
        int32_t priority;
        size_t threads;
    };
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // A count of 0 asks for one worker per online CPU, up to 16. A null name becomes
    // moxBaseDefault, and the long name is cut to the 15 characters the kernel keeps.
    const Case cases[] = {
        {3, "moxPoolNamed", "moxPoolNamed", 5, 3},
        {20, "moxPoolCapped", "moxPoolCapped", 0, 8},  // at most the configured CPUs
        {0, "moxPoolOnline", "moxPoolOnline", 0, static_cast<size_t>(std::min(online, 16L))},
        {2, nullptr, "moxBaseDefault", 3, 2},
        {2, "moxPoolWithAVeryLongName", "moxPoolWithAVer", 0, 2},
    };
    for (const Case& c : cases) {
        moxThreadPool* pool = moxThreadPoolCreate(nullptr, c.nThreads, c.priority, c.name, nullptr, 0);
        ASSERT_NE(pool, nullptr) << c.comm;
        // Every worker has named itself once it has run a task.
        Gate gate;
        std::vector<int32_t> ids;
        // One blocking task per expected worker: if the pool had fewer workers, waitStarted would
        // time out. Extra threads would show up in the count by name.
        for (size_t i = 0; i < c.threads; ++i) {
            ids.push_back(moxThreadPoolSubmit(pool, Gate::task, &gate));
        }
        gate.waitStarted(static_cast<int>(c.threads));
        const std::vector<pid_t> tids = threadsNamed(c.comm);
        EXPECT_EQ(tids.size(), c.threads) << c.comm;
        for (pid_t tid : tids) {
            errno = 0;
            EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), zbtest::expectedThreadNice(c.priority)) << c.comm;
        }
        gate.release();
        mustFinish("waits", [&]() {
            for (int32_t id : ids) {
                moxThreadPoolWait(pool, id);
            }
        });
        EXPECT_EQ(moxThreadPoolDestroy(pool), 0);
        EXPECT_TRUE(zbtest::threadsGone(c.comm)) << c.comm;
    }
    // Puts the inputs back so that the CPU count of 8 does not carry over into later tests.
    moxSocSetTestInputs(nullptr, nullptr, 0);
}

// Records the CPU set seen from inside a worker. The set is stored before the task blocks at the
// gate, and the test reads it after waiting for the task.
struct AffinityProbe {
    Gate* gate;
    std::set<int> cpus;
    static void run(void* arg) {
        auto* probe = static_cast<AffinityProbe*>(arg);
        probe->cpus = affinityOf(0);
        Gate::task(probe->gate);  // hold the worker so every task lands on its own worker
    }
};

TEST(MoxThreadPool, DefaultPoolPinsToBigCores) {
    const std::set<int> allowed = affinityOf(0);
    struct Case {
        const char* what;
        const char* hardware;
        int32_t cpus;
        std::set<int> expected;  // empty: unchanged
    };
    // The first three rows differ in chip name only and expect different CPUs. The last row
    // repeats the first chip with 6 CPUs and expects all six, so the CPU count matters as well as
    // the name. An unknown chip leaves the workers unpinned.
    const Case cases[] = {
        {"SDM845 on 8 CPUs", "Qualcomm Technologies, Inc SDM845", 8, {4, 5, 6, 7}},
        {"SDM710 on 8 CPUs", "Qualcomm Technologies, Inc SDM710", 8, {6, 7}},
        {"MT6762 on 8 CPUs", "MT6762", 8, {0, 1, 2, 3}},
        {"unknown chip on 8 CPUs", "Exynos9820", 8, {}},
        {"6 CPUs", "Qualcomm Technologies, Inc SDM845", 6, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        // Pinning can only be checked if this process may use those CPUs. An empty expected set
        // passes this test, so the unknown chip is always tried.
        if (!std::includes(allowed.begin(), allowed.end(), c.expected.begin(), c.expected.end())) {
            ADD_FAILURE() << c.what << ": this machine does not offer the CPUs the case pins to";
            continue;
        }
        // Each case gets its own directory with a made-up cpuinfo. The cpu_type file is named but
        // not written, so the chip is known only from the Hardware line.
        zbtest::TempDir dir;
        dir.write("cpuinfo", std::string("processor\t: 0\nHardware\t: ") + c.hardware + "\n");
        moxSocSetTestInputs(dir.file("cpuinfo").c_str(), dir.file("cpu_type").c_str(), c.cpus);
        moxThreadPool* pool = moxThreadPoolCreateDefault(nullptr, 4);
        ASSERT_NE(pool, nullptr) << c.what;
        const size_t workers = std::min<size_t>(4, static_cast<size_t>(c.cpus));
        Gate gate;
        // The vector has its final size before any address is handed to a task, so the pointers
        // stay valid while the tasks run.
        std::vector<AffinityProbe> probes(workers, AffinityProbe{&gate, {}});
        std::vector<int32_t> ids;
        for (AffinityProbe& probe : probes) {
            ids.push_back(moxThreadPoolSubmit(pool, AffinityProbe::run, &probe));
        }
        gate.waitStarted(static_cast<int>(workers));
        EXPECT_EQ(threadsNamed("moxBaseDefault").size(), workers) << c.what;
        gate.release();
        mustFinish("waits", [&]() {
            for (int32_t id : ids) {
                moxThreadPoolWait(pool, id);
            }
        });
        for (const AffinityProbe& probe : probes) {
            // An empty set in the table means no pinning, so the worker must still have the CPUs
            // that the test thread started with.
            EXPECT_EQ(probe.cpus, c.expected.empty() ? allowed : c.expected) << c.what;
        }
        EXPECT_EQ(moxThreadPoolDestroy(pool), 0);
    }
    moxSocSetTestInputs(nullptr, nullptr, 0);
    // The workers pinned themselves; the thread that created the pools must keep its own CPU set.
    EXPECT_EQ(affinityOf(0), allowed);
}

TEST(MoxThreadPool, CallerCoreList) {
    const std::set<int> allowed = affinityOf(0);
    // Picks the highest CPU this thread may use. The list is indexed by CPU with a 1 at the
    // selected one, so its length is cpu + 1 and every other entry is 0.
    const int cpu = *allowed.rbegin();
    ASSERT_LT(cpu, 64);
    std::vector<uint8_t> list(static_cast<size_t>(cpu) + 1, 0);
    list[static_cast<size_t>(cpu)] = 1;
    moxThreadPool* pool =
        moxThreadPoolCreate(nullptr, 2, 0, "poolList", list.data(), static_cast<int32_t>(list.size()));
    ASSERT_NE(pool, nullptr);
    Gate gate;
    std::vector<AffinityProbe> probes(2, AffinityProbe{&gate, {}});
    std::vector<int32_t> ids;
    for (AffinityProbe& probe : probes) {
        ids.push_back(moxThreadPoolSubmit(pool, AffinityProbe::run, &probe));
    }
    gate.waitStarted(2);
    gate.release();
    mustFinish("waits", [&]() {
        for (int32_t id : ids) {
            moxThreadPoolWait(pool, id);
        }
    });
    for (const AffinityProbe& probe : probes) {
        // Both workers share the one selected CPU: the list limits where they run, not how many
        // there are.
        EXPECT_EQ(probe.cpus, std::set<int>{cpu});
    }
    EXPECT_EQ(moxThreadPoolDestroy(pool), 0);
}

}  // namespace
