/* dma-buf heap allocator over memfd: an allocator handle and file-backed buffers. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef struct Allocator {
    int buffers;
} Allocator;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_liveAllocators = 0;

EXPORT void* CreateDmabufHeapBufferAllocator(void) {
    Allocator* allocator = calloc(1, sizeof(Allocator));
    if (allocator) {
        pthread_mutex_lock(&g_lock);
        ++g_liveAllocators;
        pthread_mutex_unlock(&g_lock);
    }
    return allocator;
}

EXPORT void FreeDmabufHeapBufferAllocator(void* allocator) {
    if (!allocator) return;
    free(allocator);
    pthread_mutex_lock(&g_lock);
    --g_liveAllocators;
    pthread_mutex_unlock(&g_lock);
}

/* A buffer of length bytes; returns its descriptor (never 0, 1 or 2) or a negative errno. The
 * heap name, flags and alignment are accepted and not used. */
EXPORT int DmabufHeapAllocFileBackend(void* allocator, const char* heapName, size_t length, unsigned int heapFlags,
                                      size_t legacyAlign) {
    (void)heapName, (void)heapFlags, (void)legacyAlign;
    if (!allocator || length == 0) return -EINVAL;
    int fd = memfd_create("zamu_dmabuf", MFD_CLOEXEC);
    if (fd < 0) return -errno;
    if (fd < 3) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (moved < 0) return -errno;
        fd = moved;
    }
    if (ftruncate(fd, (off_t)length) != 0) {
        int err = errno;
        close(fd);
        return -err;
    }
    ++((Allocator*)allocator)->buffers;
    return fd;
}

/* Test hook: allocators made and not yet freed. */
EXPORT int DmabufHeapTestLiveAllocators(void) {
    pthread_mutex_lock(&g_lock);
    int live = g_liveAllocators;
    pthread_mutex_unlock(&g_lock);
    return live;
}
