#pragma once

#include "tools/pkgwriter/ChunkPayload.h"

#include "chunks/EntryAttributes.h"

#include <QByteArray>
#include <QString>

// A file chunk's payload: the MD5 of the installed content, the attribute
// block, the installed size (u32), the processing byte (compression code in
// the low four bits, encryption code in the high four), destination, date
// "MM/dd/yyyy" and time "hh:mm" (zero-terminated), then the stored data.
struct FilePayloadFields
{
    QString destination = QStringLiteral("/rootfs/file");
    AttributeBlock attributes = defaultAttributes();
    quint8 compression = 0;
    quint8 encryption = 0;
    QString date = QStringLiteral("01/01/2020");
    QString time = QStringLiteral("12:00");
    // The file as it is to be installed (for FLAC: raw mono 16-bit samples).
    QString source;
    // Where the stored form of `source` is written when it is compressed or
    // encrypted (StoredData); the plain file is stored as it is.
    QString storedPath;
    // For packages that are wrong on purpose: stored data taken as they are
    // (a file), a digest other than the content's (16 bytes), a size other
    // than the content's.
    QString storedAsIs;
    QByteArray digest;
    qint64 size = -1;

    // False, with error set, when the source cannot be read or its stored
    // form cannot be made.
    bool payload(ChunkPayload &out, QString *error = nullptr) const;

    // Owner root, mode 0644, no condition.
    static AttributeBlock defaultAttributes();
};
