/* Preloaded into the installer by the read-back tests: makes the file system
 * misbehave for files whose path contains OZM_IO_FAULT_FILE, as
 * OZM_IO_FAULT says:
 *   "short-write"  the file holds at most 1.5 MiB: a write reaching past
 *                  that stores only what fits and returns its count, the next
 *                  one fails with ENOSPC (a partition that fills up);
 *   "read-back"    every read from a descriptor open for reading only fails
 *                  with EIO (a medium that cannot give back what it took). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static const off_t fileLimit = 3 * 512 * 1024;

static int isFaulty(int fd, const char *fault)
{
    const char *wanted = getenv("OZM_IO_FAULT");
    const char *name = getenv("OZM_IO_FAULT_FILE");
    if (!wanted || !name || strcmp(wanted, fault) != 0)
        return 0;
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    return strstr(path, name) != NULL;
}

static int readOnly(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

/* How many of `size` bytes at `offset` still fit; -1 with ENOSPC when none. */
static ssize_t room(off_t offset, size_t size)
{
    if (offset >= fileLimit) {
        errno = ENOSPC;
        return -1;
    }
    return (ssize_t)(fileLimit - offset < (off_t)size ? fileLimit - offset : (off_t)size);
}

ssize_t write(int fd, const void *data, size_t size)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (!real)
        real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (size > 0 && isFaulty(fd, "short-write")) {
        const ssize_t fits = room(lseek(fd, 0, SEEK_CUR), size);
        if (fits < 0)
            return -1;
        size = (size_t)fits;
    }
    return real(fd, data, size);
}

ssize_t copy_file_range(int in, off_t *inOffset, int out, off_t *outOffset, size_t size, unsigned int flags)
{
    static ssize_t (*real)(int, off_t *, int, off_t *, size_t, unsigned int);
    if (!real)
        real = (ssize_t(*)(int, off_t *, int, off_t *, size_t, unsigned int))dlsym(RTLD_NEXT, "copy_file_range");
    if (size > 0 && isFaulty(out, "short-write")) {
        const ssize_t fits = room(outOffset ? *outOffset : lseek(out, 0, SEEK_CUR), size);
        if (fits < 0)
            return -1;
        size = (size_t)fits;
    }
    return real(in, inOffset, out, outOffset, size, flags);
}

ssize_t read(int fd, void *data, size_t size)
{
    static ssize_t (*real)(int, void *, size_t);
    if (!real)
        real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (readOnly(fd) && isFaulty(fd, "read-back")) {
        errno = EIO;
        return -1;
    }
    return real(fd, data, size);
}

/* Under _FILE_OFFSET_BITS=64 the name pread stands for pread64: the plain
 * symbol is given its name by hand. */
ssize_t preadPlain(int fd, void *data, size_t size, off_t offset) __asm__("pread");

ssize_t pread64(int fd, void *data, size_t size, off64_t offset)
{
    static ssize_t (*real)(int, void *, size_t, off64_t);
    if (!real)
        real = (ssize_t(*)(int, void *, size_t, off64_t))dlsym(RTLD_NEXT, "pread64");
    if (readOnly(fd) && isFaulty(fd, "read-back")) {
        errno = EIO;
        return -1;
    }
    return real(fd, data, size, offset);
}

ssize_t preadPlain(int fd, void *data, size_t size, off_t offset)
{
    return pread64(fd, data, size, offset);
}
