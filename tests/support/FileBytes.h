#pragma once

#include <QByteArray>
#include <QString>

// The whole content of the file at `path`; empty when it cannot be read.
QByteArray readAll(const QString &path);
