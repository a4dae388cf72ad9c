/* Preloaded into the installer by the early digest tests: counts, per
 * thread, the bytes read() from package volumes (names containing ".pkg",
 * other than its log and its signature), and notes in the file named by
 * OZM_READ_TRACE, when a thread writes its next line after the log line
 * "Verifying .pkg integrity..." (the verdict), how many package bytes that
 * thread had read by then: 0 when opening the package did not read it for
 * its digests. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static __thread unsigned long long packageBytes;
static __thread int verifying;

static int isPackage(int fd)
{
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    return strstr(path, ".pkg") != NULL && strstr(path, ".log") == NULL && strstr(path, ".sig") == NULL;
}

ssize_t read(int fd, void *data, size_t size)
{
    static ssize_t (*real)(int, void *, size_t);
    if (!real)
        real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    const ssize_t got = real(fd, data, size);
    if (got > 0 && getenv("OZM_READ_TRACE") && isPackage(fd))
        packageBytes += (unsigned long long)got;
    return got;
}

ssize_t write(int fd, const void *data, size_t size)
{
    static ssize_t (*real)(int, const void *, size_t);
    if (!real)
        real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    static const char verify[] = "Verifying .pkg integrity...";
    const char *trace = getenv("OZM_READ_TRACE");
    if (trace && memmem(data, size, verify, sizeof verify - 1)) {
        verifying = 1;
    } else if (trace && verifying) {
        verifying = 0;
        char line[64];
        const int n = snprintf(line, sizeof line, "%llu\n", packageBytes);
        const int out = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            if (n > 0)
                real(out, line, (size_t)n);
            close(out);
        }
    }
    return real(fd, data, size);
}
