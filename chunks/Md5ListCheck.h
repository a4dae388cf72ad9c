#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// A quick first pass over an archive's MD5 list: where this process may run
// on several processors, a long list is cut into parts of whole lines and
// each part is checked by its own "md5sum -c" at the same time, reading its
// part as a file and the same (empty) standard input as the one run over
// the whole list, so that no line reads differently in a part. It answers
// only "every part passed"; any other outcome is left to the one run of
// "md5sum -c" over the whole list, whose verdict and output are then the
// ones that count.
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

} // namespace Md5ListCheck
