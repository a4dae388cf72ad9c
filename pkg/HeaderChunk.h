#pragma once

#include "pkg/Chunk.h"

#include <QByteArray>
#include <QString>

#include <vector>

// The header chunk (type 1): which package-library version wrote the package,
// its type, the machines it suits, when it was made and what it is.
//
// Payload:
//   0  u8   launcher pkg lib major     1  u8  launcher pkg lib minor
//   2  u8   installer pkg lib major    3  u8  installer pkg lib minor
//   4  u8   flags: bit 0 FORMAT, bits 1-4 REVISION
//   5  3    zero
//   8  u16  package type
//   10 u16  N, number of compatibility entries
//   12 8*N  entries: MACH_ID (u32 big-endian), customization (3 chars + NUL)
//   then six NUL-terminated strings: text 1, text 2, creation date
//   ("MM/dd/yyyy"), creation time ("hh:mm"), description, package name.
//
// Reading the header publishes its type and strings process-wide (the
// header values below); they stay valid after the package is closed.
class HeaderChunk : public Chunk
{
public:
    enum PackageType : quint32 {
        ServicePackage = 1,
        UserPackage = 2,
        MaintenancePackage = 3,
        InvalidPackage = 255,
    };
    enum Flag : quint8 {
        FormatFlag = 0x01,
        RevisionMask = 0x1e,
    };

    struct CompatibilityEntry
    {
        quint32 machId = 0;
        // Three characters; "###" stands for every customization.
        QByteArray customization;
    };

    static constexpr qint64 fixedFieldsSize = 12;
    static constexpr qint64 entrySize = 8;

    HeaderChunk();

    [[nodiscard]] bool extract(CompositeFile &pkg, ExtractContext &ctx) override;

    quint8 launcherLibMajor() const { return m_versionBytes[0]; }
    quint8 launcherLibMinor() const { return m_versionBytes[1]; }
    quint8 installerLibMajor() const { return m_versionBytes[2]; }
    quint8 installerLibMinor() const { return m_versionBytes[3]; }
    quint8 flags() const { return m_flags; }
    bool formatRequested() const { return m_flags & FormatFlag; }
    int revision() const { return (m_flags & RevisionMask) >> 1; }
    // The type as this header object read it (the process-wide value is
    // packageType()).
    quint16 headerPackageType() const { return m_packageType; }
    const std::vector<CompatibilityEntry> &compatibilityEntries() const { return m_entries; }

    // --- Header values of the package being installed ----------------------
    static quint32 packageType();
    static QString creationDate();
    static QString creationTime();
    static QString text1();
    static QString text2();
    static QString description();
    static QString packageName();

    static QString packageTypeName(quint32 type);

private:
    quint8 m_versionBytes[4] = {0, 0, 0, 0};
    quint8 m_flags = 0;
    quint16 m_packageType = 0;
    std::vector<CompatibilityEntry> m_entries;
};
