#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

class PackageContents;
struct ContentEntry;

// Checks a package as the installer would, without a device and without
// installing anything: the package digest, the signature against trusted
// keys, every entry decoded as the installer decodes it and compared with
// its digest, every tar read through and compared with its two list files,
// the scripts the package type needs. Reports every bad entry, not only the
// first, with its offset and destination.
class PackageVerifier
{
public:
    enum Verdict {
        Good = 0,     // every check passed
        Refused = 1,  // unreadable, or the installer would not open it
        Damaged = 2,  // the installer opens it, but a check failed
    };

    explicit PackageVerifier(const QString &fileName);

    void setTrustedKeys(const QString &keyFile) { m_trustedKeys = keyFile; }
    // Progress lines on standard error also for a small package.
    void setProgressAlways(bool always) { m_progressAlways = always; }

    Verdict verify();
    QString problem() const { return m_problem; }

    // From this package size on, progress goes to standard error.
    static constexpr qint64 progressThreshold = 64 * 1024 * 1024;

private:
    void checkEntry(PackageContents &contents, const ContentEntry &entry);
    void checkStoredData(PackageContents &contents, const ContentEntry &entry);
    void checkTar(PackageContents &contents, const ContentEntry &entry);
    void checkPackageScripts(PackageContents &contents);
    bool destinationUsable(const ContentEntry &entry);

    void bad(const ContentEntry &entry, const QString &why);
    void warn(const ContentEntry &entry, const QString &why);
    void badPackage(const QString &why);
    void progress(qint64 done, qint64 total);

    QString m_fileName;
    QString m_trustedKeys;
    QString m_problem;
    bool m_progressAlways = false;
    bool m_showProgress = false;
    QElapsedTimer m_progressClock;
    int m_bad = 0;
    int m_warnings = 0;
};
