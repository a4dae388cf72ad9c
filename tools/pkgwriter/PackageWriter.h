#pragma once

#include "tools/pkgwriter/ChunkPayload.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

// The fields of a header chunk, preset to what this package library writes;
// any of them can be changed, also to values the installer refuses.
struct HeaderFields
{
    struct Entry
    {
        quint32 machId = 0;
        // Three characters; "###" for every customization.
        QByteArray customization = "###";
    };

    HeaderFields(); // creation date and time: the build time (BuildTime::now())

    quint8 launcherMajor = 3;
    quint8 launcherMinor = 16;
    quint8 installerMajor = 7;
    quint8 installerMinor = 9;
    quint8 flags = 0;
    quint16 packageType = 2; // 1 service, 2 user, 3 maintenance, 255 unknown
    QList<Entry> entries;
    QString text1 = QStringLiteral("unknown");
    QString text2 = QStringLiteral("unknown");
    QString creationDate; // "MM/dd/yyyy"
    QString creationTime; // "hh:mm"
    QString description;
    QString packageName;

    // bit 0 FORMAT, bits 1 to 4 REVISION.
    static quint8 flagsFor(bool format, int revision);

    ChunkPayload payload() const;
};

// Writes packages: a 16-byte MD5 digest of everything after it, then the
// chunks in the order they were added (type code, payload size, payload,
// zero padding to a multiple of 4), optionally split into volumes.
//
//   PackageWriter w;
//   w.addHeader();
//   w.addXml("<OZM_PKG/>");
//   w.addChunk(17, ChunkPayload().u32(1).string("a"));
//   w.write("update.pkg");
class PackageWriter
{
public:
    static constexpr quint32 xmlType = 0;
    static constexpr quint32 headerType = 1;

    void addHeader(const HeaderFields &fields = HeaderFields());
    void addXml(const QByteArray &description);
    void addChunk(quint32 type, const ChunkPayload &payload);
    // Bytes put into the chunk sequence as they are: a cut chunk, a chunk
    // framed by hand, trailing garbage.
    void addRawBytes(const QByteArray &bytes);

    // Splits the package into volumes of this many bytes (the last one may be
    // smaller); 0 writes one file.
    void setVolumeSize(qint64 bytes) { m_volumeSize = bytes; }
    // Called during write() with the bytes written so far and the package
    // size, after each block.
    void setProgress(std::function<void(qint64 written, qint64 total)> progress) { this->m_progress = std::move(progress); }

    // Writes the package. The first volume is `path`; further volumes are
    // the base name (path without a trailing ".001") followed by ".002",
    // ".003", ...; stale volumes of an earlier write are removed.
    bool write(const QString &path, QString *error = nullptr) const;
    // The whole package in memory.
    QByteArray toByteArray(QString *error = nullptr) const;
    // Volume file names of the last successful write().
    QStringList writtenVolumes() const { return m_volumes; }

    qint64 packageSize() const;

    // Chunk header and zero padding around a payload.
    static QByteArray frameHeader(quint32 type, quint32 size);
    static QByteArray padding(qint64 size);
    static QString volumeName(const QString &path, int number);

private:
    struct Item
    {
        bool framed = true;
        quint32 type = 0;
        ChunkPayload payload;
    };
    bool stream(const std::function<bool(const char *, qint64)> &sink, QString *error) const;

    std::vector<Item> m_items;
    qint64 m_volumeSize = 0;
    std::function<void(qint64, qint64)> m_progress;
    mutable QStringList m_volumes;
};
