#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Tar archives as the installer takes them: at the archive's root a listing
// of every entry ("./BASE_tart", in the tar tool's verbose listing form) and
// an MD5 list of every regular file ("./BASE_md5", in md5sum's form), where
// BASE is the destination's file name without ".tar", ".tar.bz2" or
// ".tar.gz". The installer checks the unpacked tree against both.
class TarArchiver
{
public:
    // Observes the bytes read while archiving (for progress).
    using Progress = std::function<void(qint64 bytes)>;

    static QString baseName(const QString &destination);
    static QString listingName(const QString &destination) { return baseName(destination) + QStringLiteral("_tart"); }
    static QString md5ListName(const QString &destination) { return baseName(destination) + QStringLiteral("_md5"); }

    // What in a source directory the archive cannot carry: special files,
    // names the listing or the MD5 list cannot hold, a file that would clash
    // with the list files. Empty when the directory can be archived.
    static QStringList directoryProblems(const QString &dir, const QString &destination);
    // Total size of the regular files below dir.
    static qint64 directoryDataSize(const QString &dir);

    // Archives the directory's content into `archivePath`, the list files
    // first, then every entry under "./"; compressed with gzip or bzip2 when
    // the destination ends in ".gz"/".tgz" or ".bz2". Members get the owner
    // and group given, their own permission bits and modification times.
    // False with `error` set; a part-written archive is removed.
    static bool archiveDirectory(const QString &dir, const QString &destination, const QString &archivePath,
                                 quint16 uid, quint16 gid, const Progress &progress, QString *error);
};
