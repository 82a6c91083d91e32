// Toolkit allocator pair: the image library's memory hooks with a handle, the C heap without.
#include <cstdlib>

#include "facebeauty/vcommon.h"
#include "facebeauty/vseams.h"
#include "mox/mox_mem.h"

void* VMemAlloc(void* mem, int64_t size) {
    if (size < 1 || size > kVMemMaxBytes) return nullptr;
    if (fbtk::vAllocationFails()) return nullptr;
    if (mem != nullptr) return moxMallocEx(mem, static_cast<int32_t>(size), 0, 0, "VMemAlloc", 360);
    return malloc(static_cast<size_t>(size));
}

void VMemFree(void* mem, void* ptr) {
    if (ptr == nullptr) return;
    if (mem != nullptr) {
        moxFreeEx(mem, ptr);
    } else {
        free(ptr);
    }
}
