#pragma once

#include "chunks/EntryAttributes.h"
#include "chunks/TarListing.h"
#include "install/ParentDirectory.h"

#include <QString>

#include <vector>

#include <sys/types.h>

class NativePath;

// The listing check of an unpacked archive: every entry its listing names
// must be there (a directory as a directory, a link pointing where the
// listing says), and by the date/time mode each gets its time stamp, where
// that lands inside the partition unpacked to. After the first failure
// every entry is still checked and reported, but none is stamped any more.
//
// While md5sum reads the archive's files, lookAhead() does the read-only
// part (does each entry exist, would its stamp land inside the partition)
// for the listing's first lines; run() takes those answers in listing
// order. Only answers that md5sum's run cannot change are kept: md5sum
// writes nothing, but its list is removed when it ends, so whatever
// resolves to the list and every link is looked at again then.
class ListingCheck
{
public:
    // At most this many lines are looked at ahead, a few bytes each.
    static constexpr int maxLookAheadLines = 32768;

    // `md5List` is the archive's MD5 list, there until md5sum has run.
    ListingCheck(const QString &directory, const QString &listingPath, const QString &md5List, int dateTimeMode);

    // Looks at up to `lines` more lines; false once there is nothing more
    // to do.
    bool lookAhead(int lines);
    // The check, logged; removes the listing. True when every entry is there.
    bool run();

private:
    struct Answer
    {
        bool presentKnown = false;
        bool present = false;
        bool insideKnown = false;
        bool inside = false;
    };

    void answer(Answer &a);
    const Answer *answerAt(size_t index) const;
    // Whether the entry `fields` names at `path` is there, logged when not.
    bool present(const NativePath &path, const QStringList &fields, const Answer *known);

    QString m_directory;
    QString m_listingPath;
    int m_dateTimeMode;
    ListingReader m_ahead;
    // The look ahead's lookups; md5sum moves no directory.
    ParentDirectory m_aheadDirectory;
    StampCheck m_stampCheck;
    bool m_stamps;
    dev_t m_md5Device = 0;
    ino_t m_md5Inode = 0;
    bool m_running = false;
    std::vector<Answer> m_answers;
};
