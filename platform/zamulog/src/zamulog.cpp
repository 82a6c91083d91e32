/*
 * Formats a log message in full, then passes it under one mutex to the installed sink or, without
 * one, to stderr as a line with the priority letter and tag.
 */
#include "zamulog/zamulog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex gSinkMutex;
ZamulogSink gSink = nullptr;
void* gSinkUser = nullptr;

char priorityLetter(int prio) {
    static const char kLetters[] = "??VDIWEF";
    return (prio >= 0 && prio < 8) ? kLetters[prio] : '?';
}

}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // Measuring uses up an argument list, so it runs on a copy and args stays fresh for the real
    // formatting.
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
    if (tag == nullptr) {
        tag = "";
    }

    // Held while the sink runs, so a sink must not log or call zamulogSetSink itself.
    std::lock_guard<std::mutex> lock(gSinkMutex);
    if (gSink != nullptr) {
        gSink(prio, tag, text.c_str(), gSinkUser);
    } else {
        std::fprintf(stderr, "%c/%s: %s%s", priorityLetter(prio), tag, text.c_str(),
                     (!text.empty() && text.back() == '\n') ? "" : "\n");
    }
    return len < 0 ? 0 : len;
}

extern "C" void zamulogSetSink(ZamulogSink sink, void* user) {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    gSink = sink;
    gSinkUser = user;
}
