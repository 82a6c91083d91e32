// Task pool: the inline null pool, job ids, ordering of jobs, every task exactly once, a full ring.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "facebeauty/vtaskpool.h"

namespace {

// Runs small jobs through the task pool and checks, from what their callbacks leave in a context
// object, which tasks ran, how often and in what order. A test submits a job with VTaskPoolRun,
// waits on the returned id or destroys the pool, and then reads the context. The pool works on the
// caller's context through a plain pointer, so the context has to outlive its job. Pools without
// workers make the outcome predictable, because queued tasks then run on the thread that waits.
struct Record {
    std::vector<uint32_t> order;
};

// The push_back is unsynchronised, so this callback suits the null pool, which runs tasks on the
// calling thread.
int recordTask(void* ctx, uint32_t index, uint32_t reserved) {
    EXPECT_EQ(reserved, 0u);
    static_cast<Record*>(ctx)->order.push_back(index);
    return 0;
}

TEST(VTaskPool, NullPoolRunsInlineInOrder) {
    // The null pool reports 1, while a created pool reports its worker count, which may be 0.
    EXPECT_EQ(VTaskPoolThreadNum(nullptr), 1);
    Record r;
    EXPECT_EQ(VTaskPoolRun(nullptr, recordTask, &r, 3), 0u);
    EXPECT_EQ(r.order, (std::vector<uint32_t>{0, 1, 2}));
    VTaskPoolWait(nullptr, 0);
    r.order.clear();
    EXPECT_EQ(VTaskPoolRun(nullptr, recordTask, &r, 0), 0u);
    EXPECT_TRUE(r.order.empty());
}

// Atomics cannot be moved, so hits gets its full size in the constructor; a task index must stay
// below n.
struct Counting {
    std::vector<std::atomic<int>> hits;
    std::atomic<int> done{0};
    explicit Counting(size_t n) : hits(n) {}
};

int countTask(void* ctx, uint32_t index, uint32_t) {
    auto* c = static_cast<Counting*>(ctx);
    c->hits[index].fetch_add(1);
    c->done.fetch_add(1);
    return 0;
}

// The second job's tasks see every task of the first finished.
struct Chain {
    Counting* first;
    uint32_t firstCount;
    std::atomic<int> early{0};
    std::atomic<int> ran{0};
};

int chainTask(void* ctx, uint32_t, uint32_t) {
    auto* c = static_cast<Chain*>(ctx);
    // Violations are counted rather than asserted here, and the test reads the count after the
    // wait.
    if (c->first->done.load() != static_cast<int>(c->firstCount)) c->early.fetch_add(1);
    c->ran.fetch_add(1);
    return 0;
}

TEST(VTaskPool, JobsRunEveryTaskOnceAndInSubmissionOrder) {
    for (int32_t threads : {0, 1, 3}) {
        SCOPED_TRACE(threads);
        VTaskPool* pool = VTaskPoolCreate(threads, 4);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(VTaskPoolThreadNum(pool), threads);
        for (int round = 0; round < 20; ++round) {
            Counting a(97);
            Chain b{&a, 97};
            const uint32_t ida = VTaskPoolRun(pool, countTask, &a, 97);
            const uint32_t idb = VTaskPoolRun(pool, chainTask, &b, 5);
            if (round == 0) {
                EXPECT_EQ(ida, 1u);
                EXPECT_EQ(idb, 2u);
            }
            EXPECT_EQ(idb, ida + 1);
            // Waiting on the second job also covers the first.
            VTaskPoolWait(pool, static_cast<int32_t>(idb));
            EXPECT_EQ(a.done.load(), 97);
            // A total of 97 could hide one index run twice and another skipped; the separate
            // counters reveal that.
            for (auto& h : a.hits) EXPECT_EQ(h.load(), 1);
            EXPECT_EQ(b.ran.load(), 5);
            EXPECT_EQ(b.early.load(), 0);
        }
        VTaskPoolDestroy(pool);
    }
}

TEST(VTaskPool, WaitingOnAFinishedJobReturnsAtOnce) {
    VTaskPool* pool = VTaskPoolCreate(0, 3);
    ASSERT_NE(pool, nullptr);
    Counting a(4), b(4);
    const uint32_t ida = VTaskPoolRun(pool, countTask, &a, 4);
    VTaskPoolWait(pool, static_cast<int32_t>(ida));
    EXPECT_EQ(a.done.load(), 4);
    // Without workers the later job runs only when someone waits for it.
    const uint32_t idb = VTaskPoolRun(pool, countTask, &b, 4);
    // The first job is already finished, so this wait must not pick up the queued second one.
    VTaskPoolWait(pool, static_cast<int32_t>(ida));
    EXPECT_EQ(b.done.load(), 0);
    VTaskPoolWait(pool, static_cast<int32_t>(idb));
    EXPECT_EQ(b.done.load(), 4);
    VTaskPoolDestroy(pool);
}

TEST(VTaskPool, FullRingAndEmptyJobsAreRefused) {
    VTaskPool* pool = VTaskPoolCreate(0, 2);  // four slots
    ASSERT_NE(pool, nullptr);
    // A null context does no harm as no task runs. The refusal uses up no id: the next job still
    // gets 1.
    EXPECT_EQ(VTaskPoolRun(pool, countTask, nullptr, 0), kVTaskPoolNoJob);
    // Counting cannot be moved, so the vector holds pointers, which also keep each context at a
    // fixed address.
    std::vector<std::unique_ptr<Counting>> jobs;
    for (int i = 0; i < 6; ++i) jobs.push_back(std::make_unique<Counting>(2));
    // The first job leaves the ring as it becomes current, so five fit.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(VTaskPoolRun(pool, countTask, jobs[i].get(), 2), static_cast<uint32_t>(i + 1));
    EXPECT_EQ(VTaskPoolRun(pool, countTask, jobs[5].get(), 2), kVTaskPoolNoJob);
    // Waiting on the no-job value drains everything queued, as the five finished jobs show.
    VTaskPoolWait(pool, static_cast<int32_t>(kVTaskPoolNoJob));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(jobs[i]->done.load(), 2) << i;
    EXPECT_EQ(jobs[5]->done.load(), 0);
    // The ring is reusable once drained.
    EXPECT_EQ(VTaskPoolRun(pool, countTask, jobs[5].get(), 2), 6u);
    // Destroying the pool runs the job still queued, even without workers, so its context must
    // live past this call.
    VTaskPoolDestroy(pool);
    EXPECT_EQ(jobs[5]->done.load(), 2);
}

TEST(VTaskPool, NoHelpWaitersSleepUntilWorkersFinish) {
    VTaskPool* pool = VTaskPoolCreate(2, 4);
    ASSERT_NE(pool, nullptr);
    VTaskPoolSetNoHelp(pool, true);
    Counting a(300);
    const uint32_t id = VTaskPoolRun(pool, countTask, &a, 300);
    VTaskPoolWait(pool, static_cast<int32_t>(id));
    EXPECT_EQ(a.done.load(), 300);
    VTaskPoolDestroy(pool);
    // A negative worker count is refused although 0 is valid, and so is a ring size argument of 0.
    EXPECT_EQ(VTaskPoolCreate(-1, 4), nullptr);
    EXPECT_EQ(VTaskPoolCreate(1, 0), nullptr);
}

}  // namespace
