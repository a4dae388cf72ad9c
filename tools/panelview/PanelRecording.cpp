/*
 * Turns a recording of eight-byte panel messages into readable text and into a model of what the
 * panel shows. readRecording loads a file and passes its bytes to decode, which cuts them into
 * messages. From there, describe words a single message without any context, while
 * PanelState::apply folds messages, in their order, into digits, bar elements and LEDs. Both
 * unpack the same bit fields of byte6, so a change to the layout has to be made in both. The text
 * methods from digits to summary only read the state that apply has built.
 */
#include "tools/panelview/PanelRecording.h"

#include <QFile>
#include <QtEndian>

namespace PanelView {

namespace {

constexpr int messageSize = 8;

// Digit positions of each display field.
QList<int> fieldPositions(int field)
{
    switch (field) {
    case 0: return {0, 1};
    case 1: return {2};
    case 2: return {3};
    case 3: return {4, 5};
    default: return {};
    }
}

// The mask lets callers pass a whole byte to get its low digit: 0x3A gives 'A', and 0x3A >> 4
// gives '3'.
QChar hexDigit(int value)
{
    return QLatin1Char("0123456789ABCDEF"[value & 15]);
}

// Control characters and bytes from 0x7f up become '?', so each position fills exactly one column
// in the text output.
QChar shownCharacter(quint8 byte)
{
    return (byte >= 0x20 && byte < 0x7f) ? QChar(QLatin1Char(char(byte))) : QLatin1Char('?');
}

QString joinNumbers(const QList<int> &numbers)
{
    QStringList texts;
    for (int n : numbers)
        texts << QString::number(n);
    return texts.join(QLatin1Char(' '));
}

} // namespace

Recording decode(const QByteArray &bytes)
{
    Recording recording;
    // Integer division leaves out an incomplete last message: 20 bytes give two messages, and the
    // other 4 are reported in trailingBytes.
    const int whole = int(bytes.size() / messageSize);
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    for (int i = 0; i < whole; ++i) {
        const uchar *m = data + i * messageSize;
        Message message;
        // Bytes 0 to 3 are the type and 4 to 5 the parameter, both big-endian whatever the host's
        // byte order; 6 and 7 stay raw because their meaning depends on the type.
        message.type = qFromBigEndian<quint32>(m);
        message.parameter = qFromBigEndian<quint16>(m + 4);
        message.byte6 = m[6];
        message.byte7 = m[7];
        recording.messages << message;
    }
    recording.trailingBytes = int(bytes.size() - qsizetype(whole) * messageSize);
    return recording;
}

// When the file cannot be opened, recording keeps its old value and error, which may be null, gets
// the reason. An empty file is a success with no messages.
bool readRecording(const QString &fileName, Recording &recording, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = fileName + QStringLiteral(": ") + file.errorString();
        return false;
    }
    recording = decode(file.readAll());
    return true;
}

QString describe(const Message &m)
{
    QString text;
    const int brightnessStep = m.byte6 & 31; // brightness / 4
    switch (m.type) {
    case LedOff:
        text = QStringLiteral("LED %1 dark (level %2)").arg(m.byte7).arg(m.byte6);
        break;
    case LedOn:
        text = QStringLiteral("LED %1 lit, level %2").arg(m.byte7).arg(m.byte6);
        break;
    case LedBlink:
        // The top three bits are the rate and the low five the level in steps of 4: 0x6A gives
        // rate 3 and step 10, so level 40.
        text = QStringLiteral("LED %1 blinking, rate %2, level %3")
                   .arg(m.byte7).arg(m.byte6 >> 5).arg(brightnessStep * 4);
        break;
    case ClearAll:
        text = QStringLiteral("clear");
        break;
    case BarElement:
        text = QStringLiteral("bar element %1, mode %2, level %3")
                   .arg(m.byte6 & 15).arg(m.byte6 >> 4).arg(m.byte7);
        break;
    case HexValue:
        text = QStringLiteral("field %1 value %2%3, brightness %4 of 31")
                   .arg(m.byte6 >> 6).arg(hexDigit(m.byte7 >> 4)).arg(hexDigit(m.byte7))
                   .arg(m.byte6 & 63);
        break;
    case Character:
        text = QStringLiteral("position %1 character '%2', brightness %3 of 31")
                   .arg(m.byte6 >> 5).arg(shownCharacter(m.byte7)).arg(brightnessStep);
        break;
    default:
        // Returns at once because this text already names the parameter, which would otherwise be
        // added again below.
        return QStringLiteral("unknown type %1 (parameter %2, bytes %3 %4)")
            .arg(m.type).arg(m.parameter).arg(m.byte6).arg(m.byte7);
    }
    if (m.parameter != 0)
        text += QStringLiteral(" (parameter %1)").arg(m.parameter);
    return text;
}

PanelState::PanelState()
{
    clear();
}

// Leaves the count of ignored messages alone, so a ClearAll inside a recording does not lose it.
// LEDs are forgotten altogether instead of being set dark.
void PanelState::clear()
{
    for (QChar &c : m_digit)
        c = QLatin1Char(' ');
    for (BarElementState &element : m_bar)
        element = BarElementState();
    m_leds.clear();
}

