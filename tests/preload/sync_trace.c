/* Preloaded into the installer by the durability tests: notes, in the file
 * named by OZM_SYNC_TRACE and in the order they happen, every syncfs() with
 * the directory it was asked for, the write of the log's success line and
 * the final line printed, so that a test can tell whether what the run
 * wrote was flushed before the run said how it ended. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char *what, const char *detail)
{
    const char *trace = getenv("OZM_SYNC_TRACE");
    static ssize_t (*realWrite)(int, const void *, size_t);
    if (!trace)
        return;
    if (!realWrite)
        realWrite = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    char line[4200];
    const int n = snprintf(line, sizeof line, "%s %s\n", what, detail);
    const int fd = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (n > 0)
        realWrite(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    close(fd);
}

int syncfs(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    const int result = real(fd);
    note("syncfs", path);
    return result;
}

ssize_t write(int fd, const void *data, size_t size)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (!real)
        real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    static const char success[] = "Update completed sucessfully.";
    if (memmem(data, size, success, sizeof success - 1))
        note("log", success);
    return real(fd, data, size);
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    static size_t (*real)(const void *, size_t, size_t, FILE *);
    if (!real)
        real = (size_t(*)(const void *, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "fwrite");
    static const char final[] = "SYSTEM UPDATE ";
    if (size == 1 && memmem(data, count, final, sizeof final - 1)) {
        char text[128];
        const size_t n = count < sizeof text - 1 ? count : sizeof text - 1;
        memcpy(text, data, n);
        text[n] = '\0';
        note("printed", text);
    }
    return real(data, size, count, stream);
}
