#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <archive.h>

#include <functional>
#include <memory>

#include <sys/types.h>

class CompositeFile;
class TarFileWriter;
class InstallProgressNotifier;

// Extracts a tar archive (plain, gzip or bzip2) that lies as a byte range
// inside the package, streaming it straight from the package into libarchive:
// nothing is copied out first.
//
// The region is checked when the object is made; extract() may run several
// times on one object and starts again from the archive's first byte. Errors
// are collected as texts for the caller to print; TarX logs nothing itself.
class TarX : public QObject
{
    Q_OBJECT
public:
    // The one block libarchive is fed through; skips of at least this much
    // become seeks in the package.
    static constexpr qint64 bufferSize = 1024 * 1024;

    // The archive is `size` bytes from `offset`. A null notifier reports no
    // progress. A valid region leaves the package at the archive's last byte.
    TarX(CompositeFile *package, qint64 offset, quint32 size, InstallProgressNotifier *notifier);
    ~TarX() override;

    // Extracts every entry below `destinationDirectory`, or with member names
    // only the entries whose path matches one of them. 0 on success, -1 on
    // failure. Afterwards the package stands at offset + size, the first byte
    // after the archive, whatever the outcome (unless construction failed).
    int extract(const QString &destinationDirectory, const QStringList &memberNames = QStringList());

    // Reads the archive through without writing anything: hands every
    // member's header to `visit`, which may read the member's data from
    // `reader` (archive_read_data) and returns false to stop. 0 when the
    // archive was read to its end, -1 on a read error or a stop. The package
    // then stands at offset + size.
    using MemberVisitor = std::function<bool(struct archive *reader, struct archive_entry *entry)>;
    int read(const MemberVisitor &visit);

    // Moves the collected error texts into `list` (replacing its content) and
    // returns how many there were.
    int takeErrors(QStringList &list);

    // Bytes handed to libarchive from the package so far, over all
    // extractions: what skipping did not save.
    qint64 bytesRead() const { return m_bytesRead; }

    // Plain regular members are written by TarFileWriter unless this is
    // turned off (for comparing with libarchive's disk writer); how many
    // were, over all extractions.
    void setOwnFileWrites(bool on) { ownFileWrites = on; }
    qint64 ownFilesWritten() const { return m_ownFilesWritten; }

private:
    int readLoop(struct archive *writer, struct archive *match, TarFileWriter &files);
    // A reader with every filter and format, opened on the archive; null
    // (and the error recorded) when that fails.
    struct archive *openReader();
    // Hands every member's header to `member` (reader, entry), which returns
    // false to stop. 0 at the archive's end, -1 on a fatal header error or a
    // stop; errors of the headers are recorded.
    template <typename Member>
    int eachMember(struct archive *reader, Member &&member);
    int openArchive(struct archive *reader);
    void record(const QString &text);
    static QString archiveText(const QString &prefix, struct archive *a);

    static la_ssize_t readCallback(struct archive *a, void *clientData, const void **block);
    static la_int64_t skipCallback(struct archive *a, void *clientData, la_int64_t request);
    static int closeCallback(struct archive *a, void *clientData);

    CompositeFile *package;
    qint64 offset;
    quint32 size;
    qint64 last;
    bool canSkip = false;
    // The package file's identity, when it is a regular file.
    dev_t skipDevice = 0;
    ino_t skipInode = 0;
    QStringList errors;
    bool constructionFailed = false;
    InstallProgressNotifier *notifier;
    std::unique_ptr<char[]> buffer;
    qint64 m_bytesRead = 0;
    bool ownFileWrites = true;
    // Whether they are written behind on a second thread (TarFileWriter):
    // the helper-thread switch (install/Processors.h) when this was made.
    const bool writeBehind;
    qint64 m_ownFilesWritten = 0;
};
