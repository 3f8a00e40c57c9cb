#include "mail/refreshschedule.h"

#include <algorithm>
#include <cstdlib>

namespace mail {

qint64 RefreshSchedule::delayAfterFetch(qint64 intervalMs, qint64 refreshMs)
{
    const qint64 jitter = m_lastIntervalMs > 0 ? std::abs(intervalMs - m_lastIntervalMs) : intervalMs / 50;
    m_lastIntervalMs = intervalMs;
    if (intervalMs < 100 || intervalMs > 60000)
        return 0;
    const qint64 lead = std::clamp<qint64>(3 * refreshMs + jitter + intervalMs / 200 + 5, 5,
                                           std::max<qint64>(5, intervalMs / 10));
    return intervalMs - lead;
}

} // namespace mail
