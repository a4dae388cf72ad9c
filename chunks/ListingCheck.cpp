#include "chunks/ListingCheck.h"

#include "app/Log.h"
#include "chunks/LinkCheck.h"
#include "install/FileNames.h"
#include "install/Partitions.h"
#include "install/StampsBehind.h"
#include "pkg/ExtractContext.h"

#include <QScopeGuard>

#include <sys/stat.h>

using namespace TarListing;

ListingCheck::ListingCheck(const QString &directory, const QString &listingPath, const QString &md5List,
                           int dateTimeMode)
    : m_directory(directory)
    , m_listingPath(listingPath)
    , m_dateTimeMode(dateTimeMode)
    , m_ahead(listingPath, -1)
    , m_stampCheck(PartitionMountPoint(PartitionOfDevicePath(directory)))
    , m_stamps(dateTimeMode != DateTimeOriginal)
{
    struct stat status;
    if (::stat(nativeName(md5List).constData(), &status) != 0)
        return;
    m_md5Device = status.st_dev;
    m_md5Inode = status.st_ino;
    // Without a readable listing the check afterwards reports it.
    m_running = m_ahead.open();
}

bool ListingCheck::lookAhead(int lines)
{
    for (int i = 0; m_running && i < lines; ++i) {
        const ListingReader::Line line = m_ahead.next();
        if (line == ListingReader::End || int(m_answers.size()) >= maxLookAheadLines) {
            m_running = false;
            break;
        }
        m_answers.emplace_back();
        if (line == ListingReader::Entry)
            answer(m_answers.back());
    }
    return m_running;
}

const ListingCheck::Answer *ListingCheck::answerAt(size_t index) const
{
    return index < m_answers.size() ? &m_answers[index] : nullptr;
}

void ListingCheck::answer(Answer &a)
{
    const QString text = listedPath(m_directory, m_ahead.fields);
    if (text.isEmpty())
        return;
    const QByteArray native = nativeName(text);
    // Only a link makes stat see something other than lstat did.
    struct stat status;
    const bool named = m_aheadDirectory.lstat(native.constData(), &status) == 0;
    const bool isLink = named && S_ISLNK(status.st_mode);
    const bool found = named && (!isLink || m_aheadDirectory.stat(native.constData(), &status) == 0);
    const bool isMd5List = found && status.st_dev == m_md5Device && status.st_ino == m_md5Inode;
    switch (entryType(m_ahead.fields).unicode()) {
    case 'd':
        a.presentKnown = !isMd5List;
        a.present = found && S_ISDIR(status.st_mode);
        break;
    case '-':
        a.presentKnown = !isMd5List;
        a.present = found;
        break;
    case 'l':
        break;
    default:
        a.presentKnown = true;
        a.present = true;
        break;
    }
    // A link's stamp lands where it resolves, which the list's removal
    // may change.
    if (m_stamps && a.presentKnown && a.present && !isLink && !isMd5List) {
        a.insideKnown = true;
        a.inside = m_stampCheck.landsInsideNoLink(text);
    }
}

bool ListingCheck::run()
{
    LogLine(QStringLiteral("        verifying tar elements sucessfully creation..."));
    ListingReader listing(m_listingPath, 12);
    if (!listing.open()) {
        LogLine(QStringLiteral("            can't open '") + m_listingPath + QStringLiteral("'."));
        Error(RecordCode::TarListMissing, QStringLiteral("can't open *_tart list file."));
        return false;
    }
    const auto removeListing = qScopeGuard([&] { removeFile(m_listingPath); });
    // A check of its own: the tree has changed since the look ahead
    // (md5sum's list is gone).
    StampCheck stampCheck(PartitionMountPoint(PartitionOfDevicePath(m_directory)));
    // Every stamp is set before the check ends, whatever its outcome, and
    // so before the archive's script runs.
    StampsBehind stamps;

    bool ok = true;
    size_t index = 0;
    for (ListingReader::Line line; (line = listing.next()) != ListingReader::End; ++index) {
        if (line == ListingReader::Invalid) {
            ok = false;
            continue;
        }
        const QString text = listedPath(m_directory, listing.fields);
        if (text.isEmpty())
            continue;
        // Converted once for every service the entry passes.
        const NativePath path(text);
        const Answer *known = answerAt(index);
        if (!present(path, listing.fields, known)) {
            ok = false;
            continue;
        }
        if (!ok || m_dateTimeMode == DateTimeOriginal)
            continue;
        // The listing is the package's text, and the time follows links: only
        // what lies in the partition unpacked to gets one.
        const bool inside = known && known->insideKnown ? known->inside : stampCheck.landsInside(text);
        if (!inside) {
            LogLine(QStringLiteral("            no time stamp: '") + text + QStringLiteral("' lies outside its partition."));
            continue;
        }
        stampCreatedEntry(path, m_dateTimeMode, &stamps);
    }
    stamps.finish();
    return ok;
}

bool ListingCheck::present(const NativePath &path, const QStringList &fields, const Answer *known)
{
    switch (entryType(fields).unicode()) {
    case 'd': {
        const bool there = known && known->presentKnown ? known->present : isDirectory(path);
        if (!there)
            LogLine(QStringLiteral("            ERROR: dir '") + path.text() + QStringLiteral("' doesn't exist."));
        return there;
    }
    case '-': {
        const bool there = known && known->presentKnown ? known->present : pathExists(path);
        if (!there)
            LogLine(QStringLiteral("            ERROR: file '") + path.text() + QStringLiteral("' doesn't exist."));
        return there;
    }
    case 'l': {
        QString expected;
        if (fields.size() == linkFields) {
            // The target's directory as seen from the link's own, where
            // it exists; then the target's file name.
            const QString &target = fields.at(linkTargetField);
            const int slash = target.lastIndexOf(QLatin1Char('/'));
            const QString linkDir = path.text().left(path.text().lastIndexOf(QLatin1Char('/')));
            expected = enteredDirectory(linkDir, slash < 0 ? QStringLiteral(".") : target.left(slash + 1));
            if (slash + 1 < target.size())
                expected += QLatin1Char('/') + target.mid(slash + 1);
        }
        return verifyLink(path.text(), expected, false);
    }
    default:
        return true;
    }
}
