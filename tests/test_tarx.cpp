// ctest-labels: threads
#include "chunks/TarX.h"
#include "install/InstallProgressNotifier.h"
#include "pkg/CompositeFile.h"

#include "tools/pkgwriter/PackageWriter.h"

#include "tests/support/TarFixture.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include <unistd.h>

using TarFixture::Compression;

namespace {

class RecordingNotifier : public InstallProgressNotifier
{
public:
    void notifyBytesProcessed(qint64 nBytes) override { reports.push_back(nBytes); }
    qint64 total() const { return std::accumulate(reports.begin(), reports.end(), qint64(0)); }
    std::vector<qint64> reports;
};

// Everything below the directory as relative paths, sorted and joined by
// ", ", with a trailing "/" for directories and " -> target" for links.
std::string treeOf(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QString entry = QDir(root).relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(info.filePath()).constData(), target, sizeof target);
            entry += QStringLiteral(" -> ") + QString::fromLocal8Bit(target, n < 0 ? 0 : int(n));
        } else if (info.isDir()) {
            entry += QLatin1Char('/');
        }
        entries << entry;
    }
    entries.sort();
    return entries.join(QStringLiteral(", ")).toStdString();
}

class TarXTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        startDirectory = QDir::currentPath();
    }

    void TearDown() override
    {
        // Every extraction, whatever its outcome, gives the process its
        // working directory back.
        EXPECT_EQ(QDir::currentPath(), startDirectory);
    }

    QString path(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }

    // A small tree with a file, a path with spaces, a link and an empty
    // directory, archived by tar.
    QByteArray sampleArchive(Compression compression)
    {
        const QString root = path(QStringLiteral("src"));
        EXPECT_TRUE(TarFixture::addFile(root, QStringLiteral("a.txt"), "alpha\n"));
        EXPECT_TRUE(TarFixture::addFile(root, QStringLiteral("with space/b c.txt"), "bravo charlie\n"));
        EXPECT_TRUE(TarFixture::addLink(root, QStringLiteral("sub/l"), QStringLiteral("../a.txt")));
        EXPECT_TRUE(TarFixture::addDir(root, QStringLiteral("empty")));
        return archiveOf(root, compression);
    }

    QByteArray archiveOf(const QString &root, Compression compression)
    {
        const QString archive = path(QStringLiteral("archive%1.tar").arg(++count));
        QString error;
        EXPECT_TRUE(TarFixture::makeArchive(root, archive, compression, &error)) << error.toStdString();
        return readAll(archive);
    }

    // A package file holding the archive between other bytes; returns the
    // archive's offset. The package is open afterwards.
    qint64 openPackage(const QByteArray &archive, const QByteArray &before, const QByteArray &after,
                       qint64 sparseGap = 0)
    {
        const QString name = path(QStringLiteral("p%1.pkg").arg(++count));
        QFile file(name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(before);
        // A hole: the file system stores nothing for it.
        file.seek(before.size() + sparseGap);
        file.write(archive);
        file.write(after);
        file.close();
        pkg = std::make_unique<CompositeFile>();
        pkg->setFileName(name);
        EXPECT_TRUE(pkg->open(QIODevice::ReadOnly));
        return before.size() + sparseGap;
    }

    QString makeDestination()
    {
        const QString destination = path(QStringLiteral("out%1").arg(++count));
        EXPECT_TRUE(QDir().mkpath(destination));
        return destination;
    }

    QTemporaryDir dir;
    QString startDirectory;
    std::unique_ptr<CompositeFile> pkg;
    int count = 0;
};

const std::string sampleTree = "a.txt, empty/, sub/, sub/l -> ../a.txt, with space/, with space/b c.txt";

class TarXFormats : public TarXTest, public ::testing::WithParamInterface<Compression>
{
};

