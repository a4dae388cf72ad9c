#include "app/Panel.h"

#include "install/Paths.h"
#include "pkg/FdWriting.h"

#include <QByteArray>
#include <QtEndian>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Message types understood by the panel driver.
enum MessageType : quint32 {
    LedOff = 1,
    LedOn = 2,
    LedBlink = 3,
    ClearAll = 8,
    BarElement = 15,
    HexValue = 17,
    Character = 21,
};

// One command message: the type as a big-endian 32-bit word, a 16-bit
// parameter (always 0 for the commands used here) and two parameter bytes.
QByteArray encodeMessage(quint32 type, quint8 byte6, quint8 byte7)
{
    QByteArray message(8, '\0');
    qToBigEndian<quint32>(type, message.data());
    qToBigEndian<quint16>(0, message.data() + 4);
    message[6] = char(byte6);
    message[7] = char(byte7);
    return message;
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isHexText(const char *text)
{
    for (const char *c = text; *c; ++c) {
        if (hexDigitValue(*c) < 0)
            return false;
    }
    return true;
}

char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// The bar shows the same level on all nine elements; sending it again when
// it has not changed would only cost nine messages per progress report.
// One bar, one level: shared by every panel object for the life of the
// process.
int lastBarLevel = 0;

} // namespace

Panel::Panel()
    : m_lastValue(-1)
    , m_lastFraction(-1.0f)
    , m_device(Paths::get().panelDevice)
{
    Q_UNUSED(m_lastFraction);
}

int Panel::FieldFirstDigit(int field)
{
    switch (field) {
    case 0: return 0;
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    default: return 255;
    }
}

void Panel::Send(quint32 type, quint8 byte6, quint8 byte7)
{
    // Never create the device: an instrument without a panel driver (or a
    // simulated one without the file) simply shows nothing. Append keeps the
    // message stream of a simulated panel readable afterwards. An open, one
    // write and a close of the descriptor alone: the file object's open adds
    // two stats and a seek to every message, and a large install sends
    // about a thousand of them (every percent, every bar level nine times).
    const QByteArray name = QFile::encodeName(m_device.fileName());
    int fd;
    do {
        fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    const QByteArray message = encodeMessage(type, byte6, byte7);
    writeFully(fd, message.constData(), message.size());
    ::close(fd);
}

void Panel::Clear()
{
    Send(ClearAll, 0, 0);
}

void Panel::SetValue(qint64 value)
{
    if (value == m_lastValue)
        return;
    m_lastValue = value;
    ShowValue(value);
}

void Panel::ShowText(int field, const char *text, int brightness)
{
    if (!text)
        text = "";
    if (*text && !isHexText(text)) {
        const int first = FieldFirstDigit(field);
        for (int i = 0; text[i]; ++i) {
            Send(Character, quint8((first + i) * 32 + brightness / 4),
                 quint8(upperAscii(text[i])));
        }
        return;
    }
    int value = 0;
    for (int i = 0; i < 2 && text[i]; ++i)
        value = value * 16 + hexDigitValue(text[i]);
    Send(HexValue, quint8(field * 64 + brightness / 4), quint8(value));
}

void Panel::SetLed(int id, int mode, int level, int rate)
{
    if (level > 127)
        level = 127;
    else if (level < 0)
        level = 255;
    switch (mode) {
    case 0:
        Send(LedOff, quint8(level), quint8(id));
        break;
    case 1:
        Send(LedOn, quint8(level), quint8(id));
        break;
    case 2:
        Send(LedBlink, quint8(rate * 32 + level / 4), quint8(id));
        break;
    default:
        break;
    }
}

void Panel::SetBar(int index, int mode, int level)
{
    Send(BarElement, quint8((index & 15) + mode * 16), quint8(level));
}

void M418RPanel::ShowValue(qint64 percent)
{
    ShowFraction(float(double(percent) / 100.0));
}

void M418RPanel::ShowFraction(float fraction)
{
    // Float arithmetic on purpose: 0.42f * 100 must give 42, which the
    // double product of the float (41.99999...) would not. Even in float a
    // few percentages come out just short (53 % as 52.999996); a shortfall
    // that small is rounding noise, not a lower percentage.
    const float percent = fraction * 100.0f;
    char text[16];
    std::snprintf(text, sizeof text, "%02d", int(percent + 1e-4f));
    ShowText(3, text, 127);

    const float scaled = fraction * 127.0f;
    const int level = int(scaled);
    if (level != lastBarLevel) {
        for (int i = 0; i <= 8; ++i)
            SetBar(i, 1, level);
        lastBarLevel = level;
    }
}

void M418RPanel::ShowDone() {}

void M418RPanel::ShowError(int) {}
