#pragma once

#include <sched.h>

// While it lives, the calling thread (and every process it starts) may run
// on the first of its processors only: what the installer does on a board
// with one processor. isValid() is false when the affinity could not be set.
class OneProcessor
{
public:
    OneProcessor()
    {
        if (sched_getaffinity(0, sizeof m_all, &m_all) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &m_all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        m_valid = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor()
    {
        if (m_valid)
            sched_setaffinity(0, sizeof m_all, &m_all);
    }
    OneProcessor(const OneProcessor &) = delete;
    OneProcessor &operator=(const OneProcessor &) = delete;

    bool isValid() const { return m_valid; }

private:
    cpu_set_t m_all;
    bool m_valid = false;
};
