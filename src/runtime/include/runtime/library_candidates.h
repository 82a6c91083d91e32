// Opening a system library from a list of candidate paths.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ubo {

// dlopen (RTLD_NOW) of each candidate in turn. One that does not open is passed to miss with the
// loader's reason, so the caller logs it in its own words; one that opens is passed to accept,
// which takes the library (true) or closes it and goes on to the next (false). Returns the index
// of the library taken, else -1.
int openCandidate(const std::vector<std::string>& candidates,
                  const std::function<void(const std::string& path, const char* why)>& miss,
                  const std::function<bool(void* lib, const std::string& path)>& accept);

}  // namespace ubo
