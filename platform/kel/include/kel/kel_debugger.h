// Process-wide debugger settings and the logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "vimage.h"

namespace kel {

class JsonWriter;

enum LogLevel { kLogVerbose = 2, kLogDebug = 3, kLogInfo = 4, kLogWarn = 5, kLogError = 6 };

// Sink that receives every written line; tests install one to capture output.
using LogSink = void (*)(int level, const char* tag, const char* text, void* user);

class Debugger {
public:
    Debugger() = default;
    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;

    // Level from the caller and the property: the larger one wins.
    void setLogLevel(int level, const char* propertyName);
    void setDumpEnable(const char* propertyName);
    void setDumpPath(const std::string& path);
    // Refused (false, nothing stored) unless isDumpFileName(prefix).
    bool setDumpFilePrefix(const std::string& prefix);
    void setDumpLevel(int level);

    std::string dumpPath() const;
    std::string dumpFilePrefix() const;

    // Writes the image as "<path>/<prefix><name>_<w>x<h>_<fmt>.<ext>" and returns the path;
    // flag selects the first plane only. Empty text when nothing was written (also for a name
    // that is not isDumpFileName).
    std::string dumpImage(const std::string& name, const VImage& image, bool flag) const;
    // Writes the document as "<path>/<prefix><name>.json" and returns the path, or a reason (also
    // for a name that is not isDumpFileName).
    std::string dumpJsonFile(const std::string& name, const JsonWriter& writer) const;

    int printLog(int level, const char* tag, const char* text) const;

    void setLogSink(LogSink sink, void* user);

    // Atomic words: the logger reads logLevel on every call without taking the lock.
    std::atomic<int32_t> logLevel{3};
    std::atomic<int32_t> dumpLevel{0};

private:
    mutable std::mutex mutex_;
    std::string dumpPath_;
    std::string dumpFilePrefix_;
    LogSink sink_ = nullptr;
    void* sinkUser_ = nullptr;
};

namespace Default {
Debugger* getDebugger();
// Writes one message when 7 - level <= logLevel; text cut at 1023 characters.
int logger(int level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
}  // namespace Default

// A dump prefix or name stays inside the dump folder: no '/' and no "." or ".." of its own.
bool isDumpFileName(const std::string& text);

constexpr const char* fileBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

}  // namespace kel

#define KEL_LOG_TAG(level, tag, fmt, ...) \
    ::kel::Default::logger(level, tag, "[%s:%d] " fmt, ::kel::fileBaseName(__FILE__), __LINE__, ##__VA_ARGS__)

#define BLOGV(fmt, ...) KEL_LOG_TAG(2, "KEL_BILTA", fmt, ##__VA_ARGS__)
#define BLOGD(fmt, ...) KEL_LOG_TAG(3, "KEL_BILTA", fmt, ##__VA_ARGS__)
#define BLOGI(fmt, ...) KEL_LOG_TAG(4, "KEL_BILTA", fmt, ##__VA_ARGS__)
#define BLOGW(fmt, ...) KEL_LOG_TAG(5, "KEL_BILTA", fmt, ##__VA_ARGS__)
#define BLOGE(fmt, ...) KEL_LOG_TAG(6, "KEL_BILTA", fmt, ##__VA_ARGS__)

// Argument and state checks: log the condition's text and return ret.
#define BILTA_CHECK_RET(cond, ret)                        \
    do {                                                  \
        if (!(cond)) {                                    \
            BLOGE("check cond '%s' failed!", #cond);      \
            return ret;                                   \
        }                                                 \
    } while (0)
