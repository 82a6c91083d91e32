/*
 * Runs submitted functions on a fixed set of worker threads and lets callers wait for each one by
 * id. A submit puts a task in a ring under the queue lock; a worker takes the oldest, runs it with
 * no lock held and puts its id in a second ring under the done lock, where the waiter finds and
 * removes it. The count of outstanding tasks links both ends: submits raise it, waits lower it,
 * and its limit keeps the done ring from overflowing. Each successful submit therefore needs one
 * wait for its id. Creation and destruction share one release routine.
 */
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mox/mox_base.h"
#include "mox/mox_image.h"
#include "mox/mox_mem.h"
#include "mox/mox_test_seams.h"
#include "mox_soc_internal.h"

namespace {

constexpr int32_t kQueueSlots = 32;
constexpr int32_t kMaxThreads = 16;
// Room for every queued task plus the one each worker may be running, so no finished id is lost.
constexpr int32_t kDoneSlots = kQueueSlots + kMaxThreads;
constexpr int32_t kCoreListBytes = 128;

struct PoolTask {
    void (*fn)(void*);
    void* arg;
    int32_t id;
};

// One per thread, allocated apart from the pool. The core list is a copy, so the caller's array
// need not outlive the create call.
struct PoolWorker {
    int32_t index;
    int32_t priority;
    moxThreadPool* pool;
    const char* name;
    uint8_t coreList[kCoreListBytes];
    int32_t coreCount;
};

}  // namespace

// The queue lock guards the task ring, stop and nextId; the done lock guards the done ring.
// Neither is taken while the other is held, so there is no lock order to keep.
struct moxThreadPool {
    pthread_mutex_t queueLock;
    pthread_mutex_t doneLock;
    pthread_cond_t taskAvailable;
    pthread_cond_t taskDone;
    PoolTask tasks[kQueueSlots];
    int32_t taskHead;
    int32_t taskCount;
    int32_t done[kDoneSlots];
    // Slots of done in use, and the modulus for every index into it; it may be smaller than the
    // array.
    int32_t doneCapacity;
    int32_t doneHead;
    int32_t doneCount;
    // Submitted and not yet waited for; bounded by doneCapacity. Written under the queue lock
    // by submitters, decremented atomically by waiters.
    int32_t outstanding;
    int32_t stop;
    pthread_t* threads;
    int32_t threadCount;
    PoolWorker* workers[kMaxThreads];
    void* memCtx;
    void* ownMemCtx;
    int32_t onlineCpus;
    int32_t threadLimit;
    int32_t nextId;
};

namespace {

void setThreadName(const char* name) {
    // The kernel keeps 15 characters of a task name.
    char shortName[16] = {};
    std::memcpy(shortName, name, std::min<size_t>(std::strlen(name), sizeof(shortName) - 1));
    prctl(PR_SET_NAME, shortName, 0, 0, 0);
    pthread_setname_np(pthread_self(), shortName);
}

void* workerMain(void* arg) {
    auto* worker = static_cast<PoolWorker*>(arg);
    moxThreadPool* pool = worker->pool;
    setThreadName(worker->name != nullptr ? worker->name : "moxBaseDefault");
    // Linux keeps nice values per thread, so passing the thread id changes this worker alone. Zero
    // leaves the inherited value.
    if (worker->priority != 0) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), worker->priority);
    }
    // The same upper limit as in moxSetThreadAffinity. A count of 0 means that no list was given
    // and the thread keeps the affinity it inherited.
    if (worker->coreCount >= 1 && worker->coreCount <= 64) {
        moxSetThreadAffinity(worker->coreList, static_cast<uint32_t>(worker->coreCount));
    }
    for (;;) {
        pthread_mutex_lock(&pool->queueLock);
        // Checked in a loop because a submit wakes all idle workers for one task, and those that
        // come late find the queue empty again.
        while (pool->taskCount == 0) {
            if (pool->stop != 0) {
                pthread_mutex_unlock(&pool->queueLock);
                return nullptr;
            }
            pthread_cond_wait(&pool->taskAvailable, &pool->queueLock);
        }
        if (pool->stop != 0) {
            // Pending tasks are dropped.
            pthread_mutex_unlock(&pool->queueLock);
            return nullptr;
        }
        PoolTask task = pool->tasks[pool->taskHead];
        pool->taskHead = (pool->taskHead + 1) % kQueueSlots;
        pool->taskCount -= 1;
        pthread_mutex_unlock(&pool->queueLock);

        task.fn(task.arg);

        // Publishing the id under the done lock means that a waiter has either not scanned yet or
        // is already asleep on the condition, so it cannot miss the broadcast.
        pthread_mutex_lock(&pool->doneLock);
        if (pool->doneCount < pool->doneCapacity) {
            pool->done[(pool->doneHead + pool->doneCount) % pool->doneCapacity] = task.id;
            pool->doneCount += 1;
        } else {
            std::printf("Task lost\n");
        }
        pthread_mutex_unlock(&pool->doneLock);
        // Every waiter looks for its own id.
        pthread_cond_broadcast(&pool->taskDone);
    }
}

