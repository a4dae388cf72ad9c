/*
 * Parses the benchmark arguments, builds a package of random bytes and times a function against an
 * external command. The parsed settings decide the volumes written by writePackage and the size
 * megabytesOf reports; timeAgainstCommand measures both sides through bestOf, and ratioLine turns
 * the two times into one line of text. Failures come back as values (an empty list, false or
 * negative seconds), so callers check the times before passing them to ratioLine, which divides by
 * them.
 */
#include "bench/BenchSupport.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>

namespace BenchSupport {

Settings parseArguments(const QStringList &args, const Settings &defaults, bool &ok)
{
    Settings s = defaults;
    ok = true;
    for (int i = 1; i < args.size(); ++i) {
        bool numberOk = false;
        if (args[i] == QLatin1String("--megabytes") && i + 1 < args.size())
            s.megabytes = args[++i].toInt(&numberOk);
        else if (args[i] == QLatin1String("--volume-megabytes") && i + 1 < args.size())
            s.volumeMegabytes = args[++i].toInt(&numberOk);
        else if (args[i] == QLatin1String("--runs") && i + 1 < args.size())
            s.runs = args[++i].toInt(&numberOk);
        // `numberOk` starts false for each argument, so an unknown option or one without a value
        // is rejected here too. A volume size of 0 stays valid, as it means one file.
        if (!numberOk || s.megabytes <= 0 || s.volumeMegabytes < 0 || s.runs <= 0)
            ok = false;
    }
    return s;
}

QString usage(const QString &program)
{
    return QStringLiteral("usage: ") + program + QStringLiteral(" [--megabytes M] [--volume-megabytes V] [--runs N]");
}

void quietDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        fprintf(stderr, "%s\n", qPrintable(message));
}

bool runCommand(const QString &program, const QStringList &args)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, args);
    // A program that cannot be started, or that still runs after ten minutes, makes
    // waitForFinished return false and counts as failed.
    return process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit
           && process.exitCode() == 0;
}

QStringList writePackage(const QString &path, const Settings &s, bool digestInFront)
{
    PackageWriter writer;
    writer.addHeader();
    QByteArray bytes = writer.toByteArray();
    // Widened before the shift: 2048 MiB is already 2^31 bytes, one more than an int holds.
    const qint64 total = qint64(s.megabytes) << 20;
    const qint64 volumeSize = s.volumeMegabytes ? qint64(s.volumeMegabytes) << 20 : total;
    QStringList volumes;
    QByteArray block(4 << 20, Qt::Uninitialized);
    QCryptographicHash md5(QCryptographicHash::Md5);
    qint64 written = 0;
    for (int number = 1; written < total; ++number) {
        const QString name = number == 1 ? path : PackageWriter::volumeName(path, number);
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        qint64 inVolume = 0;
        while (inVolume < volumeSize && written < total) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            // The header replaces the start of the first block only; clearing `bytes` leaves the
            // later blocks fully random.
            if (!bytes.isEmpty()) {
                block.replace(0, bytes.size(), bytes);
                bytes.clear();
            }
            // With 10 MiB in volumes of 4 MiB, the writes are 4, 4 and 2 MiB, each in a volume of
            // its own.
            const qint64 n = std::min({qint64(block.size()), volumeSize - inVolume, total - written});
            // The first 16 bytes of the package are left out of the hash because the digest
            // overwrites them at the end.
            if (digestInFront)
                md5.addData(QByteArrayView(block.constData(), n).sliced(written == 0 ? 16 : 0));
            if (file.write(block.constData(), n) != n)
                return {};
            inVolume += n;
            written += n;
        }
        volumes << name;
    }
    if (digestInFront) {
        // ReadWrite keeps the volume's content; WriteOnly alone would truncate it.
        QFile first(path);
        if (!first.open(QIODevice::ReadWrite) || first.write(md5.result()) != 16)
            return {};
    }
    return volumes;
}

double bestOf(int runs, const std::function<bool()> &run)
{
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        // One failed run discards the times of the earlier ones.
        if (!run())
            return -1;
        const double seconds = timer.nsecsElapsed() / 1e9;
        best = best < 0 ? seconds : qMin(best, seconds);
    }
    return best;
}

bool timeAgainstCommand(int runs, const std::function<bool()> &ours, const QString &program, const QStringList &args,
                        double &oursSeconds, double &commandSeconds)
{
    if (!runCommand(program, args))
        return false;
    oursSeconds = bestOf(runs, ours);
    commandSeconds = bestOf(runs, [&] { return runCommand(program, args); });
    // True only says that the warm-up run succeeded; a timed run that failed shows as -1 in its
    // seconds.
    return true;
}

double megabytesOf(const Settings &s)
{
    return double(qint64(s.megabytes) << 20) / 1e6;
}

QString ratioLine(const QString &oursName, double oursSeconds, const QString &commandName, double commandSeconds,
                  double megabytes, double targetRatio)
{
    // Above 1 means ours is faster: 2.5 s against 1 s gives 2.50. The target is compared with the
    // unrounded ratio, so 1.996 prints as 2.00 yet does not meet 2.0.
    const double ratio = commandSeconds / oursSeconds;
    return QStringLiteral("%1 %2 MB/s, %3 %4 MB/s, ratio %5 (target >= %6: %7)")
        .arg(oursName)
        .arg(megabytes / oursSeconds, 0, 'f', 1)
        .arg(commandName)
        .arg(megabytes / commandSeconds, 0, 'f', 1)
        .arg(ratio, 0, 'f', 2)
        .arg(targetRatio, 0, 'f', 1)
        .arg(ratio >= targetRatio ? QStringLiteral("met") : QStringLiteral("NOT met"));
}

} // namespace BenchSupport
