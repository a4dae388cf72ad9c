// ctest-labels: threads
#include "chunks/TarX.h"
#include "install/InstallProgressNotifier.h"
#include "pkg/CompositeFile.h"

#include "tests/support/FileBytes.h"
#include "tests/support/HelperThreadsSwitch.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// The installer writes plain regular members itself and leaves the rest to
// libarchive's disk writer. Both must leave the same tree: each case is
// extracted once with libarchive alone and once with the installer's own
// writer, and the two trees are compared entry by entry.
namespace {

class RecordingNotifier : public InstallProgressNotifier
{
public:
    void notifyBytesProcessed(qint64 nBytes) override { reports.push_back(nBytes); }
    std::vector<qint64> reports;
};

struct Member
{
    std::string name;
    int type = AE_IFREG;
    mode_t perm = 0644;
    std::string content;
    la_int64_t uid = 0, gid = 0;
    std::string user, group;
    time_t mtime = 1000000000;
    long mtimeNanos = 123456789;
    std::string target;   // symbolic link target
    std::string hardlink; // hard link to this member name
    bool xattr = false;
};

// A pax archive (times to the nanosecond, access times stored) of the members.
QByteArray archiveOf(const std::vector<Member> &members)
{
    struct archive *writer = archive_write_new();
    archive_write_set_format_pax(writer);
    std::vector<char> bytes(64 << 20);
    size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(writer, bytes.data(), bytes.size(), &used), ARCHIVE_OK);
    for (const Member &m : members) {
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, m.name.c_str());
        archive_entry_set_filetype(entry, m.type);
        archive_entry_set_perm(entry, m.perm);
        archive_entry_set_uid(entry, m.uid);
        archive_entry_set_gid(entry, m.gid);
        if (!m.user.empty())
            archive_entry_set_uname(entry, m.user.c_str());
        if (!m.group.empty())
            archive_entry_set_gname(entry, m.group.c_str());
        archive_entry_set_mtime(entry, m.mtime, m.mtimeNanos);
        archive_entry_set_atime(entry, m.mtime - 77, 5);
        if (!m.target.empty())
            archive_entry_set_symlink(entry, m.target.c_str());
        if (!m.hardlink.empty())
            archive_entry_set_hardlink(entry, m.hardlink.c_str());
        if (m.xattr)
            archive_entry_xattr_add_entry(entry, "user.note", "x", 1);
        archive_entry_set_size(entry, m.type == AE_IFREG && m.hardlink.empty() ? la_int64_t(m.content.size()) : 0);
        EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << m.name;
        if (m.type == AE_IFREG && m.hardlink.empty() && !m.content.empty())
            archive_write_data(writer, m.content.data(), m.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return QByteArray(bytes.data(), qsizetype(used));
}

// Every entry below root, one line each: path, type, mode, owner, size,
// times, and content or link target. Taken from lstat before anything is
// read, so reading does not change what is compared.
std::vector<std::string> describe(const std::string &root, const std::string &relative = std::string())
{
    std::vector<std::string> lines;
    const std::string here = relative.empty() ? root : root + "/" + relative;
    DIR *dir = opendir(here.c_str());
    if (!dir)
        return lines;
    std::vector<std::string> names;
    while (struct dirent *d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + path;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        char line[512];
        // Directories are read by this walk: their access times are left out.
        snprintf(line, sizeof line, "%s type=%o mode=%o owner=%u:%u size=%lld mtime=%lld.%09ld atime=%lld.%09ld",
                 path.c_str(), unsigned(st.st_mode & S_IFMT), unsigned(st.st_mode & 07777), unsigned(st.st_uid),
                 unsigned(st.st_gid), (long long)st.st_size, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                 S_ISDIR(st.st_mode) ? 0LL : (long long)st.st_atim.tv_sec,
                 S_ISDIR(st.st_mode) ? 0L : st.st_atim.tv_nsec);
        std::string text = line;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(full.c_str(), target, sizeof target);
            text += " -> " + std::string(target, n < 0 ? 0 : size_t(n));
        } else if (S_ISREG(st.st_mode)) {
            text += " content=" + readAll(QString::fromStdString(full)).toHex().left(64).toStdString();
        }
        lines.push_back(text);
        if (S_ISDIR(st.st_mode)) {
            const std::vector<std::string> below = describe(root, path);
            lines.insert(lines.end(), below.begin(), below.end());
        }
    }
    return lines;
}

// The two runs differ in their directory and in when they ran: what the
// fixture or the extraction made now (not from the archive's times) shows
// as "recent".
std::vector<std::string> normalised(std::vector<std::string> lines, const std::string &base)
{
    for (std::string &line : lines) {
        for (size_t at; (at = line.find(base)) != std::string::npos;)
            line.replace(at, base.size(), "<base>");
        for (const char *key : {"mtime=", "atime="}) {
            const size_t at = line.find(key);
            const size_t end = line.find(' ', at);
            if (at != std::string::npos && std::stoll(line.substr(at + 6)) > 1500000000)
                line.replace(at + 6, end - at - 6, "recent");
        }
    }
    return lines;
}

