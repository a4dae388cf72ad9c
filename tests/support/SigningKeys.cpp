/*
 * Runs the openssl command line and makes Ed25519 key pairs with it. Success is told from failure
 * by whether the returned array is null, so a command that prints nothing must still give a
 * non-null one.
 */
#include "tests/support/SigningKeys.h"

#include <QFile>
#include <QProcess>

QByteArray runOpenssl(const QStringList &args, const QByteArray &input)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), args);
    if (!openssl.waitForStarted(10000))
        return QByteArray();
    openssl.write(input);
    // Ends standard input, so that a command reading it to the end can finish.
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(30000)) {
        openssl.kill();
        openssl.waitForFinished();
        return QByteArray();
    }
    if (openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return QByteArray();
    QByteArray out = openssl.readAllStandardOutput();
    // Key generation with -out prints nothing; left null, its success would look like a failure to
    // makeSigningKey().
    if (out.isNull())
        out = QByteArray("");
    return out;
}

SigningKey makeSigningKey(const QString &dir, const QString &name)
{
    SigningKey key;
    const QString privateFile = dir + QLatin1Char('/') + name + QStringLiteral(".pem");
    const QString publicFile = dir + QLatin1Char('/') + name + QStringLiteral(".pub.pem");
    // The private key must be made first, as the second command reads it. The key's fields stay
    // empty until both have worked.
    if (runOpenssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                    QStringLiteral("-out"), privateFile})
            .isNull()
        || runOpenssl({QStringLiteral("pkey"), QStringLiteral("-in"), privateFile, QStringLiteral("-pubout"),
                       QStringLiteral("-out"), publicFile})
               .isNull())
        return key;
    QFile pub(publicFile);
    if (!pub.open(QIODevice::ReadOnly))
        return key;
    key.privateKeyFile = privateFile;
    key.publicKeyFile = publicFile;
    key.publicPem = pub.readAll();
    return key;
}
