// Memory layer of the image library: the guarded heap, the allocation hooks that prefer the
// legacy memory manager of the share-buffer library, and the base pool's memory context.
#pragma once

#include <cstdint>

// Guarded heap: every block carries a 32-byte header with a head guard and a 16-byte tail guard,
// verified (and damage logged) when the block is freed. Null for size < 1 or a failed allocation.
void* moxMallocGuarded(int32_t size);
void moxFreeGuarded(void* block);
// The same two under the names the face-beauty toolkit calls.
void* moxMalloc(int32_t size);
void moxFree(void* block);

// Allocation hooks. With the legacy memory manager loaded (first use decides, once per process),
// its allocation and free with the same arguments; otherwise the guarded heap, ignoring memCtx,
// the reserved values, tag and line. A block from moxMallocEx goes back through moxFreeEx with
// the same memCtx.
void* moxMallocEx(void* memCtx, int32_t size, int64_t reserved1, int64_t reserved2, const char* tag,
                  int32_t line);
void moxFreeEx(void* memCtx, void* block);

// Memory context of a base worker pool created without one.
void* moxMemCtxCreate();
void moxMemCtxDestroy(void* ctx);
// A guarded block; logs "Malloc Creat Error!" and gives null for size < 1 or a failed allocation.
void* moxMemCtxAlloc(void* ctx, int32_t size);
// Frees block when both ctx and block are set.
void moxMemCtxFree(void* ctx, void* block);

// Entry points of the legacy memory manager, resolved from "libzamu.mempool.so".
struct moxLegacyMemMgr {
    using CreateFn = void* (*)(int32_t size, const char* name);
    using CreateV1Fn = void* (*)(int32_t size, const char* name, int32_t flags);
    using CreateV2Fn = void* (*)(void* block, int32_t size, const char* name);
    using AllocFn = void* (*)(void* memCtx, int32_t size, int64_t reserved1, int64_t reserved2,
                              const char* tag, int32_t line);
    using FreeFn = void (*)(void* memCtx, void* block);
    using DestroyFn = int32_t (*)(void* memCtx);
    using GetMaxAllocSizeFn = int64_t (*)(void* memCtx);
    using GetUsedSizeFn = int64_t (*)(void* memCtx);
    using DumpStackFn = void (*)(void* memCtx);

    CreateFn memMgrCreate;
    CreateV1Fn memMgrCreateV1;
    CreateV2Fn memMgrCreateV2;
    AllocFn memAlloc;
    FreeFn memFree;
    DestroyFn memMgrDestroy;
    GetMaxAllocSizeFn getMaxAllocMemSize;
    GetUsedSizeFn memGetUsedSize;
    DumpStackFn memDumpMemMgrStack;
    void* handle;
    bool loaded;

    // The process-wide record when the library loaded with all nine entry points, else null.
    // The first call loads it; a failed load is not retried.
    static moxLegacyMemMgr* get();
};
