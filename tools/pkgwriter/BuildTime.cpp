#include "tools/pkgwriter/BuildTime.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>

namespace {

struct Epoch
{
    bool fixed = false;
    qint64 seconds = 0;
    QString problem;
};

Epoch readEpoch()
{
    Epoch epoch;
    const QByteArray value = qgetenv("SOURCE_DATE_EPOCH");
    if (value.isEmpty())
        return epoch;
    bool ok = false;
    const qint64 seconds = value.toLongLong(&ok, 10);
    // Digits only: a sign, blanks or a fraction are someone's mistake, not
    // a time to build with. The header stores a four-digit year.
    const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok || !digits || seconds > 253402300799LL) {
        epoch.problem = QStringLiteral("SOURCE_DATE_EPOCH \"%1\" is not a number of seconds since 1970 "
                                       "(up to the year 9999)")
                            .arg(QString::fromLatin1(value));
        return epoch;
    }
    epoch.fixed = true;
    epoch.seconds = seconds;
    return epoch;
}

// Read once: a build takes one view of its environment.
const Epoch &epoch()
{
    static const Epoch value = readEpoch();
    return value;
}

} // namespace

namespace BuildTime {

bool isFixed()
{
    return epoch().fixed;
}

QString environmentProblem()
{
    return epoch().problem;
}

QDateTime now()
{
    if (epoch().fixed)
        return QDateTime::fromSecsSinceEpoch(epoch().seconds, Qt::UTC);
    return QDateTime::currentDateTime();
}

QDateTime sourceTime(qint64 secondsSinceEpoch)
{
    if (epoch().fixed)
        return QDateTime::fromSecsSinceEpoch(qMin(secondsSinceEpoch, epoch().seconds), Qt::UTC);
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch);
}

} // namespace BuildTime
