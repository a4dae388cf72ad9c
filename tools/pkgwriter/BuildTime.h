#pragma once

#include <QDateTime>
#include <QString>

// The times a package build writes by itself: the header's creation date and
// time, the list files of an archived directory, and the upper bound of the
// source times that travel into the package. Without SOURCE_DATE_EPOCH they
// come from the build machine's clock and time zone. With it (seconds since
// 1970, UTC, as https://reproducible-builds.org/specs/source-date-epoch/
// defines it) every such time is that instant, every source time later than
// it is taken as it, and every time written as text is written in UTC, so the
// same description and sources give the same bytes on any day and machine.
namespace BuildTime {

// Whether SOURCE_DATE_EPOCH is set; an empty value counts as unset.
bool isFixed();
// What is wrong with SOURCE_DATE_EPOCH (empty when it is unset or usable).
QString environmentProblem();

// The build's own time: SOURCE_DATE_EPOCH in UTC, or the local time now.
QDateTime now();
// A source's time as it travels: clamped to SOURCE_DATE_EPOCH when that is
// set (and then in UTC), otherwise as it is, in local time.
QDateTime sourceTime(qint64 secondsSinceEpoch);

} // namespace BuildTime
