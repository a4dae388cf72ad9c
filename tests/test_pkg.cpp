/*
 * Drives the opening of a package from file to log inside a temporary directory. The fixture
 * points the application's paths there, a package writer puts a package into it, Pkg::open reads
 * it, and the tests compare the return value, the lines of the log file and the text of the
 * recorded errors. Error text, log and the values read from the header belong to the process and
 * not to one Pkg, so the text has to be taken and the log ended before the next open. The verifier
 * is passed in, which lets cut or damaged packages get as far as the header search.
 */
#include "app/Log.h"
#include "tests/support/InstallerRun.h"
#include "install/Paths.h"
#include "pkg/HeaderChunk.h"
#include "pkg/Pkg.h"
#include "pkg/PkgVerifier.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Plays a check that fails, so a refusal can be tested with a whole package. The byte counts are
// zero because nothing is read.
class RejectingVerifier : public IPkgVerifier
{
public:
    bool verify(CompositeFile &) override { return false; }
    qint64 bytesToVerify(CompositeFile &) override { return 0; }
    qint64 bytesVerified() override { return 0; }
};

const QString openedSequenceEnd = QStringLiteral("' successfully opened and verified.");

class PkgOpenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        Paths::initForSysroot(root.path());
        // Taking the text also empties it; without this, records left by an earlier test would
        // turn up in the first comparison.
        TakeErrorText();
    }

    // Ends a log that a test left open, so the next test does not write into it.
    void TearDown() override { CloseLog(LogPause); }

    // Returns the path even when writing failed, since ASSERT cannot be used in a function that
    // returns a value; the failure still counts against the test.
    QString write(const PackageWriter &writer, const QString &name = QStringLiteral("update.pkg"))
    {
        const QString path = root.path() + QLatin1Char('/') + name;
        QString error;
        EXPECT_TRUE(writer.write(path, &error)) << error.toStdString();
        return path;
    }

    QString writeBytes(const QByteArray &bytes, const QString &name = QStringLiteral("update.pkg"))
    {
        const QString path = root.path() + QLatin1Char('/') + name;
        QFile f(path);
        // Truncation matters where a loop writes packages of changing length under one name: a
        // shorter one must not keep the tail of the one before.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }

    // The log's messages without their time stamps.
    QStringList logMessages(const QString &name = QStringLiteral("001_error.log")) const
    {
        return logMessagesOf(Paths::get().logDir + QLatin1Char('/') + name);
    }

    // The header comes first here, directly behind the 16-byte digest, and the tests that cut at a
    // fixed offset rely on that. The writer is returned by value, so a test can still set a volume
    // size on it.
    static PackageWriter standardPackage(const HeaderFields &fields = HeaderFields())
    {
        PackageWriter writer;
        writer.addHeader(fields);
        writer.addXml("<OZM_PKG/>");
        writer.addChunk(Chunk::FILE, QByteArray("content"));
        return writer;
    }

    QTemporaryDir root;
    // Accepts packages without regard to their digest, so bytes cut or changed by a test still
    // reach the header search.
    DoNothingVerifier verifier;
};

TEST_F(PkgOpenTest, FirstInstallLogsTheOpenSequenceAndPublishesTheHeader)
{
    HeaderFields fields;
    fields.packageType = 2;
    fields.creationDate = QStringLiteral("01/31/2025");
    fields.creationTime = QStringLiteral("23:59");
    const QString path = write(standardPackage(fields));
    Pkg pkg(1, nullptr);
    EXPECT_FALSE(pkg.isOpened());
    ASSERT_TRUE(pkg.open(path, QStringLiteral("001_error.log"), verifier, true));
    EXPECT_TRUE(pkg.isOpened());
    // These are static calls: reading the header chunk sets the values for the whole process, not
    // for pkg alone.
    EXPECT_EQ(HeaderChunk::packageType(), 2u);
    EXPECT_EQ(HeaderChunk::creationDate(), QStringLiteral("01/31/2025"));
    EXPECT_EQ(HeaderChunk::creationTime(), QStringLiteral("23:59"));
    EXPECT_EQ(pkg.header().installerLibMinor(), 9);
    EXPECT_EQ(TakeErrorText(), QString());
    // The whole log is compared, so an added or missing line fails too. The first OK. belongs to
    // the verification, the second to the header.
    EXPECT_EQ(logMessages(), (QStringList{
                                 QStringLiteral("First system install from file '") + path + QStringLiteral("'"),
                                 QStringLiteral("Verifying .pkg integrity..."),
                                 QStringLiteral("OK."),
                                 QStringLiteral("Searching for header chunk..."),
                                 QStringLiteral("Extracting header chunk..."),
                                 QStringLiteral("OK."),
                                 QStringLiteral("File '") + path + openedSequenceEnd,
                             }));

    // Closing ends the log with the status given; the header values stay.
    pkg.close(LogSucceeded);
    EXPECT_FALSE(pkg.isOpened());
    // The log opened as 001_error.log is now found as 001_success.log: the status given to close
    // decides the ending of the name.
    EXPECT_TRUE(QFile::exists(Paths::get().logDir + QStringLiteral("/001_success.log")));
    EXPECT_EQ(HeaderChunk::packageType(), 2u);
}

