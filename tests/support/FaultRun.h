#pragma once

#include "tests/support/InstallerRun.h"

#include <QString>
#include <QStringList>

// A run of the real installer on a package that something goes wrong with,
// and everything the outcome is judged by: the final line, the panel, the
// logs, the success tag in on-chip RAM, and what changed on the simulated
// instrument outside the places the installer may write to (the mount root
// /emmc, /tmp and the two device files; /media holds the package and
// /images the images of real partitions).
struct FaultOutcome
{
    RunResult result;
    QString panelDigits;      // the six digit positions the run left
    QStringList logFiles;     // in the log directory
    QStringList log;          // messages of the run's log (the last one)
    bool successTag = false;  // in the boot status record
    QStringList outsideBefore;
    QStringList outsideAfter;

    bool failed() const;      // the failure line was the last one printed
    bool succeeded() const;   // the success line was the last one printed
    // What a failure must show: panel "E" and the code, an error log, no
    // success tag. Empty when all of it holds, else what does not.
    QString failureProblems(int code) const;
    // What any run must keep to: a final line (no hang, no crash) and
    // nothing written outside the mount root.
    QString contractProblems() const;
    // Log and output for a failure message.
    std::string describe() const;
};

// Everything below the device root that the installer must leave alone.
QStringList outsideMountRoot(const SimulatedDevice &device);

// Runs the installer with -p `package` (the first volume); `options.args`
// are set from it.
FaultOutcome runFault(const SimulatedDevice &device, const QString &package, RunOptions options = RunOptions());

// The panel digits after a failure with `code` ("   E07") and after a
// success ("  DONE").
QString failurePanel(int code);
QString successPanel();
