// Shared helpers for the tests: log capture and temporary folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zbtest {

// Captures every line the logger writes while it lives, and raises the log level so all pass.
class LogCapture {
public:
    explicit LogCapture(int logLevel = 5);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Line {
        int level;
        std::string tag;
        std::string text;
    };
    std::vector<Line> lines() const;
    bool contains(const std::string& part) const;
    int count(const std::string& part) const;
    std::string all() const;  // every line, one per row, for failure messages
    void clear();

private:
    static void sink(int level, const char* tag, const char* text, void* user);
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    int savedLevel_;
};

// A fresh folder under the build tree's test folder, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);

// Runs call on a thread of its own and waits up to seconds for it. When it has not returned by
// then (blocked on the FIFO at fifo), opens the FIFO at both ends so that the call can go on,
// waits for it and returns false.
bool returnsWithoutAReader(const std::string& fifo, const std::function<void()>& call, int seconds = 20);

// Thread ids of this process whose name (/proc/self/task/*/comm) is name.
std::vector<pid_t> threadsNamed(const std::string& name);
// Whether no thread of that name is left, waiting up to limit: a joined thread can stay listed for
// a moment (notably under user-mode emulation).
bool threadsGone(const std::string& name, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// The nice value a new thread ends with when it asks for `requested` (0: asks for nothing). A new
// thread starts at the calling thread's value (the value the suite was started with, under `nice`
// too); it may raise it, and lowers it only with the privilege to.
int expectedThreadNice(int requested);

}  // namespace zbtest
