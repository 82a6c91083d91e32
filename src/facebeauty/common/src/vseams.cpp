// Allocation-failure hook shared by the triangulation, the warps and the guided filters.
#include <atomic>

#include "facebeauty/vseams.h"

namespace fbtk {
namespace {
std::atomic<int32_t> gFailAt{-1};
std::atomic<int32_t> gCount{0};
}  // namespace

void vFailAllocationAt(int32_t index) {
    gCount.store(0);
    gFailAt.store(index);
}

int32_t vAllocationCount() { return gCount.load(); }

bool vAllocationFails() {
    const int32_t at = gFailAt.load(std::memory_order_relaxed);
    if (at < 0) return false;
    return gCount.fetch_add(1) == at;
}

}  // namespace fbtk
