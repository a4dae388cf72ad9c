#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <thread>

// Writes blocks to a file descriptor on a thread of its own, one at a time,
// so that the caller can read and decrypt the next block meanwhile. The
// order of the file's bytes is the order of the blocks handed over.
class OverlappedWriter
{
public:
    explicit OverlappedWriter(int fd);
    // Waits for the block in hand, then ends the thread.
    ~OverlappedWriter();

    OverlappedWriter(const OverlappedWriter &) = delete;
    OverlappedWriter &operator=(const OverlappedWriter &) = delete;

    // Hands over `size` bytes at `data`; they stay untouched until wait()
    // has returned. Only after wait() may the next block be handed over.
    void start(const char *data, qint64 size);
    // Waits for the block handed over last; true when all of it was
    // written (also when none was handed over).
    bool wait();

private:
    void run();

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const char *m_data = nullptr;
    qint64 m_size = 0;
    bool m_busy = false;
    bool m_ok = true;
    bool m_stopping = false;
    std::thread m_thread;
};