struct Outcome
{
    int result = 0;
    QStringList errors;
    std::vector<qint64> progress;
    std::vector<std::string> tree;
    std::vector<std::string> outside;
    qint64 ownFiles = 0;
};

class TarFileWriterTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    std::string path(const std::string &name) const { return dir.path().toStdString() + "/" + name; }

    // Extracts the archive into a fresh "<label>/dest" after `prepare` has
    // set up "<label>" (dest and an "outside" next to it).
    Outcome extract(const std::string &label, const QByteArray &archive, bool ownWrites, bool writeBehind,
                    const std::function<void(const std::string &base)> &prepare)
    {
        const std::string base = path(label);
        EXPECT_TRUE(QDir().mkpath(QString::fromStdString(base + "/dest")));
        EXPECT_TRUE(QDir().mkpath(QString::fromStdString(base + "/outside")));
        if (prepare)
            prepare(base);
        const QString packagePath = QString::fromStdString(base + ".pkg");
        QFile file(packagePath);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("lead");
        file.write(archive);
        file.write("tail");
        file.close();
        CompositeFile package;
        package.setFileName(packagePath);
        EXPECT_TRUE(package.open(QIODevice::ReadOnly));

        RecordingNotifier notifier;
        const HelperThreadsSwitch helperThreads(writeBehind);
        TarX tar(&package, 4, quint32(archive.size()), &notifier);
        tar.setOwnFileWrites(ownWrites);
        Outcome outcome;
        struct rlimit previous;
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
        struct rlimit limited = previous;
        limited.rlim_cur = std::min(sizeLimit, previous.rlim_max);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        outcome.result = tar.extract(QString::fromStdString(base + "/dest"));
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
        tar.takeErrors(outcome.errors);
        outcome.progress = notifier.reports;
        outcome.tree = normalised(describe(base + "/dest"), base);
        outcome.outside = normalised(describe(base + "/outside"), base);
        outcome.ownFiles = tar.ownFilesWritten();
        return outcome;
    }

    // Both writers on one archive, the installer's own one with and without
    // its second thread; it wrote `ownFiles` members.
    Outcome compare(const std::string &name, const QByteArray &archive, qint64 ownFiles,
                 const std::function<void(const std::string &base)> &prepare = nullptr)
    {
        SCOPED_TRACE(name);
        const Outcome library = extract(name + "-lib", archive, false, false, prepare);
        EXPECT_EQ(library.ownFiles, 0);
        Outcome own;
        for (const bool writeBehind : {false, true}) {
            SCOPED_TRACE(writeBehind ? "written behind" : "written in turn");
            own = extract(name + (writeBehind ? "-bhd" : "-own"), archive, true, writeBehind, prepare);
            EXPECT_EQ(own.ownFiles, ownFiles) << own.errors.join(QLatin1Char('|')).toStdString();
            EXPECT_EQ(own.result, library.result);
            EXPECT_EQ(own.errors, library.errors);
            EXPECT_EQ(own.progress, library.progress);
            EXPECT_EQ(own.tree, library.tree);
            EXPECT_EQ(own.outside, library.outside);
        }
        return own;
    }

    QTemporaryDir dir;
    // The file-size limit while extracting.
    rlim_t sizeLimit = RLIM_INFINITY;
};

Member file(const std::string &name, const std::string &content, mode_t perm = 0644)
{
    Member m;
    m.name = name;
    m.content = content;
    m.perm = perm;
    return m;
}

Member directory(const std::string &name, mode_t perm = 0755)
{
    Member m;
    m.name = name;
    m.type = AE_IFDIR;
    m.perm = perm;
    return m;
}

