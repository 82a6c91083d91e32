// Scope trace, timers, properties, file operations and the memory allocator.
#pragma once

#include <cstdint>
#include <string>

namespace kel {

// A named trace section, open while the object lives (logged at level 2 on close).
class ScopeTrace {
public:
    explicit ScopeTrace(const std::string& name);
    ~ScopeTrace();
    ScopeTrace(const ScopeTrace&) = delete;
    ScopeTrace& operator=(const ScopeTrace&) = delete;

private:
    std::string name_;
    int64_t start_;
};

struct TimeCounter {
    static int64_t getUTime();  // monotonic microseconds
};

struct TimeStamp {
    static std::string getTimestamp();  // "YYYYmmdd_HHMMSS_mmm", local time
};

// System properties: the Android call on Android; elsewhere an in-process value set by
// setProperty, else the environment variable named after the property (upper case, '.' -> '_').
int getIntProperty(const char* name, int defaultValue);
std::string getStringProperty(const char* name, const std::string& defaultValue);
void setProperty(const char* name, const char* value);  // null value removes it
void clearProperties();
std::string propertyEnvName(const char* name);

struct FileOps {
    static int64_t size(const std::string& path);  // below 1: missing or empty
    static int64_t read(const std::string& path, void* buffer, int64_t size);
    static int64_t write(const std::string& path, const void* buffer, int64_t size);
    static std::string dirname(const std::string& path);
    static std::string basename(const std::string& path);
    static bool exists(const std::string& path);
    static bool makeDirs(const std::string& path);
};

// Allocator over an optional caller context; with a null context it is the C heap.
class MemAlloctor {
public:
    MemAlloctor(void* context, const std::string& name, const std::string& tag);
    ~MemAlloctor();
    MemAlloctor(const MemAlloctor&) = delete;
    MemAlloctor& operator=(const MemAlloctor&) = delete;

    void* malloc(long size) const;
    void free(const void* block) const;

    void* context() const { return context_; }
    const std::string& name() const { return name_; }

    // Test hook: the n-th allocation from now fails (0 turns it off), process-wide.
    static void failAfter(long n);

private:
    void* context_;
    std::string name_;
    std::string tag_;
};

}  // namespace kel
