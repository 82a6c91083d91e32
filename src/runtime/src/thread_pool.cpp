/*
 * Splits a one-dimensional loop among the calling thread and a fixed set of pthreads, and keeps a
 * process-wide pool from being replaced while in use. A loop writes its task, counters and
 * per-thread ranges first and then changes the command word, which releases the workers. They run
 * their own range, take leftovers from the others and check out through activeThreads; the last
 * one clears hasActiveThreads, on which the caller waits. Loops on one pool run one at a time.
 * GlobalPoolUse holds the global pool for parallelFor, and resetGlobalThreadPool swaps it once no
 * hold is left.
 */
#include "runtime/thread_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kel/kel_debugger.h"

namespace ubo {

namespace {

constexpr int kSpinReads = 1000000;
constexpr uint32_t kCommandCompute = 1;
constexpr uint32_t kCommandShutdown = 2;
// Toggled for each posted loop so that two loops in a row differ as words: from 0 the command goes
// to 0x80000001, then 1, then 0x80000001. Without it a worker would compare equal values and sleep
// through the second loop.
constexpr uint32_t kCommandFlip = 0x80000000u;
constexpr size_t kBlockAlign = 64;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit atomics");

std::atomic<long> gFailThreadStartAfter{0};

bool injectStartFailure() {
    long n = gFailThreadStartAfter.load(std::memory_order_relaxed);
    // With 2 stored, the first call lowers it to 1 and returns false, the second lowers it to 0
    // and returns true, and later calls return false. A failed exchange reloads n.
    while (n > 0) {
        if (gFailThreadStartAfter.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}

uint32_t* futexAddress(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

void futexWakeAll(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, futexAddress(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Spins, then sleeps, until the word no longer holds old; returns the new value.
uint32_t waitWhileEquals(std::atomic<uint32_t>& word, uint32_t old) {
    for (int i = 0; i < kSpinReads; ++i) {
        uint32_t v = word.load(std::memory_order_acquire);
        if (v != old) return v;
    }
    for (;;) {
        uint32_t v = word.load(std::memory_order_acquire);
        if (v != old) return v;
        // The kernel sleeps only if the word still holds old, so a store made after the load is
        // not missed. A wake, a signal or a changed word all lead back to the load.
        syscall(SYS_futex, futexAddress(word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
    }
}

void storeAndWake(std::atomic<uint32_t>& word, uint32_t value) {
    word.store(value, std::memory_order_seq_cst);
    futexWakeAll(word);
}

struct TileLoop {
    ThreadPool::Task1DTile1D task;
    void* arg;
    size_t range;
    size_t tile;
};

void tileTrampoline(size_t thread, void* p, size_t k) {
    const auto* loop = static_cast<const TileLoop*>(p);
    // With range 10 and tile 4, k = 2 starts at 8 and gets min(4, 2) = 2 items.
    size_t start = k * loop->tile;
    loop->task(thread, loop->arg, start, std::min(loop->tile, loop->range - start));
}

using Body = std::function<void(size_t, size_t, size_t)>;

void bodyTrampoline(size_t thread, void* p, size_t start, size_t count) {
    (*static_cast<Body*>(p))(thread, start, count);
}

// The global pool, destroyed at process exit.
struct GlobalPool {
    ThreadPool* pool = nullptr;
    ~GlobalPool() {
        ThreadPool::destroy(pool);
        pool = nullptr;
    }
};
GlobalPool gGlobalPool;

}  // namespace

static_assert(sizeof(ThreadPool) <= ThreadPool::kSlotBytes, "pool header must fit its slot");
static_assert(sizeof(ThreadInfo) <= ThreadPool::kSlotBytes, "thread record must fit its slot");
static_assert(alignof(ThreadPool) <= kBlockAlign && alignof(ThreadInfo) <= kBlockAlign, "block alignment");

ThreadInfo& ThreadPool::info(size_t t) {
    // Slot 0 holds the pool itself, so the record of thread t is in slot t + 1.
    return *reinterpret_cast<ThreadInfo*>(reinterpret_cast<char*>(this) + kSlotBytes * (t + 1));
}

void ThreadPool::failThreadStartAfter(long n) { gFailThreadStartAfter.store(n < 0 ? 0 : n); }

// Zero threads asks for one per online processor. Thread 0 is the caller, so a pool of n starts n
// - 1 pthreads; null is returned when the block cannot be allocated.
ThreadPool* ThreadPool::create(size_t threads) {
    if (threads == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        threads = online > 0 ? static_cast<size_t>(online) : 1;
    }
    threads = std::min(threads, kMaxThreads);

    const size_t bytes = kSlotBytes * (threads + 1);
    void* block = std::aligned_alloc(kBlockAlign, bytes);
    if (!block) return nullptr;
    std::memset(block, 0, bytes);
    ThreadPool* pool = new (block) ThreadPool();
    pool->threadCount = threads;
    for (size_t t = 0; t < threads; ++t) {
        ThreadInfo* rec = new (&pool->info(t)) ThreadInfo();
        rec->threadNumber = t;
        rec->pool = pool;
    }
    if (threads < 2) return pool;

    // Set before the first start, since a worker checks in as soon as it runs and must already be
    // counted.
    pool->hasActiveThreads.store(1);
    pool->activeThreads.store(threads - 1);
    size_t started = 1;
    for (; started < threads; ++started) {
        ThreadInfo& rec = pool->info(started);
        int err = injectStartFailure() ? EAGAIN : pthread_create(&rec.thread, nullptr, &ThreadPool::workerMain, &rec);
        if (err != 0) {
            BLOGW("cannot start worker %zu of %zu, err %d; the pool keeps %zu threads", started, threads, err, started);
            break;
        }
    }
    if (started < threads) {
        // Only the workers that run check in; the rest are no longer waited for.
        const size_t missing = threads - started;
        pool->threadCount = started;
        // For 8 threads of which 3 run, the caller included, the count starts at 7 and missing is
        // 5. If it holds 5 here, both workers have checked in already and neither will clear
        // hasActiveThreads, so this thread does.
        if (pool->activeThreads.fetch_sub(missing) == missing) storeAndWake(pool->hasActiveThreads, 0);
    }
    // A check-in arriving after create() returned would be taken for the end of a worker's share
    // in the first loop.
    waitWhileEquals(pool->hasActiveThreads, 1);
    return pool;
}

// No loop may be running on the pool, as executionMutex is not taken here.
void ThreadPool::destroy(ThreadPool* pool) {
    if (!pool) return;
    const size_t threads = pool->threadCount;
    if (threads >= 2) {
        pool->activeThreads.store(threads - 1);
        pool->hasActiveThreads.store(1);
        storeAndWake(pool->command, kCommandShutdown);
        // Workers leave on shutdown without checking out, so the joins are what protects their
        // records from being freed too early.
        for (size_t t = 1; t < threads; ++t) pthread_join(pool->info(t).thread, nullptr);
    }
    for (size_t t = 0; t < threads; ++t) pool->info(t).~ThreadInfo();
    pool->~ThreadPool();
    std::free(pool);
}

void* ThreadPool::workerMain(void* record) {
    auto* rec = static_cast<ThreadInfo*>(record);
    ThreadPool* pool = rec->pool;
    auto checkOut = [pool] {
        if (pool->activeThreads.fetch_sub(1, std::memory_order_acq_rel) == 1) storeAndWake(pool->hasActiveThreads, 0);
    };
    checkOut();
    // Starts at 0 instead of the word's current value, so a loop posted between the check-in and
    // the first read still counts as new.
    uint32_t last = 0;
    for (;;) {
        uint32_t cmd = waitWhileEquals(pool->command, last);
        last = cmd;
        switch (cmd & ~kCommandFlip) {
            case kCommandCompute:
                pool->runThreadRange(rec->threadNumber, nullptr);
                checkOut();
                break;
            case kCommandShutdown:
                return nullptr;
            default:
                break;
        }
    }
}

void ThreadPool::runItem(size_t t, size_t index, std::exception_ptr* callerError) {
    if (callerError) {
        // The caller's thread keeps going and rethrows after the loop, when no worker runs any more.
        try {
            task(t, argument, index);
        } catch (...) {
            if (!*callerError) *callerError = std::current_exception();
        }
        return;
    }
    // An exception must not leave a worker thread: that would end the process.
    try {
        // The caller is not told of a worker's exception: it ends in the log and the remaining
        // items still run.
        task(t, argument, index);
    } catch (const std::exception& e) {
        BLOGE("Errorcode = 0x%x catchinfo = %s", 0x8, e.what());
    } catch (...) {
        BLOGE("Errorcode = 0x%x", 0x8);
    }
}

void ThreadPool::runThreadRange(size_t t, std::exception_ptr* callerError) {
    const size_t n = threadCount;
    ThreadInfo& mine = info(t);
    // Own part from the front; the length counter decides who takes an item.
    size_t next = mine.rangeStart.load(std::memory_order_relaxed);
    for (size_t len = mine.rangeLength.load(std::memory_order_relaxed); len != 0;) {
        // Owner and helpers take a unit off rangeLength before they touch an item. The owner
        // counts up from rangeStart and the helpers down from rangeEnd, so they cannot meet on one
        // item.
        if (mine.rangeLength.compare_exchange_weak(len, len - 1, std::memory_order_relaxed)) {
            runItem(t, next++, callerError);
            --len;
        }
    }
    // Then single items from the back of the others' parts: t-1, ..., 0, n-1, ..., t+1.
    for (size_t k = 1; k < n; ++k) {
        // With n = 4 and t = 1 this visits 0, 3, 2.
        ThreadInfo& other = info((t + n - k) % n);
        for (size_t len = other.rangeLength.load(std::memory_order_relaxed); len != 0;) {
            if (other.rangeLength.compare_exchange_weak(len, len - 1, std::memory_order_relaxed)) {
                size_t item = other.rangeEnd.fetch_sub(1, std::memory_order_relaxed) - 1;
                runItem(t, item, callerError);
                --len;
            }
        }
    }
    // The tasks' effects reach the caller through the acq_rel check-out and the seq_cst store of
    // hasActiveThreads that the caller acquires.
}

void ThreadPool::parallelize1D(ThreadPool* pool, Task1D task, void* arg, size_t range, uint32_t flags) {
    if (!pool || pool->threadCount < 2) {
        for (size_t i = 0; i < range; ++i) task(0, arg, i);
        return;
    }
    std::exception_ptr callerError;
    {
        // Held until the workers are done, so a task must not start another loop on the same pool.
        std::lock_guard<std::mutex> lock(pool->executionMutex);
        const size_t n = pool->threadCount;
        pool->task = task;
        pool->argument = arg;
        pool->flags = flags;
        pool->activeThreads.store(n - 1, std::memory_order_relaxed);
        pool->hasActiveThreads.store(1, std::memory_order_relaxed);
        for (size_t t = 0; t < n; ++t) {
            ThreadInfo& rec = pool->info(t);
            // Range 10 on 4 threads gives the starts 0, 2, 5, 7 and the lengths 2, 3, 2, 3. A
            // range below n leaves some parts empty, and those threads only help the others.
            size_t start = t * range / n;
            size_t end = (t + 1) * range / n;
            rec.rangeStart.store(start, std::memory_order_relaxed);
            rec.rangeEnd.store(end, std::memory_order_relaxed);
            rec.rangeLength.store(end - start, std::memory_order_relaxed);
        }
        // The seq_cst store publishes everything above to the workers that acquire the command.
        uint32_t previous = pool->command.load(std::memory_order_relaxed);
        storeAndWake(pool->command, ((previous ^ kCommandFlip) & kCommandFlip) | kCommandCompute);

        pool->runThreadRange(0, &callerError);
        // Reached also when the caller's own items threw, because arg may point into a stack frame
        // that must outlast the workers.
        waitWhileEquals(pool->hasActiveThreads, 1);
    }
    if (callerError) std::rethrow_exception(callerError);
}

void ThreadPool::parallelize1DTile1D(ThreadPool* pool, Task1DTile1D task, void* arg, size_t range, size_t tile,
                                     uint32_t flags) {
    // Checked first: tile divides range below, and a step of 0 would never end the inline loop.
    if (tile == 0) {
        BLOGE("tile of 0 items, range %zu not run", range);
        return;
    }
    if (!pool || pool->threadCount < 2) {
        for (size_t start = 0; start < range; start += tile) task(0, arg, start, std::min(tile, range - start));
        return;
    }
    TileLoop loop{task, arg, range, tile};
    size_t tiles = range / tile + (range % tile != 0 ? 1 : 0);
    parallelize1D(pool, &tileTrampoline, &loop, tiles, flags);
}

ThreadPool** globalThreadPool() { return &gGlobalPool.pool; }

namespace {

// Readers never wait for a writer that is only waiting, so a thread may take a shared hold
// while it already has one; a writer waits until no hold is left.
struct PoolUseLock {
    std::mutex mutex;
    std::condition_variable changed;
    size_t readers = 0;
    bool writer = false;
};

PoolUseLock& poolUseLock() {
    static PoolUseLock lock;
    return lock;
}

}  // namespace

GlobalPoolUse::GlobalPoolUse() {
    PoolUseLock& lock = poolUseLock();
    std::unique_lock<std::mutex> guard(lock.mutex);
    lock.changed.wait(guard, [&] { return !lock.writer; });
    ++lock.readers;
}

GlobalPoolUse::~GlobalPoolUse() {
    PoolUseLock& lock = poolUseLock();
    std::lock_guard<std::mutex> guard(lock.mutex);
    // Readers wait on the writer flag alone, so only a writer needs to hear that the count reached
    // 0.
    if (--lock.readers == 0) lock.changed.notify_all();
}

// The calling thread must hold no GlobalPoolUse, or it would wait for itself. The writer flag
// keeps readers out while the mutex is free during destroy and create. If create returns null,
// later loops run inline on their callers.
void resetGlobalThreadPool(ThreadPool** pool, size_t threads) {
    PoolUseLock& lock = poolUseLock();
    {
        std::unique_lock<std::mutex> guard(lock.mutex);
        lock.changed.wait(guard, [&] { return !lock.writer && lock.readers == 0; });
        lock.writer = true;
    }
    ThreadPool::destroy(*pool);
    *pool = ThreadPool::create(threads);
    std::lock_guard<std::mutex> guard(lock.mutex);
    lock.writer = false;
    lock.changed.notify_all();
}

void parallelFor(size_t range, size_t tile, std::function<void(size_t thread, size_t start, size_t count)> body) {
    GlobalPoolUse use;
    ThreadPool::parallelize1DTile1D(*globalThreadPool(), &bodyTrampoline, &body, range, tile, 0);
}

}  // namespace ubo
