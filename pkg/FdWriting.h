#pragma once

#include <QtGlobal>

#include <cerrno>

#include <unistd.h>

// Writes all `size` bytes at `data` to `fd`, calling again after an
// interrupted or short write. False on an error, or on a write that takes
// nothing (which would otherwise loop for ever).
inline bool writeFully(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}
