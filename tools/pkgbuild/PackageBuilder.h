#pragma once

#include "tools/pkgbuild/PackageDescription.h"
#include "tools/pkgwriter/FilePayload.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

class PackageWriter;
class QTemporaryDir;

// Writes the package a validated description asks for: the header, the
// description file itself, then every entry in chunk code order. Sources
// that need preparing (line-end conversion, directories to archive,
// compressed or encrypted data) are prepared in a work directory next to the
// output. The package is written there under its own name and moved into
// place only when it is complete, so a failed build never leaves a package
// that looks whole.
class PackageBuilder
{
public:
    // One line of progress for the user.
    using Report = std::function<void(const QString &line)>;

    struct Options
    {
        QString output;
        qint64 volumeSize = 0; // 0: one file
        // Empty: unsigned; otherwise the PEM private key that signs the
        // package into OUT.sig.
        QString signKey;
        Report report;
    };

    PackageBuilder(const Description::Package &package, const QByteArray &descriptionBytes, const Options &options);

    bool build();
    QString error() const { return m_error; }
    // The files of the written package, first volume first.
    QStringList volumes() const { return m_volumes; }

private:
    bool addSysFiles(PackageWriter &writer);
    bool addScripts(PackageWriter &writer);
    bool addDirs(PackageWriter &writer);
    bool addFiles(PackageWriter &writer);
    void prestoreFlac(std::vector<FilePayloadFields> &files, const std::vector<bool> &large,
                      std::vector<bool> &prestored, std::vector<QString> &errors);
    bool addLinks(PackageWriter &writer);
    bool addTars(PackageWriter &writer);
    // A DOS2UNIX source's converted copy in the work directory.
    bool converted(const QString &source, QString &path);
    bool publish(const QString &builtFirstVolume, int volumeCount, bool signature);
    QString workPath(const QString &name);
    void report(const QString &line) const;
    bool fail(const QString &text);

    const Description::Package &m_package;
    QByteArray m_descriptionBytes;
    Options m_options;
    QTemporaryDir *m_work = nullptr;
    int m_workFiles = 0;
    QString m_error;
    QStringList m_volumes;
};
