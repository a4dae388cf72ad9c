#pragma once

#include "pkg/CompositeFile.h"
#include "pkg/HeaderChunk.h"

#include "tools/pkginfo/PayloadKind.h"
#include "tools/tarlists/TarInventory.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// One chunk of a package as the package tools describe it: where it lies,
// its kind and the fields its payload holds, read by the installer's own
// readers of that kind. Fields a kind does not carry keep their defaults.
struct ContentEntry
{
    qint64 offset = 0;      // of the chunk header
    quint32 type = 0;
    quint32 payloadSize = 0;
    bool cut = false;       // the payload runs past the end of the package
    QString problem;        // why the fields cannot be read; empty when they can

    // Files, directories, tars: the destination; links: the link's path;
    // scripts: the script's name; system files: the file on the device
    // ("/service/uImage"; empty for kinds this installer never installs).
    QString destination;
    QString target;             // links
    int decides = -1;           // scripts: the condition a condition script decides
    int condition = -1;         // the condition gating the entry; negative: none
    bool hasOwner = false;      // uid, gid and mode/FAT flags travel
    bool isExt3 = false;
    quint16 uid = 0;
    quint16 gid = 0;
    quint16 mode = 0;
    int compression = -1;       // files
    int encryption = -1;        // files
    int check = -1;             // links: 0 existence, 1 connectivity
    qint64 size = -1;           // installed size (files: as stored in the payload)
    qint64 storedSize = -1;     // bytes of stored data in the payload
    qint64 dataOffset = -1;     // package offset of the stored data
    QString date;               // files: "MM/dd/yyyy"
    QString time;               // files: "hh:mm"
    QByteArray md5;             // the digest the payload carries (16 bytes)
    quint32 archiveFileSize = 0; // tars: the size field as stored

    bool readable() const { return problem.isEmpty() && !cut; }
    PayloadKind kind() const { return payloadKind(type); }
    bool isSysFile() const { return kind() == PayloadKind::SystemFile; }
    // For messages: offset, kind and destination.
    QString label() const;
};

// What a tar archive stored in a package holds, read through with
// libarchive straight from the package.
struct TarContents
{
    QString base;               // list file base name
    QString listingName;        // base + "_tart"
    QString md5ListName;        // base + "_md5"
    int memberCount = 0;
    bool hasListing = false;
    bool hasMd5List = false;
    bool hasPostTarScript = false;
    bool listTooLarge = false;
    QByteArray listing;
    QByteArray md5List;
    // The members with their types, sizes, link targets and (when digests
    // were asked for) MD5 digests, against the two lists.
    std::optional<TarInventory> inventory;
    QString error;              // why the archive could not be read through
};

// A package opened the way the installer opens it, its header read and its
// chunk sequence walked, with every entry's fields read by the installer's
// own chunk readers. Stored data are decoded through the installer's
// extraction services, so a tool sees exactly what the installer would
// write; nothing of an entry is ever held in memory whole.
class PackageContents
{
public:
    enum Outcome {
        Read = 0,       // header found and read
        Unreadable = 1, // not a package name, a volume missing, no header
    };

    explicit PackageContents(const QString &fileName);
    ~PackageContents();

    Outcome open();
    QString problem() const { return m_problem; }
    // The chunk sequence holds a header chunk (read or not).
    bool headerFound() const { return m_headerFound; }
    // What to say of a file whose digest does not match either: without a
    // header, it is no package at all, not a damaged one.
    static QString notAPackage(const QString &digestFailure);

    CompositeFile &package() { return m_pkg; }
    const HeaderChunk &header() const { return *m_header; }
    bool libraryAccepted() const;
    // The header values of this package (the process keeps only those of
    // the header read last).
    quint32 packageType() const { return m_packageType; }
    QString description() const { return m_description; }
    QString packageName() const { return m_packageName; }
    QString creationDate() const { return m_creationDate; }
    QString creationTime() const { return m_creationTime; }
    const QList<ContentEntry> &entries() const { return m_entries; }
    // The last chunk is cut short by the end of the package.
    bool sequenceCut() const { return m_cut; }
    qint64 trailingBytes() const { return m_trailing; }

    // The description chunk's bytes, streamed to `out` (nothing held whole);
    // false when the package has none or it cannot be read.
    bool writeDescription(QIODevice &out);

    // Decodes an entry's stored data (system files, scripts, files) as the
    // installer extracts them, into the file `path`.
    bool decodeTo(const ContentEntry &entry, const QString &path);
    // As decodeTo, into an MD5 digest and a byte count instead of a file.
    // `decoded`, when set, is told the bytes decoded so far now and then,
    // from another thread while this call waits.
    using DecodeProgress = std::function<void(qint64 decoded)>;
    bool decodeDigest(const ContentEntry &entry, QByteArray &md5, qint64 &bytes,
                      const DecodeProgress &decoded = DecodeProgress());

    // Reads a tar entry's archive through: members with their types, sizes,
    // link targets and (withDigests) MD5 digests, and its two list files.
    // `reached`, when set, is told the package position after each member.
    using ReadProgress = std::function<void(qint64 packagePosition)>;
    bool readTar(const ContentEntry &entry, bool withDigests, TarContents &contents,
                 const ReadProgress &reached = ReadProgress());
    // Unpacks a tar entry's archive into `directory` as the installer does.
    bool unpackTar(const ContentEntry &entry, const QString &directory, QString &error);

    // The name a system file of `type` has on the device, below its
    // partition ("/service/uImage"); empty for those never installed.
    static QString sysFileDevicePath(quint32 type);

    static QString compressionName(int code);
    static QString encryptionName(int code);
    static QString checkName(int code);
    // "0755" on ext3, the FAT letters ("AR") elsewhere; "keep" for links.
    static QString modeText(const ContentEntry &entry);

    // Biggest list file read into memory (a listing of a million members).
    static constexpr qint64 maxListFileSize = 64 * 1024 * 1024;
    // Most members of one archive the tools keep track of: a compressed
    // archive of empty members could claim billions.
    static constexpr int maxMembers = 4 * 1000 * 1000;

private:
    void readEntry(ContentEntry &entry);

    QString m_fileName;
    CompositeFile m_pkg;
    std::unique_ptr<HeaderChunk> m_header;
    QList<ContentEntry> m_entries;
    quint32 m_packageType = 0;
    QString m_description;
    QString m_packageName;
    QString m_creationDate;
    QString m_creationTime;
    bool m_cut = false;
    bool m_headerFound = false;
    qint64 m_trailing = 0;
    QString m_problem;
};
