// The package object's installation steps on packages made by the package
// writer: the logged step sequences, the error records and the results.
#include "app/Log.h"
#include "tests/support/StepsFixture.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"
#include "pkg/Pkg.h"
#include "pkg/PkgVerifier.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

namespace {

const QString ok = QStringLiteral("OK.");
const QString failed = QStringLiteral("FAILED.");

// A package of a header followed by chunks of the given codes, each with
// a small payload.
PackageWriter packageOf(const QList<quint32> &codes)
{
    PackageWriter writer;
    writer.addHeader();
    for (quint32 code : codes)
        writer.addChunk(code, QByteArray(5, char(code)));
    return writer;
}

// The byte-counting step, as the step of a table row below, its title and
// the error it records for a kind.
bool count(Pkg &pkg, const QString &dir)
{
    return pkg.computeBytesToProcess(dir);
}

const QString countTitle = QStringLiteral("Calculating bytes to process...");

QString countFailure(const char *kind)
{
    return QStringLiteral("Error [420]: error occured calculating bytes to process for %1\n").arg(QLatin1String(kind));
}

TEST_F(StepsTest, CountChunksWeighsEachKind)
{
    struct Case
    {
        const char *what;
        QList<quint32> codes;
        QByteArray trailing;
        int weighted;
        int found;
    };
    const Case cases[] = {
        // The header comes first in every package below.
        {"header and description", {Chunk::XML}, {}, 0, 2},
        {"update system files", {Chunk::XML, 2, 3, 4, 5}, {}, 0, 6},
        {"unknown code", {25}, {}, 1, 2},
        {"every kind",
         {Chunk::XML, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 25, 1000},
         {}, 9 + 2 + 1 + 2 + 1 + 2 + 3, 21},
        {"trailing garbage", {25}, QByteArray(7, 'g'), 1, 2},
        // The header of a chunk whose payload is cut short is still counted.
        {"cut last chunk", {25}, PackageWriter::frameHeader(Chunk::FILE, 100) + "abc", 3, 3},
    };
    for (const Case &c : cases) {
        PackageWriter writer = packageOf(c.codes);
        if (!c.trailing.isEmpty())
            writer.addRawBytes(c.trailing);
        Pkg pkg(1, nullptr);
        open(pkg, writer);
        EXPECT_EQ(pkg.countChunks(), c.weighted) << c.what;
        EXPECT_EQ(newLines(), (QStringList{QStringLiteral("Counting total chunks number..."),
                                           QStringLiteral("Searching for total chunk count..."),
                                           QStringLiteral("    found %1 chunks.").arg(c.found), ok}))
            << c.what;
        EXPECT_EQ(TakeErrorText(), QString()) << c.what;
        pkg.close(LogPause);
        QFile::remove(Paths::get().logDir + QStringLiteral("/001_error.log"));
    }
}

// A package that shrinks after it was opened (a volume cut, a card pulled):
// a chunk header that cannot be read while the package, as opened, still
// holds more is a read failure of the step, never the end of the chunks.
TEST_F(StepsTest, PackageCutAfterOpenFailsTheWalkingSteps)
{
    struct Case
    {
        const char *what;
        std::function<bool(Pkg &)> step;
        QStringList lines;
        QString errors;
    };
    const QString readFailed = QStringLiteral("    .pkg file read failed at offset %1.");
    // Chunks larger than what the package file reads ahead, so that the
    // cut is met on the file itself.
    PackageWriter writer;
    writer.addHeader();
    const QByteArray large(100'000, 'x');
    writer.addChunk(25, large);
    writer.addChunk(25, large);
    const qint64 cut = writer.packageSize() - 8 - large.size();
    const Case cases[] = {
        {"countChunks", [](Pkg &p) { return p.countChunks() != 0; },
         {QStringLiteral("Counting total chunks number..."), QStringLiteral("Searching for total chunk count..."),
          readFailed.arg(cut), failed},
         QStringLiteral("Error [400]: .pkg file read failed.\n")},
        {"extractDirs", [](Pkg &p) { return p.extractDirs(); },
         {QStringLiteral("Extracting directories chunks..."), readFailed.arg(cut), failed},
         QStringLiteral("Error [410]: .pkg file read failed.\n")},
        {"extractSysFile", [this](Pkg &p) { return p.extractSysFile(dir, 14); },
         {QStringLiteral("Extracting user kernel..."), readFailed.arg(cut), failed},
         QStringLiteral("Error [410]: .pkg file read failed.\n")},
    };
    for (const Case &c : cases) {
        Pkg pkg(1, nullptr);
        open(pkg, writer);
        ASSERT_TRUE(QFile::resize(root.path() + QStringLiteral("/update.pkg"), cut));
        EXPECT_FALSE(c.step(pkg)) << c.what;
        EXPECT_EQ(newLines(), c.lines) << c.what;
        EXPECT_EQ(TakeErrorText(), c.errors) << c.what;
        closeAndForget(pkg);
    }
}

// A package holding nothing the steps install: every step walks it, finds
// nothing of its kinds and succeeds with its own closing lines; the user
// kernel commit needs no open package.
TEST_F(StepsTest, StepsOnAPackageWithoutInstallableChunks)
{
    PackageWriter writer = packageOf({Chunk::XML, 2, 3, 4, 5, 25});
    // A chunk claiming more than the package holds ends every walk.
    writer.addRawBytes(PackageWriter::frameHeader(30, 1000) + "abcd");
    Pkg pkg(1, nullptr);
    open(pkg, writer);

    // The total only grows: a step that meets nothing to count leaves it.
    Chunk::addBytesToProcess(100);
    const qint64 total = pkg.bytesToProcess();

    EXPECT_EQ(pkg.countChunks(), 2);
    EXPECT_TRUE(pkg.computeBytesToProcess(dir));
    EXPECT_TRUE(pkg.computeBytesToProcess(dir));
    EXPECT_EQ(pkg.bytesToProcess(), total);
    for (int code = 6; code <= 14; ++code)
        EXPECT_TRUE(pkg.extractSysFile(dir, code)) << code;
    EXPECT_TRUE(pkg.extractDirs());
    EXPECT_TRUE(pkg.extractTars(dir));
    EXPECT_TRUE(pkg.extractFiles(dir));
    EXPECT_TRUE(pkg.extractLinks(dir));
    EXPECT_TRUE(pkg.commitUserKernel(dir));

    QStringList expected = {
        QStringLiteral("Counting total chunks number..."),
        QStringLiteral("Searching for total chunk count..."),
        QStringLiteral("    found 8 chunks."),
        ok,
        QStringLiteral("Calculating bytes to process..."),
        ok,
        QStringLiteral("Calculating bytes to process..."),
        ok,
    };
    for (const char *name : {"service kernel", "service rootfs", "service app", "service app config",
                             "update launcher app", "update launcher app config", "MLO", "u-boot",
                             "user kernel"}) {
        expected << QStringLiteral("Extracting %1...").arg(QLatin1String(name))
                 << QStringLiteral("    no %1 chunk found.").arg(QLatin1String(name)) << ok;
    }
    expected << QStringLiteral("Extracting directories chunks...") << QStringLiteral("    no dir chunks found.") << ok
             << QStringLiteral("Extracting and installing tar files...") << ok
             << QStringLiteral("Extracting and installing files...") << ok
             << QStringLiteral("Extracting links...") << QStringLiteral("    no link chunks found.") << ok
             << QStringLiteral("Committing user kernel...") << QStringLiteral("    no user kernel chunk found.")
             << ok;
    EXPECT_EQ(newLines(), expected) << joinLines(newLines());
    EXPECT_EQ(TakeErrorText(), QString());

    // As after post.sh: the package is closed, the log goes on.
    pkg.close(LogPause);
    ASSERT_TRUE(ReopenLog());
    EXPECT_TRUE(pkg.commitUserKernel(dir));
    EXPECT_FALSE(pkg.extractFiles(dir));
    EXPECT_EQ(newLines(), (QStringList{QStringLiteral("Committing user kernel..."),
                                       QStringLiteral("    no user kernel chunk found."), ok,
                                       QStringLiteral("Extracting and installing files..."), failed}));
    // Closing clears the opened flag, which is tested first.
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [401]: .pkg file verify failed.\n"));
}

// Every step on a package that is not open, with a usable directory, a
// regular file and a missing directory: the preconditions in their order,
// each with its lines and record.
TEST_F(StepsTest, PreconditionsInTheirOrder)
{
    const QString missing = root.path() + QStringLiteral("/missing");
    const QString verifyFailed = QStringLiteral("Error [401]: .pkg file verify failed.\n");
    const auto invalidPath = [](const QString &path) {
        return QStringLiteral("Error [408]: Invalid extraction path: '") + path + QStringLiteral("'\n");
    };
    const auto pathLine = [](const QString &path) {
        return QStringLiteral("    invalid extraction path: '") + path + QStringLiteral("'");
    };
    const QString invalidCode = QStringLiteral("Error [407]: Invalid chunk type for SYS_FILE_CHUNK\n");

    struct Case
    {
        const char *what;
        std::function<int(Pkg &)> step;
        int result;
        QStringList lines;
        QString errors;
    };
    const QString appTitle = QStringLiteral("Extracting service app...");
    const QString commitTitle = QStringLiteral("Committing user kernel...");
    const QString requestTitle = QStringLiteral("Determine if partitions have write request ...");
    const QString spaceTitle = QStringLiteral("Calculating required memory space...");
    const Case cases[] = {
        {"countChunks", [](Pkg &p) { return p.countChunks(); }, 0,
         {QStringLiteral("Counting total chunks number...")}, verifyFailed},
        {"computeBytesToProcess", [&](Pkg &p) { return int(p.computeBytesToProcess(dir)); }, 0,
         {countTitle, failed}, verifyFailed},
        {"computeBytesToProcess on a file", [&](Pkg &p) { return int(p.computeBytesToProcess(regularFile)); }, 0,
         {countTitle, failed}, invalidPath(regularFile)},
        {"computeBytesToProcess, missing", [&](Pkg &p) { return int(p.computeBytesToProcess(missing)); }, 0,
         {countTitle, failed}, invalidPath(missing)},
        {"extractSysFile", [&](Pkg &p) { return int(p.extractSysFile(dir, 8)); }, 0,
         {appTitle, QStringLiteral("    .pkg file verify failed."), failed}, verifyFailed},
        {"extractSysFile on a file", [&](Pkg &p) { return int(p.extractSysFile(regularFile, 8)); }, 0,
         {appTitle, pathLine(regularFile), failed}, invalidPath(regularFile)},
        {"extractSysFile 5", [&](Pkg &p) { return int(p.extractSysFile(dir, 5)); }, 0, {}, invalidCode},
        {"extractSysFile 15", [&](Pkg &p) { return int(p.extractSysFile(dir, 15)); }, 0, {}, invalidCode},
        {"extractSysFile 15, missing", [&](Pkg &p) { return int(p.extractSysFile(missing, 15)); }, 0, {},
         invalidCode},
        {"extractDirs", [](Pkg &p) { return int(p.extractDirs()); }, 0,
         {QStringLiteral("Extracting directories chunks..."), failed}, verifyFailed},
        // The content steps take no directory test.
        {"extractTars, missing", [&](Pkg &p) { return int(p.extractTars(missing)); }, 0,
         {QStringLiteral("Extracting and installing tar files..."), failed}, verifyFailed},
        {"extractFiles on a file", [&](Pkg &p) { return int(p.extractFiles(regularFile)); }, 0,
         {QStringLiteral("Extracting and installing files..."), failed}, verifyFailed},
        {"extractLinks", [&](Pkg &p) { return int(p.extractLinks(dir)); }, 0,
         {QStringLiteral("Extracting links..."), failed}, verifyFailed},
        // The commit does not read the package.
        {"commitUserKernel", [&](Pkg &p) { return int(p.commitUserKernel(dir)); }, 1,
         {commitTitle, QStringLiteral("    no user kernel chunk found."), ok}, QString()},
        {"commitUserKernel on a file", [&](Pkg &p) { return int(p.commitUserKernel(regularFile)); }, 0,
         {commitTitle, pathLine(regularFile), failed}, invalidPath(regularFile)},
        // Write requests take no directory test; the space step does.
        {"determineWriteRequests, missing", [&](Pkg &p) { return int(p.determineWriteRequests(missing)); }, 0,
         {requestTitle, failed}, verifyFailed},
        {"computeRequiredSpace", [&](Pkg &p) { return int(p.computeRequiredSpace(dir)); }, 0,
         {spaceTitle, failed}, verifyFailed},
        {"computeRequiredSpace, missing", [&](Pkg &p) { return int(p.computeRequiredSpace(missing)); }, 0,
         {spaceTitle, failed}, invalidPath(missing)},
    };

    // The log is open, the package is not.
    ASSERT_TRUE(OpenLog(QStringLiteral("001_error.log")));
    for (const Case &c : cases) {
        Pkg pkg(1, nullptr);
        EXPECT_EQ(c.step(pkg), c.result) << c.what;
        EXPECT_EQ(newLines(), c.lines) << c.what;
        EXPECT_EQ(TakeErrorText(), c.errors) << c.what;
    }
}

TEST_F(StepsTest, DateTimeModeIsLogged)
{
    struct Case
    {
        int mode;
        QStringList lines;
    };
    const QString fallback = QStringLiteral("Default mode (target current time) will be used.");
    const Case cases[] = {
        {0, {QStringLiteral("Selected date/time mode: 0.")}},
        {1, {QStringLiteral("Selected date/time mode: 1.")}},
        {2, {QStringLiteral("Selected date/time mode: 2.")}},
        {3, {QStringLiteral("Invalid date/time set mode selected: 3."), fallback}},
        {-1, {QStringLiteral("Invalid date/time set mode selected: -1."), fallback}},
    };
    Pkg pkg(1, nullptr);
    open(pkg, packageOf({25}));
    for (const Case &c : cases) {
        pkg.setDateTimeMode(c.mode);
        EXPECT_EQ(newLines(), c.lines) << c.mode;
    }
    EXPECT_EQ(TakeErrorText(), QString());
}

// A tar chunk that cannot be read fails every step that meets it with that
// step's own report, at the first chunk of the kind in package order.
TEST_F(StepsTest, UnreadableTarFailsEveryStepWithItsOwnReport)
{
    struct Case
    {
        const char *what;
        QList<quint32> codes;
        std::function<bool(Pkg &, const QString &)> step;
        QStringList lines;
        QString errors;
    };
    const auto requests = [](Pkg &p, const QString &) {
        return p.determineWriteRequests(Paths::get().kernelMountPoint);
    };
    const auto space = [](Pkg &p, const QString &d) { return p.computeRequiredSpace(d); };
    const QString requestTitle = QStringLiteral("Determine if partitions have write request ...");
    const QString spaceTitle = QStringLiteral("Calculating required memory space...");
    const Case cases[] = {
        {"tar counted", {19}, count, {countTitle, failed}, countFailure("tar")},
        {"first in package order", {19, 15}, count, {countTitle, failed}, countFailure("tar")},
        {"tar write request", {19}, requests, {requestTitle, failed},
         QStringLiteral("Error [421]: error occured calculating bytes to process for tar\n")},
        {"tar space", {19, 17}, space, {spaceTitle, failed},
         QStringLiteral("Error [415]: error occured verifying space required for tar.\n")},
        {"tar extracted", {19}, [](Pkg &p, const QString &d) { return p.extractTars(d); },
         {QStringLiteral("Extracting and installing tar files..."),
          QStringLiteral("    error occured extracting tar chunk."), failed},
         QStringLiteral("Error [410]: error occured extracting tar chunk.\n")},
    };
    for (const Case &c : cases) {
        Pkg pkg(1, nullptr);
        open(pkg, packageOf(c.codes));
        EXPECT_FALSE(c.step(pkg, dir)) << c.what;
        EXPECT_EQ(newLines(), c.lines) << c.what;
        EXPECT_EQ(TakeErrorText(), c.errors) << c.what;
        pkg.close(LogPause);
        QFile::remove(Paths::get().logDir + QStringLiteral("/001_error.log"));
    }
}

// Content payloads too short for their fields (5 bytes here) fail the step
// that meets them, with the kind's line; directories and links are counted
// without being read.
TEST_F(StepsTest, ContentPayloadsTooShortFailTheirSteps)
{
    struct Case
    {
        const char *what;
        QList<quint32> codes;
        std::function<bool(Pkg &, const QString &)> step;
        bool result;
        QStringList lines;
        QString errors;
    };
    const QString fileShort = QStringLiteral("        file chunk too short for its fields.");
    const Case cases[] = {
        {"dir counted", {16}, count, true, {countTitle, ok}, QString()},
        {"link counted", {18}, count, true, {countTitle, ok}, QString()},
        {"file counted", {17}, count, false, {countTitle, fileShort, failed}, countFailure("files")},
        {"script counted", {15}, count, false,
         {countTitle, QStringLiteral("        script chunk too short for its fields."), failed}, countFailure("scripts")},
        {"first in package order", {18, 16, 17}, count, false, {countTitle, fileShort, failed}, countFailure("files")},
        {"dir extracted", {17, 16}, [](Pkg &p, const QString &) { return p.extractDirs(); }, false,
         {QStringLiteral("Extracting directories chunks..."), QStringLiteral("        dir chunk too short for its fields."),
          QStringLiteral("    error occured extracting dir chunk."), failed},
         QStringLiteral("Error [410]: error occured extracting dir chunk.\n")},
        // Not even the digest fits: the file fails without a line of its own.
        {"file extracted", {16, 17}, [](Pkg &p, const QString &d) { return p.extractFiles(d); }, false,
         {QStringLiteral("Extracting and installing files..."), QStringLiteral("    error occured extracting file chunk."),
          failed},
         QStringLiteral("Error [410]: error occured extracting file chunk.\n")},
        {"link extracted", {18}, [](Pkg &p, const QString &d) { return p.extractLinks(d); }, false,
         {QStringLiteral("Extracting links..."), QStringLiteral("        link chunk too short for its fields."),
          QStringLiteral("    error occured extracting/creating link chunk."), failed},
         QStringLiteral("Error [410]: error occured extracting link chunk.\n")},
    };
    for (const Case &c : cases) {
        Pkg pkg(1, nullptr);
        open(pkg, packageOf(c.codes));
        EXPECT_EQ(c.step(pkg, dir), c.result) << c.what;
        EXPECT_EQ(newLines(), c.lines) << c.what;
        EXPECT_EQ(TakeErrorText(), c.errors) << c.what;
        pkg.close(LogPause);
        QFile::remove(Paths::get().logDir + QStringLiteral("/001_error.log"));
    }
}

} // namespace
