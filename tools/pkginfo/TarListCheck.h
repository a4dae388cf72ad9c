#pragma once

#include "PackageContents.h"

#include <QList>
#include <QString>

// One way in which a tar's members and its two list files disagree.
struct TarListProblem
{
    // The installer's check after unpacking fails on it; otherwise it is
    // something the installer accepts but never checks.
    bool installerFails;
    QString text;
};

// Holds a tar's members against its listing (every listed entry present
// with the listed type, size and link target) and its MD5 list (every line
// naming a regular member with that digest), as the installer checks them
// once the archive is unpacked; neither may name the MD5 list, which the
// installer removes before it walks the listing. Members the lists leave
// out come back as problems the installer accepts.
QList<TarListProblem> checkTarLists(const TarContents &tar);
