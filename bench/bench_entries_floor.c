/* The floor of many single file entries, for bench/run-entries-floor.sh:
 *
 *   bench_entries_floor SOURCE-TREE DESTINATION LOG
 *
 * reads every regular file below SOURCE-TREE into memory and makes its
 * directories below DESTINATION (neither timed), then does for each file
 * only what an installer must: a log line, the file created and written, read
 * back through the file system to its end and its MD5 compared, chmod,
 * lchown, and a second log line; nothing else (no package to read, no
 * checks of the destination). Prints "SECONDS FILES". */
#define _XOPEN_SOURCE 700
#include <openssl/evp.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct entry {
    char *name; /* relative to the tree */
    char *data;
    size_t size;
    unsigned char md5[16];
};

static struct entry *entries;
static size_t count, capacity;
static size_t root_length;
static const char *destination;

static void die(const char *what)
{
    perror(what);
    exit(1);
}

static void md5_of(const EVP_MD *md5, const char *data, size_t size, unsigned char out[16])
{
    unsigned int length = 0;
    if (EVP_Digest(data, size, out, &length, md5, NULL) != 1 || length != 16)
        die("md5");
}

static int collect(const char *path, const struct stat *st, int kind, struct FTW *ftw)
{
    (void)ftw;
    const char *relative = path + root_length;
    if (*relative == '/')
        ++relative;
    if (kind == FTW_D && *relative) {
        char target[4096];
        snprintf(target, sizeof target, "%s/%s", destination, relative);
        if (mkdir(target, 0755) != 0 && errno != EEXIST)
            die(target);
        return 0;
    }
    if (kind != FTW_F || !S_ISREG(st->st_mode))
        return 0;
    if (count == capacity) {
        capacity = capacity ? capacity * 2 : 1024;
        entries = realloc(entries, capacity * sizeof *entries);
        if (!entries)
            die("realloc");
    }
    struct entry *e = &entries[count++];
    e->name = strdup(relative);
    e->size = (size_t)st->st_size;
    e->data = malloc(e->size ? e->size : 1);
    const int fd = open(path, O_RDONLY);
    if (fd < 0 || !e->name || !e->data || read(fd, e->data, e->size) != (ssize_t)e->size)
        die(path);
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fputs("usage: bench_entries_floor SOURCE-TREE DESTINATION LOG\n", stderr);
        return 2;
    }
    destination = argv[2];
    root_length = strlen(argv[1]);
    if (mkdir(destination, 0755) != 0 && errno != EEXIST)
        die(destination);
    if (nftw(argv[1], collect, 16, FTW_PHYS) != 0)
        die(argv[1]);
    const EVP_MD *md5 = EVP_MD_fetch(NULL, "MD5", NULL);
    if (!md5)
        die("MD5");
    for (size_t i = 0; i < count; ++i)
        md5_of(md5, entries[i].data, entries[i].size, entries[i].md5);
    const int log = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (log < 0)
        die(argv[3]);
    char *back = malloc(64 * 1024);
    if (!back)
        die("malloc");

    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (size_t i = 0; i < count; ++i) {
        const struct entry *e = &entries[i];
        char path[4096];
        char line[4200];
        snprintf(path, sizeof path, "%s/%s", destination, e->name);
        int n = snprintf(line, sizeof line, "    installing '%s'\n", path);
        if (write(log, line, (size_t)n) != n)
            die("log");
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || write(fd, e->data, e->size) != (ssize_t)e->size || close(fd) != 0)
            die(path);
        /* Read back to the end (a read that returns nothing), then hashed. */
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            die(path);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        if (!ctx || EVP_DigestInit_ex(ctx, md5, NULL) != 1)
            die("md5");
        ssize_t got;
        while ((got = read(fd, back, 64 * 1024)) > 0)
            EVP_DigestUpdate(ctx, back, (size_t)got);
        if (got < 0)
            die(path);
        close(fd);
        unsigned char digest[16];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        EVP_MD_CTX_free(ctx);
        if (memcmp(digest, e->md5, 16) != 0) {
            fprintf(stderr, "bench_entries_floor: %s reads back wrong\n", path);
            return 1;
        }
        if (chmod(path, 0644) != 0 || lchown(path, 0, 0) != 0)
            die(path);
        n = snprintf(line, sizeof line, "    completed successfully.\n");
        if (write(log, line, (size_t)n) != n)
            die("log");
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%.3f %zu\n", (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9, count);
    return 0;
}
