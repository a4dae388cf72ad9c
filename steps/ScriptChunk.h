#pragma once

#include "pkg/Chunk.h"
#include "pkg/ExtractionServices.h"

#include <QList>
#include <QString>
#include <QStringList>

class PayloadReader;

// One script the chunk has extracted.
struct ScriptEntry
{
    // The extraction directory, "/" and the script's file name.
    QString scriptPath;
    // The condition word as read: bit 15 set for an ordinary script,
    // otherwise the id of the condition the script decides.
    int condition = 0;
    qint64 dataLength = 0;

    bool isConditionScript() const { return (condition & ordinaryBit) == 0; }

    static constexpr int ordinaryBit = 0x8000;
};

// A script chunk (code 15): one of the package's shell scripts. The one
// object of the kind extracts every script of the package into one
// directory, keeps the list of what it extracted and runs them on request.
//
// Payload: the 16-byte MD5 digest of the script bytes, the u16 condition
// word, the NUL-terminated file name, then the script bytes, stored plain.
class ScriptChunk : public Chunk
{
public:
    explicit ScriptChunk(InstallProgressNotifier *notifier);

    // Adds twice the script's length to the bytes to process (it is
    // reported once when extracted and once when it has run).
    bool countBytes(CompositeFile &pkg, ExtractContext &ctx) override;
    // Extracts the script into ctx.destination with mode 744, checks its
    // digest and appends its entry.
    bool extract(CompositeFile &pkg, ExtractContext &ctx) override;

    int entryCount() const override { return m_entries.size(); }
    const QList<ScriptEntry> &entries() const { return m_entries; }

    // Whether an extracted script has this file name (case-sensitive).
    bool hasScript(const QString &fileName) const;
    // Runs dir + name with the arguments and logs the run and its output.
    // True when the script is one of the extracted ones and exits with 0.
    bool execute(const QString &dir, const QString &name, const QStringList &args);
    // As execute, without any log line: the output goes to the caller.
    bool executeCapturing(const QString &dir, const QString &name, const QStringList &args,
                          QString &stdOut, QString &stdErr);

    // The fields in front of the script bytes.
    struct Head
    {
        quint8 digest[digestSize] = {};
        quint16 condition = 0;
        QString name;
    };
    // Reads digest, condition word and name (logging why it cannot); the
    // script bytes are the rest of the payload.
    static bool readHead(PayloadReader &reader, Head &head);
    // A name the script can be extracted under: no directory, not . or ..
    static bool isBareFileName(const QString &name);

private:
    // Reports the run of the script at `path` once it has ended and decides
    // the result from its exit code.
    bool finishRun(const QString &path, int exitCode);

    // Where the payload's stored data become files.
    ExtractionServices extraction;
    QList<ScriptEntry> m_entries;
};
