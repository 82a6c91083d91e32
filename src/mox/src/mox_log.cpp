/*
 * Formats a printf-style message at its exact length, then sends the same text to the Android log
 * and to stdout.
 */
#include <cstdarg>
#include <cstdio>
#include <string>

#include "mox/mox_image.h"
#include "zamulog/zamulog.h"

void moxLogPrint(int priority, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // Measuring uses up a va_list, so the copy goes there and args is left for the real write.
    va_copy(copy, args);
    int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text;
    if (len > 0) {
        text.resize(static_cast<size_t>(len) + 1);
        std::vsnprintf(&text[0], text.size(), fmt, args);
        text.resize(static_cast<size_t>(len));
    }
    va_end(args);
    __android_log_print(priority, "LOG_DBG", "%s", text.c_str());
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}
