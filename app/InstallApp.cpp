#include "app/InstallApp.h"

#include "app/Output.h"
#include "install/ParametersReader.h"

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

M418RInstallApp::~M418RInstallApp() = default;

void M418RInstallApp::StartTimer()
{
    installTimer->start();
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

// Panel behaviour that is not built yet: the display stays as it is.
void M418RInstallApp::ShowDone() {}
void M418RInstallApp::ShowError(int) {}
void M418RInstallApp::AnimateLoading() {}
void M418RInstallApp::OnScriptStarted(bool) {}
void M418RInstallApp::LoadingIndicationRequired() {}
void M418RInstallApp::OnSpecialStatTriggered() {}

// The configuration file is not read yet: the date/time mode stays 0.
void M418RInstallApp::ReadConfig() {}
