/*
 * Gives each test a temporary device tree with fresh paths and cleared tables, and reads the
 * package log in portions. The member seen counts the log lines already dealt with: open() sets
 * it, newLines() moves it on and closeAndForget() puts it back to 0.
 */
#include "tests/support/StepsFixture.h"

#include "tests/support/InstallerRun.h"

#include "app/Log.h"
#include "install/Partitions.h"
#include "install/Paths.h"
#include "pkg/Pkg.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>
#include <QFile>

namespace {

const QString logName = QStringLiteral("001_error.log");

} // namespace

void StepsTest::SetUp()
{
    ASSERT_TRUE(root.isValid());
    Paths::initForSysroot(root.path());
    dir = root.path() + QStringLiteral("/target");
    ASSERT_TRUE(QDir().mkpath(dir));
    regularFile = root.path() + QStringLiteral("/plain-file");
    QFile f(regularFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ClearPartitionTables();
    // Drops error text left by an earlier test in this process, since open() expects none.
    TakeErrorText();
}

void StepsTest::TearDown()
{
    CloseLog(LogPause);
}

void StepsTest::open(Pkg &pkg, const PackageWriter &writer)
{
    const QString path = root.path() + QStringLiteral("/update.pkg");
    QString error;
    ASSERT_TRUE(writer.write(path, &error)) << error.toStdString();
    ASSERT_TRUE(pkg.open(path, logName, verifier, true));
    ASSERT_EQ(TakeErrorText(), QString());
    // Lines logged by the open itself count as seen, so newLines() starts after them.
    seen = logMessages().size();
}

void StepsTest::closeAndForget(Pkg &pkg)
{
    pkg.close(LogPause);
    // The next package logs under the same name; an old file or an old count would mix the two
    // cases.
    QFile::remove(Paths::get().logDir + QLatin1Char('/') + logName);
    seen = 0;
}

QStringList StepsTest::logMessages() const
{
    return logMessagesOf(Paths::get().logDir + QLatin1Char('/') + logName);
}

QStringList StepsTest::newLines()
{
    const QStringList all = logMessages();
    // With 3 lines seen and 5 in the log, this takes the last two.
    const QStringList fresh = all.mid(seen);
    seen = all.size();
    return fresh;
}

std::string joinLines(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}
