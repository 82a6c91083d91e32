// Messages of the skin-soften OpenCL code: a log hook (silent in this library), then stdout.
#pragma once

#include <cstdio>
#include <string>

inline void ssClLogHook(int /*level*/, const char* /*tag*/, const char* /*format*/, ...) {}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
// printf with arguments; puts of the text less its final newline without.
template <typename... Args>
void ssClReport(int level, const char* tag, const char* format, Args... args) {
    ssClLogHook(level, tag, format, args...);
    if constexpr (sizeof...(Args) > 0) {
        std::printf(format, args...);
    } else {
        std::string text(format);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::puts(text.c_str());
    }
    std::fflush(stdout);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#define CLW_LOGE(...) ssClReport(6, "cl_wrapper", __VA_ARGS__)
#define CLW_LOGI(...) ssClReport(4, "cl_wrapper", __VA_ARGS__)
#define SSCL_LOG(...) ssClReport(3, "LOG_CL", __VA_ARGS__)
