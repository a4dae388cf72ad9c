#include "tools/pkgwriter/ChunkPayload.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

namespace {
constexpr qint64 fileBlockSize = 1024 * 1024;
}

ChunkPayload::ChunkPayload(const QByteArray &data)
{
    bytes(data);
}

// Takes the text up to its first zero byte; data with embedded zeros needs the QByteArray
// constructor.
ChunkPayload::ChunkPayload(const char *data)
{
    bytes(QByteArray(data));
}

// Returns the byte piece to append to. After a file piece a new one is opened, so bytes added
// later stay behind the file's content.
QByteArray &ChunkPayload::tail()
{
    if (pieces.empty() || !pieces.back().filePath.isEmpty())
        pieces.push_back(Piece());
    return pieces.back().bytes;
}

ChunkPayload &ChunkPayload::u8(quint8 value)
{
    tail().append(char(value));
    return *this;
}

// Low byte first: 0x1234 is stored as 34 12.
ChunkPayload &ChunkPayload::u16(quint16 value)
{
    char raw[2];
    qToLittleEndian(value, raw);
    tail().append(raw, 2);
    return *this;
}

ChunkPayload &ChunkPayload::u32(quint32 value)
{
    char raw[4];
    qToLittleEndian(value, raw);
    tail().append(raw, 4);
    return *this;
}

ChunkPayload &ChunkPayload::u64(quint64 value)
{
    char raw[8];
    qToLittleEndian(value, raw);
    tail().append(raw, 8);
    return *this;
}

ChunkPayload &ChunkPayload::u32be(quint32 value)
{
    char raw[4];
    qToBigEndian(value, raw);
    tail().append(raw, 4);
    return *this;
}

ChunkPayload &ChunkPayload::bytes(const QByteArray &data)
{
    tail().append(data);
    return *this;
}

ChunkPayload &ChunkPayload::zeros(qint64 count)
{
    tail().append(QByteArray(count, '\0'));
    return *this;
}

// Gives one byte for each UTF-16 unit, so the length is kept: U+00E9 becomes E9, while U+20AC lies
// above 255 and becomes a zero byte.
QByteArray ChunkPayload::latin1(const QString &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (QChar c : text)
        out.append(c.unicode() < 256 ? char(c.unicode()) : '\0');
    return out;
}

ChunkPayload &ChunkPayload::string(const QString &text)
{
    tail().append(latin1(text)).append('\0');
    return *this;
}

ChunkPayload &ChunkPayload::chars(const QString &text)
{
    tail().append(latin1(text));
    return *this;
}

ChunkPayload &ChunkPayload::file(const QString &path, const QByteArray &digest)
{
    Piece piece;
    piece.filePath = path;
    piece.fileSize = QFileInfo(path).size();
    piece.fileDigest = digest;
    pieces.push_back(piece);
    return *this;
}

ChunkPayload &ChunkPayload::append(const ChunkPayload &other)
{
    // Byte pieces merge into the current tail; file pieces are copied with the size recorded when
    // they were first added, not measured again.
    for (const Piece &piece : other.pieces) {
        if (piece.filePath.isEmpty())
            tail().append(piece.bytes);
        else
            pieces.push_back(piece);
    }
    return *this;
}

qint64 ChunkPayload::size() const
{
    qint64 total = 0;
    for (const Piece &piece : pieces)
        total += piece.filePath.isEmpty() ? piece.bytes.size() : piece.fileSize;
    return total;
}

bool ChunkPayload::stream(const std::function<bool(const char *, qint64)> &sink, QString *error) const
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    for (const Piece &piece : pieces) {
        if (piece.filePath.isEmpty()) {
            if (!piece.bytes.isEmpty() && !sink(piece.bytes.constData(), piece.bytes.size()))
                return fail(QStringLiteral("write failed"));
            continue;
        }
        QFile in(piece.filePath);
        if (!in.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read ") + piece.filePath);
        const QString changed = piece.filePath + QStringLiteral(" changed while the package was written");
        QByteArray block(int(qMin(fileBlockSize, qMax<qint64>(piece.fileSize, 1))), '\0');
        QCryptographicHash md5(QCryptographicHash::Md5);
        const bool checked = !piece.fileDigest.isEmpty();
        qint64 remaining = piece.fileSize;
        while (remaining > 0) {
            const qint64 n = in.read(block.data(), qMin<qint64>(remaining, block.size()));
            if (n <= 0)
                return fail(changed);
            if (checked)
                md5.addData(QByteArrayView(block.constData(), n));
            if (!sink(block.constData(), n))
                return fail(QStringLiteral("write failed"));
            remaining -= n;
        }
        char extra;
        if (in.read(&extra, 1) != 0 || (checked && md5.result() != piece.fileDigest))
            return fail(changed);
    }
    return true;
}

QByteArray ChunkPayload::toByteArray() const
{
    QByteArray out;
    // The cap limits only the memory reserved up front; a larger payload still grows as it is
    // appended.
    out.reserve(int(qMin<qint64>(size(), 64 * 1024 * 1024)));
    stream([&out](const char *data, qint64 n) {
        out.append(data, n);
        return true;
    }, nullptr);
    return out;
}
