#pragma once

// When the inbox is refreshed, so that the count the reader's next tick
// reads is fresh: just before that tick, early enough for the refresh and
// the fetch of a new message (about three round trips) and for the timer's
// jitter, and no earlier, since mail that arrives after it waits a tick.
//
// The reader's timer ticks on a fixed grid: a tick held up (the window
// was busy with a blocking pause) comes late, and the next one comes on
// time all the same. So the next tick is foreseen from the grid, learnt
// from the recent ticks, not from the time since the last one.

#include <QtGlobal>

#include <deque>

namespace mail {

class RefreshSchedule {
public:
    // `tickMs`: the reader's tick; 0 when not known (every fetch refreshes at once).
    explicit RefreshSchedule(qint64 tickMs = 0) : m_tickMs(tickMs) {}

    // A fetch came at `atMs` on a steady clock; the last refresh took
    // `refreshMs`. The first fetch is the start-up read, before the timer
    // runs. Returns the milliseconds until the next refresh, 0 for at once.
    qint64 delayAfterFetch(qint64 atMs, qint64 refreshMs);

private:
    qint64 m_tickMs;
    bool m_startupRead = true;
    qint64 m_firstTickMs = -1;
    std::deque<qint64> m_offsets; // of the recent ticks from the grid of the first, within half a tick
};

} // namespace mail
