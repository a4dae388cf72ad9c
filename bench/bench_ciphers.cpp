// Decryption throughput of the processing strategies against OpenSSL's
// implementation of the same ciphers, both measured in this run on this
// machine: segments as extraction decrypts them, through DecryptionStrategy,
// and `openssl speed -decrypt` on buffers of one segment's size.

#include "app/Output.h"
#include "install/Paths.h"
#include "pkg/BlockCipherStrategy.h"
#include "pkg/ProcessingStrategyReader.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

struct Settings
{
    int megabytes = 32;
    // Time for each side of one cipher: split over three runs for the strategy, given whole to
    // openssl.
    double seconds = 2.0;
};

// Pairs the name openssl knows a cipher by with the code the strategies take, so both sides
// measure the same one.
struct Cipher
{
    const char *opensslName;
    int code;
};

// `n` must be a multiple of 4: the fill works in 32-bit words and would leave a remainder
// uninitialized. The callers pass 8 and whole mebibytes.
QByteArray randomBytes(qint64 n)
{
    QByteArray data(int(n), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), n / 4);
    return data;
}

// The strategies read their key from the device's key file: give them one
// in a scratch tree, drawn at random.
bool setUpKey(const QTemporaryDir &root)
{
    // Has to come before Paths::get(), so that the key file's path lies inside the scratch tree.
    Paths::initForSysroot(root.path());
    const QString keyFile = Paths::get().cipherKeyFile;
    QDir().mkpath(QFileInfo(keyFile).path());
    QFile file(keyFile);
    // Eight random bytes make 16 hex digits, and the newline brings the count to 17; a short write
    // counts as failure.
    return file.open(QIODevice::WriteOnly) && file.write(randomBytes(8).toHex() + "\n") == 17;
}

// Runs the strategy over all of input the way extraction does. Returns the
// output's digest, or an empty array on failure.
QByteArray runStrategy(ProcessingStrategy &strategy, const QByteArray &input, QByteArray &buffer)
{
    QBuffer device;
    device.setData(input);
    device.open(QIODevice::ReadOnly);
    ReaderAdapter<QBuffer> reader(device);
    QCryptographicHash md5(QCryptographicHash::Md5);
    qint64 remaining = input.size();
    while (remaining > 0) {
        // Each call writes its output to the start of `buffer`, so the buffer must hold the
        // strategy's bufferSize() and is hashed before the next call. The loop relies on process()
        // lowering `remaining`, since nothing else here does.
        const qint64 n = strategy.process(reader, remaining, reinterpret_cast<quint8 *>(buffer.data()));
        if (n <= 0)
            return QByteArray();
        md5.addData(QByteArrayView(buffer.constData(), n));
    }
    return md5.result();
}

// Produces the input for the decryption runs by passing the plain data through EncryptionStrategy
// piece by piece. An empty result means failure, which main() checks before measuring.
QByteArray encrypt(int code, const QByteArray &plain)
{
    EncryptionStrategy strategy(code);
    QBuffer device;
    device.setData(plain);
    device.open(QIODevice::ReadOnly);
    ReaderAdapter<QBuffer> reader(device);
    QByteArray buffer(int(strategy.bufferSize()), Qt::Uninitialized);
    QByteArray stored;
    qint64 remaining = plain.size();
    while (remaining > 0) {
        const qint64 n = strategy.process(reader, remaining, reinterpret_cast<quint8 *>(buffer.data()));
        if (n <= 0)
            return QByteArray();
        stored.append(buffer.constData(), int(n));
    }
    return stored;
}

// Stored bytes per second decrypted by DecryptionStrategy: the best of three
// runs that together take about `seconds`. A first, untimed pass checks the
// result against the plain data's digest.
double measureStrategy(int code, const QByteArray &stored, const QByteArray &plainDigest, double seconds)
{
    DecryptionStrategy strategy(code);
    QByteArray buffer(int(strategy.bufferSize()), Qt::Uninitialized);
    // A wrong result is reported as a failure, so no speed is given for a decryption that does not
    // restore the plain data.
    if (runStrategy(strategy, stored, buffer) != plainDigest)
        return -1;

    double best = 0;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer timer;
        timer.start();
        qint64 bytes = 0;
        do {
            // A fresh device and reader start each pass at the first byte. The data is shared with
            // `stored`, not copied, so this adds little to the timing.
            QBuffer device;
            device.setData(stored);
            device.open(QIODevice::ReadOnly);
            ReaderAdapter<QBuffer> reader(device);
            qint64 remaining = stored.size();
            while (remaining > 0) {
                if (strategy.process(reader, remaining, reinterpret_cast<quint8 *>(buffer.data())) <= 0)
                    return -1;
            }
            bytes += stored.size();
        } while (timer.nsecsElapsed() < qint64(seconds * 1e9 / 3));
        best = qMax(best, bytes / (timer.nsecsElapsed() / 1e9));
    }
    return best;
}

