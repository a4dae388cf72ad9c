#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the event loop cleanly on SIGTERM or SIGINT, so main() can destroy
// the application object (which unmounts what it mounted). The signal
// handler only writes to a pipe; the event loop does the rest.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

private:
    void onSignalPipeReadable();

    QSocketNotifier *m_notifier = nullptr;
};
