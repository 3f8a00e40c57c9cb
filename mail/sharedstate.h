#pragma once

// What both mail workers and the window read: the settings and what was
// made of them, fixed before the workers start, and the password cache,
// which has a lock of its own. Each worker's own state is in
// inboxstate.h and outboxstate.h.

#include "mail/imap/imapinbox.h"
#include "mail/mailsettings.h"
#include "mail/net/endpoint.h"
#include "mail/net/mailconnection.h"
#include "mail/net/sasl.h"
#include "mail/send/transport.h"

#include <QDeadlineTimer>
#include <QMutex>

#include <map>
#include <optional>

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

// The store for logs and messages, with its folder where it is not INBOX.
QString storeDisplay(const Endpoint &store, const QString &folder);

// The settings of the IMAP inbox and of the transport that the mail
// settings name; their passwords come from `passwords`, and a stop ends
// the password command through `cancellation`.
ImapSettings imapSettingsFor(const MailSettings &settings, const Endpoint &endpoint, const TlsSettings &tls,
                             Passwords &passwords, const Cancellation &cancellation);
TransportSettings transportSettingsFor(const MailSettings &settings, const Endpoint &endpoint, const TlsSettings &tls,
                                       Passwords &passwords, const Cancellation &cancellation);

struct SharedState {
    MailSettings settings;
    std::optional<Endpoint> store, transport;
    QString ownAddress;
    Passwords passwords;

    // From any thread, without a lock.
    void tellUser(MailArea area, const QString &problem) const;
    // What a store or transport that connects trusts, mail/ca_file's
    // certificates read by the first worker that connects: reading them
    // loads the TLS stack, which a Maildir, an mbox and sendmail never use.
    TlsSettings tlsFor(const Endpoint &endpoint);

private:
    QMutex m_tlsMutex;
    std::optional<TlsSettings> m_tls;
};

} // namespace mail
