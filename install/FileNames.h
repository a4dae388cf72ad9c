#pragma once

#include <QByteArray>
#include <QString>

class QFile;

// Names reach the file system one byte a character, as packages carry them:
// the name "café" of a package is the four bytes 63 61 66 E9 on the device.
// Qt's own file classes would hand the system the UTF-8 form instead, so
// every path that may hold a name from a package goes through these.

// The bytes a path stands for (characters above U+00FF cannot come from a
// package and become '?').
QByteArray nativeName(const QString &path);
// A name as the system gives it back, one character a byte.
QString fromNativeName(const QByteArray &bytes);

// A path in both its forms: the text that log lines show and the bytes the
// system calls take. An entry's path is converted once, where the entry is
// read, and handed down so to every service it passes.
class NativePath
{
public:
    NativePath() = default;
    explicit NativePath(const QString &text)
        : m_text(text)
        , m_bytes(nativeName(text))
    {
    }

    const QString &text() const { return m_text; }
    const QByteArray &bytes() const { return m_bytes; }
    // For a system call.
    const char *data() const { return m_bytes.constData(); }

private:
    QString m_text;
    QByteArray m_bytes;
};

// Following links:
bool pathExists(const QString &path);
bool pathExists(const NativePath &path);
bool isDirectory(const QString &path);
bool isDirectory(const NativePath &path);
// Size of what exists at path, -1 when nothing does.
qint64 fileSizeOf(const QString &path);
// Without following the last component:
bool isSymLink(const QString &path);
bool isSymLink(const NativePath &path);
bool existsOrIsLink(const QString &path);
// What an entry installed at path replaces, from one look at it: -1 when
// nothing is there, 0 for a link (replaced, its target stays), otherwise
// the size of what is there.
qint64 replacedSizeOf(const QString &path);

// Removes a file or link (never a directory); false when nothing was removed.
bool removeFile(const QString &path);
bool removeFile(const NativePath &path);
// Creates the directory (the path cleaned as by QDir::cleanPath) with all
// missing parents; true when it exists after.
bool makePath(const NativePath &path);
// Removes path and everything below it, links not followed (Qt's own
// removal cannot name entries whose bytes are not UTF-8); true when nothing
// is left.
bool removeTree(const QString &path);

// The path with every link resolved, or empty when some part is missing.
QString canonicalPathOf(const QString &path);
QString canonicalPathOf(const NativePath &path);
// Where a link points, as an absolute clean path (a relative content is taken
// from the link's directory); empty for anything but a link.
QString symLinkTargetOf(const QString &path);
// The directory reached from `from` by entering `dirPart` (relative or
// absolute), cleaned; `from` itself when that directory does not exist.
QString enteredDirectory(const QString &from, const QString &dirPart);

// Open `file` on path for reading.
bool openForReading(QFile &file, const QString &path);
