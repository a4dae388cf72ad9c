#pragma once

#include <QByteArray>
#include <QString>

// The whole content of the file at `path`; empty when it cannot be read.
QByteArray readAll(const QString &path);

// Writes a file with this content, creating nothing else.
bool writeFile(const QString &path, const QByteArray &content);

// The package bytes with the digest in front made to match what follows it,
// so that a package damaged on purpose gets past the check at open.
QByteArray withPackageDigest(QByteArray package);
