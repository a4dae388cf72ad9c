// ctest-labels: run threads
// The progress a whole run shows on the panel, for a package built with
// every kind of chunk (system files, scripts and condition scripts,
// directories, files in every stored form, links, tars, with entries that
// their condition skips): the reports add up exactly to the printed byte
// total, never pass it, and reach 100 % only with the last report.
#include "tests/support/InstallerRun.h"

#include "tools/panelview/PanelRecording.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QByteArray cipherKey = "0123456789abcdef";

// The panel shows a percentage as two decimal digits in field 3 (one value
// message to field 3, brightness 127) and as a bar level; 100 % leaves only
// its first two digits, "10", which its bar level of 127 tells from 10 %.
// Returns the percentages shown between the start's clear and DONE's.
QList<int> shownPercentages(const QByteArray &panel, QString *problem)
{
    const QList<PanelView::Message> messages = PanelView::decode(panel).messages;
    QList<int> shown;
    int clears = 0;
    for (int i = 0; i < messages.size() && clears < 2; ++i) {
        const PanelView::Message &m = messages.at(i);
        if (m.type == PanelView::ClearAll) {
            ++clears;
            continue;
        }
        if (clears != 1 || m.type != PanelView::HexValue || m.byte6 != 3 * 64 + 127 / 4)
            continue;
        int percent = (m.byte7 >> 4) * 10 + (m.byte7 & 0x0F);
        if (m.byte7 == 0x10 && i + 1 < messages.size() && messages.at(i + 1).type == PanelView::BarElement
            && messages.at(i + 1).byte7 == 127)
            percent = 100;
        shown << percent;
    }
    if (clears < 2)
        *problem = QStringLiteral("the panel was not cleared for DONE");
    return shown;
}

QString joined(const QList<int> &values)
{
    QStringList texts;
    for (int v : values)
        texts << QString::number(v);
    return texts.join(QLatin1Char(' '));
}

class ProgressRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "owners other than the user's own need root (run under fakeroot)";
        ASSERT_TRUE(sources.isValid());
        makeSources();
    }

    QString source(const QString &name) const { return sources.path() + QLatin1Char('/') + name; }

    void put(const QString &name, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(source(name)).absolutePath());
        QFile f(source(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void makeSources()
    {
        put(QStringLiteral("cipher.key"), cipherKey + "\n");
        put(QStringLiteral("sys/MLO"), QByteArray(3001, 'm'));
        put(QStringLiteral("sys/app"), QByteArray(20007, 'a'));
        put(QStringLiteral("sys/uImage"), QByteArray(70001, 'k'));
        for (const char *name : {"pre.sh", "clean.sh", "format.sh"})
            put(QStringLiteral("scripts/") + QLatin1String(name), "#!/bin/sh\nexit 0\n");
        put(QStringLiteral("scripts/yes.sh"), "#!/bin/sh\nexit 0\n");
        put(QStringLiteral("scripts/no.sh"), "#!/bin/sh\nexit 1\n");
        QByteArray plain;
        for (int i = 0; i < 5003; ++i)
            plain += char(i * 7);
        put(QStringLiteral("files/plain.bin"), plain);
        QByteArray text;
        for (int i = 0; i < 150001; ++i)
            text += char('a' + i % 977 % 26);
        put(QStringLiteral("files/text.bin"), text);
        QByteArray samples;
        for (int i = 0; i < 40001; ++i) {
            const qint16 s = qint16((i * 37) % 20000 - 10000);
            samples += char(s & 0xff);
            samples += char((s >> 8) & 0xff);
        }
        put(QStringLiteral("files/samples.raw"), samples);
        put(QStringLiteral("tree/bin/tool"), "#!/bin/sh\necho tool\n");
        put(QStringLiteral("tree/etc/conf"), QByteArray(12345, 'c'));
        put(QStringLiteral("tree/etc/empty"), QByteArray());
        ASSERT_TRUE(QFile::link(QStringLiteral("../bin/tool"), source(QStringLiteral("tree/etc/tool"))));
        put(QStringLiteral("plain/data/a.bin"), QByteArray(777, 'p'));
        put(QStringLiteral("plain/post_tar.sh"), "#!/bin/sh\nexit 0\n");
    }

    // post.sh, `length` bytes long.
    void putPostScript(int length)
    {
        QByteArray script = "#!/bin/sh\nexit 0\n#";
        script += QByteArray(length - script.size() - 1, 'x');
        script += '\n';
        put(QStringLiteral("scripts/post.sh"), script);
    }

    bool build(const QString &pkg)
    {
        const QByteArray xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<OZM_PKG>\n"
            "  <HEADER TYPE=\"maintenance\" DESC=\"progress\"><MACH_ID ID=\"7\"/></HEADER>\n"
            "  <SYSFILE KIND=\"BOOT_MLO\" SOURCE=\"sys/MLO\"/>\n"
            "  <SYSFILE KIND=\"SERVICE_APP\" SOURCE=\"sys/app\"/>\n"
            "  <SYSFILE KIND=\"USER_KERNEL\" SOURCE=\"sys/uImage\"/>\n"
            "  <SCRIPT SOURCE=\"scripts/pre.sh\"/>\n"
            "  <SCRIPT SOURCE=\"scripts/clean.sh\"/>\n"
            "  <SCRIPT SOURCE=\"scripts/format.sh\"/>\n"
            "  <SCRIPT SOURCE=\"scripts/post.sh\"/>\n"
            "  <SCRIPT SOURCE=\"scripts/yes.sh\" DECIDES=\"1\"/>\n"
            "  <SCRIPT SOURCE=\"scripts/no.sh\" DECIDES=\"2\"/>\n"
            "  <DIR PATH=\"/rootfs/opt/app\" MODE=\"0755\"/>\n"
            "  <DIR PATH=\"/rootfs/opt/app/yes\" CONDITION=\"1\"/>\n"
            "  <DIR PATH=\"/rootfs/opt/never\" CONDITION=\"2\"/>\n"
            "  <FILE SOURCE=\"files/plain.bin\" DEST=\"/rootfs/opt/app/plain.bin\"/>\n"
            "  <FILE SOURCE=\"files/text.bin\" DEST=\"/rootfs/opt/app/text.qt\" COMPR=\"qt\"/>\n"
            "  <FILE SOURCE=\"files/samples.raw\" DEST=\"/rootfs/opt/app/samples.raw\" COMPR=\"flac\"/>\n"
            "  <FILE SOURCE=\"files/samples.raw\" DEST=\"/rootfs/opt/app/samples.des\" COMPR=\"flac\" ENCR=\"des\"/>\n"
            "  <FILE SOURCE=\"files/plain.bin\" DEST=\"/rootfs/opt/app/plain.bf\" ENCR=\"blowfish\"/>\n"
            "  <FILE SOURCE=\"files/text.bin\" DEST=\"/rootfs/opt/app/never.qt\" COMPR=\"qt\" CONDITION=\"2\"/>\n"
            "  <LINK PATH=\"/rootfs/opt/app/link\" TARGET=\"plain.bin\"/>\n"
            "  <LINK PATH=\"/rootfs/opt/app/never.lnk\" TARGET=\"x\" CONDITION=\"2\"/>\n"
            "  <TAR SOURCE=\"tree\" DEST=\"/rootfs/opt/app/tree.tar.gz\"/>\n"
            "  <TAR SOURCE=\"plain\" DEST=\"/rootfs/opt/plain.tar\"/>\n"
            "  <TAR SOURCE=\"tree\" DEST=\"/rootfs/opt/never.tar.bz2\" CONDITION=\"2\"/>\n"
            "</OZM_PKG>\n";
        put(QStringLiteral("package.xml"), xml);
        QProcess builder;
        startBuilt(builder, toolPath(QStringLiteral("ozm-pkg-build")),
                   {source(QStringLiteral("package.xml")), QStringLiteral("-o"), pkg, QStringLiteral("--key-file"),
                    source(QStringLiteral("cipher.key"))});
        if (!builder.waitForFinished(60000) || builder.exitCode() != 0) {
            ADD_FAILURE() << builder.readAllStandardError().constData();
            return false;
        }
        return true;
    }

    struct Outcome
    {
        qint64 total = -1;
        QList<int> percentages;
    };

    // Builds the package with a post.sh of `postLength` bytes and installs
    // it on a fresh instrument.
    Outcome install(int postLength)
    {
        putPostScript(postLength);
        Sim::Options options;
        options.cipherKey = cipherKey;
        SimulatedDevice device(options);
        const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
        QDir().mkpath(QFileInfo(pkg).absolutePath());
        Outcome outcome;
        if (!build(pkg))
            return outcome;
        RunOptions run;
        run.args = {QStringLiteral("-p"), pkg};
        const RunResult result = runInstaller(device, run);
        EXPECT_TRUE(result.sawFinalLine) << result.out.toStdString();
        EXPECT_EQ(result.lines.value(result.lines.size() - 1), QStringLiteral("Would show OK on the matrix controller here."))
            << result.out.toStdString()
            << device.logMessages(device.logFiles().value(0)).join(QLatin1Char('\n')).toStdString();
        const QStringList counts = byteCountLines(result);
        EXPECT_EQ(counts.size(), 2) << result.out.toStdString();
        outcome.total = counts.value(1).mid(QStringLiteral("Byte count is ").size()).toLongLong();
        QString problem;
        outcome.percentages = shownPercentages(device.panelBytes(), &problem);
        EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        return outcome;
    }

    QTemporaryDir sources;
};

// Every shown percentage lies between 0 and 100, none goes back, and 100
// comes once, last.
void expectRisesToAHundredAtTheEnd(const QList<int> &shown)
{
    ASSERT_FALSE(shown.isEmpty());
    for (int i = 0; i < shown.size(); ++i) {
        EXPECT_GE(shown.at(i), 0) << joined(shown).toStdString();
        EXPECT_LE(shown.at(i), 100) << joined(shown).toStdString();
        if (i > 0) {
            EXPECT_GT(shown.at(i), shown.at(i - 1)) << joined(shown).toStdString();
        }
    }
    EXPECT_EQ(shown.last(), 100) << joined(shown).toStdString();
    EXPECT_EQ(shown.count(100), 1) << joined(shown).toStdString();
}

TEST_F(ProgressRun, ReportsAddUpExactlyToTheByteTotalAndReachItWithTheLastReport)
{
    // The panel shows whole percentages only. The last report of a run is
    // the length of post.sh, after it has run; a post.sh of the right length
    // puts the sum before that report just below a percentage step, so that
    // a single byte reported too many before it shows one percent more, and
    // one too few anywhere keeps the end below 100 %.
    const int firstLength = 100;
    const Outcome first = install(firstLength);
    ASSERT_GT(first.total, 0);
    expectRisesToAHundredAtTheEnd(first.percentages);

    const qint64 rest = first.total - 2 * firstLength; // everything but post.sh
    int length = firstLength;
    for (;; ++length) {
        const qint64 total = rest + 2 * length;
        const qint64 before = total - length;
        if ((100 * before) % total >= total - 100)
            break;
        ASSERT_LT(length, 100000) << "no post.sh length puts the sum below a step";
    }
    const Outcome second = install(length);
    const qint64 total = rest + 2 * length;
    // The total holds every entry, the skipped ones too, post.sh twice.
    EXPECT_EQ(second.total, total);
    expectRisesToAHundredAtTheEnd(second.percentages);
    ASSERT_GE(second.percentages.size(), 2);
    EXPECT_EQ(second.percentages.at(second.percentages.size() - 2), int(100 * (total - length) / total))
        << "total " << total << ", post.sh " << length << ": " << joined(second.percentages).toStdString();
}

} // namespace
