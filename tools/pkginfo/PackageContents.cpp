/*
 * Opens an update package, walks its chunks into a list of entries and fills each entry with what
 * its payload fields say, so that the package can be listed, checked and unpacked without
 * installing it. open() has to come first: it records the data offset and stored size of the
 * entries, and the later calls seek by them. Decoding a single entry goes through the installer's
 * extraction services, while tar payloads are read through TarX straight from the package. These
 * calls share the one m_pkg device and move its position, so one must end before the next begins.
 */
#include "tools/pkginfo/PackageContents.h"

#include "pkg/ExtractionServices.h"
#include "chunks/DirChunk.h"
#include "chunks/EntryAttributes.h"
#include "chunks/FileChunk.h"
#include "chunks/TarChunk.h"
#include "chunks/TarX.h"
#include "pkg/Chunk.h"
#include "pkg/ExtractContext.h"
#include "pkg/PayloadReader.h"
#include "pkg/Pkg.h"
#include "steps/LinkChunk.h"
#include "steps/ScriptChunk.h"
#include "steps/SysFileChunk.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr qint64 readBlockSize = 64 * 1024;

// A FIFO that the installer's extraction services write an entry into, as
// they would write the installed file, while a thread of its own digests
// what comes out: the entry is decoded exactly as on the device and never
// held in memory. The FIFO is kept open for writing here too, so that the
// reading side waits for the extraction even when the extraction fails
// before it opens its output, and sees the end only once both have closed.
class FifoDigest
{
public:
    explicit FifoDigest(const PackageContents::DecodeProgress &progress)
        : progress(progress)
    {
    }
    // A joinable std::thread that is destroyed ends the program, so the thread is joined even when
    // the caller leaves early. finish() may run twice, because it resets each descriptor to -1 and
    // joins only a joinable thread.
    ~FifoDigest() { finish(); }

    // When a step fails, whatever was opened before it stays recorded in the members and is closed
    // by finish() from the destructor.
    bool start()
    {
        if (!dir.isValid())
            return false;
        m_path = dir.filePath(QStringLiteral("entry"));
        const QByteArray name = QFile::encodeName(m_path);
        if (::mkfifo(name.constData(), 0600) != 0)
            return false;
        // The reading end is opened first and non-blocking, since a plain read-only open of a FIFO
        // would wait here for a writer that this same thread has yet to open.
        readFd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (readFd < 0)
            return false;
        // With a reader already present, this blocking open returns at once.
        keepFd = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
        // Clearing O_NONBLOCK makes the thread's reads wait for data; left set, they would fail
        // with EAGAIN whenever the extraction is slower than the digest.
        if (keepFd < 0 || ::fcntl(readFd, F_SETFL, 0) != 0)
            return false;
        // The thread starts last, once both descriptors are set. It must run beside the
        // extraction, because a FIFO holds little and a writer stops as soon as it is full.
        reader = std::thread([this] { drain(); });
        return true;
    }

    QString path() const { return m_path; }

    // Ends the reading side once the extraction has closed its output.
    bool finish()
    {
        // The kept writing end has to be closed before the join: while it is open, read() never
        // reports the end of the data and the join would wait forever.
        if (keepFd >= 0) {
            ::close(keepFd);
            keepFd = -1;
        }
        if (reader.joinable())
            reader.join();
        // Looked at only after the join, since drain() may have closed the descriptor itself and
        // set it to -1; closing it here earlier would also take it away from a running read.
        if (readFd >= 0) {
            ::close(readFd);
            readFd = -1;
        }
        // Written by the thread without a lock, so it is valid only here, after the join.
        return !readFailed;
    }

