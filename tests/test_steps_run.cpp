// ctest-labels: run
// Runs of the real installer through the counting steps: what it prints and
// the whole log it leaves.
#include "tests/support/InstallerRun.h"
#include "tests/support/MemoryCard.h"

#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/SysFilePayload.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");

// One line per message, so that a difference shows as text.
std::string lines(const QStringList &messages)
{
    return messages.join(QLatin1Char('\n')).toStdString();
}

QStringList openSequence(const QString &pkg, int dateTimeMode = 0)
{
    return {
        QStringLiteral("First system install from file '") + pkg + QStringLiteral("'"),
        QStringLiteral("Verifying .pkg integrity..."),
        QStringLiteral("OK."),
        QStringLiteral("Searching for header chunk..."),
        QStringLiteral("Extracting header chunk..."),
        QStringLiteral("OK."),
        QStringLiteral("File '") + pkg + QStringLiteral("' successfully opened and verified."),
        QStringLiteral("Selected date/time mode: %1.").arg(dateTimeMode),
        QStringLiteral("Counting total chunks number..."),
        QStringLiteral("Searching for total chunk count..."),
    };
}

struct InstallOutcome
{
    RunResult result;
    QStringList log;
    qint64 packageSize = 0;
};

// Installs the package, with an installer configuration file when
// `config` is not empty.
InstallOutcome install(const PackageWriter &writer, const QByteArray &config = QByteArray())
{
    InstallOutcome run;
    SimulatedDevice device;
    const QString pkg = putOnMemoryCard(device, writer);
    run.packageSize = writer.packageSize();
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    if (!config.isEmpty()) {
        const QString configFile = device.path(QStringLiteral("/media/config.xml"));
        QFile f(configFile);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(config);
        f.close();
        options.args << QStringLiteral("-x") << configFile;
    }
    run.result = runInstaller(device, options);
    run.log = device.logMessages();
    // The package path inside the log names this device's tree.
    for (QString &line : run.log)
        line.replace(pkg, QStringLiteral("PKG"));
    return run;
}

// A user package without any script chunk ends its user part at pre.sh.
const QStringList userPartWithoutScripts = {
    QStringLiteral("Extracting script's chunks..."),
    QStringLiteral("   script chunks extracted."),
    QStringLiteral("OK."),
    QStringLiteral("   no chunk scripts found."),
};

PackageWriter packageOf(const QList<quint32> &codes)
{
    PackageWriter writer;
    writer.addXml("<OZM_PKG/>");
    writer.addHeader();
    for (quint32 code : codes)
        writer.addChunk(code, QByteArray(6, 'x'));
    return writer;
}

// The run gets through both counts and reports the byte total after the
// file size; the user package without scripts then stops at pre.sh.
TEST(StepsRun, CountingStepsAndBothByteTotals)
{
    const InstallOutcome run = install(packageOf({2, 3, 4, 5, 25, 40}));
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(byteCountLines(run.result), (QStringList{QStringLiteral("Byte count is %1").arg(run.packageSize),
                                                       QStringLiteral("Byte count is 0")}));
    EXPECT_EQ(run.result.lines.last(), failureText);
    const QStringList expected = openSequence(QStringLiteral("PKG")) + QStringList{
        QStringLiteral("    found 8 chunks."),
        QStringLiteral("OK."),
        QStringLiteral("Calculating bytes to process..."),
        QStringLiteral("OK."),
    } + userPartWithoutScripts;
    EXPECT_EQ(lines(run.log), lines(expected));
}

// System files weigh the length of their content, after the digest; one
// too short for its digest weighs nothing. The run then stops at the
// install sequence.
TEST(StepsRun, SystemFilesCountTheirContent)
{
    PackageWriter writer = packageOf({});
    qint64 contentTotal = 0;
    for (quint32 code = 6; code <= 14; ++code) {
        SysFilePayloadFields fields;
        fields.content = QByteArray(int(code) * 100, char(code));
        ChunkPayload payload;
        ASSERT_TRUE(fields.payload(payload, nullptr));
        writer.addChunk(code, payload);
        contentTotal += fields.content.size();
    }
    // The digest alone, and less than a digest.
    ChunkPayload empty;
    ASSERT_TRUE(SysFilePayloadFields().payload(empty, nullptr));
    writer.addChunk(12, empty);
    writer.addChunk(13, QByteArray(5, 'x'));
    const InstallOutcome run = install(writer);
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(byteCountLines(run.result), (QStringList{QStringLiteral("Byte count is %1").arg(run.packageSize),
                                                       QStringLiteral("Byte count is %1").arg(contentTotal)}));
    const QStringList expected = openSequence(QStringLiteral("PKG")) + QStringList{
        QStringLiteral("    found 13 chunks."),
        QStringLiteral("OK."),
        QStringLiteral("Calculating bytes to process..."),
        QStringLiteral("OK."),
    } + userPartWithoutScripts;
    EXPECT_EQ(lines(run.log), lines(expected));
}

// The configuration's date/time mode reaches the package before it is
// counted.
TEST(StepsRun, ConfiguredDateTimeModeIsSetBeforeTheCount)
{
    const InstallOutcome run = install(packageOf({25}),
                                       "<?xml version=\"1.0\"?>\n<CONFIG>\n<DATE_TIME>original</DATE_TIME>\n</CONFIG>\n");
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    const QStringList expected = openSequence(QStringLiteral("PKG"), 2) + QStringList{
        QStringLiteral("    found 3 chunks."),
        QStringLiteral("OK."),
        QStringLiteral("Calculating bytes to process..."),
        QStringLiteral("OK."),
    } + userPartWithoutScripts;
    EXPECT_EQ(lines(run.log), lines(expected));
}

// A package of nothing but weight-0 chunks is not installed: the run ends
// after the count, with only the file size reported.
TEST(StepsRun, PackageOfWeightlessChunksEndsAfterTheCount)
{
    const InstallOutcome run = install(packageOf({2, 3, 4, 5}));
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(byteCountLines(run.result), QStringList{QStringLiteral("Byte count is %1").arg(run.packageSize)});
    EXPECT_EQ(run.result.lines.last(), failureText);
    const QStringList expected = openSequence(QStringLiteral("PKG")) + QStringList{
        QStringLiteral("    found 6 chunks."),
        QStringLiteral("OK."),
    };
    EXPECT_EQ(lines(run.log), lines(expected));
}

// A tar chunk too short to hold its digest, at the end of the package,
// cannot be counted: the byte count fails and the run ends there.
TEST(StepsRun, UncountableChunkEndsTheRunAtTheByteCount)
{
    PackageWriter writer = packageOf({25});
    writer.addChunk(19, QByteArray(3, 't'));
    const InstallOutcome run = install(writer);
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    EXPECT_EQ(byteCountLines(run.result), QStringList{QStringLiteral("Byte count is %1").arg(run.packageSize)});
    EXPECT_EQ(run.result.lines.last(), failureText);
    const QStringList expected = openSequence(QStringLiteral("PKG")) + QStringList{
        QStringLiteral("    found 4 chunks."),
        QStringLiteral("OK."),
        QStringLiteral("Calculating bytes to process..."),
        QStringLiteral("FAILED."),
    };
    EXPECT_EQ(lines(run.log), lines(expected));
}

} // namespace