// Tells the started workers to stop, joins them and frees everything the pool holds.
void releasePool(moxThreadPool* pool, int32_t started, bool syncReady) {
    // Read first, because the pool itself is memory of this context. For the same reason the
    // pool's own context is destroyed last, after its pointer has been saved from the pool.
    void* ctx = pool->memCtx;
    if (syncReady) {
        // Setting stop under the lock keeps a worker from testing it, finding 0 and then sleeping
        // through the broadcast.
        pthread_mutex_lock(&pool->queueLock);
        pool->stop = 1;
        pthread_mutex_unlock(&pool->queueLock);
        pthread_cond_broadcast(&pool->taskAvailable);
        // Workers use the pool and their own PoolWorker until they return, so all are joined
        // before anything is freed. A task that is already running is completed first.
        for (int32_t i = 0; i < started; ++i) {
            pthread_join(pool->threads[i], nullptr);
        }
        pthread_cond_destroy(&pool->taskDone);
        pthread_cond_destroy(&pool->taskAvailable);
        pthread_mutex_destroy(&pool->doneLock);
        pthread_mutex_destroy(&pool->queueLock);
    }
    for (PoolWorker* worker : pool->workers) {
        moxMemCtxFree(ctx, worker);
    }
    moxMemCtxFree(ctx, pool->threads);
    void* own = pool->ownMemCtx;
    moxMemCtxFree(ctx, pool);
    if (own != nullptr) {
        moxMemCtxDestroy(own);
    }
}

int32_t onlineCpuCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

}  // namespace

