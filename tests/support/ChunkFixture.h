#pragma once

#include "install/InstallProgressNotifier.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"
#include "tests/support/FileBytes.h"

#include "tools/pkgwriter/ChunkPayload.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Readable failure output for the log lines compared in chunk tests.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

// Sums the progress a chunk reports.
class ProgressSum : public InstallProgressNotifier
{
public:
    void notifyBytesProcessed(qint64 nBytes) override { total += nBytes; }
    qint64 total = 0;
};

// A simulated instrument tree for calling chunk passes directly (as root or
// under fakeroot, since entries get owners; skipped otherwise): the paths
// point into a temporary root, the partitions' mount directories exist, the
// installation log is open and the partition tables are zero. A package of
// one chunk is written with openChunk(), which leaves it just after the
// chunk header with the context's size set, as the steps hand it over.
class ChunkFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The device path of a stored destination in this tree.
    QString device(const QString &destination) const;
    // The chunk, followed by a further chunk, so that a pass that reads too
    // far is seen; false (with a test failure) when it cannot be opened.
    bool openChunk(quint32 type, const ChunkPayload &payload);
    // Where the chunk after the one opened starts.
    qint64 nextChunkOffset() const { return m_nextChunk; }
    qint64 payloadOffset() const { return m_payload; }

    // Makes these the package's creation date and time, as reading a
    // package's header does.
    void setPackageDateTime(const QString &date, const QString &time);

    // The log messages since the last call, without their time stamps.
    QStringList newLines();

    QTemporaryDir root;
    CompositeFile pkg;
    ExtractContext ctx;
    ProgressSum progress;

private:
    int m_seen = 0;
    qint64 m_payload = 0;
    qint64 m_nextChunk = 0;
};

// Seconds since the epoch of a local date "MM/dd/yyyy" and time "hh:mm".
qint64 localSeconds(const QString &date, const QString &time);
// Modification time of path (of a link's target), seconds since the epoch.
qint64 modifiedSeconds(const QString &path);
