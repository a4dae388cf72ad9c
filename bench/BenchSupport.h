#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

// Pieces the package benchmarks share: their arguments, a package of random
// bytes, commands they compare against and the timing of runs.
namespace BenchSupport {

struct Settings
{
    int megabytes = 512;
    int volumeMegabytes = 0; // 0: one file
    int runs = 3;
};

// Reads --megabytes M, --volume-megabytes V and --runs N into a copy of
// `defaults`; `ok` is false when a value is missing, not a number or out of
// range.
Settings parseArguments(const QStringList &args, const Settings &defaults, bool &ok);

// The usage line of a benchmark that takes just those arguments.
QString usage(const QString &program);

// A message handler that drops the debug and info channels (the package code
// reports found volumes there) and prints the rest to stderr.
void quietDebug(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Runs the program to its end, its output discarded; true when it exits
// with status 0.
bool runCommand(const QString &program, const QStringList &args);

// A package the installer opens, followed by random bytes up to the size
// (trailing bytes after the chunks are ignored by readers), written in
// volumes when asked. With `digestInFront` the first 16 bytes are the MD5 of
// every byte after them, all volumes. Returns the volume names, empty on
// failure.
QStringList writePackage(const QString &path, const Settings &s, bool digestInFront);

// Best of the runs, in seconds; negative when a run failed.
double bestOf(int runs, const std::function<bool()> &run);

// Times `ours`, then the command `program args`, best of `runs` each (as
// bestOf). Both read the files from the page cache: one untimed run of the
// command fills it first; false when that run failed, and nothing is timed.
bool timeAgainstCommand(int runs, const std::function<bool()> &ours, const QString &program, const QStringList &args,
                        double &oursSeconds, double &commandSeconds);

// The package's size in MB (10^6 bytes), for throughputs.
double megabytesOf(const Settings &s);

// "<ours> M MB/s, <command> M MB/s, ratio R (target >= T: met|NOT met)" for
// `megabytes` read in the given times; the ratio is the command's time over
// ours.
QString ratioLine(const QString &oursName, double oursSeconds, const QString &commandName, double commandSeconds,
                  double megabytes, double targetRatio);

} // namespace BenchSupport
