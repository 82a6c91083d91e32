/*
 * Tries library paths in list order and returns the index of the first that opens and that accept
 * approves, or -1 when the list runs out or is empty.
 */
#include "runtime/library_candidates.h"

#include <dlfcn.h>

namespace ubo {

int openCandidate(const std::vector<std::string>& candidates,
                  const std::function<void(const std::string& path, const char* why)>& miss,
                  const std::function<bool(void* lib, const std::string& path)>& accept) {
    for (size_t i = 0; i < candidates.size(); ++i) {
        void* lib = dlopen(candidates[i].c_str(), RTLD_NOW);
        if (lib == nullptr) {
            // dlerror clears the error it returns.
            const char* why = dlerror();
            miss(candidates[i], why != nullptr ? why : "");
        } else if (accept(lib, candidates[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace ubo
