#include "mail/mailclient.h"

#include "mail/inboxstate.h"
#include "mail/inboxworker.h"
#include "mail/logging.h"
#include "mail/outboxstate.h"
#include "mail/outboxworker.h"
#include "mail/message/composedmail.h"
#include "mail/sharedstate.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUuid>

#include <utility>

#include <pwd.h>
#include <unistd.h>

namespace mail {

namespace {

// Unique without asking anyone: a random number at the panel's own domain.
QString newMessageId(const QString &ownAddress)
{
    const qsizetype at = ownAddress.lastIndexOf(QLatin1Char('@'));
    const QString domain = at >= 0 && at + 1 < ownAddress.size() ? ownAddress.mid(at + 1) : QStringLiteral("localhost");
    return QUuid::createUuid().toString(QUuid::WithoutBraces) + QLatin1Char('@') + domain;
}

QString loginName()
{
    if (const passwd *entry = ::getpwuid(::getuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER", QStringLiteral("dovrask"));
}

} // namespace

MailClient::MailClient(MailSettings settings, InboxSourceFactory sources)
    : m_shared(std::make_shared<SharedState>()), m_inbox(std::make_shared<InboxState>()),
      m_outbox(std::make_shared<OutboxState>())
{
    SharedState &s = *m_shared;
    s.settings = std::move(settings);
    m_inbox->sources = std::move(sources);
    m_inbox->refreshSchedule = RefreshSchedule(s.settings.tickMs);
    m_inbox->clock.start();
    QString error, why;
    s.store = parseStore(s.settings.store, &error, &why);
    if (!why.isEmpty())
        qCInfo(lcMail).noquote() << why;
    if (!s.store) {
        qCWarning(lcMail).noquote() << error;
        s.tellUser(MailArea::Store, error);
    }
    error.clear();
    s.transport = parseTransport(s.settings.transport, &error);
    if (!s.transport) {
        qCWarning(lcMail).noquote() << error;
        s.tellUser(MailArea::Transport, error);
    } else if (s.transport->kind == Endpoint::Kind::Sendmail && !QFile::exists(s.transport->path)) {
        const QString problem = QStringLiteral("no %1: install a mail server that provides it (apt-get install "
                                               "exim4) or set mail/transport to an SMTP server")
                                    .arg(s.transport->path);
        qCWarning(lcMail).noquote() << problem;
        s.tellUser(MailArea::Transport, problem);
    }
    if ((s.store && s.store->usesTls()) || (s.transport && s.transport->usesTls()))
        if (const QString missing = missingSystemCertificates(); !missing.isEmpty())
            qCWarning(lcMail).noquote() << missing;

    s.ownAddress = s.settings.address.trimmed();
    if (s.ownAddress.isEmpty())
        s.ownAddress = s.store && !s.store->user.isEmpty() && !s.store->host.isEmpty()
                           ? s.store->user + QLatin1Char('@') + s.store->host
                           : loginName() + QLatin1Char('@') + QSysInfo::machineHostName();
    QString outbox = s.settings.outboxDirectory;
    if (outbox.isEmpty())
        outbox = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                 + QStringLiteral("/dovrask/outbox");
    m_outbox->outbox = Outbox(outbox);

    m_inboxWorker = std::make_unique<InboxWorker>(m_shared, m_inbox);
    m_outboxWorker = std::make_unique<OutboxWorker>(m_shared, m_outbox);
    m_inboxWorker->start();
    m_outboxWorker->start();
}

MailClient::~MailClient()
{
    // Give what was just sent a moment to leave, unless the server is
    // failing anyway; the rest waits in the outbox for the next run.
    bool failing = false;
    {
        // Released before waitForOutboxEmpty, which locks the same mutex and would otherwise wait
        // for ever. That wait comes before stop(), since it gives up once `stopping` is set.
        const QMutexLocker lock(&m_outbox->mutex);
        failing = m_outbox->failing;
    }
    if (!failing)
        waitForOutboxEmpty(1000);
    stop();
}

// The flags are set before the cancelling, so a worker thrown out of a call finds `stopping`
// already true. Threads still waiting on `changed` are woken once both workers have ended.
void MailClient::stop()
{
    InboxState &in = *m_inbox;
    OutboxState &out = *m_outbox;
    {
        const QMutexLocker lock(&out.mutex);
        out.stopping = true;
        out.wake.wakeAll();
    }
    {
        const QMutexLocker lock(&in.mutex);
        in.stopping = true;
    }
    in.cancellation.cancel();
    out.cancellation.cancel();
    in.wake.signal();
    m_inboxWorker->wait();
    m_outboxWorker->wait();
    {
        const QMutexLocker lock(&out.mutex);
        out.changed.wakeAll();
    }
    const QMutexLocker lock(&in.mutex);
    in.session = 0;
    in.changed.wakeAll();
}

QString MailClient::ownAddress() const
{
    return m_shared->ownAddress;
}

void MailClient::signOn()
{
    InboxState &s = *m_inbox;
    QMutexLocker lock(&s.mutex);
    if (s.stopping)
        return;
    s.signedOn = true;
    // Cleared so that the loop below reacts to an attempt made from now on and not to an older
    // failure.
    s.attempted = false;
    s.wake.signal();
    // The window is still loading: wait, bounded, for the first message.
    const QDeadlineTimer deadline(m_shared->settings.startupWaitMs);
    // Three ways out before the deadline: a failed attempt, a session with an empty inbox, and a
    // session whose next message is cached. The wait lets go of the mutex, so the worker can bring
    // these about. Without a store there is no waiting.
    while (!deadline.hasExpired() && m_shared->store) {
        if (s.attempted && s.session == 0)
            break;
        if (s.session != 0 && (s.serverCount == 0 || s.cache.count(s.walk)))
            break;
        s.changed.wait(&s.mutex, deadline);
    }
    if (s.session == 0)
        qCWarning(lcMail) << "not signed on to mail yet; retrying in the background";
}

qint32 MailClient::sessionId() const
{
    const QMutexLocker lock(&m_inbox->mutex);
    return m_inbox->session;
}

void MailClient::signOff()
{
    const QMutexLocker lock(&m_inbox->mutex);
    m_inbox->signedOn = false;
    m_inbox->session = 0;
    m_inbox->wake.signal();
}

void MailClient::fetch()
{
    InboxState &s = *m_inbox;
    const QMutexLocker lock(&s.mutex);
    // Count only what can be shown now: the next messages of the walk once
    // they are here, behind the ones shown. What is counted is kept as it
    // is now, for the selects that follow.
    m_ready.clear();
    int count = s.shownCount;
    for (auto found = s.cache.find(s.walk); found != s.cache.end() && found->first < s.serverCount
                                            && found->first == s.walk + (count - s.shownCount);
         ++found, ++count)
        m_ready.emplace(count, found->second);
    m_count = count;
    const auto first = s.cache.find(0);
    m_current = first != s.cache.end() ? first->second.fields : MessageFields();
    m_currentSignature = first != s.cache.end() ? first->second.signature : nullptr;
    // One refresh per fetch, timed for the next tick. A refresh still
    // waiting for this tick means the tick came before it: it runs now. So
    // does one after the start-up read, which measures the store before the
    // first tick's refresh is timed.
    const qint64 now = s.clock.elapsed();
    const qint64 nextTick = s.refreshSchedule.nextTickAfterFetch(now);
    const qint64 tickMs = m_shared->settings.tickMs;
    const bool overdue = (s.refreshRequested && (s.nextTickMs < 0 || s.nextTickMs < now + tickMs / 2))
                         || (!std::exchange(m_fetched, true) && nextTick >= 0);
    s.lastFetchMs = now;
    // The worker times the refresh before the next tick on the tick's grid
    // itself: when it has, as the tick foresees it, the worker sleeps on.
    if (!overdue && s.refreshRequested && nextTick >= 0
        && std::abs(nextTick - s.nextTickMs) <= std::max<qint64>(2, tickMs / 100))
        return;
    s.nextTickMs = nextTick;
    s.refreshOverdue = s.refreshOverdue || overdue;
    s.refreshRequested = true;
    s.wake.signal();
}

void MailClient::select(int index)
{
    InboxState &s = *m_inbox;
    const QMutexLocker lock(&s.mutex);
    std::string key;
    const int at = s.walk + index - s.shownCount; // the inbox's index
    if (const auto ready = m_ready.find(index); ready != m_ready.end()) {
        m_current = ready->second.fields;
        m_currentSignature = ready->second.signature;
        key = ready->second.key;
    } else if (const auto cached = s.cache.find(at); cached != s.cache.end()) {
        m_current = cached->second.fields;
        m_currentSignature = cached->second.signature;
        key = cached->second.key;
    } else {
        qCWarning(lcMail) << "message" << index + 1 << "is not here yet";
        m_current = {};
        m_currentSignature = nullptr;
    }
    // The walk goes on after this one, by its place when the fetch counted it.
    s.walk = std::max(0, at + 1);
    s.shownCount = index + 1;
    s.shown.push_back(std::move(key));
    if (s.shown.size() > kShownKept) {
        s.shown.pop_front();
        s.shownAll = false;
    }
    s.wake.signal();
}

// Passes over the messages present without showing them. Walk and shown count get the same value,
// so from here an index means the same to the panel and the inbox.
int MailClient::walkPastPresent()
{
    InboxState &s = *m_inbox;
    const QMutexLocker lock(&s.mutex);
    s.walk = s.serverCount;
    s.shownCount = s.serverCount;
    s.shown.clear();
    s.shownAll = false;
    // The key of the last one passed places the walk from now on; until
    // the worker has it, its index does.
    s.walkNeedsKey = s.walk > 0;
    s.walkPlacementDue = true;
    s.cache.clear();
    s.wake.signal();
    return s.walk;
}

// A check of form only: root@localhost passes, as the domain needs no dot; a..b@host, .a@host and
// an address with a space do not.
bool MailClient::isDeliverableAddress(const QString &address)
{
    static const QRegularExpression syntax(
        QStringLiteral("^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~\\-\\x{80}-\\x{10FFFF}]+"
                       "@[A-Za-z0-9\\-\\x{80}-\\x{10FFFF}]+(\\.[A-Za-z0-9\\-\\x{80}-\\x{10FFFF}]+)*$"));
    return syntax.match(address).hasMatch() && !address.startsWith(QLatin1Char('.'))
           && !address.contains(QStringLiteral(".."));
}

bool MailClient::resolveRecipient()
{
    return isDeliverableAddress(m_outgoing.recipient);
}

void MailClient::send()
{
    if (!isDeliverableAddress(m_outgoing.recipient)) {
        qCWarning(lcMail).noquote() << "not sent: cannot deliver to" << m_outgoing.recipient;
        return;
    }
    const QByteArray generated = composeMail({m_shared->ownAddress, m_outgoing.recipient, m_outgoing.subject,
                                              m_outgoing.body, QDateTime::currentDateTime(),
                                              newMessageId(m_shared->ownAddress)});
    if (generated.isEmpty()) {
        qCWarning(lcMail).noquote() << "not sent: the panel's own address cannot stand in a header:" << m_shared->ownAddress;
        return;
    }
    OutboxState &s = *m_outbox;
    const QMutexLocker writing(&s.writing);
    bool behindHeld = false;
    {
        const QMutexLocker lock(&s.mutex);
        behindHeld = !s.held.empty();
    }
    // On disk at once, so that neither a crash nor a kill loses it; behind
    // those still in memory, so that the order holds.
    QString error;
    const bool written = !behindHeld && s.outbox.put(generated, &error);
    if (!error.isEmpty())
        qCWarning(lcMail).noquote() << "outbox not writable:" << error
                                    << "- the acknowledgment waits in memory and is sent all the same";
    const QMutexLocker lock(&s.mutex);
    if (!written)
        s.held.push_back({s.nextHeldId++, generated});
    s.waiting = true;
    s.wake.wakeAll();
}

// False means that mail is left: time ran out, no transport is set, or stop() began. An empty
// outbox gives true even then, as it is looked at first.
bool MailClient::waitForOutboxEmpty(int ms)
{
    const QDeadlineTimer deadline(ms);
    OutboxState &s = *m_outbox;
    QMutexLocker lock(&s.mutex);
    while (!s.isEmpty()) {
        if (deadline.hasExpired() || !m_shared->transport || s.stopping)
            return false;
        s.changed.wait(&s.mutex, deadline);
    }
    return true;
}

} // namespace mail
