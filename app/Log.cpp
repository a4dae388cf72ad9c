#include "app/Log.h"

#include <QDebug>

// Placeholder until the log files are built: opening fails, so no
// installation can run without a log.
bool OpenLog(const QString &)
{
    qDebug() << "log files not available in this build";
    return false;
}

bool ReopenLog()
{
    return OpenLog(QString());
}

void CloseLog(int)
{
}

void LogLine(const QString &)
{
}

static QString errorText;

void Error(int code, const QString &message)
{
    errorText += QStringLiteral("Error [%1]: %2\n").arg(code).arg(message);
}

void Warning(int code, const QString &message)
{
    errorText += QStringLiteral("Warning [%1]: %2\n").arg(code).arg(message);
}

QString TakeErrorText()
{
    QString text = errorText;
    errorText.clear();
    return text;
}
