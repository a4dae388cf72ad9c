#pragma once

#include "tools/sim/SimInstrument.h"

#include <QString>

#include <optional>

// Whole runs of the real installer on a fresh simulated instrument, timed
// from its start to its final line (the installer never exits by itself).
namespace BenchInstall {

struct Run
{
    double seconds = -1;
    // The installer's VmHWM at its final line.
    long peakKib = -1;
    // The largest of its anonymous pages (heap, stacks) seen while it ran,
    // sampled every 10 ms and at its final line (only the latter without
    // Sampling::WhileRunning).
    long peakAnonKib = -1;
    // Its file pages at its final line: code and read-only data of the
    // installer and its libraries, the same for every package.
    long fileKib = -1;
};

// Whether the installer's memory is also sampled while it runs. The samples
// wake this process every 10 ms: on the installer's one processor they take
// its time and its caches, so a timed run against other installers (none
// of which pays that) reads the memory at the final line only.
enum class Sampling { WhileRunning, AtFinalLine };

// Installs `package` with the installer found in `toolsDir` on a fresh
// simulated instrument at `root`, made with `options`. Without `keepDevice`
// the instrument is removed again afterwards, also when the installation
// does not succeed. Nothing when the run does not succeed; `error` then says
// why.
std::optional<Run> install(const QString &toolsDir, const QString &package, const QString &root,
                           const Sim::Options &options, bool keepDevice, QString *error,
                           Sampling sampling = Sampling::WhileRunning);

} // namespace BenchInstall
