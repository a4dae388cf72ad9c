#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QObject;

// The installer's two ways of running an external program, and the logging of
// what a program printed.
//
// Every runner comes in two forms. The command form takes one command line and
// splits it like a shell would for simple words (blanks separate, double
// quotes group); package scripts are run this way with their argument lists.
// The program form takes the program and its arguments as a list and passes
// each argument through untouched: use it whenever an argument is a path, so
// that a blank or a quote in the path cannot change what runs.

constexpr int ProcessStartTimeoutMs = 30000;
constexpr int ProcessFinishTimeoutMs = 30000;

// General runner: up to 30 s to start, no limit to finish. Returns the exit
// code, or -1 when the program could not be started (out is then empty).
// out and err receive the program's standard output and standard error.
int RunCommand(const QString &command, const QString &workDir, QString &out, QString &err);
int RunCommand(const QString &program, const QStringList &arguments, const QString &workDir,
               QString &out, QString &err);
// The same, calling whileRunning on this thread once the program has
// started and again between reads of its output for as long as the program
// runs and whileRunning returns true: slices of other work overlap with the
// program's, and the program's output pipes never fill.
int RunCommand(const QString &program, const QStringList &arguments, const QString &workDir,
               QString &out, QString &err, const std::function<bool()> &whileRunning);

// Runs program with arguments once per input, all at the same time, each
// given the name of a file holding its input as its last argument; standard
// input is what RunCommand gives (ended at once), so that a program reads
// exactly what a run of it over a file on disk would. What they print is
// not kept. whileRunning is called as above while any of them runs. True
// only when every one of them started and exited normally with code 0.
bool RunEachOnInputFile(const QString &program, const QStringList &arguments, const QString &workDir,
                        const QList<QByteArray> &inputs, const std::function<bool()> &whileRunning);

// Capturing runner: up to 30 s to start and 30 s to finish. Returns the exit
// code of a program that ended normally and puts its standard output in out;
// -1 when it could not be started, crashed or did not end in time (it is then
// stopped).
int ExecuteProcess(QObject *parent, const QString &command, QByteArray &out);
int ExecuteProcess(QObject *parent, const QString &program, const QStringList &arguments,
                   QByteArray &out);
// The same, keeping what the program wrote on standard error in err.
int ExecuteProcess(QObject *parent, const QString &program, const QStringList &arguments,
                   QByteArray &out, QByteArray &err);

// Runs program with one argument through ExecuteProcess. On exit code 0 out
// receives the standard output and the result is true; otherwise out is left
// as it was.
bool RunCommandCapture(QObject *parent, const QString &program, const QString &argument, QString &out);

// Program output is taken as single-byte text and ends at a zero byte, as a C
// string would.
QString asciiUpToNul(const QByteArray &bytes);

// Writes a program's output into the installation log: a heading line, then
// every non-empty line indented by sixteen blanks.
void LogProcessOutput(const QString &text, bool isError);
