// ctest-labels: run
// Damaged packages with every kind: cut at every chunk boundary and inside
// every kind's payload, and bits flipped at random, the package digest made
// to match again so that the damage reaches the chunk kinds. Whatever the
// damage, the run ends with one of the two final lines, no crash, no hang,
// nothing written outside the mount root; a run that fails shows it on the
// panel and in an error log and leaves no success tag; damage to bytes an
// entry digest covers is a failure.
#include "tests/support/EveryKindPackage.h"
#include "tests/support/FaultRun.h"
#include "tests/support/FileBytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtEndian>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

const char needsRoot[] = "the package's entries get owners: run as root or under fakeroot";

// Where one chunk lies in the package bytes.
struct ChunkPlace
{
    quint32 type = 0;
    qint64 start = 0;        // the type code
    qint64 payloadStart = 0;
    qint64 payloadSize = 0;
    qint64 end = 0;          // after the padding
};

// The chunks of a well-formed package: a 16-byte digest, then type, size,
// payload and zero padding to a multiple of 4, one after the other.
QList<ChunkPlace> chunkPlaces(const QByteArray &package)
{
    QList<ChunkPlace> places;
    qint64 at = 16;
    while (at + 8 <= package.size()) {
        ChunkPlace place;
        place.type = qFromLittleEndian<quint32>(package.constData() + at);
        place.start = at;
        place.payloadSize = qFromLittleEndian<quint32>(package.constData() + at + 4);
        place.payloadStart = at + 8;
        place.end = place.payloadStart + ((place.payloadSize + 3) / 4) * 4;
        places << place;
        at = place.end;
    }
    return places;
}


// A device and the bytes of the every-kind package built for it.
struct DamageBench
{
    DamageBench()
        : device(EveryKindPackage::deviceOptions())
    {
        EveryKindPackage package(device.root());
        QString error;
        EXPECT_TRUE(package.build(&error)) << error.toStdString();
        bytes = package.writer.toByteArray(&error);
        EXPECT_FALSE(bytes.isEmpty()) << error.toStdString();
        protectedContents = package.digestProtectedContents();
        EXPECT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    }

    // Installs `damaged` on a fresh copy of the instrument.
    FaultOutcome install(const QByteArray &damaged)
    {
        SimulatedDevice fresh(EveryKindPackage::deviceOptions());
        EXPECT_TRUE(QDir().mkpath(fresh.path(QStringLiteral("/media"))));
        const QString pkg = fresh.path(QStringLiteral("/media/update.pkg"));
        QFile file(pkg);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(damaged), damaged.size());
        file.close();
        RunOptions options;
        // A run takes well under a second; this long is a hang.
        options.timeoutMs = 20000;
        return runFault(fresh, pkg, options);
    }

    SimulatedDevice device;
    QByteArray bytes;
    QList<QByteArray> protectedContents;
};

// What every run must show, whichever way it ends. Empty when it holds.
QString endProblems(const FaultOutcome &outcome)
{
    QStringList problems;
    const QString contract = outcome.contractProblems();
    if (!contract.isEmpty())
        problems << contract;
    if (outcome.succeeded()) {
        if (outcome.panelDigits != successPanel())
            problems << QStringLiteral("success with panel '%1'").arg(outcome.panelDigits);
        if (!outcome.successTag)
            problems << QStringLiteral("success without the success tag");
    } else if (outcome.failed()) {
        if (!outcome.panelDigits.startsWith(QLatin1String("   E")))
            problems << QStringLiteral("failure with panel '%1'").arg(outcome.panelDigits);
        if (outcome.successTag)
            problems << QStringLiteral("failure with the success tag");
        if (!outcome.logFiles.isEmpty() && !outcome.logFiles.last().endsWith(QLatin1String("_error.log")))
            problems << QStringLiteral("failure with log ") + outcome.logFiles.last();
    }
    return problems.join(QStringLiteral("; "));
}

// Boundaries (0) and frames cut after their type code (1), apart so that
// each half stays well inside the time limit of slower builds.
class FaultsCutBetweenChunks : public ::testing::TestWithParam<int>
{
};

