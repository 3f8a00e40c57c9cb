#pragma once

// What the outbox worker shares with the window's sends: the outbox and
// the acknowledgments not yet written to it, and how delivery goes.

#include "mail/net/mailconnection.h"
#include "mail/send/outbox.h"

#include <QMutex>
#include <QWaitCondition>

#include <deque>
#include <set>

namespace mail {

// An acknowledgment that could not be written to the outbox yet.
struct HeldMessage {
    quint64 id;
    QByteArray data;
};

struct OutboxState {
    Outbox outbox{QString()};

    QMutex mutex;
    QWaitCondition changed; // the window's bounded wait for an empty outbox
    QWaitCondition wake;
    bool stopping = false;
    Cancellation cancellation;

    // Writing to the outbox takes its own lock, so that the disk never
    // holds up the window's or the worker's use of `mutex`; with it the
    // window and the worker keep the acknowledgments in order.
    QMutex writing;
    bool waiting = true; // deliver what an earlier run left
    bool failing = false; // the last pass ended in a failure
    std::deque<HeldMessage> held;
    quint64 nextHeldId = 1;
    // Taken by the server but still on disk, since removing them failed.
    std::set<QString> accepted;

    // With the mutex held.
    bool isEmpty() const;
};

} // namespace mail
