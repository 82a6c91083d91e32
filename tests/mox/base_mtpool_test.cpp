// MultiThreadPool: construction limits, names, core lists, futures, pinning and shutdown.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mox/mox_mtpool.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

using zbtest::threadsNamed;

// A pid of 0 means the calling thread, so a task that calls this sees the CPU set of its worker,
// while the test body sees its own.
std::set<int> affinityOfThisThread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    std::set<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &set)) {
            cpus.insert(i);
        }
    }
    return cpus;
}

// Holds n tasks until all n run at once, so each lands on its own worker.
class Barrier {
public:
    explicit Barrier(int n) : n_(n) {}
    // The last arrival wakes the others. The predicate covers spurious wakeups, and the 10-second
    // limit turns a missing worker into a false result instead of a hang.
    bool arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++arrived_ >= n_) {
            cv_.notify_all();
            return true;
        }
        return cv_.wait_for(lock, 10s, [this]() { return arrived_ >= n_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int n_;
    // Guarded by mutex_ and never reset, so one Barrier serves a single round.
    int arrived_ = 0;
};

// One round of n tasks on n workers; each returns the bit of its slot.
int runRound(MultiThreadPool& pool, int n, std::vector<std::set<int>>* affinities = nullptr) {
    Barrier barrier(n);
    if (affinities != nullptr) {
        // The vector gets its full size before any task starts. Each task then writes only its own
        // element, with no lock and no reallocation.
        affinities->assign(static_cast<size_t>(n), {});
    }
    pool.futures.clear();
    pool.futures.reserve(4 * pool.threadCount());
    for (int i = 0; i < n; ++i) {
        // The tasks refer to the barrier on this stack frame. That holds because every future is
        // collected below before the function returns.
        pool.futures.push_back(pool.enqueue([&barrier, affinities, i]() {
            if (affinities != nullptr) {
                (*affinities)[static_cast<size_t>(i)] = affinityOfThisThread();
            }
            // Bits repeat after 30 tasks: tasks 30 and 31 set bits 0 and 1 again, which keeps the
            // shift within an int. A task whose wait timed out adds nothing.
            return barrier.arriveAndWait() ? (1 << (i % 30)) : 0;
        }));
    }
    int combined = 0;
    for (std::future<int>& f : pool.futures) {
        combined |= f.get();
    }
    pool.futures.clear();
    return combined;
}

// Counts 1 to 32 are the accepted range as tested at its edges: 0 and 33 make the constructor
// throw the count as an int, and no thread may be left behind.
TEST(MultiThreadPool, ThreadCountLimits) {
    for (uint32_t n : {0u, 33u, 1000u}) {
        try {
            MultiThreadPool pool(n, nullptr, 0, "mtpBad", 0, 0, 0);
            ADD_FAILURE() << n << " accepted";
        } catch (int thrown) {
            EXPECT_EQ(thrown, static_cast<int>(n));
        }
        EXPECT_TRUE(zbtest::threadsGone("mtpBad"));
    }
    {
        MultiThreadPool pool(32, nullptr, 0, "mtpThirtyTwo", 0, 0, 100);
        EXPECT_EQ(pool.threadCount(), 32u);
        // With 32 tasks, bits 0 to 29 are all set by the first 30. The last two fall on bits 0 and
        // 1, so the 3 adds nothing new to the expected value.
        EXPECT_EQ(runRound(pool, 32), static_cast<int>((1u << 30) - 1) | 3);
        EXPECT_EQ(threadsNamed("mtpThirtyTwo").size(), 32u);
    }
    EXPECT_TRUE(zbtest::threadsGone("mtpThirtyTwo"));
}

TEST(MultiThreadPool, NamesAndCoreLists) {
    {
        MultiThreadPool pool(2, nullptr, 0, nullptr, 0, 0, 0);
        // A round makes every worker run a task before the threads are counted by name.
        runRound(pool, 2);
        EXPECT_EQ(threadsNamed("zamuCvDefault").size(), 2u);
        EXPECT_EQ(pool.coreCount(), 0);
    }
    {
        // Two limits apply to a long name: the pool keeps 255 characters, while the kernel shows
        // only the first 15 for each thread.
        const std::string longName(300, 'n');
        MultiThreadPool pool(1, nullptr, 0, longName.c_str(), 0, 0, 0);
        EXPECT_EQ(std::string(pool.name()), std::string(255, 'n'));
        runRound(pool, 1);
        EXPECT_EQ(threadsNamed(std::string(15, 'n')).size(), 1u);
    }
    {
        // Each entry equals its index, so the comparison shows that the first 128 of the 200
        // entries are kept, in order.
        std::vector<uint8_t> list(200);
        for (size_t i = 0; i < list.size(); ++i) {
            list[i] = static_cast<uint8_t>(i);
        }
        MultiThreadPool pool(1, list.data(), 200, "mtpList", 0, 0, 0);
        EXPECT_EQ(pool.coreCount(), 128);
        EXPECT_EQ(std::vector<uint8_t>(pool.coreList(), pool.coreList() + 128),
                  std::vector<uint8_t>(list.begin(), list.begin() + 128));
    }
}

TEST(MultiThreadPool, WorkersPinThemselvesOnce) {
    const std::set<int> allowed = affinityOfThisThread();
    const int cpu = *allowed.begin();
    // The list is indexed by CPU and a 1 selects that CPU: for CPU 2 it would be 0, 0, 1. Taking a
    // CPU this thread may already use lets the pinning succeed.
    std::vector<uint8_t> list(static_cast<size_t>(cpu) + 1, 0);
    list[static_cast<size_t>(cpu)] = 1;
    MultiThreadPool pool(3, list.data(), static_cast<uint32_t>(list.size()), "mtpPin", 0, 0, 2000);
    std::vector<std::set<int>> affinities;
    runRound(pool, 3);  // every worker has registered and run once
    runRound(pool, 3, &affinities);
    for (const std::set<int>& cpus : affinities) {
        EXPECT_EQ(cpus, std::set<int>{cpu});
    }
    // Pinning must stay with the workers and leave the thread that built the pool as it was.
    EXPECT_EQ(affinityOfThisThread(), allowed);
}

TEST(MultiThreadPool, BindMessageOnlyForTwelveWorkers) {
    for (uint32_t n : {12u, 4u}) {
        testing::internal::CaptureStdout();
        {
            MultiThreadPool pool(n, nullptr, 0, "mtpBind", 0, 0, 2000);
            // Two rounds show that the message comes once per worker and not once per task. The
            // pool is destroyed before the output is read, so no worker can still be writing.
            runRound(pool, static_cast<int>(n));
            runRound(pool, static_cast<int>(n));
        }
        const std::string out = testing::internal::GetCapturedStdout();
        if (n == 12) {
            for (int i = 0; i < 12; ++i) {
                const std::string line = "s32ThdId " + std::to_string(i) + " bind cores\n";
                EXPECT_NE(out.find(line), std::string::npos) << line << out;
            }
            // The line for worker 0 is 22 characters long. Workers 10 and 11 need one more digit
            // each, so the whole output is 12 * 22 + 2 = 266 characters, with no room for repeats
            // or other text.
            EXPECT_EQ(out.size(), 12 * std::string("s32ThdId 0 bind cores\n").size() + 2) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(MultiThreadPool, QueuedTasksRunBeforeDestruction) {
    for (int32_t busyPoll : {0, 1}) {
        std::atomic<int> ran{0};
        // The results and the counter are declared outside the pool's scope because tasks still
        // run while the pool is being destroyed, and the futures are read after it is gone.
        std::vector<std::future<int>> results;
        {
            MultiThreadPool pool(2, nullptr, 0, "mtpDrain", busyPoll, 0, 200);
            for (int i = 0; i < 10; ++i) {
                results.push_back(pool.enqueue([&ran, i]() {
                    std::this_thread::sleep_for(1ms);
                    ran.fetch_add(1);
                    return i;
                }));
            }
        }
        EXPECT_EQ(ran.load(), 10) << "busyPoll " << busyPoll;
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(results[static_cast<size_t>(i)].get(), i);
        }
        EXPECT_TRUE(zbtest::threadsGone("mtpDrain"));
    }
}

TEST(MultiThreadPool, PollingAndBlockingAgreeAndPriorityApplies) {
    for (int32_t busyPoll : {0, 1}) {
        MultiThreadPool pool(4, nullptr, 0, "mtpMode", busyPoll, 4, 500);
        for (int round = 0; round < 20; ++round) {
            // Four tasks give bits 1, 2, 4 and 8, so 0xF means that all four ran at the same time.
            ASSERT_EQ(runRound(pool, 4), 0xF) << "busyPoll " << busyPoll << " round " << round;
        }
        // After a pause longer than the spin, blocked or polling workers still pick tasks up.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(runRound(pool, 4), 0xF);
        const std::vector<pid_t> tids = threadsNamed("mtpMode");
        EXPECT_EQ(tids.size(), 4u);
        // On Linux the nice value belongs to each thread, so it is looked up by thread id.
        for (pid_t tid : tids) {
            EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), zbtest::expectedThreadNice(4));
        }
    }
}

}  // namespace
