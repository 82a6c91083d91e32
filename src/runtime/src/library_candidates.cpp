#include "runtime/library_candidates.h"

#include <dlfcn.h>

#include "kel/kel_debugger.h"

namespace ubo {

int openCandidate(const std::vector<std::string>& candidates, size_t first, void** lib) {
    *lib = nullptr;
    std::string tried;
    for (size_t i = first; i < candidates.size(); ++i) {
        *lib = dlopen(candidates[i].c_str(), RTLD_NOW);
        if (*lib != nullptr) return static_cast<int>(i);
        const char* why = dlerror();
        BLOGD("Failed to dlopen %s: %s", candidates[i].c_str(), why != nullptr ? why : "");
        tried += (tried.empty() ? "" : ", ") + candidates[i];
    }
    if (!tried.empty()) BLOGE("Failed to dlopen %s", tried.c_str());
    return -1;
}

}  // namespace ubo
