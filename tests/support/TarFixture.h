#pragma once

#include "tests/support/FileBytes.h"

#include <QByteArray>
#include <QString>

// Tar archives for tests, made by the real tar tool from a tree built in a
// directory, with the inventory the installer expects inside: a verbose
// listing (base + "_tart", what "tar -cvv" prints) and an MD5 check file
// (base + "_md5", what "md5sum -c" verifies) at the archive's root.
namespace TarFixture {

enum class Compression { None, Gzip, Bzip2 };

// Entries are archived in name order, all with this modification time
// (2001-01-01 10:00:00 UTC).
constexpr qint64 archiveTime = 978343200;

// Entries of the tree below root; parent directories are made as needed.
bool addFile(const QString &root, const QString &relativePath, const QByteArray &content);
bool addDir(const QString &root, const QString &relativePath);
bool addLink(const QString &root, const QString &relativePath, const QString &target);

// Writes root/<base>_tart (the listing of the tree as it is now) and
// root/<base>_md5 (one line per regular file: digest, two spaces, "./path").
// Neither file lists itself or the other.
bool addInventory(const QString &root, const QString &base, QString *error = nullptr);

// The tree's content as an archive of "./" entries.
bool makeArchive(const QString &root, const QString &archivePath, Compression compression,
                 QString *error = nullptr);

} // namespace TarFixture
