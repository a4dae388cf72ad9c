#pragma once

#include "tools/pkgwriter/ChunkPayload.h"

#include <QByteArray>
#include <QString>

// The fields of a script chunk (code 15): the MD5 digest of the script bytes,
// the u16 condition word, the NUL-terminated file name and the script bytes,
// stored plain.
struct ScriptPayloadFields
{
    static constexpr quint32 chunkType = 15;
    // The condition word of a script that decides no condition.
    static constexpr quint16 ordinaryScript = 0xFFFF;

    // A bare file name such as "pre.sh".
    QString name = QStringLiteral("pre.sh");
    // ordinaryScript, or the id (0 to 32767) of the condition it decides.
    quint16 condition = ordinaryScript;
    // The script bytes, unless sourceFile names a file that holds them.
    QByteArray script;
    QString sourceFile;
    // Empty: the MD5 of the script bytes; otherwise these 16 bytes as they
    // are (a package whose script does not match its digest).
    QByteArray digest;

    // False, with error set, when the source file cannot be read or a given
    // digest is not 16 bytes long.
    bool payload(ChunkPayload &out, QString *error = nullptr) const;
};
