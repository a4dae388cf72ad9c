#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

// Builds a chunk payload in package byte order: little-endian integers (one
// big-endian form for the header's machine ids), NUL-terminated Latin-1
// strings, raw bytes, and the content of files, which is only read when the
// package is written so that large payloads never sit in memory.
//
//   ChunkPayload p;
//   p.u8(1).u16(2).u32(3).string("name").bytes(digest).file(path);
class ChunkPayload
{
public:
    ChunkPayload() = default;
    ChunkPayload(const QByteArray &bytes);
    ChunkPayload(const char *bytes);

    ChunkPayload &u8(quint8 value);
    ChunkPayload &u16(quint16 value);
    ChunkPayload &u32(quint32 value);
    ChunkPayload &u64(quint64 value);
    ChunkPayload &u32be(quint32 value);
    ChunkPayload &bytes(const QByteArray &data);
    ChunkPayload &zeros(qint64 count);
    // Each character below 256 as that byte, any other as 0, then a 0 byte.
    ChunkPayload &string(const QString &text);
    // The string's bytes without the terminator.
    ChunkPayload &chars(const QString &text);
    // The file's content as it is when the package is written. With
    // `digest` (the MD5 a field before took of the file), writing fails
    // unless the bytes written have that digest: a file changed in between
    // must not go out under a digest it no longer has.
    ChunkPayload &file(const QString &path, const QByteArray &digest = QByteArray());
    ChunkPayload &append(const ChunkPayload &other);

    qint64 size() const;
    // The whole payload in memory, files included (for small payloads).
    QByteArray toByteArray() const;

    // Hands the payload to `sink` piece by piece, files in blocks of at most
    // 1 MiB. False (with `error` set) when a file cannot be read or has
    // changed (size, or digest where one was given), or when the sink fails.
    bool stream(const std::function<bool(const char *, qint64)> &sink, QString *error) const;

    static QByteArray latin1(const QString &text);

private:
    struct Piece
    {
        QByteArray bytes;
        QString filePath; // non-empty: the piece is this file
        qint64 fileSize = 0;
        QByteArray fileDigest; // non-empty: what the written bytes must hash to
    };
    QByteArray &tail();

    std::vector<Piece> pieces;
};
