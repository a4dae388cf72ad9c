#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

class PackageContents;

// Prints a JSON document on standard output, line by line.
void printJson(const QJsonObject &doc);
struct ContentEntry;

// Reads a package the way the installer opens it and describes it: volumes,
// digest, header and every entry with what it installs, as lines or as one
// JSON document.
class PackageInspector
{
public:
    enum Verdict {
        Good = 0,       // the installer opens it and nothing is damaged
        Refused = 1,    // unreadable, or the installer would not open it
        Damaged = 2,    // the installer opens it, but digest (signed devices) or framing is wrong
    };
    enum class Format { Text, Json };

    explicit PackageInspector(const QString &fileName);

    // Also checks the package's signature against these trusted keys, as a
    // device provisioned with them does before it installs anything.
    void setTrustedKeys(const QString &keyFile) { m_trustedKeys = keyFile; }
    void setFormat(Format format) { m_format = format; }

    // Prints the description; the first problem found that makes the package
    // unusable ends it. problem() then says what it was.
    Verdict inspect();
    QString problem() const { return m_problem; }

    // The fields of one entry as the JSON document carries them.
    static QJsonObject entryJson(PackageContents &contents, const ContentEntry &entry);

private:
    Verdict refuse(const QString &why);
    void printEntryDetail(PackageContents &contents, const ContentEntry &entry);

    QString m_fileName;
    QString m_trustedKeys;
    QString m_problem;
    Format m_format = Format::Text;
};
