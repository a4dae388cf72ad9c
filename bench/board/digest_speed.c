/* Where a signed install's time goes on the board: the seconds of one pass
 * over FILE in 64 KiB reads (the installer's block size), reading alone and
 * with each digest, through the same OpenSSL the installer links against.
 * FILE is read once first, so that every pass reads from the page cache.
 *
 *   digest_speed FILE
 *
 * Prints "D NAME SECONDS" per pass (NAME: read, md5, sha256); exit status 1
 * when FILE cannot be read or a digest fails. Built for the board by
 * bench/run-board.sh.
 */
#include <openssl/evp.h>

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One pass over the file; md NULL: reading alone. */
static int pass(const char *path, const EVP_MD *md, const char *name)
{
    static unsigned char buffer[64 * 1024];
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outSize = 0;
    EVP_MD_CTX *ctx = NULL;
    const double start = now();
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    if (md) {
        ctx = EVP_MD_CTX_new();
        if (!ctx || EVP_DigestInit_ex(ctx, md, NULL) != 1)
            goto failed;
    }
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0)
            goto failed;
        if (n == 0)
            break;
        if (ctx && EVP_DigestUpdate(ctx, buffer, (size_t)n) != 1)
            goto failed;
    }
    if (ctx && EVP_DigestFinal_ex(ctx, out, &outSize) != 1)
        goto failed;
    EVP_MD_CTX_free(ctx);
    close(fd);
    printf("D %s %.3f\n", name, now() - start);
    fflush(stdout);
    return 1;

failed:
    EVP_MD_CTX_free(ctx);
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("usage: digest_speed FILE\n", stderr);
        return 2;
    }
    if (!pass(argv[1], NULL, "warm") || !pass(argv[1], NULL, "read") || !pass(argv[1], EVP_md5(), "md5")
        || !pass(argv[1], EVP_sha256(), "sha256")) {
        fprintf(stderr, "digest_speed: cannot read %s through\n", argv[1]);
        return 1;
    }
    return 0;
}
