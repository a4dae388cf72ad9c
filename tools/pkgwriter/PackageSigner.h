#pragma once

#include <QString>

// Signs a written package for devices that install only signed packages:
// the Ed25519 signature of the SHA-256 digest of all its volumes, in order,
// is written as raw bytes to NAME.sig beside the package NAME (the name the
// package was written under, single file or first volume). The same file
// comes out of
//   openssl dgst -sha256 -binary PKG | openssl pkeyutl -sign -inkey KEY.pem -rawin > PKG.sig
// for a single-file package. privateKeyFile is an unencrypted PEM Ed25519
// private key; an encrypted one is refused rather than prompted for.
bool signPackage(const QString &packagePath, const QString &privateKeyFile, QString *error = nullptr);
