// Toolkit basics: status codes, the allocator pair and the failure log lines.
#pragma once

#include <cstdint>

#include "kel/kel_debugger.h"

enum VStatus : int {
    V_OK = 0,
    V_ERR_NULL = -1,        // null argument or missing plane
    V_ERR_PARAM = 2,        // size mismatch or bad argument
    V_ERR_UNSUPPORTED = 3,  // unsupported or too small
    V_ERR_REFUSED = 4,      // refused smoothing call, missing scratch of the mask resize
    V_ERR_NOMEM = -2,
    V_ERR_FORMAT = -4,      // format mismatch, unsupported format, point outside
    V_ERR_NOTHING = -5,     // nothing usable to work on (zero strength, no faces, ...)
};

// Largest block the toolkit asks for; larger byte counts fail like a failed allocation.
constexpr int64_t kVMemMaxBytes = INT32_MAX;

// Allocation through the memory manager behind mem when given, else the C heap.
// Sizes below 1 or above kVMemMaxBytes give null.
void* VMemAlloc(void* mem, int64_t size);
// Releases a block of VMemAlloc with the same handle; null is ignored.
void VMemFree(void* mem, void* ptr);

// "Error! <function>, Line = <line>, res = <status>" for a failing call.
#define VLOG_FAIL_NAME(name, res) \
    BLOGE("Error! %s, Line = %d, res = %ld\n", name, __LINE__, static_cast<long>(res))
#define VLOG_FAIL(res) VLOG_FAIL_NAME(__func__, res)
// A failed allocation of count bytes or elements.
#define VLOG_ALLOC(count) \
    BLOGE("Error! Alloc %d mem failed! Line = %d, res = %ld\n", static_cast<int>(count), __LINE__, -2L)
// Scratch allocation failure of the resizer.
#define VLOG_PTR() BLOGE("ptr=%d\n", 0)
