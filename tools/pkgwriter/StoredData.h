#pragma once

#include "tools/pkgwriter/SourceRead.h"

#include <QString>
#include <QtGlobal>

// The stored form of an entry's data, as the installer's extraction reads it:
//   compression 0: the file's bytes;
//   compression 1: zlib records, each a block of at most 1 MiB compressed
//                  (libdeflate, level 5) in qCompress's form, then the end record; never
//                  encrypted (the installer ignores the encryption code);
//   compression 2: a FLAC stream. A source named *.flac is stored as it is;
//                  any other source is taken as raw mono 16-bit
//                  little-endian samples and encoded with libFLAC (48 kHz).
// Compressions 0 and 2 are encrypted with EncryptedData for encryption codes
// other than 0. The result goes to the file `storedPath`, ready for
// ChunkPayload::file(); work is done in blocks, so sources of any size never
// sit in memory.
namespace StoredData {

// `read`, when given, takes in the source bytes as they are read for the
// stored form: the entry's digest and size come from there, not from a read
// of their own.
bool store(const QString &source, quint8 compression, quint8 encryption, const QString &storedPath,
           QString *error = nullptr, SourceRead *read = nullptr);

// Compression 1 on `threads` threads; store() uses compressionThreads().
// The result is the same for any thread count.
bool storeZlibRecords(const QString &source, const QString &storedPath, int threads, QString *error = nullptr,
                      SourceRead *read = nullptr);

// A thread holds about 3 MiB (its block, its record and the compressor's
// state) and two more blocks wait: the cap keeps the builder's memory
// bounded on many cores.
constexpr int maxCompressionThreads = 12;
int compressionThreads();

} // namespace StoredData
