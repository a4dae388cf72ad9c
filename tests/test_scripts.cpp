// The package's scripts through the package object's operations, on
// packages made by the package writer with real shell scripts: what is
// extracted and with which mode, what runs, what is logged and recorded, and
// the condition results the condition scripts leave.
#include "app/Log.h"
#include "install/InstallProgressNotifier.h"
#include "install/Paths.h"
#include "pkg/Chunk.h"
#include "pkg/Pkg.h"
#include "pkg/PkgVerifier.h"
#include "tests/support/InstallerRun.h"
#include "tests/support/ScriptFields.h"

#include "tools/pkgwriter/PackageWriter.h"
#include "tools/pkgwriter/ScriptPayload.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

const QString ok = QStringLiteral("OK.");
const QString failed = QStringLiteral("FAILED.");
const QString extractTitle = QStringLiteral("Extracting script's chunks...");
const QString conditionTitle = QStringLiteral("Executing condition scripts...");
const QString extractedLine = QStringLiteral("        extracted.");
const QString outputHeading = QStringLiteral("            process output:");
const QString extractFailure = QStringLiteral("Error [410]: error occured extracting script chunks.\n");

QString extractingLine(const QString &name)
{
    return QStringLiteral("   extracting script ") + name;
}

// Sums what the chunks report.
class CountingNotifier : public InstallProgressNotifier
{
public:
    void notifyBytesProcessed(qint64 nBytes) override { total += nBytes; }
    qint64 total = 0;
};

int permissionBits(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

class ScriptsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        Paths::initForSysroot(root.path());
        dir = Paths::get().scriptDir;
        ASSERT_TRUE(QDir().mkpath(dir));
        TakeErrorText();
    }

    void TearDown() override { CloseLog(LogPause); }

    void addScript(PackageWriter &writer, const ScriptPayloadFields &fields)
    {
        ChunkPayload payload;
        QString error;
        ASSERT_TRUE(fields.payload(payload, &error)) << error.toStdString();
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }

    PackageWriter packageOf(const QList<ScriptPayloadFields> &scripts)
    {
        PackageWriter writer;
        writer.addHeader();
        for (const ScriptPayloadFields &fields : scripts)
            addScript(writer, fields);
        return writer;
    }

    // Writes and opens the package; the log lines of the open are passed.
    void open(Pkg &pkg, const PackageWriter &writer)
    {
        const QString path = root.path() + QStringLiteral("/update.pkg");
        QString error;
        ASSERT_TRUE(writer.write(path, &error)) << error.toStdString();
        ASSERT_TRUE(pkg.open(path, QStringLiteral("001_error.log"), verifier, true));
        ASSERT_EQ(TakeErrorText(), QString());
        seen = logMessagesOf(logPath()).size();
    }

    QString logPath() const { return Paths::get().logDir + QStringLiteral("/001_error.log"); }

    // The messages logged since the last call (or since the open).
    QStringList newLines()
    {
        const QStringList all = logMessagesOf(logPath());
        const QStringList fresh = all.mid(seen);
        seen = all.size();
        return fresh;
    }

    QByteArray contentOf(const QString &path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // A marker file the scripts below write to show that they ran.
    QString marker(const QString &name) const { return root.path() + QLatin1Char('/') + name; }

    QTemporaryDir root;
    QString dir;
    DoNothingVerifier verifier;
    int seen = 0;
};

