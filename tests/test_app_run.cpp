// ctest-labels: run
// Waits out the installer's real ten-second package wait.
// ctest-slow: AppRun.FailedRunShowsClearAnimationThenTheErrorCode
// ctest-waits: AppRun.FailedRunShowsClearAnimationThenTheErrorCode

#include "tests/support/InstallerRun.h"
#include "tests/support/PanelFile.h"
#include "tests/support/ToolRun.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using PanelView::Message;
using PanelView::message;

namespace {

const QString failureText = QStringLiteral("SYSTEM UPDATE FAILED. Please turn the instrument off");

// LED ids of the loading animation, left to right.
const quint8 animationLeds[8] = {6, 7, 8, 9, 4, 3, 2, 5};
// Dark LED of each frame of one bounce; -1: all lit.
const int bounce[16] = {0, 1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0, -1};

QList<Message> animationFrame(int darkIndex)
{
    QList<Message> frame;
    for (int i = 0; i < 8; ++i)
        frame << message(i == darkIndex ? 1 : 2, 100, animationLeds[i]);
    return frame;
}

TEST(AppRun, FailedRunShowsClearAnimationThenTheErrorCode)
{
    SimulatedDevice device;
    RunOptions options;
    // A package that never appears: the run fails with code 0 after 10 s.
    options.args = {QStringLiteral("-p"), device.path(QStringLiteral("/media/missing.pkg"))};
    options.timeoutMs = 40000;
    const RunResult r = runInstaller(device, options);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();
    EXPECT_EQ(r.lines.last(), failureText);
    // Without -x the configuration is refused before the thread starts.
    EXPECT_TRUE(containsInOrder(r.lines, {QStringLiteral("Install flags = 0"),
                                          QStringLiteral("config file: invalid extension"),
                                          QStringLiteral("UPDATING THE OPERATING SYSTEM")}))
        << r.out.toStdString();

    const PanelView::Recording recording = PanelView::decode(device.panelBytes());
    EXPECT_EQ(recording.trailingBytes, 0);
    const QList<Message> &sent = recording.messages;
    ASSERT_GE(sent.size(), 4);
    EXPECT_EQ(sent.first(), message(8, 0, 0)) << "the run starts with a clear";
    const QList<Message> errorDisplay = {message(8, 0, 0), message(17, 153, 0x0E),
                                         message(17, 217, 0x00)};
    EXPECT_EQ(sent.mid(sent.size() - 3), errorDisplay);

    // Between them only animation frames, every 200 ms for about 10 s, the
    // dark LED bouncing along the row with an all-lit frame at each turn.
    const QList<Message> frames = sent.mid(1, sent.size() - 4);
    ASSERT_EQ(frames.size() % 8, 0);
    const int frameCount = int(frames.size() / 8);
    EXPECT_GE(frameCount, 17) << "less than a full bounce";
    EXPECT_LE(frameCount, 80);
    for (int f = 0; f < frameCount; ++f)
        ASSERT_EQ(frames.mid(f * 8, 8), animationFrame(bounce[f % 16])) << "frame " << f;

    // The viewer draws the panel the run left.
    const QString panelPath = device.path(QStringLiteral("/dev/jvd_panel"));
    const QStringList picture = panelViewLines({panelPath});
    const QStringList expected = {
        QStringLiteral("%1 messages").arg(sent.size()),
        QStringLiteral("+---+---+---+---+---+---+"),
        QStringLiteral("|   |   |   | E | 0 | 0 |"),
        QStringLiteral("+---+---+---+---+---+---+"),
        QStringLiteral("bar   .........  off"),
        QStringLiteral("leds  none lit"),
    };
    EXPECT_EQ(picture, expected);

    // Message by message: a description and the panel after it, then the
    // same final picture.
    const QStringList each = panelViewLines({QStringLiteral("-e"), panelPath});
    ASSERT_EQ(each.size(), 2 * sent.size() + expected.size());
    EXPECT_EQ(each.at(0), QStringLiteral("#1 clear"));
    EXPECT_EQ(each.at(2), QStringLiteral("#2 LED 6 dark (level 100)"));
    EXPECT_EQ(each.at(5), QStringLiteral("    [      ]  bar .........  leds lit 7"));
    EXPECT_EQ(each.at(2 * sent.size() - 1), QStringLiteral("    [   E00]  bar .........  leds none lit"));
    EXPECT_EQ(each.mid(2 * sent.size()), expected);
}

struct ConfigRunCase
{
    const char *name;
    QString fileName;   // -x argument inside the device; empty: no -x
    QByteArray content; // written unless null; a directory when "<dir>"
    QString expectedLine; // empty: no line; "%1" stands for the -x argument
    bool lineContinues = false; // the parser's own text follows
};

void PrintTo(const ConfigRunCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConfigRun : public ::testing::TestWithParam<ConfigRunCase>
{
};

// The configuration reader's line comes between the start lines and the
// thread's first line; the run goes on after any outcome.
TEST_P(ConfigRun, PrintsItsLineAndStartsTheInstallation)
{
    const ConfigRunCase &c = GetParam();
    SimulatedDevice device;
    // An empty file stands in for the package: the run fails at once.
    const QString pkg = device.path(QStringLiteral("/media/empty.pkg"));
    ASSERT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    QFile pkgFile(pkg);
    ASSERT_TRUE(pkgFile.open(QIODevice::WriteOnly));
    pkgFile.close();

    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    QString xml;
    if (!c.fileName.isEmpty()) {
        xml = device.path(QStringLiteral("/media/") + c.fileName);
        if (c.content == "<dir>") {
            ASSERT_TRUE(QDir().mkdir(xml));
        } else if (!c.content.isNull()) {
            QFile file(xml);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.content);
        }
        options.args << QStringLiteral("-x") << xml;
    }
    options.timeoutMs = 30000;
    const RunResult r = runInstaller(device, options);
    ASSERT_TRUE(r.sawFinalLine) << r.out.toStdString();

    const int flags = indexOfLine(r.lines, QStringLiteral("Install flags = 0"));
    const int threadStart = indexOfLine(r.lines, QStringLiteral("UPDATING THE OPERATING SYSTEM"));
    ASSERT_GE(flags, 0);
    ASSERT_GT(threadStart, flags) << r.out.toStdString();
    const QStringList between = r.lines.mid(flags + 1, threadStart - flags - 1);
    const std::string shown = between.join(QLatin1Char('|')).toStdString();
    if (c.expectedLine.isEmpty()) {
        EXPECT_TRUE(between.isEmpty()) << shown;
        return;
    }
    const QString expected = c.expectedLine.contains(QLatin1String("%1"))
        ? c.expectedLine.arg(xml) : c.expectedLine;
    ASSERT_EQ(between.size(), 1) << shown;
    if (c.lineContinues) {
        EXPECT_TRUE(between.first().startsWith(expected)) << shown;
        EXPECT_GT(between.first().size(), expected.size()) << shown;
    } else {
        EXPECT_EQ(between.first(), expected);
    }
}

const QByteArray validConfig = "<CONFIG><DATE_TIME>pkg_creation</DATE_TIME></CONFIG>\n";

const ConfigRunCase configRunCases[] = {
    {"NoConfigFile", QString(), QByteArray(), QStringLiteral("config file: invalid extension")},
    {"Valid", QStringLiteral("config.xml"), validConfig, QString()},
    {"UpperCaseSuffix", QStringLiteral("config.XML"), validConfig, QString()},
    {"BackupSuffix", QStringLiteral("config.xml.bak"), validConfig,
     QStringLiteral("config file: invalid extension")},
    {"Missing", QStringLiteral("missing.xml"), QByteArray(),
     QStringLiteral("config file: does not exist")},
    {"CannotOpen", QStringLiteral("folder.xml"), "<dir>",
     QStringLiteral("config file: can't open %1")},
    {"ParseError", QStringLiteral("config.xml"),
     "<CONFIG>\n  <DATE_TIME>original</DATE_TIME>\n  <A  =1/>\n</CONFIG>\n",
     QStringLiteral("xml file parse error at line 3, column 7: "), true},
    {"LowerCaseRoot", QStringLiteral("config.xml"),
     "<config><DATE_TIME>original</DATE_TIME></config>\n",
     QStringLiteral("config file: invalid root tag")},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, ConfigRun, ::testing::ValuesIn(configRunCases),
                         [](const ::testing::TestParamInfo<ConfigRunCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
