/*
 * Fills files with generated test data cut to an exact byte length, and reads this process's
 * memory peak from the kernel. The three writers truncate the file, refill a buffer of about 1 MiB
 * each round and shorten the last write to what is left. Text and samples start from fixed seeds,
 * so a given size yields the same bytes in every run, while the random bytes differ.
 */
#include "bench/BenchContent.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <cmath>
#include <vector>

namespace BenchContent {

bool writeText(const QString &path, qint64 size)
{
    static const char *const words[] = {"sample", "voice", "bank", "0x1f", "filter", "envelope",
                                        "=", ";\n", "preset", "level", "{", "}", "\t", "return"};
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    quint32 seed = 12345;
    QByteArray block;
    block.reserve(int(mib + 64));
    qint64 written = 0;
    while (written < size) {
        block.clear();
        while (block.size() < mib) {
            seed = seed * 1664525u + 1013904223u;
            // The top four bits choose the kind of token: values 0 to 2 of 16 give a hex number,
            // the rest a word. The modulus below must match the 14 entries of `words`.
            if ((seed >> 28) < 3)
                block += QByteArray::number(seed >> 8, 16);
            else
                block += words[(seed >> 16) % 14];
            block += ' ';
        }
        const qint64 n = qMin<qint64>(block.size(), size - written);
        if (f.write(block.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

bool writeSamples(const QString &path, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(int(mib), Qt::Uninitialized);
    quint32 noise = 1;
    qint64 sample = 0;
    for (qint64 written = 0; written < bytes; written += block.size()) {
        for (int i = 0; i < block.size() / 2; ++i, ++sample) {
            noise = noise * 1664525u + 1013904223u;
            // The extremes add up to 9000 + 5000 + 128 = 14128, which fits a qint16. `sample` runs
            // on across blocks, so the tones do not jump at a block border.
            const double v = 9000.0 * std::sin(double(sample) * 0.0571) + 5000.0 * std::sin(double(sample) * 0.0123)
                + double(int(noise >> 24) - 128);
            qToLittleEndian<qint16>(qint16(v), block.data() + 2 * i);
        }
        if (f.write(block.constData(), qMin<qint64>(block.size(), bytes - written)) < 0)
            return false;
    }
    return true;
}

bool writeRandom(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::vector<quint32> block(mib / 4);
    for (qint64 written = 0; written < size; written += mib) {
        QRandomGenerator::global()->fillRange(block.data(), qsizetype(block.size()));
        const qint64 n = qMin<qint64>(mib, size - written);
        if (f.write(reinterpret_cast<const char *>(block.data()), n) != n)
            return false;
    }
    return true;
}

long ownPeakKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // From "VmHWM: 5120 kB", cutting the 6-character label and trimming leaves "5120 kB",
        // whose first word gives 5120.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace BenchContent
