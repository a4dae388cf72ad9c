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

// Flushes a written file's data and size to the medium (fsync).
bool flush(const QString &path);
// Flushes a directory's entries (names added, replaced or removed).
bool flushDirectory(const QString &dir);
// Makes `written` the file at `target`: flush, rename over, flush of the
// file under its new name and of the directory. False when any of them fails; until the rename succeeds the
// old file at `target` is untouched and `written` stays where it is.
bool replace(const QString &written, const QString &target);

} // namespace DurableFile
