/*
 * Hands out heap blocks fenced by guard bytes and checks the fences on free, so that writes just
 * past either end show up in the log. The Ex pair sends its requests to an optional library loaded
 * at run time, and falls back to the guarded heap when the library or one of its symbols is
 * absent. That choice is made once, on the first request, and then stays, so a block from
 * moxMallocEx has to be released with moxFreeEx.
 */
#include "mox/mox_mem.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mox/mox_image.h"
#include "mox/mox_test_seams.h"

namespace {

constexpr int32_t kHeaderBytes = 32;
constexpr int32_t kGuardBytes = 16;
constexpr int32_t kGuardOffset = 16;
constexpr int32_t kPoolCtxBytes = 56;

// The pattern runs 2, 4, 6 up to 32: no guard byte is zero and no two are equal, so a zero fill or
// a shifted copy is noticed.
inline uint8_t guardByte(int i) { return static_cast<uint8_t>(2 * (i + 1)); }

}  // namespace

// For size 100 the allocation is 148 bytes: the size at offset 0, the marker at 8, the head guard
// at 16 to 31, the caller's block at 32 to 131 and the tail guard at 132 to 147. The block itself
// is not cleared.
void* moxMallocGuarded(int32_t size) {
    if (size < 1) {
        return nullptr;
    }
    // The sum is refused where it no longer fits the size field.
    int64_t total = static_cast<int64_t>(size) + kHeaderBytes + kGuardBytes;
    if (total > INT32_MAX) {
        return nullptr;
    }
    auto* start = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
    if (start == nullptr) {
        return nullptr;
    }
    const int32_t marker = 1;
    std::memcpy(start, &size, sizeof(size));
    std::memcpy(start + 8, &marker, sizeof(marker));
    uint8_t* block = start + kHeaderBytes;
    for (int i = 0; i < kGuardBytes; ++i) {
        start[kGuardOffset + i] = guardByte(i);
        block[size + i] = guardByte(i);
    }
    return block;
}

// Accepts only pointers from moxMallocGuarded, because it steps back 32 bytes to find the stored
// size. Each damaged byte is logged by itself, and the block is freed all the same.
void moxFreeGuarded(void* block) {
    if (block == nullptr) {
        return;
    }
    auto* p = static_cast<uint8_t*>(block);
    uint8_t* start = p - kHeaderBytes;
    int32_t size = 0;
    std::memcpy(&size, start, sizeof(size));
    for (int i = 0; i < kGuardBytes; ++i) {
        const int expected = guardByte(i);
        if (start[kGuardOffset + i] != expected) {
            moxLogPrint(MOX_LOG_ERROR, "error, memory out of head bounds  %d to %d\n", expected,
                        start[kGuardOffset + i]);
        }
        if (p[size + i] != expected) {
            moxLogPrint(MOX_LOG_ERROR, "error, memory out of tail bounds  %d to %d\n", expected, p[size + i]);
        }
    }
    std::free(start);
}

void* moxMalloc(int32_t size) { return moxMallocGuarded(size); }

void moxFree(void* block) { moxFreeGuarded(block); }

void* moxMallocEx(void* memCtx, int32_t size, int64_t reserved1, int64_t reserved2, const char* tag,
                  int32_t line) {
    if (moxLegacyMemMgr* mgr = moxLegacyMemMgr::get()) {
        return mgr->memAlloc(memCtx, size, reserved1, reserved2, tag, line);
    }
    return moxMallocGuarded(size);
}

void moxFreeEx(void* memCtx, void* block) {
    if (moxLegacyMemMgr* mgr = moxLegacyMemMgr::get()) {
        mgr->memFree(memCtx, block);
        return;
    }
    moxFreeGuarded(block);
}

void* moxMemCtxCreate() {
    auto* ctx = static_cast<uint8_t*>(moxMallocGuarded(kPoolCtxBytes));
    if (ctx != nullptr) {
        // Clears only offsets 40 to 55 of the 56 bytes; the first 40 keep whatever the heap held.
        std::memset(ctx + kPoolCtxBytes - 16, 0, 16);
    }
    return ctx;
}

void moxMemCtxDestroy(void* ctx) { moxFreeGuarded(ctx); }

