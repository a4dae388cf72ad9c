#pragma once

#include <QJsonObject>
#include <QString>

class PackageContents;

// Compares two packages entry by entry: entries added, removed and changed
// (content digest, size, attributes, condition), system files and scripts
// included, and for tars the members added, removed and changed according
// to their listings and MD5 lists. Entries are matched by kind and
// destination (scripts by name, system files by kind, links by path).
class PackageDiff
{
public:
    PackageDiff(PackageContents &oldPackage, PackageContents &newPackage);

    // The differences as one JSON document.
    QJsonObject compare();
    // Prints the document of compare() as lines of text.
    static void printText(const QJsonObject &diff);
    static bool hasDifferences(const QJsonObject &diff);

private:
    PackageContents &m_old;
    PackageContents &m_new;
};
