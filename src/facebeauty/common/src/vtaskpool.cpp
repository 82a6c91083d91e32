// Lock-free fork-join pool: a bounded ring of jobs with per-slot sequence words, one current job
// whose tasks are claimed by compare-and-swap, and process-private futexes for sleeping.
#include "facebeauty/vtaskpool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <new>
#include <thread>
#include <vector>

namespace {

// Ids keep 31 bits so that they stay non-negative as int32_t; a negative id passed to a wait means
// every job.
constexpr uint32_t kIdMask = 0x7fffffffu;

// The kernel sleeps only while the word still equals value, and it may also return early or on a
// signal. The result is ignored because both callers loop and test their condition again.
void futexWait(std::atomic<uint32_t>* word, uint32_t value, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, timeout, nullptr, 0);
}
void futexWakeAll(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

struct Job {
    VTaskFunc fn;
    void* ctx;
    uint32_t n;
};

// A slot is free for position p when enqSeq == p and holds the job of position p when deqSeq == p.
struct Slot {
    Job job;
    std::atomic<uint64_t> enqSeq;
    std::atomic<uint64_t> deqSeq;
};

}  // namespace

// One job is current at a time and the others wait in the ring. pending counts both, so whoever
// raises it from 0 starts a job, and whoever finishes the last task of a job starts the next.
struct VTaskJobQueue {
    Slot* slots = nullptr;
    uint64_t capacity = 0;
    alignas(64) std::atomic<uint64_t> enqPos{0};
    alignas(64) std::atomic<uint64_t> deqPos{0};
    alignas(64) std::atomic<uint32_t> pending{0};
    std::atomic<uint32_t> lastId{0};  // written by the submitting thread only
    std::atomic<VTaskFunc> fn{nullptr};
    std::atomic<void*> ctx{nullptr};
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> remaining{0};
    alignas(64) std::atomic<uint32_t> unclaimed{0};  // the workers' futex word
    alignas(64) std::atomic<uint32_t> notify{0};     // bumped when a job finishes; the waiters' futex word
    // When set, waiters sleep instead of running tasks, so the pool needs at least one worker for
    // its jobs to finish.
    bool noHelp = false;

    bool enqueue(const Job& job) {
        uint64_t p = enqPos.load(std::memory_order_relaxed);
        for (;;) {
            Slot& s = slots[p & (capacity - 1)];
            if (s.enqSeq.load(std::memory_order_acquire) != p) return false;  // full
            if (enqPos.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
                s.job = job;
                // The release store publishes the job written above to the consumer's acquire load
                // of deqSeq.
                s.deqSeq.store(p, std::memory_order_release);
                return true;
            }
        }
    }

    bool dequeue(Job* job) {
        uint64_t p = deqPos.load(std::memory_order_relaxed);
        for (;;) {
            Slot& s = slots[p & (capacity - 1)];
            if (s.deqSeq.load(std::memory_order_acquire) != p) return false;  // empty
            if (deqPos.compare_exchange_weak(p, p + 1, std::memory_order_relaxed)) {
                *job = s.job;
                // Frees the slot for the next lap: with capacity 8, position 5 leaves enqSeq at
                // 13, the next position that maps to slot 5.
                s.enqSeq.store(p + capacity, std::memory_order_release);
                return true;
            }
        }
    }

    void startJob() {
        Job job;
        if (!dequeue(&job)) return;  // every counted job was enqueued first
        // The job's fields are stored before unclaimed, whose release store opens the job for
        // claiming. Runs only when no task of an earlier job is unfinished, since these fields are
        // shared by all running tasks.
        fn.store(job.fn, std::memory_order_relaxed);
        ctx.store(job.ctx, std::memory_order_relaxed);
        count.store(job.n, std::memory_order_relaxed);
        remaining.store(job.n, std::memory_order_release);
        unclaimed.store(job.n, std::memory_order_release);
        futexWakeAll(&unclaimed);
    }

    // Claims and runs one task of the current job; false when none was left to claim.
    bool runOne() {
        uint32_t u = unclaimed.load(std::memory_order_acquire);
        while (u > 0) {
            if (unclaimed.compare_exchange_weak(u, u - 1, std::memory_order_acq_rel, std::memory_order_acquire)) break;
        }
        if (u == 0) return false;
        // Reading the fields after the claim is sound: the job cannot be replaced until this task
        // has lowered remaining. Claims count down while indexes count up, so with n = 4 the claim
        // at u = 4 runs index 0 and the one at u = 1 runs index 3.
        const VTaskFunc f = fn.load(std::memory_order_relaxed);
        void* c = ctx.load(std::memory_order_relaxed);
        const uint32_t n = count.load(std::memory_order_relaxed);
        if (f != nullptr) f(c, n - u, 0);
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Last task of the job: the next queued job becomes current.
            if (pending.fetch_sub(1, std::memory_order_acq_rel) >= 2) startJob();
            // Bumped after pending has dropped, so a waiter that sees the new count also sees the
            // job as finished.
            notify.fetch_add(1, std::memory_order_release);
            futexWakeAll(&notify);
        }
        return true;
    }

    bool done(int32_t id) const {
        const uint32_t p = pending.load(std::memory_order_acquire);
        if (id < 0) return p == 0;
        const uint32_t last = lastId.load(std::memory_order_relaxed);
        // Jobs finish in submission order, so the newest p ids are the unfinished ones. With last
        // = 10 and p = 2, id 9 gives 1 and is still open, id 8 gives 2 and is done; the mask keeps
        // this right when ids wrap.
        return ((last - static_cast<uint32_t>(id)) & kIdMask) >= p;
    }
};

