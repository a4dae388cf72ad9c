#include "app/InstallApp.h"

#include "app/InstallerConfig.h"
#include "app/Output.h"
#include "install/ParametersReader.h"
#include "install/Paths.h"
#include "install/RegularFile.h"
#include "pkg/SignatureVerifier.h"

#include <QFile>
#include <QTextStream>

namespace {

// The loading animation: one dark LED runs along the row and back, with one
// frame in which all are lit at the turn. Its position and direction carry
// on for the life of the process.
const int loadingLeds[8] = {6, 7, 8, 9, 4, 3, 2, 5};
int loadingPosition = 0;
int loadingStep = 1;

// LEDs darkened whenever a package script ends.
const int firstScriptLed = 113;
const int lastScriptLed = 159;

// First line of a status file written by the package scripts; a file that
// cannot be read gives an empty line, and so does a pipe or a device, which
// would stop the panel for good.
QString firstLineOf(const QString &fileName)
{
    QFile file(fileName);
    if (!RegularFile::open(file, QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream stream(&file);
    return stream.readLine();
}

} // namespace

M418RInstallApp::M418RInstallApp(const QString &xmlFile, const QString &pkgFileName)
    : xmlFile(xmlFile)
    , pkgFileName(pkgFileName)
    , dateTimeMode(0)
    , completedOk(false)
    , totalBytes(0)
{
    installTimer = new QTimer(this);
    installTimer->setSingleShot(true);
    installTimer->setInterval(250);
    connect(installTimer, &QTimer::timeout, this, &M418RInstallApp::OnInstallTimeout);

    connect(&installThread, &InstallThread::NewActivityStarted,
            this, &M418RInstallApp::OnInstallNewActivity);
    connect(&installThread, &InstallThread::Done, this, &M418RInstallApp::OnInstallCompleted);
    connect(&installThread, &InstallThread::InstallProgressed,
            this, &M418RInstallApp::OnInstallProgressed);
    connect(&installThread, &InstallThread::BytesToProcessCalculated,
            this, &M418RInstallApp::OnInstallByteCountCalculated);
    connect(&installThread, &InstallThread::scriptStarted, this, &M418RInstallApp::OnScriptStarted);
}

M418RInstallApp::~M418RInstallApp()
{
    // A run still waiting for it must not wait for a whole package.
    earlyDigest.stop();
}

void M418RInstallApp::StartTimer()
{
    installTimer->start();
    // On a device with trusted signing keys the package named on the command
    // line is read for its signature digests while the timer runs; opening
    // it takes that reading if the files are still the ones read. That is
    // safe there only because every block is checked again against its
    // digest when it is used. A device without keys relies on the package
    // digest alone, read at open (it gained nothing measurable from reading
    // ahead). A package handed over in on-chip RAM or one not there yet is
    // read at open.
    if (!pkgFileName.isEmpty() && QFile::exists(pkgFileName)
        && SignatureVerifier::isProvisioned(Paths::get().signingKeyFile)) {
        installThread.UseEarlyDigest(&earlyDigest);
        earlyDigest.start(pkgFileName);
    }
}

void M418RInstallApp::OnInstallTimeout()
{
    if (installTimer->isSingleShot() && !completedOk) {
        Clear();
        installTimer->stop();
        installTimer->setSingleShot(false);
        installTimer->setInterval(200);
        installTimer->start();
        StartInstallation();
    } else if (!installTimer->isSingleShot()) {
        AnimateLoading();
    } else {
        PrintLine(QStringLiteral("Would show OK on the matrix controller here."));
        WriteUpdateSuccess();
    }
}

void M418RInstallApp::StartInstallation()
{
    QString logName;
    int installFlags = 0;
    bool firstInstall;
    if (pkgFileName.isEmpty()) {
        // A failed read leaves the values as they were; the thread then
        // fails to find the package and reports it.
        ParametersReader::instance().read(pkgFileName, logName, installFlags);
        firstInstall = false;
    } else {
        logName = QStringLiteral("001_error.log");
        installFlags = 0;
        PrintLine(QStringLiteral("First SD install:"));
        firstInstall = true;
    }
    PrintLine(QStringLiteral("Installing ") + pkgFileName);
    PrintLine(QStringLiteral("Log file is: ") + logName);
    PrintLine(QStringLiteral("Install flags = ") + QString::number(uint(installFlags)));

    ReadConfig();

    installThread.Start(firstInstall, pkgFileName, logName, dateTimeMode, installFlags & 1);
}

void M418RInstallApp::OnInstallNewActivity(const QString &message)
{
    PrintLine(message);
}

void M418RInstallApp::OnInstallByteCountCalculated(qint64 count)
{
    totalBytes = count;
    PrintLine(QStringLiteral("Byte count is ") + QString::number(count));
}

void M418RInstallApp::OnInstallProgressed(qint64 bytes)
{
    // No total yet means nothing to measure against: show 0 rather than
    // divide by zero.
    const qint64 percent = totalBytes == 0 ? 0 : bytes * 100 / totalBytes;
    SetValue(percent);
}

void M418RInstallApp::OnInstallCompleted(bool ok, int err)
{
    installTimer->stop();
    QString text;
    if (ok) {
        text = tr("SYSTEM UPDATE COMPLETED! Rebooting the system...");
        ShowDone();
    } else {
        text = tr("SYSTEM UPDATE FAILED. Please turn the instrument off");
        ShowError(err);
    }
    PrintLine(text);
    if (ok) {
        completedOk = true;
        installTimer->setSingleShot(true);
        installTimer->setInterval(100);
        installTimer->start();
    }
}


void M418RInstallApp::ShowDone()
{
    Clear();
    ShowText(1, "D", 100);
    ShowText(2, "O", 100);
    ShowText(3, "NE", 100);
    for (int i = 0; i <= 8; ++i)
        SetBar(i, 1, 127);
}

void M418RInstallApp::ShowError(int code)
{
    Clear();
    ShowText(2, "E", 100);
    ShowText(3, QString::asprintf("%02x", code).toLatin1().constData(), 100);
}

void M418RInstallApp::AnimateLoading()
{
    for (int i = 0; i < 8; ++i)
        SetLed(loadingLeds[i], i == loadingPosition ? 0 : 1, 100, -1);
    if (loadingPosition > 6)
        loadingStep = -1;
    if (loadingPosition < 0)
        loadingStep = 1;
    loadingPosition += loadingStep;
}

void M418RInstallApp::OnScriptStarted(bool start)
{
    if (start) {
        // Unique: a second start before the end must not double the polling.
        connect(&statTimer, &QTimer::timeout, this, &M418RInstallApp::LoadingIndicationRequired,
                Qt::UniqueConnection);
        statTimer.start(2000);
        return;
    }
    if (statTimer.isActive())
        statTimer.stop();
    disconnect(&statTimer, &QTimer::timeout, this, &M418RInstallApp::LoadingIndicationRequired);
    disconnect(&statTimer, &QTimer::timeout, this, &M418RInstallApp::OnSpecialStatTriggered);
    for (int id = firstScriptLed; id <= lastScriptLed; ++id)
        SetLed(id, 0, 0, -1);
}

void M418RInstallApp::LoadingIndicationRequired()
{
    // Short scripts end before their status is worth showing; from here on
    // the status files are polled until the script ends.
    disconnect(&statTimer, &QTimer::timeout, this, &M418RInstallApp::LoadingIndicationRequired);
    statTimer.setInterval(100);
    connect(&statTimer, &QTimer::timeout, this, &M418RInstallApp::OnSpecialStatTriggered,
            Qt::UniqueConnection);
    statTimer.start();
}

void M418RInstallApp::OnSpecialStatTriggered()
{
    // What was shown last, for the life of the process: a line is shown
    // once, when it changes.
    static QString lastMessage;
    static QString lastProgress;

    const QString message = firstLineOf(Paths::get().messageFile);
    const QString progress = firstLineOf(Paths::get().progressFile);

    if (!message.isEmpty() && message != lastMessage) {
        ShowText(1, message.left(1).toLatin1().constData(), 127);
        if (message.size() >= 2)
            ShowText(2, message.mid(1, 1).toLatin1().constData(), 127);
        lastMessage = message;
    }

    if (!progress.isEmpty() && progress != lastProgress) {
        QString shown;
        if (progress.size() >= 2) {
            shown = progress.left(2);
            const auto isDigit = [](QChar c) {
                return c >= QLatin1Char('0') && c <= QLatin1Char('9');
            };
            // A one-digit percentage such as "7%" reads as 07.
            if (isDigit(shown.at(0)) && !isDigit(shown.at(1)))
                shown = QLatin1Char('0') + shown.left(1);
        } else {
            shown = QStringLiteral("--");
        }
        ShowText(3, shown.toLatin1().constData(), 127);
        lastProgress = progress;
    }
}

void M418RInstallApp::ReadConfig()
{
    const QString problem = InstallerConfig::readDateTimeMode(xmlFile, dateTimeMode);
    if (!problem.isEmpty())
        PrintLine(problem);
}
