#pragma once

#include "install/SerialWorker.h"

#include <QByteArray>
#include <QCryptographicHash>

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
    QCryptographicHash m_md5{QCryptographicHash::Md5};
    SerialWorker m_worker;
};
