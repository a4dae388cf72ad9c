#pragma once

#include <QByteArray>
#include <QString>

struct SourceRead;

// The stored form of an encrypted entry's data: the plain data cut into
// pieces of 64 KiB, each piece one segment (vector, data, padding) made by
// the EncryptionStrategy of the encryption code. The key is the deployment's
// cipher key file, the same one the installer reads.
namespace EncryptedData {

// False, with error set, when the code has no cipher (an unknown code or no
// key) or the data cannot be read.
bool encrypt(const QByteArray &plain, int encryptionCode, QByteArray &stored, QString *error = nullptr);

// The same from the file `source` to the file `storedPath`, 64 KiB at a time,
// so that large entries never sit in memory; hand `storedPath` to
// ChunkPayload::file(). `read`, when given, takes in the plain bytes as they
// are read.
bool encryptFile(const QString &source, const QString &storedPath, int encryptionCode,
                 QString *error = nullptr, SourceRead *read = nullptr);

} // namespace EncryptedData