// The package of the install sequence's usual shape: an ordinary pre.sh and
// the condition script c1.sh of condition 3. Both are extracted with mode
// 744; only c1.sh runs as a condition script, with the path and one blank as
// its command line, and its result is recorded.
TEST_F(ScriptsTest, ExtractsScriptsAndRunsOnlyTheConditionScripts)
{
    const QByteArray pre = shellScript("echo pre >> " + QFile::encodeName(marker("pre-ran")));
    const QByteArray c1 = shellScript("echo \"args=$#\"\necho c1 >> " + QFile::encodeName(marker("c1-ran")));
    CountingNotifier notifier;
    Pkg pkg(1, &notifier);
    open(pkg, packageOf({script("pre.sh", 0xFFFF, pre), script("c1.sh", 3, c1)}));

    const qint64 totalBefore = pkg.bytesToProcess();
    EXPECT_TRUE(pkg.computeBytesToProcess(dir));
    EXPECT_EQ(pkg.bytesToProcess() - totalBefore, 2 * (pre.size() + c1.size()));
    newLines();

    ASSERT_TRUE(pkg.extractScripts(dir));
    EXPECT_EQ(newLines(), (QStringList{extractTitle, extractingLine("pre.sh"), extractedLine, extractingLine("c1.sh"),
                                       extractedLine, QStringLiteral("   script chunks extracted."), ok}));
    EXPECT_EQ(TakeErrorText(), QString());
    for (const auto &[name, bytes] : {std::pair{"pre.sh", pre}, std::pair{"c1.sh", c1}}) {
        const QString path = dir + QLatin1Char('/') + QLatin1String(name);
        EXPECT_EQ(contentOf(path), bytes) << name;
        EXPECT_EQ(permissionBits(path), 0744) << name;
    }
    EXPECT_EQ(notifier.total, pre.size() + c1.size());

    EXPECT_FALSE(Chunk::conditionResult(3));
    EXPECT_TRUE(pkg.executeConditionScripts());
    EXPECT_EQ(newLines(), (QStringList{conditionTitle, QStringLiteral("Executing script '") + dir + QStringLiteral("/c1.sh '..."),
                                       outputHeading, QStringLiteral("                args=0"),
                                       QStringLiteral("    exit: true.")}));
    EXPECT_TRUE(Chunk::conditionResult(3));
    EXPECT_EQ(contentOf(marker("c1-ran")), QByteArray("c1\n"));
    EXPECT_FALSE(QFile::exists(marker("pre-ran")));
    // The second half of c1.sh's share: its length once it has run.
    EXPECT_EQ(notifier.total, pre.size() + 2 * c1.size());
    EXPECT_EQ(TakeErrorText(), QString());
}

// Exit code 0 alone satisfies a condition; a script that cannot start fails
// it too; of two scripts with one id the later decides; an id no script
// decides stays unsatisfied. The step succeeds whatever the results.
TEST_F(ScriptsTest, ConditionResultsFollowTheExitCodes)
{
    struct Case
    {
        const char *name;
        quint16 id;
        QByteArray bytes;
        bool result;
    };
    const Case cases[] = {
        {"exit0.sh", 10, shellScript("exit 0"), true},
        {"exit1.sh", 11, shellScript("exit 1"), false},
        {"exit2.sh", 12, shellScript("exit 2"), false},
        {"exit255.sh", 13, shellScript("exit 255"), false},
        // Neither a script nor a program: the system refuses to start it.
        {"garbage.sh", 14, QByteArray("\x01\x02\x03\x04", 4), false},
        {"first-true.sh", 20, shellScript("exit 0"), true},
        {"then-false.sh", 20, shellScript("exit 1"), false},
        {"first-false.sh", 21, shellScript("exit 1"), false},
        {"then-true.sh", 21, shellScript("exit 0"), true},
        {"highest-id.sh", 32767, shellScript("exit 0"), true},
    };
    QList<ScriptPayloadFields> scripts;
    for (const Case &c : cases)
        scripts << script(QLatin1String(c.name), c.id, c.bytes);
    Pkg pkg(1, nullptr);
    open(pkg, packageOf(scripts));
    ASSERT_TRUE(pkg.extractScripts(dir));
    newLines();

    EXPECT_TRUE(pkg.executeConditionScripts());
    QStringList expected = {conditionTitle};
    for (const Case &c : cases) {
        expected << QStringLiteral("Executing script '") + dir + QLatin1Char('/') + QLatin1String(c.name)
                        + QStringLiteral(" '...")
                 << outputHeading << (c.result ? QStringLiteral("    exit: true.") : QStringLiteral("    exit: false."));
    }
    EXPECT_EQ(newLines(), expected);
    for (int id : {10, 11, 12, 13, 14, 32767})
        EXPECT_EQ(Chunk::conditionResult(id), id == 10 || id == 32767) << id;
    EXPECT_FALSE(Chunk::conditionResult(20)) << "the later script of id 20 exits with 1";
    EXPECT_TRUE(Chunk::conditionResult(21)) << "the later script of id 21 exits with 0";
    EXPECT_FALSE(Chunk::conditionResult(15)) << "no script decides id 15";
    EXPECT_EQ(TakeErrorText(), QString());
}

