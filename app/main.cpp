/*
 * Reads the options, then prints the version or help, or runs the installer inside a Qt event
 * loop. StartTimer() only arms a timer, so the installation begins once exec() is running. When
 * the loop ends, the installer object is destroyed before the application object.
 */
#include "app/InstallApp.h"
#include "app/Output.h"
#include "app/TerminationSignals.h"
#include "app/Version.h"
#include "install/Paths.h"

#include <QCoreApplication>

#include <unistd.h>

namespace {

QString pkgLibVersionText()
{
    // With the present constants this gives 3.16.7.9.
    return QStringLiteral("%1.%2.%3.%4")
        .arg(Version::launcherPkgLibMajor)
        .arg(Version::launcherPkgLibMinor)
        .arg(Version::installerPkgLibMajor)
        .arg(Version::installerPkgLibMinor);
}

void printVersion()
{
    PrintLine(QStringLiteral("app-v%1 pkg-v%2").arg(QLatin1String(Version::application), pkgLibVersionText()));
}

void printHelp()
{
    const QString name = QLatin1String(Version::programName);
    const QStringList lines = {
        name + QStringLiteral(" v") + QLatin1String(Version::application),
        QStringLiteral("Completes upgrade process."),
        QStringLiteral("Pkg lib v") + pkgLibVersionText() + QStringLiteral("."),
        QString(),
        QStringLiteral("Usage: ") + name + QStringLiteral(" [-x <xml_fname>] [-p <pkg_fname>] [-s <timeout>]"),
        QString(),
        QStringLiteral("Files arguments:"),
        QStringLiteral("   -x: xml config file."),
        QStringLiteral("   -p: pkg file."),
        QStringLiteral("       If present OCM_RAM will not be read and the following assumed:"),
        QStringLiteral("       * installFlags = 0"),
        QStringLiteral("       * log file name: 001_error.log"),
        QString(),
        QStringLiteral("Options description:"),
        QStringLiteral("   -v: displays application version."),
        QStringLiteral("   -h: displays this help."),
    };
    for (const QString &line : lines)
        PrintLine(line);
}

} // namespace

int main(int argc, char *argv[])
{
    QString xmlFile;
    QString pkgFile;
    bool help = false;
    bool version = false;

    int option;
    // The colons after q and s make getopt consume their values although both are ignored: in "-s
    // 30 -p a.pkg" the 30 is skipped and -p is still read. A repeated -x or -p keeps the last
    // value.
    while ((option = getopt(argc, argv, "hvq:x:p:s:")) != -1) {
        switch (option) {
        case 'h': help = true; break;
        case 'v': version = true; break;
        case 'x': xmlFile = QString::fromLocal8Bit(optarg); break;
        case 'p': pkgFile = QString::fromLocal8Bit(optarg); break;
        default: break; // -q, -s and getopt's '?' are ignored
        }
    }

    // Tested after all options are read, so -v wins over -h in either order.
    if (version) {
        printVersion();
        return 0;
    }
    if (help) {
        printHelp();
        return 0;
    }

    // Must come before the installer object, whose panel base takes its device path from Paths.
    Paths::init();
    auto *app = new QCoreApplication(argc, argv);
    // Owned by app, so the signals stay caught while installApp is being destroyed below.
    new TerminationSignals(app);
    auto *installApp = new M418RInstallApp(xmlFile, pkgFile);
    PrintLine(QStringLiteral("starting the installer!"));
    installApp->StartTimer();
    const int result = app->exec();
    delete installApp;
    delete app;
    return result;
}
