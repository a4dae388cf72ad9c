#include "app/Panel.h"

#include "install/Paths.h"

// Placeholder until the panel messages are built: every command is dropped,
// as on an instrument without a panel device.
Panel::Panel()
    : lastValue(-1)
    , lastFraction(-1.0f)
    , device(Paths::get().panelDevice)
{
    Q_UNUSED(lastFraction);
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

void Panel::Send(quint32, quint8, quint8) {}
void Panel::Clear() {}
void Panel::SetValue(qint64 value)
{
    if (value == lastValue)
        return;
    lastValue = value;
    ShowValue(value);
}
void Panel::ShowText(int, const char *, int) {}
void Panel::SetLed(int, int, int, int) {}
void Panel::SetBar(int, int, int) {}

void M418RPanel::ShowValue(qint64) {}
void M418RPanel::ShowFraction(float) {}
void M418RPanel::ShowDone() {}
void M418RPanel::ShowError(int) {}
