#pragma once

#include <QString>

// Text files written on DOS machines end their lines with CR LF; the
// instrument's shell and programs expect LF alone.
namespace LineEnds {

// Copies `source` to `target` with every CR LF pair turned into LF; a CR
// that no LF follows stays. Works block by block, so any size is fine.
bool dosToUnix(const QString &source, const QString &target, QString *error = nullptr);

} // namespace LineEnds
