#include "tests/support/RecordingStubs.h"

#include "tests/support/FileBytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>

QString recordingMountStubs(const SimulatedDevice &device)
{
    const QString dir = device.path(QStringLiteral("/recording-bin"));
    QDir().mkpath(dir);
    const QByteArray calls = device.path(QStringLiteral("/calls")).toUtf8();
    for (const QByteArray &command : {QByteArray("mount"), QByteArray("umount")}) {
        const QByteArray simStub = Sim::stubBinDir(device.root()).toUtf8() + "/" + command;
        const QString stub = dir + QLatin1Char('/') + QString::fromUtf8(command);
        // Without arguments the stub turns rw into ro in the listing and logs nothing. With
        // arguments it logs first and then execs the simulated stub, so the caller gets that
        // stub's output and exit status.
        writeFile(stub, "#!/bin/sh\n"
                        "if [ $# -eq 0 ]; then '" + simStub + "' | sed 's/(rw,/(ro,/'; exit 0; fi\n"
                        "echo \"" + command + " $*\" >> '" + calls + "'\n"
                        "exec '" + simStub + "' \"$@\"\n");
        QFile(stub).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return dir;
}

QByteArray mountCalls(const SimulatedDevice &device)
{
    return readAll(device.path(QStringLiteral("/calls")));
}

QStringList writtenOnPartitions(const SimulatedDevice &device)
{
    QStringList found;
    const QString emmc = device.path(QStringLiteral("/emmc"));
    QDir root(emmc);
    std::function<void(const QString &)> walk = [&](const QString &dir) {
        for (const QFileInfo &info : QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            const QString relative = root.relativeFilePath(info.filePath());
            if (relative == QLatin1String("update/LOG"))
                continue;
            // A link to a directory is listed, not entered, so the walk cannot loop or leave the
            // tree. Empty directories add nothing.
            if (info.isDir() && !info.isSymLink())
                walk(info.filePath());
            else
                found << relative;
        }
    };
    walk(emmc);
    return found;
}
