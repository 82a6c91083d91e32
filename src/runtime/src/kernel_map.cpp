#include "runtime/kernel_map.h"

namespace ubo {

KernelMap& getKernelMap() {
    // The entry-point table is made first so that it is destroyed after the map at exit: the
    // kernels still in the map are released through it.
    static KernelMap& map = []() -> KernelMap& {
        OpenclSymbols::getInstance();
        static KernelMap instance;
        return instance;
    }();
    return map;
}

std::mutex& getKernelMapMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace ubo
