#pragma once

#include <QByteArray>

// `count` mono 16-bit little-endian samples of a slow ramp: raw audio the way
// FLAC entries are made from, which FLAC compresses well.
QByteArray rampSamples(int count);
