#pragma once

#include <QChar>
#include <QString>
#include <QStringList>

// The names a package description uses for the codes a package carries.
// Package types and system-file kinds take the installer's own names.
namespace PayloadCodes {

constexpr quint16 unknownPackageType = 255;
constexpr quint32 unknownSysFile = 0xFFFF;

// "service", "user", "maintenance" (any case) as 1, 2, 3; anything else 255.
quint16 packageType(const QString &name);

// "UPDATE_KERNEL" ... "USER_KERNEL" as the codes 2 to 14; anything else
// 0xFFFF.
quint32 sysFileCode(const QString &kindName);
QStringList sysFileKinds();

// Index = code: "none", "qt", "flac".
QStringList compressionNames();
// Index = code: "none", "blowfish", "des".
QStringList encryptionNames();
// Index = code: "existance", "connectivity".
QStringList linkCheckNames();

// The flag bit in the high byte of a VFAT mode for the letters A, R, S and H
// (any case); 0 for any other character.
quint8 fatFlag(QChar letter);

} // namespace PayloadCodes
