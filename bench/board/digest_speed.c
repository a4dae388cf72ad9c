/* Where a signed install's time goes on the board: the seconds of one pass
 * over FILE in 64 KiB reads (the installer's block size), reading alone and
 * with each digest, through the same OpenSSL the installer links against.
 * FILE is read once first, so that every pass reads from the page cache.
 *
 *   digest_speed FILE
 *
 * The keyed digests (poly1305, blake2smac) are the candidates for checking
 * blocks read again: a tag per 64 KiB read, under a fresh key each, as a
 * checked read makes them.
 *
 * Prints "D NAME SECONDS" per pass (NAME: read, md5, sha256, poly1305,
 * blake2smac, nh; a MAC the OpenSSL lacks is left out); exit status 1 when FILE
 * cannot be read or a digest fails. Built for the board by bench/run-board.sh.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <openssl/rand.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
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

/* One pass with a tag of each 64 KiB read under its own key. 0: failed;
 * -1: this OpenSSL has no such MAC. */
static int macPass(const char *path, const char *mac, size_t keySize, const char *name)
{
    static unsigned char buffer[64 * 1024];
    unsigned char key[32] = { 0 };
    unsigned char tag[64];
    size_t tagSize = 0;
    size_t outSize = 16;
    unsigned long index = 0;
    OSSL_PARAM params[2] = { OSSL_PARAM_END, OSSL_PARAM_END };
    EVP_MAC *m = EVP_MAC_fetch(NULL, mac, NULL);
    EVP_MAC_CTX *ctx = NULL;
    double start;
    int fd;
    if (!m)
        return -1;
    /* BLAKE2s tags are cut to Poly1305's 16 bytes, as the per-block state. */
    if (keySize != 32 || EVP_MAC_is_a(m, "BLAKE2SMAC"))
        params[0] = OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outSize);
    ctx = EVP_MAC_CTX_new(m);
    start = now();
    fd = open(path, O_RDONLY);
    if (!ctx || fd < 0)
        goto failed;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0)
            goto failed;
        if (n == 0)
            break;
        key[0] = (unsigned char)index;
        key[1] = (unsigned char)(index >> 8);
        ++index;
        if (EVP_MAC_init(ctx, key, keySize, params) != 1 || EVP_MAC_update(ctx, buffer, (size_t)n) != 1
            || EVP_MAC_final(ctx, tag, &tagSize, sizeof tag) != 1)
            goto failed;
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(m);
    close(fd);
    printf("D %s %.3f\n", name, now() - start);
    fflush(stdout);
    return 1;

failed:
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(m);
    if (fd >= 0)
        close(fd);
    return 0;
}

/* NH (UMAC's universal hash) over each 64 KiB read, twice, the key shifted
 * by two words (Toeplitz): the cheapest sound hash in plain C, against
 * Poly1305's assembler. */
static uint32_t nhKey[64 * 1024 / 4 + 2];
/* The sums are stored, so that the loop is not optimised away. */
static volatile uint64_t nhSink;

static int nhPass(const char *path, const char *name)
{
    static unsigned char buffer[64 * 1024];
    const double start = now();
    const int fd = open(path, O_RDONLY);
    if (fd < 0 || RAND_bytes((unsigned char *)nhKey, sizeof nhKey) != 1)
        return 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        uint64_t a0 = 0, a1 = 0;
        size_t i;
        if (n < 0) {
            close(fd);
            return 0;
        }
        if (n == 0)
            break;
        for (i = 0; i + 8 <= (size_t)n; i += 8) {
            uint32_t m0, m1;
            const uint32_t *k = nhKey + i / 4;
            memcpy(&m0, buffer + i, 4);
            memcpy(&m1, buffer + i + 4, 4);
            a0 += (uint64_t)(m0 + k[0]) * (m1 + k[1]);
            a1 += (uint64_t)(m0 + k[2]) * (m1 + k[3]);
        }
        nhSink ^= a0 ^ a1;
    }
    close(fd);
    printf("D %s %.3f\n", name, now() - start);
    fflush(stdout);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("usage: digest_speed FILE\n", stderr);
        return 2;
    }
    if (!pass(argv[1], NULL, "warm") || !pass(argv[1], NULL, "read") || !pass(argv[1], EVP_md5(), "md5")
        || !pass(argv[1], EVP_sha256(), "sha256") || !macPass(argv[1], "POLY1305", 32, "poly1305")
        || !macPass(argv[1], "BLAKE2SMAC", 32, "blake2smac") || !nhPass(argv[1], "nh")) {
        fprintf(stderr, "digest_speed: cannot read %s through\n", argv[1]);
        return 1;
    }
    return 0;
}
