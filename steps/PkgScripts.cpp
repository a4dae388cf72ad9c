// The package object's script operations.
#include "pkg/Pkg.h"

#include <QDebug>

// Script installation comes with the script chunks; until then every
// operation fails, so no run goes on as if its scripts had run.
namespace {

bool scriptsUnsupported(const char *operation)
{
    qDebug("Pkg::%s: script chunks are not supported by this build", operation);
    return false;
}

} // namespace

bool Pkg::extractScripts(const QString &)
{
    return scriptsUnsupported("extractScripts");
}

bool Pkg::hasScript(const QString &)
{
    return false;
}

bool Pkg::runScript(const QString &, const QString &, const QStringList &)
{
    return scriptsUnsupported("runScript");
}

bool Pkg::runScriptCapturing(const QString &, const QString &, const QStringList &, QString &,
                             QString &)
{
    return scriptsUnsupported("runScriptCapturing");
}

bool Pkg::executeConditionScripts()
{
    return scriptsUnsupported("executeConditionScripts");
}
