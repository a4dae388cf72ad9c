#pragma once

#include <QString>
#include <QStringList>

// Holds a ready-made tar archive against its own two lists before it goes
// into a package, so that the builder refuses what the installer would
// refuse halfway through an installation. The archive is read through once:
//   - "./BASE_tart" and "./BASE_md5" must be members (BASE as TarArchiver
//     names it);
//   - every listing line has the tar tool's verbose form and a "./" path;
//     each listed entry is a member of the listed type, a file of the listed
//     size, a link to the listed target (directories may also be implied by
//     the paths of members); every member is listed;
//   - every MD5 list line is in md5sum's form and names a regular member
//     with that digest; every regular member is in the MD5 list;
//   - neither list names a list file: the installer removes the MD5 list
//     before it walks the listing.
class TarInventory
{
public:
    // False with `error` set when the archive cannot be read; otherwise true
    // with what is wrong in `problems` (empty when the lists match).
    static bool check(const QString &archive, const QString &destination, QStringList &problems, QString *error);
};
