#include "install/ParametersReader.h"

ParametersReader &ParametersReader::instance()
{
    static ParametersReaderDefault reader;
    return reader;
}

bool ParametersReaderDefault::read(QString &pkgFileName, QString &logName, int &installFlags)
{
    return ReadInstallParameters(pkgFileName, logName, installFlags);
}

// Placeholder until on-chip RAM access is built: the record cannot be reached.
bool ReadInstallParameters(QString &, QString &, int &)
{
    return false;
}

bool WriteUpdateSuccess()
{
    return false;
}