// Bytes per second from `openssl speed -decrypt` on one segment's size, or a
// negative value with the reason in `error`.
double measureOpenssl(const char *cipher, double seconds, QString &error)
{
    QProcess openssl;
    // The legacy provider holds these old ciphers in OpenSSL 3, and naming one provider stops the
    // default one from loading by itself, so both are listed. The seconds are rounded to a whole
    // number of at least 1: 0.3 becomes 1 and 2.0 stays 2. Splitting at spaces means no argument
    // may contain one.
    const QStringList args =
        QStringLiteral("speed -provider legacy -provider default -decrypt -evp %1 -seconds %2 -bytes %3")
            .arg(QLatin1String(cipher))
            .arg(qMax(1, int(seconds + 0.5)))
            .arg(BlockCipherStrategy::maxSegmentSize)
            .split(QLatin1Char(' '));
    openssl.start(QStringLiteral("openssl"), args);
    // The limit is the measuring time plus a minute, 62 seconds for the default. A binary that
    // cannot be started takes this path too.
    if (!openssl.waitForFinished(int(seconds * 1000) + 60000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        error = QStringLiteral("openssl speed failed (binary or legacy provider missing?): ")
            + QString::fromLocal8Bit(openssl.readAllStandardError()).trimmed();
        return -1;
    }
    // The result line: the cipher's name in capitals, then thousands of bytes
    // per second followed by "k".
    const QString out = QString::fromLocal8Bit(openssl.readAllStandardOutput());
    // MultilineOption lets ^ and $ match at each line, so the result is found among other output.
    // "BF-CBC 250000.00k" captures 250000.00, which becomes 250000000 bytes per second.
    const QRegularExpression line(QStringLiteral("^%1\\s+([0-9.]+)k\\s*$")
                                      .arg(QRegularExpression::escape(QString::fromLatin1(cipher).toUpper())),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(out);
    if (!match.hasMatch()) {
        error = QStringLiteral("unexpected openssl speed output: ") + out.trimmed();
        return -1;
    }
    return match.captured(1).toDouble() * 1000;
}

Settings parseArguments(const QStringList &args, bool &ok)
{
    Settings s;
    ok = true;
    for (int i = 1; i < args.size(); ++i) {
        bool numberOk = false;
        if (args[i] == QLatin1String("--seconds") && i + 1 < args.size())
            s.seconds = args[++i].toDouble(&numberOk);
        else if (args[i] == QLatin1String("--megabytes") && i + 1 < args.size())
            s.megabytes = args[++i].toInt(&numberOk);
        // An unknown option, a missing value and text that is no number all leave `numberOk`
        // false, and both settings must be above zero.
        if (!numberOk || s.seconds <= 0 || s.megabytes <= 0)
            ok = false;
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bool argsOk = false;
    const Settings settings = parseArguments(app.arguments(), argsOk);
    if (!argsOk) {
        PrintLine(QStringLiteral("usage: bench_ciphers [--seconds S] [--megabytes M]"));
        return 2;
    }

    // Stays in scope until main() returns, so the key file is there for each strategy made below;
    // the directory is removed with it.
    QTemporaryDir root;
    if (!root.isValid() || !setUpKey(root)) {
        PrintLine(QStringLiteral("cannot write a key file in a scratch directory"));
        return 1;
    }

    // A whole number of mebibytes is also a whole number of the 8-byte blocks both ciphers work
    // on.
    const QByteArray plain = randomBytes(qint64(settings.megabytes) << 20);
    const QByteArray plainDigest = QCryptographicHash::hash(plain, QCryptographicHash::Md5);
    PrintLine(QStringLiteral("decrypting %1 MiB of segments of %2 bytes, best of 3 runs; "
                             "openssl speed -decrypt on buffers of the same size")
                  .arg(settings.megabytes)
                  .arg(BlockCipherStrategy::maxSegmentSize));

    // Becomes 1 when a cipher cannot be measured on either side, while the loop still goes on to
    // the next. Missing the speed target does not change it.
    int status = 0;
    for (const Cipher &cipher : {Cipher{"bf-cbc", EncryptionBlowFish}, Cipher{"des-cbc", EncryptionDes}}) {
        const QByteArray stored = encrypt(cipher.code, plain);
        // A failed encryption is folded into the same negative value as a failed decryption, so
        // one check covers both.
        const double ours =
            stored.isEmpty() ? -1 : measureStrategy(cipher.code, stored, plainDigest, settings.seconds);
        if (ours < 0) {
            PrintLine(QStringLiteral("%1: DecryptionStrategy did not reproduce the plain data")
                          .arg(QLatin1String(cipher.opensslName)));
            status = 1;
            continue;
        }
        QString error;
        const double reference = measureOpenssl(cipher.opensslName, settings.seconds, error);
        // Zero is refused along with the negative failure value because the ratio below divides by
        // it. The strategy's own figure is still printed.
        if (reference <= 0) {
            PrintLine(QStringLiteral("%1: DecryptionStrategy %2 MB/s; %3")
                          .arg(QLatin1String(cipher.opensslName))
                          .arg(ours / 1e6, 0, 'f', 1)
                          .arg(error));
            status = 1;
            continue;
        }
        // Above 1 the strategy is faster: 300 against 250 MB/s gives 1.20. The verdict uses the
        // unrounded value, so 0.996 prints as 1.00 and still counts as not met.
        const double ratio = ours / reference;
        PrintLine(QStringLiteral("%1: DecryptionStrategy %2 MB/s, openssl %3 MB/s, ratio %4 "
                                 "(target >= 1.0: %5)")
                      .arg(QLatin1String(cipher.opensslName), -7)
                      .arg(ours / 1e6, 0, 'f', 1)
                      .arg(reference / 1e6, 0, 'f', 1)
                      .arg(ratio, 0, 'f', 2)
                      .arg(ratio >= 1.0 ? QStringLiteral("met") : QStringLiteral("NOT met")));
    }
    return status;
}
