// Process-wide pool for row-parallel loops: futex-sleeping workers, the caller as thread 0, one
// contiguous part of the range per thread, and stealing from the ends of the other parts.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

namespace ubo {

class ThreadPool;

// Per-thread record; each sits in a 128-byte slot of its own after the pool's header slot.
struct ThreadInfo {
    std::atomic<size_t> rangeStart{0};
    std::atomic<size_t> rangeEnd{0};
    std::atomic<size_t> rangeLength{0};
    size_t threadNumber = 0;
    pthread_t thread{};
    ThreadPool* pool = nullptr;
};

class ThreadPool {
public:
    using Task1D = void (*)(size_t thread, void* arg, size_t index);
    using Task1DTile1D = void (*)(size_t thread, void* arg, size_t start, size_t count);

    static constexpr size_t kMaxThreads = 8;
    static constexpr size_t kSlotBytes = 128;

    // threads 0 means one per online processor; at most kMaxThreads, the caller's thread included.
    // Null only when the block cannot be allocated. A worker that cannot be started is left out:
    // the pool then has fewer threads.
    static ThreadPool* create(size_t threads);
    static void destroy(ThreadPool* pool);  // accepts null

    // task(thread, arg, i) for every i in [0, range). With no pool or a single thread, in order
    // on the caller's thread. An exception from a task on a worker is logged there; the first one
    // thrown on the caller's thread is rethrown once every thread has finished the loop.
    static void parallelize1D(ThreadPool* pool, Task1D task, void* arg, size_t range, uint32_t flags);
    // task(thread, arg, start, count) for every tile of `tile` items, the last one shorter.
    static void parallelize1DTile1D(ThreadPool* pool, Task1DTile1D task, void* arg, size_t range, size_t tile,
                                    uint32_t flags);

    size_t threads() const { return threadCount; }

    // Test hook: the n-th worker start from now fails (0 turns it off), process-wide.
    static void failThreadStartAfter(long n);

private:
    ThreadPool() = default;
    ~ThreadPool() = default;

    ThreadInfo& info(size_t t);
    static void* workerMain(void* record);
    void runThreadRange(size_t t, std::exception_ptr* callerError);
    void runItem(size_t t, size_t index, std::exception_ptr* callerError);

    std::atomic<size_t> activeThreads{0};    // workers still to check in or finish the command
    std::atomic<uint32_t> hasActiveThreads{0};  // futex word: 1 while some worker is busy
    std::atomic<uint32_t> command{0};           // futex word: 1 compute, 2 shut down; bit 31 flips
    Task1D task = nullptr;
    void* argument = nullptr;
    uint32_t flags = 0;  // kept, not used
    std::mutex executionMutex;
    size_t threadCount = 1;
};

// The process-wide pool: null until the first reset, destroyed at process exit.
ThreadPool** globalThreadPool();
// A shared hold on the global pool while it lives: frames and parallelFor hold one, the
// rebuild waits until none is left and holds off new ones. A thread may nest holds.
class GlobalPoolUse {
public:
    GlobalPoolUse();
    ~GlobalPoolUse();
    GlobalPoolUse(const GlobalPoolUse&) = delete;
    GlobalPoolUse& operator=(const GlobalPoolUse&) = delete;
};

// Destroys *pool and creates a new one with that many threads, once no GlobalPoolUse is held.
void resetGlobalThreadPool(ThreadPool** pool, size_t threads);

// body(thread, start, count) for every tile of rows, on the global pool (sequential without one).
void parallelFor(size_t range, size_t tile, std::function<void(size_t thread, size_t start, size_t count)> body);

}  // namespace ubo
