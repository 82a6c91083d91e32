/*
 * Turns a failure into a logged line and a thrown Error, whose text is fixed at construction as
 * the message, a newline and the source location, and is handed out by what().
 */
#include "runtime/exception.h"

#include "kel/kel_debugger.h"

namespace ubo {

std::ostream& operator<<(std::ostream& os, const SourceLocation& loc) {
    return os << loc.function << " at " << loc.file << ":" << loc.line;
}

Error::Error(const std::string& msg, const std::string& trace) : message(msg + "\n" + trace) {}

Error::Error(const SourceLocation& loc, std::string msg)
    : Error(msg, concatStr("Exception raised from ", loc, " (most recent call first):\n")) {}

Error::~Error() = default;

const char* Error::what() const noexcept { return message.c_str(); }

void throwError(const char* function, const char* file, uint32_t line, const std::string& msg) {
    // c_str() stops at the first null byte, so both the log and the Error end there.
    throwError(function, file, line, msg.c_str());
}

void throwError(const char* function, const char* file, uint32_t line, const char* msg) {
    BLOGE("%s(%s:%d): %s", file, function, static_cast<int>(line), msg);
    throw Error(SourceLocation{function, file, line}, msg);
}

}  // namespace ubo