    // Call this and bytes() only after finish(): the thread updates both values without a lock
    // while it runs.
    QByteArray result() { return md5.result(); }
    qint64 bytes() const { return m_bytes; }

private:
    // Body of the reading thread. It ends when read() returns 0, which happens once the extraction
    // and keepFd have both closed their writing ends, or on an error other than an interrupted
    // call.
    void drain()
    {
        std::unique_ptr<char[]> buffer(new char[readBlockSize]);
        for (;;) {
            const ssize_t n = ::read(readFd, buffer.get(), size_t(readBlockSize));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Nobody reads on: the extraction's next write fails
                // (EPIPE) instead of waiting for room forever.
                readFailed = true;
                ::close(readFd);
                readFd = -1;
            }
            if (n <= 0)
                return;
            md5.addData(QByteArrayView(buffer.get(), n));
            m_bytes += n;
            // Reports once for each 16 MiB boundary passed, whatever size the reads have: going
            // from 16760000 to 16800000 bytes changes the quotient from 0 to 1 and calls progress,
            // while the next small read leaves it at 1. The call comes from the reading thread,
            // not from the caller's.
            if (progress && m_bytes / progressStep != (m_bytes - n) / progressStep)
                progress(m_bytes);
        }
    }

    static constexpr qint64 progressStep = 16 * 1024 * 1024;
    const PackageContents::DecodeProgress progress;

    // Removes the FIFO together with its directory. The destructor's body runs before members are
    // destroyed, so the thread has ended by then.
    QTemporaryDir dir;
    QString m_path;
    int readFd = -1;
    int keepFd = -1;
    std::thread reader;
    QCryptographicHash md5{QCryptographicHash::Md5};
    qint64 m_bytes = 0;
    bool readFailed = false;
};

// Latin-1 maps every byte to one character, so a name in any encoding keeps its bytes and can be
// compared; a member without a name gives an empty string.
QString archivePath(struct archive_entry *entry)
{
    const char *name = archive_entry_pathname(entry);
    return QString::fromLatin1(name ? name : "");
}

// Uses the type letters of a verbose tar listing for files, directories and symbolic links;
// devices, FIFOs and other kinds become '?'.
char memberType(struct archive_entry *entry)
{
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return '-';
    case AE_IFDIR: return 'd';
    case AE_IFLNK: return 'l';
    default: return '?';
    }
}

// Reads a member's data through, digesting them and keeping at most `keep`
// bytes of them in `kept` (-1: keep none).
bool readMemberData(struct archive *reader, QCryptographicHash *md5, QByteArray *kept, qint64 keep, bool &tooLarge)
{
    std::unique_ptr<char[]> buffer(new char[readBlockSize]);
    for (;;) {
        // Zero marks the end of the member and a negative value a failure; a failure leaves the
        // digest covering only part of the data.
        const la_ssize_t n = archive_read_data(reader, buffer.get(), size_t(readBlockSize));
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        if (md5)
            md5->addData(QByteArrayView(buffer.get(), n));
        if (kept) {
            // Going over the limit does not stop the loop, so the digest still covers the whole
            // member; tooLarge tells the caller that the kept bytes are incomplete.
            if (kept->size() + n > keep)
                tooLarge = true;
            else
                kept->append(buffer.get(), n);
        }
    }
}

} // namespace

QString ContentEntry::label() const
{
    QString text = QStringLiteral("offset %1 %2").arg(offset).arg(Chunk::typeName(type));
    if (!destination.isEmpty())
        text += QLatin1Char(' ') + destination;
    return text;
}

PackageContents::PackageContents(const QString &fileName)
    : m_fileName(fileName)
{
}

PackageContents::~PackageContents() = default;

