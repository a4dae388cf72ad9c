/*
 * Reads little-endian fields, strings and raw runs from one chunk's payload, checking each request
 * against the bytes left. The typed readers go through readBytes(), while readString(), skip() and
 * claim() make their own check; a refused request sets m_failed, after which fits() refuses
 * everything.
 */
#include "pkg/PayloadReader.h"

#include "pkg/Chunk.h"
#include "pkg/CompositeFile.h"

#include <QtEndian>

PayloadReader::PayloadReader(CompositeFile &pkg, qint64 size)
    : m_pkg(&pkg)
    , m_start(pkg.pos())
    , m_size(size < 0 ? 0 : size)
{
}

// Derived from the package's own position, so bytes that other code reads straight from the
// package count as consumed too.
qint64 PayloadReader::consumed() const
{
    return m_pkg->pos() - m_start;
}

bool PayloadReader::fits(qint64 bytes) const
{
    return !m_failed && bytes >= 0 && bytes <= remaining();
}

bool PayloadReader::fail()
{
    m_failed = true;
    return false;
}

bool PayloadReader::readBytes(char *data, qint64 count)
{
    if (!fits(count))
        return fail();
    if (count == 0)
        return true;
    if (m_pkg->read(data, count) != count)
        return fail();
    return true;
}

bool PayloadReader::readU8(quint8 &value)
{
    return readBytes(reinterpret_cast<char *>(&value), 1);
}

bool PayloadReader::readU16(quint16 &value)
{
    uchar raw[2];
    if (!readBytes(reinterpret_cast<char *>(raw), 2))
        return false;
    value = qFromLittleEndian<quint16>(raw);
    return true;
}

bool PayloadReader::readU32(quint32 &value)
{
    uchar raw[4];
    if (!readBytes(reinterpret_cast<char *>(raw), 4))
        return false;
    value = qFromLittleEndian<quint32>(raw);
    return true;
}

bool PayloadReader::readI32(qint32 &value)
{
    quint32 raw;
    if (!readU32(raw))
        return false;
    value = qint32(raw);
    return true;
}

bool PayloadReader::readDigest(quint8 digest[16])
{
    return readBytes(reinterpret_cast<char *>(digest), Chunk::digestSize);
}

// The terminator's position is unknown, so bytes are taken one at a time. On failure `out` keeps
// the characters read so far, or is empty if the reader had already failed.
bool PayloadReader::readString(QString &out)
{
    out.clear();
    if (m_failed)
        return false;
    char c;
    while (remaining() > 0) {
        if (m_pkg->read(&c, 1) != 1)
            return fail();
        if (c == 0)
            return true;
        // Without the cast to uchar a byte such as 0xE9 could be sign-extended instead of becoming
        // U+00E9.
        out.append(QChar(uchar(c)));
    }
    return fail();
}

bool PayloadReader::skip(qint64 count)
{
    if (!fits(count))
        return fail();
    if (!m_pkg->seek(m_pkg->pos() + count))
        return fail();
    return true;
}

// Leaves the position alone; the bytes count as consumed only once someone reads them.
bool PayloadReader::claim(qint64 count)
{
    if (!fits(count))
        return fail();
    return true;
}

bool PayloadReader::rewind()
{
    if (!m_pkg->seek(m_start))
        return fail();
    return true;
}

// Computed from the payload's start, not the current position, so it works after a partial or
// failed read. It neither checks nor sets m_failed.
bool PayloadReader::skipToNextChunk()
{
    return m_pkg->seek(m_start + m_size + Chunk::paddingOf(m_size));
}
