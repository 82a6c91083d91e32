// A kernel taken out of the process-wide kernel map while the object lives, so that its
// launcher fails as with a missing kernel; it goes back at the end.
#pragma once

#include <mutex>
#include <string>

#include "runtime/kernel_map.h"

namespace zbtest {

class HiddenKernel {
public:
    explicit HiddenKernel(const std::string& name) : name_(name) {
        std::lock_guard<std::mutex> lock(ubo::getKernelMapMutex());
        auto found = ubo::getKernelMap().find(name);
        if (found != ubo::getKernelMap().end()) {
            kernel_ = found->second;
            ubo::getKernelMap().erase(found);
        }
    }
    ~HiddenKernel() {
        std::lock_guard<std::mutex> lock(ubo::getKernelMapMutex());
        if (kernel_()) ubo::getKernelMap().emplace(name_, kernel_);
    }
    HiddenKernel(const HiddenKernel&) = delete;
    HiddenKernel& operator=(const HiddenKernel&) = delete;

    // Whether the kernel was in the map.
    bool hidden() const { return kernel_() != nullptr; }

private:
    std::string name_;
    cl::Kernel kernel_;
};

}  // namespace zbtest
