#pragma once

// What the mail client's window side and its two workers share. The window
// side only ever takes the mutex for a moment; network, disk and child
// processes run on the workers with it released.

#include "mail/net/endpoint.h"
#include "mail/imap/imapinbox.h"
#include "mail/mailclient.h"
#include "mail/net/mailconnection.h"
#include "mail/message/messagefields.h"
#include "mail/send/outbox.h"
#include "mail/refreshschedule.h"
#include "mail/net/sasl.h"
#include "mail/send/transport.h"
#include "mail/net/waker.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QWaitCondition>

#include <deque>
#include <map>
#include <set>

namespace mail {

// Pauses between failed attempts, doubling up to a bound.
class Backoff {
public:
    Backoff(int firstMs, int longestMs) : m_firstMs(firstMs), m_longestMs(longestMs), m_nextMs(firstMs) {}
    bool isDue() const { return m_next.hasExpired(); }
    QDeadlineTimer next() const { return m_next; }
    void failed()
    {
        m_next.setRemainingTime(m_nextMs);
        m_nextMs = std::min(m_nextMs * 2, m_longestMs);
    }
    void succeeded()
    {
        m_next = QDeadlineTimer(0);
        m_nextMs = m_firstMs;
    }

private:
    int m_firstMs, m_longestMs, m_nextMs;
    QDeadlineTimer m_next{0};
};

// Runs the workers' network, disk and child-process work with the lock released.
template <typename Work>
void whileUnlocked(QMutexLocker<QMutex> &lock, Work &&work)
{
    lock.unlock();
    work();
    lock.relock();
}

// Passwords from mail/password_command, by login, in memory only; one
// command serves the store and the transport. An access token is never
// kept: it expires, so the command runs again for every sign-in.
class Passwords {
public:
    std::string get(const Endpoint &endpoint, const QString &command, SignIn signIn, int timeoutMs,
                    const Cancellation &cancellation);
    void forget(const Endpoint &endpoint);

private:
    QMutex m_mutex;
    std::map<QString, std::string> m_known;
};

// The settings of the IMAP inbox and of the transport that the mail
// settings name; their passwords come from `passwords`, and a stop ends
// the password command through `cancellation`.
ImapSettings imapSettingsFor(const MailSettings &settings, const Endpoint &endpoint, const TlsSettings &tls,
                             Passwords &passwords, const Cancellation &cancellation);
TransportSettings transportSettingsFor(const MailSettings &settings, const Endpoint &endpoint, const TlsSettings &tls,
                                       Passwords &passwords, const Cancellation &cancellation);

// An acknowledgment that could not be written to the outbox yet.
struct HeldMessage {
    quint64 id;
    QByteArray data;
};

// The keys of the last messages shown that place the walk.
inline constexpr size_t kShownKept = 64;

struct ClientState {
    MailSettings settings;
    std::optional<Endpoint> store, transport;
    InboxSourceFactory sources;
    QString ownAddress;
    TlsSettings tls;
    Outbox outbox{QString()};
    Passwords passwords;

    QMutex mutex;
    QWaitCondition changed; // the window's bounded waits
    bool stopping = false;

    // Inbox side.
    Waker inboxWake;
    Cancellation inboxCancellation;
    bool signedOn = false;
    bool attempted = false; // a sign-on attempt ended since sign on
    bool refreshRequested = false;
    bool refreshOverdue = false; // the tick came before its refresh ran
    // When the requested refresh runs: just before the reader's next tick,
    // so that the count it sees then is fresh.
    QDeadlineTimer refreshAt{0};
    QElapsedTimer clock; // since the client was made
    qint64 lastRefreshMs = 0; // how long the last refresh took: a round trip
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

    // Outbox side. Writing to the outbox takes its own lock, so that the
    // disk never holds up the window's or the workers' use of `mutex`;
    // with it the window and the worker keep the acknowledgments in order.
    QMutex outboxWriting;
    QWaitCondition outboxWake;
    Cancellation outboxCancellation;
    bool outboxWaiting = true; // deliver what an earlier run left
    bool outboxFailing = false; // the last pass ended in a failure
    std::deque<HeldMessage> held;
    quint64 nextHeldId = 1;
    // Taken by the server but still on disk, since removing them failed.
    std::set<QString> accepted;

    // With the mutex held.
    bool outboxIsEmpty() const;
    // From any thread, without the mutex.
    void tellUser(MailArea area, const QString &problem) const;
};

} // namespace mail
