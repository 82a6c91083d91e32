// A memory manager library without its stack-dump entry point.
#include <cstdint>
#include <cstdlib>

extern "C" {
// The three create functions return null and the two size queries return zero, so callers get no
// manager handle, while allocation and release ignore their handle argument and pass straight on
// to malloc and free.
__attribute__((visibility("default"))) void* moxLegacyMemMgrCreate(int32_t, const char*) { return nullptr; }
__attribute__((visibility("default"))) void* moxLegacyMemMgrCreateV1(int32_t, const char*, int32_t) { return nullptr; }
__attribute__((visibility("default"))) void* moxLegacyMemMgrCreateV2(void*, int32_t, const char*) { return nullptr; }
__attribute__((visibility("default"))) void* moxLegacyMemAlloc(void*, int32_t size, int64_t, int64_t, const char*,
                                                               int32_t) {
    // A negative size becomes a huge size_t here, so malloc fails and returns null.
    return std::malloc(static_cast<size_t>(size));
}
__attribute__((visibility("default"))) void moxLegacyMemFree(void*, void* block) { std::free(block); }
__attribute__((visibility("default"))) int32_t moxLegacyMemMgrDestroy(void*) { return 0; }
__attribute__((visibility("default"))) int64_t moxLegacyGetMaxAllocMemSize(void*) { return 0; }
__attribute__((visibility("default"))) int64_t moxLegacyMemGetUsedSize(void*) { return 0; }
}