// Returns true when the message was taken. An unknown type or an index past the display breaks out
// of the switch, leaves the picture as it was and is counted in m_ignored.
bool PanelState::apply(const Message &m)
{
    switch (m.type) {
    case ClearAll:
        clear();
        return true;
    case LedOff:
        // The first value is the mode that litLeds and blinkingLeds look for: 0 dark, 1 lit, 2
        // blinking. A dark LED keeps its entry and level.
        m_leds[m.byte7] = LedState{0, m.byte6, 0};
        return true;
    case LedOn:
        m_leds[m.byte7] = LedState{1, m.byte6, 0};
        return true;
    case LedBlink:
        m_leds[m.byte7] = LedState{2, (m.byte6 & 31) * 4, m.byte6 >> 5};
        return true;
    case BarElement: {
        const int index = m.byte6 & 15;
        if (index >= barElementCount)
            break;
        m_bar[index] = BarElementState{m.byte6 >> 4, m.byte7};
        return true;
    }
    case HexValue: {
        // Two bits remain after the shift, so the field is 0 to 3 and the list is never empty. A
        // byte of 0x3A writes '3' and 'A' to a two-digit field, but just 'A' to a single one.
        const QList<int> positions = fieldPositions(m.byte6 >> 6);
        if (positions.size() == 2) {
            m_digit[positions[0]] = hexDigit(m.byte7 >> 4);
            m_digit[positions[1]] = hexDigit(m.byte7);
        } else {
            m_digit[positions[0]] = hexDigit(m.byte7);
        }
        return true;
    }
    case Character: {
        const int position = m.byte6 >> 5;
        // Three bits can hold up to 7, so positions beyond the display must be refused before the
        // array is written.
        if (position >= digitCount)
            break;
        m_digit[position] = shownCharacter(m.byte7);
        return true;
    }
    default:
        break;
    }
    ++m_ignored;
    return false;
}

// Builds on the current state without clearing it, so a recording can be applied in portions. An
// ignored message does not stop the rest.
void PanelState::applyAll(const QList<Message> &messages)
{
    for (const Message &m : messages)
        apply(m);
}

QString PanelState::digits() const
{
    return QString(m_digit, digitCount);
}

QList<int> PanelState::litLeds() const
{
    QList<int> ids;
    for (auto it = m_leds.cbegin(); it != m_leds.cend(); ++it) {
        if (it.value().mode == 1)
            ids << it.key();
    }
    return ids;
}

QList<int> PanelState::blinkingLeds() const
{
    QList<int> ids;
    for (auto it = m_leds.cbegin(); it != m_leds.cend(); ++it) {
        if (it.value().mode == 2)
            ids << it.key();
    }
    return ids;
}

BarElementState PanelState::barElement(int index) const
{
    return (index >= 0 && index < barElementCount) ? m_bar[index] : BarElementState();
}

// An element counts as shown only when its mode and its level are both non-zero; level 90 in mode
// 0 is still a dot.
QString PanelState::barGauge() const
{
    QString gauge;
    for (const BarElementState &element : m_bar)
        gauge += (element.mode != 0 && element.level > 0) ? QLatin1Char('#') : QLatin1Char('.');
    return gauge;
}

// Elements that all match the first are put in one phrase: level 80 in mode 1 reads "level 80", in
// mode 3 "level 80, mode 3". If they differ, the levels are listed and the modes left out.
QString PanelState::barText() const
{
    bool uniform = true;
    for (const BarElementState &element : m_bar)
        uniform = uniform && element.mode == m_bar[0].mode && element.level == m_bar[0].level;
    if (uniform && m_bar[0].mode == 0 && m_bar[0].level == 0)
        return QStringLiteral("off");
    if (uniform) {
        QString text = QStringLiteral("level %1").arg(m_bar[0].level);
        if (m_bar[0].mode != 1)
            text += QStringLiteral(", mode %1").arg(m_bar[0].mode);
        return text;
    }
    QStringList levels;
    for (const BarElementState &element : m_bar)
        levels << QString::number(element.level);
    return QStringLiteral("levels ") + levels.join(QLatin1Char(' '));
}

QString PanelState::ledText() const
{
    const QList<int> lit = litLeds();
    const QList<int> blinking = blinkingLeds();
    if (lit.isEmpty() && blinking.isEmpty())
        return QStringLiteral("none lit");
    QStringList parts;
    if (!lit.isEmpty())
        parts << QStringLiteral("lit ") + joinNumbers(lit);
    if (!blinking.isEmpty())
        parts << QStringLiteral("blinking ") + joinNumbers(blinking);
    return parts.join(QStringLiteral("; "));
}

QStringList PanelState::picture() const
{
    // Drawn for six cells: each digit adds four characters to the row, 1 + 6 * 4 = 25, the length
    // of this rule. Another digitCount needs another rule.
    const QString rule = QStringLiteral("+---+---+---+---+---+---+");
    QString row = QStringLiteral("|");
    for (const QChar c : m_digit)
        row += QLatin1Char(' ') + c + QStringLiteral(" |");
    return {rule, row, rule,
            QStringLiteral("bar   ") + barGauge() + QStringLiteral("  ") + barText(),
            QStringLiteral("leds  ") + ledText()};
}

QString PanelState::summary() const
{
    return QStringLiteral("[") + digits() + QStringLiteral("]  bar ") + barGauge()
        + QStringLiteral("  leds ") + ledText();
}

} // namespace PanelView
