#pragma once

#include <QThread>

#include <atomic>

class FlacPipe;
class InstallProgressNotifier;

// Runs libFLAC over the pipe's input ring (FlacDecoder) until the end of the
// stream; started with QThread::TimeCriticalPriority so that decoding keeps
// ahead of the disk.
class FlacDecodeThread : public QThread
{
    Q_OBJECT
public:
    explicit FlacDecodeThread(FlacPipe &pipe);

protected:
    void run() override;

private:
    FlacPipe *m_pipe;
};

// Writes the pipe's full sample buffers to the output file and reports the
// bytes written to the notifier, from this thread.
class FlacWriteThread : public QThread
{
    Q_OBJECT
public:
    // The descriptor is not owned; notifier may be null. With a maxOutput of
    // 0 or more, a buffer that would take the file beyond it fails the pipe
    // unwritten.
    FlacWriteThread(FlacPipe &pipe, int fd, InstallProgressNotifier *notifier, qint64 maxOutput = -1);

    // After the thread has ended: whether it stopped at maxOutput.
    bool overran() const { return m_overran; }

protected:
    void run() override;

private:
    bool writeAll(const char *data, qint64 n);

    FlacPipe *m_pipe;
    int m_fd;
    InstallProgressNotifier *m_notifier;
    qint64 m_maxOutput;
    // Read by the install thread once this one has ended; atomic so that the
    // race detector need not see into QThread::wait.
    std::atomic<bool> m_overran{false};
};
