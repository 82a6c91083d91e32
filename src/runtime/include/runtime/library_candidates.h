// Opening a system library from a list of candidate paths.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ubo {

// dlopen (RTLD_NOW) of candidates[first], candidates[first + 1], ... until one opens: its index and
// *lib, else -1 and *lib null. A candidate that does not open is a debug line; when none from
// first on opens, one error line names every path tried.
int openCandidate(const std::vector<std::string>& candidates, size_t first, void** lib);

}  // namespace ubo
