/*
 * Checks the reading side of the panel messages, without a panel or a device. decode cuts recorded
 * bytes into messages of eight bytes, and PanelState applies messages one after the other to its
 * digits, bar and LEDs, which picture then draws as text. The order matters, since a later message
 * overrides or clears what an earlier one set.
 */
#include "tests/support/PanelFile.h"

#include "tools/panelview/PanelRecording.h"

#include <gtest/gtest.h>

using PanelView::Message;
using PanelView::PanelState;
using PanelView::message;

namespace {

TEST(PanelView, DecodesBigEndianMessagesAndCountsTrailingBytes)
{
    // Two complete messages and three bytes of a third, which are counted but not decoded.
    const QByteArray bytes = QByteArray::fromHex("00000011000199" "0e" "0000000800000000" "000015");
    const PanelView::Recording recording = PanelView::decode(bytes);
    ASSERT_EQ(recording.messages.size(), 2);
    EXPECT_EQ(recording.messages[0].type, 17u);
    EXPECT_EQ(recording.messages[0].parameter, 1);
    EXPECT_EQ(recording.messages[0].byte6, 0x99);
    EXPECT_EQ(recording.messages[0].byte7, 0x0E);
    EXPECT_EQ(recording.messages[1], message(8, 0, 0));
    EXPECT_EQ(recording.trailingBytes, 3);
}

TEST(PanelView, PictureOfDigitsBarAndLeds)
{
    PanelState state;
    // Of the LEDs, 9 is cleared with the whole panel, 6 goes dark again, and 2 stays lit. Field 3
    // has two digits, so 0x0B shows as "0B", while field 1 shows only the "D" of 0x0D. The
    // character's position is the first byte divided by 32: 121 gives 3.
    QList<Message> messages = {
        message(2, 100, 9),      // lit, then cleared
        message(8, 0, 0),
        message(17, 25, 0x42),   // field 0: two digits
        message(17, 89, 0x0D),   // field 1: one digit
        message(21, 121, 'O'),   // position 3
        message(17, 223, 0x0B),  // field 3: two digits
        message(2, 100, 6),
        message(2, 100, 2),
        message(1, 100, 6),      // dark again
        message(3, 121, 5),      // blinking
    };
    for (int i = 0; i <= 8; ++i)
        messages << message(15, quint8(16 + i), 53);
    state.applyAll(messages);
    EXPECT_EQ(state.digits(), QStringLiteral("42DO0B"));
    EXPECT_EQ(state.litLeds(), QList<int>{2});
    EXPECT_EQ(state.blinkingLeds(), QList<int>{5});
    // All nine elements have the same level, so it is given once.
    EXPECT_EQ(state.picture(), (QStringList{
                                   QStringLiteral("+---+---+---+---+---+---+"),
                                   QStringLiteral("| 4 | 2 | D | O | 0 | B |"),
                                   QStringLiteral("+---+---+---+---+---+---+"),
                                   QStringLiteral("bar   #########  level 53"),
                                   QStringLiteral("leds  lit 2; blinking 5"),
                               }));

    // Elements at different levels are listed one by one.
    state.apply(message(15, 3, 0)); // element 3, mode 0
    EXPECT_EQ(state.picture().at(3),
              QStringLiteral("bar   ###.#####  levels 53 53 53 0 53 53 53 53 53"));
}

TEST(PanelView, MessagesThePanelCannotShowAreCountedAndChangeNothing)
{
    PanelState state;
    // A valid message for position 4 (159 / 32), so that the refused ones have something they
    // could spoil. The positions end at 5 and the bar elements at 8, so the 6 and the 9 below are
    // each one too high.
    state.apply(message(21, 4 * 32 + 31, 'N'));
    EXPECT_FALSE(state.apply(message(99, 0, 0)));          // unknown type
    EXPECT_FALSE(state.apply(message(21, 6 * 32, 'X')));   // no position 6
    EXPECT_FALSE(state.apply(message(15, 16 + 9, 127)));   // no bar element 9
    EXPECT_EQ(state.ignoredMessages(), 3);
    EXPECT_EQ(state.digits(), QStringLiteral("    N "));
    EXPECT_EQ(state.barElement(0).level, 0);
    EXPECT_EQ(PanelView::describe(message(99, 0, 1)),
              QStringLiteral("unknown type 99 (parameter 0, bytes 0 1)"));
}

} // namespace
