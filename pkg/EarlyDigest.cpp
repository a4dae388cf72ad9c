/*
 * Hashes a package on a background thread and gives the result to a later open of the same files.
 * The thread lists the volumes, publishes that list under the mutex, reads only if the files have
 * been unchanged long enough, and lists them again afterwards. A taker first waits for the list,
 * compares it with its own open package, and waits for the digests only on a match. Both waits
 * share one condition variable, with a separate flag for each stage.
 */
#include "pkg/EarlyDigest.h"

#include "pkg/CompositeFile.h"
#include "pkg/PackageDigests.h"

#include <ctime>
#include <system_error>

namespace {

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

qint64 millis(const struct timespec &t)
{
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

EarlyDigest::EarlyDigest(qint64 settleMs)
    : m_settleMs(settleMs)
{
}

EarlyDigest::~EarlyDigest()
{
    // The stop flag comes first so that the join need not wait for a whole package to be read; the
    // thread uses this object's members and must end before they go.
    stop();
    if (m_thread.joinable())
        m_thread.join();
}

void EarlyDigest::start(const QString &fileName)
{
    if (m_started)
        return;
    // Without a thread of its own the package is read when opened, as ever.
    try {
        m_thread = std::thread(&EarlyDigest::run, this, fileName);
        // Set only once the thread exists: otherwise handOver would wait for a signal that no
        // thread sends.
        m_started = true;
    } catch (const std::system_error &) {
    }
}

void EarlyDigest::stop()
{
    m_stop.store(true, std::memory_order_relaxed);
}

bool EarlyDigest::volumesOf(const CompositeFile &file, std::vector<Volume> &volumes)
{
    volumes.clear();
    for (int i = 0; i < file.volumeCount(); ++i) {
        struct stat status;
        if (file.volumeStat(i, &status) != 0 || !S_ISREG(status.st_mode))
            return false;
        volumes.push_back({file.volumeName(i), status.st_dev, status.st_ino, status.st_size, status.st_mtim,
                           status.st_ctim});
    }
    return !volumes.empty();
}

bool EarlyDigest::same(const std::vector<Volume> &a, const std::vector<Volume> &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].device != b[i].device || a[i].inode != b[i].inode
            || a[i].size != b[i].size || !sameTime(a[i].modified, b[i].modified)
            || !sameTime(a[i].changed, b[i].changed))
            return false;
    }
    return true;
}

void EarlyDigest::run(QString fileName)
{
    std::vector<Volume> before;
    std::optional<SignedReading> signedReading;
    {
        CompositeFile file;
        file.setQuiet();
        file.setFileName(fileName);
        // Read before the volumes' times, so a change made in between gives a negative age and
        // counts as unsettled under the default limit.
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        const bool opened = file.open(QIODevice::ReadOnly) && volumesOf(file, before);
        bool settled = opened;
        for (const Volume &volume : before) {
            // The later of the two times decides: with a limit of 3000 ms, an age of 2500 ms rules
            // the reading out and 3000 ms allows it. One recent volume rules out the whole
            // package.
            const qint64 latest = qMax(millis(volume.modified), millis(volume.changed));
            settled = settled && millis(now) - latest >= m_settleMs;
        }
        // What is to be read is known now: an open of other files need
        // not wait for the reading.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_volumes = before;
            m_size = opened ? file.size() : -1;
            m_reads = settled;
            // Set after a failed open too, with m_reads false, so a waiting handOver wakes and
            // declines.
            m_known = true;
        }
        m_done.notify_all();
        if (settled) {
            SignedReading r;
            // A package too large to check is refused at open before it is
            // read.
            if (r.blocks.start(file.size())
                && ReadPackageSha256(file, r.digest, nullptr, &r.blocks, &m_stop))
                signedReading = std::move(r);
        }
        // Changed while it was read: not a reading of any one state.
        std::vector<Volume> after;
        if (!volumesOf(file, after) || !same(before, after))
            signedReading.reset();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signed = std::move(signedReading);
        // Means ended, not succeeded: m_signed may be empty here.
        m_finished = true;
    }
    m_done.notify_all();
}

bool EarlyDigest::handOver(const CompositeFile &pkg)
{
    if (!m_started)
        return false;
    std::vector<Volume> now;
    const bool opened = volumesOf(pkg, now);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_known; });
    if (!m_reads || !opened || !same(m_volumes, now) || m_size != pkg.size()
        || m_stop.load(std::memory_order_relaxed)) {
        // Other files: the package is read at open, and this reading is of
        // no use.
        lock.unlock();
        stop();
        return false;
    }
    m_done.wait(lock, [this] { return m_finished; });
    // A stop may have arrived during the wait, even after the digests were complete; they are
    // dropped all the same.
    if (m_stop.load(std::memory_order_relaxed)) {
        m_signed.reset();
        return false;
    }
    return true;
}

std::optional<EarlyDigest::SignedReading> EarlyDigest::takeSigned(const CompositeFile &pkg)
{
    std::optional<SignedReading> reading;
    if (handOver(pkg)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap empties m_signed, so a second call gets nothing.
        reading.swap(m_signed);
    }
    return reading;
}
