#include "mail/outboxworker.h"

#include "mail/logging.h"
#include "mail/message/firstmailbox.h"
#include "mail/message/messageheader.h"
#include "mail/outboxstate.h"
#include "mail/sharedstate.h"
#include "mail/send/transport.h"

#include <algorithm>
#include <utility>

namespace mail {

namespace {

// The envelope of a message we generated ourselves: its From and first To.
bool envelopeOf(const QByteArray &data, QByteArray *from, QByteArray *to)
{
    const MessageHeader header(std::string_view(data.constData(), size_t(data.size())));
    *from = QByteArray::fromStdString(firstMailbox(header.field("From")));
    *to = QByteArray::fromStdString(firstMailbox(header.field("To")));
    return !from->isEmpty() && !to->isEmpty();
}

} // namespace

// Files in `accepted` don't count, since the server already has them and only their removal is
// outstanding.
bool OutboxState::isEmpty() const
{
    if (!held.empty())
        return false;
    const QStringList pending = outbox.pending();
    return std::all_of(pending.begin(), pending.end(), [this](const QString &name) { return accepted.count(name); });
}

// Disk writes and deliveries have separate backoffs with the same limits, so a full disk doesn't
// delay sending and a server that is down doesn't delay writing.
OutboxWorker::OutboxWorker(std::shared_ptr<SharedState> shared, std::shared_ptr<OutboxState> state)
    : m_shared(std::move(shared)), m_s(std::move(state)),
      m_retry(std::make_unique<Backoff>(m_shared->settings.firstRetryMs, m_shared->settings.longestRetryMs)),
      m_writeRetry(std::make_unique<Backoff>(m_shared->settings.firstRetryMs, m_shared->settings.longestRetryMs))
{
}

OutboxWorker::~OutboxWorker() = default;

// Holds the mutex except while working or waiting. Held messages are written before a delivery
// pass when both are due.
void OutboxWorker::run()
{
    OutboxState &s = *m_s;
    QMutexLocker lock(&s.mutex);
    const auto unlocked = [&lock](auto &&work) { whileUnlocked(lock, work); };
    while (!s.stopping) {
        if (!s.held.empty() && m_writeRetry->isDue()) {
            unlocked([&] { writeHeld(); });
            // The state may have changed while the mutex was released, so all conditions are
            // tested afresh.
            continue;
        }
        if (s.waiting && m_retry->isDue()) {
            // Cleared before the pass, not after it, so that a request made while deliver() runs
            // is kept and leads to another pass.
            s.waiting = false;
            unlocked([&] { deliver(); });
            s.changed.wakeAll();
            continue;
        }
        // Sleeps until the earlier of the retries that apply: with a write due in 5 s and a
        // delivery in 2 s, it wakes after 2 s. With neither outstanding, only `wake` ends the
        // wait.
        QDeadlineTimer until = QDeadlineTimer::Forever;
        if (!s.held.empty())
            until = m_writeRetry->next();
        if (s.waiting && m_retry->next().deadlineNSecs() < until.deadlineNSecs())
            until = m_retry->next();
        s.wake.wait(&s.mutex, until);
    }
    // What is still in memory gets one more chance to reach the disk.
    if (!s.held.empty())
        unlocked([&] { writeHeld(); });
}

// Moves held messages to disk, oldest first, until none is left or a write fails. A failure leaves
// the message at the front, so the order holds for the next attempt.
void OutboxWorker::writeHeld()
{
    OutboxState &s = *m_s;
    for (;;) {
        // `writing` is taken before `mutex`, and keeping that order prevents a deadlock. It is
        // released after each message, so another thread waiting to write can get its turn.
        const QMutexLocker writing(&s.writing);
        // Only this thread takes messages out of memory.
        QByteArray data;
        size_t waiting = 0;
        {
            const QMutexLocker lock(&s.mutex);
            if (s.held.empty())
                break;
            // Works on a copy so that the disk write runs without the mutex. The original stays in
            // `held` until it is on disk, and isEmpty() goes on counting it.
            data = s.held.front().data;
            waiting = s.held.size();
        }
        QString error;
        if (!s.outbox.put(data, &error)) {
            // Logged only when the error text changes, so retries against the same full disk give
            // one line.
            if (error != m_writeProblem)
                qCWarning(lcMail).noquote() << "outbox not writable:" << error << "- keeping" << waiting
                                            << "acknowledgment(s) in memory and trying again";
            m_writeProblem = error;
            m_writeRetry->failed();
            return;
        }
        const QMutexLocker lock(&s.mutex);
        s.held.pop_front();
    }
    if (!m_writeProblem.isEmpty())
        qCInfo(lcMail).noquote() << "outbox writable again:" << s.outbox.directory();
    m_writeProblem.clear();
    m_writeRetry->succeeded();
}

void OutboxWorker::removeAccepted()
{
    OutboxState &s = *m_s;
    std::set<QString> accepted;
    {
        const QMutexLocker lock(&s.mutex);
        // Copied so that files are removed without the mutex held. A name whose removal fails
        // stays in the set for the next pass.
        accepted = s.accepted;
    }
    for (const QString &name : accepted) {
        QString error;
        if (s.outbox.remove(name, &error)) {
            const QMutexLocker lock(&s.mutex);
            s.accepted.erase(name);
        }
    }
}

void OutboxWorker::deliver()
{
    OutboxState &s = *m_s;
    removeAccepted();
    std::vector<Item> items;
    {
        const QMutexLocker lock(&s.mutex);
        for (const QString &name : s.outbox.pending())
            if (!s.accepted.count(name))
                items.push_back({name, 0, {}});
        // Held messages are younger than anything on disk.
        for (const HeldMessage &message : s.held)
            items.push_back({QString(), message.id, message.data});
    }
    if (items.empty()) {
        m_retry->succeeded();
        const QMutexLocker lock(&s.mutex);
        s.failing = false;
        return;
    }
    if (!m_shared->transport) {
        if (m_problem.isEmpty())
            qCWarning(lcMail).noquote() << items.size() << "message(s) wait in" << s.outbox.directory()
                                        << "until mail/transport is usable";
        m_problem = QStringLiteral("no transport");
        const QMutexLocker lock(&s.mutex);
        s.failing = true;
        return;
    }
    const std::unique_ptr<Transport> transport = makeTransport(
        transportSettingsFor(m_shared->settings, *m_shared->transport, m_shared->tlsFor(*m_shared->transport), m_shared->passwords, s.cancellation), s.cancellation);
    bool allWent = true;
    for (const Item &item : items) {
        if (s.cancellation.isCancelled() || !deliverOne(*transport, item)) {
            allWent = false;
            break;
        }
    }
    transport->close();
    if (allWent && std::exchange(m_toldUser, false))
        m_shared->tellUser(MailArea::Transport, {});
    const QMutexLocker lock(&s.mutex);
    s.failing = !allWent;
    if (allWent) {
        m_retry->succeeded();
        m_problem.clear();
    } else {
        m_retry->failed();
        s.waiting = true;
    }
}

// True means the item is dealt with and the pass may go on, which includes messages set aside or
// refused for good. Only a temporary failure gives false.
bool OutboxWorker::deliverOne(Transport &transport, const Item &item)
{
    OutboxState &s = *m_s;
    QByteArray data = item.data;
    const QString label = item.name.isEmpty() ? QStringLiteral("an acknowledgment held in memory") : item.name;
    if (!item.name.isEmpty()) {
        QString error;
        const auto read = s.outbox.read(item.name, &error);
        if (!read) {
            // Not one of ours (a link, too large) or unreadable: kept aside, not sent.
            qCWarning(lcMail).noquote() << "outbox:" << error << "- moved aside";
            s.outbox.setAside(item.name);
            return true;
        }
        data = *read;
    }
    QByteArray from, to;
    if (!envelopeOf(data, &from, &to)) {
        qCWarning(lcMail).noquote() << "outbox" << label << "has no usable From or To; moved aside";
        if (!item.name.isEmpty())
            s.outbox.setAside(item.name);
        else
            finish(item, false);
        return true;
    }
    const DeliveryResult result = transport.deliver(from, to, data);
    switch (result.kind) {
    case DeliveryResult::Kind::Sent:
        qCInfo(lcMail).noquote() << "sent" << label << "to" << QString::fromUtf8(to);
        finish(item, true);
        return true;
    case DeliveryResult::Kind::Permanent:
        qCWarning(lcMail).noquote() << m_shared->transport->display() << "refused" << label << "to" << QString::fromUtf8(to)
                                    << "for good:" << result.detail;
        finish(item, false);
        return true;
    case DeliveryResult::Kind::Temporary:
        break;
    }
    // Done at every failed sign-in, even when the problem is an old one and the lines below stay
    // silent.
    if (result.authenticationFailed)
        m_shared->passwords.forget(*m_shared->transport);
    // The same failure on each retry is reported once, and one caused by stopping isn't reported.
    if (result.detail != m_problem && !s.cancellation.isCancelled()) {
        qCWarning(lcMail).noquote() << "sending through" << m_shared->transport->display() << "failed:" << result.detail
                                    << "- the outbox keeps its messages and retries";
        if (result.authenticationFailed) {
            m_shared->tellUser(MailArea::Transport, QStringLiteral("%1: %2").arg(m_shared->transport->display(), result.detail));
            m_toldUser = true;
        }
    }
    m_problem = result.detail;
    return false;
}

void OutboxWorker::finish(const Item &item, bool sent)
{
    OutboxState &s = *m_s;
    QString error;
    if (item.name.isEmpty()) {
        // Never written: a refused one is kept in failed/ if the disk allows.
        if (!sent && !s.outbox.putFailed(item.data, &error))
            qCWarning(lcMail).noquote() << "refused acknowledgment not kept:" << error;
        const QMutexLocker lock(&s.mutex);
        // Found by id, not by position, because the mutex was free during the delivery and `held`
        // may have changed.
        std::erase_if(s.held, [&item](const HeldMessage &held) { return held.id == item.heldId; });
    } else if (sent) {
        if (!s.outbox.remove(item.name, &error)) {
            // Never sent again, though it stays on disk for now.
            qCWarning(lcMail).noquote() << "outbox:" << error << "- it was sent and is not sent again";
            const QMutexLocker lock(&s.mutex);
            // From here on deliver() skips the name, while removeAccepted() tries the removal
            // again at the start of each pass.
            s.accepted.insert(item.name);
        }
    } else if (!s.outbox.moveToFailed(item.name, &error)) {
        qCWarning(lcMail).noquote() << "outbox:" << error << "- set aside instead";
        // If failed/ can't be used, the new suffix at least takes the file out of pending(), so
        // the refused message isn't offered again.
        s.outbox.setAside(item.name);
    } else {
        qCInfo(lcMail).noquote() << "kept in" << s.outbox.failedDirectory() + QLatin1Char('/') + item.name;
    }
    const QMutexLocker lock(&s.mutex);
    s.changed.wakeAll();
}

} // namespace mail