TEST_F(PkgOpenTest, ContinuedInstallationLogsThreeLinesFirst)
{
    const QString path = write(standardPackage());
    Pkg pkg(1, nullptr);
    ASSERT_TRUE(pkg.open(path, QStringLiteral("007_error.log"), verifier, false));
    const QStringList lines = logMessages(QStringLiteral("007_error.log"));
    ASSERT_GE(lines.size(), 4);
    // The false passed to open selects this form: a line of 49 dashes, a fixed line and the path
    // on a line of its own, in place of the "First system install" line.
    EXPECT_EQ(lines.mid(0, 4), (QStringList{QString(49, QLatin1Char('-')), QStringLiteral("Continue installation."),
                                            QStringLiteral("pkg file: ") + path,
                                            QStringLiteral("Verifying .pkg integrity...")}));
    EXPECT_EQ(lines.last(), QStringLiteral("File '") + path + openedSequenceEnd);
}

TEST_F(PkgOpenTest, EmptyLogNameTakesTheNextNumber)
{
    const QString path = write(standardPackage());
    ASSERT_TRUE(QDir().mkpath(Paths::get().logDir));
    // An empty file is enough, since the number comes from the name: 041 leads to 042, although
    // the old log ends in _success and the new one in _error.
    QFile(Paths::get().logDir + QStringLiteral("/041_success.log")).open(QIODevice::WriteOnly);
    Pkg pkg(1, nullptr);
    ASSERT_TRUE(pkg.open(path, QString(), verifier, true));
    EXPECT_EQ(logMessages(QStringLiteral("042_error.log")).last(), QStringLiteral("File '") + path + openedSequenceEnd);
}

TEST_F(PkgOpenTest, OnlyTheInstallerMajorVersionDecides)
{
    struct Case
    {
        quint8 major, minor;
        bool accepted;
    };
    // The minor version goes from 0 to 255 without effect, while a major version on either side of
    // 7 is refused.
    const Case cases[] = {{7, 0, true}, {7, 255, true}, {7, 9, true}, {6, 9, false}, {8, 0, false}, {0, 0, false}};
    int n = 0;
    for (const Case &c : cases) {
        HeaderFields fields;
        fields.installerMajor = c.major;
        fields.installerMinor = c.minor;
        // The launcher version is not looked at.
        fields.launcherMajor = 99;
        fields.launcherMinor = 1;
        const QString path = write(standardPackage(fields));
        const QString log = QStringLiteral("%1_error.log").arg(++n, 3, 10, QLatin1Char('0'));
        Pkg pkg(1, nullptr);
        const QString version = QStringLiteral("%1.%2").arg(c.major).arg(c.minor);
        EXPECT_EQ(pkg.open(path, log, verifier, true), c.accepted) << version.toStdString();
        EXPECT_EQ(pkg.isOpened(), c.accepted);
        const QStringList lines = logMessages(log);
        if (c.accepted) {
            EXPECT_EQ(TakeErrorText(), QString());
            EXPECT_EQ(lines.last(), QStringLiteral("File '") + path + openedSequenceEnd);
            pkg.close(LogFailed);
        } else {
            const QString message = QStringLiteral("pkg lib used to create this .pkg file (v") + version
                + QStringLiteral(") is not compatibile with this application. It requires installer pkg lib v7.9)");
            EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [405]: ") + message + QStringLiteral("\n"));
            EXPECT_EQ(lines.mid(lines.size() - 3),
                      (QStringList{QStringLiteral("Extracting header chunk..."), QStringLiteral("OK."), message}));
        }
    }
}

