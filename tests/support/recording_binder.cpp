/*
 * Turns each bound step into a packaged task that runs a recording wrapper instead of real work.
 * Binding appends a record, and the returned task carries that record's slot back into run(),
 * which stamps start and end, waits if held, sleeps, and applies the outcome set for its name. One
 * mutex guards the records and settings, and one condition variable wakes both held tasks and
 * waiting tests. Tasks capture the binder itself, so it must outlive them.
 */
#include "recording_binder.h"

#include <pthread.h>

#include <thread>

namespace zbtest {

namespace {

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace

StepTask RecordingBinder::frameTask(BiltaStep step, const std::string& name) { return bind(step, nullptr, -1, name); }

StepTask RecordingBinder::faceTask(BiltaStep step, FaceItem& face, int32_t position, const std::string& name) {
    return bind(step, &face, position, name);
}

StepTask RecordingBinder::bind(BiltaStep step, FaceItem* face, int32_t position, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The task keeps an index because later binds may reallocate tasks_, which would leave a
    // pointer dangling.
    const size_t slot = tasks_.size();
    Task t;
    t.name = name;
    t.step = step;
    t.position = position;
    t.face = face;
    tasks_.push_back(std::move(t));
    std::chrono::microseconds delay{0};
    // Drawn at bind time, under the lock, so the delays follow the seed and bind order, not thread
    // scheduling.
    if (maxDelayUs_ > 0) delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, maxDelayUs_)(rng_));
    return std::make_shared<std::packaged_task<int()>>([this, slot, delay] { return run(slot, delay); });
}

int RecordingBinder::run(size_t slot, std::chrono::microseconds delay) {
    const int live = ++live_;
    // A failed exchange reloads seen, so the loop ends once the stored peak is at least live.
    for (int seen = maxLive_.load(); live > seen && !maxLive_.compare_exchange_weak(seen, live);) {
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Task& t = tasks_[slot];
        t.runs++;
        t.startNs = nowNs();
        t.startSeq = ++seq_;
        t.worker = threadName();
        changed_.notify_all();
        // Waiting gives up the mutex, so other tasks can still start and end while this one is
        // held.
        if (t.name == held_) changed_.wait(lock, [this] { return released_; });
    }
    // Slept without the lock so that tasks can overlap.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard<std::mutex> lock(mutex_);
    Task& t = tasks_[slot];
    int code = 0;
    // Looked up after the hold and the sleep, so an outcome set while the task is held still
    // applies.
    auto it = outcomes_.find(t.name);
    if (it != outcomes_.end()) {
        // Runs with mutex_ locked: write must not call the binder's locking methods, or it would
        // deadlock.
        if (it->second.write && t.face) it->second.write(*t.face);
        code = it->second.code;
    }
    --live_;
    t.endNs = nowNs();
    t.endSeq = ++seq_;
    ++ended_;
    changed_.notify_all();
    return code;
}

void RecordingBinder::randomDelays(uint32_t seed, int maxUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    rng_.seed(seed);
    maxDelayUs_ = maxUs;
}

void RecordingBinder::hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One name is held at a time; a further call replaces it and rearms the gate.
    held_ = name;
    released_ = false;
}

void RecordingBinder::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

void RecordingBinder::setOutcome(const std::string& name, int code, std::function<void(FaceItem&)> write) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_[name] = Outcome{code, std::move(write)};
}

bool RecordingBinder::waitStarted(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        for (const Task& t : tasks_) {
            if (t.name == name && t.runs > 0) return true;
        }
        return false;
    });
}

bool RecordingBinder::waitEnded(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
}

std::vector<RecordingBinder::Task> RecordingBinder::tasks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_;
}

const RecordingBinder::Task* RecordingBinder::find(const std::vector<Task>& all, const std::string& name) {
    for (const Task& t : all) {
        // Points into the caller's vector, so that copy must outlive the result; with duplicate
        // names the earliest bound wins.
        if (t.name == name) return &t;
    }
    return nullptr;
}

size_t RecordingBinder::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

}  // namespace zbtest
