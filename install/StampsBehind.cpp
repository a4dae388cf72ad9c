#include "install/StampsBehind.h"

#include "install/Processors.h"
#include "install/SerialWorker.h"

#include <utime.h>

namespace {

// Stamps waiting at the most: a path each.
constexpr size_t maxWaiting = 4096;

void setTimes(const QByteArray &nativePath, time_t instant)
{
    struct utimbuf times;
    times.actime = instant;
    times.modtime = instant;
    // The listing check does not look at the result.
    [[maybe_unused]] const int result = utime(nativePath.constData(), &times);
}

} // namespace

StampsBehind::StampsBehind()
{
    if (useHelperThreads())
        worker = std::make_unique<SerialWorker>(maxWaiting);
}

StampsBehind::~StampsBehind() = default;

void StampsBehind::add(const QByteArray &nativePath, time_t instant)
{
    if (worker)
        worker->post([nativePath, instant] { setTimes(nativePath, instant); });
    else
        setTimes(nativePath, instant);
}

void StampsBehind::finish()
{
    if (worker)
        worker->waitIdle();
}