TEST_F(PkgOpenTest, HeaderAfterOtherChunksIsFound)
{
    PackageWriter writer;
    writer.addXml("<OZM_PKG/>");
    // 13 bytes are not a multiple of four and the writer pads them, so the search has to step over
    // 3 bytes more than the chunk's size says to land on the header.
    writer.addChunk(40, QByteArray(13, 'u'));
    writer.addHeader();
    const QString path = write(writer);
    Pkg pkg(1, nullptr);
    EXPECT_TRUE(pkg.open(path, QStringLiteral("001_error.log"), verifier, true));
}

TEST_F(PkgOpenTest, OnlyTheFirstHeaderIsRead)
{
    HeaderFields first;
    first.packageType = 1;
    HeaderFields second;
    second.packageType = 3;
    // Version 8 would be refused, so the successful open already shows that this header is not
    // used; the package type confirms it.
    second.installerMajor = 8;
    PackageWriter writer;
    writer.addHeader(first);
    writer.addHeader(second);
    Pkg pkg(1, nullptr);
    ASSERT_TRUE(pkg.open(write(writer), QStringLiteral("001_error.log"), verifier, true));
    EXPECT_EQ(HeaderChunk::packageType(), 1u);
}

struct FailureCase
{
    const char *what;
    QByteArray errorText;
    QStringList logTail;
};

TEST_F(PkgOpenTest, FailuresAreLoggedRecordedAndCloseTheLog)
{
    // Cut at 16 bytes, only the digest is left. Cut at 30, six bytes of the header's fields remain
    // behind the digest (16) and the chunk header (8).
    const QByteArray whole = standardPackage().toByteArray();
    PackageWriter xmlOnly;
    xmlOnly.addXml("<OZM_PKG/>");

    struct Case
    {
        const char *what;
        QString path;
        bool rejectingVerifier;
        QString errorText;
        QStringList logTail;
    };
    const QString missing = root.path() + QStringLiteral("/missing.pkg");
    // The packages are all written while this array is built, so each needs a file name of its
    // own. The cases follow the steps of the open: file, verification, header search, header
    // reading. A failed search adds no line to the log; its reason stands in the error text only.
    const Case cases[] = {
        {"missing file", missing, false, QStringLiteral("Error [400]: Can't open .pkg file for reading.\n"),
         {QStringLiteral("First system install from file '") + missing + QStringLiteral("'"),
          QStringLiteral("Can't open .pkg file for reading.")}},
        {"verifier refuses", writeBytes(whole, QStringLiteral("v.pkg")), true,
         QStringLiteral("Error [401]: .pkg file verify failed.\n"),
         {QStringLiteral("Verifying .pkg integrity..."), QStringLiteral("FAILED.")}},
        {"16-byte package", writeBytes(whole.left(16), QStringLiteral("e.pkg")), false,
         QStringLiteral("Error [404]: header chunk not found.\n"),
         {QStringLiteral("OK."), QStringLiteral("Searching for header chunk...")}},
        {"shorter than the digest", writeBytes(PackageWriter::frameHeader(Chunk::HEADER, 4) + "abcd", QStringLiteral("s.pkg")),
         false, QStringLiteral("Error [404]: header chunk not found.\n"),
         {QStringLiteral("OK."), QStringLiteral("Searching for header chunk...")}},
        {"no header chunk", write(xmlOnly, QStringLiteral("x.pkg")), false,
         QStringLiteral("Error [404]: header chunk not found.\n"),
         {QStringLiteral("OK."), QStringLiteral("Searching for header chunk...")}},
        {"header cut in its fixed fields", writeBytes(whole.left(30), QStringLiteral("c.pkg")), false,
         QStringLiteral("Error [410]: error occured extracting header chunk.\n"),
         {QStringLiteral("Extracting header chunk..."), QStringLiteral("FAILED.")}},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString log = QStringLiteral("%1_error.log").arg(++n, 3, 10, QLatin1Char('0'));
        RejectingVerifier rejecting;
        // The cast gives both branches a common type. RejectingVerifier and DoNothingVerifier are
        // siblings, and the conditional operator does not look for their shared base by itself.
        IPkgVerifier &v = c.rejectingVerifier ? static_cast<IPkgVerifier &>(rejecting) : verifier;
        Pkg pkg(1, nullptr);
        EXPECT_FALSE(pkg.open(c.path, log, v, true)) << c.what;
        EXPECT_FALSE(pkg.isOpened()) << c.what;
        EXPECT_EQ(TakeErrorText(), c.errorText) << c.what;
        const QStringList lines = logMessages(log);
        EXPECT_EQ(lines.mid(lines.size() - c.logTail.size()), c.logTail) << c.what;
        // The log was ended: nothing more reaches it.
        LogLine(QStringLiteral("after"));
        EXPECT_EQ(logMessages(log), lines) << c.what;
    }
}

