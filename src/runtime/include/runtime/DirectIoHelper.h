// Adapter of the Android dma-buf heap library, loaded at run time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ubo {

class DirectIoHelper {
public:
    using CreateAllocatorFn = void* (*)();
    using FreeAllocatorFn = void (*)(void* allocator);
    using AllocFileBackendFn = int (*)(void* allocator, const char* heapName, size_t length, unsigned int heapFlags,
                                       size_t legacyAlign);

    static DirectIoHelper& getInstance();
    static const std::vector<std::string>& candidates();

    DirectIoHelper();
    ~DirectIoHelper();
    DirectIoHelper(const DirectIoHelper&) = delete;
    DirectIoHelper& operator=(const DirectIoHelper&) = delete;

    // Unmaps len bytes at *addr, closes *fd and frees *allocator, clearing each; always 0.
    int free(void** allocator, int* fd, void** addr, size_t len);

    bool loaded() const { return library != nullptr; }

private:
    int loadSymbol();
    // The entry points of an opened library; it is closed when one is missing.
    int loadLibrary(void* lib);

    CreateAllocatorFn CreateDmabufHeapBufferAllocator = nullptr;
    FreeAllocatorFn FreeDmabufHeapBufferAllocator = nullptr;
    AllocFileBackendFn DmabufHeapAllocFileBackend = nullptr;
    void* library = nullptr;
};

}  // namespace ubo
