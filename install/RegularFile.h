#pragma once

#include <QIODevice>
#include <QString>

class NativePath;
class QFile;

// Reading what a package controls (its volumes, the list files of its
// archives, what md5sum is to read): a pipe or a device there would block
// the reader or never end, so only regular files are read.
namespace RegularFile {

// True when `path` (links followed) names a regular file.
bool is(const QString &path);
// True when `path` (links followed) names a pipe, a socket or a device:
// what a reader may wait on for good or read without end.
bool isSpecial(const QString &path);
// The same for a name given as the bytes the system call takes.
bool isSpecial(const QByteArray &path);
// True when `path` itself (its last component not followed) is a link or
// what isSpecial() names: one look where the two would take two.
bool isLinkOrSpecial(const NativePath &path);
// Opens `file` (its file name set) with `mode`, which must not ask for
// writing, only when it is a regular file; a pipe or a device is never
// opened for reading, so nothing blocks on it.
bool open(QFile &file, QIODevice::OpenMode mode = QIODevice::ReadOnly);
// As open(), read-only, for a reader that must never wait: the file is also
// opened with O_NONBLOCK, so that a pipe put in its place between the look
// at the name and the open cannot hold it. The QFile then reads through the
// descriptor: use it only while it is open.
bool openWithoutBlocking(QFile &file);

} // namespace RegularFile
