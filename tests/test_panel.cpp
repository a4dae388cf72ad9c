#include "tests/support/InstallerRun.h"
#include "tests/support/PanelFile.h"

#include "app/Panel.h"
#include "install/Paths.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

using PanelView::Message;
using PanelView::message;

namespace {

// A panel writing into a fresh simulated instrument.
class PanelTest : public ::testing::Test
{
protected:
    PanelTest() { Paths::initForSysroot(device.root()); }

    SimulatedDevice device;
    // Declared after device, as its path is made from it.
    PanelFile panelFile{device.path(QStringLiteral("/dev/jvd_panel"))};
};

// The nine messages of a complete bar, with the mode in the upper four bits: element 3 in mode 1
// is 3 + 16 = 19.
QList<Message> bars(int mode, int level)
{
    QList<Message> messages;
    for (int i = 0; i <= 8; ++i)
        messages << message(15, quint8(i + mode * 16), quint8(level));
    return messages;
}

struct EncodingCase
{
    const char *name;
    std::function<void(Panel &)> command;
    QList<Message> expected;
};

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
// EncodingCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const EncodingCase &c, std::ostream *os)
{
    *os << c.name;
}

// PanelTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PanelEncoding : public PanelTest, public ::testing::WithParamInterface<EncodingCase>
{
};

TEST_P(PanelEncoding, SendsTheMessagesOfTheCommand)
{
    M418RPanel panel;
    GetParam().command(panel);
    EXPECT_EQ(panelFile.take(), GetParam().expected);
}

// Text made only of hex digits goes out as one message of type 17 whose first byte is field * 64 +
// level / 4: field 2 at level 100 gives 128 + 25 = 153. Other text takes one message of type 21
// for each character, with position * 32 + level / 4: field 3 starts at position 4, so "N" gives
// 128 + 25 = 153 and "E", one further, 185. A blinking LED packs its last argument the same way: 3
// * 32 + 25 = 121.
const EncodingCase encodingCases[] = {
    {"Clear", [](Panel &p) { p.Clear(); }, {message(8, 0, 0)}},
    {"HexLetterInField2", [](Panel &p) { p.ShowText(2, "E", 100); }, {message(17, 153, 0x0E)}},
    {"HexLetterInField1", [](Panel &p) { p.ShowText(1, "D", 100); }, {message(17, 89, 0x0D)}},
    {"TwoHexDigitsInField3", [](Panel &p) { p.ShowText(3, "42", 127); }, {message(17, 223, 0x42)}},
    {"LowerCaseHexDigits", [](Panel &p) { p.ShowText(0, "ab", 100); }, {message(17, 25, 0xAB)}},
    {"OnlyTheFirstTwoHexDigitsCount", [](Panel &p) { p.ShowText(3, "100", 127); },
     {message(17, 223, 0x10)}},
    {"EmptyTextIsHexZero", [](Panel &p) { p.ShowText(3, "", 127); }, {message(17, 223, 0)}},
    {"CharacterInField2", [](Panel &p) { p.ShowText(2, "O", 100); }, {message(21, 121, 'O')}},
    {"CharactersFromTheFieldsFirstPosition", [](Panel &p) { p.ShowText(3, "NE", 100); },
     {message(21, 153, 'N'), message(21, 185, 'E')}},
    {"CharactersAreUpperCased", [](Panel &p) { p.ShowText(1, "up", 127); },
     {message(21, 95, 'U'), message(21, 127, 'P')}},
    {"OneNonHexCharacterMakesAllCharacters", [](Panel &p) { p.ShowText(3, "-1", 127); },
     {message(21, 159, '-'), message(21, 191, '1')}},
    {"LedDark", [](Panel &p) { p.SetLed(113, 0, 0, -1); }, {message(1, 0, 113)}},
    {"LedLit", [](Panel &p) { p.SetLed(6, 1, 100, -1); }, {message(2, 100, 6)}},
    {"LedLevelAbove127IsClamped", [](Panel &p) { p.SetLed(6, 1, 300, -1); }, {message(2, 127, 6)}},
    {"NegativeLedLevelBecomes255", [](Panel &p) { p.SetLed(7, 0, -1, -1); }, {message(1, 255, 7)}},
    {"LedBlink", [](Panel &p) { p.SetLed(9, 2, 100, 3); }, {message(3, 121, 9)}},
    {"UnknownLedModeSendsNothing", [](Panel &p) { p.SetLed(9, 3, 100, -1); }, {}},
    {"BarElement", [](Panel &p) { p.SetBar(4, 1, 53); }, {message(15, 20, 53)}},
    {"BarIndexKeepsItsLowFourBits", [](Panel &p) { p.SetBar(17, 1, 5); }, {message(15, 17, 5)}},
};

INSTANTIATE_TEST_SUITE_P(Commands, PanelEncoding, ::testing::ValuesIn(encodingCases),
                         [](const ::testing::TestParamInfo<EncodingCase> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(PanelTest, MessageIsBigEndianTypeZeroParameterAndTwoBytes)
{
    M418RPanel panel;
    panel.ShowText(2, "E", 100);
    // Written out in bytes, so that the layout does not rest on the decoder: type 17 is 00000011,
    // then come the parameter 0000, 153 as 99, and 0e.
    EXPECT_EQ(device.panelBytes(), QByteArray::fromHex("000000110000990e"));
}

TEST_F(PanelTest, MessagesAreAppendedToWhatTheDeviceAlreadyHolds)
{
    QFile file(device.path(QStringLiteral("/dev/jvd_panel")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A panel that truncated the file or wrote from its start would destroy these eight bytes.
    file.write("earlier!");
    file.close();
    M418RPanel panel;
    panel.Clear();
    panel.Clear();
    EXPECT_EQ(device.panelBytes(), QByteArray("earlier!") + QByteArray::fromHex("00000008000000000000000800000000"));
}

TEST_F(PanelTest, MissingDeviceMakesEveryCommandANoOpAndIsNotCreated)
{
    const QString panelPath = device.path(QStringLiteral("/dev/jvd_panel"));
    // The simulated instrument comes with the device file, so it is removed before the panel is
    // made.
    ASSERT_TRUE(QFile::remove(panelPath));
    M418RPanel panel;
    panel.Clear();
    panel.ShowText(3, "NE", 100);
    panel.SetLed(6, 1, 100, -1);
    panel.SetBar(0, 1, 127);
    panel.SetValue(42);
    EXPECT_FALSE(QFileInfo::exists(panelPath));
}

TEST_F(PanelTest, FieldFirstDigit)
{
    M418RPanel panel;
    // Fields 0 and 3 have two digits, fields 1 and 2 one each, which gives the starts 0, 2, 3 and
    // 4. A field outside 0 to 3 gives 255.
    const int expected[][2] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 255}, {-1, 255}};
    for (const auto &row : expected)
        EXPECT_EQ(panel.FieldFirstDigit(row[0]), row[1]) << "field " << row[0];
}

// Picks out the text messages in their order, as SetValue can send bar messages as well.
QList<Message> ofType(const QList<Message> &messages, quint32 type)
{
    QList<Message> selected;
    for (const Message &m : messages) {
        if (m.type == type)
            selected << m;
    }
    return selected;
}

TEST_F(PanelTest, SetValuePassesOnlyChangedValues)
{
    M418RPanel panel;
    panel.SetValue(5);
    panel.SetValue(5);
    EXPECT_EQ(ofType(panelFile.take(), 17), (QList<Message>{message(17, 223, 0x05)}));

    // Only the last value is remembered, so 5 is sent again after 6.
    panel.SetValue(6);
    panel.SetValue(5);
    EXPECT_EQ(ofType(panelFile.take(), 17),
              (QList<Message>{message(17, 223, 0x06), message(17, 223, 0x05)}));
}

TEST_F(PanelTest, ShowFractionSendsTheBarOnlyWhenItsLevelChanges)
{
    M418RPanel panel;
    // The last bar level is shared by the whole process: start from a known
    // one, other than 53.
    panel.ShowFraction(0.10f);
    panelFile.take();

    panel.ShowFraction(0.42f);
    // The percentage is sent as two hex digits, 42 as 0x42. The bar level is 42 * 127 / 100 = 53,
    // rounded down.
    EXPECT_EQ(panelFile.take(), QList<Message>{message(17, 223, 0x42)} + bars(1, 53));

    // Level 53 again, and from another panel object too: the text only.
    panel.ShowFraction(0.42f);
    EXPECT_EQ(panelFile.take(), QList<Message>{message(17, 223, 0x42)});
    M418RPanel other;
    other.ShowFraction(0.42f);
    EXPECT_EQ(panelFile.take(), QList<Message>{message(17, 223, 0x42)});
}

TEST_F(PanelTest, EveryPercentageShowsItsOwnDigitsAndBarLevel)
{
    M418RPanel panel;
    // Starts from a value and a bar level that differ from those of 0 %, so the first round of the
    // loop sends both.
    panel.SetValue(100);
    panelFile.take();
    for (int percent = 0; percent <= 99; ++percent) {
        panel.SetValue(percent);
        const QList<Message> sent = panelFile.take();
        ASSERT_FALSE(sent.isEmpty());
        // For 57 % the digits are 5 * 16 + 7 = 0x57 and the level is 57 * 127 / 100 = 72. A step
        // of one percent adds 1.27 levels, so the rounded level changes each time and the bar is
        // expected in each round.
        EXPECT_EQ(sent.first(), message(17, 223, quint8(percent / 10 * 16 + percent % 10)))
            << percent << " %";
        // Each percentage has its own bar level (127 levels for 100 %).
        EXPECT_EQ(sent.mid(1), bars(1, percent * 127 / 100)) << percent << " %";
    }
}

} // namespace
