/*
 * Binds six share-buffer functions from the first usable candidate library and wraps them as
 * allocate, release and CPU sync calls. The process-wide instance loads the library and then
 * creates one handler, which all buffers share. Each wrapper tests that handler first, so after a
 * failed start-up the calls return 6 instead of reaching an unbound function. The library's own
 * error codes go to the log only; callers see 0 or 6.
 */
#include "runtime/IonHelper.h"

#include <dlfcn.h>

#include "kel/kel_debugger.h"
#include "runtime/library_candidates.h"

namespace ubo {

namespace {

// The file name of a candidate, with or without its folder.
bool namesFile(const std::string& path, const std::string& file) {
    // For "/vendor/lib64/libzamu.mempool.so" the last slash is at 13, so the comparison starts at
    // 14. A bare name has no slash and is compared from 0.
    const size_t slash = path.rfind('/');
    return path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, file) == 0;
}

}  // namespace

IonHelper& IonHelper::getInstance() {
    static IonHelper instance;
    return instance;
}

const std::vector<std::string>& IonHelper::candidates() {
    static const std::vector<std::string> paths = {
        "/vendor/lib64/libzamu.mempool.so",
        "/vendor/lib64/libzamu_platform_common.so",
#ifndef __ANDROID__
        // The bare name resolves through the library's run path (build and install tree alike).
        "libzamu.mempool.so",
#endif
    };
    return paths;
}

IonHelper::IonHelper() {
    if (loadSymbol() != 0) {
        BLOGE("IonHelper loadSymbol failed\n");
        // The create function is unbound at this point, so no handler can be made.
        return;
    }
    handler = zamuCreateShareBufAllocHandler();
    if (!handler) BLOGE("zamuCreateShareBufAllocHandler failed\n");
}

IonHelper::~IonHelper() {
    if (handler) {
        // The handler goes first because its release function lives in the library that is closed
        // next.
        zamuReleaseShareBufAllocHandler(&handler);
        handler = nullptr;
    }
    if (library) {
        dlclose(library);
        library = nullptr;
    }
}

int IonHelper::loadSymbol() {
    // Result when no candidate opens at all; a rejected library overwrites it with loadLibrary's
    // code.
    int result = 6;
    const std::vector<std::string>& paths = candidates();
    const int at = openCandidate(
        paths, [](const std::string& path, const char*) { BLOGE("Failed to dlopen %s", path.c_str()); },
        [&](void* lib, const std::string& path) { return (result = loadLibrary(lib, path)) == 0; });
    if (at < 0) return result;
    // Compares the file name alone, so both the vendor path and the bare name are reported as
    // mempool.
    if (namesFile(paths[at], "libzamu.mempool.so")) BLOGD("use mempool");
    return 0;
}

int IonHelper::loadLibrary(void* lib, const std::string& path) {
    struct Entry {
        const char* name;
        void** slot;
    };
    const Entry entries[] = {
        {"zamuCreateShareBufAllocHandler", reinterpret_cast<void**>(&zamuCreateShareBufAllocHandler)},
        {"zamuShareBufAllocWithCache", reinterpret_cast<void**>(&zamuShareBufAllocWithCache)},
        {"zamuShareBufRelease", reinterpret_cast<void**>(&zamuShareBufRelease)},
        {"zamuReleaseShareBufAllocHandler", reinterpret_cast<void**>(&zamuReleaseShareBufAllocHandler)},
        {"zamuShareBufCPUSyncStart", reinterpret_cast<void**>(&zamuShareBufCPUSyncStart)},
        {"zamuShareBufCPUSyncEnd", reinterpret_cast<void**>(&zamuShareBufCPUSyncEnd)},
    };
    for (const Entry& entry : entries) {
        *entry.slot = dlsym(lib, entry.name);
        if (!*entry.slot) {
            BLOGE("Failed to load symbol %s from %s", entry.name, path.c_str());
            // All or nothing: slots filled in earlier rounds would otherwise point into the
            // library being closed, and a mix of functions from two libraries is ruled out.
            for (const Entry& clear : entries) *clear.slot = nullptr;
            dlclose(lib);
            library = nullptr;
            return 6;
        }
    }
    library = lib;
    return 0;
}

// On success fd and vaddr hold what the library filled in, and the caller owns the buffer until it
// passes both to release. The tag is ignored.
int IonHelper::allocate(int size, int* fd, void** vaddr, const std::string& /*tag*/) {
    if (!handler) {
        BLOGE("Ion handle is nullptr. Allocate ion buffer failed.\n");
        return 6;
    }
    const int ret = zamuShareBufAllocWithCache(&handler, size, 1, fd, vaddr);
    if (ret != 0) {
        BLOGE("zamuShareBufAllocWithCache failed. ret %d\n", ret);
        return 6;
    }
    return 0;
}

// Takes the addresses of the descriptor and mapping that allocate filled; both must belong to the
// same buffer.
int IonHelper::release(int* fd, void** vaddr) {
    if (!handler) {
        BLOGE("Ion handle is nullptr. Release ion buffer failed.\n");
        return 6;
    }
    const int ret = zamuShareBufRelease(&handler, fd, vaddr);
    if (ret != 0) {
        BLOGE("zamuShareBufRelease failed. ret %d\n", ret);
        return 6;
    }
    return 0;
}

// Opens a CPU access period on the buffer, which cpuSyncEnd closes. fd is read without a null
// check, so it must point to a live descriptor.
int IonHelper::cpuSyncStart(int* fd) {
    if (!handler) {
        BLOGE("Ion handle is nullptr. CPU sync start failed.\n");
        return 6;
    }
    // The sync calls take the handler by value, while allocate and release pass its address.
    const int ret = zamuShareBufCPUSyncStart(handler, *fd, 3, 0, 0);
    if (ret != 0) {
        BLOGE("zamuShareBufCPUSyncStart failed. ret %d\n", ret);
        return 6;
    }
    return 0;
}

int IonHelper::cpuSyncEnd(int* fd) {
    if (!handler) {
        BLOGE("Ion handle is nullptr. CPU sync end failed.\n");
        return 6;
    }
    const int ret = zamuShareBufCPUSyncEnd(handler, *fd, 3, 0, 0);
    if (ret != 0) {
        BLOGE("zamuShareBufCPUSyncEnd failed. ret %d\n", ret);
        return 6;
    }
    return 0;
}

}  // namespace ubo
