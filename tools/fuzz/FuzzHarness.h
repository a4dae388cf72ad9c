#pragma once

#include <QByteArray>
#include <QString>

// What the fuzz targets run on one input, shared by the libFuzzer entry
// points (fuzz_*.cpp) and the regression test that replays kept inputs with
// the normal build. Each run checks what the code promises about its own
// results and returns false when a promise is broken; a crash or a sanitizer
// report is a finding by itself.
namespace FuzzHarness {

// The process's simulated instrument: a temporary tree set as the sysroot,
// with the test key in its cipher key file. Made on first use, before any
// strategy reads the key.
QString sysroot();
// The key written to the key file (16 hexadecimal digits).
QByteArray testKeyHex();

// Silences the library's diagnostics (qDebug lines of every chunk read).
void quietMessages();

// The input as a package file: Pkg::open with a DoNothingVerifier and, when
// it opens, the counting and extraction steps, then close.
bool runPkgOpen(const QByteArray &input);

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

// Input layouts for the seed corpus.
QByteArray compositeInput(int volumes, const QByteArray &content);
QByteArray decryptInput(int encryptionCode, bool roundTrip, int readStep, const QByteArray &data);
QByteArray qtStreamInput(bool roundTrip, const QByteArray &data);
QByteArray flacInput(int mode, const QByteArray &data);

} // namespace FuzzHarness
