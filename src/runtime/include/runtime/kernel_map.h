// The process-wide map from kernel name to kernel, and the lock that serialises every launch.
//
// A launcher holds the mutex from the lookup of its kernel through setting the arguments and
// the enqueue (and through clFinish when it waits), because the kernel objects are shared.
// The map is filled once by the algorithm's create and cleared by destroy, without the lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "runtime/opencl_context.h"

namespace ubo {

using KernelMap = std::map<std::string, cl::Kernel>;

KernelMap& getKernelMap();
std::mutex& getKernelMapMutex();

}  // namespace ubo