// Returns Unreadable, with the reason in m_problem, when the name, the volumes or the header chunk
// cannot be used. Damage to other entries does not fail the call: it is noted in the entry
// concerned and the result is still Read.
PackageContents::Outcome PackageContents::open()
{
    m_pkg.setFileName(m_fileName);
    if (m_pkg.fileName().isEmpty()) {
        m_problem = QStringLiteral("not a package name (NAME.ext or NAME.ext.001 expected)");
        return Unreadable;
    }
    if (!m_pkg.open(QIODevice::ReadOnly)) {
        m_problem = QStringLiteral("cannot open the package for reading");
        // Looks for the first volume that is not a readable regular file in order to name it; if
        // none stands out, the general text set above remains.
        for (int i = 0; i < m_pkg.volumeCount(); ++i) {
            const QFileInfo info(m_pkg.volumeName(i));
            if (!info.isFile() || !info.isReadable()) {
                m_problem = QStringLiteral("cannot open volume ") + m_pkg.volumeName(i) + QStringLiteral(" for reading");
                break;
            }
        }
        return Unreadable;
    }

    // The chunk sequence, as every reader walks it.
    qint64 at = Chunk::firstChunkOffset;
    quint32 type;
    quint32 size;
    bool walking = m_pkg.seek(at);
    // The walk stops at the first header that cannot be read or the first payload that cannot be
    // skipped. A cut chunk still joins the list, so that it can be reported.
    while (walking && Chunk::readChunkHeader(m_pkg, type, size)) {
        ContentEntry entry;
        entry.offset = at;
        entry.type = type;
        entry.payloadSize = size;
        if (!Chunk::skipChunk(m_pkg, size)) {
            entry.cut = true;
            m_cut = true;
            walking = false;
        } else {
            // Moves on only after a whole chunk, so that after the loop it marks where the last
            // complete one ended.
            at = m_pkg.pos();
        }
        m_entries << entry;
    }
    // Bytes behind the last complete chunk that form no further chunk header: a package of 1010
    // bytes whose last chunk ends at 1000 has 10. After a cut chunk the rest belongs to that
    // chunk, so nothing is counted as trailing.
    m_trailing = m_cut ? 0 : m_pkg.size() - at;

    // The first header chunk counts, wherever it stands in the sequence. The pointer leads into
    // m_entries, so the list must not grow while it is in use.
    const ContentEntry *headerEntry = nullptr;
    for (const ContentEntry &entry : m_entries) {
        if (entry.type == Chunk::HEADER) {
            headerEntry = &entry;
            break;
        }
    }
    if (!headerEntry) {
        m_problem = QStringLiteral("header chunk not found");
        return Unreadable;
    }
    m_headerFound = true;
    m_header = std::make_unique<HeaderChunk>();
    ExtractContext context;
    context.size = headerEntry->payloadSize;
    if (!m_pkg.seek(headerEntry->offset + Chunk::chunkHeaderSize) || !m_header->extract(m_pkg, context)) {
        m_problem = QStringLiteral("the header chunk cannot be read (cut short or malformed)");
        return Unreadable;
    }
    // These getters are static and not tied to m_header, so their values are copied right after
    // the extraction and later calls need not rely on them.
    m_packageType = HeaderChunk::packageType();
    m_description = HeaderChunk::description();
    m_packageName = HeaderChunk::packageName();
    m_creationDate = HeaderChunk::creationDate();
    m_creationTime = HeaderChunk::creationTime();
    for (ContentEntry &entry : m_entries)
        readEntry(entry);
    return Read;
}

QString PackageContents::notAPackage(const QString &digestFailure)
{
    return QStringLiteral("not a package: no header chunk can be found (") + digestFailure + QLatin1Char(')');
}

// Needs an open() that got as far as the header chunk; m_header is null until then.
bool PackageContents::libraryAccepted() const
{
    return Pkg::isLibraryCompatible(m_header->installerLibMajor());
}

