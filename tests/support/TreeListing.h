#pragma once

#include <QString>
#include <QStringList>

// Every entry below `root`, one line each in name order: relative path,
// st_mode in octal (type and permissions), uid/gid, then the MD5 of a
// regular file's content or "-> " and a link's content; times are left out.
// Two trees are the same, entry by entry, when their listings are equal.
// Relative paths in `skip` (e.g. "update/LOG") are left out with everything
// below them.
QStringList treeListing(const QString &root, const QStringList &skip = {});
