#pragma once

#include <QString>

class PackageContents;
struct ContentEntry;

// Writes a package's content into a directory for review: directories,
// files decoded, links, tars unpacked, scripts under tmp/script/, system
// files under their device names (service/uImage, boot/MLO, kernel/uImage),
// every entry whatever its condition. Nothing is ever written outside the
// directory, whatever the package's paths and links say: a destination with
// a ".." component, or one that would pass through a symbolic link, is
// refused and reported; whatever already lies at an entry's own path is
// replaced, never written through.
class TreeExtractor
{
public:
    explicit TreeExtractor(const QString &directory);

    // Extracts every entry; false when any entry could not be written (each
    // one reported on standard error, the others still written).
    bool extract(PackageContents &contents);

private:
    // The path below the directory for a destination ("/rootfs/a/b"), its
    // parent directories (and for a directory itself) made; empty, reported,
    // when it would leave the directory.
    QString placeFor(const QString &destination, const QString &what, bool directory);
    // Decodes an entry's stored data to `destination` below the directory,
    // replacing what is there.
    bool extractStoredData(PackageContents &contents, const ContentEntry &entry, const QString &destination,
                           const QString &what);
    void fail(const QString &what, const QString &why);

    QString m_root;
    int m_failures = 0;
};
