#include "install/FileDateTime.h"

#include "app/Log.h"
#include "install/FileNames.h"

#include <QCoreApplication>
#include <QDateTime>

#include <ctime>
#include <utime.h>

bool SetFileDateTime(const QString &path, const QString &date, const QString &time)
{
    const QDateTime when = QDateTime::fromString(date + time, QStringLiteral("MM/dd/yyyyhh:mm"));

    LogLine(QString(12, QLatin1Char(' '))
            + QCoreApplication::translate("FileDateTime", "setting date time: ") + date
            + QStringLiteral(" - ") + time + QCoreApplication::translate("FileDateTime", " to: '")
            + path + QStringLiteral("'."));

    // An unparsable date would turn into an arbitrary instant; the entry
    // keeps the time it has instead. A wall-clock time that the change to
    // summer time skips still has its date and time: mktime places it.
    if (!when.date().isValid() || !when.time().isValid())
        return false;

    std::tm broken = {};
    broken.tm_sec = 0;
    broken.tm_min = when.time().minute();
    broken.tm_hour = when.time().hour();
    broken.tm_mday = when.date().day();
    broken.tm_mon = when.date().month() - 1;
    broken.tm_year = when.date().year() - 1900;
    broken.tm_isdst = -1; // the C library knows whether that day has summer time
    const std::time_t instant = std::mktime(&broken);

    struct utimbuf times;
    times.actime = instant;
    times.modtime = instant;
    return utime(nativeName(path).constData(), &times) == 0;
}
