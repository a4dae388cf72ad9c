#pragma once

#include <QFile>
#include <QtGlobal>

// The front panel driver takes 8-byte command messages on its character
// device. Panel builds those messages; a concrete panel decides how progress,
// done and error look.
//
// Display fields used by ShowText: field 0 covers digit positions 0 and 1,
// field 1 position 2, field 2 position 3, field 3 positions 4 and 5.
class Panel
{
public:
    Panel();

    virtual void ShowValue(qint64 value) = 0;
    virtual void ShowFraction(float fraction) = 0;
    virtual void ShowDone() = 0;
    virtual void ShowError(int code) = 0;
    // First digit position of a display field; 255 for a field that does
    // not exist.
    virtual int FieldFirstDigit(int field);

    void Clear();
    // Passes a value on to ShowValue only when it differs from the last one.
    void SetValue(qint64 value);
    // Text of hexadecimal digits only (or none) goes out as one value for the
    // field; any other text character by character from the field's first
    // digit position.
    void ShowText(int field, const char *text, int brightness);
    // Mode 0 darkens the LED, mode 1 lights it, mode 2 makes it blink.
    void SetLed(int id, int mode, int level, int rate);
    void SetBar(int index, int mode, int level);

protected:
    // Opens the device for this one message and closes it again; a device
    // that cannot be opened drops the message.
    void Send(quint32 type, quint8 byte6, quint8 byte7);

private:
    qint64 m_lastValue;
    float m_lastFraction; // reserved for a fraction setter; unused
    QFile m_device;
};

// The panel of this instrument: the percentage in field 3 and on the bar.
class M418RPanel : public Panel
{
public:
    void ShowValue(qint64 percent) override;
    void ShowFraction(float fraction) override;
    // The application object shows DONE and errors; the panel alone does not.
    void ShowDone() override;
    void ShowError(int code) override;
};
