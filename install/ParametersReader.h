#pragma once

#include <QString>

// Source of the run's parameters when no package was named on the command
// line: the hand-over record that the update launcher left in on-chip RAM.
class ParametersReader
{
public:
    virtual bool read(QString &pkgFileName, QString &logName, int &installFlags) = 0;

    static ParametersReader &instance();

protected:
    ~ParametersReader() = default;
};

class ParametersReaderDefault : public ParametersReader
{
public:
    bool read(QString &pkgFileName, QString &logName, int &installFlags) override;
};

bool ReadInstallParameters(QString &pkgFileName, QString &logName, int &installFlags);
bool WriteUpdateSuccess();
