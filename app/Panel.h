#pragma once

#include <QFile>
#include <QtGlobal>

// The front panel driver takes 8-byte command messages on its character
// device. Panel builds those messages; a concrete panel decides how progress,
// done and error look.
class Panel
{
public:
    Panel();

    virtual void ShowValue(qint64 value) = 0;
    virtual void ShowFraction(float fraction) = 0;
    virtual void ShowDone() = 0;
    virtual void ShowError(int code) = 0;
    virtual int FieldFirstDigit(int field);

    void Clear();
    void SetValue(qint64 value);
    void ShowText(int field, const char *text, int brightness);
    void SetLed(int id, int mode, int level, int rate);
    void SetBar(int index, int mode, int level);

protected:
    void Send(quint32 type, quint8 byte6, quint8 byte7);

private:
    qint64 lastValue;
    float lastFraction;
    QFile device;
};

class M418RPanel : public Panel
{
public:
    void ShowValue(qint64 percent) override;
    void ShowFraction(float fraction) override;
    void ShowDone() override;
    void ShowError(int code) override;
};