// Plain, gzip and bzip2 archives, each followed by the bytes of a next
// chunk that belong to no archive, extract the same tree, read nothing past
// their end and leave the package just after it.
TEST_P(TarXFormats, ExtractsTheWholeArchiveAndReadsNothingBeyondIt)
{
    const QByteArray archive = sampleArchive(GetParam());
    // What follows could be read as more compressed data or more tar blocks
    // if the reader went on.
    const QByteArray next = archiveOf(path(QStringLiteral("src")), GetParam());
    const qint64 offset = openPackage(archive, QByteArray(37, 'h'), next);
    const QString destination = makeDestination();

    // The process works in a directory of its own, whose mode and time
    // the archive's root entry must not reach.
    const QString work = path(QStringLiteral("work"));
    ASSERT_TRUE(QDir().mkpath(work));
    ASSERT_TRUE(QFile::setPermissions(work, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QDateTime workTime = QFileInfo(work).lastModified();
    const QFile::Permissions workPermissions = QFileInfo(work).permissions();
    ASSERT_TRUE(QDir::setCurrent(work));

    RecordingNotifier notifier;
    TarX tar(pkg.get(), offset, quint32(archive.size()), &notifier);
    EXPECT_EQ(tar.extract(destination), 0);
    EXPECT_EQ(QDir::currentPath(), work);
    EXPECT_EQ(QFileInfo(work).permissions(), workPermissions);
    EXPECT_EQ(QFileInfo(work).lastModified(), workTime);
    ASSERT_TRUE(QDir::setCurrent(startDirectory));
    // Directories get their times from the archive too.
    EXPECT_EQ(QFileInfo(destination + QStringLiteral("/empty")).lastModified().toSecsSinceEpoch(), TarFixture::archiveTime);
    QStringList errors;
    EXPECT_EQ(tar.takeErrors(errors), 0) << errors.join(QLatin1Char('\n')).toStdString();

    EXPECT_EQ(treeOf(destination), sampleTree);
    EXPECT_EQ(readAll(destination + QStringLiteral("/with space/b c.txt")), "bravo charlie\n");
    EXPECT_EQ(pkg->pos(), offset + archive.size());
    EXPECT_LE(tar.bytesRead(), archive.size());
    // One report per entry (the root, three directories, two files, a link),
    // each the entry's size.
    EXPECT_EQ(notifier.reports.size(), 7u);
    EXPECT_EQ(notifier.total(), 6 + 14);
}

INSTANTIATE_TEST_SUITE_P(Compressions, TarXFormats,
                         ::testing::Values(Compression::None, Compression::Gzip, Compression::Bzip2));

TEST_F(TarXTest, ArchiveAboveTwoGibibytesIsReadOnlyUpToItsLastByte)
{
    const QByteArray archive = sampleArchive(Compression::Gzip);
    const qint64 offset = openPackage(archive, "head", QByteArray(4096, '\x1f'), (qint64(1) << 31) + 3);
    ASSERT_GT(offset, qint64(1) << 31);
    const QString destination = makeDestination();

    TarX tar(pkg.get(), offset, quint32(archive.size()), nullptr);
    EXPECT_EQ(tar.extract(destination), 0);
    EXPECT_EQ(treeOf(destination), sampleTree);
    EXPECT_EQ(tar.bytesRead(), archive.size());
    EXPECT_EQ(pkg->pos(), offset + archive.size());
}

// The list files of a tar chunk are pulled out by name: only they are
// written and reported, and the large entries between them are sought over
// instead of read.
TEST_F(TarXTest, MemberNamesWriteOnlyThoseEntriesAndSkipsBecomeSeeks)
{
    const QString root = path(QStringLiteral("big"));
    const QByteArray large(3 * TarX::bufferSize + 100, 'x');
    ASSERT_TRUE(TarFixture::addFile(root, QStringLiteral("app_tart"), "listing\n"));
    ASSERT_TRUE(TarFixture::addFile(root, QStringLiteral("one.bin"), large));
    ASSERT_TRUE(TarFixture::addFile(root, QStringLiteral("lib/two.bin"), large));
    ASSERT_TRUE(TarFixture::addFile(root, QStringLiteral("lib/app_md5"), "not at the root\n"));
    ASSERT_TRUE(TarFixture::addFile(root, QStringLiteral("app_md5"), "sums\n"));
    const QByteArray archive = archiveOf(root, Compression::None);
    const qint64 offset = openPackage(archive, QByteArray(16, 'd'), QByteArray(8, 'n'));

    const QString destination = makeDestination();
    RecordingNotifier notifier;
    TarX tar(pkg.get(), offset, quint32(archive.size()), &notifier);
    EXPECT_EQ(tar.extract(destination, {QStringLiteral("./app_tart"), QStringLiteral("./app_md5")}), 0);
    EXPECT_EQ(treeOf(destination), "app_md5, app_tart");
    EXPECT_EQ(readAll(destination + QStringLiteral("/app_md5")), "sums\n");
    EXPECT_EQ(notifier.reports, (std::vector<qint64>{5, 8}));
    EXPECT_EQ(pkg->pos(), offset + archive.size());
    // Two large entries were passed over: far less than the archive was read.
    EXPECT_LT(tar.bytesRead(), archive.size() / 2);
    const qint64 readForNames = tar.bytesRead();

    // The same object extracts again from the archive's start, now in full
    // and reading every byte.
    const QString full = makeDestination();
    EXPECT_EQ(tar.extract(full), 0);
    EXPECT_EQ(QFileInfo(full + QStringLiteral("/lib/two.bin")).size(), large.size());
    EXPECT_EQ(tar.bytesRead() - readForNames, archive.size());
    EXPECT_EQ(pkg->pos(), offset + archive.size());
}

// A package split into volumes: the archive and the skips over its large
// entries cross volume boundaries.
TEST_F(TarXTest, ArchiveAcrossVolumesIsReadAndSkippedAsOneSequence)
{
    const QString root = path(QStringLiteral("split"));
    QByteArray large(3 * TarX::bufferSize, '\0');
    for (int i = 0; i < large.size(); ++i)
        large[i] = char(i * 31 % 253);
    ASSERT_TRUE(TarFixture::addFile(root, QStringLiteral("a_md5"), "sums\n"));
    ASSERT_TRUE(TarFixture::addFile(root, QStringLiteral("b.bin"), large));
    ASSERT_TRUE(TarFixture::addFile(root, QStringLiteral("c_tart"), "listing\n"));
    ASSERT_TRUE(TarFixture::addFile(root, QStringLiteral("d.bin"), large));
    const QByteArray archive = archiveOf(root, Compression::None);

    const QByteArray package = QByteArray(1000, 'p') + archive + QByteArray(50, 'n');
    const QString name = path(QStringLiteral("split.pkg"));
    const qint64 volumeSize = 1024 * 1024 + 17;
    for (int v = 0; v * volumeSize < package.size(); ++v) {
        QFile volume(PackageWriter::volumeName(name, v + 1));
        ASSERT_TRUE(volume.open(QIODevice::WriteOnly));
        volume.write(package.mid(v * volumeSize, volumeSize));
    }
    pkg = std::make_unique<CompositeFile>();
    pkg->setFileName(name);
    ASSERT_TRUE(pkg->open(QIODevice::ReadOnly));
    ASSERT_GE(pkg->volumeCount(), 7);

    TarX tar(pkg.get(), 1000, quint32(archive.size()), nullptr);
    const QString lists = makeDestination();
    EXPECT_EQ(tar.extract(lists, {QStringLiteral("./a_md5"), QStringLiteral("./c_tart")}), 0);
    EXPECT_EQ(treeOf(lists), "a_md5, c_tart");
    EXPECT_EQ(readAll(lists + QStringLiteral("/c_tart")), "listing\n");
    EXPECT_LT(tar.bytesRead(), archive.size() / 2);
    EXPECT_EQ(pkg->pos(), 1000 + archive.size());

    const QString full = makeDestination();
    EXPECT_EQ(tar.extract(full), 0);
    EXPECT_EQ(readAll(full + QStringLiteral("/d.bin")), large);
    EXPECT_EQ(pkg->pos(), 1000 + archive.size());
}

TEST_F(TarXTest, EmptyOrOversizedRegionFailsWithTwoTexts)
{
    const QByteArray archive = sampleArchive(Compression::None);
    const qint64 offset = openPackage(archive, "x", "y");
    struct Case
    {
        qint64 offset;
        quint32 size;
        const char *first;
    };
    const Case cases[] = {
        {offset, 0, "Archive size must be > 0"},
        {offset, quint32(archive.size() + 100), "Archive (offset + size) exceeds OZM pkg size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first);
        const QString destination = makeDestination();
        TarX tar(pkg.get(), c.offset, c.size, nullptr);
        EXPECT_EQ(tar.extract(destination), -1);
        QStringList errors = {QStringLiteral("replaced")};
        EXPECT_EQ(tar.takeErrors(errors), 2);
        EXPECT_EQ(errors, QStringList({QLatin1String(c.first), QStringLiteral("Object constructor detected error(s)")}));
        EXPECT_EQ(tar.takeErrors(errors), 0);
        EXPECT_TRUE(errors.isEmpty());
        EXPECT_EQ(treeOf(destination), "");
    }
}

// Failures while extracting still leave the package after the archive and
// the working directory where it was; their texts accumulate until taken.
TEST_F(TarXTest, FailuresLeaveThePackageAfterTheArchive)
{
    const QByteArray archive = sampleArchive(Compression::Gzip);
    QByteArray garbage(archive.size(), '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char(i * 7 + 1);
    // The gzip stream cut in half: the data end before the archive does.
    const QByteArray cut = archive.left(archive.size() / 2);
    const qint64 offset = openPackage(archive + garbage + cut, "lead", QByteArray(32, 'z'));

    struct Case
    {
        const char *name;
        qint64 offset;
        qint64 size;
        bool missingDestination;
        const char *firstText; // prefix of the first text; null: any text
    };
    const Case cases[] = {
        {"missing destination", offset, archive.size(), true, "Cannot change directory to <"},
        {"not an archive", offset + archive.size(), garbage.size(), false, nullptr},
        {"cut archive", offset + archive.size() + garbage.size(), cut.size(), false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString destination =
            c.missingDestination ? path(QStringLiteral("no/such/dir")) : makeDestination();
        TarX tar(pkg.get(), c.offset, quint32(c.size), nullptr);
        EXPECT_EQ(tar.extract(destination), -1);
        EXPECT_EQ(pkg->pos(), c.offset + c.size);
        EXPECT_EQ(QDir::currentPath(), startDirectory);
        EXPECT_EQ(tar.extract(destination), -1);
        QStringList errors;
        EXPECT_GE(tar.takeErrors(errors), 2);
        if (c.firstText) {
            EXPECT_EQ(errors.first(), QLatin1String(c.firstText) + destination + QLatin1Char('>'));
        }
        // Both calls recorded the same texts.
        EXPECT_EQ(errors.mid(0, errors.size() / 2), errors.mid(errors.size() / 2))
            << errors.join(QLatin1Char('\n')).toStdString();
    }
}

// An archive written by hand with members that point outside: "..", an
// absolute path into the test's own directory, and a link to the outside
// followed by an entry through it.
TEST_F(TarXTest, MembersAimingOutsideTheDestinationWriteNothingThere)
{
    const QString outside = path(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    const QString destination = path(QStringLiteral("inside/dest"));
    ASSERT_TRUE(QDir().mkpath(destination));

    const QString archivePath = path(QStringLiteral("evil.tar"));
    struct archive *writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    ASSERT_EQ(archive_write_open_filename(writer, archivePath.toLocal8Bit().constData()), ARCHIVE_OK);
    auto add = [&](const QString &name, const QString &linkTarget) {
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.toLocal8Bit().constData());
        archive_entry_set_perm(entry, 0644);
        if (linkTarget.isEmpty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, 4);
        } else {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, linkTarget.toLocal8Bit().constData());
        }
        archive_write_header(writer, entry);
        if (linkTarget.isEmpty())
            archive_write_data(writer, "evil", 4);
        archive_entry_free(entry);
    };
    add(QStringLiteral("./kept.txt"), QString());
    add(QStringLiteral("../dotdot.txt"), QString());
    add(QStringLiteral("./sub/../../dotdot2.txt"), QString());
    add(outside + QStringLiteral("/absolute.txt"), QString());
    add(QStringLiteral("./escape"), outside);
    add(QStringLiteral("./escape/through-link.txt"), QString());
    archive_write_close(writer);
    archive_write_free(writer);

    const QByteArray archive = readAll(archivePath);
    const qint64 offset = openPackage(archive, "lead", "tail");
    TarX tar(pkg.get(), offset, quint32(archive.size()), nullptr);
    tar.extract(destination);

    EXPECT_EQ(treeOf(outside), "");
    // The link itself may point anywhere; nothing is written through it.
    EXPECT_EQ(treeOf(path(QStringLiteral("inside"))),
              "dest/, dest/escape -> " + outside.toStdString() + ", dest/kept.txt");
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("dotdot.txt"))));
    EXPECT_EQ(pkg->pos(), offset + archive.size());
}

} // namespace
