#pragma once

#include <QString>

// How the entries a run creates are time-stamped: the modes of the
// configuration file's DATE_TIME, by the numbers the run passes on.
enum DateTimeMode {
    // The time of installation.
    DateTimeCurrent = 0,
    // The package's creation date and time, from its header.
    DateTimePackageCreation = 1,
    // The entry's own time, as the package gives it.
    DateTimeOriginal = 2,
};

// What an installation step hands to a chunk together with the package: where
// the chunk installs to, the payload size from its chunk header, and how the
// entries it creates are time-stamped.
struct ExtractContext
{
    // The directory, or for some kinds the file, the chunk installs into.
    QString destination;
    // Payload size from the chunk header; always below 2^32.
    qint64 size = 0;
    // One of DateTimeMode.
    int dateTimeMode = DateTimeCurrent;
};
