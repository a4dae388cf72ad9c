#pragma once

class QFile;
class QString;

// Hands `text` to a caller that asked for the reason. Always false, so that
// a failing step reads `return SetError(error, ...)`.
bool SetError(QString *error, const QString &text);

// Opens `source` to read and `target` to write from scratch; the reason
// names the file that could not be opened.
bool OpenSourceAndTarget(QFile &source, QFile &target, QString *error);
