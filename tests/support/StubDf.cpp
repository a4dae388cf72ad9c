/*
 * Puts a shell script named df first on this process's PATH and talks to it through two files in
 * its directory: setFree() adds to the table the script reads, and calls() reads the list the
 * script writes. The destructor restores PATH, so of two live objects the later one must go first.
 */
#include "tests/support/StubDf.h"

#include <QFile>

#include <stdexcept>

StubDf::StubDf()
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary directory");
    // df.free holds "PATH<TAB>KIB" lines; df.calls gets one line per call.
    QFile script(m_dir.path() + QStringLiteral("/df"));
    if (!script.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the stub df");
    // With "/a" and 500 in the table, "df -k /a" prints 500 as the fourth field. A path without an
    // entry exits with 1, but is recorded all the same.
    script.write("#!/bin/sh\n"
                 "d=$(dirname \"$0\")\n"
                 "printf '%s\\n' \"$2\" >> \"$d/df.calls\"\n"
                 "kib=$(awk -F '\\t' -v p=\"$2\" '$1 == p { print $2 }' \"$d/df.free\" 2>/dev/null)\n"
                 "if [ -z \"$kib\" ]; then echo \"df: $2: No such file or directory\" >&2; exit 1; fi\n"
                 "echo 'Filesystem     1K-blocks  Used Available Use% Mounted on'\n"
                 "echo \"/dev/stub      99999999     0 $kib   0% $2\"\n");
    // Closing writes out the buffered text, and Linux refuses to execute a file still open for
    // writing.
    script.close();
    QFile::setPermissions(script.fileName(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + m_oldPath);
}

StubDf::~StubDf()
{
    qputenv("PATH", m_oldPath);
}

void StubDf::setFree(const QString &path, qint64 kib)
{
    QFile table(m_dir.path() + QStringLiteral("/df.free"));
    if (table.open(QIODevice::Append))
        table.write(QFile::encodeName(path) + '\t' + QByteArray::number(kib) + '\n');
}

QStringList StubDf::calls() const
{
    QFile file(m_dir.path() + QStringLiteral("/df.calls"));
    // Before the first call there is no file, which gives an empty list.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
