#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// Access to the start of the processor's on-chip RAM, where the boot status
// record lives, through the physical-memory device. One object per use:
// Map(), read or write through the cursor, Release() (or let it go out of
// scope).
class OcmRam
{
public:
    static constexpr long long PhysicalAddress = 0x40200000;
    static constexpr int WindowSize = 0x10000;

    OcmRam() = default;
    ~OcmRam();

    OcmRam(const OcmRam &) = delete;
    OcmRam &operator=(const OcmRam &) = delete;

    // Opens the device read-write with synchronous writes and maps the
    // window; any earlier mapping is released first. The cursor starts at 0.
    bool Map();
    void Release();
    bool isMapped() const { return m_base != nullptr; }

    // The cursor: an offset into the window. Reads and writes that would
    // leave the window do nothing and return false / empty results.
    bool seek(int offset);
    int pos() const { return m_cursor; }

    bool readUInt32(quint32 &value);
    // Reads a zero-terminated single-byte string of at most bound bytes; a
    // string that fills the bound is cut there. The cursor moves one byte
    // past the string's end.
    QString readString(int bound);
    bool write(const QByteArray &bytes);

private:
    int m_fd = -1;
    unsigned char *m_base = nullptr;
    int m_cursor = 0;
};
