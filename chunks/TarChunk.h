#pragma once

#include "chunks/EntryAttributes.h"
#include "pkg/Chunk.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class PayloadReader;

// A tar chunk (code 19): one tar archive (plain, gzip or bzip2) unpacked
// into a directory of the device, straight from the package.
//
// Payload: 16-byte MD5 of the archive (read, not compared), u32 archive file
// size (read, not used), i16 condition id, the NUL-terminated destination,
// then the archive bytes up to the end of the payload. The destination is
// the archive's path as if installed: its directory is where the archive is
// unpacked, its file name without ".tar", ".tar.bz2" or ".tar.gz" is the
// base name of the two list files the archive carries at its root, a
// verbose tar listing (base + "_tart") and an md5sum check file (base +
// "_md5").
class TarChunk : public Chunk
{
public:
    explicit TarChunk(InstallProgressNotifier *notifier);

    // Adds the archive's weight (its two list files and the regular files
    // of its listing) to the bytes to process and remembers it for
    // extract. Evaluates no condition.
    [[nodiscard]] bool countBytes(CompositeFile &pkg, ExtractContext &ctx) override;
    // Marks the partition the archive is unpacked into.
    [[nodiscard]] bool markWriteRequest(CompositeFile &pkg, ExtractContext &ctx) override;
    // Adds what the listed files need beyond the files they replace to the
    // partition's required bytes.
    [[nodiscard]] bool addRequiredSpace(CompositeFile &pkg, ExtractContext &ctx) override;
    // Unpacks the archive, verifies it against its two lists and
    // runs its post_tar.sh; a tar whose condition fails reports its weight.
    [[nodiscard]] bool extract(CompositeFile &pkg, ExtractContext &ctx) override;

    int entryCount() const override { return int(m_entries.size()); }

    // The file name of the destination without the first of ".tar",
    // ".tar.bz2" and ".tar.gz" it ends with.
    static QString baseName(const QString &destination);

    // The payload up to the archive, and where the archive lies.
    struct Fields
    {
        AttributeBlock block; // only the condition id travels
        QString destination;
        qint64 archiveOffset = 0;
        qint64 archiveLength = 0;
        quint8 digest[16] = {};      // of the archive; the installer never compares it
        quint32 archiveFileSize = 0; // as stored; the installer never uses it
    };

    // Reads the payload up to the archive and claims the archive, which
    // runs to the end of the payload.
    static bool readFields(PayloadReader &reader, Fields &fields);

private:
    bool extractListFiles(CompositeFile &pkg, const Fields &fields, const QStringList &names);
    // The frame of the two passes that read the listing: extracts the list
    // files `names` (the listing first) into "/tmp", calls `visit` for every
    // listed regular file of a size above 0 with that size, and removes the
    // files again. `listBytes`: the size of the extracted list files. False,
    // logged, when a list file cannot be extracted, the listing cannot be
    // read, or a line of it is invalid.
    bool readListing(CompositeFile &pkg, const Fields &fields, const QStringList &names, qint64 &listBytes,
                     const std::function<void(const QString &entry, qint64 size)> &visit);
    bool unpack(CompositeFile &pkg, const Fields &fields, int dateTimeMode);
    bool runPostTarScript(const QString &directory);

    // One record per tar chunk the counting pass met.
    struct Counted
    {
        QString destination;
        // The progress bytes the archive stands for.
        qint64 weight = 0;
    };
    std::vector<Counted> m_entries;
};