TEST_F(PkgOpenTest, SplitPackageOpensThroughAllVolumes)
{
    // With 10 bytes to a volume the digest runs into the second one, and the header chunk begins
    // there too, at byte 16.
    PackageWriter writer = standardPackage();
    writer.setVolumeSize(10); // the header chunk spans several volumes
    const QString path = write(writer, QStringLiteral("split.pkg.001"));
    ASSERT_GT(writer.writtenVolumes().size(), 5);
    Pkg pkg(1, nullptr);
    ASSERT_TRUE(pkg.open(path, QStringLiteral("001_error.log"), verifier, true));
    EXPECT_EQ(logMessages().last(), QStringLiteral("File '") + path + openedSequenceEnd);
}

TEST_F(PkgOpenTest, SecondVolumeNameIsRefused)
{
    PackageWriter writer = standardPackage();
    writer.setVolumeSize(100);
    write(writer, QStringLiteral("split.pkg.001"));
    const QString second = root.path() + QStringLiteral("/split.pkg.002");
    Pkg pkg(1, nullptr);
    // Refused for its name, as a package has to be opened by its first volume. The warning about
    // the name is recorded before the error about the file, and TakeErrorText gives both in that
    // order.
    EXPECT_FALSE(pkg.open(second, QStringLiteral("001_error.log"), verifier, true));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Warning [602]: Invalid composite file name (") + second
                                   + QStringLiteral(")\nError [400]: Can't open .pkg file for reading.\n"));
}

TEST_F(PkgOpenTest, LogThatCannotStartFailsWithoutARecord)
{
    // A file where the log directory belongs makes the log impossible.
    ASSERT_TRUE(QDir().mkpath(root.path() + QStringLiteral("/emmc/update")));
    QFile blocker(Paths::get().logDir);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = write(standardPackage());
    Pkg pkg(1, nullptr);
    // Without a log the open stops with false and leaves no error text, so a caller cannot rely on
    // the text to learn that it failed.
    EXPECT_FALSE(pkg.open(path, QStringLiteral("001_error.log"), verifier, true));
    EXPECT_FALSE(pkg.isOpened());
    EXPECT_EQ(TakeErrorText(), QString());
}

