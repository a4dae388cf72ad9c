#pragma once

#include "tests/support/InstallerRun.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Mount and umount stubs that list every partition as mounted read-only,
// so that the installer must mount what it writes to, and note every call
// with arguments (in the device's /calls) before the simulated instrument's
// stubs answer it. Returns the directory to put first on PATH.
QString recordingMountStubs(const SimulatedDevice &device);

// The calls the stubs noted, one line each.
QByteArray mountCalls(const SimulatedDevice &device);

// Files below the partitions, other than the installation logs.
QStringList writtenOnPartitions(const SimulatedDevice &device);
