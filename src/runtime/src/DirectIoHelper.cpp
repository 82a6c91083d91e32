/*
 * Binds three allocator functions from a library opened at run time, and releases a buffer's
 * mapping, descriptor and allocator. The process-wide instance loads on first use; a failure is
 * only logged and loading is not tried again. loadSymbol passes opened candidates to loadLibrary,
 * which keeps one only when every function resolves, and the destructor closes the one kept.
 */
#include "runtime/DirectIoHelper.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kel/kel_debugger.h"
#include "runtime/library_candidates.h"

namespace ubo {

DirectIoHelper& DirectIoHelper::getInstance() {
    static DirectIoHelper instance;
    return instance;
}

const std::vector<std::string>& DirectIoHelper::candidates() {
    static const std::vector<std::string> paths = {
        "/vendor/lib64/libdmabufheap.so",
#ifndef __ANDROID__
        // The bare name resolves through the library's run path (build and install tree alike).
        "libdmabufheap.so",
#endif
    };
    return paths;
}

DirectIoHelper::DirectIoHelper() {
    if (loadSymbol() != 0) BLOGE("DirectIoHelper loadSymbol failed\n");
}

DirectIoHelper::~DirectIoHelper() {
    if (library) {
        dlclose(library);
        library = nullptr;
    }
}

int DirectIoHelper::loadSymbol() {
    // Stays 2 when no candidate can be opened; otherwise it holds the last loadLibrary result.
    int result = 2;
    const int at = openCandidate(
        candidates(), [](const std::string& path, const char* why) { BLOGE("dlopen %s failed: %s", path.c_str(), why); },
        [&](void* lib, const std::string&) { return (result = loadLibrary(lib)) == 0; });
    return at < 0 ? result : 0;
}

int DirectIoHelper::loadLibrary(void* lib) {
    struct Entry {
        const char* name;
        void** slot;
    };
    const Entry entries[] = {
        {"CreateDmabufHeapBufferAllocator", reinterpret_cast<void**>(&CreateDmabufHeapBufferAllocator)},
        {"FreeDmabufHeapBufferAllocator", reinterpret_cast<void**>(&FreeDmabufHeapBufferAllocator)},
        {"DmabufHeapAllocFileBackend", reinterpret_cast<void**>(&DmabufHeapAllocFileBackend)},
    };
    for (const Entry& entry : entries) {
        *entry.slot = dlsym(lib, entry.name);
        if (!*entry.slot) {
            BLOGE("dlsym %s failed: %s", entry.name, dlerror());
            // Earlier rounds have already filled slots: if the third name is missing, the first
            // two would be left pointing into the library closed below.
            for (const Entry& clear : entries) *clear.slot = nullptr;
            dlclose(lib);
            library = nullptr;
            return 2;
        }
    }
    library = lib;
    return 0;
}

// Each argument may be null, and what is released is reset, so a second call with the same
// variables does nothing. len must be the mapped length.
int DirectIoHelper::free(void** allocator, int* fd, void** addr, size_t len) {
    if (addr && *addr) {
        munmap(*addr, len);
        *addr = nullptr;
    }
    // Descriptor 0 is valid, so only negative values count as empty.
    if (fd && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
    if (allocator && *allocator) {
        if (FreeDmabufHeapBufferAllocator) FreeDmabufHeapBufferAllocator(*allocator);
        *allocator = nullptr;
    }
    return 0;
}

}  // namespace ubo
