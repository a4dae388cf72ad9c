#pragma once

#include "tools/pkgwriter/PackageWriter.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What the fuzz targets run on one input, shared by the libFuzzer entry
// points (fuzz_*.cpp) and the regression test that replays kept inputs with
// the normal build. Each run checks what the code promises about its own
// results and returns false when a promise is broken; a crash or a sanitizer
// report is a finding by itself.
namespace FuzzHarness {

// The process's simulated instrument: a temporary tree set as the sysroot,
// with the test key in its cipher key file. Made on first use, before any
// strategy reads the key. PATH is then an empty directory beside it: no
// external command (md5sum, ls, chmod, df, mount) can start, so no input
// ever runs a program, and a tar's post_tar.sh is never reached because its
// digest check cannot run.
QString sysroot();
// The key written to the key file (16 hexadecimal digits).
QByteArray testKeyHex();

// Silences the library's diagnostics (qDebug lines of every chunk read).
void quietMessages();

// The input as a package file: Pkg::open with a DoNothingVerifier and, when
// it opens, every installation step that reads the package, with the
// directories the install sequence hands them, on an empty simulated tree:
// counting, bytes to process, scripts (extracted, never run), write
// requests, required space, system files, directories, tars, files, links
// and the kernel commit; then close. Date/time mode 0, no condition passes.
// False also when the run left anything outside the sysroot's own places.
bool runPkgOpen(const QByteArray &input);

// One chunk of a chunk list: its type code and payload.
struct ChunkRecord
{
    quint32 type;
    QByteArray payload;

    bool operator==(const ChunkRecord &other) const { return type == other.type && payload == other.payload; }
};

// The input as a chunk list, run as runPkgOpen runs a package. Byte 0 holds
// the date/time mode (its low two bits, modulo 3) and the results of the
// conditions 0 to 5 (bits 2 to 7), then records of a type byte (modulo 21; 20
// stands for the codes no kind takes), a u16 little-endian payload size and
// the payload, the last one cut by the end of the input. The package writer
// frames the records behind a valid header chunk, so that every mutation
// reaches a chunk kind instead of the framing.
bool runChunkList(const QByteArray &input);
QByteArray chunkListInput(quint8 settings, const QList<ChunkRecord> &chunks);
// The first byte of a chunk list: a date/time mode and the conditions that pass.
quint8 chunkListSettings(int dateTimeMode, const QList<int> &passingConditions);

// The input split into 1 to 4 volumes x.pkg.001..., read back through a
// CompositeFile with seeks and reads chosen by the input's first bytes; every
// byte read must be the input's byte at that position.
bool runComposite(const QByteArray &input);

// The input's first byte chooses the cipher and the mode: decrypt the rest as
// stored data, or encrypt it and decrypt it back (which must give it again).
// The second byte sets how many bytes the reader hands out per call.
bool runDecrypt(const QByteArray &input);

// The input's first byte chooses the mode: 0 the rest is a "qt" record
// stream, extracted from a package; 1 the rest is a file, stored as records
// by the package writer and extracted, which must give it back. Extraction
// must never read past the entry, and a success must leave the package just
// after the end record.
bool runQtStream(const QByteArray &input);

// The input's first byte chooses the mode: 0 the rest is a FLAC stream, 1
// the same encrypted with Blowfish first, 2 the rest is raw mono samples
// that the package writer encodes and extraction must give back. Every run
// must end (a hang is a libFuzzer timeout); a success leaves the package
// just after the entry and writes whole 16-bit samples.
bool runFlac(const QByteArray &input);

// The header of every seed package and of the chunk lists' packages.
HeaderFields seedHeader();

// Input layouts for the seed corpus.
QByteArray compositeInput(int volumes, const QByteArray &content);
QByteArray decryptInput(int encryptionCode, bool roundTrip, int readStep, const QByteArray &data);
QByteArray qtStreamInput(bool roundTrip, const QByteArray &data);
QByteArray flacInput(int mode, const QByteArray &data);

} // namespace FuzzHarness
