#include "install/ProgressCoalescer.h"

void ProgressCoalescer::setTotal(qint64 total)
{
    m_total = total;
    // Measured against a new total, the next report shows anew.
    m_sentPercent = -1;
}

qint64 ProgressCoalescer::percentOf(qint64 bytes) const
{
    // The panel's own arithmetic: truncated whole percents.
    return bytes * 100 / m_total;
}

bool ProgressCoalescer::add(qint64 bytes)
{
    m_sum += bytes;
    if (m_total > 0) {
        const qint64 percent = percentOf(m_sum);
        if (percent == m_sentPercent)
            return false;
        m_sentPercent = percent;
    }
    m_sentSum = m_sum;
    return true;
}

bool ProgressCoalescer::flush()
{
    if (m_sum == m_sentSum)
        return false;
    m_sentSum = m_sum;
    return true;
}
