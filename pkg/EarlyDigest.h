#pragma once

#include "pkg/BlockDigests.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>

class CompositeFile;

// The signature check's digests of a package, read on a thread of its own
// while the installer waits to start, so that opening the package need not
// read it again. The reading is handed over only for the very files that
// were read: the same volume names, and each volume's device, inode, size,
// modification and change times as the descriptors the package is opened
// with report them, unchanged since before the reading began. Anything else
// drops it and the package is read as before. A file can still change
// without any of these showing it (a write through a shared mapping): the
// reading is therefore only for the signature check, whose block digests
// are checked again against every block when it is used. Nothing here logs,
// records or prints.
class EarlyDigest
{
public:
    // A volume changed less than `settleMs` before the reading began may
    // change again within its file system's time-stamp granularity without
    // its times showing it (2 s on a FAT memory card): its reading is never
    // handed over.
    explicit EarlyDigest(qint64 settleMs = 3000);
    // Stops the reading and waits for its thread.
    ~EarlyDigest();

    EarlyDigest(const EarlyDigest &) = delete;
    EarlyDigest &operator=(const EarlyDigest &) = delete;

    // A whole reading for the signature check: the package's SHA-256 and
    // the digests of its blocks.
    struct SignedReading
    {
        QByteArray digest;
        BlockDigests blocks;
    };

    // Starts reading the package named `fileName` (a single file or the
    // first volume). Once per object.
    void start(const QString &fileName);
    // Asks the reading to stop soon; what it read is dropped. Does not wait.
    void stop();
    // The reading, when it covers exactly the package `pkg` is open on and
    // the whole of it; waits for the reading to end when it does. Given out
    // at most once.
    std::optional<SignedReading> takeSigned(const CompositeFile &pkg);

private:
    struct Volume
    {
        QString name;
        dev_t device;
        ino_t inode;
        off_t size;
        struct timespec modified;
        struct timespec changed;
    };
    static bool volumesOf(const CompositeFile &file, std::vector<Volume> &volumes);
    static bool same(const std::vector<Volume> &a, const std::vector<Volume> &b);
    void run(QString fileName);
    // Waits for the reading; whether it covers exactly the files `pkg` is
    // open on. Stops a reading of other files.
    bool handOver(const CompositeFile &pkg);

    const qint64 m_settleMs;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_started = false;
    // Under m_mutex: what the thread opened is known (m_volumes, m_size and
    // whether it reads them), and the reading has ended.
    bool m_known = false;
    bool m_reads = false;
    bool m_finished = false;
    std::vector<Volume> m_volumes;
    std::optional<SignedReading> m_signed;
    qint64 m_size = -1;
};
