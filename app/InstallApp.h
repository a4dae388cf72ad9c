#pragma once

#include "app/Panel.h"
#include "install/InstallThread.h"
#include "pkg/EarlyDigest.h"

#include <QObject>
#include <QString>
#include <QTimer>

// The one application object: starts the install thread shortly after the
// event loop begins and turns its signals into output lines and the front
// panel.
class M418RInstallApp : public QObject, public M418RPanel
{
    Q_OBJECT
public:
    M418RInstallApp(const QString &xmlFile, const QString &pkgFileName);
    ~M418RInstallApp() override;

    void StartTimer();

    void ShowDone() override;
    void ShowError(int code) override;

    int DateTimeMode() const { return m_dateTimeMode; }

public slots:
    void OnInstallTimeout();
    void OnInstallNewActivity(const QString &message);
    void OnInstallByteCountCalculated(qint64 count);
    void OnInstallProgressed(qint64 bytes);
    void OnInstallCompleted(bool ok, int err);
    void OnScriptStarted(bool start);
    void LoadingIndicationRequired();
    void OnSpecialStatTriggered();

private:
    void StartInstallation();
    void AnimateLoading();
    void ReadConfig();

    QString m_xmlFile;
    QString m_pkgFileName;
    // Before the thread: it outlives the run that takes its reading.
    EarlyDigest m_earlyDigest;
    InstallThread m_installThread;
    int m_dateTimeMode;
    bool m_completedOk;
    qint64 m_totalBytes;
    QTimer *m_installTimer;
    QTimer m_statTimer;
};
