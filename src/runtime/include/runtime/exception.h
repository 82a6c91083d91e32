// The library's exception type and the throw helpers of the runtime services.
#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <sstream>
#include <string>

namespace ubo {

struct SourceLocation {
    const char* function;
    const char* file;
    uint32_t line;
};

std::ostream& operator<<(std::ostream& os, const SourceLocation& loc);

class Error : public std::exception {
public:
    Error(const std::string& msg, const std::string& trace);
    Error(const SourceLocation& loc, std::string msg);
    ~Error() override;
    const char* what() const noexcept override;

private:
    std::string message;
};

// Log at error level, then throw Error built from the location and the message.
[[noreturn]] void throwError(const char* function, const char* file, uint32_t line, const std::string& msg);
[[noreturn]] void throwError(const char* function, const char* file, uint32_t line, const char* msg);

template <typename... Pieces>
std::string concatStr(const Pieces&... pieces) {
    std::ostringstream ss;
    (ss << ... << pieces);
    return ss.str();
}

}  // namespace ubo

#define UBO_THROW(msg) ::ubo::throwError(__func__, __FILE__, __LINE__, msg)

// Precondition of a launch or allocation: the text is fixed at the throw site.
#define UBO_CHECK(cond)                                                                  \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            ::ubo::throwError(__func__, __FILE__, __LINE__,                              \
                              "Expected " #cond " to be True, but got False.");          \
        }                                                                                \
    } while (0)
