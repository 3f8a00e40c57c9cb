#include "mail/refreshschedule.h"

#include <algorithm>
#include <utility>

namespace mail {

namespace {

// Ticks that a late one is measured against: an on-time tick among them.
constexpr size_t kRecentTicks = 8;
// Refreshes and reads whose longest sets the lead: one slow answer (a
// stall in the server's TCP stack) keeps it for a while, not for good.
constexpr size_t kRecentTimes = 8;

qint64 longest(const std::deque<qint64> &recent)
{
    return recent.empty() ? -1 : *std::max_element(recent.begin(), recent.end());
}

} // namespace

void RefreshSchedule::remember(std::deque<qint64> &recent, qint64 ms)
{
    recent.push_back(std::max<qint64>(0, ms));
    if (recent.size() > kRecentTimes)
        recent.pop_front();
}

qint64 RefreshSchedule::nextTickAfterFetch(qint64 atMs)
{
    if (m_tickMs < 100 || m_tickMs > 60000)
        return -1;
    // The timer starts once the start-up read is done: its first tick comes
    // a tick later, and it too needs its refresh.
    if (std::exchange(m_startupRead, false))
        return atMs + m_tickMs;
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
    return atMs - late + m_tickMs;
}

qint64 RefreshSchedule::leadMs() const
{
    // An unchanged inbox's refresh is one round trip; a read about three
    // (a new message's UID, its size, the message) until one is measured.
    // Until a refresh has found new mail, that one is taken to cost what
    // the open did.
    const qint64 roundTrip = longest(m_refreshes);
    qint64 read = longest(m_reads);
    if (read < 0)
        read = 3 * std::max<qint64>(0, roundTrip);
    qint64 refresh = std::max(roundTrip, m_changedRefreshes.empty() ? m_openMs : longest(m_changedRefreshes));
    if (refresh < 0)
        refresh = read / 3;
    // At most three quarters of the tick: a lead that cannot fit the
    // server's times would be futile, and the refresh still goes out
    // after the tick before.
    const qint64 jitter = m_tickMs / 50;
    return std::clamp<qint64>(refresh + read + jitter + 5, 5, std::max<qint64>(5, m_tickMs * 3 / 4));
}

} // namespace mail