moxThreadPool* moxThreadPoolCreate(void* memCtx, int32_t nThreads, int32_t priority, const char* name,
                                   const uint8_t* coreList, int32_t coreCount) {
    void* own = nullptr;
    if (memCtx == nullptr) {
        own = moxMemCtxCreate();
        if (own == nullptr) {
            return nullptr;
        }
    }
    void* ctx = memCtx != nullptr ? memCtx : own;
    auto* pool = static_cast<moxThreadPool*>(moxMemCtxAlloc(ctx, sizeof(moxThreadPool)));
    if (pool == nullptr) {
        moxMemCtxDestroy(own);
        return nullptr;
    }
    std::memset(pool, 0, sizeof(*pool));
    pool->memCtx = ctx;
    pool->ownMemCtx = own;
    pool->nextId = 0;
    pool->onlineCpus = onlineCpuCount();
    pool->threadLimit = std::min(moxSocConfiguredCpus(), kMaxThreads);

    // Zero asks for one thread per online CPU; other requests are capped by the configured count.
    // With 8 CPUs configured, a request for 12 gives 8 threads. The next line applies the limit of
    // the workers array to both cases.
    int32_t count = nThreads == 0 ? pool->onlineCpus : std::min(pool->threadLimit, nThreads);
    count = std::min(count, kMaxThreads);

    int made = 0;
    // The increment yields a non-zero value, so the chain goes on and made counts the objects that
    // were set up. If the last init fails, made is 3 and the three before it are destroyed below;
    // releasePool is then told to skip them.
    bool ok = pthread_mutex_init(&pool->queueLock, nullptr) == 0 && ++made &&
              pthread_mutex_init(&pool->doneLock, nullptr) == 0 && ++made &&
              pthread_cond_init(&pool->taskAvailable, nullptr) == 0 && ++made &&
              pthread_cond_init(&pool->taskDone, nullptr) == 0 && ++made;
    if (!ok) {
        if (made > 2) pthread_cond_destroy(&pool->taskAvailable);
        if (made > 1) pthread_mutex_destroy(&pool->doneLock);
        if (made > 0) pthread_mutex_destroy(&pool->queueLock);
        releasePool(pool, 0, false);
        return nullptr;
    }
    pool->threadCount = count;
    // One slot per queued task and one per worker: 4 threads give 36.
    pool->doneCapacity = kQueueSlots + std::max(count, 0);
    pool->threads = static_cast<pthread_t*>(moxMemCtxAlloc(ctx, count * static_cast<int32_t>(sizeof(pthread_t))));
    if (pool->threads == nullptr) {
        releasePool(pool, 0, true);
        return nullptr;
    }
    for (int32_t i = 0; i < count; ++i) {
        auto* worker = static_cast<PoolWorker*>(moxMemCtxAlloc(ctx, sizeof(PoolWorker)));
        if (worker == nullptr) {
            // Threads 0 to i - 1 are running at this point, so i is the number to join.
            releasePool(pool, i, true);
            return nullptr;
        }
        std::memset(worker, 0, sizeof(*worker));
        worker->index = i;
        worker->priority = priority;
        worker->pool = pool;
        // Only the pointer is kept, and the new thread reads it when it starts, so the string has
        // to stay valid until then.
        worker->name = name;
        if (coreList != nullptr && coreCount >= 1 && coreCount <= kCoreListBytes - 1) {
            std::memcpy(worker->coreList, coreList, static_cast<size_t>(coreCount));
            worker->coreCount = coreCount;
        }
        // Stored before the thread is created, so that a failed create still has its worker freed
        // by releasePool.
        pool->workers[i] = worker;
        if (pthread_create(&pool->threads[i], nullptr, workerMain, worker) != 0) {
            releasePool(pool, i, true);
            return nullptr;
        }
    }
    return pool;
}

moxThreadPool* moxThreadPoolCreateEx(void* memCtx, int32_t nThreads, int32_t bindBigCores, int32_t priority,
                                     const char* name) {
    if (nThreads < 1) {
        return nullptr;
    }
    int32_t first = 0;
    int32_t last = 0;
    const int32_t known = moxGetBigCoreRange(&first, &last);
    first = std::clamp(first, 0, kCoreListBytes - 1);
    last = std::clamp(last, 0, kCoreListBytes - 1);
    const int32_t length = last + 1;
    if (bindBigCores != 1) {
        // With a null list the length is ignored and the workers are not bound.
        return moxThreadPoolCreate(memCtx, nThreads, priority, name, nullptr, length);
    }
    uint8_t list[kCoreListBytes] = {};
    // For an unlisted eight-CPU chip the list stays all zero, and the empty set it produces leaves
    // the workers unbound. For a range of 4 to 7, bytes 4 to 7 are set and the length is 8.
    if (known == 1 && last >= first) {
        std::memset(list + first, 1, static_cast<size_t>(last - first + 1));
    }
    return moxThreadPoolCreate(memCtx, nThreads, priority, name, list, length);
}

moxThreadPool* moxThreadPoolCreateDefault(void* memCtx, int32_t nThreads) {
    return moxThreadPoolCreateEx(memCtx, nThreads, 1, 0, nullptr);
}

