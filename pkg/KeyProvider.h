#pragma once

#include <QByteArray>
#include <QString>

// The cipher key of encrypted entries. It is a deployment setting shared with
// the package writer, never part of the code, and is never logged or printed.
class KeyProvider
{
public:
    // The process-wide provider, a KeyProviderDefault made on first use.
    static KeyProvider *instance();
    // Makes the process-wide provider read `keyFile` instead of the device's
    // cipher key file (the package builder is told its key file). Has effect
    // only before the provider's first use.
    static void useKeyFile(const QString &keyFile);
    // The key file the process-wide provider reads: for messages that say
    // where the key is missing (never what it is).
    static QString keyFile();

    // The key, or null when there is none.
    virtual const quint8 *key() const = 0;
    virtual unsigned keyLength() const = 0;

protected:
    // Providers live for the whole process and are not deleted through this
    // interface.
    ~KeyProvider() = default;
};

// Reads the key from the cipher key file: 16 hexadecimal digits, surrounding
// white space ignored. A missing, unreadable or malformed file gives no key.
class KeyProviderDefault final : public KeyProvider
{
public:
    static constexpr unsigned defaultKeyLength = 8;

    // The device's cipher key file.
    KeyProviderDefault();
    explicit KeyProviderDefault(const QString &keyFile);
    ~KeyProviderDefault();

    const quint8 *key() const override;
    unsigned keyLength() const override { return defaultKeyLength; }

private:
    QByteArray m_key; // empty when there is no key
};
