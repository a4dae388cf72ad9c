/*
 * Compresses blocks in parallel and gives the records back in the order of submission. submit()
 * queues a slot, a worker claims the oldest unclaimed one, compresses it outside the lock and
 * marks it done, and takeNext() waits for the front slot even if later ones are ready. One mutex
 * guards the queue and the slots' flags. Neither submit() nor takeNext() checks its precondition,
 * so the caller has to watch pending().
 */
#include "tools/pkgwriter/RecordCompressor.h"

#include "pkg/ZlibRecords.h"

#include <QtEndian>

#include <libdeflate.h>

namespace {

// A record must stay within what the installer accepts; zlib is the
// fallback where libdeflate cannot make one.
QByteArray compressWith(libdeflate_compressor *compressor, const QByteArray &block)
{
    using namespace ZlibRecords;
    if (!compressor)
        return qCompress(block, compressionLevel);
    const size_t bound = libdeflate_zlib_compress_bound(compressor, size_t(block.size()));
    QByteArray record(int(lengthPrefixSize + qint64(bound)), Qt::Uninitialized);
    // qCompress() also puts the plain size in front in big-endian order, so both ways give the
    // same layout. A block of 65536 bytes starts with 00 01 00 00.
    qToBigEndian<quint32>(quint32(block.size()), record.data());
    const size_t length = libdeflate_zlib_compress(compressor, block.constData(), size_t(block.size()),
                                                   record.data() + lengthPrefixSize, bound);
    // libdeflate returns 0 when the output does not fit. The prefix counts towards the record
    // limit.
    if (length == 0 || lengthPrefixSize + qint64(length) > maxRecordLength)
        return qCompress(block, compressionLevel);
    record.truncate(int(lengthPrefixSize + qint64(length)));
    // Finished records wait for their turn; they hold only what they use.
    record.squeeze();
    return record;
}

} // namespace

RecordCompressor::RecordCompressor(int threads)
    : m_capacity(qMax(1, threads) + 2)
{
    // Two blocks beyond the workers: a worker that finishes before the
    // oldest block does finds the next one waiting.
    for (int i = 0; i < qMax(1, threads); ++i)
        m_workers.emplace_back([this] { work(); });
}

RecordCompressor::~RecordCompressor()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, so that a worker between testing its condition and falling asleep
        // cannot miss the wake-up.
        m_stopping = true;
    }
    m_queued.notify_all();
    // A worker finishes the block it is compressing; blocks not yet claimed are dropped.
    for (std::thread &worker : m_workers)
        worker.join();
}

int RecordCompressor::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_slots.size());
}

void RecordCompressor::submit(const QByteArray &block)
{
    auto slot = std::make_shared<Slot>();
    slot->block = block;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots.push_back(slot);
    }
    m_queued.notify_one();
}

QByteArray RecordCompressor::takeNext()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::shared_ptr<Slot> oldest = m_slots.front();
    // Another block's completion wakes this wait too, but only the oldest one's flag ends it.
    m_finished.wait(lock, [&] { return oldest->done; });
    m_slots.pop_front();
    return std::move(oldest->record);
}

void RecordCompressor::work()
{
    // If this gives null, compressWith() uses qCompress() for this worker's blocks.
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(ZlibRecords::libdeflateLevel);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        std::shared_ptr<Slot> slot;
        m_queued.wait(lock, [&] {
            if (m_stopping)
                return true;
            for (const std::shared_ptr<Slot> &s : m_slots) {
                if (!s->claimed) {
                    slot = s;
                    return true;
                }
            }
            return false;
        });
        if (m_stopping)
            break;
        // Marked before the lock is released, so that no other worker picks the same slot.
        slot->claimed = true;
        const QByteArray block = std::move(slot->block);
        lock.unlock();
        QByteArray record = compressWith(compressor, block);
        lock.lock();
        slot->record = std::move(record);
        slot->done = true;
        m_finished.notify_all();
    }
    lock.unlock();
    libdeflate_free_compressor(compressor);
}
