#pragma once

// Helpers shared by the cipher and strategy tests.

#include "install/Paths.h"
#include "pkg/ProcessingStrategy.h"
#include "pkg/ProcessingStrategyReader.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace testcipher {

inline QByteArray randomBytes(int n)
{
    QByteArray data(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        data[i] = char(QRandomGenerator::global()->bounded(256));
    return data;
}

inline const quint8 *bytes(const QByteArray &data)
{
    return reinterpret_cast<const quint8 *>(data.constData());
}

// Writes the cipher key file of a fresh simulated tree and points the paths
// at it. The key is drawn at random, so nothing can depend on its value.
class CipherKeyEnvironment : public ::testing::Environment
{
public:
    // withKey false: the tree has no key file.
    explicit CipherKeyEnvironment(bool withKey) : m_withKey(withKey) {}

    void SetUp() override
    {
        m_root = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(m_root->isValid());
        Paths::initForSysroot(m_root->path());
        if (!m_withKey)
            return;
        s_key = randomBytes(8);
        const QString keyFile = Paths::get().cipherKeyFile;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(keyFile).path()));
        QFile file(keyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("  " + s_key.toHex() + "\n");
    }

    // The key in the key file.
    static QByteArray key() { return s_key; }

private:
    bool m_withKey;
    std::unique_ptr<QTemporaryDir> m_root;
    static inline QByteArray s_key;
};

// Stored bytes from memory, at most `step` bytes per read (short reads),
// or failing with -1 from byte `failAt` on.
class MemoryReader : public ProcessingStrategyReader
{
public:
    explicit MemoryReader(QByteArray data, qint64 step = -1, qint64 failAt = -1)
        : m_data(std::move(data)), m_step(step), m_failAt(failAt) {}

    qint64 read(char *buffer, qint64 n) override
    {
        if (m_failAt >= 0 && m_pos >= m_failAt)
            return -1;
        qint64 count = qMin(n, qint64(m_data.size()) - m_pos);
        if (m_step > 0)
            count = qMin(count, m_step);
        memcpy(buffer, m_data.constData() + m_pos, size_t(count));
        m_pos += count;
        return count;
    }

    qint64 pos() const { return m_pos; }

private:
    QByteArray m_data;
    qint64 m_step;
    qint64 m_failAt;
    qint64 m_pos = 0;
};

// Drives a strategy the way extraction does: process() while stored bytes
// remain, a result of 0 with data left counting as a failure. Returns the
// output, or nothing on failure.
inline std::optional<QByteArray> drain(ProcessingStrategy &strategy, ProcessingStrategyReader &reader,
                                       qint64 storedSize, QList<qint64> *pieces = nullptr)
{
    QByteArray out;
    QByteArray buffer(int(strategy.bufferSize()), Qt::Uninitialized);
    qint64 remaining = storedSize;
    while (remaining > 0) {
        const qint64 n = strategy.process(reader, remaining, reinterpret_cast<quint8 *>(buffer.data()));
        if (n <= 0)
            return std::nullopt;
        if (pieces)
            pieces->append(n);
        out.append(buffer.constData(), int(n));
    }
    return out;
}

inline std::optional<QByteArray> drain(ProcessingStrategy &strategy, const QByteArray &stored,
                                       QList<qint64> *pieces = nullptr)
{
    MemoryReader reader(stored);
    return drain(strategy, reader, stored.size(), pieces);
}

// OpenSSL's command line, with the legacy provider that Blowfish and DES need
// in OpenSSL 3.
struct OpensslResult
{
    bool ok = false;
    QByteArray out;
    QByteArray err;
};

inline OpensslResult runOpenssl(const QStringList &args, const QByteArray &input)
{
    QProcess process;
    const QStringList all = args + QStringList{QStringLiteral("-provider"), QStringLiteral("legacy"),
                                               QStringLiteral("-provider"), QStringLiteral("default")};
    process.start(QStringLiteral("openssl"), all);
    OpensslResult r;
    if (!process.waitForStarted(10000)) {
        r.err = "openssl could not be started";
        return r;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        r.err = "openssl did not finish";
        return r;
    }
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    r.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return r;
}

// Why OpenSSL cannot serve as a reference here, or empty when it can: the
// binary must run and its legacy provider must offer both ciphers.
inline QString opensslUnavailable()
{
    for (const char *cipher : {"-bf-cbc", "-des-cbc"}) {
        const OpensslResult r =
            runOpenssl({QStringLiteral("enc"), QLatin1String(cipher), QStringLiteral("-K"),
                        QStringLiteral("00112233445566770011223344556677").left(cipher[1] == 'b' ? 32 : 16),
                        QStringLiteral("-iv"), QStringLiteral("0001020304050607")},
                       "probe");
        if (!r.ok)
            return QStringLiteral("openssl %1 not usable (binary or legacy provider missing): %2")
                .arg(QLatin1String(cipher), QString::fromLocal8Bit(r.err.trimmed()));
    }
    return QString();
}

} // namespace testcipher
