#include "runtime/library_candidates.h"

#include <dlfcn.h>

namespace ubo {

int openCandidate(const std::vector<std::string>& candidates, size_t first, void** lib,
                  const std::function<void(const std::string& path, const char* why)>& miss) {
    *lib = nullptr;
    for (size_t i = first; i < candidates.size(); ++i) {
        *lib = dlopen(candidates[i].c_str(), RTLD_NOW);
        if (*lib != nullptr) return static_cast<int>(i);
        const char* why = dlerror();
        if (miss) miss(candidates[i], why != nullptr ? why : "");
    }
    return -1;
}

}  // namespace ubo
