/*
 * Collects chunks and raw byte runs in order and turns them into a package, in memory or on disk,
 * where it can be split into volumes. Both outputs draw on one streaming routine that frames and
 * pads the items and hands the bytes to a sink. The sink hashes those bytes as it stores them
 * behind a 16-byte placeholder, which is overwritten with the MD5 at the end. Header fields become
 * an ordinary chunk payload and take the same path.
 */
#include "tools/pkgwriter/PackageWriter.h"

#include "tools/pkgwriter/BackgroundDigest.h"
#include "tools/pkgwriter/BuildTime.h"
#include "tools/pkgwriter/WriterErrors.h"

#include "app/Log.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QScopeGuard>
#include <QtEndian>

#include <memory>

namespace {

constexpr qint64 digestSize = 16;
// The largest value that the u32 size field of a chunk header can hold.
constexpr qint64 maxPayloadSize = 0xFFFFFFFFLL;
// The highest number that fits the three digits of a volume suffix.
constexpr int maxVolumes = 999;

// A chunk payload of 4 GiB or more cannot be framed.
bool refuseTooBig(QString *error)
{
    const QString text = QStringLiteral("chunk data too big.");
    Error(RecordCode::ChunkDataTooBig, text);
    return SetError(error, text);
}

} // namespace

HeaderFields::HeaderFields()
{
    // One reading of the clock serves both fields; two readings around midnight could pair the old
    // date with the new time.
    const QDateTime now = BuildTime::now();
    creationDate = now.toString(QStringLiteral("MM/dd/yyyy"));
    creationTime = now.toString(QStringLiteral("hh:mm"));
}

quint8 HeaderFields::flagsFor(bool format, int revision)
{
    // flagsFor(true, 3) gives 1 | (3 << 1) = 7. Of a revision above 15 only the low four bits are
    // kept.
    return quint8((format ? 1 : 0) | ((revision & 0x0f) << 1));
}

ChunkPayload HeaderFields::payload() const
{
    ChunkPayload p;
    p.u8(launcherMajor).u8(launcherMinor).u8(installerMajor).u8(installerMinor);
    p.u8(flags).zeros(3);
    p.u16(packageType).u16(quint16(entries.size()));
    // An entry takes 8 bytes: the big-endian machId, three characters and a zero. The
    // customization is forced to three characters: "A" gets two zero bytes and "ABCD" is cut to
    // "ABC".
    for (const Entry &entry : entries)
        p.u32be(entry.machId).bytes(entry.customization.leftJustified(3, '\0', true)).u8(0);
    p.string(text1).string(text2).string(creationDate).string(creationTime).string(description)
        .string(packageName);
    return p;
}

void PackageWriter::addHeader(const HeaderFields &fields)
{
    addChunk(headerType, fields.payload());
}

void PackageWriter::addXml(const QByteArray &description)
{
    addChunk(xmlType, ChunkPayload(description));
}

void PackageWriter::addChunk(quint32 type, const ChunkPayload &payload)
{
    m_items.push_back(Item{true, type, payload});
}

void PackageWriter::addRawBytes(const QByteArray &bytes)
{
    // The type has no effect on an unframed item, as stream() writes neither header nor padding
    // for it.
    m_items.push_back(Item{false, 0, ChunkPayload(bytes)});
}

QByteArray PackageWriter::frameHeader(quint32 type, quint32 size)
{
    QByteArray header(8, '\0');
    // Type 17 with 6 payload bytes gives 11 00 00 00 06 00 00 00.
    qToLittleEndian(type, header.data());
    qToLittleEndian(size, header.data() + 4);
    return header;
}

QByteArray PackageWriter::padding(qint64 size)
{
    // Size 5 gives (4 - 1) % 4 = 3 bytes. For size 8 the outer remainder turns 4 into 0, so a
    // payload that already fits gets no padding.
    return QByteArray(int((4 - size % 4) % 4), '\0');
}

QString PackageWriter::volumeName(const QString &path, int number)
{
    if (number == 1)
        return path;
    // Only the ".001" is cut off: volume 2 of both "a.pkg.001" and "a.pkg" is "a.pkg.002".
    const QString base = path.endsWith(QLatin1String(".001")) ? path.left(path.size() - 4) : path;
    return base + QStringLiteral(".%1").arg(number, 3, 10, QLatin1Char('0'));
}

qint64 PackageWriter::packageSize() const
{
    qint64 total = digestSize;
    for (const Item &item : m_items) {
        const qint64 size = item.payload.size();
        // Has to match what stream() emits, or the progress total is off: a framed payload of 5
        // bytes counts 8 + 5 + 3 = 16.
        total += item.framed ? 8 + size + padding(size).size() : size;
    }
    return total;
}

// Everything after the digest.
bool PackageWriter::stream(const std::function<bool(const char *, qint64)> &sink, QString *error) const
{
    for (const Item &item : m_items) {
        const qint64 size = item.payload.size();
        if (item.framed) {
            // write() has tested this beforehand, but toByteArray() relies on the test here. It
            // must come before the cast to quint32, which would cut a larger size.
            if (size > maxPayloadSize)
                return refuseTooBig(error);
            const QByteArray header = frameHeader(item.type, quint32(size));
            if (!sink(header.constData(), header.size()))
                return SetError(error, QStringLiteral("write failed"));
        }
        if (!item.payload.stream(sink, error))
            return false;
        if (item.framed) {
            const QByteArray pad = padding(size);
            if (!pad.isEmpty() && !sink(pad.constData(), pad.size()))
                return SetError(error, QStringLiteral("write failed"));
        }
    }
    return true;
}

