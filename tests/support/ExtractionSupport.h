#pragma once

// Helpers shared by the extraction tests: packages holding one stored run,
// the install log and a time limit for calls that could hang.

#include "app/Log.h"
#include "install/InstallProgressNotifier.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"

#include "pkg/ExtractionServices.h"
#include "tools/pkgwriter/PackageWriter.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/TimeScale.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace testextract {

// Every report of a notifier, with the thread it came from.
struct ProgressLog
{
    InstallProgressNotifier notifier;
    QMutex mutex;
    QList<qint64> reports;
    QList<QThread *> threads;

    ProgressLog()
    {
        QObject::connect(&notifier, &InstallProgressNotifier::bytesProcessed, [this](qint64 n) {
            QMutexLocker lock(&mutex);
            reports << n;
            threads << QThread::currentThread();
        });
    }

    qint64 sum()
    {
        QMutexLocker lock(&mutex);
        qint64 total = 0;
        for (qint64 n : reports)
            total += n;
        return total;
    }
};

// Runs `call` on a thread of its own and waits at most `seconds` (times
// OZM_TEST_TIME_SCALE when set, for sanitizer builds). A call that does not
// return in time is a hang: the test process ends with a failure at once
// instead of waiting for the test's overall limit.
inline bool within(int seconds, const std::function<bool()> &call, const char *what)
{
    seconds = timeScaled(seconds);
    struct Shared
    {
        std::atomic<bool> finished{false};
        bool result = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, call] {
        shared->result = call();
        shared->finished = true;
    });
    // Polled rather than waited on: ThreadSanitizer does not follow the timed
    // waits of std::condition_variable.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!shared->finished) {
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "HANG: %s did not return within %d s\n", what, seconds);
            fflush(stderr);
            std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    worker.join();
    return shared->result;
}

// A temporary device tree (paths, log directory) and packages in it.
class ExtractionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(Paths::get().logDir));
        ASSERT_TRUE(OpenLog(QString()));
        logPath = CurrentLogPath();
    }

    void TearDown() override { CloseLog(LogPause); }

    QString path(const QString &name) const { return dir.filePath(name); }

    static void writeFile(const QString &name, const QByteArray &content)
    {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(content), content.size());
    }

    static QByteArray readFile(const QString &name)
    {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // A package holding `stored` as the payload of one chunk, whole or in
    // volumes; opened and standing at the payload's first byte, its chunk
    // header read just before as the installer reads it (so the payload
    // starts in the package's read-ahead block).
    void openStored(const ChunkPayload &stored, qint64 volumeSize = 0)
    {
        PackageWriter writer;
        writer.addChunk(Chunk::FILE, stored);
        writer.setVolumeSize(volumeSize);
        const QString name = path(QStringLiteral("p%1.pkg").arg(++packages));
        QString error;
        ASSERT_TRUE(writer.write(name, &error)) << error.toStdString();
        pkg = std::make_unique<CompositeFile>();
        pkg->setFileName(name);
        ASSERT_TRUE(pkg->open(QIODevice::ReadOnly));
        ASSERT_TRUE(pkg->seek(Chunk::firstChunkOffset));
        quint32 type = 0;
        quint32 size = 0;
        ASSERT_TRUE(Chunk::readChunkHeader(*pkg, type, size));
        ASSERT_EQ(type, quint32(Chunk::FILE));
    }

    QStringList logMessages() const { return logMessagesOf(logPath); }

    static constexpr qint64 payloadStart = Chunk::firstChunkOffset + Chunk::chunkHeaderSize;

    QTemporaryDir dir;
    QString logPath;
    int packages = 0;
    std::unique_ptr<CompositeFile> pkg;
};

} // namespace testextract
