#pragma once

#include "install/Processors.h"

// While it lives, the helper threads of this process are on or off as asked,
// whatever the processors; then they follow the processors again.
class HelperThreadsSwitch
{
public:
    explicit HelperThreadsSwitch(bool on) { setHelperThreads(on ? HelperThreads::Always : HelperThreads::Never); }
    ~HelperThreadsSwitch() { setHelperThreads(HelperThreads::ByProcessors); }
    HelperThreadsSwitch(const HelperThreadsSwitch &) = delete;
    HelperThreadsSwitch &operator=(const HelperThreadsSwitch &) = delete;
};
