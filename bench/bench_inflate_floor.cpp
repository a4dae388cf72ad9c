// The decoding part of the floor of a compressed file's install, for
// bench/run-peers.sh:
//
//   bench_inflate_floor FILE
//
// compresses FILE into zlib records as the builder stores them (1 MiB
// blocks, libdeflate at the builder's level), one record at a time, and
// times only the installer's own uncompression of each record
// (ZlibRecords::RecordInflater into one block), on this thread. Prints the
// seconds of uncompression alone; the reading and compressing around it are
// not timed, and nothing is written. Exit status 1 when a record does not
// come back as it went in.

#include "pkg/ZlibRecords.h"

#include <QtEndian>

#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

int main(int argc, char **argv)
{
    using namespace ZlibRecords;
    if (argc != 2) {
        std::fputs("usage: bench_inflate_floor FILE\n", stderr);
        return 2;
    }
    std::FILE *in = std::fopen(argv[1], "rb");
    if (!in) {
        std::fprintf(stderr, "bench_inflate_floor: cannot read %s\n", argv[1]);
        return 2;
    }
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(
        libdeflate_alloc_compressor(libdeflateLevel), libdeflate_free_compressor);
    RecordInflater inflater;
    if (!compressor || !inflater.isValid()) {
        std::fputs("bench_inflate_floor: no libdeflate\n", stderr);
        return 2;
    }
    std::vector<char> block(static_cast<size_t>(blockSize));
    std::vector<char> record(size_t(lengthPrefixSize) + libdeflate_zlib_compress_bound(compressor.get(), size_t(blockSize)));
    std::vector<char> out(static_cast<size_t>(blockSize));
    std::chrono::steady_clock::duration decoding{};
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), in);
        if (n == 0)
            break;
        qToBigEndian<quint32>(quint32(n), record.data());
        const size_t length = libdeflate_zlib_compress(compressor.get(), block.data(), n,
                                                       record.data() + lengthPrefixSize, record.size() - lengthPrefixSize);
        if (length == 0) {
            std::fputs("bench_inflate_floor: a block does not compress\n", stderr);
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        const qint64 decoded = inflater.inflate(record.data(), lengthPrefixSize + qint64(length), out.data());
        decoding += std::chrono::steady_clock::now() - start;
        if (decoded != qint64(n) || std::memcmp(out.data(), block.data(), n) != 0) {
            std::fputs("bench_inflate_floor: a record does not come back as it went in\n", stderr);
            return 1;
        }
    }
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        std::fprintf(stderr, "bench_inflate_floor: cannot read %s\n", argv[1]);
        return 2;
    }
    std::printf("%.3f\n", std::chrono::duration<double>(decoding).count());
    return 0;
}
