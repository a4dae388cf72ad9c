// Calls made relative to the path's directory answer as the same calls on
// the whole path: links in the directory part and as the last component,
// missing and wrong parents, names the relative form must not take.
#include "install/ParentDirectory.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

struct Outcome
{
    int result;
    int error;
    ino_t inode;
    bool operator==(const Outcome &o) const { return result == o.result && error == o.error && inode == o.inode; }
};

template <typename Call>
Outcome outcomeOf(Call call)
{
    struct stat status = {};
    errno = 0;
    const int result = call(&status);
    return {result, result == 0 ? 0 : errno, result == 0 ? status.st_ino : 0};
}

class ParentDirectoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_root = QFile::encodeName(m_dir.path()).toStdString();
        ASSERT_EQ(::mkdir(at("d").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(at("d/sub").c_str(), 0755), 0);
        for (const char *file : {"d/file", "d/sub/inner", "plain"})
            ASSERT_TRUE(QFile(QString::fromStdString(at(file))).open(QIODevice::WriteOnly));
        ASSERT_EQ(::symlink("file", at("d/link").c_str()), 0);
        ASSERT_EQ(::symlink("missing", at("d/dangling").c_str()), 0);
        ASSERT_EQ(::symlink("d", at("dirlink").c_str()), 0);
    }

    std::string at(const std::string &relative) const { return m_root + "/" + relative; }

    // In an order that makes the kept directory change, come back and stay;
    // all inside the temporary directory, as the times test changes them.
    std::vector<std::string> paths() const
    {
        std::vector<std::string> all;
        for (const char *relative :
             {"d/file", "d/link", "d/dangling", "d/missing", "dirlink/file", "dirlink/link", "d/sub/inner",
              "d/file", "missingdir/file", "plain/x", "d/sub/", "d/sub/.", "d/sub/..", "d//file", "d/./file",
              "d/sub/../file", "dirlink", "d/sub/inner"})
            all.push_back(at(relative));
        return all;
    }

    QTemporaryDir m_dir;
    std::string m_root;
};

TEST_F(ParentDirectoryTest, LstatAndStatAnswerAsOnTheWholePath)
{
    ParentDirectory directory;
    std::vector<std::string> all = paths();
    all.push_back("/");
    for (int round = 0; round < 2; ++round) {
        for (const std::string &path : all) {
            const char *p = path.c_str();
            EXPECT_EQ(outcomeOf([&](struct stat *s) { return directory.lstat(p, s); }),
                      outcomeOf([&](struct stat *s) { return ::lstat(p, s); }))
                << "lstat " << path;
            EXPECT_EQ(outcomeOf([&](struct stat *s) { return directory.stat(p, s); }),
                      outcomeOf([&](struct stat *s) { return ::stat(p, s); }))
                << "stat " << path;
        }
    }
}

TEST_F(ParentDirectoryTest, TimesLandWhereUtimeWouldPutThem)
{
    ParentDirectory directory;
    time_t instant = 1000000000;
    for (const std::string &path : paths()) {
        const char *p = path.c_str();
        struct stat before = {};
        const bool isLink = ::lstat(p, &before) == 0 && S_ISLNK(before.st_mode);
        errno = 0;
        const int result = directory.setTimes(p, ++instant);
        const int error = result == 0 ? 0 : errno;
        struct stat target = {};
        if (result == 0) {
            // A link's target gets the time, never the link.
            ASSERT_EQ(::stat(p, &target), 0) << path;
            EXPECT_EQ(target.st_mtime, instant) << path;
            EXPECT_EQ(target.st_atime, instant) << path;
            struct stat after = {};
            if (isLink) {
                ASSERT_EQ(::lstat(p, &after), 0) << path;
                EXPECT_NE(after.st_mtime, instant) << path;
            }
        }
        struct utimbuf times = {instant + 1000, instant + 1000};
        errno = 0;
        const int plain = ::utime(p, &times);
        EXPECT_EQ(result, plain) << path;
        EXPECT_EQ(error, plain == 0 ? 0 : errno) << path;
    }
}

} // namespace