// A package cut at any offset is refused cleanly while the cut lies inside
// the chunks before the header or inside the header's fixed fields and
// entries, and opens once these are whole (strings cut short end at the
// cut). Cut in front of the header chunk's header, it has no header (404);
// cut inside its fields or entries, the header cannot be read (410).
TEST_F(PkgOpenTest, PackageCutAtEveryOffset)
{
    // The XML chunk moves the start of the header from byte 16 to byte 64: 16 of digest, 8 of
    // chunk header, 39 of XML and 1 of padding.
    for (bool xmlFirst : {false, true}) {
        PackageWriter writer;
        if (xmlFirst)
            writer.addXml("<OZM_PKG><HEADER DESC=\"cut\"/></OZM_PKG>");
        const qint64 headerStart = writer.packageSize();
        HeaderFields fields;
        fields.entries << HeaderFields::Entry{0x01020304, "###"};
        fields.description = QStringLiteral("a package cut short");
        writer.addHeader(fields);
        // Chunk header, fixed fields and the one entry. Without the XML the strings begin at 16 +
        // 28 = 44: cuts at 0 to 23 give 404, cuts at 24 to 43 give 410, and from 44 on the package
        // opens.
        const qint64 stringsStart = headerStart + 8 + 12 + 8;
        writer.addChunk(Chunk::FILE, QByteArray(21, 'f'));
        const QByteArray whole = writer.toByteArray();

        for (int cut = 0; cut <= whole.size(); ++cut) {
            const QString path = writeBytes(whole.left(cut));
            Pkg pkg(1, nullptr);
            const bool opened = pkg.open(path, QStringLiteral("cut.log"), verifier, true);
            const QString errors = TakeErrorText();
            if (cut >= stringsStart) {
                EXPECT_TRUE(opened) << "cut at " << cut;
                EXPECT_EQ(errors, QString());
            } else if (cut < headerStart + 8) {
                EXPECT_FALSE(opened) << "cut at " << cut;
                EXPECT_EQ(errors, QStringLiteral("Error [404]: header chunk not found.\n")) << "cut at " << cut;
            } else {
                EXPECT_FALSE(opened) << "cut at " << cut;
                EXPECT_EQ(errors, QStringLiteral("Error [410]: error occured extracting header chunk.\n"))
                    << "cut at " << cut;
            }
        }
    }
}

// Random damage to the start of a package never crashes or hangs the open,
// and it either opens or fails with one of the open's own records.
TEST_F(PkgOpenTest, DamagedPackagesFailCleanly)
{
    PackageWriter writer;
    HeaderFields fields;
    fields.entries << HeaderFields::Entry{7, "###"} << HeaderFields::Entry{8, "EU1"};
    writer.addHeader(fields);
    writer.addXml("<OZM_PKG/>");
    writer.addChunk(Chunk::FILE, QByteArray(40, 'f'));
    const QByteArray whole = writer.toByteArray();
    const QStringList known = {QStringLiteral("Error [404]: header chunk not found.\n"),
                               QStringLiteral("Error [410]: error occured extracting header chunk.\n")};
    // The fixed seed gives the same damage on each run, so a failure can be repeated; the hex dump
    // in the message shows the bytes.
    QRandomGenerator random(5);
    for (int round = 0; round < 400; ++round) {
        QByteArray damaged = whole;
        const int changes = 1 + random.bounded(4);
        for (int i = 0; i < changes; ++i) {
            // Mostly the chunk headers and the header's fixed fields.
            const int at = 16 + random.bounded(qMin(40, int(whole.size()) - 16));
            // bounded excludes its limit, so the changed byte lies between 16 and 55 and the
            // digest in front stays as it was.
            damaged[at] = char(random.bounded(256));
        }
        // About one round in four is also cut, to a length from 16 up to one byte less than
        // before.
        if (random.bounded(4) == 0)
            damaged.truncate(16 + random.bounded(damaged.size() - 16));
        const QString path = writeBytes(damaged);
        Pkg pkg(1, nullptr);
        const bool opened = pkg.open(path, QStringLiteral("damaged.log"), verifier, true);
        const QString errors = TakeErrorText();
        // Error 405 is matched by its beginning only, because the version in its text is whatever
        // the damage left in the header.
        if (opened)
            EXPECT_EQ(errors, QString()) << damaged.toHex().constData();
        else
            EXPECT_TRUE(known.contains(errors) || errors.startsWith(QStringLiteral("Error [405]: ")))
                << errors.toStdString() << damaged.toHex().constData();
    }
}

TEST(PkgObject, ConstructionHoldsTheDescriptionAndHeaderChunks)
{
    Pkg pkg(1, nullptr);
    EXPECT_FALSE(pkg.isOpened());
    EXPECT_EQ(pkg.header().type(), quint32(Chunk::HEADER));
    // Closing a package that was never opened is harmless.
    pkg.close(LogPause);
    EXPECT_FALSE(pkg.isOpened());
}

} // namespace
