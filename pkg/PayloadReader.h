#pragma once

#include <QString>
#include <QtGlobal>

class CompositeFile;

// Reads the fields of one chunk's payload, never past its end.
//
// Created with the package standing at the start of a payload of `size`
// bytes (just after the chunk header). Every read checks what is left of
// the payload first, so a field, string or data run that a package claims
// to be longer than its chunk fails instead of reading the next chunk; a
// failed read leaves the reader failed and further reads fail too. Sizes
// read from the payload can be checked with fits() before anything is
// allocated or extracted for them.
class PayloadReader
{
public:
    PayloadReader(CompositeFile &pkg, qint64 size);

    CompositeFile &package() const { return *m_pkg; }
    qint64 size() const { return m_size; }
    // Package offset of the payload's first byte.
    qint64 start() const { return m_start; }
    qint64 consumed() const;
    qint64 remaining() const { return m_size - consumed(); }
    bool failed() const { return m_failed; }

    // Whether `bytes` more bytes lie inside the payload (false for negative).
    bool fits(qint64 bytes) const;

    bool readU8(quint8 &value);
    bool readU16(quint16 &value);
    bool readU32(quint32 &value);
    bool readI32(qint32 &value);
    bool readBytes(char *data, qint64 count);
    bool readDigest(quint8 digest[16]);
    // A NUL-terminated Latin-1 string; false when the payload ends before
    // its terminator.
    bool readString(QString &out);

    // Passes over `count` payload bytes (a data run already extracted by
    // other means is accounted with this too: see claim()).
    bool skip(qint64 count);
    // Checks that `count` bytes lie inside the payload before someone else
    // reads them straight from the package (an extraction service).
    bool claim(qint64 count);
    // Back to the payload's start: for passes that read and leave the
    // package where they found it.
    bool rewind();
    // To the next chunk header: past the payload and its padding.
    bool skipToNextChunk();

private:
    bool fail();

    CompositeFile *m_pkg;
    qint64 m_start;
    qint64 m_size;
    bool m_failed = false;
};