// The context is not consulted and keeps no list of blocks, so destroying it releases none of
// them; each one needs its own free.
void* moxMemCtxAlloc(void* /*ctx*/, int32_t size) {
    void* block = moxMallocGuarded(size);
    if (block == nullptr) {
        moxLogPrint(MOX_LOG_ERROR, "Malloc Creat Error!\n");
    }
    return block;
}

void moxMemCtxFree(void* ctx, void* block) {
    // With a null context the block is left allocated.
    if (ctx != nullptr && block != nullptr) {
        moxFreeGuarded(block);
    }
}

namespace {

const char kLegacyLibName[] = "libzamu.mempool.so";

// Looked for by the bare name: the loader's search path, with the library's run path.
std::vector<std::string>& legacyCandidates() {
    // Built on the first call, so it can be used during static initialisation too.
    static std::vector<std::string> candidates{kLegacyLibName};
    return candidates;
}

moxLegacyMemMgr gLegacy;
std::once_flag gLegacyOnce;

void closeLegacyAtExit() {
    if (gLegacy.handle != nullptr) {
        dlclose(gLegacy.handle);
        gLegacy.handle = nullptr;
    }
}

template <class Fn>
bool resolve(void* handle, const char* name, Fn* slot) {
    void* sym = dlsym(handle, name);
    if (sym == nullptr) {
        moxLogPrint(MOX_LOG_DEBUG, "Failed to load symbol  %s", name);
        return false;
    }
    *slot = reinterpret_cast<Fn>(sym);
    return true;
}

void loadLegacy() {
    std::memset(&gLegacy, 0, sizeof(gLegacy));
    const std::vector<std::string>& candidates = legacyCandidates();
    void* handle = nullptr;
    for (const std::string& path : candidates) {
        handle = dlopen(path.c_str(), RTLD_NOW);
        if (handle != nullptr) {
            break;
        }
    }
    if (handle == nullptr) {
        moxLogPrint(MOX_LOG_DEBUG, "Failed to dlopen %s", kLegacyLibName);
        return;
    }
    moxLegacyMemMgr& m = gLegacy;
    // The chain stops at the first missing symbol; the library is used only when all nine resolve.
    bool ok = resolve(handle, "moxLegacyMemMgrCreate", &m.memMgrCreate) &&
              resolve(handle, "moxLegacyMemMgrCreateV1", &m.memMgrCreateV1) &&
              resolve(handle, "moxLegacyMemMgrCreateV2", &m.memMgrCreateV2) &&
              resolve(handle, "moxLegacyMemAlloc", &m.memAlloc) &&
              resolve(handle, "moxLegacyMemFree", &m.memFree) &&
              resolve(handle, "moxLegacyMemMgrDestroy", &m.memMgrDestroy) &&
              resolve(handle, "moxLegacyGetMaxAllocMemSize", &m.getMaxAllocMemSize) &&
              resolve(handle, "moxLegacyMemGetUsedSize", &m.memGetUsedSize) &&
              resolve(handle, "moxLegacyMemDumpMemMgrStack", &m.memDumpMemMgrStack);
    if (!ok) {
        dlclose(handle);
        // Wipes the pointers already resolved, which would otherwise lead into the closed library.
        std::memset(&gLegacy, 0, sizeof(gLegacy));
        return;
    }
    m.handle = handle;
    m.loaded = true;
    std::atexit(closeLegacyAtExit);
}

}  // namespace

moxLegacyMemMgr* moxLegacyMemMgr::get() {
    std::call_once(gLegacyOnce, loadLegacy);
    return gLegacy.loaded ? &gLegacy : nullptr;
}

// Replaces the whole list, default name included, and has an effect only before the first
// moxLegacyMemMgr::get(), since loading runs once. A null array or a count of 0 leaves nothing to
// try, which selects the guarded heap.
void moxLegacyMemMgrSetCandidates(const char* const* paths, int32_t count) {
    std::vector<std::string>& candidates = legacyCandidates();
    candidates.clear();
    for (int32_t i = 0; i < count; ++i) {
        if (paths != nullptr && paths[i] != nullptr) {
            candidates.emplace_back(paths[i]);
        }
    }
}
