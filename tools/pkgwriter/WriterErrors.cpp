/*
 * Shared error handling for the package writer's steps: passing a reason to a caller that may have
 * given no string, and opening a pair of files.
 */
#include "tools/pkgwriter/WriterErrors.h"

#include <QFile>
#include <QString>

bool SetError(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

bool OpenSourceAndTarget(QFile &source, QFile &target, QString *error)
{
    // The source goes first, so that an unreadable source leaves an existing target untruncated.
    if (!source.open(QIODevice::ReadOnly))
        return SetError(error, QStringLiteral("cannot open %1: %2").arg(source.fileName(), source.errorString()));
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return SetError(error, QStringLiteral("cannot create %1: %2").arg(target.fileName(), target.errorString()));
    return true;
}
