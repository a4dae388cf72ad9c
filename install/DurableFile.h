#pragma once

#include <QString>

// Replacing a file so that a power cut at any moment leaves either the old
// or the complete new file under its name, never an empty one or none.
//
// The new content is written to a file beside the final name (same
// directory, so same file system) by whatever writer makes it; then
// replace() flushes it to the medium, renames it over the final name in one
// step (rename(2) replaces an existing file, nothing is removed first) and
// flushes the file again under its new name (VFAT fills the new entry in
// only then) and the directory, so that the new name itself survives.
namespace DurableFile {

// Removes whatever sits at `path` before a writer creates its file there:
// a file, or a link (never what it points to), so that nothing is written
// through a link left at that name. True when nothing is left at `path`.
bool clear(const QString &path);
// Flushes a written file's data and size to the medium (fsync). Only a
// regular file itself: false for a link, a pipe or a device.
bool flush(const QString &path);
// Flushes a directory's entries (names added, replaced or removed).
bool flushDirectory(const QString &dir);
// Flushes a file just written: its directory first, then the file. VFAT's
// fsync of a file writes the file's entry (its size and first cluster)
// before the allocation table: a power cut between the two leaves an entry
// naming clusters the table has free, and removing that file later makes
// the FAT driver set the whole partition read-only. The directory's flush
// writes the table (and the entry as created, empty) first.
bool flushNew(const QString &path);
// Flushes everything written to the file system that holds `path` (a
// mount point): file data, directories and renames alike (syncfs). False,
// with the reason in `error`, when it cannot be opened or flushed.
bool flushFileSystem(const QString &path, QString *error = nullptr);
// Makes `written` the file at `target`: flushNew, rename over, flush of the
// file under its new name and of the directory. `written` must be a
// regular file, not a link to one. False when any of them fails; until the
// rename succeeds the old file at `target` is untouched and `written` stays
// where it is.
bool replace(const QString &written, const QString &target);

} // namespace DurableFile
