/*
 * Reads and writes whole files for the tests and recomputes the MD5 digest at the head of a
 * package.
 */
#include "tests/support/FileBytes.h"

#include <QCryptographicHash>
#include <QFile>

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray withPackageDigest(QByteArray package)
{
    // Fewer than 16 bytes cannot hold a digest, so such input comes back unchanged.
    if (package.size() < 16)
        return package;
    package.replace(0, 16, QCryptographicHash::hash(package.mid(16), QCryptographicHash::Md5));
    return package;
}
