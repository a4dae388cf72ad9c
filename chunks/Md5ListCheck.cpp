#include "chunks/Md5ListCheck.h"

#include "app/Log.h"
#include "chunks/TarListing.h"
#include "install/FileNames.h"
#include "install/Processors.h"
#include "install/ProcessRunner.h"
#include "install/RegularFile.h"

#include <QFile>
#include <QScopeGuard>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString errorIndent(16, QLatin1Char(' '));

// The names a line of an md5sum check file may make "md5sum -c" read:
// "DIGEST  NAME" or "DIGEST *NAME", either with a leading backslash and
// escaped names, and "MD5 (NAME) = DIGEST". Where md5sum's own reading is
// in doubt, every reading is given.
QList<QByteArray> checkedNames(const QByteArray &text)
{
    QByteArray line = text;
    while (!line.isEmpty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove(0, 1);
    const bool escaped = line.startsWith('\\');
    if (escaped)
        line.remove(0, 1);
    QList<QByteArray> names;
    if (line.startsWith("MD5")) {
        const int open = line.indexOf('(');
        const int close = line.lastIndexOf(") = ");
        if (open >= 0 && close > open)
            names << line.mid(open + 1, close - open - 1);
    }
    constexpr int digestLength = 32;
    if (line.size() > digestLength + 1) {
        const QByteArray rest = line.mid(digestLength + 1);
        names << rest;
        if (rest.startsWith(' ') || rest.startsWith('*'))
            names << rest.mid(1);
    }
    QList<QByteArray> result;
    for (const QByteArray &name : names) {
        for (const QByteArray &form : {name, name.endsWith('\r') ? name.chopped(1) : QByteArray()}) {
            if (form.isEmpty())
                continue;
            QByteArray plain = form;
            if (escaped) {
                plain.clear();
                for (int i = 0; i < form.size(); ++i) {
                    const char c = form.at(i);
                    if (c == '\\' && i + 1 < form.size()) {
                        const char next = form.at(++i);
                        plain += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
                    } else {
                        plain += c;
                    }
                }
            }
            result << plain;
        }
    }
    return result;
}

// False, with a line for each, when the MD5 list or a file it names is a
// pipe, a socket or a device.
bool onlyRegularFilesChecked(const QString &directory, const QString &md5List)
{
    QFile list;
    if (RegularFile::isSpecial(md5List) || !RegularFile::is(md5List) || !openForReading(list, md5List)) {
        logNotRegularFile(md5List);
        return false;
    }
    // md5sum runs in the extraction directory: relative names are looked up
    // from it, opened once, instead of walking its whole path for each.
    const QByteArray nativeDirectory = nativeName(directory);
    const int directoryFd = ::open(nativeDirectory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto closeDirectory = qScopeGuard([&] {
        if (directoryFd >= 0)
            ::close(directoryFd);
    });
    // A name below a first directory that does not exist names nothing: md5sum's
    // doubtful readings (" ./dir/file" beside "./dir/file") share one.
    QByteArray missingFirst;
    const auto special = [&](const char *name) {
        struct stat status;
        if (name[0] == '/' || directoryFd < 0) {
            const QByteArray path = name[0] == '/' ? QByteArray(name) : nativeDirectory + '/' + name;
            if (::stat(path.constData(), &status) != 0)
                return false;
        } else {
            const qsizetype firstLength = missingFirst.size();
            if (firstLength > 0 && qstrncmp(name, missingFirst.constData(), size_t(firstLength)) == 0
                && name[firstLength] == '/')
                return false;
            if (::fstatat(directoryFd, name, &status, 0) != 0) {
                const char *slash = std::strchr(name, '/');
                if (errno == ENOENT && slash && slash != name) {
                    const QByteArray first(name, slash - name);
                    if (::fstatat(directoryFd, first.constData(), &status, 0) != 0 && errno == ENOENT)
                        missingFirst = first;
                }
                return false;
            }
        }
        return S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)
            || S_ISSOCK(status.st_mode);
    };
    const auto check = [&](const QByteArray &name) {
        if (!special(name.constData()))
            return true;
        logNotRegularFile(fromNativeName(name.startsWith('/') ? name : nativeDirectory + '/' + name));
        return false;
    };
    // The usual line, 32 hex digits, two spaces and a name without a
    // trailing CR, gives " NAME" and "NAME" (as checkedNames does), read in
    // place.
    const auto usualLine = [](const QByteArray &line) {
        constexpr int digestLength = 32;
        if (line.size() <= digestLength + 2 || line.at(digestLength) != ' ' || line.at(digestLength + 1) != ' '
            || line.endsWith('\r') || line.contains('\0'))
            return false;
        for (int i = 0; i < digestLength; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(line.at(i))))
                return false;
        }
        return true;
    };
    bool regular = true;
    while (!list.atEnd()) {
        QByteArray line = list.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (usualLine(line)) {
            // Both end where the line does, at its terminating zero.
            regular = check(QByteArray::fromRawData(line.constData() + 33, line.size() - 33)) && regular;
            regular = check(QByteArray::fromRawData(line.constData() + 34, line.size() - 34)) && regular;
            continue;
        }
        // The names as bytes: md5sum opens them byte for byte.
        for (const QByteArray &name : checkedNames(line))
            regular = check(name) && regular;
    }
    return regular;
}

} // namespace

