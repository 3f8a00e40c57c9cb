#pragma once

// When the inbox is refreshed over the network, from the pace of the
// reader's fetches: when they come at a steady pace (the reader's timer)
// the refresh runs just before the next one, early enough for the refresh
// and the fetch of a new message (about three round trips) and for the
// timer's jitter (2 % until two intervals are known), and no earlier, since
// mail that arrives after it waits a tick. Else at once.

#include <QtGlobal>

namespace mail {

class RefreshSchedule {
public:
    // A fetch came `intervalMs` after the one before (-1: the first); the
    // last refresh took `refreshMs`. Returns the milliseconds until the next
    // refresh, 0 for at once.
    qint64 delayAfterFetch(qint64 intervalMs, qint64 refreshMs);

private:
    qint64 m_lastIntervalMs = -1;
};

} // namespace mail
