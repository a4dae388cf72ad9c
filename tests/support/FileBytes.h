#pragma once

#include <QByteArray>
#include <QString>

// The whole content of the file at `path`; empty when it cannot be read.
QByteArray readAll(const QString &path);

// Writes a file with this content, creating nothing else.
bool writeFile(const QString &path, const QByteArray &content);
