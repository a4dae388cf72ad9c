#pragma once

#include "tools/sim/SimInstrument.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// A small user package with every kind of chunk the installer installs:
// description, header, the scripts pre.sh, clean.sh and post.sh and a
// condition script (condition 5, false), the user kernel, directories,
// files stored plain, as zlib records, as FLAC, Blowfish- and DES-encrypted
// and one skipped by its condition, links, and a gzip tar carrying its
// listing and digest list.
//
//   SimulatedDevice device(EveryKindPackage::deviceOptions());
//   EveryKindPackage package(device.root());
//   ASSERT_TRUE(package.build(&error));
//   package.writer.write(device.path("/media/update.pkg"));
//
// Entries on the root file system get owners other than root: installing it
// needs root (or fakeroot around the whole test).
class EveryKindPackage
{
public:
    // The device's cipher key, which the package's encrypted files use.
    static Sim::Options deviceOptions();

    // Encrypted data are made with the key of the simulated instrument at
    // `sysroot` (made with deviceOptions()).
    explicit EveryKindPackage(const QString &sysroot);

    // Adds every chunk to `writer`. False, with error set, when a stored form
    // or the archive cannot be made.
    bool build(QString *error = nullptr);
    // build(), then the package written whole to the instrument's
    // /media/update.pkg; that path, or empty with error set.
    QString buildAndWrite(QString *error = nullptr);

    // Contents stored byte for byte and covered by an entry digest: a change
    // in any of their bytes must make the installation fail.
    QList<QByteArray> digestProtectedContents() const { return m_protectedContents; }

    // Device paths (below /emmc) that a complete installation creates, a
    // few of each kind.
    static QStringList installedPaths();

    // Script bodies by name (pre.sh, clean.sh, post.sh, c5.sh), after the
    // "#!/bin/sh" line; change them before build().
    QMap<QString, QByteArray> scriptBodies;
    // Not empty: the tar carries this post_tar.sh, run after the archive is
    // unpacked and before the files are installed.
    QByteArray postTarScript;

    PackageWriter writer;

private:
    bool addFile(const QString &destination, quint8 compression, quint8 encryption, const QByteArray &content,
                 QString *error, qint16 condition = -1);
    bool addTar(QString *error);
    bool addPostTarScript(const QString &tree) const;

    QString m_sysroot;
    QTemporaryDir m_scratch;
    int m_stored = 0;
    QList<QByteArray> m_protectedContents;
};
