#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A stub "df" for free-space checks: "df -k PATH" reports the free KiB set
// for PATH with setFree() in the fourth field of its second line, fails
// with an error on standard error for any other path, and records every
// path it was asked about. While the object lives its directory is first on
// this process's PATH; binDir() can also go on an installer run's PATH.
class StubDf
{
public:
    StubDf();
    ~StubDf();

    StubDf(const StubDf &) = delete;
    StubDf &operator=(const StubDf &) = delete;

    QString binDir() const { return m_dir.path(); }
    void setFree(const QString &path, qint64 kib);
    // The paths df was asked about, in order.
    QStringList calls() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_oldPath;
};
