#include "install/FileDateTime.h"

#include "app/Log.h"
#include "install/FileNames.h"

#include <QCoreApplication>
#include <QDateTime>

#include <ctime>
#include <utime.h>

namespace {

// A tar's entries all get the same date and time, one call each: the text
// is parsed once, not once per entry (mktime still runs per call, as the
// time zone may change). Only the install thread sets time stamps.
struct Stamp
{
    QString date;
    QString time;
    bool valid = false;
    std::tm broken = {};
};

Stamp parseStamp(const QString &date, const QString &time)
{
    Stamp stamp;
    stamp.date = date;
    stamp.time = time;
    const QDateTime when = QDateTime::fromString(date + time, QStringLiteral("MM/dd/yyyyhh:mm"));
    stamp.valid = when.date().isValid() && when.time().isValid();
    if (!stamp.valid)
        return stamp;
    stamp.broken.tm_sec = 0;
    stamp.broken.tm_min = when.time().minute();
    stamp.broken.tm_hour = when.time().hour();
    stamp.broken.tm_mday = when.date().day();
    stamp.broken.tm_mon = when.date().month() - 1;
    stamp.broken.tm_year = when.date().year() - 1900;
    return stamp;
}

} // namespace

bool SetFileDateTime(const QString &path, const QString &date, const QString &time)
{
    static Stamp last;
    // The first call compares with empty texts, which parse as invalid too.
    if (last.date != date || last.time != time)
        last = parseStamp(date, time);

    LogLine(QString(12, QLatin1Char(' '))
            + QCoreApplication::translate("FileDateTime", "setting date time: ") + date
            + QStringLiteral(" - ") + time + QCoreApplication::translate("FileDateTime", " to: '")
            + path + QStringLiteral("'."));

    // An unparsable date would turn into an arbitrary instant; the entry
    // keeps the time it has instead.
    if (!last.valid)
        return false;

    // A wall-clock time that the change to summer time skips still has its
    // date and time: mktime places it.
    std::tm broken = last.broken;
    broken.tm_isdst = -1; // the C library knows whether that day has summer time
    const std::time_t instant = std::mktime(&broken);
    struct utimbuf times;
    times.actime = instant;
    times.modtime = instant;
    return utime(nativeName(path).constData(), &times) == 0;
}