QByteArray PackageWriter::toByteArray(QString *error) const
{
    // The placeholder is not fed to the hash, since the digest covers only what follows it.
    QByteArray out(digestSize, char(0xAA));
    QCryptographicHash md5(QCryptographicHash::Md5);
    const bool ok = stream([&](const char *data, qint64 n) {
        out.append(data, n);
        md5.addData(QByteArrayView(data, n));
        return true;
    }, error);
    // An empty array is a clear sign of failure, as a package has at least its 16 digest bytes.
    if (!ok)
        return QByteArray();
    out.replace(0, digestSize, md5.result());
    return out;
}

bool PackageWriter::write(const QString &path, QString *error) const
{
    // Filled again only at the very end, so after a failed write writtenVolumes() is empty.
    m_volumes.clear();
    // Refuse oversized chunks before any file is touched.
    for (const Item &item : m_items) {
        if (item.framed && item.payload.size() > maxPayloadSize)
            return refuseTooBig(error);
    }

    QStringList names;
    std::unique_ptr<QFile> out;
    qint64 inVolume = 0;
    qint64 written = 0;
    const qint64 total = m_progress ? packageSize() : 0;
    // Closes the current volume, if there is one, and opens the next. It also opens the first, so
    // it must run once before writeRaw() uses `out`.
    auto nextVolume = [&]() {
        if (out) {
            if (!out->flush())
                return false;
            out->close();
        }
        if (names.size() == maxVolumes)
            return SetError(error, QStringLiteral("more than 999 volumes"));
        names << volumeName(path, names.size() + 1);
        out = std::make_unique<QFile>(names.last());
        inVolume = 0;
        if (!out->open(QIODevice::WriteOnly | QIODevice::Truncate))
            return SetError(error, QStringLiteral("cannot create ") + names.last());
        return true;
    };
    auto writeRaw = [&](const char *data, qint64 n) {
        while (n > 0) {
            // A full volume is left only when more bytes arrive, so a package that ends exactly on
            // the boundary gets no empty last volume. One block may span several volumes.
            if (m_volumeSize > 0 && inVolume == m_volumeSize && !nextVolume())
                return false;
            const qint64 room = m_volumeSize > 0 ? m_volumeSize - inVolume : n;
            const qint64 part = qMin(n, room);
            if (out->write(data, part) != part)
                return SetError(error, QStringLiteral("cannot write ") + out->fileName());
            inVolume += part;
            data += part;
            n -= part;
            written += part;
        }
        if (m_progress)
            m_progress(written, total);
        return true;
    };

    // A write that fails leaves no cut package behind, whose placeholder
    // digest nothing would match.
    bool finished = false;
    const auto removeCut = qScopeGuard([&] {
        if (finished)
            return;
        // Closed before the removal, because Windows does not delete a file that is still open.
        out.reset();
        for (const QString &name : std::as_const(names))
            QFile::remove(name);
    });
    if (!nextVolume())
        return false;
    // The digest is reserved first and filled in once the content is known.
    const QByteArray reserved(digestSize, char(0xAA));
    if (!writeRaw(reserved.constData(), digestSize))
        return false;
    // The digest runs beside the writes: on a large package both take time.
    BackgroundDigest md5;
    // The sink says why it failed; the stream's own "write failed" would
    // hide that.
    QString sinkError;
    QString streamError;
    const bool ok = stream([&](const char *data, qint64 n) {
        // Only content passes through this sink; the placeholder went straight to writeRaw() and
        // so stays out of the digest.
        md5.add(data, n);
        if (writeRaw(data, n))
            return true;
        if (error)
            sinkError = *error;
        return false;
    }, &streamError);
    if (!ok)
        return SetError(error, sinkError.isEmpty() ? streamError : sinkError);
    if (!out->flush())
        return SetError(error, QStringLiteral("cannot write ") + out->fileName());
    out->close();

    // Store the digest at offset 0; with tiny volumes it spans several.
    const QByteArray digest = md5.result();
    qint64 done = 0;
    for (const QString &name : names) {
        if (done == digestSize)
            break;
        QFile volume(name);
        // ReadWrite keeps the content, whereas WriteOnly alone would truncate the volume.
        if (!volume.open(QIODevice::ReadWrite))
            return SetError(error, QStringLiteral("cannot reopen ") + name);
        // With volumes of 10 bytes the first takes digest bytes 0 to 9 and the second takes bytes
        // 10 to 15.
        const qint64 part = qMin(digestSize - done, volume.size());
        if (volume.write(digest.constData() + done, part) != part)
            return SetError(error, QStringLiteral("cannot write ") + name);
        done += part;
    }

    // Volumes left from an earlier, longer write would join this package.
    for (int k = names.size() + 1; k <= maxVolumes && QFile::exists(volumeName(path, k)); ++k)
        QFile::remove(volumeName(path, k));
    m_volumes = names;
    // Disarms the guard. Until here a return also removes the volumes when only the digest could
    // not be stored.
    finished = true;
    return true;
}
