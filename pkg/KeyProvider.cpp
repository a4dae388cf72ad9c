/*
 * Loads the cipher key from a small text file and hands out its decoded bytes. The first call of
 * KeyProvider::instance() settles the path, the override if one was set and the configured path if
 * not, and its static provider keeps the key from then on. Whatever is wrong with the file ends as
 * an empty array, which key() reports as null.
 */
#include "pkg/KeyProvider.h"

#include "install/Paths.h"

#include <QFile>

namespace {

// Far more than 16 digits and white space: anything longer is not a key file.
constexpr qint64 maxKeyFileSize = 4096;

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

QByteArray readKey(const QString &keyFile)
{
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // Asks for one byte beyond the limit, so that a longer file shows up as 4097 bytes instead of
    // passing as one cut to 4096.
    QByteArray text = file.read(maxKeyFileSize + 1);
    if (text.size() > maxKeyFileSize)
        return QByteArray();
    text = text.trimmed();
    if (text.size() != int(2 * KeyProviderDefault::defaultKeyLength))
        return QByteArray();
    // fromHex() skips characters that are not hexadecimal, so without this check 16 characters
    // could decode to fewer than the 8 bytes keyLength() promises.
    for (char c : text) {
        if (!isHexDigit(c))
            return QByteArray();
    }
    return QByteArray::fromHex(text);
}

QString &keyFileOverride()
{
    static QString keyFile;
    return keyFile;
}

} // namespace

KeyProvider *KeyProvider::instance()
{
    static KeyProviderDefault provider(keyFile());
    return &provider;
}

QString KeyProvider::keyFile()
{
    return keyFileOverride().isEmpty() ? Paths::get().cipherKeyFile : keyFileOverride();
}

void KeyProvider::useKeyFile(const QString &keyFile)
{
    keyFileOverride() = keyFile;
}

KeyProviderDefault::KeyProviderDefault()
    : KeyProviderDefault(Paths::get().cipherKeyFile)
{
}

KeyProviderDefault::KeyProviderDefault(const QString &keyFile)
    : m_key(readKey(keyFile))
{
}

KeyProviderDefault::~KeyProviderDefault()
{
    m_key.fill(0);
}

const quint8 *KeyProviderDefault::key() const
{
    return m_key.isEmpty() ? nullptr : reinterpret_cast<const quint8 *>(m_key.constData());
}
