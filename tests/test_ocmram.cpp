// ctest-labels: run
#include "tests/support/InstallerRun.h"

#include "install/BoardIdentity.h"
#include "install/OcmRam.h"
#include "install/ParametersReader.h"
#include "install/Paths.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// A simulated instrument whose paths the library uses.
class DeviceTest : public ::testing::Test
{
protected:
    // The default argument lets gtest create the fixture without parameters, while a derived
    // fixture can still pass other options.
    explicit DeviceTest(const Sim::Options &options = Sim::Options())
        : device(options)
    {
        // Must run before any library call in a test, since those find the memory device and the
        // board id file through Paths.
        Paths::initForSysroot(device.root());
    }

    // A failed assertion is recorded but returns only from this helper; the calling test goes on.
    void writeRecord(const Sim::HandOver &record)
    {
        QString error;
        ASSERT_TRUE(Sim::writeHandOver(device.root(), record, &error)) << error.toStdString();
    }

    // Fills the whole window with a pattern, so that untouched bytes show.
    void fillWindow()
    {
        QFile mem(device.path(QStringLiteral("/dev/mem")));
        ASSERT_TRUE(mem.open(QIODevice::ReadWrite));
        ASSERT_TRUE(mem.seek(Sim::ramWindowOffset));
        QByteArray pattern(Sim::ramWindowSize, '\0');
        // The high bit keeps every byte different from zero and from ASCII text, so cleared or
        // overwritten places stand out. The pattern repeats after 97 bytes: index 16 gives 0x90,
        // and index 97 gives 0x80 again.
        for (int i = 0; i < pattern.size(); ++i)
            pattern[i] = char(0x80 | (i % 97));
        ASSERT_EQ(mem.write(pattern), pattern.size());
    }

    SimulatedDevice device;
};

Sim::HandOver sampleRecord()
{
    Sim::HandOver record;
    // ReadInstallParameters has no output for this field.
    record.value = 0xdeadbeef;
    record.installFlags = 1;
    record.pkgFileName = "/media/sd/upd.pkg";
    record.logName = "017_error.log";
    return record;
}

// ---- the hand-over record

using HandOverTest = DeviceTest;

// Reading consumes the record by zeroing its first 16 bytes, the tag; everything behind them stays
// as it was.
TEST_F(HandOverTest, RecordGivesItsThreeValuesAndIsConsumed)
{
    fillWindow();
    writeRecord(sampleRecord());
    // Taken after the record is written, so that any difference later comes from the read alone.
    const QByteArray before = device.ramWindow();

    QString pkg;
    QString log;
    // Starts at a value the record doesn't hold, so 1 can only come from the read.
    int flags = -1;
    ASSERT_TRUE(ReadInstallParameters(pkg, log, flags));
    EXPECT_EQ(pkg, QStringLiteral("/media/sd/upd.pkg"));
    EXPECT_EQ(log, QStringLiteral("017_error.log"));
    EXPECT_EQ(flags, 1);

    const QByteArray after = device.ramWindow();
    ASSERT_EQ(after.size(), Sim::ramWindowSize);
    EXPECT_EQ(after.left(16), QByteArray(16, '\0'));
    EXPECT_EQ(after.mid(16), before.mid(16));

    // A second read finds the same values without a tag.
    ASSERT_TRUE(ParametersReader::instance().read(pkg, log, flags));
    EXPECT_EQ(pkg, QStringLiteral("/media/sd/upd.pkg"));
    EXPECT_EQ(log, QStringLiteral("017_error.log"));
}

// The highest bit makes the int negative, here -2147483645. Converting back to unsigned compares
// all 32 bits.
TEST_F(HandOverTest, AllFlagBitsAreKept)
{
    Sim::HandOver record = sampleRecord();
    record.installFlags = 0x80000003u;
    writeRecord(record);
    QString pkg;
    QString log;
    int flags = 0;
    ASSERT_TRUE(ReadInstallParameters(pkg, log, flags));
    EXPECT_EQ(quint32(flags), 0x80000003u);
}

