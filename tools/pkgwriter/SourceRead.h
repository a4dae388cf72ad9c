#pragma once

#include "tools/pkgwriter/Md5.h"

#include <QtGlobal>

// The source bytes a stored form was made from, as they were read for it:
// their MD5 and their count. An entry's digest and size taken here describe
// exactly what was stored, even if the source changes while it is read.
struct SourceRead
{
    Md5 md5;
    qint64 bytes = 0;

    void add(const char *data, qint64 n)
    {
        md5.addData(data, n);
        bytes += n;
    }
};
