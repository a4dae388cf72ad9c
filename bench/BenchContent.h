#pragma once

#include <QString>
#include <QtGlobal>

// Content for the benchmarks, written in blocks so that any size stays out
// of memory.
namespace BenchContent {

constexpr qint64 mib = 1024 * 1024;

// Text-like content that compresses about as well as programs and data files.
bool writeText(const QString &path, qint64 size);
// Mono 16-bit little-endian samples: tones with a little noise.
bool writeSamples(const QString &path, qint64 bytes);
// Incompressible bytes.
bool writeRandom(const QString &path, qint64 size);

// This process's peak resident set size in KiB (VmHWM), counted from its
// exec: ru_maxrss would also count the parent's memory that a child started
// by QProcess is cloned with before it execs.
long ownPeakKib();

} // namespace BenchContent
