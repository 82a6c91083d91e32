// Reading and writing cache files without ever blocking on what sits at the path.
#pragma once

#include <cstddef>
#include <string>

namespace ubo {

enum class CacheFileRead {
    kOk,          // the whole file is in *bytes
    kUnreadable,  // missing, not a regular file, or a failed read
    kTooLarge,    // a regular file longer than the limit; nothing read
};

// Reads the regular file at path into *bytes (cleared on every failure). The path is opened
// without blocking, so a FIFO or a device there is refused at once.
CacheFileRead readCacheFile(const std::string& path, size_t maxBytes, std::string* bytes);

// Creates or truncates the regular file at path and writes size bytes. False when the path
// cannot be opened without blocking, is not a regular file, or a write fails.
bool writeCacheFile(const std::string& path, const void* data, size_t size);

}  // namespace ubo