// The log name has no fixed place: reading goes on behind the package name, so cutting that name
// at 2048 bytes shifts where the log name starts. The fill pattern holds no zero byte, so the end
// of the log name must come from the record itself.
TEST_F(HandOverTest, NameFillingTheBoundIsCutAndTheLogNameFollowsIt)
{
    fillWindow();
    Sim::HandOver record = sampleRecord();
    record.pkgFileName = QByteArray(2048, 'p') + "tail";
    record.logName = QByteArray(); // the log name is then read from where "tail" is
    writeRecord(record);

    QString pkg;
    QString log;
    int flags = 0;
    ASSERT_TRUE(ReadInstallParameters(pkg, log, flags));
    EXPECT_EQ(pkg, QString(2048, QLatin1Char('p')));
    // One byte after the cut name: "tail" without its first letter.
    EXPECT_EQ(log, QStringLiteral("ail"));
}

TEST_F(HandOverTest, SuccessTagReplacesOnlyTheTag)
{
    fillWindow();
    writeRecord(sampleRecord());
    const QByteArray before = device.ramWindow();

    ASSERT_TRUE(WriteUpdateSuccess());
    const QByteArray after = device.ramWindow();
    EXPECT_EQ(after.left(14), QByteArray("UPDATE_SUCCESS"));
    // The tag text has 14 characters in a field of 16 bytes; the last two must be zeroed, or
    // remains of the old tag would follow it.
    EXPECT_EQ(after.mid(14, 2), QByteArray(2, '\0'));
    EXPECT_EQ(after.mid(16), before.mid(16));
}

class NoRamTest : public DeviceTest
{
protected:
    // Static because it is called to build the base class argument, before the object exists.
    static Sim::Options withoutMem()
    {
        Sim::Options options;
        options.withMem = false;
        return options;
    }
    NoRamTest()
        : DeviceTest(withoutMem())
    {
    }
};

// The outputs start with recognisable values and are checked after both kinds of failure, so a
// read that fails halfway may not have changed them.
TEST_F(NoRamTest, MissingOrShortDeviceFailsAndLeavesTheOutputsAlone)
{
    QString pkg = QStringLiteral("p");
    QString log = QStringLiteral("l");
    int flags = 7;
    EXPECT_FALSE(ReadInstallParameters(pkg, log, flags));
    EXPECT_FALSE(WriteUpdateSuccess());

    // A device too short for the window: mapping would succeed, reading
    // would kill the process.
    QFile mem(device.path(QStringLiteral("/dev/mem")));
    ASSERT_TRUE(mem.open(QIODevice::WriteOnly));
    // The file ends 4096 bytes into the window, so the start of a record would be there but not
    // the whole range to be mapped.
    ASSERT_TRUE(mem.resize(Sim::ramWindowOffset + 4096));
    mem.close();
    OcmRam ram;
    // The refusal has to come from Map itself, before anything touches the memory.
    EXPECT_FALSE(ram.Map());
    EXPECT_FALSE(ReadInstallParameters(pkg, log, flags));
    EXPECT_FALSE(WriteUpdateSuccess());

    EXPECT_EQ(pkg, QStringLiteral("p"));
    EXPECT_EQ(log, QStringLiteral("l"));
    EXPECT_EQ(flags, 7);
}

using OcmRamTest = DeviceTest;

// Positions run from 0 to WindowSize inclusive; the last one is the end, where nothing is left to
// read.
TEST_F(OcmRamTest, CursorStaysInsideTheWindow)
{
    OcmRam ram;
    ASSERT_TRUE(ram.Map());
    EXPECT_FALSE(ram.seek(-1));
    EXPECT_FALSE(ram.seek(OcmRam::WindowSize + 1));
    // Leaves two bytes, too few for a 32-bit value or for three characters.
    ASSERT_TRUE(ram.seek(OcmRam::WindowSize - 2));
    quint32 value = 0;
    EXPECT_FALSE(ram.readUInt32(value));
    EXPECT_FALSE(ram.write(QByteArray("abc")));
    // Succeeds only if the refused calls before it left the cursor in place; a partly written
    // "abc" would have used up the room.
    EXPECT_TRUE(ram.write(QByteArray("ab")));
    // A string running to the end of the window ends there.
    ASSERT_TRUE(ram.seek(OcmRam::WindowSize - 2));
    // There is no terminator before the end, so the window itself limits the string, well before
    // the 2048 allowed.
    EXPECT_EQ(ram.readString(2048), QStringLiteral("ab"));
    EXPECT_EQ(ram.pos(), OcmRam::WindowSize);
    ram.Release();
    EXPECT_FALSE(ram.isMapped());
    // Position 0 was valid while mapped; after the release even that is refused.
    EXPECT_FALSE(ram.seek(0));
}

