#pragma once

// What the inbox worker shares with the window's reads: the session, the
// count and its refresh timing, the walk and the messages read ahead.
// The window only ever takes the mutex for a moment; the store is read
// with it released.

#include "mail/mailsettings.h"
#include "mail/net/mailconnection.h"
#include "mail/net/waker.h"
#include "mail/refreshschedule.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QWaitCondition>

#include <deque>
#include <map>
#include <string>

namespace mail {

// The keys of the last messages shown that place the walk.
inline constexpr size_t kShownKept = 64;

struct InboxState {
    InboxSourceFactory sources;

    QMutex mutex;
    QWaitCondition changed; // sign-on's bounded wait
    bool stopping = false;
    Waker wake;
    Cancellation cancellation;

    bool signedOn = false;
    bool attempted = false; // a sign-on attempt ended since sign on
    bool refreshRequested = false;
    bool refreshOverdue = false; // the tick came before its refresh ran
    // The requested refresh runs the schedule's lead before the reader's
    // next tick (on `clock`; -1: at once), so that the count it sees then
    // is fresh.
    qint64 nextTickMs = -1;
    qint64 lastFetchMs = -1; // the reader's last tick, on `clock`
    QElapsedTimer clock; // since the client was made
    RefreshSchedule refreshSchedule;
    qint32 session = 0;
    int serverCount = 0;
    // The walk: the inbox's index of the message shown next, and the keys
    // of the last ones shown, which place it again when other programs
    // delete or move mail. The reader counts in indexes of its own: every
    // message shown once, in order.
    int walk = 0;
    int shownCount = 0;
    std::deque<std::string> shown;
    bool shownAll = true;     // `shown` holds every message shown
    bool walkNeedsKey = false; // placed past the inbox's messages, by index
    bool walkPlacementDue = false;
    std::map<int, CachedMessage> cache; // by the inbox's index
};

} // namespace mail
