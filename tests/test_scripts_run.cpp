// Runs of the real installer on packages that carry shell scripts.
#include "support/InstallerRun.h"

#include "PackageWriter.h"
#include "ScriptPayload.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

QByteArray shellScript(const QByteArray &body)
{
    return "#!/bin/sh\n" + body + "\n";
}

ScriptPayloadFields script(const QString &name, quint16 condition, const QByteArray &bytes)
{
    ScriptPayloadFields fields;
    fields.name = name;
    fields.condition = condition;
    fields.script = bytes;
    return fields;
}

struct ScriptRun
{
    RunResult result;
    QStringList log;
    qint64 packageSize = 0;
};

ScriptRun install(SimulatedDevice &device, const QList<ScriptPayloadFields> &scripts,
                  quint16 packageType = 2)
{
    HeaderFields header;
    header.packageType = packageType;
    PackageWriter writer;
    writer.addHeader(header);
    for (const ScriptPayloadFields &fields : scripts) {
        ChunkPayload payload;
        QString error;
        EXPECT_TRUE(fields.payload(payload, &error)) << error.toStdString();
        writer.addChunk(ScriptPayloadFields::chunkType, payload);
    }
    ScriptRun run;
    const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
    EXPECT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    EXPECT_TRUE(writer.write(pkg));
    run.packageSize = writer.packageSize();
    RunOptions options;
    options.args = {QStringLiteral("-p"), pkg};
    run.result = runInstaller(device, options);
    run.log = device.logMessages();
    return run;
}

// Each script counts twice its length in the byte total the run reports:
// once for its extraction, once for its run.
TEST(ScriptsRun, ScriptsCountTwiceTheirLengthInTheByteTotal)
{
    SimulatedDevice device;
    const QByteArray pre = shellScript("exit 0");
    const QByteArray c1 = shellScript("echo condition three\nexit 0");
    const ScriptRun run = install(device, {script("pre.sh", 0xFFFF, pre), script("c1.sh", 3, c1)});
    ASSERT_TRUE(run.result.sawFinalLine) << run.result.out.toStdString();
    const QStringList counts = byteCountLines(run.result);
    ASSERT_GE(counts.size(), 2) << run.result.out.toStdString();
    EXPECT_EQ(counts.at(0), QStringLiteral("Byte count is %1").arg(run.packageSize));
    EXPECT_EQ(counts.at(1), QStringLiteral("Byte count is %1").arg(2 * (pre.size() + c1.size())));
    EXPECT_TRUE(containsInOrder(run.log, {QStringLiteral("Calculating bytes to process..."), QStringLiteral("OK.")}))
        << run.log.join(QLatin1Char('\n')).toStdString();
}

} // namespace
