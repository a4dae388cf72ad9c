#pragma once

#include "install/FileNames.h"

#include <QString>

// Gives path (a symbolic link: its target) the access and modification time
// date "MM/dd/yyyy" + time "hh:mm", seconds 0, in local time. Logs the line
// "setting date time: ..." first. False when the date and time do not parse
// (the path is then left alone) or the time cannot be set.
// With `behind`, the time is handed to it to be set there, and the result
// is true once the date and time parse.
class StampsBehind;
bool SetFileDateTime(const NativePath &path, const QString &date, const QString &time, StampsBehind *behind = nullptr);
