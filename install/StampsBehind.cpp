#include "install/StampsBehind.h"

#include "install/Processors.h"
#include "install/SerialWorker.h"

#include <utility>

namespace {

// Stamps go to the second thread this many at a time: one wake-up of it
// for a run of a tar's entries, not one for each.
constexpr size_t batchSize = 256;
// Batches waiting at the most: a path each stamp.
constexpr size_t maxWaiting = 16;

} // namespace

StampsBehind::StampsBehind()
{
    if (useHelperThreads())
        m_worker = std::make_unique<SerialWorker>(maxWaiting);
}

StampsBehind::~StampsBehind()
{
    finish();
}

void StampsBehind::add(const QByteArray &nativePath, time_t instant)
{
    if (!m_worker) {
        setTimes(nativePath, instant);
        return;
    }
    m_batch.push_back({nativePath, instant});
    if (m_batch.size() >= batchSize)
        postBatch();
}

void StampsBehind::postBatch()
{
    if (m_batch.empty())
        return;
    m_worker->post([this, batch = std::move(m_batch)] {
        for (const Stamp &stamp : batch)
            setTimes(stamp.nativePath, stamp.instant);
    });
    m_batch = std::vector<Stamp>();
    m_batch.reserve(batchSize);
}

void StampsBehind::setTimes(const QByteArray &nativePath, time_t instant)
{
    // The listing check does not look at the result.
    [[maybe_unused]] const int result = m_directory.setTimes(nativePath.constData(), instant);
}

void StampsBehind::finish()
{
    if (!m_worker)
        return;
    postBatch();
    m_worker->waitIdle();
}
