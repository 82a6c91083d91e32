/*
 * Holds the log and dump settings and carries log lines from the macros to a sink or stderr.
 * logger drops a message by level before formatting it, then hands the finished text to printLog.
 * The two levels are atomics, so that filter takes no lock; the strings and the sink pair are
 * guarded by mutex_ and copied out under it.
 */
#include "kel/kel_debugger.h"

#include <cstdarg>
#include <cstdio>

#include "kel/kel_utils.h"

namespace kel {

void Debugger::setLogLevel(int level, const char* propertyName) {
    int prop = propertyName ? getIntProperty(propertyName, level) : level;
    // A property can only raise verbosity: level 3 with property 5 gives 5, with property 1 it
    // stays 3.
    logLevel = prop > level ? prop : level;
}

void Debugger::setDumpEnable(const char* propertyName) {
    dumpLevel = propertyName ? getIntProperty(propertyName, 0) : 0;
}

void Debugger::setDumpLevel(int level) {
    dumpLevel = level;
}

void Debugger::setDumpPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    dumpPath_ = path;
}

bool isDumpFileName(const std::string& text) {
    return text.find('/') == std::string::npos && text != "." && text != "..";
}

bool Debugger::setDumpFilePrefix(const std::string& prefix) {
    if (!isDumpFileName(prefix)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    dumpFilePrefix_ = prefix;
    return true;
}

std::string Debugger::dumpPath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dumpPath_;
}

std::string Debugger::dumpFilePrefix() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dumpFilePrefix_;
}

void Debugger::setLogSink(LogSink sink, void* user) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = sink;
    sinkUser_ = user;
}

int Debugger::printLog(int level, const char* tag, const char* text) const {
    static const char kLetters[] = "??VDIWEF";
    LogSink sink;
    void* user;
    {
        // The pair is copied so that the sink runs unlocked and may itself log or call the
        // setters; mutex_ is not recursive. A line under way can still reach a sink just replaced,
        // so its user data must outlive that call.
        std::lock_guard<std::mutex> lock(mutex_);
        sink = sink_;
        user = sinkUser_;
    }
    if (sink) {
        sink(level, tag, text, user);
        return 0;
    }
    char letter = (level >= 0 && level < 8) ? kLetters[level] : '?';
    std::fprintf(stderr, "%c/%s: %s\n", letter, tag ? tag : "", text);
    return 0;
}

namespace Default {

Debugger* getDebugger() {
    static Debugger debugger;
    return &debugger;
}

int logger(int level, const char* tag, const char* fmt, ...) {
    Debugger* dbg = getDebugger();
    // With logLevel at its default 3, level 4 passes (7 - 4 = 3) and level 3 is dropped (7 - 3 =
    // 4).
    if (7 - level > dbg->logLevel.load(std::memory_order_relaxed)) return 0;
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return dbg->printLog(level, tag, buffer);
}

}  // namespace Default
}  // namespace kel
