#pragma once

#include <QtGlobal>

struct libdeflate_decompressor;

// The "qt" stored form of an entry: a stream of records, each on a 4-byte
// boundary, of a tag (u32), a length (u32) and `length` bytes plus padding.
// A data record holds one block of the file compressed as Qt's qCompress
// does (4-byte big-endian uncompressed length, then a zlib stream); the end
// record has length 0 and closes the stream.
namespace ZlibRecords {

constexpr quint32 dataTag = 256;
constexpr quint32 endTag = 257;
constexpr qint64 recordHeaderSize = 8;
// The writer compresses blocks of at most 1 MiB with libdeflate at its
// level 5 (zlib at level 6 where libdeflate cannot): the fastest level whose
// records stay within 2 % of `gzip -6` of the same data, measured by
// bench/bench_zlib_level on 48-64 MiB: log lines 0.970 of gzip's size at
// 2.4 times its speed, text of words and numbers 1.015 at 3.4, programs
// 1.000 at 3.5. C sources come to 1.026 (level 6: 1.012 at 2.0): they are
// not what packages carry, and level 6 takes 1.2-1.4 times as long on all.
constexpr qint64 blockSize = 1024 * 1024;
constexpr int libdeflateLevel = 5;
constexpr int compressionLevel = 6;
constexpr qint64 lengthPrefixSize = 4;
// The largest record a block of blockSize bytes can give: the length prefix
// and zlib's worst case (its compressBound) for the block. Nothing larger is
// a valid record, so a reader never needs to hold more.
constexpr qint64 maxRecordLength =
    lengthPrefixSize + blockSize + (blockSize >> 12) + (blockSize >> 14) + (blockSize >> 25) + 13;

// Uncompresses the body of one data record into a block of at most
// blockSize bytes. The decompressor is made once and reused.
class RecordInflater
{
public:
    RecordInflater();
    ~RecordInflater();

    RecordInflater(const RecordInflater &) = delete;
    RecordInflater &operator=(const RecordInflater &) = delete;

    bool isValid() const { return m_decompressor != nullptr; }

    // `record` holds `length` bytes; `block` has room for blockSize bytes.
    // Returns the uncompressed size, or -1 when the record is cut, declares a
    // length above blockSize, or does not uncompress to exactly the length it
    // declares.
    qint64 inflate(const char *record, qint64 length, char *block);

private:
    libdeflate_decompressor *m_decompressor;
};

} // namespace ZlibRecords