// Seeks to the payload, reads the fields its kind has and records where the data behind them lie,
// without decoding them. Failures go into entry.problem, so the caller can carry on with the next
// entry.
void PackageContents::readEntry(ContentEntry &entry)
{
    if (entry.cut) {
        entry.problem = QStringLiteral("the chunk is cut short by the end of the package");
        return;
    }
    if (!m_pkg.seek(entry.offset + Chunk::chunkHeaderSize)) {
        entry.problem = QStringLiteral("the payload cannot be reached");
        return;
    }
    PayloadReader reader(m_pkg, entry.payloadSize);
    bool read = true;
    // Whether stored data fill the rest of the payload after the fields.
    bool storedData = false;
    quint8 digest[Chunk::digestSize];
    switch (entry.kind()) {
    case PayloadKind::Header:
    case PayloadKind::Unknown:
        return; // the header, read already; codes of 20 and more: skipped by every reader
    // This payload has no fields: all of it is data, stored as is, so both sizes equal the payload
    // size.
    case PayloadKind::Description:
        entry.size = entry.storedSize = entry.payloadSize;
        entry.dataOffset = reader.start();
        break;
    // The payload holds a digest and then the file, but no path; the destination is derived from
    // the chunk type.
    case PayloadKind::SystemFile:
        read = reader.readDigest(digest);
        entry.destination = sysFileDevicePath(entry.type);
        entry.md5 = QByteArray(reinterpret_cast<const char *>(digest), Chunk::digestSize);
        storedData = true;
        break;
    case PayloadKind::Script: {
        ScriptChunk::Head head;
        read = ScriptChunk::readHead(reader, head);
        entry.destination = head.name;
        // With the ordinary bit set the script decides no condition, shown as -1; otherwise the
        // value is the id of the condition it decides.
        entry.decides = (head.condition & ScriptEntry::ordinaryBit) ? -1 : head.condition;
        entry.md5 = QByteArray(reinterpret_cast<const char *>(head.digest), Chunk::digestSize);
        storedData = true;
        break;
    }
    // Both kinds are read into a LinkEntry and have no stored data, so dataOffset and the sizes
    // keep their initial values.
    case PayloadKind::Directory:
    case PayloadKind::Link: {
        const bool isLink = entry.kind() == PayloadKind::Link;
        LinkEntry attributes;
        quint8 check = 0;
        read = isLink ? LinkChunk::readFields(reader, attributes, check) : DirChunk::readFields(reader, attributes);
        entry.hasOwner = true;
        entry.isExt3 = attributes.isExt3;
        entry.uid = attributes.block.uid;
        entry.gid = attributes.block.gid;
        entry.mode = attributes.block.mode;
        entry.condition = attributes.block.conditionId;
        // For a link, `path` is where the link itself lies and `destination` is what it points to,
        // whereas a directory's own path is in `destination`.
        if (isLink) {
            entry.destination = attributes.path;
            entry.target = attributes.destination;
            entry.check = check;
        } else {
            entry.destination = attributes.destination;
        }
        break;
    }
    case PayloadKind::File: {
        FileChunk::Head head;
        read = head.readAll(reader);
        entry.hasOwner = true;
        entry.destination = head.destination;
        // Decides how modeText() reads the mode: as permission bits or as FAT flags.
        entry.isExt3 = isExt3Destination(head.destination);
        entry.uid = head.block.uid;
        entry.gid = head.block.gid;
        entry.mode = head.block.mode;
        entry.condition = head.block.conditionId;
        // The size declared for the decoded file; storedSize, set below, is what it takes up in
        // the package, and the two can differ for a compressed entry.
        entry.size = head.size;
        entry.compression = head.compression();
        entry.encryption = head.encryption();
        entry.date = head.date;
        entry.time = head.time;
        entry.md5 = QByteArray(reinterpret_cast<const char *>(head.digest), Chunk::digestSize);
        storedData = true;
        break;
    }
    case PayloadKind::Tar: {
        TarChunk::Fields fields;
        read = TarChunk::readFields(reader, fields);
        entry.destination = fields.destination;
        entry.condition = fields.block.conditionId;
        entry.archiveFileSize = fields.archiveFileSize;
        entry.md5 = QByteArray(reinterpret_cast<const char *>(fields.digest), Chunk::digestSize);
        // Offset and length come from the fields here instead of from the rest of the payload,
        // which is why storedData stays false.
        entry.dataOffset = fields.archiveOffset;
        entry.storedSize = fields.archiveLength;
        entry.size = fields.archiveLength;
        break;
    }
    }
    // Checked only after the fields were copied, so an entry with this problem may hold partly
    // read values.
    if (!read) {
        entry.problem = QStringLiteral("the payload is too short for its fields");
        return;
    }
    if (storedData) {
        // The stored data fill the rest of the payload.
        entry.dataOffset = m_pkg.pos();
        entry.storedSize = reader.remaining();
        // Outside File entries the stored bytes are the content, so a system file with a payload
        // of 1016 bytes, 16 of them digest, gets 1000 for both sizes. A File keeps the size
        // declared in its head.
        if (entry.kind() != PayloadKind::File)
            entry.size = entry.storedSize;
    }
}

// Copies the first XML chunk and ignores later ones. False when there is none, when it is
// unreadable, or when a read or write falls short; `out` may then already hold part of the text.
bool PackageContents::writeDescription(QIODevice &out)
{
    for (const ContentEntry &entry : m_entries) {
        if (entry.type != Chunk::XML)
            continue;
        if (!entry.readable() || !m_pkg.seek(entry.dataOffset))
            return false;
        std::unique_ptr<char[]> buffer(new char[readBlockSize]);
        qint64 remaining = entry.storedSize;
        while (remaining > 0) {
            const qint64 n = m_pkg.read(buffer.get(), qMin(remaining, readBlockSize));
            // Data are still due inside the loop, so a read of 0 bytes is a failure too, and
            // stopping on it keeps the loop from running forever.
            if (n <= 0 || out.write(buffer.get(), n) != n)
                return false;
            remaining -= n;
        }
        return true;
    }
    return false;
}

