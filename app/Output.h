#pragma once

#include <QString>

// One line on standard output, flushed at once: start-up scripts and tests
// watch the output while the installer runs.
void PrintLine(const QString &line);
