// The package object's script operations: extracting the package's scripts,
// running them by name and running the condition scripts.
#include "pkg/Pkg.h"

#include "app/Log.h"
#include "steps/ChunkKinds.h"
#include "steps/ScriptChunk.h"

namespace {

const QString noScriptsLine = QStringLiteral("   no chunk scripts found.");

} // namespace

bool Pkg::extractScripts(const QString &dir)
{
    static const std::vector<KindPass> passes = {
        {Chunk::SCRIPT, Chunk::SCRIPT, &Chunk::extract, nullptr, "error occured extracting script chunks."},
    };
    LogLine(QStringLiteral("Extracting script's chunks..."));
    if (!directoryUsable(dir, FailureLines::Failed) || !packageReadable(FailureLines::Failed))
        return false;
    m_extractContext.destination = dir;
    if (!runPasses(passes, RecordCode::ChunkFailed))
        return false;
    LogLine(QStringLiteral("   script chunks extracted."));
    LogLine(QStringLiteral("OK."));
    return true;
}

bool Pkg::hasScript(const QString &fileName)
{
    const ScriptChunk *scripts = scriptChunk();
    return scripts && scripts->hasScript(fileName);
}

bool Pkg::runScript(const QString &dir, const QString &name, const QStringList &args)
{
    ScriptChunk *scripts = scriptChunk();
    if (!scripts) {
        LogLine(noScriptsLine);
        return false;
    }
    // The caller decides what a failed script means: no error is recorded.
    const bool ok = scripts->execute(dir, name, args);
    LogLine(ok ? QStringLiteral("OK.") : QStringLiteral("FAILED."));
    return ok;
}

bool Pkg::runScriptCapturing(const QString &dir, const QString &name, const QStringList &args,
                             QString &stdOut, QString &stdErr)
{
    ScriptChunk *scripts = scriptChunk();
    return scripts && scripts->executeCapturing(dir, name, args, stdOut, stdErr);
}

bool Pkg::executeConditionScripts()
{
    LogLine(QStringLiteral("Executing condition scripts..."));
    ScriptChunk *scripts = scriptChunk();
    if (!scripts) {
        LogLine(noScriptsLine);
        return false;
    }
    for (const ScriptEntry &entry : scripts->entries()) {
        if (!entry.isConditionScript())
            continue;
        // One empty argument: the command line is the path and one blank.
        const bool result = scripts->execute(QString(), entry.scriptPath, QStringList{QString()});
        // A later script with the same id overrides an earlier one.
        Chunk::setConditionResult(entry.condition, result);
        LogLine(result ? QStringLiteral("    exit: true.") : QStringLiteral("    exit: false."));
    }
    // A condition that failed is not a failure of the step: its entries are
    // simply not installed.
    return true;
}
