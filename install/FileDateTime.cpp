#include "install/FileDateTime.h"

#include "app/Log.h"
#include "install/FileNames.h"
#include "install/StampsBehind.h"

#include <QCoreApplication>
#include <QDateTime>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utime.h>

namespace {

// A tar's entries all get the same date and time, one call each: the text
// is parsed once, not once per entry. mktime reads the time zone again on
// every call (it may change), which costs more than setting the time: its
// instant serves the calls of the next second under the same TZ variable;
// a changed zone file is seen after that second. Only the install thread
// sets time stamps.
struct Stamp
{
    QString date;
    QString time;
    bool valid = false;
    std::tm broken = {};
    std::time_t instant = 0;
    std::chrono::steady_clock::time_point placed; // when mktime gave the instant
    bool placedOnce = false;
    bool zoneSet = false; // the TZ variable then
    std::string zone;
};

bool sameZoneVariable(const Stamp &stamp, const char *zone)
{
    return zone ? stamp.zoneSet && stamp.zone == zone : !stamp.zoneSet;
}

constexpr std::chrono::seconds zoneRecheck{1};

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

bool SetFileDateTime(const NativePath &path, const QString &date, const QString &time, StampsBehind *behind)
{
    static Stamp last;
    // The first call compares with empty texts, which parse as invalid too.
    if (last.date != date || last.time != time)
        last = parseStamp(date, time);

    LogLine(QString(12, QLatin1Char(' '))
            + QCoreApplication::translate("FileDateTime", "setting date time: ") + date
            + QStringLiteral(" - ") + time + QCoreApplication::translate("FileDateTime", " to: '")
            + path.text() + QStringLiteral("'."));

    // An unparsable date would turn into an arbitrary instant; the entry
    // keeps the time it has instead.
    if (!last.valid)
        return false;

    // A wall-clock time that the change to summer time skips still has its
    // date and time: mktime places it.
    const auto now = std::chrono::steady_clock::now();
    const char *zone = std::getenv("TZ");
    if (!last.placedOnce || now - last.placed >= zoneRecheck || !sameZoneVariable(last, zone)) {
        std::tm broken = last.broken;
        broken.tm_isdst = -1; // the C library knows whether that day has summer time
        last.instant = std::mktime(&broken);
        last.placed = now;
        last.placedOnce = true;
        last.zoneSet = zone != nullptr;
        last.zone = zone ? zone : "";
    }
    if (behind) {
        behind->add(path.bytes(), last.instant);
        return true;
    }
    struct utimbuf times;
    times.actime = last.instant;
    times.modtime = last.instant;
    return utime(path.data(), &times) == 0;
}