// ---- the installer started without -p

TEST(HandOverRun, StartWithoutPackageArgumentUsesTheRecordAndConsumesIt)
{
    // Covers the whole path in a separate run of the installer: the record supplies package, log
    // name and flags, and its tag is cleared although the run then fails on the empty package.
    SimulatedDevice device;
    // An empty file: found at once, so the run fails quickly when it opens it.
    const QString pkg = device.path(QStringLiteral("/media/sd/upd.pkg"));
    ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media/sd"))));
    // The temporary QFile creates the file and closes it at the end of the statement.
    QFile(pkg).open(QIODevice::WriteOnly);
    Sim::HandOver record = sampleRecord();
    record.pkgFileName = pkg.toLocal8Bit();
    record.installFlags = 3;
    ASSERT_TRUE(Sim::writeHandOver(device.root(), record));

    const RunResult r = runInstaller(device, RunOptions());
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(containsInOrder(r.lines, {QStringLiteral("starting the installer!"),
                                          QStringLiteral("Installing ") + pkg,
                                          QStringLiteral("Log file is: 017_error.log"),
                                          QStringLiteral("Install flags = 3")}))
        << r.out.toStdString();
    // An index of -1 means the line was not printed.
    EXPECT_EQ(indexOfLine(r.lines, QStringLiteral("First SD install:")), -1);
    EXPECT_EQ(device.ramWindow().left(16), QByteArray(16, '\0'));
}

// ---- board identity

struct BoardCase
{
    const char *name;
    QString fileContent; // null: no id file
    // False also means that the id stays empty.
    bool readable;
    QString id;
    bool supported;
    // Compared only for supported boards. Board 18 is supported with size 0, so a size of 0 can't
    // stand for an unknown board.
    int formatSize;
};

class BoardIdentityTest : public ::testing::TestWithParam<BoardCase>
{
};

TEST_P(BoardIdentityTest, IdIsReadThroughCatAndLookedUp)
{
    const BoardCase &c = GetParam();
    // A blank and a quote in the tree's path must not change what cat reads.
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/board tree's");
    Sim::Options options;
    // The row alone decides what the id file holds, and the row with null content needs the file
    // to be absent.
    options.boardId = QString();
    ASSERT_TRUE(Sim::create(root, options));
    Paths::initForSysroot(root);
    // Tests for null, not for empty, since an empty file would be a different case from a missing
    // one.
    if (!c.fileContent.isNull()) {
        QFile file(Paths::get().boardProductIdFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.fileContent.toLatin1());
    }

    QString id;
    EXPECT_EQ(ReadBoardProductId(id), c.readable);
    // The line end is not part of the id: "7\n" gives "7", the same form as "5", which has none.
    EXPECT_EQ(id, c.id);
    ProductTable table;
    FillProductTable(table);
    EXPECT_EQ(table.contains(id), c.supported);
    // For a missing key value() returns 0, which would pass for the unsupported board 6 without
    // proving anything.
    if (c.supported) {
        EXPECT_EQ(table.value(id), c.formatSize);
    }
}

// Board 6 shows that reading and support are separate: its id is read correctly but is not in the
// table.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardIdentityTest,
    ::testing::Values(BoardCase{"Seven", QStringLiteral("7\n"), true, QStringLiteral("7"), true, 16},
                      BoardCase{"Eighteen", QStringLiteral("18\n"), true, QStringLiteral("18"), true, 0},
                      BoardCase{"Five", QStringLiteral("5"), true, QStringLiteral("5"), true, 32},
                      BoardCase{"SixNotSupported", QStringLiteral("6\n"), true, QStringLiteral("6"), false, 0},
                      BoardCase{"CatFails", QString(), false, QString(), false, 0}),
    [](const ::testing::TestParamInfo<BoardCase> &info) { return std::string(info.param.name); });

} // namespace
