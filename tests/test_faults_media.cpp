// ctest-labels: run
// The memory card under a run: a volume of a split package with every kind
// cut short or taken away while the installer reads it. The package's own
// scripts do the damage, so that it lands at a known point of the run:
// pre.sh before the walks that read the content, post_tar.sh in the middle
// of the extraction, between the tar and the files.
#include "tests/support/EveryKindPackage.h"
#include "tests/support/FaultRun.h"
#include "tests/support/TreeListing.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

struct MediaCase
{
    const char *what;
    // Shell commands; VOLUME stands for the volume's path.
    QByteArray commands;
    bool fromPostTar;
    int volume;      // 2 or 3
    // Not 0: the package is cut into two volumes where the first chunk of
    // this type starts, so that the second volume begins with a chunk
    // header. 0: volumes of 64 KiB.
    quint32 volumeStartsAt;
    int failureCode; // -1: the run succeeds
    QString failedStep;
};

TEST(FaultsMedia, VolumeCutOrRemovedWhileTheRunReadsIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the package's entries get owners: run as root or under fakeroot";
    const MediaCase cases[] = {
        // The write-request walk is the first to read the content after
        // pre.sh.
        {"cut before the walks", "truncate -s 1000 VOLUME", false, 2, 0, 10,
         QStringLiteral("Determine if partitions have write request ...")},
        {"emptied and removed before the walks", "truncate -s 0 VOLUME && rm VOLUME", false, 2, 0, 10,
         QStringLiteral("Determine if partitions have write request ...")},
        // The tar step walks on past its chunk, to the end of the package.
        {"cut during the extraction", "truncate -s 5000 VOLUME", true, 3, 0, 7,
         QStringLiteral("Extracting and installing tar files...")},
        {"emptied and removed during the extraction", "truncate -s 0 VOLUME && rm VOLUME", true, 3, 0, 7,
         QStringLiteral("Extracting and installing tar files...")},
        // A chunk header that cannot be read with the rest of the package
        // still to come is not the end of the chunks: the links would be
        // left out of a run reported as a success.
        {"emptied at a chunk header during the extraction", "truncate -s 0 VOLUME", true, 2, 18, 7,
         QStringLiteral("Extracting and installing tar files...")},
        // Only the name goes: the open volume still reads.
        {"unlinked during the extraction", "rm VOLUME", true, 3, 0, -1, QString()},
    };
    for (const MediaCase &c : cases) {
        SimulatedDevice device(EveryKindPackage::deviceOptions());
        ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
        const QString pkg = device.path(QStringLiteral("/media/update.pkg.001"));
        const QByteArray volume = QFile::encodeName(PackageWriter::volumeName(pkg, c.volume));
        const QByteArray commands = QByteArray(c.commands).replace("VOLUME", "'" + volume + "'");
        EveryKindPackage package(device.root());
        if (c.fromPostTar)
            package.postTarScript = "#!/bin/sh\n" + commands + "\n";
        else
            package.scriptBodies[QStringLiteral("pre.sh")] = commands;
        QString error;
        ASSERT_TRUE(package.build(&error)) << error.toStdString();
        qint64 volumeSize = 64 * 1024;
        if (c.volumeStartsAt != 0) {
            const QByteArray bytes = package.writer.toByteArray();
            for (qint64 at = 16; at + 8 <= bytes.size();) {
                const quint32 size = qFromLittleEndian<quint32>(bytes.constData() + at + 4);
                if (qFromLittleEndian<quint32>(bytes.constData() + at) == c.volumeStartsAt) {
                    volumeSize = at;
                    break;
                }
                at += 8 + (size + 3) / 4 * 4;
            }
        }
        package.writer.setVolumeSize(volumeSize);
        ASSERT_TRUE(package.writer.write(pkg, &error)) << error.toStdString();
        ASSERT_GE(package.writer.writtenVolumes().size(), c.volume) << c.what;

        const FaultOutcome outcome = runFault(device, pkg);
        EXPECT_TRUE(outcome.contractProblems().isEmpty()) << c.what << ": " << outcome.contractProblems().toStdString();
        if (c.failureCode < 0) {
            EXPECT_TRUE(outcome.succeeded()) << c.what << "\n" << outcome.describe();
            continue;
        }
        EXPECT_TRUE(outcome.failureProblems(c.failureCode).isEmpty())
            << c.what << ": " << outcome.failureProblems(c.failureCode).toStdString() << "\n" << outcome.describe();
        // The step that met the cut is the one that failed.
        const int step = outcome.log.indexOf(c.failedStep);
        EXPECT_GE(step, 0) << c.what << "\n" << outcome.describe();
        EXPECT_EQ(outcome.log.indexOf(QStringLiteral("FAILED."), step), outcome.log.indexOf(QStringLiteral("FAILED.")))
            << c.what << "\n" << outcome.describe();
        EXPECT_GE(outcome.log.indexOf(QStringLiteral("FAILED."), step), 0) << c.what << "\n" << outcome.describe();
    }
}

} // namespace
