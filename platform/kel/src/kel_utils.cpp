/*
 * Gathers process-level helpers: scope timing, timestamps, named properties, whole-file access and
 * an allocator with a failure switch. Property reads go through lookupProperty(), which asks an
 * in-process table first and then the platform, so setProperty() overrides the system until the
 * entry is removed. The table is guarded by one mutex, and the allocator's countdown is a single
 * atomic shared by all allocator objects.
 */
#include "kel/kel_utils.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "kel/kel_debugger.h"

#ifdef __ANDROID__
#include <sys/system_properties.h>
#endif

namespace kel {

ScopeTrace::ScopeTrace(const std::string& name) : name_(name), start_(TimeCounter::getUTime()) {}

ScopeTrace::~ScopeTrace() {
    // The level is read when the scope ends, so a change made inside the scope decides whether its
    // time is logged. Microseconds divided by 1000.0 keep three decimals: 1234 prints as 1.234 ms.
    if (Default::getDebugger()->logLevel.load(std::memory_order_relaxed) >= 5) {
        Default::logger(2, "KEL_TRACE", "%s %.3f ms", name_.c_str(),
                        static_cast<double>(TimeCounter::getUTime() - start_) / 1000.0);
    }
}

int64_t TimeCounter::getUTime() {
    using namespace std::chrono;
    // The steady clock does not jump when the wall clock is set, so differences are true
    // durations, but a single value is no date.
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string TimeStamp::getTimestamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    // Taken from the same reading as the seconds, so both parts belong to one instant; 1500 ms
    // since the epoch gives a suffix of 500.
    int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm {};
    localtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d%02d%02d_%02d%02d%02d_%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return text;
}

namespace {
std::mutex& propertyMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string>& propertyTable() {
    static std::map<std::string, std::string> table;
    return table;
}

bool lookupProperty(const char* name, std::string* value) {
    if (!name || !*name) return false;
    {
        std::lock_guard<std::mutex> lock(propertyMutex());
        auto it = propertyTable().find(name);
        if (it != propertyTable().end()) {
            *value = it->second;
            return true;
        }
    }
#ifdef __ANDROID__
    char text[PROP_VALUE_MAX] = {0};
    // A length of 0 counts as not set, so an empty system property falls back to the caller's
    // default. In the environment branch an empty variable counts as found.
    if (__system_property_get(name, text) > 0) {
        *value = text;
        return true;
    }
    return false;
#else
    const char* env = std::getenv(propertyEnvName(name).c_str());
    if (!env) return false;
    *value = env;
    return true;
#endif
}
}  // namespace

std::string propertyEnvName(const char* name) {
    std::string out;
    for (const char* p = name; p && *p; ++p) {
        char c = *p;
        // "debug.kel.level" becomes "DEBUG_KEL_LEVEL". The unsigned cast is needed because toupper
        // is undefined for negative char values.
        out.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

int getIntProperty(const char* name, int defaultValue) {
    std::string text;
    if (!lookupProperty(name, &text) || text.empty()) return defaultValue;
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. Trailing text is
    // ignored, while text with no leading number yields the default.
    long v = std::strtol(text.c_str(), &end, 0);
    if (end == text.c_str()) return defaultValue;
    return static_cast<int>(v);
}

std::string getStringProperty(const char* name, const std::string& defaultValue) {
    std::string text;
    return lookupProperty(name, &text) ? text : defaultValue;
}

void setProperty(const char* name, const char* value) {
    if (!name) return;
    std::lock_guard<std::mutex> lock(propertyMutex());
    if (value) {
        propertyTable()[name] = value;
    } else {
        propertyTable().erase(name);
    }
}

void clearProperties() {
    std::lock_guard<std::mutex> lock(propertyMutex());
    propertyTable().clear();
}

int64_t FileOps::size(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t FileOps::read(const std::string& path, void* buffer, int64_t size) {
    if (!buffer || size < 0) return -1;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    size_t got = std::fread(buffer, 1, static_cast<size_t>(size), f);
    std::fclose(f);
    return static_cast<int64_t>(got);
}

int64_t FileOps::write(const std::string& path, const void* buffer, int64_t size) {
    if ((!buffer && size > 0) || size < 0) return -1;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    size_t put = size > 0 ? std::fwrite(buffer, 1, static_cast<size_t>(size), f) : 0;
    // Buffered bytes may reach the disk only at close, so a failed close voids the count from
    // fwrite.
    bool ok = std::fclose(f) == 0;
    return ok ? static_cast<int64_t>(put) : -1;
}

std::string FileOps::dirname(const std::string& path) {
    size_t pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

std::string FileOps::basename(const std::string& path) {
    size_t pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool FileOps::exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool FileOps::makeDirs(const std::string& path) {
    if (path.empty()) return false;
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            part = path.substr(0, i);
            // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one is skipped. The
            // second exists() accepts a directory that someone else created between the check and
            // mkdir.
            if (!part.empty() && !exists(part) && mkdir(part.c_str(), 0775) != 0 && !exists(part)) return false;
        }
    }
    return true;
}

namespace {
std::atomic<long> gFailAfter{0};

// Counts down once per call. After failAfter(3) the calls see 3, 2 and 1, and only the third
// fails; at 0 the switch is off. A lost exchange reloads n, so concurrent calls each take their
// own step.
bool injectFailure() {
    long n = gFailAfter.load(std::memory_order_relaxed);
    while (n > 0) {
        if (gFailAfter.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}
}  // namespace

MemAlloctor::MemAlloctor(void* context, const std::string& name, const std::string& tag)
    : context_(context), name_(name), tag_(tag) {}

MemAlloctor::~MemAlloctor() = default;

void* MemAlloctor::malloc(long size) const {
    if (size < 0 || injectFailure()) return nullptr;
    // Zero bytes are requested as one, because std::malloc(0) may return null and callers would
    // read that as failure.
    return std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
}

void MemAlloctor::free(const void* block) const { std::free(const_cast<void*>(block)); }

void MemAlloctor::failAfter(long n) { gFailAfter.store(n < 0 ? 0 : n); }

}  // namespace kel