int32_t moxThreadPoolSubmit(moxThreadPool* pool, void (*fn)(void*), void* arg) {
    if (pool == nullptr || fn == nullptr) {
        return MOX_POOL_ERR_NULL;
    }
    pthread_mutex_lock(&pool->queueLock);
    // Two separate limits: the queue may have room while finished tasks that nobody has waited for
    // use up the done ring. The call does not block; the caller gets MOX_POOL_ERR_FULL.
    if (pool->taskCount == kQueueSlots ||
        __atomic_load_n(&pool->outstanding, __ATOMIC_ACQUIRE) >= pool->doneCapacity) {
        pthread_mutex_unlock(&pool->queueLock);
        return MOX_POOL_ERR_FULL;
    }
    int32_t id = pool->nextId;
    // Wraps before the increment can overflow, so INT32_MAX is never handed out as an id.
    if (id == INT32_MAX) {
        id = 0;
    }
    pool->nextId = id + 1;
    // The first free slot lies taskCount places after the head: head 30 with 3 tasks gives 33 % 32
    // = 1.
    pool->tasks[(pool->taskHead + pool->taskCount) % kQueueSlots] = PoolTask{fn, arg, id};
    pool->taskCount += 1;
    // Raised before the lock is released. No worker can take the task earlier, so its waiter
    // cannot lower the count first.
    __atomic_add_fetch(&pool->outstanding, 1, __ATOMIC_ACQ_REL);
    pthread_mutex_unlock(&pool->queueLock);
    pthread_cond_broadcast(&pool->taskAvailable);
    return id;
}

// Blocks until the id appears in the done ring and removes it, so an id can be waited for once.
// Ids of other tasks are left for their own waiters.
int32_t moxThreadPoolWait(moxThreadPool* pool, int32_t id) {
    if (pool == nullptr) {
        return MOX_POOL_ERR_NULL;
    }
    pthread_mutex_lock(&pool->doneLock);
    for (;;) {
        for (int32_t k = 0; k < pool->doneCount; ++k) {
            const int32_t slot = (pool->doneHead + k) % pool->doneCapacity;
            if (pool->done[slot] != id) {
                continue;
            }
            // Close the gap so the ring keeps its order.
            for (int32_t j = k; j > 0; --j) {
                const int32_t to = (pool->doneHead + j) % pool->doneCapacity;
                const int32_t from = (pool->doneHead + j - 1) % pool->doneCapacity;
                pool->done[to] = pool->done[from];
            }
            pool->doneHead = (pool->doneHead + 1) % pool->doneCapacity;
            pool->doneCount -= 1;
            pthread_mutex_unlock(&pool->doneLock);
            // Lowered only after the slot is free, so the count is never below the number of ids
            // in the ring.
            __atomic_sub_fetch(&pool->outstanding, 1, __ATOMIC_ACQ_REL);
            return 0;
        }
        // The lock is released while asleep and other waiters may shift the ring, so the scan
        // starts again from the head.
        pthread_cond_wait(&pool->taskDone, &pool->doneLock);
    }
}

int32_t moxThreadPoolDestroy(moxThreadPool* pool) {
    if (pool == nullptr) {
        return MOX_POOL_ERR_NULL;
    }
    pthread_mutex_lock(&pool->queueLock);
    if (pool->stop != 0) {
        pthread_mutex_unlock(&pool->queueLock);
        return MOX_POOL_ERR_STOPPING;
    }
    pool->stop = 1;
    pthread_mutex_unlock(&pool->queueLock);
    releasePool(pool, pool->threadCount, true);
    return 0;
}

// Allows the wrap to be reached directly: after INT32_MAX - 1 is set, the next submit returns that
// id and the one after it returns 0.
void moxThreadPoolSetNextId(moxThreadPool* pool, int32_t nextId) {
    pthread_mutex_lock(&pool->queueLock);
    pool->nextId = nextId;
    pthread_mutex_unlock(&pool->queueLock);
}
