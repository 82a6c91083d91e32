/*
 * Helpers that observe process-wide state from a test: logger output, temporary folders, calls
 * stuck on a FIFO, and the names and nice values of threads. Log capture and temporary folders are
 * tied to object lifetime, with the destructor undoing the setup. The thread helpers read /proc
 * and use Linux's per-thread priorities, starting a short-lived thread where the caller's own
 * state must stay untouched.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kel/kel_debugger.h"

namespace zbtest {

LogCapture::LogCapture(int logLevel) {
    kel::Debugger* dbg = kel::Default::getDebugger();
    savedLevel_ = dbg->logLevel;
    dbg->logLevel = logLevel;
    dbg->setLogSink(&LogCapture::sink, this);
}

LogCapture::~LogCapture() {
    kel::Debugger* dbg = kel::Default::getDebugger();
    // The sink is cleared, not handed back to an earlier one, so captures must not overlap. It
    // goes before the level is restored, while this object is still alive.
    dbg->setLogSink(nullptr, nullptr);
    dbg->logLevel = savedLevel_;
}

void LogCapture::sink(int level, const char* tag, const char* text, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    // Logging threads may arrive here while the test reads lines_, hence the lock.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, tag ? tag : "", text ? text : ""});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// Takes no lock itself: count() locks the mutex, which is not recursive.
bool LogCapture::contains(const std::string& part) const { return count(part) > 0; }

int LogCapture::count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // Counts matching lines, not occurrences: a line holding part twice adds 1.
    for (const auto& l : lines_) n += l.text.find(part) != std::string::npos;
    return n;
}

std::string LogCapture::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l.tag + ": " + l.text + "\n";
    return out;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

TempDir::TempDir() {
    const char* base = std::getenv("ZB_TEST_TMP");
    std::string root = base && *base ? base : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(root);
    std::string pattern = root + "/zbXXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed under " + root);
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
}

// The result is fixed by the first wait; the loop after it merely frees a stuck worker so it can
// be joined, as the thread uses this frame's locals by reference. The call must therefore block on
// nothing but this FIFO, and must not throw, since an exception leaving the thread ends the
// process.
bool returnsWithoutAReader(const std::string& fifo, const std::function<void()>& call, int seconds) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        call();
        done.set_value();
    });
    const bool returned = finished.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    // Once the visiting reader closes, a write to the FIFO raises SIGPIPE, which would kill the
    // test process by default. The signal stays ignored afterwards.
    if (!returned) std::signal(SIGPIPE, SIG_IGN);
    // Each short visit of both ends lets one blocked open through; its reads then end, its writes fail.
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        // On Linux, opening a FIFO for both reading and writing does not block, and it serves as
        // the missing peer for either direction.
        const int peer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (peer >= 0) ::close(peer);
    }
    worker.join();
    return returned;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // A thread may exit between the listing and this read; the text is then empty and matches
        // no real name.
        std::string comm = readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) tids.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
    }
    closedir(dir);
    return tids;
}

bool threadsGone(const std::string& name, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!threadsNamed(name).empty()) {
        // Tested after the listing, so even a zero limit checks once.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int expectedThreadNice(int requested) {
    const int start = getpriority(PRIO_PROCESS, 0);
    // Raising the value needs no privilege, so no probe is run: from 5, a request for 10 gives 10,
    // while 0 leaves 5.
    if (requested == 0 || requested >= start) return requested == 0 ? start : requested;
    bool lowered = false;
    std::thread probe([&] {
        // Nice is per thread on Linux, so trying it on a probe leaves the caller unchanged. From
        // 5, a request for -4 gives -4 if permitted, otherwise 5.
        lowered = setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), requested) == 0;
    });
    probe.join();
    return lowered ? requested : start;
}

}  // namespace zbtest
