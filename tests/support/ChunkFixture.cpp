/*
 * Gives tests a temporary instrument tree and a small package on which a chunk's passes can be
 * called directly. SetUp points Paths into the tree, then makes the directories and opens the log.
 * openChunk writes and opens the package and records the offsets with which a test checks where a
 * pass stopped. newLines keeps its place in the log between calls.
 */
#include "tests/support/ChunkFixture.h"

#include "app/Log.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"
#include "pkg/HeaderChunk.h"
#include "tests/support/InstallerRun.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

void ChunkFixture::SetUp()
{
    // Entries get their owners whatever the block says (root included).
    if (geteuid() != 0)
        GTEST_SKIP() << "content entries get owners: run as root or under fakeroot";
    ASSERT_TRUE(root.isValid());
    Paths::initForSysroot(root.path());
    for (int id = 0; id < PartitionCount; ++id)
        ASSERT_TRUE(QDir().mkpath(PartitionMountPoint(id)));
    ASSERT_TRUE(QDir().mkpath(Paths::get().logDir));
    ASSERT_TRUE(OpenLog(QStringLiteral("001_error.log")));
    ClearPartitionTables();
    TakeErrorText();
}

void ChunkFixture::TearDown()
{
    // Runs after a skipped or failed SetUp too, when neither package nor log may have been opened.
    pkg.close();
    CloseLog(LogPause);
}

QString ChunkFixture::device(const QString &destination) const
{
    return Paths::get().mountRoot + destination;
}

bool ChunkFixture::openChunk(quint32 type, const ChunkPayload &payload)
{
    PackageWriter writer;
    writer.addChunk(type, payload);
    writer.addChunk(25, ChunkPayload("next"));
    const QString path = root.path() + QStringLiteral("/chunk.pkg");
    QString error;
    if (!writer.write(path, &error)) {
        ADD_FAILURE() << error.toStdString();
        return false;
    }
    // A test may open several chunks in turn; the file name can change only while the file is
    // closed.
    pkg.close();
    pkg.setFileName(path);
    if (!pkg.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "package cannot be opened";
        return false;
    }
    m_payload = Chunk::firstChunkOffset + Chunk::chunkHeaderSize;
    m_nextChunk = m_payload + payload.size() + Chunk::paddingOf(payload.size());
    ctx.size = payload.size();
    return pkg.seek(m_payload);
}

void ChunkFixture::setPackageDateTime(const QString &date, const QString &time)
{
    HeaderFields fields;
    fields.creationDate = date;
    fields.creationTime = time;
    // This replaces the open package and ctx.size, so a test calls openChunk() for its own chunk
    // afterwards.
    ASSERT_TRUE(openChunk(Chunk::HEADER, fields.payload()));
    HeaderChunk header;
    ASSERT_TRUE(header.extract(pkg, ctx));
    ASSERT_EQ(HeaderChunk::creationDate(), date);
    // Drops what reading the header logged.
    newLines();
}

QStringList ChunkFixture::newLines()
{
    const QStringList all = logMessagesOf(CurrentLogPath());
    // With 3 messages seen and 5 in the log, mid(3) returns the last two.
    const QStringList fresh = all.mid(m_seen);
    m_seen = all.size();
    return fresh;
}

qint64 localSeconds(const QString &date, const QString &time)
{
    return QDateTime::fromString(date + time, QStringLiteral("MM/dd/yyyyhh:mm")).toSecsSinceEpoch();
}

qint64 modifiedSeconds(const QString &path)
{
    return QFileInfo(path).lastModified().toSecsSinceEpoch();
}
