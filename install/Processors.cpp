#include "install/Processors.h"

#include <atomic>

#include <sched.h>

namespace {

std::atomic<HelperThreads> helperThreads{HelperThreads::ByProcessors};

} // namespace

int usableProcessors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

void setHelperThreads(HelperThreads mode)
{
    helperThreads.store(mode);
}

bool useHelperThreads()
{
    switch (helperThreads.load()) {
    case HelperThreads::Never:
        return false;
    case HelperThreads::Always:
        return true;
    case HelperThreads::ByProcessors:
        break;
    }
    return usableProcessors() > 1;
}
