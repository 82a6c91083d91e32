/*
 * Reports the CPU feature flags through a process-wide mask that callers can exchange.
 */
#include "mox/mox_cpu.h"

#include <atomic>

namespace {
// All bits set, so nothing is hidden until a mask is stored.
std::atomic<uint32_t> gCpuMask{~0u};
}

uint32_t moxCpuFlags() { return kMoxCpuHasNeon & gCpuMask.load(std::memory_order_relaxed); }

// Returns the previous mask, which lets a caller restore it afterwards.
uint32_t moxMaskCpuFlags(uint32_t mask) { return gCpuMask.exchange(mask); }
