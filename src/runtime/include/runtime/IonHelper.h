// Adapter of the maker's share-buffer library, loaded at run time.
#pragma once

#include <string>
#include <vector>

namespace ubo {

class IonHelper {
public:
    using CreateHandlerFn = void* (*)();
    using AllocWithCacheFn = int (*)(void** handler, int size, int cached, int* fd, void** vaddr);
    using ReleaseFn = int (*)(void** handler, int* fd, void** vaddr);
    using ReleaseHandlerFn = void (*)(void** handler);
    using CpuSyncFn = int (*)(void* handler, int fd, int mode, int offset, int length);

    // The process-wide helper, made on first use: it loads the library and creates the handler.
    static IonHelper& getInstance();
    // The libraries tried in order: the Android ones, then the host build's stand-in.
    static const std::vector<std::string>& candidates();

    IonHelper();
    ~IonHelper();
    IonHelper(const IonHelper&) = delete;
    IonHelper& operator=(const IonHelper&) = delete;

    // A cached share buffer of size bytes: 0, or 6 (refused, or no handler). The tag is unused.
    int allocate(int size, int* fd, void** vaddr, const std::string& tag);
    int release(int* fd, void** vaddr);
    int cpuSyncStart(int* fd);
    int cpuSyncEnd(int* fd);
    void deinit() {}

    bool hasHandler() const { return handler != nullptr; }

private:
    int loadSymbol();
    // The entry points of an opened library; it is closed when one is missing.
    int loadLibrary(void* lib, const std::string& path);

    CreateHandlerFn zamuCreateShareBufAllocHandler = nullptr;
    AllocWithCacheFn zamuShareBufAllocWithCache = nullptr;
    ReleaseFn zamuShareBufRelease = nullptr;
    ReleaseHandlerFn zamuReleaseShareBufAllocHandler = nullptr;
    CpuSyncFn zamuShareBufCPUSyncStart = nullptr;
    CpuSyncFn zamuShareBufCPUSyncEnd = nullptr;
    void* handler = nullptr;
    void* library = nullptr;
};

}  // namespace ubo
