/*
 * Walks a directory tree depth first and turns each entry into one line of text, so that two trees
 * can be compared as string lists. A directory's own line comes before those of its content, and
 * links are described but not followed.
 */
#include "tests/support/TreeListing.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString linkContent(const QString &path)
{
    char buffer[4096];
    // readlink() adds no terminating zero, so the text is bounded by the length it returns.
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n < 0 ? QString() : QFile::decodeName(QByteArray(buffer, int(n)));
}

QString contentDigest(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QStringLiteral("unreadable");
    return QString::fromLatin1(hash.result().toHex());
}

void list(const QString &root, const QString &prefix, const QStringList &skip, QStringList &entries)
{
    // System brings in broken links, sockets and devices, which QDir would otherwise leave out.
    const QFileInfoList infos = QDir(root).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &info : infos) {
        const QString relative = prefix + info.fileName();
        if (skip.contains(relative))
            continue;
        struct stat st = {};
        // lstat() describes a link itself, not its target. An entry deleted since the directory
        // was read still gets a line, so the listings differ visibly.
        if (::lstat(QFile::encodeName(info.filePath()).constData(), &st) != 0) {
            entries << relative + QStringLiteral(" vanished");
            continue;
        }
        // A regular file of root's with permissions 644 begins "name 100644 0/0 ".
        QString entry = QStringLiteral("%1 %2 %3/%4 ").arg(relative).arg(st.st_mode, 0, 8).arg(st.st_uid).arg(st.st_gid);
        if (S_ISLNK(st.st_mode))
            entry += QStringLiteral("-> ") + linkContent(info.filePath());
        else if (S_ISREG(st.st_mode))
            entry += contentDigest(info.filePath());
        entries << entry;
        // The mode comes from lstat(), so a link to a directory is not entered.
        if (S_ISDIR(st.st_mode))
            list(info.filePath(), relative + QLatin1Char('/'), skip, entries);
    }
}

} // namespace

QStringList treeListing(const QString &root, const QStringList &skip)
{
    QStringList entries;
    list(root, QString(), skip, entries);
    return entries;
}
