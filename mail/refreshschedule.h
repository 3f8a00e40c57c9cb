#pragma once

// When the inbox is refreshed, so that the count the reader's next tick
// reads is fresh: just before that tick, early enough for the refresh, the
// read of a new message after it and the timer's jitter, as this store's
// recent refreshes and reads took, and no earlier, since mail that arrives
// after it waits a tick.
//
// The reader's timer ticks on a fixed grid: a tick held up (the window
// was busy with a blocking pause) comes late, and the next one comes on
// time all the same. So the next tick is foreseen from the grid, learnt
// from the recent ticks, not from the time since the last one.

#include <QtGlobal>

#include <algorithm>
#include <deque>

namespace mail {

class RefreshSchedule {
public:
    // `tickMs`: the reader's tick; 0 when not known (every fetch refreshes at once).
    explicit RefreshSchedule(qint64 tickMs = 0) : m_tickMs(tickMs) {}

    // What a refresh took (ms), and whether it found the inbox changed: a
    // server may take longer for that one (dovecot reads its folder
    // again), and it is the one a tick waits for, however rare.
    void refreshTook(qint64 ms, bool changed)
    {
        remember(changed ? m_changedRefreshes : m_refreshes, ms);
    }
    // What the read of one message took (ms).
    void readTook(qint64 ms) { remember(m_reads, ms); }
    // What opening the store took (ms): the store reads its folder then as
    // it does when new mail comes.
    void openTook(qint64 ms) { m_openMs = std::max<qint64>(0, ms); }

    // A fetch came at `atMs` on a steady clock. The first fetch is the
    // start-up read, a tick before the first tick. Returns when the next
    // tick is due on that clock, -1 when there is no tick to time for.
    qint64 nextTickAfterFetch(qint64 atMs);
    // How long before its tick the refresh goes out: at most three
    // quarters of a tick.
    qint64 leadMs() const;

private:
    static void remember(std::deque<qint64> &recent, qint64 ms);

    qint64 m_tickMs;
    bool m_startupRead = true;
    qint64 m_firstTickMs = -1;
    std::deque<qint64> m_offsets; // of the recent ticks from the grid of the first, within half a tick
    std::deque<qint64> m_refreshes, m_changedRefreshes, m_reads; // the recent ones; the longest counts
    qint64 m_openMs = -1;
};

} // namespace mail
