// Captures what the image library writes through the log library while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zamulog/zamulog.h"

namespace moxtest {

// Registers itself as the log library's sink on construction; sink() then appends what arrives to
// lines_ under mutex_, which the readers and clear() take as well. Copying is deleted because the
// library is given this object's address. Destruction leaves no sink set and does not bring back
// an earlier one.
class MoxLogCapture {
public:
    struct Line {
        int priority;
        std::string tag;
        std::string text;
    };

    MoxLogCapture() { zamulogSetSink(&MoxLogCapture::sink, this); }
    ~MoxLogCapture() { zamulogSetSink(nullptr, nullptr); }
    MoxLogCapture(const MoxLogCapture&) = delete;
    MoxLogCapture& operator=(const MoxLogCapture&) = delete;

    // Returns a copy, so the caller can walk it without the lock while logging goes on.
    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines whose text contains part.
    int count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Line& line : lines_) {
            n += line.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::string all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const Line& line : lines_) {
            out += std::to_string(line.priority) + "/" + line.tag + ": " + line.text;
            // Text that already ends in a newline gets no second one, so no blank line follows it.
            if (out.empty() || out.back() != '\n') {
                out += '\n';
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void sink(int priority, const char* tag, const char* text, void* user) {
        auto* self = static_cast<MoxLogCapture*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({priority, tag, text});
    }

    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace moxtest
