#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// A package description as read from its XML file: what the release engineer
// asked for, each entry with the line it was written on, source paths already
// resolved against the description file's directory. Values that the reader
// could not take are reported by the reader and never reach this model.
namespace Description {

// One problem found in a description, reported as "FILE:LINE: text".
struct Problem
{
    int line = 0;
    QString text;
};

// Owner, group, permission bits or FAT flags and the condition of a content
// entry, as the attribute block carries them.
struct Attributes
{
    quint16 uid = 0;
    quint16 gid = 0;
    bool hasMode = false; // MODE given (ext3 destinations)
    quint16 mode = 0;
    bool hasFat = false; // FAT given (VFAT destinations)
    quint8 fatFlags = 0; // 0x10 archive, 0x20 read-only, 0x40 system, 0x80 hidden
    int condition = -1;  // -1: no condition
};

struct MachineEntry
{
    quint32 machId = 0;
    QStringList customizations; // three characters each, "###" for all
    int line = 0;
};

struct Header
{
    quint16 packageType = 0; // 1 service, 2 user, 3 maintenance
    QString description;
    bool format = false;
    int revision = 0;
    QList<MachineEntry> machines;
    int line = 0;
};

struct SysFile
{
    QString kindName;
    quint32 code = 0; // 2 to 14
    QString source;
    int line = 0;
};

struct Script
{
    QString name;
    QString source;
    int decides = -1; // the condition id it decides; -1: an ordinary script
    bool dosToUnix = false;
    int line = 0;
};

struct Dir
{
    QString path;
    Attributes attributes;
    int line = 0;
};

struct File
{
    QString source;
    QString destination;
    Attributes attributes;
    quint8 compression = 0; // 0 none, 1 qt, 2 flac
    quint8 encryption = 0;  // 0 none, 1 blowfish, 2 des
    bool dosToUnix = false;
    int line = 0;
};

struct Link
{
    QString path;
    QString target;
    quint16 uid = 0;
    quint16 gid = 0;
    int condition = -1;
    quint8 check = 0; // 0 existance, 1 connectivity
    int line = 0;
};

struct Tar
{
    QString source; // a directory to archive, or an archive file
    QString destination;
    int condition = -1;
    // Owner and group of the members when a directory is archived.
    quint16 uid = 0;
    quint16 gid = 0;
    bool ownerGiven = false;
    int line = 0;
};

struct Package
{
    QString descriptionFile;
    Header header;
    bool hasHeader = false;
    QList<SysFile> sysFiles;
    QList<Script> scripts;
    QList<Dir> dirs;
    QList<File> files;
    QList<Link> links;
    QList<Tar> tars;
};

} // namespace Description
