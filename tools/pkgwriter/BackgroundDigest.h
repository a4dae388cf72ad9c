#pragma once

#include "tools/pkgwriter/Md5.h"

#include "install/SerialWorker.h"

#include <QByteArray>

// An MD5 taken on a thread of its own, so that a writer's digest and its
// writes overlap. Pieces are copied in; a few wait at most, which bounds the
// memory whatever is written.
class BackgroundDigest
{
public:
    BackgroundDigest();

    void add(const char *data, qint64 n);
    // The digest of everything added so far.
    QByteArray result();

private:
    Md5 m_md5;
    SerialWorker m_worker;
};
