/* Share buffers over memfd + mmap: the six entry points the library loads, and test hooks. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* Owns its descriptor and mapping, and sits in one handler's list from the end of a successful
   allocation until a release unlinks it. */
typedef struct Buffer {
    int fd;
    void* address;
    size_t size;
    struct Buffer* next;
} Buffer;

typedef struct Handler {
    Buffer* buffers;
} Handler;

/* Guards the counters and settings below and the buffer list of each handler. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_live = 0;
static int g_refuseNext = 0;
static int g_syncStarts = 0;
static int g_syncEnds = 0;
static int g_failSyncs = 0; /* syncs still to fail */
static int g_fillByte = -1; /* below 0: new buffers keep the zero pages of memfd */

/* A descriptor above 2, so that no buffer can be taken for a standard stream. */
static int makeFd(size_t size) {
    int fd = memfd_create("zamu_sharebuf", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (fd < 3) {
        /* Takes the lowest free descriptor from 3 up, then closes the low one: with stdin closed,
           memfd_create can return 0, and the buffer then ends up at 3 or above. */
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = moved;
        if (fd < 0) return -1;
    }
    /* A new memfd is empty, and touching a mapped page past the end of the file raises SIGBUS, so
       the size is set before the file is mapped. */
    if (ftruncate(fd, (off_t)size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

EXPORT void* zamuCreateShareBufAllocHandler(void) { return calloc(1, sizeof(Handler)); }

/* Prepares the buffer without the lock and links it in last, so a failure on the way has only its
   own descriptor and memory to undo. The outputs are written on success only. */
EXPORT int zamuShareBufAllocWithCache(void** handler, int size, int cached, int* fd, void** address) {
    (void)cached;
    if (!handler || !*handler || !fd || !address || size <= 0) return -EINVAL;
    pthread_mutex_lock(&g_lock);
    if (g_refuseNext > 0) {
        --g_refuseNext;
        pthread_mutex_unlock(&g_lock);
        return -ENOMEM;
    }
    pthread_mutex_unlock(&g_lock);

    Buffer* buffer = calloc(1, sizeof(Buffer));
    if (!buffer) return -ENOMEM;
    buffer->size = (size_t)size;
    buffer->fd = makeFd(buffer->size);
    if (buffer->fd < 0) {
        free(buffer);
        return -ENOMEM;
    }
    /* Shared, so that writes through this address reach the memfd and whoever else maps the
       descriptor. */
    buffer->address = mmap(NULL, buffer->size, PROT_READ | PROT_WRITE, MAP_SHARED, buffer->fd, 0);
    if (buffer->address == MAP_FAILED) {
        close(buffer->fd);
        free(buffer);
        return -ENOMEM;
    }
    pthread_mutex_lock(&g_lock);
    int fill = g_fillByte;
    pthread_mutex_unlock(&g_lock);
    /* Works on a copy of the setting, outside the lock, so a large fill does not hold up other
       threads. */
    if (fill >= 0) memset(buffer->address, fill, buffer->size);
    Handler* h = (Handler*)*handler;
    pthread_mutex_lock(&g_lock);
    buffer->next = h->buffers;
    h->buffers = buffer;
    ++g_live;
    pthread_mutex_unlock(&g_lock);
    *fd = buffer->fd;
    *address = buffer->address;
    return 0;
}

EXPORT int zamuShareBufRelease(void** handler, int* fd, void** address) {
    if (!handler || !*handler || !fd || !address) return -EINVAL;
    Handler* h = (Handler*)*handler;
    pthread_mutex_lock(&g_lock);
    /* link points at the pointer that leads to the current node, so unlinking the first buffer
       needs no special case. Descriptor and address must both match. */
    Buffer** link = &h->buffers;
    while (*link && !((*link)->fd == *fd && (*link)->address == *address)) link = &(*link)->next;
    Buffer* buffer = *link;
    if (buffer) {
        *link = buffer->next;
        --g_live;
    }
    pthread_mutex_unlock(&g_lock);
    /* The caller's descriptor and address stay as they were when no buffer matches. */
    if (!buffer) return -ENOENT;
    munmap(buffer->address, buffer->size);
    close(buffer->fd);
    free(buffer);
    *fd = -1;
    *address = NULL;
    return 0;
}

EXPORT void zamuReleaseShareBufAllocHandler(void** handler) {
    if (!handler || !*handler) return;
    Handler* h = (Handler*)*handler;
    pthread_mutex_lock(&g_lock);
    Buffer* buffer = h->buffers;
    while (buffer) {
        /* Must be read before the node is freed. */
        Buffer* next = buffer->next;
        munmap(buffer->address, buffer->size);
        close(buffer->fd);
        free(buffer);
        --g_live;
        buffer = next;
    }
    pthread_mutex_unlock(&g_lock);
    free(h);
    *handler = NULL;
}

static int knownFd(Handler* h, int fd) {
    int found = 0;
    pthread_mutex_lock(&g_lock);
    /* A null handler has no buffers, so no descriptor is known to it. */
    for (Buffer* b = h ? h->buffers : NULL; b; b = b->next) {
        if (b->fd == fd) found = 1;
    }
    pthread_mutex_unlock(&g_lock);
    return found;
}

/* The mapping is coherent here: the syncs only check the descriptor and count. */
/* Counts one sync; -EIO while failures are pending. */
static int countSync(int* counter) {
    int ret = 0;
    pthread_mutex_lock(&g_lock);
    /* A failed sync uses up one pending failure and is not counted: with 2 pending, two calls
       return -EIO and the third raises its counter. */
    if (g_failSyncs > 0) {
        --g_failSyncs;
        ret = -EIO;
    } else {
        ++*counter;
    }
    pthread_mutex_unlock(&g_lock);
    return ret;
}

EXPORT int zamuShareBufCPUSyncStart(void* handler, int fd, int mode, int offset, int length) {
    (void)mode, (void)offset, (void)length;
    /* Checked first, so a call with an unknown descriptor uses up no pending failure. */
    if (!knownFd((Handler*)handler, fd)) return -EBADF;
    return countSync(&g_syncStarts);
}

EXPORT int zamuShareBufCPUSyncEnd(void* handler, int fd, int mode, int offset, int length) {
    (void)mode, (void)offset, (void)length;
    if (!knownFd((Handler*)handler, fd)) return -EBADF;
    return countSync(&g_syncEnds);
}

/* Test hooks. */
EXPORT int zamuShareBufTestLiveCount(void) {
    pthread_mutex_lock(&g_lock);
    int live = g_live;
    pthread_mutex_unlock(&g_lock);
    return live;
}

EXPORT void zamuShareBufTestRefuseNext(int count) {
    pthread_mutex_lock(&g_lock);
    g_refuseNext = count;
    pthread_mutex_unlock(&g_lock);
}

EXPORT void zamuShareBufTestSyncCounts(int* starts, int* ends) {
    /* Both counts are read under one lock, so they belong to the same moment. */
    pthread_mutex_lock(&g_lock);
    *starts = g_syncStarts;
    *ends = g_syncEnds;
    pthread_mutex_unlock(&g_lock);
}

/* The next count syncs (start or end) fail. */
EXPORT void zamuShareBufTestFailSyncs(int count) {
    pthread_mutex_lock(&g_lock);
    g_failSyncs = count;
    pthread_mutex_unlock(&g_lock);
}

/* New buffers filled with byte (0..255); below 0 stops filling. */
EXPORT void zamuShareBufTestFillNew(int byte) {
    pthread_mutex_lock(&g_lock);
    /* 300 becomes 255, while -1 stays negative and turns the filling off. */
    g_fillByte = byte > 255 ? 255 : byte;
    pthread_mutex_unlock(&g_lock);
}
