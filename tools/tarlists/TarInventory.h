#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

// Holds a tar archive against its own two lists, as the installer will check
// the unpacked tree (and a little stricter: each list must cover every
// member), so that the package tools refuse what the installer would refuse
// halfway through an installation:
//   - "./BASE_tart" and "./BASE_md5" are members (BASE: the destination's
//     file name without ".tar", ".tar.bz2" or ".tar.gz");
//   - every listing line has the tar tool's verbose form and a "./" path;
//     each listed entry is a member of the listed type, a file of the listed
//     size, a link to the listed target (a directory may also be implied by
//     the paths of members); every member is listed;
//   - every MD5 list line is in md5sum's form and names a regular member
//     with that digest; every regular member is in the MD5 list;
//   - neither list names a list file: the installer removes the MD5 list
//     before it walks the listing.
//
// The members come from wherever the archive is read: readArchiveFile() for
// a file on disk, or addMember() one by one in archive order.
class TarInventory
{
public:
    // The lists are held in memory; the lists of 100,000 files are a few MiB.
    static constexpr qint64 maxListSize = 64 * 1024 * 1024;

    struct Member
    {
        char type = '?';   // '-' regular, 'd' directory, 'l' symbolic link, '?' other
        qint64 size = 0;   // of a regular member
        QString target;    // of a link, as stored
        QByteArray digest; // MD5 of a regular member's data, hexadecimal
    };

    explicit TarInventory(const QString &destination);

    // "./BASE_tart" and "./BASE_md5": the members whose content the check
    // needs (see setListContent()).
    QString listingMember() const { return m_listingMember; }
    QString md5ListMember() const { return m_md5Member; }

    // A member under its path in the archive ("./a", "a", "./dir/").
    void addMember(const QString &path, const Member &member);
    // A hard link: another name of an earlier member's data.
    void addHardLink(const QString &path, const QString &target);
    // The content of one of the two list members.
    void setListContent(const QString &member, const QByteArray &content);

    // What problems() reports: everything (the builder's rule), only what
    // the installer's own check fails on, or only the members the lists
    // leave out (installed, never checked).
    enum class Scope { Strict, InstallerChecks, Coverage };
    // What is wrong, one sentence each; empty when the lists match.
    QStringList problems(Scope scope = Scope::Strict) const;

    // An archive path without "./" or "/" at its ends; the root is empty.
    static QString relativePath(QString path);
    // A list file's lines, without line ends.
    static QList<QByteArray> lines(const QByteArray &text);
    // One line of an MD5 list in md5sum's form: the digest (hexadecimal,
    // lower case) and the name; false for a line md5sum cannot read.
    static bool splitMd5Line(QByteArray line, QByteArray &digest, QString &path);

    // Reads a tar archive file (any format and compression libarchive reads)
    // into `inventory`, digests and list contents included. False with
    // `error` set when it cannot be read.
    static bool readArchiveFile(const QString &archive, TarInventory &inventory, QString *error);
    // readArchiveFile() and problems() in one: false with `error` set when
    // the archive cannot be read, otherwise true with `problems` filled.
    static bool check(const QString &archive, const QString &destination, QStringList &problems, QString *error);

private:
    struct Entry
    {
        Member member;
        bool listed = false;
        bool inMd5List = false;
    };
    class Report;

    void checkListing(QHash<QString, Entry> &entries, Report &report) const;
    void checkMd5List(QHash<QString, Entry> &entries, Report &report) const;
    bool namesAListFile(const QString &relative, const QString &where, Report &report) const;

    QString m_listing; // BASE_tart
    QString m_md5List; // BASE_md5
    QString m_listingMember;
    QString m_md5Member;
    QHash<QString, Entry> m_entries; // by path without "./" and trailing "/"
    QHash<QString, QByteArray> m_lists;
};
