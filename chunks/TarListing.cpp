#include "chunks/TarListing.h"

#include "app/Log.h"
#include "install/FileNames.h"
#include "install/RegularFile.h"

#include <algorithm>
#include <limits>

namespace TarListing {

void splitLine(const QString &line, QStringList &fields)
{
    if (line.isEmpty())
        return;
    QStringList split;
    int at = 0;
    while (split.size() < pathField) {
        const int space = line.indexOf(QLatin1Char(' '), at);
        // A field the line ends in without a space is not counted.
        if (space < 0) {
            fields = split;
            return;
        }
        split << line.mid(at, space - at);
        at = space;
        while (at < line.size() && line.at(at) == QLatin1Char(' '))
            ++at;
    }
    if (at >= line.size()) {
        fields = split;
        return;
    }
    const QString path = line.mid(at);
    split << path;
    if (entryType(split) == QLatin1Char('l')) {
        const QLatin1String arrow(" -> ");
        const int arrowAt = path.indexOf(arrow);
        if (arrowAt >= 0) {
            split[pathField] = path.left(arrowAt);
            split << QStringLiteral("->") << path.mid(arrowAt + arrow.size());
        }
    }
    fields = split;
}

QChar entryType(const QStringList &fields)
{
    return fields.at(typeField).isEmpty() ? QChar() : fields.at(typeField).at(0);
}

bool regularFileSize(const QStringList &fields, qint64 &size)
{
    size = 0;
    if (entryType(fields) != QLatin1Char('-'))
        return true;
    const QString &text = fields.at(sizeField);
    if (text.startsWith(QLatin1Char('-')))
        return false;
    bool ok;
    size = text.toLongLong(&ok);
    if (!ok && !text.isEmpty()
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); }))
        size = std::numeric_limits<qint64>::max();
    return size >= 0;
}

QString listedPath(const QString &directory, const QStringList &fields)
{
    QString entry = fields.at(pathField);
    if (entry == QLatin1String("./"))
        return QString();
    if (entry.startsWith(QLatin1Char('.')))
        entry.remove(0, 1);
    return directory + entry;
}

} // namespace TarListing

void logNotRegularFile(const QString &path)
{
    LogLine(QStringLiteral("        not a regular file: '") + path + QStringLiteral("'"));
}

ListingReader::ListingReader(const QString &path, int logIndent)
    : m_path(path)
    , m_indent(qMax(0, logIndent), QLatin1Char(' '))
    , m_quiet(logIndent < 0)
{
}

bool ListingReader::open()
{
    if (!m_quiet && RegularFile::isSpecial(m_path))
        logNotRegularFile(m_path);
    if (!RegularFile::is(m_path) || !openForReading(m_file, m_path))
        return false;
    // The names in a listing are bytes, as in the archive.
    m_stream.setDevice(&m_file);
    m_stream.setEncoding(QStringConverter::Latin1);
    return true;
}

ListingReader::Line ListingReader::next()
{
    if (m_stream.atEnd())
        return End;
    line = m_stream.readLine();
    // Read as text: a line may end in CR LF.
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    TarListing::splitLine(line, fields);
    if (fields.size() >= TarListing::entryFields)
        return Entry;
    if (!m_quiet)
        LogLine(m_indent + QStringLiteral("invalid string read form '") + m_path + QStringLiteral("': ") + line);
    return Invalid;
}
