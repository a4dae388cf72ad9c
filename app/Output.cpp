/*
 * Writes text in the locale's encoding, by length, so embedded nulls survive.
 */
#include "app/Output.h"

#include <cstdio>

void PrintLine(const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