TEST_P(FaultsCutBetweenChunks, EndsAsItSays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << needsRoot;
    DamageBench bench;
    const QList<ChunkPlace> places = chunkPlaces(bench.bytes);
    ASSERT_GT(places.size(), 15);
    ASSERT_EQ(places.last().end, bench.bytes.size());
    // Missing chunks may leave a package that still installs (the links
    // last) or one that cannot (no header, no post.sh): either way it ends
    // as it says. A frame cut after its type code leaves fewer than 8 bytes,
    // which end the chunk sequence like a boundary.
    QList<qint64> cuts;
    if (GetParam() == 0)
        cuts << 16;
    for (const ChunkPlace &place : places)
        cuts << (GetParam() == 0 ? place.end : place.start + 4);
    for (const qint64 cut : cuts) {
        const FaultOutcome outcome = bench.install(withPackageDigest(bench.bytes.left(cut)));
        const QString problems = endProblems(outcome);
        EXPECT_TRUE(problems.isEmpty()) << "cut at " << cut << ": " << problems.toStdString() << "\n"
                                        << outcome.describe();
        if (cut == bench.bytes.size()) {
            EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BoundaryAndFrame, FaultsCutBetweenChunks, ::testing::Values(0, 1));

class FaultsCutInsideKind : public ::testing::TestWithParam<quint32>
{
};

// A chunk whose payload ends before its size says can only fail, whichever
// kind it is and wherever in the payload the package ends.
TEST_P(FaultsCutInsideKind, CutInsideThePayloadFails)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << needsRoot;
    DamageBench bench;
    int chunks = 0;
    for (const ChunkPlace &place : chunkPlaces(bench.bytes)) {
        if (place.type != GetParam())
            continue;
        ++chunks;
        const qint64 last = place.payloadStart + place.payloadSize - 1;
        for (const qint64 cut : {place.payloadStart + 1, place.payloadStart + place.payloadSize / 2, last}) {
            const FaultOutcome outcome = bench.install(withPackageDigest(bench.bytes.left(cut)));
            const std::string where = "chunk at " + std::to_string(place.start) + " cut at " + std::to_string(cut);
            const QString problems = endProblems(outcome);
            EXPECT_TRUE(problems.isEmpty()) << where << ": " << problems.toStdString() << "\n" << outcome.describe();
            EXPECT_TRUE(outcome.failed()) << where << "\n" << outcome.describe();
        }
    }
    EXPECT_GT(chunks, 0) << "the every-kind package has no chunk of type " << GetParam();
}

// Description, header, user kernel, script, directory, file, link, tar.
INSTANTIATE_TEST_SUITE_P(EveryKind, FaultsCutInsideKind, ::testing::Values(0u, 1u, 14u, 15u, 16u, 17u, 18u, 19u));

// One bit flipped at a random place after the digest, in runs seeded so
// that a failure can be repeated.
void flipRandomBits(quint32 firstSeed, int runs)
{
    DamageBench bench;
    for (quint32 seed = firstSeed; seed < firstSeed + quint32(runs); ++seed) {
        QRandomGenerator random(seed);
        QByteArray damaged = bench.bytes;
        const qint64 at = 16 + random.bounded(qint64(damaged.size() - 16));
        const int bit = random.bounded(8);
        damaged[at] = char(damaged.at(at) ^ (1 << bit));
        const FaultOutcome outcome = bench.install(withPackageDigest(damaged));
        const QString problems = endProblems(outcome);
        EXPECT_TRUE(problems.isEmpty()) << "seed " << seed << ", byte " << at << " bit " << bit << ": "
                                        << problems.toStdString() << "\n" << outcome.describe();
    }
}

TEST(FaultsDamage, RandomBitFlipsFirstSeeds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << needsRoot;
    flipRandomBits(1, 20);
}

TEST(FaultsDamage, RandomBitFlipsMoreSeeds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << needsRoot;
    flipRandomBits(1001, 20);
}

// Bytes an entry digest covers (scripts, the user kernel, a plain file):
// a flip there, at the first, a middle and the last byte, is a failure.
TEST(FaultsDamage, FlipsUnderAnEntryDigestFail)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << needsRoot;
    DamageBench bench;
    ASSERT_FALSE(bench.protectedContents.isEmpty());
    for (const QByteArray &content : std::as_const(bench.protectedContents)) {
        const qint64 start = bench.bytes.indexOf(content);
        ASSERT_GE(start, 16) << content.left(40).toStdString();
        for (const qint64 at : {start, start + content.size() / 2, start + content.size() - 1}) {
            QByteArray damaged = bench.bytes;
            damaged[at] = char(damaged.at(at) ^ 0x10);
            const FaultOutcome outcome = bench.install(withPackageDigest(damaged));
            const std::string where = "byte " + std::to_string(at) + " of " + content.left(30).toStdString();
            EXPECT_TRUE(endProblems(outcome).isEmpty()) << where << ": " << endProblems(outcome).toStdString();
            EXPECT_TRUE(outcome.failed()) << where << "\n" << outcome.describe();
            EXPECT_EQ(outcome.panelDigits, failurePanel(7)) << where;
        }
    }
}

} // namespace
