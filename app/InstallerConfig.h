#pragma once

#include <QCoreApplication>
#include <QString>

// The installer configuration file given with -x: an XML document with the
// root element CONFIG. Its one setting, the first DATE_TIME element, chooses
// which time stamps installed entries get.
class InstallerConfig
{
    // The texts belong to the application object's output.
    Q_DECLARE_TR_FUNCTIONS(M418RInstallApp)

public:
    // Reads fileName. "current", "pkg_creation" and "original" set
    // dateTimeMode to 0, 1 and 2; any other text, or no DATE_TIME element,
    // leaves it. Returns the line to print when the file is refused or
    // cannot be read (dateTimeMode is then left as it was), else an empty
    // string.
    static QString readDateTimeMode(const QString &fileName, int &dateTimeMode);
};
