/*
 * Stores a package on the simulated memory card; a failed step is recorded as a non-fatal test
 * failure, so the path comes back either way.
 */
#include "tests/support/MemoryCard.h"

#include "tests/support/InstallerRun.h"

#include "tools/pkgwriter/PackageWriter.h"

#include <QDir>

#include <gtest/gtest.h>

QString putOnMemoryCard(const SimulatedDevice &device, const PackageWriter &writer)
{
    const QString pkg = device.path(QStringLiteral("/media/update.pkg"));
    EXPECT_TRUE(QDir().mkpath(device.path(QStringLiteral("/media"))));
    QString error;
    EXPECT_TRUE(writer.write(pkg, &error)) << error.toStdString();
    return pkg;
}