struct VTaskPool {
    int32_t threads = 0;
    VTaskJobQueue* queue = nullptr;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
};

namespace {

void workerLoop(VTaskPool* pool) {
    VTaskJobQueue* q = pool->queue;
    // The timeout lets a worker that went to sleep just as the pool stopped see the flag.
    const timespec nap = {0, 20 * 1000 * 1000};
    while (!pool->stop.load(std::memory_order_acquire)) {
        if (!q->runOne()) futexWait(&q->unclaimed, 0, &nap);
    }
}

}  // namespace

// Takes rings of 2 to 65536 slots; the size is a power of two because positions are masked with
// capacity - 1. With threads == 0 the tasks are run by the threads that wait.
VTaskPool* VTaskPoolCreate(int32_t threads, int32_t ringLog2) {
    if (threads < 0 || ringLog2 < 1 || ringLog2 > 16) return nullptr;
    VTaskPool* pool = new (std::nothrow) VTaskPool;
    if (pool == nullptr) return nullptr;
    pool->threads = threads;
    pool->queue = new (std::nothrow) VTaskJobQueue;
    const uint64_t cap = 1ull << ringLog2;
    Slot* slots = pool->queue != nullptr ? new (std::nothrow) Slot[cap] : nullptr;
    if (slots == nullptr) {
        delete pool->queue;
        delete pool;
        return nullptr;
    }
    for (uint64_t i = 0; i < cap; ++i) {
        slots[i].job = {nullptr, nullptr, 0};
        slots[i].enqSeq.store(i, std::memory_order_relaxed);
        slots[i].deqSeq.store(~i, std::memory_order_relaxed);  // no position a consumer will ask for
    }
    pool->queue->slots = slots;
    pool->queue->capacity = cap;
    try {
        for (int32_t i = 0; i < threads; ++i) pool->workers.emplace_back(workerLoop, pool);
    } catch (...) {
        // Joins the workers that did start and frees the rest, which works because slots and
        // capacity are set before the first thread.
        VTaskPoolDestroy(pool);
        return nullptr;
    }
    return pool;
}

void VTaskPoolDestroy(VTaskPool* pool) {
    if (pool == nullptr) return;
    // Jobs are drained before stop is raised; workers leave their loop on stop even if tasks
    // remain.
    VTaskPoolWait(pool, -1);
    pool->stop.store(true, std::memory_order_release);
    futexWakeAll(&pool->queue->unclaimed);
    for (std::thread& t : pool->workers) t.join();
    delete[] pool->queue->slots;
    delete pool->queue;
    delete pool;
}

void VTaskPoolSetNoHelp(VTaskPool* pool, bool noHelp) {
    if (pool != nullptr) pool->queue->noHelp = noHelp;
}

int32_t VTaskPoolThreadNum(const VTaskPool* pool) { return pool == nullptr ? 1 : pool->threads; }

// Without a pool the tasks run here in index order and 0 is returned. With a pool, kVTaskPoolNoJob
// means that nothing was queued and no task will run, either because n is 0 or because the ring is
// full.
uint32_t VTaskPoolRun(VTaskPool* pool, VTaskFunc fn, void* ctx, uint32_t n) {
    if (pool == nullptr) {
        for (uint32_t i = 0; i < n; ++i) fn(ctx, i, 0);
        return 0;
    }
    if (n == 0) return kVTaskPoolNoJob;
    VTaskJobQueue* q = pool->queue;
    if (!q->enqueue({fn, ctx, n})) return kVTaskPoolNoJob;
    // The job is in the ring before it is counted, so a worker that sees pending >= 2 finds it
    // there.
    if (q->pending.fetch_add(1, std::memory_order_acq_rel) == 0) q->startJob();
    const uint32_t id = (q->lastId.load(std::memory_order_relaxed) + 1) & kIdMask;
    q->lastId.store(id, std::memory_order_relaxed);
    return id;
}

void VTaskPoolWait(VTaskPool* pool, int32_t id) {
    if (pool == nullptr) return;
    VTaskJobQueue* q = pool->queue;
    for (;;) {
        // Read the event count before the test so that a finish in between is not slept through.
        const uint32_t seen = q->notify.load(std::memory_order_acquire);
        if (q->done(id)) return;
        // The helped task may belong to another job than the awaited one; earlier jobs have to
        // finish first anyway.
        if (!q->noHelp && q->runOne()) continue;
        if (q->done(id)) return;
        futexWait(&q->notify, seen, nullptr);
    }
}
