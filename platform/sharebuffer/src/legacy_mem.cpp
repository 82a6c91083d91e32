// Legacy memory manager of the share-buffer library: managers that count the bytes they hand out
// against a limit; a null manager takes the C heap and counts process-wide.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kMgrMagic = 0x4c4d4d47u;  // "LMMG"

// The counters are atomic so that threads can allocate and free on one manager without a lock;
// limit and name do not change once makeMgr has returned.
struct LegacyMgr {
    uint32_t magic;
    int64_t limit;
    std::atomic<int64_t> used;
    std::atomic<int64_t> peak;
    char name[64];
};

// Every block starts with its size, padded to keep the caller's block 16-byte aligned.
struct alignas(16) BlockHeader {
    // Bytes the caller asked for, without this header, so that a free takes off exactly what the
    // allocation added.
    int64_t size;
    LegacyMgr* mgr;
};

LegacyMgr gHeapMgr{kMgrMagic, INT64_MAX, {0}, {0}, "heap"};

// A null context gives the heap manager and a context without the magic gives null, so a null
// result means a bad context, not a missing one.
LegacyMgr* mgrOf(void* memCtx) {
    if (memCtx == nullptr) {
        return &gHeapMgr;
    }
    auto* mgr = static_cast<LegacyMgr*>(memCtx);
    return mgr->magic == kMgrMagic ? mgr : nullptr;
}

void* makeMgr(int64_t limit, const char* name) {
    if (limit < 1) {
        return nullptr;
    }
    auto* mgr = new (std::nothrow) LegacyMgr{kMgrMagic, limit, {0}, {0}, {}};
    if (mgr != nullptr && name != nullptr) {
        // The struct was zeroed on creation, so copying at most 63 characters leaves a terminating
        // zero; a longer name is cut.
        std::strncpy(mgr->name, name, sizeof(mgr->name) - 1);
    }
    return mgr;
}

}  // namespace

extern "C" {

void* moxLegacyMemMgrCreate(int32_t size, const char* name) { return makeMgr(size, name); }

void* moxLegacyMemMgrCreateV1(int32_t size, const char* name, int32_t /*flags*/) { return makeMgr(size, name); }

// The caller's block only sets the limit here; allocations still come from the C heap.
void* moxLegacyMemMgrCreateV2(void* block, int32_t size, const char* name) {
    return block == nullptr ? nullptr : makeMgr(size, name);
}

void* moxLegacyMemAlloc(void* memCtx, int32_t size, int64_t /*reserved1*/, int64_t /*reserved2*/,
                        const char* /*tag*/, int32_t /*line*/) {
    LegacyMgr* mgr = mgrOf(memCtx);
    if (mgr == nullptr || size < 1) {
        return nullptr;
    }
    // Reserves the bytes before testing the limit, so two threads cannot both pass on the same
    // free space. With limit 100 and 80 in use, a request for 30 makes 110, is taken back to 80
    // and returns null.
    int64_t used = mgr->used.fetch_add(size) + size;
    if (used > mgr->limit) {
        mgr->used.fetch_sub(size);
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + static_cast<size_t>(size)));
    if (header == nullptr) {
        mgr->used.fetch_sub(size);
        return nullptr;
    }
    int64_t peak = mgr->peak.load();
    // A failed exchange reloads peak, so the loop also ends once another thread has stored a value
    // at least as large.
    while (used > peak && !mgr->peak.compare_exchange_weak(peak, used)) {
    }
    header->size = size;
    header->mgr = mgr;
    return header + 1;
}

void moxLegacyMemFree(void* /*memCtx*/, void* block) {
    if (block == nullptr) {
        return;
    }
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    // The owner comes from the header, not from the context passed in, so a manager must still
    // exist when its last block is freed.
    header->mgr->used.fetch_sub(header->size);
    std::free(header);
}

int32_t moxLegacyMemMgrDestroy(void* memCtx) {
    LegacyMgr* mgr = mgrOf(memCtx);
    // mgrOf turns null into the static heap manager, which must not reach delete, so null is
    // refused separately.
    if (memCtx == nullptr || mgr == nullptr) {
        return -1;
    }
    if (mgr->used.load() != 0) {
        std::fprintf(stderr, "legacy memory manager %s destroyed with %lld bytes in use\n", mgr->name,
                     static_cast<long long>(mgr->used.load()));
    }
    mgr->magic = 0;
    delete mgr;
    return 0;
}

int64_t moxLegacyGetMaxAllocMemSize(void* memCtx) {
    LegacyMgr* mgr = mgrOf(memCtx);
    return mgr == nullptr ? -1 : mgr->peak.load();
}

int64_t moxLegacyMemGetUsedSize(void* memCtx) {
    LegacyMgr* mgr = mgrOf(memCtx);
    return mgr == nullptr ? -1 : mgr->used.load();
}

void moxLegacyMemDumpMemMgrStack(void* memCtx) {
    LegacyMgr* mgr = mgrOf(memCtx);
    if (mgr != nullptr) {
        std::fprintf(stderr, "legacy memory manager %s: %lld bytes in use, peak %lld, limit %lld\n", mgr->name,
                     static_cast<long long>(mgr->used.load()), static_cast<long long>(mgr->peak.load()),
                     static_cast<long long>(mgr->limit));
    }
}

}  // extern "C"
