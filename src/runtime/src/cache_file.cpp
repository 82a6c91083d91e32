// Cache files: opened without blocking, used only when they are regular files.
#include "runtime/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ubo {

namespace {

// Opens path without blocking and keeps it only when it is a regular file; -1 otherwise.
int openRegular(const std::string& path, int flags, struct stat* st) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no peer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. The mode counts only with O_CREAT.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return -1;
    // Tests the open descriptor, not the path, so st describes the very file used afterwards.
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

CacheFileRead readCacheFile(const std::string& path, size_t maxBytes, std::string* bytes) {
    bytes->clear();
    struct stat st {};
    const int fd = openRegular(path, O_RDONLY, &st);
    if (fd < 0) return CacheFileRead::kUnreadable;
    // Checked before allocating; a size equal to maxBytes is accepted.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
        ::close(fd);
        return CacheFileRead::kTooLarge;
    }
    bytes->assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t got = ::read(fd, &(*bytes)[done], bytes->size() - done);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 means the file shrank after fstat; the length check below turns that into
        // kUnreadable.
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    if (done != bytes->size()) {
        bytes->clear();
        return CacheFileRead::kUnreadable;
    }
    return CacheFileRead::kOk;
}

bool writeCacheFile(const std::string& path, const void* data, size_t size) {
    struct stat st {};
    const int fd = openRegular(path, O_WRONLY | O_CREAT | O_TRUNC, &st);
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, p + done, size - done);
        // A signal before any byte was written is no failure, so the same range is tried again.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<size_t>(put);
    }
    // close can report a delayed write error, so its result counts too.
    const bool closed = ::close(fd) == 0;
    return done == size && closed;
}

}  // namespace ubo
