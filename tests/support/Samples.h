#pragma once

#include <QByteArray>

// `count` mono 16-bit little-endian samples of a slow ramp: raw audio the way
// FLAC entries are made from, which FLAC compresses well.
QByteArray rampSamples(int count);

// `size` pseudo-random bytes from `seed` in runs of small values, so that
// zlib has something to do; the same seed gives the same bytes.
QByteArray compressiblePattern(int size, int seed);
