#include "steps/ScriptChunk.h"

#include "app/Log.h"
#include "chunks/EntryAttributes.h"
#include "install/ProcessRunner.h"
#include "pkg/CompositeFile.h"
#include "pkg/ExtractContext.h"
#include "pkg/PayloadReader.h"
#include "pkg/ReadBack.h"

namespace {

using ScriptHeader = ScriptChunk::Head;

// The longest file name the system can create, and its terminator.
constexpr qint64 maxNameBytes = 255 + 1;

void logShortPayload()
{
    LogLine(QStringLiteral("        script chunk too short for its fields."));
}

// Reads the condition word and the name that follow the digest, and says
// why when it cannot.
bool readConditionAndName(PayloadReader &reader, ScriptHeader &header)
{
    if (!reader.readU16(header.condition)) {
        logShortPayload();
        return false;
    }
    // Read through a window no longer than a file name, so that a chunk of
    // anything but a name cannot fill memory.
    const qint64 window = qMin(reader.remaining(), maxNameBytes);
    PayloadReader nameReader(reader.package(), window);
    if (nameReader.readString(header.name))
        return true;
    if (window == maxNameBytes)
        LogLine(QStringLiteral("   invalid script name: longer than 255 bytes."));
    else
        logShortPayload();
    return false;
}

// The script name followed, for each argument, by one blank and the argument.
QString argumentText(const QString &name, const QStringList &args)
{
    QString text = name;
    for (const QString &arg : args)
        text += QLatin1Char(' ') + arg;
    return text;
}

} // namespace

// A script name must be a bare file name: anything that could reach out of
// the script directory is refused.
bool ScriptChunk::isBareFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/'));
}

bool ScriptChunk::readHead(PayloadReader &reader, Head &head)
{
    if (!reader.readDigest(head.digest)) {
        logShortPayload();
        return false;
    }
    return readConditionAndName(reader, head);
}

ScriptChunk::ScriptChunk(InstallProgressNotifier *notifier)
    : Chunk(SCRIPT, notifier)
    , extraction(notifier)
{
}

// Leaves the package at the start of the payload.
bool ScriptChunk::countBytes(CompositeFile &pkg, ExtractContext &ctx)
{
    PayloadReader reader(pkg, ctx.size);
    ScriptHeader header;
    bool read = reader.skip(digestSize);
    if (read)
        read = readConditionAndName(reader, header);
    else
        logShortPayload();
    const qint64 headerLength = reader.consumed();
    if (!reader.rewind())
        return false;
    // A script whose fields cannot be read cannot be counted either; its
    // extraction would refuse it anyway.
    if (!read)
        return false;
    addBytesToProcess(2 * (ctx.size - headerLength));
    return true;
}

// On true the package stands at the next chunk header; on false somewhere
// inside the payload.
bool ScriptChunk::extract(CompositeFile &pkg, ExtractContext &ctx)
{
    const quint32 size = quint32(ctx.size);
    PayloadReader reader(pkg, ctx.size);
    ScriptHeader header;
    if (!reader.fits(digestSize))
        return false;
    if (!readHead(reader, header))
        return false;
    if (!isBareFileName(header.name)) {
        LogLine(QStringLiteral("   invalid script name: '") + header.name + QStringLiteral("'."));
        return false;
    }

    const QString path = ctx.destination + QLatin1Char('/') + header.name;
    LogLine(QStringLiteral("   extracting script ") + header.name);

    // What follows the name up to the end of the payload is the script.
    const qint64 dataLength = reader.remaining();
    ReadBack readBack(path);
    if (!reader.claim(dataLength)
        || !extraction.extractData(pkg, quint32(dataLength), path, 0, 0, ExtractionServices::unbounded, &readBack)) {
        LogLine(QStringLiteral("   error occurred extracting script."));
        return false;
    }
    if (!readBack.matches(header.digest)) {
        LogLine(QStringLiteral("   error occurred verifying script integrity."));
        return false;
    }

    // The path goes to chmod as one argument, whatever characters it holds.
    QString out;
    QString err;
    if (RunCommand(QStringLiteral("chmod"), {QStringLiteral("744"), path}, QString(), out, err) != 0) {
        LogLine(QStringLiteral("   error occurred changing script permissions."));
        Error(412, QString());
        LogProcessOutput(err, true);
        return false;
    }

    skipPadding(pkg, size);
    m_entries.append(ScriptEntry{path, header.condition, dataLength});
    LogLine(QStringLiteral("        extracted."));
    return true;
}

bool ScriptChunk::hasScript(const QString &fileName) const
{
    for (const ScriptEntry &entry : m_entries) {
        const QString lastComponent = entry.scriptPath.mid(entry.scriptPath.lastIndexOf(QLatin1Char('/')) + 1);
        if (lastComponent == fileName)
            return true;
    }
    return false;
}

bool ScriptChunk::execute(const QString &dir, const QString &name, const QStringList &args)
{
    const QString text = argumentText(name, args);
    LogLine(QStringLiteral("Executing script '") + text + QStringLiteral("'..."));
    QString out;
    QString err;
    const int exitCode = RunCommand(dir + text, QString(), out, err);
    // The script's standard error is not logged.
    LogProcessOutput(out, false);
    return finishRun(dir + name, exitCode);
}

bool ScriptChunk::executeCapturing(const QString &dir, const QString &name, const QStringList &args,
                                   QString &stdOut, QString &stdErr)
{
    const int exitCode = RunCommand(dir + argumentText(name, args), QString(), stdOut, stdErr);
    return finishRun(dir + name, exitCode);
}

bool ScriptChunk::finishRun(const QString &path, int exitCode)
{
    // A script may have changed anything in the tree.
    forgetCheckedDirectories();
    // The command has run whether or not it was one of the extracted
    // scripts; only an extracted one counts as run.
    for (const ScriptEntry &entry : m_entries) {
        if (entry.scriptPath != path)
            continue;
        notifyProgress(entry.dataLength);
        return exitCode == 0;
    }
    return false;
}
