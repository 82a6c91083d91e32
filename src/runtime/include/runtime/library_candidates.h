// Opening a system library from a list of candidate paths.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ubo {

// dlopen (RTLD_NOW) of candidates[first], candidates[first + 1], ... until one opens: its index and
// *lib, else -1 and *lib null. Each candidate that does not open is passed to miss with the
// loader's reason, so the caller logs it in its own words.
int openCandidate(const std::vector<std::string>& candidates, size_t first, void** lib,
                  const std::function<void(const std::string& path, const char* why)>& miss);

}  // namespace ubo
