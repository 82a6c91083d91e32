// Counting of the filters' allocations, so that tests can make any one of them fail.
#include <atomic>

#include "mox/mox_filter_seams.h"

namespace {
std::atomic<int32_t> gFailAt{-1};
std::atomic<int32_t> gCount{0};
}  // namespace

void moxFilterFailAllocationAt(int32_t index) {
    gCount.store(0);
    gFailAt.store(index);
}

int32_t moxFilterAllocationCount() { return gCount.load(); }

bool moxFilterAllocationFails() {
    const int32_t n = gCount.fetch_add(1);
    const int32_t failAt = gFailAt.load(std::memory_order_relaxed);
    return failAt >= 0 && n == failAt;
}