// Refuses entries without data, whose dataOffset is negative. Compression and encryption are
// passed on for FILE chunks only; other types go through as plain data with code 0 for both.
bool PackageContents::decodeTo(const ContentEntry &entry, const QString &path)
{
    if (!entry.readable() || entry.dataOffset < 0 || !m_pkg.seek(entry.dataOffset))
        return false;
    ExtractionServices services;
    const quint8 compression = entry.type == Chunk::FILE ? quint8(entry.compression) : 0;
    const quint8 encryption = entry.type == Chunk::FILE ? quint8(entry.encryption) : 0;
    // A file may produce no more than its declared size, as on the device.
    const qint64 maxOutput = entry.type == Chunk::FILE ? entry.size : ExtractionServices::unbounded;
    return services.extractData(m_pkg, quint32(entry.storedSize), path, compression, encryption, maxOutput);
}

// Decodes the entry into the FIFO while the thread digests it. If the FIFO cannot be set up, md5
// and bytes are left untouched; if decoding fails later, they cover only what came through.
bool PackageContents::decodeDigest(const ContentEntry &entry, QByteArray &md5, qint64 &bytes,
                                   const DecodeProgress &progress)
{
    FifoDigest sink(progress);
    if (!sink.start())
        return false;
    const bool decoded = decodeTo(entry, sink.path());
    // Called whether or not the decoding worked, because the thread must have ended before its
    // digest and byte count are read.
    const bool drained = sink.finish();
    md5 = sink.result();
    bytes = sink.bytes();
    return decoded && drained;
}

// Goes through the archive once, with a callback for each member that returns false to stop.
// Without withDigests there is no inventory, and only the listing and the MD5 list have their data
// read.
bool PackageContents::readTar(const ContentEntry &entry, bool withDigests, TarContents &contents,
                              const ReadProgress &reached)
{
    contents.base = TarChunk::baseName(entry.destination);
    contents.listingName = contents.base + QStringLiteral("_tart");
    contents.md5ListName = contents.base + QStringLiteral("_md5");
    if (!entry.readable()) {
        contents.error = entry.problem;
        return false;
    }
    if (withDigests)
        contents.inventory.emplace(entry.destination);
    TarX tar(&m_pkg, entry.dataOffset, quint32(entry.storedSize), nullptr);
    const int result = tar.read([&](struct archive *reader, struct archive_entry *member) {
        // Tested before counting, so an archive with exactly maxMembers members passes and the
        // next one stops the reading.
        if (contents.memberCount >= maxMembers) {
            contents.error = QStringLiteral("the archive holds more than %1 members").arg(maxMembers);
            return false;
        }
        ++contents.memberCount;
        const QString name = archivePath(member);
        const QString path = TarInventory::relativePath(name);
        contents.hasPostTarScript = contents.hasPostTarScript || path == QLatin1String("post_tar.sh");
        // A hard link repeats an earlier member and brings no content to digest here, so only its
        // name and its target go to the inventory.
        if (const char *hardLink = archive_entry_hardlink(member)) {
            if (contents.inventory)
                contents.inventory->addHardLink(name, QString::fromLatin1(hardLink));
            return true;
        }
        TarInventory::Member info;
        info.type = memberType(member);
        info.size = archive_entry_size(member);
        if (info.type == 'l') {
            const char *target = archive_entry_symlink(member);
            info.target = QString::fromLatin1(target ? target : "");
        }
        const bool isListing = path == contents.listingName;
        const bool isMd5List = path == contents.md5ListName;
        // Reading the data is the costly part, so it is left out for files whose digest nobody
        // will compare.
        if (info.type == '-' && (withDigests || isListing || isMd5List)) {
            QCryptographicHash md5(QCryptographicHash::Md5);
            QByteArray *kept = isListing ? &contents.listing : isMd5List ? &contents.md5List : nullptr;
            // When a list file occurs twice in the archive, the later content replaces the earlier
            // instead of being appended to it.
            if (kept)
                kept->clear();
            if (!readMemberData(reader, &md5, kept, maxListFileSize, contents.listTooLarge)) {
                const char *text = archive_error_string(reader);
                contents.error = QStringLiteral("cannot read the member ./") + path + QStringLiteral(": ")
                    + QString::fromLatin1(text ? text : "read error");
                return false;
            }
            info.digest = md5.result().toHex();
            contents.hasListing = contents.hasListing || isListing;
            contents.hasMd5List = contents.hasMd5List || isMd5List;
            if (kept && contents.inventory)
                contents.inventory->setListContent(name, *kept);
        }
        if (contents.inventory)
            contents.inventory->addMember(name, info);
        // Passes the position in the package, not a count of member bytes, so progress can be
        // measured against the package size.
        if (reached)
            reached(m_pkg.pos());
        return true;
    });
    // A text set by the callback names the exact cause, so it takes precedence over the errors
    // collected by TarX.
    if (result < 0 && !contents.error.isEmpty())
        return false;
    if (result < 0) {
        QStringList errors;
        tar.takeErrors(errors);
        contents.error = errors.isEmpty() ? QStringLiteral("the archive cannot be read") : errors.join(QStringLiteral("; "));
        return false;
    }
    return true;
}

