#pragma once

#include <QString>

// What an installation step hands to a chunk together with the package: where
// the chunk installs to, the payload size from its chunk header, and how the
// entries it creates are time-stamped.
struct ExtractContext
{
    // The directory, or for some kinds the file, the chunk installs into.
    QString destination;
    // Payload size from the chunk header; always below 2^32.
    qint64 size = 0;
    // 0 current time, 1 package creation time, 2 the entry's own time.
    int dateTimeMode = 0;
};