// The installer's own writer must reproduce: modes the umask narrows, owners
// other than the process's, a set-group-id directory's group, existing files
// and planted links in the way, duplicate and uncleaned names, and hand
// everything else to libarchive.
TEST_F(TarFileWriterTest, BothWritersLeaveTheSameTree)
{
    const mode_t previousUmask = umask(077);
    const auto restoreUmask = std::unique_ptr<void, std::function<void(void *)>>(
        reinterpret_cast<void *>(1), [&](void *) { umask(previousUmask); });
    const bool root = geteuid() == 0;

    Member owned = file("sub/owned.txt", "owned by someone else");
    owned.uid = 1234;
    owned.gid = 5678;
    owned.user = "no-such-user-here";
    owned.group = "no-such-group-here";
    Member setuid = file("sub/setuid", "#!/bin/sh\n", 04755);
    Member hardlink;
    hardlink.name = "sub/hard";
    hardlink.hardlink = "sub/a.txt";
    Member symlink;
    symlink.name = "sub/link";
    symlink.type = AE_IFLNK;
    symlink.target = "a.txt";
    symlink.perm = 0777;
    Member withXattr = file("sub/xattr.txt", "x");
    withXattr.xattr = true;
    const std::vector<Member> members = {
        directory("."),
        directory("sub", 0750),
        file("sub/a.txt", "alpha\n"),
        file("sub/wide.txt", std::string(70000, 'w'), 0666),
        file("sub/empty.txt", ""),
        owned,
        setuid,
        hardlink,
        symlink,
        withXattr,
        directory("ro", 0555),
        file("ro/inside.txt", "in a read-only directory", 0444),
        file("existing.txt", "new content"),
        file("planted-link.txt", "not through the link"),
        file("planted-dir/f.txt", "not through the link either"),
        file("sgid/f.txt", "group from the directory"),
        file("dup.txt", "first"),
        file("dup.txt", "second, longer"),
        file(".//odd//name.txt", "uncleaned"),
        file("./sub/./dot.txt", "uncleaned too"),
        file("sub/../escape.txt", "refused"),
        file("missing/f.txt", "parent made by libarchive"),
        file("./././deep.txt", "leading dots"),
    };
    const QByteArray archive = archiveOf(members);
    const auto prepare = [&](const std::string &base) {
        const std::string dest = base + "/dest";
        // An existing file, hard-linked from outside: replaced, not written
        // through.
        {
            QFile f(QString::fromStdString(base + "/outside/hard"));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("old content outside");
        }
        ASSERT_EQ(link((base + "/outside/hard").c_str(), (dest + "/existing.txt").c_str()), 0);
        ASSERT_EQ(::symlink((base + "/outside/planted.txt").c_str(), (dest + "/planted-link.txt").c_str()), 0);
        ASSERT_EQ(::symlink((base + "/outside").c_str(), (dest + "/planted-dir").c_str()), 0);
        ASSERT_EQ(mkdir((dest + "/sgid").c_str(), 0755), 0);
        if (root) {
            ASSERT_EQ(chown((dest + "/sgid").c_str(), 0, 4321), 0);
            ASSERT_EQ(chmod((dest + "/sgid").c_str(), 02775), 0);
        }
    };
    // a, wide, empty, owned, inside, existing, sgid/f, the two dup.txt.
    const Outcome own = compare("mixed", archive, 9, prepare);
    // Nothing went through the links: outside holds only its own file.
    ASSERT_EQ(own.outside.size(), 1u);
    EXPECT_NE(own.outside.front().find("content=" + QByteArray("old content outside").toHex().toStdString()),
              std::string::npos);
}

// After a failure the installer's writer stops where libarchive stops: a
// file-size limit hit inside a member (libarchive then cannot restore the
// file's size and writes no further member), and archives cut inside a
// small or a large member (the member is padded out and finished, the
// extraction fails).
TEST_F(TarFileWriterTest, FailuresStopWhereLibarchiveStops)
{
    const std::vector<Member> members = {
        file("small.txt", "small" + std::string(3000, 's')),
        file("big.bin", std::string(3 << 20, 'b')),
        directory("later"),
        file("later/after.txt", std::string(1000, 'a')),
        file("later/empty.txt", ""),
    };
    const QByteArray archive = archiveOf(members);
    const int bigData = archive.indexOf(QByteArray(512, 'b'));
    const int smallData = archive.indexOf("smallsss");
    ASSERT_GT(bigData, 0);
    ASSERT_GT(smallData, 0);

    struct Case
    {
        const char *name;
        QByteArray archive;
        rlim_t sizeLimit; // RLIM_INFINITY: none
        qint64 ownFiles;
    };
    // Small members only: each but the first is made while the one before
    // is still being written behind.
    std::vector<Member> smallOnes;
    for (int i = 0; i < 6; ++i)
        smallOnes.push_back(file("s" + std::to_string(i) + ".txt", std::string(1500 + 700 * i, char('a' + i))));
    smallOnes.push_back(directory("later"));
    smallOnes.push_back(file("later/after.txt", "after"));
    const QByteArray small = archiveOf(smallOnes);
    const int fourthData = small.indexOf(QByteArray(512, 'd'));
    ASSERT_GT(fourthData, 0);

    const Case cases[] = {
        {"size limit inside the big member", archive, 1 << 20, 2},
        {"cut inside the small member", archive.left(smallData + 1500), RLIM_INFINITY, 1},
        {"cut inside the big member", archive.left(bigData + (2 << 20) + 100), RLIM_INFINITY, 2},
        {"size limit inside a small member among small ones", small, 3000, 4},
        {"cut inside a small member among small ones", small.left(fourthData + 1000), RLIM_INFINITY, 4},
    };
    // Beyond the limit a write fails instead of ending the process.
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    for (const Case &c : cases) {
        sizeLimit = c.sizeLimit;
        compare(c.name, c.archive, c.ownFiles);
    }
    signal(SIGXFSZ, previousHandler);
}

} // namespace
