#pragma once

#include <ctime>
#include <string>

#include <sys/stat.h>

// File system calls on many paths that share a directory, made relative to
// that directory opened once. The kernel walks an absolute path component
// by component on every call, and a tar's listing names thousands of
// entries in a few directories: on the board each walk costs more than the
// call itself. Each call behaves as the same call on the whole path would
// (links in the directory part followed, the last component as the call
// takes it); a path whose last component is empty, "." or ".." is used
// whole. Keeps the last directory it opened: nothing may move or replace a
// directory above the paths while one is in use, and it belongs to one
// thread at a time.
class ParentDirectory
{
public:
    ParentDirectory() = default;
    ~ParentDirectory();
    ParentDirectory(const ParentDirectory &) = delete;
    ParentDirectory &operator=(const ParentDirectory &) = delete;

    // As lstat(2) and stat(2).
    int lstat(const char *path, struct stat *status);
    int stat(const char *path, struct stat *status);
    // As utime(2) with both times `instant`: a link's target gets them.
    int setTimes(const char *path, time_t instant);

private:
    // The opened directory of `path` and its last component in `leaf`;
    // -1 when the path is to be used whole.
    int directoryOf(const char *path, const char **leaf);
    void forget();

    // The directory part of the last path; empty before the first (a
    // directory part is never empty: "/name" is used whole).
    std::string m_name;
    int m_fd = -1;
};
