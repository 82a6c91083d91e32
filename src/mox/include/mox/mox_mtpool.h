// Worker pool of the band-splitting operations: packaged tasks with int results collected through
// futures; workers spin before they block and pin themselves once to the pool's core list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class MultiThreadPool {
public:
    // Throws the count as an int when nThreads is outside 1..32, std::system_error when a thread
    // cannot be started. busyPoll 1 makes idle workers poll instead of block.
    MultiThreadPool(uint32_t nThreads, const uint8_t* coreList, uint32_t coreLen, const char* name,
                    int32_t busyPoll, int32_t priority, int32_t spinMicros);
    // Runs every queued task, then joins the workers.
    ~MultiThreadPool();
    MultiThreadPool(const MultiThreadPool&) = delete;
    MultiThreadPool& operator=(const MultiThreadPool&) = delete;

    uint64_t threadCount() const { return static_cast<uint64_t>(workers_.size()); }

    // Queues fn; its result arrives through the future.
    template <class F>
    std::future<int> enqueue(F&& fn) {
        auto task = std::make_shared<std::packaged_task<int()>>(std::forward<F>(fn));
        std::future<int> result = task->get_future();
        lockSpin();
        tasks_.emplace_back([task]() { (*task)(); });
        pending_.fetch_add(1, std::memory_order_release);
        unlockSpin();
        if (busyPoll_ != 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            condition_.notify_one();
        }
        return result;
    }

    const char* name() const { return name_; }
    int32_t coreCount() const { return coreCount_; }
    const uint8_t* coreList() const { return coreList_; }

    // Futures of the band tasks in flight, filled and drained by the caller that enqueues them.
    std::vector<std::future<int>> futures;

private:
    struct WorkerArgs {
        int32_t priority;
        int32_t spinMicros;
        const char* name;
        int32_t threadCount;
        uint8_t* bindPending;
        int32_t index;
    };

    void start(uint32_t nThreads, const uint8_t* coreList, uint32_t coreLen, const char* name,
               int32_t busyPoll, int32_t priority, int32_t spinMicros);
    void stopAndJoin();
    void worker(WorkerArgs args);
    void bindOnce(const WorkerArgs& args);
    void lockSpin();
    void unlockSpin();

    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> tasks_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::map<int32_t, int32_t> indexByThreadId_;
    std::map<int32_t, int32_t> threadIdByIndex_;
    std::atomic<int32_t> stop_{0};
    std::atomic<int32_t> pending_{0};  // size of tasks_, read by waiting workers without the lock
    int32_t busyPoll_ = 0;
    std::atomic<uint8_t> spinLock_{0};
    int32_t threadCount_ = 0;
    int32_t coreCount_ = 0;
    uint8_t bindPending_[32] = {};
    char name_[256] = {};
    uint8_t coreList_[128] = {};
};
