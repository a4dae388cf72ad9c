#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Reading a recorded front-panel message stream: the 8-byte commands the
// installer appends to a simulated instrument's dev/jvd_panel, and the panel
// they leave behind. Written from the message layout alone, so that it checks
// the installer rather than repeating it.
namespace PanelView {

enum MessageType : quint32 {
    LedOff = 1,
    LedOn = 2,
    LedBlink = 3,
    ClearAll = 8,
    BarElement = 15,
    HexValue = 17,
    Character = 21,
};

// One command: big-endian 32-bit type, big-endian 16-bit parameter, two
// parameter bytes.
struct Message
{
    quint32 type = 0;
    quint16 parameter = 0;
    quint8 byte6 = 0;
    quint8 byte7 = 0;

    bool operator==(const Message &other) const
    {
        return type == other.type && parameter == other.parameter && byte6 == other.byte6
            && byte7 == other.byte7;
    }
    bool operator!=(const Message &other) const { return !(*this == other); }
};

struct Recording
{
    QList<Message> messages;
    int trailingBytes = 0; // bytes after the last whole message
};

Recording decode(const QByteArray &bytes);
bool readRecording(const QString &fileName, Recording &recording, QString *error = nullptr);

// One line saying what a message asks the panel to do.
QString describe(const Message &message);

struct LedState
{
    int mode = 0; // 0 dark, 1 lit, 2 blinking
    int level = 0;
    int rate = 0;
};

struct BarElementState
{
    int mode = 0;
    int level = 0;
};

// What the panel shows after a sequence of messages. A clear blanks the
// digits, darkens every LED and empties the bar. A value for a field of two
// digit positions shows both hexadecimal digits; a field of one position
// shows the low digit.
class PanelState
{
public:
    static constexpr int digitCount = 6;
    static constexpr int barElementCount = 9;

    PanelState();

    // Returns false for a message the panel cannot show (unknown type, a
    // position or bar element that does not exist); the state is then left.
    bool apply(const Message &message);
    void applyAll(const QList<Message> &messages);

    // The six digit positions, a blank for an empty one.
    QString digits() const;
    QList<int> litLeds() const;
    QList<int> blinkingLeds() const;
    LedState led(int id) const { return m_leds.value(id); }
    BarElementState barElement(int index) const;
    int ignoredMessages() const { return m_ignored; }

    // A small text picture: the digit positions, the bar and the LEDs.
    QStringList picture() const;
    // The same on one line, for following a stream message by message.
    QString summary() const;

private:
    void clear();
    QString barGauge() const;
    QString barText() const;
    QString ledText() const;

    QChar m_digit[digitCount];
    BarElementState m_bar[barElementCount];
    QMap<int, LedState> m_leds;
    int m_ignored = 0;
};

} // namespace PanelView