namespace Md5ListCheck {

int partCount()
{
    // Two parts a processor: parts end unevenly and the listing check runs
    // beside them, so smaller ones keep every processor busy to the end.
    return useHelperThreads() ? qMin(usableProcessors() * 2, maxParts) : 1;
}

QList<QByteArray> split(const QByteArray &list, int parts)
{
    if (parts < 2 || list.count('\n') + (list.endsWith('\n') ? 0 : 1) < minLines)
        return {};
    QList<QByteArray> pieces;
    qsizetype start = 0;
    for (int part = 1; part <= parts && start < list.size(); ++part) {
        qsizetype end = list.size();
        if (part < parts) {
            const qsizetype newline = list.indexOf('\n', qMax(start, list.size() * part / parts - 1));
            end = newline < 0 ? list.size() : newline + 1;
        }
        pieces << list.mid(start, end - start);
        start = end;
    }
    return pieces.size() < 2 ? QList<QByteArray>() : pieces;
}

bool partsPass(const QString &directory, const QString &md5List, const std::function<bool()> &whileRunning)
{
    const int parts = partCount();
    if (parts < 2)
        return false;
    QFile file;
    if (!openForReading(file, md5List) || file.size() > maxListBytes)
        return false;
    const QList<QByteArray> pieces = split(file.read(maxListBytes + 1), parts);
    if (pieces.isEmpty())
        return false;
    // Each part is a file of its own, never the standard input: a line that
    // names "-" reads what it reads in the run over the whole list.
    return RunEachOnInputFile(QStringLiteral("md5sum"), {QStringLiteral("-c")}, directory, pieces, whileRunning);
}

bool verify(const QString &directory, const QString &md5List, const std::function<bool()> &whileRunning)
{
    LogLine(QStringLiteral("        verifying md5 checksum for each extracted file..."));
    if (!pathExists(md5List)) {
        LogLine(QStringLiteral("        ") + md5List + QStringLiteral(" does not exist."));
        Error(RecordCode::TarListMissing, QStringLiteral("can't find tar *_md5 list file."));
        return false;
    }
    // md5sum blocks on a pipe and never ends on a device: neither the list
    // nor anything it names is handed to it unless it is a regular file.
    if (!onlyRegularFilesChecked(directory, md5List)) {
        removeFile(md5List);
        LogLine(QStringLiteral("        error verifiyng md5 files."));
        Error(RecordCode::CommandFailed, QStringLiteral("error verifiyng md5 files."));
        return false;
    }
    QString out;
    QString err;
    // A list that passes in parts side by side has passed; anything else is
    // decided, and logged, by the one run over the whole list.
    const int exitCode = partsPass(directory, md5List, whileRunning)
        ? 0
        : RunCommand(QStringLiteral("md5sum"), {QStringLiteral("-c"), md5List}, directory, out, err, whileRunning);
    removeFile(md5List);
    if (exitCode != 0) {
        LogLine(QStringLiteral("        error verifiyng md5 files."));
        Error(RecordCode::CommandFailed, QStringLiteral("error verifiyng md5 files."));
        LogProcessOutput(err, true);
        LogLine(QStringLiteral("            process output:"));
        for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const int colon = line.indexOf(QLatin1Char(':'));
            if (colon < 0)
                LogLine(QStringLiteral("                invalid *_md5 string format: ") + line);
            const QString verdict = (colon < 0 ? line : line.mid(colon + 1)).trimmed();
            if (!verdict.contains(QLatin1String("OK")))
                LogLine(errorIndent + line);
        }
        return false;
    }
    LogLine(QStringLiteral("            all MD5 files verified."));
    return true;
}

} // namespace Md5ListCheck
