#pragma once

#include <QString>
#include <QtGlobal>

class NativePath;
class PayloadReader;
class StampsBehind;

// Owner, group, mode and condition of a content entry, as file and directory
// payloads carry them: 8 bytes, little-endian u16 uid, u16 gid, u16 mode,
// i16 condition id.
//
// On ext3 the mode holds the Unix permission bits (0xFFFF: leave them as
// they are). On VFAT only the high byte counts: its bits 4 to 7 are the FAT
// flags archive (0x10), read-only (0x20), system (0x40) and hidden (0x80).
struct AttributeBlock
{
    static constexpr qint64 size = 8;
    static constexpr quint16 keepMode = 0xFFFF;

    quint16 uid = 0;
    quint16 gid = 0;
    quint16 mode = 0;
    // Negative: the entry has no condition.
    qint16 conditionId = -1;

    // Reads the 8 bytes at the reader's position.
    bool read(PayloadReader &reader);

    // The FAT attribute word that the VFAT flags of the mode stand for.
    quint32 fatAttributes() const;
};

// What a chunk's reader collects about one content entry while it walks a
// payload.
struct EntryAttributes
{
    // As stored in the package, beginning with a partition prefix ("/rootfs/...");
    // for links the link's target.
    QString destination;
    // Chooses the ext3 or the VFAT branch of applyAttributes().
    bool isExt3 = false;
    AttributeBlock block;
};

// Whether a destination follows ext3 rules: a plain text prefix test for
// "/rootfs", so "/rootfsdata/..." counts as well.
bool isExt3Destination(const QString &destination);

// Puts `block` onto `installedPath`, which exists (file, directory or link)
// and includes the mount root. ext3: permission bits (unless keepMode, a
// link is followed), then owner and group on the path itself, always. VFAT:
// the FAT attribute word replaces the file's attributes. Logs its failures.
bool applyAttributes(const NativePath &installedPath, const AttributeBlock &block, bool isExt3);

// The condition gate every content kind passes before it touches the device.
bool conditionSatisfied(const AttributeBlock &block);

// The write-request pass of an entry whose condition holds: marks the
// partition that `destination` (as stored) is written into. A destination
// in no partition is logged ("unknown destination partition for KIND ...")
// and fails, as does one with a ".." component, unless the kind marks only
// what it can (`strict` false: tar archives, whose members are checked when
// they are unpacked).
bool markWriteRequest(const QString &destination, const char *kind, bool strict = true);

// The kinds that share the skipped-entry line (links have a line of their own).
enum class EntryKind { File, Dir, Tar };

// Logs that an entry's condition is not satisfied; `destination` as stored.
void logSkippedEntry(EntryKind kind, int conditionId, const QString &destination);

// Time stamps by date/time mode; the file-time setter's result is ignored.
// With `behind`, the times are set there (see StampsBehind).
// The package's creation date and time from its header:
void stampPackageDateTime(const NativePath &devicePath, StampsBehind *behind = nullptr);
// What directories and links get: mode 0 the current date and minute, mode 1
// the package's date and time, mode 2 nothing.
void stampCreatedEntry(const NativePath &devicePath, int dateTimeMode, StampsBehind *behind = nullptr);

// The device path of a stored destination: the mount root followed by it.
QString devicePathOf(const QString &destination);

// How much of a device path must stay inside its partition when checked.
enum class PathScope {
    // The text alone: no ".." component (before anything on the device exists).
    Text,
    // The text, and the existing directories above the entry, resolved: the
    // entry itself is replaced, never followed (files, links).
    Parent,
    // The text, and the entry itself resolved where it exists (directories,
    // which are used as found).
    Entry,
};

// Whether a destination from the package stays inside a partition: its text
// must lie in one (the partition's prefix followed by "/" or nothing, no
// ".." component), and by `scope` what exists of it on the device must
// resolve into the mount directory of one of the partitions (links from
// one partition into another are followed). A refused one is logged by
// name. Directories found inside are remembered for the entries after them.
bool destinationStaysInside(const QString &destination, PathScope scope);

// To be called by everything that may turn a directory into a link or move
// it (links made, archives unpacked, scripts run): the directories found
// inside so far are checked again.
void forgetCheckedDirectories();

// Whether a time stamp set on a device path lands inside one directory (the
// mount directory of the partition an entry was installed to): the setter
// follows links, and a listing names paths by their text. Remembers the
// last parent directory it resolved, for the run of entries that share it;
// one check serves one pass in which nothing changes the tree.
class StampCheck
{
public:
    explicit StampCheck(const QString &dir);
    bool landsInside(const QString &devicePath);
    // The same, for a path that lstat has just found not to be a link: its
    // own look is saved where the path is already in its clean form.
    bool landsInsideNoLink(const QString &devicePath);

private:
    bool landsInside(const QString &devicePath, bool knownNoLink);

    QString m_dir;
    QString m_lastParent;
    QString m_lastResolvedParent;
};
