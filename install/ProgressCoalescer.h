#pragma once

#include <QtGlobal>

// Sums a run's byte reports and says which sums are worth sending on. The
// panel shows whole percents of the total, so a report that leaves the
// shown percent as it was is held back; flush() gives the exact sum at the
// end when the last report was held back. Without a total (0) every report
// goes on: there is nothing to measure it against.
class ProgressCoalescer
{
public:
    void setTotal(qint64 total);
    // Adds a report; true when the new sum is to be sent.
    bool add(qint64 bytes);
    // True once when the sum has changed since it was last sent.
    bool flush();
    qint64 sum() const { return m_sum; }

private:
    qint64 percentOf(qint64 bytes) const;

    qint64 m_total = 0;
    qint64 m_sum = 0;
    qint64 m_sentSum = 0;
    qint64 m_sentPercent = -1;
};
