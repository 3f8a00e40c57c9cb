#include "mail/inboxworker.h"

#include "mail/inboxstate.h"
#include "mail/imap/imapinbox.h"
#include "mail/logging.h"
#include "mail/local/maildirinbox.h"
#include "mail/local/mboxinbox.h"
#include "mail/sharedstate.h"
#include "mail/signed/messageverifier.h"

#include <utility>

#include <poll.h>

namespace mail {

namespace {

// A message reported gone this often in a row is shown empty, and so is
// one at which the connection broke this often in a row.
constexpr int kGoneTries = 3;
constexpr int kBreakTries = 5;
// Messages remembered as breaking the connection, and as passed over.
constexpr size_t kBreaksKept = 64;
constexpr size_t kPassedOverKept = 4096;
// The read-ahead's texts together, beyond the message shown next.
constexpr qsizetype kReadAheadBytes = 4 * 1024 * 1024;

} // namespace

InboxWorker::InboxWorker(std::shared_ptr<SharedState> shared, std::shared_ptr<InboxState> state)
    : m_shared(std::move(shared)), m_s(std::move(state)),
      m_retry(std::make_unique<Backoff>(m_shared->settings.firstRetryMs, m_shared->settings.longestRetryMs))
{
}

InboxWorker::~InboxWorker() = default;

void InboxWorker::run()
{
    InboxState &s = *m_s;
    QMutexLocker lock(&s.mutex);
    const auto unlocked = [&lock](auto &&work) { whileUnlocked(lock, work); };
    while (!s.stopping) {
        const bool wantInbox = s.signedOn && m_shared->store;
        if (wantInbox && !m_inbox && m_retry->isDue()) {
            const qint64 began = s.clock.elapsed();
            unlocked([&] { connectInbox(); });
            if (m_inbox)
                s.refreshSchedule.openTook(s.clock.elapsed() - began);
            continue;
        }
        if (!s.signedOn && m_inbox) {
            unlocked([&] { closeInbox(); });
            s.session = 0;
            continue;
        }
        if (m_inbox && std::exchange(s.walkPlacementDue, false)) {
            unlocked([&] { placeWalk(); });
            continue;
        }
        // What the count holds is read ahead before any refresh: the next
        // ticks show it whatever a refresh brings, so a slow refresh must
        // never hold it, and the read-ahead's bounds keep this short.
        int index = 0;
        if (m_inbox && nextToFetch(&index)) {
            const qint64 began = s.clock.elapsed();
            unlocked([&] { fetchOne(index); });
            // What a new message's read takes goes into the refresh's lead.
            if (m_inbox && s.cache.count(index))
                s.refreshSchedule.readTook(s.clock.elapsed() - began);
            continue;
        }
        const qint64 now = s.clock.elapsed();
        const qint64 refreshAtMs = s.nextTickMs < 0 ? now : s.nextTickMs - s.refreshSchedule.leadMs();
        const bool refreshDue = m_inbox && (s.refreshOverdue || (s.refreshRequested && now >= refreshAtMs));
        if (refreshDue) {
            // An overdue refresh runs now and leaves the scheduled one in place.
            const bool scheduled = !std::exchange(s.refreshOverdue, false);
            if (scheduled)
                s.refreshRequested = false;
            // The reader ticks on a fixed grid: while its ticks come, the
            // refresh before the next one is timed here, so that the tick
            // need not wake this thread to ask for it.
            const qint64 tickMs = m_shared->settings.tickMs;
            if (scheduled && s.nextTickMs >= 0 && s.lastFetchMs >= 0 && tickMs > 0
                && s.nextTickMs - s.lastFetchMs <= tickMs * 3 / 2) {
                s.nextTickMs += tickMs;
                s.refreshRequested = true;
            }
            unlocked([&] { refreshInbox(); });
            continue;
        }
        QDeadlineTimer until = QDeadlineTimer::Forever;
        if (wantInbox && !m_inbox)
            until = m_retry->next();
        if (m_inbox && s.refreshRequested)
            until = QDeadlineTimer(std::max<qint64>(0, refreshAtMs - now));
        unlocked([&] { waitForWork(until); });
    }
    lock.unlock();
    closeInbox();
}

void InboxWorker::waitForWork(QDeadlineTimer until)
{
    InboxState &s = *m_s;
    pollfd fds[2] = {{s.wake.fd(), POLLIN, 0}, {s.cancellation.waker->fd(), POLLIN, 0}};
    const qint64 remaining = until.remainingTime();
    ::poll(fds, 2, remaining < 0 ? -1 : int(std::min<qint64>(remaining, 60000)));
    s.wake.drain();
}

void InboxWorker::connectInbox()
{
    InboxState &s = *m_s;
    const Endpoint endpoint = *m_shared->store;
    std::unique_ptr<InboxSource> source;
    try {
        if (s.sources) {
            source = s.sources();
        } else if (endpoint.kind == Endpoint::Kind::Maildir) {
            source = std::make_unique<MaildirInbox>(endpoint.path, m_shared->settings.folder);
        } else if (endpoint.kind == Endpoint::Kind::Mbox) {
            source = std::make_unique<MboxInbox>(endpoint.path);
        } else {
            source = std::make_unique<ImapInbox>(
                imapSettingsFor(m_shared->settings, endpoint, m_shared->tlsFor(endpoint), m_shared->passwords, s.cancellation), s.cancellation);
        }
        source->open();
    } catch (const MailboxLie &lie) {
        refuseLie(lie);
        return;
    } catch (const std::exception &e) {
        openFailed(e);
        return;
    }
    // What the folder holds now may have no place in the walk before.
    if (std::exchange(m_folderMissing, false))
        m_madeAnew = true;
    const int count = source->count();
    if (const std::string absent = source->notThereYet(); !absent.empty())
        qCInfo(lcMail).noquote() << "mail store" << storeDisplay(endpoint, m_shared->settings.folder) << "open:"
                                 << QString::fromStdString(absent) << "- read once mail is delivered there";
    else
        qCInfo(lcMail).noquote() << "mail store" << storeDisplay(endpoint, m_shared->settings.folder) << "open,"
                                 << messages(count);
    m_problem.clear();
    // A store that lied is believed again only once it has answered in order.
    if (!m_lying) {
        problemOver();
        m_retry->succeeded();
    }
    m_inbox = std::move(source);
    m_refreshedInOrder = m_readInOrder = false;
    const QMutexLocker lock(&s.mutex);
    m_lastSession = m_lastSession == std::numeric_limits<qint32>::max() ? 1 : m_lastSession + 1;
    // Signed off meanwhile: the loop closes it again.
    s.session = s.signedOn ? m_lastSession : 0;
    s.serverCount = count;
    // Indexes may have shifted while we were away.
    s.cache.clear();
    s.walkPlacementDue = true;
    s.attempted = true;
    s.changed.wakeAll();
}

void InboxWorker::closeInbox()
{
    if (m_inbox)
        m_inbox->close();
    m_inbox.reset();
    m_unreadable = false;
}

void InboxWorker::refreshInbox()
{
    InboxState &s = *m_s;
    try {
        QElapsedTimer took;
        took.start();
        const int count = m_inbox->refresh();
        const bool readableAgain = std::exchange(m_unreadable, false);
        if (readableAgain)
            storeReadableAgain();
        const qint64 refreshMs = (took.nsecsElapsed() + 999999) / 1000000;
        std::vector<std::pair<int, std::string>> keys;
        {
            const QMutexLocker lock(&s.mutex);
            for (const auto &[index, cached] : s.cache)
                keys.emplace_back(index, cached.key);
        }
        std::vector<int> stale;
        for (const auto &[index, key] : keys)
            if (!key.empty() && m_inbox->keyAt(index) != key)
                stale.push_back(index);
        {
            const QMutexLocker lock(&s.mutex);
            s.refreshSchedule.refreshTook(refreshMs, count != s.serverCount || !stale.empty());
            // Fewer messages: any index may mean another message now.
            if (count < s.serverCount)
                s.cache.clear();
            for (int index : stale)
                s.cache.erase(index);
            s.serverCount = count;
            s.walkPlacementDue = true;
            if (readableAgain)
                s.session = s.signedOn ? m_lastSession : 0;
            s.changed.wakeAll();
            // Nothing waits to be read: the count was the whole of its account.
            if (count <= s.walk)
                m_readInOrder = true;
        }
        answeredInOrder(true);
    } catch (const MailboxLie &lie) {
        refuseLie(lie);
    } catch (const StoreUnreadable &e) {
        storeUnreadable(e);
    } catch (const FolderMissing &e) {
        // Deleted or renamed under the walk: no other folder is read, and
        // one of its name is looked for again.
        closeInbox();
        openFailed(e);
    } catch (const std::exception &e) {
        dropInbox(QString::fromStdString(e.what()));
    }
}

void InboxWorker::placeWalk()
{
    InboxState &s = *m_s;
    std::deque<std::string> shown;
    bool shownAll = true, needsKey = false;
    int walk = 0;
    {
        const QMutexLocker lock(&s.mutex);
        shown = s.shown;
        shownAll = s.shownAll;
        needsKey = s.walkNeedsKey;
        walk = s.walk;
    }
    int placed = walk;
    std::string key;
    bool madeAnew = false;
    try {
        if (needsKey) {
            key = m_inbox->fetchKey(walk - 1);
        } else if (!shown.empty()) {
            // Where the last one shown is still just before the walk, nothing
            // before it went: the walk stands.
            const bool stands = walk >= 1 && walk <= m_inbox->count() && !shown.back().empty()
                                && m_inbox->keyAt(walk - 1) == shown.back();
            if (!stands) {
                // What the folder holds now may have no place in the walk before.
                madeAnew = m_madeAnew;
                if (madeAnew)
                    m_inbox->folderCameBack();
                placed = m_inbox->resumeIndex(shown, shownAll, walk);
            }
        }
    } catch (const MessageGone &) {
        // Gone meanwhile: the next change places the walk again.
        if (needsKey)
            return;
    } catch (const MailboxLie &lie) {
        refuseLie(lie);
        return;
    } catch (const std::exception &e) {
        dropInbox(QString::fromStdString(e.what()));
        return;
    }
    const QMutexLocker lock(&s.mutex);
    if (s.walk != walk) {
        // A message was shown meanwhile: look again.
        s.walkPlacementDue = true;
        return;
    }
    // A folder made anew is new at its first placement, and only then; the
    // keys shown before name messages of the folder that went.
    m_madeAnew = false;
    if (madeAnew) {
        s.shown.clear();
        s.shownAll = false;
    }
    if (needsKey) {
        s.walkNeedsKey = false;
        s.shown.push_back(key);
    }
    if (placed != walk) {
        qCDebug(lcMail) << "other programs changed the inbox: the walk goes on at message" << placed + 1
                        << "instead of" << walk + 1;
        s.walk = placed;
        s.cache.clear();
        s.changed.wakeAll();
    }
}

bool InboxWorker::nextToFetch(int *index)
{
    // Called with the mutex held. Nothing is read from a store that cannot be.
    if (m_unreadable)
        return false;
    // Forget what the reader has passed.
    auto &cache = m_s->cache;
    cache.erase(cache.begin(), cache.lower_bound(m_s->walk));
    const int end = std::min(m_s->serverCount, m_s->walk + m_shared->settings.prefetch);
    // Ahead of the next message, read only while what is held stays small.
    qsizetype held = 0;
    for (const auto &[number, cached] : cache)
        held += cached.fields.body.size() + cached.fields.subject.size();
    for (int i = m_s->walk; i < end; ++i) {
        if (i > m_s->walk && held * qsizetype(sizeof(QChar)) > kReadAheadBytes)
            return false;
        if (!cache.count(i)) {
            *index = i;
            return true;
        }
    }
    return false;
}

std::shared_ptr<const SignatureFacts> InboxWorker::checkSignature(const MessageBytes &message, MessageFields &fields)
{
    auto facts = std::make_shared<SignatureFacts>(m_shared->settings.verifier->verify(message.raw, m_s->cancellation));
    // A clearsigned body shows its signed text, as mail programs show it.
    if (facts->format == SignatureFacts::Format::Clearsigned && facts->body)
        fields.body = *facts->body;
    return facts;
}

void InboxWorker::fetchOne(int index)
{
    InboxState &s = *m_s;
    CachedMessage entry;
    const std::string byIndex = '#' + std::to_string(index);
    try {
        std::string key;
        if (!m_passedOver.empty()) {
            key = m_inbox->keyAt(index);
            if (key.empty())
                key = m_inbox->fetchKey(index);
        }
        if (m_passedOver.count(key) || m_passedOver.count(byIndex)) {
            // Told once already: shown empty again, never read.
            entry.key = key;
        } else {
            const MessageBytes message = m_inbox->read(index);
            // The key of what was read: the index may name another message by now.
            entry.key = message.key;
            QStringList problems;
            entry.fields = fieldsOf(message, &problems);
            for (const QString &problem : problems)
                qCWarning(lcMail).noquote() << "message" << index + 1 << ":" << problem;
            if (m_shared->settings.verifier)
                entry.signature = checkSignature(message, entry.fields);
            // Only this message read well clears its own record: reading the
            // others again after each reconnect proves nothing about it.
            if (index == m_goneIndex)
                m_goneIndex = -1;
            m_breaks.erase(entry.key);
            answeredInOrder(false);
        }
    } catch (const MailboxLie &lie) {
        refuseLie(lie);
        return;
    } catch (const ConnectionError &e) {
        // A server that breaks at one message every time must not stop the
        // walk there: counted by the message, whatever is read between.
        std::string at = m_inbox->keyAt(index);
        if (at.empty())
            at = byIndex;
        if (m_breaks.size() >= kBreaksKept)
            m_breaks.clear();
        if (++m_breaks[at] >= kBreakTries) {
            m_breaks.erase(at);
            if (m_passedOver.size() >= kPassedOverKept)
                m_passedOver.erase(m_passedOver.begin());
            m_passedOver.insert(at);
            qCWarning(lcMail).noquote() << "message" << index + 1
                                        << "not read: the connection broke at it each time it was read; shown empty";
        }
        dropInbox(QString::fromStdString(e.what()));
        return;
    } catch (const StoreUnreadable &e) {
        // Not this message's fault: it is read once the store is back.
        storeUnreadable(e);
        return;
    } catch (const MessageGone &e) {
        // Expunged meanwhile, most likely: the count tells what is there now.
        m_goneCount = index == m_goneIndex ? m_goneCount + 1 : 1;
        m_goneIndex = index;
        if (m_goneCount < kGoneTries) {
            refreshInbox();
            return;
        }
        qCWarning(lcMail).noquote() << "message" << index + 1 << "not read:" << e.what();
        m_goneIndex = -1;
    } catch (const std::exception &e) {
        // This one message cannot be read; show it empty and go on.
        qCWarning(lcMail).noquote() << "message" << index + 1 << "not read:" << e.what();
    }
    // Shown empty, it still places the walk.
    if (entry.key.empty() && m_inbox)
        entry.key = m_inbox->keyAt(index);
    // Only this thread changes what the indexes mean, and not since the
    // fetch began; a message that moved meanwhile is known by its key.
    const QMutexLocker lock(&s.mutex);
    s.cache[index] = std::move(entry);
    s.changed.wakeAll(); // sign-on may be waiting for this one
}

} // namespace mail
