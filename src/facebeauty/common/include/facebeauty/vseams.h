// Allocation-failure hook of VMemAlloc, the triangulation, the warps and the guided filters, for tests that
// check every allocation's failure path. Not for production callers.
#pragma once

#include <cstdint>

namespace fbtk {

// From now on, the allocation with this 0-based count fails; a negative value turns failures off.
void vFailAllocationAt(int32_t index);
// Allocations counted since the last vFailAllocationAt.
int32_t vAllocationCount();
// Internal: counts one allocation and tells whether it is the one to fail.
bool vAllocationFails();

}  // namespace fbtk
