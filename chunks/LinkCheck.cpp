#include "chunks/LinkCheck.h"

#include "app/Log.h"
#include "install/FileNames.h"
#include "install/ProcessRunner.h"

#include <QStringList>

namespace {

void logMissingLink(const QString &linkPath)
{
    LogLine(QStringLiteral("            ERROR: link '") + linkPath + QStringLiteral("' doesn't exist."));
}

// Whether the directory listing of the link's directory names the link: a
// link whose target is missing does not exist to a look that follows it.
bool listedInItsDirectory(const QString &linkPath)
{
    QString out;
    QString err;
    const int slash = linkPath.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash > 0 ? linkPath.left(slash) : QStringLiteral("/");
    if (RunCommand(QStringLiteral("ls"), {QStringLiteral("-1")}, dir, out, err) != 0) {
        LogProcessOutput(err, true);
        return false;
    }
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).contains(linkPath.mid(slash + 1));
}

} // namespace

bool verifyLink(const QString &linkPath, const QString &expectedTarget, bool targetMustExist)
{
    if (!pathExists(linkPath) && !listedInItsDirectory(linkPath)) {
        logMissingLink(linkPath);
        return false;
    }
    if (!isSymLink(linkPath)) {
        LogLine(QStringLiteral("            ERROR: link '") + linkPath + QStringLiteral("' isn't a valid link file."));
        return false;
    }
    if (expectedTarget.isEmpty())
        return true;
    const QString target = symLinkTargetOf(linkPath);
    if (target != expectedTarget) {
        LogLine(QStringLiteral("            ERROR: link '") + linkPath + QStringLiteral("': target file '") + target
                + QStringLiteral("' differs from required '") + expectedTarget + QStringLiteral("'."));
        return false;
    }
    if (!targetMustExist)
        return true;
    if (pathExists(expectedTarget))
        return true;
    LogLine(QStringLiteral("            ERROR: link '") + linkPath + QStringLiteral("'  target file doesn't exist."));
    return false;
}