// Unpacks the whole archive below `directory`. Any result of extract() other than 0 counts as
// failure, and the messages TarX gathered are joined into `error`.
bool PackageContents::unpackTar(const ContentEntry &entry, const QString &directory, QString &error)
{
    if (!entry.readable()) {
        error = entry.problem;
        return false;
    }
    TarX tar(&m_pkg, entry.dataOffset, quint32(entry.storedSize), nullptr);
    if (tar.extract(directory) == 0)
        return true;
    QStringList errors;
    tar.takeErrors(errors);
    error = errors.join(QStringLiteral("; "));
    return false;
}

// Empty for a type that has no file name. The name is appended as it is, so the slash between
// directory and file has to come from fileNameOf().
QString PackageContents::sysFileDevicePath(quint32 type)
{
    const QString name = SysFileChunk::fileNameOf(type);
    if (name.isEmpty())
        return QString();
    // The directories the install sequence gives each kind.
    if (type == Chunk::BOOT_MLO || type == Chunk::BOOT_UBOOT)
        return QStringLiteral("/boot") + name;
    if (type == Chunk::USER_KERNEL)
        return QStringLiteral("/kernel") + name;
    return QStringLiteral("/service") + name;
}

// A code outside the table stays visible in the output: 7 gives "unknown(7)".
QString PackageContents::compressionName(int code)
{
    switch (code) {
    case 0: return QStringLiteral("none");
    case 1: return QStringLiteral("qt");
    case 2: return QStringLiteral("flac");
    default: return QStringLiteral("unknown(%1)").arg(code);
    }
}

QString PackageContents::encryptionName(int code)
{
    switch (code) {
    case 0: return QStringLiteral("none");
    case 1: return QStringLiteral("blowfish");
    case 2: return QStringLiteral("des");
    default: return QStringLiteral("unknown(%1)").arg(code);
    }
}

// Every code other than connectivity reads as "existance". That spelling is the word package
// descriptions use, so it must stay as it is.
QString PackageContents::checkName(int code)
{
    return code == LinkChunk::ConnectivityCheck ? QStringLiteral("connectivity") : QStringLiteral("existance");
}

QString PackageContents::modeText(const ContentEntry &entry)
{
    // Tested first because keepMode is a marker and not a set of bits; it applies to both kinds of
    // destination.
    if (entry.mode == AttributeBlock::keepMode)
        return QStringLiteral("keep");
    // Shows four octal digits and drops the file type bits above them: 0100644 becomes "0644".
    if (entry.isExt3)
        return QStringLiteral("%1").arg(entry.mode & 07777, 4, 8, QLatin1Char('0'));
    QString flags;
    // The FAT flags sit in the high byte: a mode of 0x3000 gives 0x30, which is 0x10 and 0x20
    // together and reads "AR". With none of the four bits set the text is empty.
    const quint8 high = quint8(entry.mode >> 8);
    if (high & 0x10)
        flags += QLatin1Char('A');
    if (high & 0x20)
        flags += QLatin1Char('R');
    if (high & 0x40)
        flags += QLatin1Char('S');
    if (high & 0x80)
        flags += QLatin1Char('H');
    return flags;
}
