/*
 * Makes test data by arithmetic alone, so the same arguments give the same bytes on every run.
 */
#include "tests/support/Samples.h"

#include <QtGlobal>

QByteArray rampSamples(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        // Climbs from -10000 by 37 and wraps: i = 541 gives 20017 % 20000 - 10000 = -9983.
        const qint16 s = qint16((i * 37) % 20000 - 10000);
        bytes.append(char(s & 0xFF)).append(char((s >> 8) & 0xFF));
    }
    return bytes;
}

QByteArray compressiblePattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = char((x >> 24) & 0x0F);
    }
    return bytes;
}
