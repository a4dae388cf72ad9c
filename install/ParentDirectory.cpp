#include "install/ParentDirectory.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

ParentDirectory::~ParentDirectory()
{
    forget();
}

void ParentDirectory::forget()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_name.clear();
}

int ParentDirectory::directoryOf(const char *path, const char **leaf)
{
    const char *slash = std::strrchr(path, '/');
    // "/name" and names without a directory are short already.
    if (!slash || slash == path)
        return -1;
    const char *name = slash + 1;
    if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return -1;
    const size_t length = size_t(slash - path);
    if (m_name.size() != length || std::memcmp(m_name.data(), path, length) != 0) {
        forget();
        m_name.assign(path, length);
        // Opened as a walk of the whole path passes it: links followed,
        // search permission only. One that cannot be opened leaves the
        // calls on the whole path, which then fail as they would anyway.
        m_fd = ::open(m_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    *leaf = name;
    return m_fd;
}

int ParentDirectory::lstat(const char *path, struct stat *status)
{
    const char *leaf = nullptr;
    const int fd = directoryOf(path, &leaf);
    return fd < 0 ? ::lstat(path, status) : ::fstatat(fd, leaf, status, AT_SYMLINK_NOFOLLOW);
}

int ParentDirectory::stat(const char *path, struct stat *status)
{
    const char *leaf = nullptr;
    const int fd = directoryOf(path, &leaf);
    return fd < 0 ? ::stat(path, status) : ::fstatat(fd, leaf, status, 0);
}

int ParentDirectory::setTimes(const char *path, time_t instant)
{
    const struct timespec times[2] = {{instant, 0}, {instant, 0}};
    const char *leaf = nullptr;
    const int fd = directoryOf(path, &leaf);
    return ::utimensat(fd < 0 ? AT_FDCWD : fd, fd < 0 ? path : leaf, times, 0);
}
