#include "mail/refreshschedule.h"

#include <algorithm>

namespace mail {

namespace {

// Ticks that a late one is measured against: an on-time tick among them.
constexpr size_t kRecentTicks = 8;

} // namespace

qint64 RefreshSchedule::delayAfterFetch(qint64 atMs, qint64 refreshMs)
{
    if (std::exchange(m_startupRead, false) || m_tickMs < 100 || m_tickMs > 60000)
        return 0;
    if (m_firstTickMs < 0)
        m_firstTickMs = atMs;
    // How far this tick lies from the first one's grid, within half a tick either way.
    qint64 offset = (atMs - m_firstTickMs) % m_tickMs;
    if (offset > m_tickMs / 2)
        offset -= m_tickMs;
    m_offsets.push_back(offset);
    if (m_offsets.size() > kRecentTicks)
        m_offsets.pop_front();
    // Ticks are never early: the earliest recent one was on time.
    const qint64 late = offset - *std::min_element(m_offsets.begin(), m_offsets.end());
    const qint64 jitter = m_tickMs / 50;
    const qint64 lead = std::clamp<qint64>(3 * refreshMs + jitter + 5, 5, std::max<qint64>(5, m_tickMs / 10));
    return std::max<qint64>(0, m_tickMs - late - lead);
}

} // namespace mail
