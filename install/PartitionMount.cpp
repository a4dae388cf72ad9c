#include "install/PartitionMount.h"

#include "install/ProcessRunner.h"

#include <QStringList>

namespace {

// Modes as the listing shows them and as the mount command is asked for.
constexpr int ReadOnlyMode = 0;
constexpr int ReadWriteMode = 1;

QString modeOption(int mode)
{
    return mode == ReadWriteMode ? QStringLiteral("-w") : QStringLiteral("-r");
}

int runMount(const QStringList &arguments, QByteArray &out)
{
    return ExecuteProcess(nullptr, QStringLiteral("mount"), arguments, out);
}

int runUmount(const QString &mountPoint)
{
    QByteArray out;
    return ExecuteProcess(nullptr, QStringLiteral("umount"), {mountPoint}, out);
}

} // namespace

PartitionMount::PartitionMount(const QString &mountPoint)
    : m_mountPoint(mountPoint)
{
}

PartitionMount::~PartitionMount()
{
    if (m_mountedHere)
        Unmount();
}

bool PartitionMount::Mount(bool readWrite)
{
    const int wanted = readWrite ? ReadWriteMode : ReadOnlyMode;

    QByteArray listing;
    runMount({}, listing);
    m_wasMounted = false;
    const QStringList lines = QString::fromLocal8Bit(listing).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (!line.contains(m_mountPoint))
            continue;
        m_wasMounted = true;
        m_previousMode = line.contains(QLatin1String("rw,")) ? ReadWriteMode : ReadOnlyMode;
        if (m_previousMode == wanted)
            return true;
        runUmount(m_mountPoint);
        break;
    }

    // The device and file-system type come from the system's mount table.
    QByteArray out;
    if (runMount({modeOption(wanted), m_mountPoint}, out) != 0)
        return false;
    m_mountedHere = true;
    return true;
}

bool PartitionMount::Unmount()
{
    if (!m_mountedHere)
        return true;
    if (runUmount(m_mountPoint) != 0)
        return false;
    if (!m_wasMounted) {
        m_mountedHere = false;
        return true;
    }

    // Put back what was found.
    if (m_previousMode != ReadWriteMode && m_previousMode != ReadOnlyMode)
        return false;
    QByteArray out;
    const int status = runMount({modeOption(m_previousMode), m_mountPoint}, out);
    m_mountedHere = false;
    return status == 0;
}

bool MountPartition(bool mount, PartitionMount &handle)
{
    return mount ? handle.Mount(true) : handle.Unmount();
}
