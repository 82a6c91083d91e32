/*
 * Runs queued tasks on a fixed set of 1 to 32 threads. A worker waits until pending_ is non-zero
 * or stop_ is set, takes the spin lock, pops one task and runs it with the lock released. The spin
 * lock guards the queue and the two thread id maps, while the mutex serves only the condition
 * variable. With busyPoll_ equal to 1 workers poll with short sleeps; otherwise they spin for a
 * while and then block. Shutdown drains the queue, because a worker leaves only when it finds it
 * empty.
 */
#include "mox/mox_mtpool.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "mox/mox_base.h"

namespace {

using Clock = std::chrono::steady_clock;

int32_t currentThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

int64_t microsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

void sleepMicros(int64_t us) {
    // The seconds field is fixed at 0, so us must stay below 1000000. A signal may end the sleep
    // early, which is harmless to callers that recheck their condition in a loop.
    struct timespec ts{0, static_cast<long>(us * 1000)};
    nanosleep(&ts, nullptr);
}

}  // namespace

MultiThreadPool::MultiThreadPool(uint32_t nThreads, const uint8_t* coreList, uint32_t coreLen, const char* name,
                                 int32_t busyPoll, int32_t priority, int32_t spinMicros) {
    try {
        start(nThreads, coreList, coreLen, name, busyPoll, priority, spinMicros);
    } catch (...) {
        // Workers already running must end before their thread objects go.
        stopAndJoin();
        throw;
    }
}

MultiThreadPool::~MultiThreadPool() { stopAndJoin(); }

void MultiThreadPool::start(uint32_t nThreads, const uint8_t* coreList, uint32_t coreLen, const char* name,
                            int32_t busyPoll, int32_t priority, int32_t spinMicros) {
    if (nThreads < 1 || nThreads > 32) {
        // Thrown before any thread exists, as a plain int holding the refused count.
        throw static_cast<int>(nThreads);
    }
    std::memset(name_, 0, sizeof(name_));
    if (name != nullptr) {
        // Copies at most one byte less than the array holds, so the zero fill above leaves a
        // terminator.
        std::memcpy(name_, name, std::min<size_t>(std::strlen(name), sizeof(name_) - 1));
    }
    coreCount_ = 0;
    if (coreList != nullptr) {
        coreCount_ = static_cast<int32_t>(std::min<uint32_t>(coreLen, sizeof(coreList_)));
        std::memcpy(coreList_, coreList, static_cast<size_t>(coreCount_));
    }
    busyPoll_ = busyPoll;
    threadCount_ = static_cast<int32_t>(nThreads);
    for (uint8_t& pending : bindPending_) {
        __atomic_store_n(&pending, 1, __ATOMIC_RELAXED);
    }
    workers_.reserve(nThreads);
    for (uint32_t i = 0; i < nThreads; ++i) {
        // The members that workers read are set above, before the first thread starts. The worker
        // only tests args.name for null and takes the text from name_, so the caller's string need
        // not outlive the constructor.
        WorkerArgs args{priority, std::max(spinMicros, 0), name, threadCount_, bindPending_, static_cast<int32_t>(i)};
        workers_.emplace_back(&MultiThreadPool::worker, this, args);
    }
}

void MultiThreadPool::stopAndJoin() {
    {
        // Setting the flag under the mutex closes the gap between a worker's check of its wait
        // condition and its going to sleep; without it the notification could fall in between and
        // the join would hang.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.exchange(1);
    }
    if (busyPoll_ != 1) {
        condition_.notify_all();
    }
    for (std::thread& t : workers_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void MultiThreadPool::lockSpin() {
    while (spinLock_.exchange(1, std::memory_order_acquire) != 0) {
    }
}

void MultiThreadPool::unlockSpin() { spinLock_.store(0, std::memory_order_release); }

// Applies the core list once per worker. Until every worker has registered in both maps it does
// nothing, and the worker tries again on its next round. Once all flags are clear, the scan
// returns before touching the lock.
void MultiThreadPool::bindOnce(const WorkerArgs& args) {
    bool anyPending = false;
    for (int32_t i = 0; i < args.threadCount; ++i) {
        if (__atomic_load_n(&args.bindPending[i], __ATOMIC_RELAXED) == 1) {
            anyPending = true;
            break;
        }
    }
    if (!anyPending) {
        return;
    }
    lockSpin();
    if (static_cast<int32_t>(indexByThreadId_.size()) == args.threadCount &&
        static_cast<int32_t>(threadIdByIndex_.size()) == args.threadCount) {
        auto found = indexByThreadId_.find(currentThreadId());
        if (found != indexByThreadId_.end()) {
            const int32_t index = found->second;
            if (__atomic_load_n(&args.bindPending[index], __ATOMIC_RELAXED) == 1) {
                moxSetThreadAffinity(coreList_, static_cast<uint32_t>(coreCount_));
                __atomic_store_n(&args.bindPending[index], 0, __ATOMIC_RELAXED);
                if (args.threadCount == 12) {
                    std::printf("s32ThdId %d bind cores\n", index);
                }
            }
        }
    }
    unlockSpin();
}

void MultiThreadPool::worker(WorkerArgs args) {
    const int32_t tid = currentThreadId();
    lockSpin();
    indexByThreadId_[tid] = args.index;
    threadIdByIndex_[args.index] = tid;
    unlockSpin();

    // The kernel keeps 15 characters of a task name.
    char shortName[16] = {};
    const char* taskName = args.name != nullptr ? name_ : "zamuCvDefault";
    std::memcpy(shortName, taskName, std::min<size_t>(std::strlen(taskName), sizeof(shortName) - 1));
    prctl(PR_SET_NAME, shortName, 0, 0, 0);
    if (args.priority != 0) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), args.priority);
    }

    for (;;) {
        bindOnce(args);
        const Clock::time_point waitStart = Clock::now();
        if (busyPoll_ != 1) {
            // With spinMicros at 0 this loop ends at once and the worker goes straight to the
            // condition variable.
            while (pending_.load(std::memory_order_acquire) == 0 && stop_.load() == 0 &&
                   microsSince(waitStart) < args.spinMicros) {
            }
            if (pending_.load(std::memory_order_acquire) == 0 && stop_.load() == 0) {
                std::unique_lock<std::mutex> lock(mutex_);
                condition_.wait(lock, [this]() { return pending_.load() != 0 || stop_.load() != 0; });
            }
            lockSpin();
        } else {
            while (pending_.load(std::memory_order_acquire) == 0 && stop_.load() == 0) {
                if (microsSince(waitStart) >= args.spinMicros) {
                    sleepMicros(100);
                }
            }
            const Clock::time_point lockStart = Clock::now();
            while (spinLock_.exchange(1, std::memory_order_acquire) != 0) {
                if (microsSince(lockStart) >= args.spinMicros) {
                    sleepMicros(100);
                }
            }
        }
        // Several workers can wake for one task; those that come late find the queue empty and
        // wait again, or end if stop_ is set.
        if (tasks_.empty()) {
            unlockSpin();
            if (stop_.load() != 0) {
                return;
            }
            continue;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        pending_.fetch_sub(1, std::memory_order_release);
        unlockSpin();
        // Runs unlocked, so other workers can take tasks meanwhile. A task must not throw: an
        // exception leaving a thread function ends the process.
        task();
    }
}
