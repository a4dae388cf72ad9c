#pragma once

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QtGlobal>

// The source bytes a stored form was made from, as they were read for it:
// their MD5 and their count. An entry's digest and size taken here describe
// exactly what was stored, even if the source changes while it is read.
struct SourceRead
{
    QCryptographicHash md5{QCryptographicHash::Md5};
    qint64 bytes = 0;

    void add(const char *data, qint64 n)
    {
        md5.addData(QByteArrayView(data, n));
        bytes += n;
    }
};