// hasScript compares the last path component exactly; runScript appends the
// name to the directory unchanged and counts only an extracted script.
TEST_F(ScriptsTest, ScriptsAreFoundAndRunByExactName)
{
    const QByteArray pre = shellScript("echo \"pre $1 $2\"\necho oops >&2\necho ran >> "
                                       + QFile::encodeName(marker("pre-ran")));
    CountingNotifier notifier;
    Pkg pkg(1, &notifier);
    open(pkg, packageOf({script("pre.sh", 0xFFFF, pre), script("post.sh", 0xFFFF, shellScript("exit 3"))}));
    ASSERT_TRUE(pkg.extractScripts(dir));
    newLines();
    const qint64 extracted = notifier.total;

    EXPECT_TRUE(pkg.hasScript(QStringLiteral("pre.sh")));
    EXPECT_TRUE(pkg.hasScript(QStringLiteral("post.sh")));
    for (const char *name : {"PRE.SH", "Pre.sh", "/pre.sh", "pre", "clean.sh", ""})
        EXPECT_FALSE(pkg.hasScript(QLatin1String(name))) << name;

    // As the install sequence names it: with its leading slash. Standard
    // error is not logged.
    EXPECT_TRUE(pkg.runScript(dir, QStringLiteral("/pre.sh"), {QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(newLines(), (QStringList{QStringLiteral("Executing script '/pre.sh a b'..."), outputHeading,
                                       QStringLiteral("                pre a b"), ok}));
    EXPECT_EQ(notifier.total - extracted, pre.size());

    EXPECT_FALSE(pkg.runScript(dir, QStringLiteral("/post.sh"), {}));
    EXPECT_EQ(newLines(), (QStringList{QStringLiteral("Executing script '/post.sh'..."), outputHeading, failed}));

    // Without the slash the command is the directory's name run together
    // with the script's, which does not exist.
    EXPECT_FALSE(pkg.runScript(dir, QStringLiteral("pre.sh"), {}));
    EXPECT_EQ(newLines(), (QStringList{QStringLiteral("Executing script 'pre.sh'..."), outputHeading, failed}));

    // A script put there by someone else runs, but is not one of the
    // package's scripts.
    const QString stray = dir + QStringLiteral("/stray.sh");
    {
        QFile f(stray);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(shellScript("echo stray >> " + QFile::encodeName(marker("stray-ran"))));
    }
    ASSERT_TRUE(QFile::setPermissions(stray, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    EXPECT_FALSE(pkg.runScript(dir, QStringLiteral("/stray.sh"), {}));
    EXPECT_EQ(contentOf(marker("stray-ran")), QByteArray("stray\n"));
    newLines();

    EXPECT_EQ(contentOf(marker("pre-ran")), QByteArray("ran\n"));
    EXPECT_EQ(notifier.total - extracted, pre.size() + QByteArray(shellScript("exit 3")).size());
    EXPECT_EQ(TakeErrorText(), QString());
}

// The capturing run logs nothing and hands both outputs to the caller.
TEST_F(ScriptsTest, CapturingRunLeavesNoLogLine)
{
    const QByteArray post = shellScript("echo \"to out $1\"\necho \"to err\" >&2");
    CountingNotifier notifier;
    Pkg pkg(1, &notifier);
    open(pkg, packageOf({script("post.sh", 0xFFFF, post), script("fail.sh", 0xFFFF, shellScript("echo x; exit 1"))}));
    ASSERT_TRUE(pkg.extractScripts(dir));
    newLines();
    const qint64 extracted = notifier.total;

    QString out;
    QString err;
    EXPECT_TRUE(pkg.runScriptCapturing(dir, QStringLiteral("/post.sh"), {QStringLiteral("arg")}, out, err));
    EXPECT_EQ(out, QStringLiteral("to out arg\n"));
    EXPECT_EQ(err, QStringLiteral("to err\n"));
    EXPECT_EQ(notifier.total - extracted, post.size());

    EXPECT_FALSE(pkg.runScriptCapturing(dir, QStringLiteral("/fail.sh"), {}, out, err));
    EXPECT_EQ(out, QStringLiteral("x\n"));
    EXPECT_FALSE(pkg.runScriptCapturing(dir, QStringLiteral("/missing.sh"), {}, out, err));

    EXPECT_EQ(newLines(), QStringList());
    EXPECT_EQ(TakeErrorText(), QString());
}

// Packages without scripts, or with ordinary scripts only.
TEST_F(ScriptsTest, PackagesWithoutConditionScripts)
{
    {
        Pkg pkg(1, nullptr);
        PackageWriter writer;
        writer.addHeader();
        writer.addChunk(25, QByteArray("not a script"));
        open(pkg, writer);
        QString out;
        QString err;
        EXPECT_FALSE(pkg.executeConditionScripts());
        EXPECT_FALSE(pkg.runScript(dir, QStringLiteral("/pre.sh"), {}));
        EXPECT_FALSE(pkg.runScriptCapturing(dir, QStringLiteral("/pre.sh"), {}, out, err));
        EXPECT_FALSE(pkg.hasScript(QStringLiteral("pre.sh")));
        EXPECT_EQ(newLines(), (QStringList{conditionTitle, QStringLiteral("   no chunk scripts found."),
                                           QStringLiteral("   no chunk scripts found.")}));
        // Extracting no scripts succeeds and leaves the kind without scripts.
        EXPECT_TRUE(pkg.extractScripts(dir));
        EXPECT_FALSE(pkg.executeConditionScripts());
        EXPECT_EQ(newLines(), (QStringList{extractTitle, QStringLiteral("   script chunks extracted."), ok,
                                           conditionTitle, QStringLiteral("   no chunk scripts found.")}));
        pkg.close(LogPause);
        QFile::remove(logPath());
    }
    {
        Pkg pkg(1, nullptr);
        open(pkg, packageOf({script("pre.sh", 0xFFFF, shellScript("exit 0")),
                             // Bit 15 set makes any word an ordinary script.
                             script("odd.sh", 0x8000 | 60, shellScript("echo ran > " + QFile::encodeName(marker("odd"))))}));
        ASSERT_TRUE(pkg.extractScripts(dir));
        newLines();
        EXPECT_TRUE(pkg.executeConditionScripts());
        EXPECT_EQ(newLines(), QStringList{conditionTitle});
        EXPECT_FALSE(QFile::exists(marker("odd")));
        EXPECT_FALSE(Chunk::conditionResult(60));
    }
    EXPECT_EQ(TakeErrorText(), QString());
}

// An empty script is an empty file with mode 744; its digest is that of no
// data. A name as long as a file name can be is taken. Extracting twice
// writes every script again and lists it again.
TEST_F(ScriptsTest, EmptyScriptLongestNameAndSecondExtraction)
{
    const QString longest(255, QLatin1Char('l'));
    Pkg pkg(1, nullptr);
    open(pkg, packageOf({script("empty.sh", 0xFFFF, QByteArray()), script(longest, 0xFFFF, "x"),
                         script("c.sh", 40, shellScript("exit 0"))}));
    ASSERT_TRUE(pkg.extractScripts(dir));
    const QString empty = dir + QStringLiteral("/empty.sh");
    EXPECT_EQ(QFileInfo(empty).size(), 0);
    EXPECT_EQ(permissionBits(empty), 0744);
    EXPECT_EQ(contentOf(dir + QLatin1Char('/') + longest), QByteArray("x"));
    EXPECT_TRUE(pkg.hasScript(longest));

    ASSERT_TRUE(QFile::remove(empty));
    ASSERT_TRUE(pkg.extractScripts(dir));
    EXPECT_TRUE(QFile::exists(empty));
    newLines();
    // c.sh is listed twice now, and runs twice.
    EXPECT_TRUE(pkg.executeConditionScripts());
    const QString run = QStringLiteral("Executing script '") + dir + QStringLiteral("/c.sh '...");
    EXPECT_EQ(newLines(), (QStringList{conditionTitle, run, outputHeading, QStringLiteral("    exit: true."), run,
                                       outputHeading, QStringLiteral("    exit: true.")}));
    EXPECT_EQ(TakeErrorText(), QString());
}

// A script chunk that fails ends the step at that chunk: its lines, then
// "FAILED." and the step's record; scripts before it stay extracted, those
// after it are not touched.
TEST_F(ScriptsTest, FailingScriptChunks)
{
    const QString good = QStringLiteral("good.sh");
    const QString after = QStringLiteral("after.sh");
    const auto invalidName = [](const QString &name) {
        return QStringLiteral("   invalid script name: '") + name + QStringLiteral("'.");
    };
    const auto bad = [](const QString &name) { return script(name, 0xFFFF, shellScript("exit 0")); };
    ScriptPayloadFields mismatch = bad(QStringLiteral("mismatch.sh"));
    mismatch.digest = QByteArray(16, 'x');

    struct Case
    {
        const char *what;
        // The failing chunk, as raw payload bytes.
        ChunkPayload payload;
        QStringList lines;
        // A file the failure leaves in the script directory; empty for none.
        QString leftOver;
    };
    const auto payloadOf = [](const ScriptPayloadFields &fields) {
        ChunkPayload p;
        fields.payload(p);
        return p;
    };
    const QByteArray digest(16, '\0');
    const QString shortFields = QStringLiteral("        script chunk too short for its fields.");
    QList<Case> cases = {
        {"digest mismatch", payloadOf(mismatch),
         {extractingLine("mismatch.sh"), QStringLiteral("   error occurred verifying script integrity.")},
         QStringLiteral("mismatch.sh")},
        {"digest cut", ChunkPayload(QByteArray(10, 'd')), {}, QString()},
        {"no condition word", ChunkPayload(digest), {shortFields},
         QString()},
        {"name without terminator", ChunkPayload().bytes(digest).u16(3).chars("noend.sh"),
         {shortFields}, QString()},
        {"name longer than a file name", payloadOf(bad(QString(256, QLatin1Char('n')))),
         {QStringLiteral("   invalid script name: longer than 255 bytes.")}, QString()},
        {"script written where a directory is", payloadOf(bad(QStringLiteral("taken.sh"))),
         {extractingLine("taken.sh"), QStringLiteral("   error occurred extracting script.")}, QString()},
    };
    // Names that would put the script anywhere but in the directory.
    for (const char *name : {"../evil.sh", "sub/evil.sh", "/evil.sh", "..", ".", ""})
        cases << Case{name, payloadOf(bad(QLatin1String(name))), {invalidName(QLatin1String(name))}, QString()};

    for (const Case &c : cases) {
        ASSERT_TRUE(QDir(dir).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/taken.sh")));
        PackageWriter writer;
        writer.addHeader();
        addScript(writer, script(good, 0xFFFF, shellScript("exit 0")));
        writer.addChunk(ScriptPayloadFields::chunkType, c.payload);
        addScript(writer, script(after, 0xFFFF, shellScript("exit 0")));
        Pkg pkg(1, nullptr);
        open(pkg, writer);

        EXPECT_FALSE(pkg.extractScripts(dir)) << c.what;
        EXPECT_EQ(newLines(),
                  QStringList({extractTitle, extractingLine(good), extractedLine}) + c.lines + QStringList{failed})
            << c.what;
        EXPECT_EQ(TakeErrorText(), extractFailure) << c.what;
        EXPECT_TRUE(pkg.hasScript(good)) << c.what;
        EXPECT_FALSE(pkg.hasScript(after)) << c.what;
        EXPECT_FALSE(QFile::exists(dir + QLatin1Char('/') + after)) << c.what;
        // Nothing is removed, and nothing lands outside the directory.
        QStringList expectedFiles = {good, QStringLiteral("taken.sh")};
        if (!c.leftOver.isEmpty())
            expectedFiles << c.leftOver;
        expectedFiles.sort();
        EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name), expectedFiles) << c.what;
        EXPECT_FALSE(QFile::exists(Paths::get().tmpDir + QStringLiteral("/evil.sh"))) << c.what;
        EXPECT_FALSE(QFile::exists(QStringLiteral("/evil.sh"))) << c.what;
        pkg.close(LogPause);
        QFile::remove(logPath());
    }
}

// A chmod that fails leaves the script as written, logs chmod's standard
// error and records 412 before the step's own record.
TEST_F(ScriptsTest, PermissionChangeFailure)
{
    const QString stubs = root.path() + QStringLiteral("/stubs");
    ASSERT_TRUE(QDir().mkpath(stubs));
    {
        QFile chmod(stubs + QStringLiteral("/chmod"));
        ASSERT_TRUE(chmod.open(QIODevice::WriteOnly));
        // The arguments are echoed to show that the path arrives whole.
        chmod.write("#!/bin/sh\necho \"chmod: refused $# [$1] [$2]\" >&2\nexit 1\n");
    }
    ASSERT_TRUE(QFile::setPermissions(stubs + QStringLiteral("/chmod"),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(stubs) + ':' + oldPath);

    const QString name = QStringLiteral("with blank.sh");
    Pkg pkg(1, nullptr);
    open(pkg, packageOf({script(name, 5, shellScript("exit 0"))}));
    const bool extracted = pkg.extractScripts(dir);
    qputenv("PATH", oldPath);

    EXPECT_FALSE(extracted);
    const QString path = dir + QLatin1Char('/') + name;
    EXPECT_EQ(newLines(), (QStringList{extractTitle, extractingLine(name),
                                       QStringLiteral("   error occurred changing script permissions."),
                                       QStringLiteral("            process stderr:"),
                                       QStringLiteral("                chmod: refused 2 [744] [") + path + QStringLiteral("]"),
                                       failed}));
    EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [412]: \n") + extractFailure);
    EXPECT_EQ(contentOf(path), shellScript("exit 0"));
    EXPECT_FALSE(pkg.hasScript(name));
}

// The step's preconditions; and a script chunk too short for its own
// header cannot be counted.
TEST_F(ScriptsTest, PreconditionsAndCounting)
{
    const QString missing = root.path() + QStringLiteral("/missing");
    {
        ASSERT_TRUE(OpenLog(QStringLiteral("001_error.log")));
        Pkg pkg(1, nullptr);
        EXPECT_FALSE(pkg.extractScripts(dir));
        EXPECT_FALSE(pkg.extractScripts(missing));
        EXPECT_EQ(newLines(), (QStringList{extractTitle, failed, extractTitle, failed}));
        EXPECT_EQ(TakeErrorText(), QStringLiteral("Error [401]: .pkg file verify failed.\n"
                                                  "Error [408]: Invalid extraction path: '")
                                       + missing + QStringLiteral("'\n"));
        CloseLog(LogPause);
        QFile::remove(logPath());
    }
    {
        PackageWriter writer = packageOf({script("a.sh", 0xFFFF, "abc")});
        writer.addChunk(ScriptPayloadFields::chunkType, ChunkPayload().bytes(QByteArray(16, '\0')).u16(1).chars("x"));
        Pkg pkg(1, nullptr);
        open(pkg, writer);
        const qint64 before = pkg.bytesToProcess();
        EXPECT_FALSE(pkg.computeBytesToProcess(dir));
        EXPECT_EQ(newLines(), (QStringList{QStringLiteral("Calculating bytes to process..."),
                                           QStringLiteral("        script chunk too short for its fields."), failed}));
        EXPECT_EQ(TakeErrorText(),
                  QStringLiteral("Error [420]: error occured calculating bytes to process for scripts\n"));
        // The script before it was counted.
        EXPECT_EQ(pkg.bytesToProcess() - before, 6);
    }
}

// The writer takes a script from a file as from memory, and refuses what it
// cannot build.
TEST(ScriptPayload, FromAFileAsFromMemory)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QByteArray bytes = shellScript("echo from a file");
    const QString source = tmp.path() + QStringLiteral("/source.sh");
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    ScriptPayloadFields fromFile = script("c.sh", 7, QByteArray());
    fromFile.sourceFile = source;
    ChunkPayload filePayload;
    ChunkPayload memoryPayload;
    ASSERT_TRUE(fromFile.payload(filePayload));
    ASSERT_TRUE(script("c.sh", 7, bytes).payload(memoryPayload));
    EXPECT_EQ(filePayload.toByteArray(), memoryPayload.toByteArray());
    EXPECT_EQ(memoryPayload.toByteArray().left(16), QCryptographicHash::hash(bytes, QCryptographicHash::Md5));

    QString error;
    fromFile.sourceFile = tmp.path() + QStringLiteral("/missing.sh");
    EXPECT_FALSE(fromFile.payload(filePayload, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("missing.sh"))) << error.toStdString();
    ScriptPayloadFields shortDigest = script("c.sh", 7, bytes);
    shortDigest.digest = QByteArray(15, 'd');
    EXPECT_FALSE(shortDigest.payload(filePayload, &error));
}

} // namespace
