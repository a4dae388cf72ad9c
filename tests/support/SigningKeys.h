#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Ed25519 signing keys made with the openssl command line, as a release
// engineer makes them.
struct SigningKey
{
    QString privateKeyFile; // PEM private key
    QString publicKeyFile;  // PEM public key
    QByteArray publicPem;   // contents of publicKeyFile
    bool isValid() const { return !publicPem.isEmpty(); }
};

// Makes NAME.pem and NAME.pub.pem in dir. Invalid when openssl fails.
SigningKey makeSigningKey(const QString &dir, const QString &name);

// Runs openssl with these arguments and optional standard input; returns its
// standard output, or a null array when it fails.
QByteArray runOpenssl(const QStringList &args, const QByteArray &input = QByteArray());
