#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// The MD5 list check of an unpacked archive: its md5sum check file (base +
// "_md5", at the archive's root) is handed to "md5sum -c" in the extraction
// directory, after a look at every name it may make md5sum read.
//
// The quick first pass: where this process may run on several processors,
// a long list is cut into parts of whole lines and each part is checked by
// its own "md5sum -c" at the same time, reading its part as a file and the
// same (empty) standard input as the one run over the whole list, so that
// no line reads differently in a part. It answers only "every part passed";
// any other outcome is left to the one run of "md5sum -c" over the whole
// list, whose verdict and output are then the ones that count.
namespace Md5ListCheck {

constexpr int maxParts = 8;
// Shorter lists are not worth the extra programs.
constexpr int minLines = 128;
// A list is read whole into memory to be cut (and held twice while it is),
// and only up to this size: about 50,000 lines.
constexpr qint64 maxListBytes = 4 * 1024 * 1024;

// How many parts a list is cut into: 1 where the helper-thread switch
// (install/Processors.h) is off, as with one processor, else two for each
// processor, at most maxParts.
int partCount();

// list cut into `parts` pieces of whole lines of about equal length, in
// order; empty when there are fewer than two parts or minLines lines.
QList<QByteArray> split(const QByteArray &list, int parts);

// True when the list at md5List, checked in parts from directory, passed
// in every part. False when it was not cut (too short, too long, one
// processor), could not be checked this way, or a part did not pass.
// whileRunning: as for RunCommand.
bool partsPass(const QString &directory, const QString &md5List, const std::function<bool()> &whileRunning);

// The whole check, logged and recorded: false when the list is missing,
// when it or a name it holds is a pipe, a socket or a device (md5sum would
// block on it or never end; nothing is handed to md5sum then), or when
// md5sum does not pass it. The list is removed afterwards in every case but
// the first. whileRunning: as for RunCommand, while md5sum runs.
bool verify(const QString &directory, const QString &md5List, const std::function<bool()> &whileRunning);

} // namespace Md5ListCheck
