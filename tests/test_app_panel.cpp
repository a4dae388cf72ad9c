/*
 * Calls the application object's slots directly and compares the messages it sends to a simulated
 * panel with expected lists: the DONE and error displays, the percentage and the script status.
 * Further tests check the order of the slots and the tag written to on-chip RAM. The tests rely on
 * panelFile.take() giving just the messages since the take before, so they also call it to discard
 * what a preparing step sent. Timed behaviour is tested by running a real event loop for a while.
 */
#include "tests/support/InstallerRun.h"
#include "tests/support/PanelFile.h"

#include "app/InstallApp.h"
#include "install/Paths.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QMetaMethod>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using PanelView::Message;
using PanelView::message;

namespace {

// The application object in a fresh simulated instrument, with an event loop
// for its timers. Nothing here starts an installation.
class AppPanelTest : public ::testing::Test
{
protected:
    AppPanelTest()
    {
        // Must come first, so that the application is created with the paths already leading into
        // the device's tree.
        Paths::initForSysroot(device.root());
        app = std::make_unique<M418RInstallApp>(QString(), QString());
    }

    void writeStatus(const QString &devicePath, const QByteArray &content)
    {
        QFile file(device.path(devicePath));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    void writeMessage(const QByteArray &content) { writeStatus(QStringLiteral("/tmp/message"), content); }
    void writeProgress(const QByteArray &content) { writeStatus(QStringLiteral("/tmp/progress"), content); }

    // Runs the event loop for ms milliseconds.
    static void runFor(int ms)
    {
        // Timers fire only while an event loop runs; a plain sleep would hold them back.
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // The order of these members matters, as they are built from top to bottom and destroyed in
    // reverse. QCoreApplication keeps a reference to argc, the panel file needs the device's path,
    // and the application object must go before all of them.
    int argc = 0;
    QCoreApplication qapp{argc, nullptr};
    SimulatedDevice device;
    PanelFile panelFile{device.path(QStringLiteral("/dev/jvd_panel"))};
    std::unique_ptr<M418RInstallApp> app;
};

TEST_F(AppPanelTest, ShowDoneClearsAndShowsDoneWithAFullBar)
{
    app->ShowDone();
    QList<Message> expected = {message(8, 0, 0), message(17, 89, 0x0D), message(21, 121, 'O'),
                               message(21, 153, 'N'), message(21, 185, 'E')};
    // The full bar is nine messages, 16 to 24, each with the value 127.
    for (int i = 0; i <= 8; ++i)
        expected << message(15, quint8(16 + i), 127);
    EXPECT_EQ(panelFile.take(), expected);
}

TEST_F(AppPanelTest, ShowErrorShowsEAndTheCodeAsTwoHexDigits)
{
    // Covers zero, the first code past 9 and the largest that fits two hex digits; 11 goes out as
    // the byte 0x0B.
    const struct { int code; quint8 digits; } cases[] = {{11, 0x0B}, {0, 0x00}, {10, 0x0A}, {255, 0xFF}};
    for (const auto &c : cases) {
        app->ShowError(c.code);
        EXPECT_EQ(panelFile.take(), (QList<Message>{message(8, 0, 0), message(17, 153, 0x0E),
                                                    message(17, 217, c.digits)}))
            << "code " << c.code;
    }
}

TEST_F(AppPanelTest, ProgressShowsThePercentageOfTheLatestByteCount)
{
    app->OnInstallByteCountCalculated(1000);
    app->OnInstallProgressed(429); // 42.9 % truncates to 42
    ASSERT_FALSE(panelFile.take().isEmpty());
    app->OnInstallProgressed(420); // still 42: filtered
    EXPECT_TRUE(panelFile.take().isEmpty());

    // A new total gives the same byte count another percentage: 420 of 2000 is 21, sent as 0x21
    // with one decimal digit in each half of the byte.
    app->OnInstallByteCountCalculated(2000);
    app->OnInstallProgressed(420);
    const QList<Message> sent = panelFile.take();
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_EQ(sent.first(), message(17, 223, 0x21));
}

TEST_F(AppPanelTest, ScriptStatusShowsChangedFirstLines)
{
    // The last lines shown are kept for the life of the process: begin from
    // lines of this test's own.
    writeMessage("Zz\n");
    writeProgress("zz\n");
    // Shows these lines once, so that "Zz" counts as unchanged in the first step whatever an
    // earlier test left behind.
    app->OnSpecialStatTriggered();
    panelFile.take();

    struct Step
    {
        const char *name;
        QByteArray message;
        QByteArray progress;
        QList<Message> expected;
    };
    // The steps build on each other, since only a line that differs from the last one shown is
    // sent. Two digits share one message, 42 as 0x42, while other characters take one message each
    // and a lone "5" in the progress field gives two dashes. Empty lines send nothing and do not
    // replace the remembered line, which is why the same text after them stays silent.
    const Step steps[] = {
        {"one-digit percentage", "Zz\n", "7%\n", {message(17, 223, 0x07)}},
        {"two digits", "Zz\n", "42\n", {message(17, 223, 0x42)}},
        {"one character", "Zz\n", "5\n", {message(21, 159, '-'), message(21, 191, '-')}},
        {"unchanged lines", "Zz\n", "5\n", {}},
        {"empty lines", "", "", {}},
        {"empty line then the same line again", "Zz\n", "5", {}},
        {"message in two fields, upper-cased", "Up\n", "5\n",
         {message(21, 95, 'U'), message(21, 127, 'P')}},
        {"only the first line counts", "Up\nXY\n", "5\nZZ\n", {}},
        {"one-character message, hex digit", "A\n", "5\n", {message(17, 95, 0x0A)}},
        {"letters in the progress field", "A\n", "ok\n", {message(21, 159, 'O'), message(21, 191, 'K')}},
        {"first two characters of a longer line", "A\n", "100%\n", {message(17, 223, 0x10)}},
        {"digit followed by a blank", "A\n", "9 done\n", {message(17, 223, 0x09)}},
    };
    for (const Step &step : steps) {
        writeMessage(step.message);
        writeProgress(step.progress);
        app->OnSpecialStatTriggered();
        EXPECT_EQ(panelFile.take(), step.expected) << step.name;
    }

    // Files that cannot be read are empty lines: nothing is shown.
    QFile::remove(device.path(QStringLiteral("/tmp/message")));
    QFile::remove(device.path(QStringLiteral("/tmp/progress")));
    app->OnSpecialStatTriggered();
    EXPECT_TRUE(panelFile.take().isEmpty());
}

// Ignores the position and any other messages, as the tests with timers only need to know that a
// character was shown.
bool containsText(const QList<Message> &messages, quint8 character)
{
    for (const Message &m : messages) {
        if (m.type == 21 && m.byte7 == character)
            return true;
    }
    return false;
}

TEST_F(AppPanelTest, ScriptStatusIsPolledFromTwoSecondsAfterTheStartUntilTheEnd)
{
    writeMessage("Ss\n"); // S and s: not hexadecimal, shown as characters
    writeProgress("");
    app->OnScriptStarted(true);
    // 1.5 s is well below the 2 s limit and the 2.4 s reached next is well above it, which leaves
    // room for late timers.
    runFor(1500);
    EXPECT_TRUE(panelFile.take().isEmpty()) << "status shown before 2 s";

    runFor(900);
    EXPECT_TRUE(containsText(panelFile.take(), 'S')) << "status not shown 2.4 s after the start";

    // Polled every 100 ms from now on.
    writeMessage("Tt\n");
    // Long enough for several polls, so one late timer does not fail the test.
    runFor(400);
    EXPECT_TRUE(containsText(panelFile.take(), 'T'));

    app->OnScriptStarted(false);
    QList<Message> darkened;
    // The end of the script sends 47 messages, for 113 to 159 in rising order. Comparing the whole
    // list also shows that no status came in between.
    for (int id = 113; id <= 159; ++id)
        darkened << message(1, 0, quint8(id));
    EXPECT_EQ(panelFile.take(), darkened);

    // The text has to change here: an unchanged line would send nothing even if polling went on.
    writeMessage("Ww\n");
    runFor(400);
    EXPECT_TRUE(panelFile.take().isEmpty()) << "status still polled after the script ended";
}

TEST_F(AppPanelTest, ScriptEndingBeforeTwoSecondsShowsNoStatus)
{
    writeMessage("Gg\n");
    app->OnScriptStarted(true);
    runFor(500);
    app->OnScriptStarted(false);
    panelFile.take();
    // Reaches 2.5 s after the start, past the moment at which the first status would have been
    // shown.
    runFor(2000);
    EXPECT_TRUE(panelFile.take().isEmpty());
}


TEST_F(AppPanelTest, SlotsKeepTheirDeclaredIndexesAndThePanelCastAnswers)
{
    const QMetaObject &meta = M418RInstallApp::staticMetaObject;
    std::vector<std::string> slotNames;
    // Methods from methodOffset() on are the class's own; inherited ones have lower indexes. moc
    // numbers slots in the order of their declaration, so moving or inserting one changes the list
    // below.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        slotNames.push_back(meta.method(i).name().toStdString());
    EXPECT_EQ(slotNames, (std::vector<std::string>{"OnInstallTimeout", "OnInstallNewActivity",
                                                   "OnInstallByteCountCalculated", "OnInstallProgressed",
                                                   "OnInstallCompleted", "OnScriptStarted",
                                                   "LoadingIndicationRequired", "OnSpecialStatTriggered"}));
    // The panel base may lie at another address than the object itself. static_cast accounts for
    // that, so the pointer from qt_metacast() has to equal it.
    EXPECT_EQ(app->qt_metacast("M418RPanel"), static_cast<M418RPanel *>(app.get()));
}

// After a success the DONE display stays; 100 ms later the success tag goes
// into on-chip RAM and the application stays idle.
TEST_F(AppPanelTest, SuccessShowsDoneAndWritesTheSuccessTagAHundredMillisecondsLater)
{
    const QByteArray ramBefore = device.ramWindow();
    ASSERT_EQ(ramBefore.size(), Sim::ramWindowSize);

    // Starts before the call, so that both the text printed at once and the text printed later by
    // timers are caught.
    testing::internal::CaptureStdout();
    app->OnInstallCompleted(true, 0);
    QList<Message> done = {message(8, 0, 0), message(17, 89, 0x0D), message(21, 121, 'O'),
                           message(21, 153, 'N'), message(21, 185, 'E')};
    for (int i = 0; i <= 8; ++i)
        done << message(15, quint8(16 + i), 127);
    EXPECT_EQ(panelFile.take(), done);

    // The tag is due after 100 ms: the window is checked at 50 ms, when it must be untouched, and
    // again after 700 ms in all. The extra time would also bring out a late change of the panel or
    // more output.
    runFor(50);
    EXPECT_EQ(device.ramWindow(), ramBefore) << "success tag written before 100 ms";
    runFor(250);
    runFor(400);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "SYSTEM UPDATE COMPLETED! Rebooting the system...\n"
                   "Would show OK on the matrix controller here.\n");
    const QByteArray ram = device.ramWindow();
    // The explicit length keeps the two zero bytes after the 14 characters; without it the array
    // would end at the first zero.
    EXPECT_EQ(ram.left(16), QByteArray("UPDATE_SUCCESS\0\0", 16));
    // Everything behind the 16 bytes of the tag must be as it was before.
    EXPECT_EQ(ram.mid(16), ramBefore.mid(16));
    EXPECT_TRUE(panelFile.take().isEmpty()) << "the panel changed after DONE";
}

} // namespace
