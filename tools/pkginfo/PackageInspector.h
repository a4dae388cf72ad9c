#pragma once

#include <QString>
#include <QStringList>

// Reads a package the way the installer opens it and describes it line by
// line: volumes, digest, header, chunks.
class PackageInspector
{
public:
    enum Verdict {
        Good = 0,       // the installer opens it and nothing is damaged
        Refused = 1,    // unreadable, or the installer would not open it
        Damaged = 2,    // the installer opens it, but digest (signed devices) or framing is wrong
    };

    explicit PackageInspector(const QString &fileName);

    // Also checks the package's signature against these trusted keys, as a
    // device provisioned with them does before it installs anything.
    void setTrustedKeys(const QString &keyFile) { m_trustedKeys = keyFile; }

    // Prints the description; the first problem found that makes the package
    // unusable ends it. problem() then says what it was.
    Verdict inspect();
    QString problem() const { return m_problem; }

private:
    Verdict refuse(const QString &why);

    QString m_fileName;
    QString m_trustedKeys;
    QString m_problem;
};
