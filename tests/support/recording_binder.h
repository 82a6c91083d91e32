// A binder for the frame graphs whose tasks record when, on which worker and in which order they
// ran; a task can be held at its start, made to sleep, or made to return a code and write its face.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "algo/bilta_graph.h"

namespace zbtest {

class RecordingBinder : public StepBinder {
public:
    // One task as it was bound and, once it ran, when and where.
    struct Task {
        std::string name;
        BiltaStep step = BiltaStep::skinSoften;
        int32_t position = -1;     // -1 for a frame step
        FaceItem* face = nullptr;  // nullptr for a frame step
        int runs = 0;
        int64_t startNs = 0, endNs = 0;   // steady clock
        uint64_t startSeq = 0, endSeq = 0;  // one counter for every start and end: a total order
        std::string worker;                 // the worker thread's name
    };

    StepTask frameTask(BiltaStep step, const std::string& name) override;
    StepTask faceTask(BiltaStep step, FaceItem& face, int32_t position, const std::string& name) override;

    // Tasks bound from now on sleep a duration drawn from 0 to maxUs microseconds.
    void randomDelays(uint32_t seed, int maxUs);
    // The task of that name waits at its start until release().
    void hold(const std::string& name);
    void release();
    // The task of that name applies write to its face and returns code.
    void setOutcome(const std::string& name, int code, std::function<void(FaceItem&)> write = {});

    // Waits until the named task started, or until count tasks ended; false on timeout.
    bool waitStarted(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool waitEnded(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Every bound task, in bind order (a copy, safe while the flow runs).
    std::vector<Task> tasks() const;
    static const Task* find(const std::vector<Task>& all, const std::string& name);
    size_t ended() const;
    int maxConcurrent() const { return maxLive_.load(); }

private:
    struct Outcome {
        int code;
        std::function<void(FaceItem&)> write;
    };
    StepTask bind(BiltaStep step, FaceItem* face, int32_t position, const std::string& name);
    int run(size_t slot, std::chrono::microseconds delay);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Task> tasks_;
    std::map<std::string, Outcome> outcomes_;
    std::string held_;
    bool released_ = false;
    size_t ended_ = 0;
    uint64_t seq_ = 0;
    std::mt19937 rng_;
    int maxDelayUs_ = 0;
    std::atomic<int> live_{0};
    std::atomic<int> maxLive_{0};
};

}  // namespace zbtest
