#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QtGlobal>

// The verbose tar listing an archive carries at its root (base + "_tart"),
// one entry a line: permissions (the first character the entry's type),
// owner/group, size, date, time and path, and for a link "->" and its
// target. The names in it are bytes, as in the archive.
namespace TarListing {

constexpr int typeField = 0;
constexpr int sizeField = 2;
constexpr int pathField = 5;
constexpr int linkTargetField = 7;
// The fields of an entry, and of a link with its target.
constexpr int entryFields = 6;
constexpr int linkFields = 8;

// Splits one line into `fields` (see above; the path is the rest of the
// line, a link's " -> " ends it). An empty line leaves `fields` as they
// were; a line that ends before its path gives only the fields a space
// ended.
void splitLine(const QString &line, QStringList &fields);

// The entry's type character; null when the permissions field is empty.
QChar entryType(const QStringList &fields);
// The listed size of a regular file, 0 for anything else; false for a
// negative size, which no archive holds. A size too large for qint64 is
// held at its largest value, so that no space check passes it.
bool regularFileSize(const QStringList &fields, qint64 &size);
// The device path an entry names below the extraction directory; empty for
// the archive root.
QString listedPath(const QString &directory, const QStringList &fields);

} // namespace TarListing

// The line both list checks log for a list, or a name in one, that is a
// pipe, a socket or a device.
void logNotRegularFile(const QString &path);

// Reads a listing line by line; `fields` keeps what an empty line leaves in
// place. A line without the fields of an entry is logged as invalid, with
// the caller's indentation.
class ListingReader
{
public:
    enum Line { End, Entry, Invalid };

    // A negative indentation logs nothing.
    ListingReader(const QString &path, int logIndent);

    // The listing comes out of the archive: a pipe or a device under its
    // name would block the read or never end, and is not opened.
    bool open();
    Line next();

    QString line;
    QStringList fields;

private:
    QString m_path;
    QFile m_file;
    QString m_indent;
    bool m_quiet;
    QTextStream m_stream;
};
