// How the inbox worker takes its store's failures: each problem logged and
// told to the user once, as it begins and as it ends; a store that lies
// refused with growing pauses, one that cannot be read looked at before
// every tick, the network tried again after a growing pause.

#include "mail/inboxworker.h"

#include "mail/imap/imapinbox.h"
#include "mail/inboxstate.h"
#include "mail/logging.h"
#include "mail/sharedstate.h"

#include <algorithm>
#include <utility>

namespace mail {

void InboxWorker::openFailed(const std::exception &e)
{
    InboxState &s = *m_s;
    const Endpoint endpoint = *m_shared->store;
    if (dynamic_cast<const AuthenticationError *>(&e))
        m_shared->passwords.forget(endpoint); // ask again next time
    const QString problem = QString::fromStdString(e.what());
    // A missing folder is told once, whatever folders come and go beside it.
    const bool told = dynamic_cast<const FolderMissing *>(&e) ? std::exchange(m_folderMissing, true)
                                                               : problem == m_problem;
    if (!told && !s.cancellation.isCancelled()) {
        qCWarning(lcMail).noquote() << "mail store" << endpoint.display() << "not reachable:" << problem
                                    << "- retrying";
        // A refused sign-in, a missing folder or a store that cannot be read
        // (not an mbox, not ours) waits for the user; the network mends itself.
        const bool network = dynamic_cast<const ConnectionError *>(&e)
                             && !dynamic_cast<const AuthenticationError *>(&e);
        if (!network) {
            m_shared->tellUser(MailArea::Store, QStringLiteral("%1: %2").arg(endpoint.display(), problem));
            m_toldUser = true;
        }
    }
    m_problem = problem;
    retryLater();
}

void InboxWorker::retryLater()
{
    m_retry->failed();
    const QMutexLocker lock(&m_s->mutex);
    m_s->session = 0;
    m_s->attempted = true;
    m_s->changed.wakeAll();
}

void InboxWorker::dropInbox(const QString &why)
{
    if (!m_s->cancellation.isCancelled())
        qCWarning(lcMail).noquote() << "mail store connection lost:" << why << "- reconnecting";
    m_problem = why;
    // The connection is unusable: it goes without a goodbye.
    m_inbox.reset();
    m_unreadable = false;
    retryLater();
}

void InboxWorker::refuseLie(const MailboxLie &lie)
{
    const QString what = QString::fromStdString(lie.what());
    if (!m_s->cancellation.isCancelled()) {
        const QString store = m_shared->store->display();
        if (m_liesLogged.insert(lie.kind()).second)
            qCWarning(lcMail).noquote() << "mail store" << store << "refused:" << what
                                        << "- nothing it says of the mailbox is believed; asked again with growing pauses";
        if (!std::exchange(m_toldUser, true))
            m_shared->tellUser(MailArea::Store,
                               QStringLiteral("%1: %2; nothing it says of the mailbox is believed").arg(store, what));
    }
    m_lying = true;
    m_problem = what;
    m_inbox.reset();
    retryLater();
}

void InboxWorker::answeredInOrder(bool refresh)
{
    (refresh ? m_refreshedInOrder : m_readInOrder) = true;
    // A lie may be in the count or in the UIDs: both must have been asked.
    if (!m_lying || !m_refreshedInOrder || !m_readInOrder)
        return;
    m_lying = false;
    m_liesLogged.clear();
    m_retry->succeeded();
    problemOver();
    qCInfo(lcMail).noquote() << "mail store" << m_shared->store->display() << "answers in order again";
}

void InboxWorker::storeUnreadable(const StoreUnreadable &e)
{
    InboxState &s = *m_s;
    if (!std::exchange(m_unreadable, true) && !s.cancellation.isCancelled()) {
        const QString problem = QString::fromStdString(e.what());
        qCWarning(lcMail).noquote() << "mail store" << storeDisplay(*m_shared->store, m_shared->settings.folder)
                                    << "cannot be read:" << problem << "- looking again at every tick";
        m_shared->tellUser(MailArea::Store, QStringLiteral("%1: %2").arg(m_shared->store->display(), problem));
        m_toldUser = true;
    }
    // The source and what it read are kept. The window asks for no refresh
    // while there is no session: the worker looks at the refresh's time
    // before each tick by itself, on the tick's grid, never later.
    const qint64 pace = std::max(1, m_shared->settings.tickMs > 0 ? m_shared->settings.tickMs
                                                                   : m_shared->settings.firstRetryMs);
    const QMutexLocker lock(&s.mutex);
    s.session = 0;
    // The next tick on the grid whose look, its lead before it, is still to come.
    const qint64 now = s.clock.elapsed();
    const qint64 lead = s.refreshSchedule.leadMs();
    qint64 at = s.nextTickMs < 0 ? now + pace : s.nextTickMs;
    if (at - lead <= now)
        at += ((now - (at - lead)) / pace + 1) * pace;
    s.nextTickMs = at;
    s.refreshRequested = true;
    s.changed.wakeAll();
}

void InboxWorker::problemOver()
{
    if (std::exchange(m_toldUser, false))
        m_shared->tellUser(MailArea::Store, {});
}

void InboxWorker::storeReadableAgain()
{
    qCInfo(lcMail).noquote() << "mail store" << storeDisplay(*m_shared->store, m_shared->settings.folder)
                             << "can be read again: the walk goes on where it was";
    problemOver();
}

} // namespace mail
