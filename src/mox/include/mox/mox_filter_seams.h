// Allocation-failure hook of the filters (box blurs, mask expansion, Gaussian, guided filter), for
// tests that check every allocation's failure path. Not for production callers.
#pragma once

#include <cstdint>

// From now on, the allocation with this 0-based count fails; a negative value turns failures off.
void moxFilterFailAllocationAt(int32_t index);
// Allocations the filters made (or tried) since the last moxFilterFailAllocationAt.
int32_t moxFilterAllocationCount();

// Internal: counts one allocation and tells whether it is the one to fail.
bool moxFilterAllocationFails();
