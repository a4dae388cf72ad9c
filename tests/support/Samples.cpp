#include "support/Samples.h"

#include <QtGlobal>

QByteArray rampSamples(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i) {
        const qint16 s = qint16((i * 37) % 20000 - 10000);
        bytes.append(char(s & 0xFF)).append(char((s >> 8) & 0xFF));
    }
    return bytes;
}
