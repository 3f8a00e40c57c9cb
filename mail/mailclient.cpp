#include "mail/mailclient.h"

#include "mail/net/childprocess.h"
#include "mail/clientstate.h"
#include "mail/inboxworker.h"
#include "mail/logging.h"
#include "mail/outboxworker.h"

#include <vmime/vmime.hpp>

#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QSysInfo>

#include <pwd.h>
#include <unistd.h>

namespace mail {

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QString loginName()
{
    if (const passwd *entry = ::getpwuid(::getuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER", QStringLiteral("dovrask"));
}

// A password is one line; anything longer is not one.
constexpr qsizetype kMaxPasswordOutput = 64 * 1024;

} // namespace

std::string Passwords::get(const Endpoint &endpoint, const QString &command, SignIn signIn, int timeoutMs,
                           const Cancellation &cancellation)
{
    const QString login = endpoint.login();
    const bool token = signIn != SignIn::Password;
    if (!token) {
        const QMutexLocker lock(&m_mutex);
        if (const auto known = m_known.find(login); known != m_known.end())
            return known->second;
    }
    if (command.isEmpty())
        throw AuthenticationError(QStringLiteral("%1 is needed for %2 - set mail/password_command to a command that "
                                                 "prints it")
                                      .arg(QLatin1String(token ? "an access token" : "a password"), login)
                                      .toStdString());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DOVRASK_MAIL_USER"), endpoint.user);
    environment.insert(QStringLiteral("DOVRASK_MAIL_HOST"), endpoint.host);
    ChildResult result = runChild(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, {}, environment,
                                  kMaxPasswordOutput, QDeadlineTimer(timeoutMs), cancellation);
    if (result.ending != ChildResult::Ending::Exited || result.exitCode != 0) {
        result.output.fill('\0');
        QString why = result.ending == ChildResult::Ending::Exited ? QStringLiteral("exit code %1").arg(result.exitCode)
                                                                  : result.error;
        // Its standard error may tell why (a helper's "token expired").
        if (result.ending == ChildResult::Ending::Exited && !result.error.isEmpty())
            why += QStringLiteral(": ") + printable(result.error.left(200).toUtf8());
        // Thrown, so that the worker reports it once, not at every retry.
        throw AuthenticationError(
            QStringLiteral("mail/password_command failed for %1: %2").arg(login, why).toStdString());
    }
    // The first line is the password, as other mail tools read it.
    const qsizetype end = result.output.indexOf('\n');
    std::string password(result.output.constData(), size_t(end < 0 ? result.output.size() : end));
    result.output.fill('\0');
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (token)
        return password;
    const QMutexLocker lock(&m_mutex);
    return m_known[login] = password;
}

void Passwords::forget(const Endpoint &endpoint)
{
    const QMutexLocker lock(&m_mutex);
    if (const auto known = m_known.find(endpoint.login()); known != m_known.end()) {
        std::fill(known->second.begin(), known->second.end(), '\0');
        m_known.erase(known);
    }
}

void ClientState::tellUser(MailArea area, const QString &problem) const
{
    if (settings.problemListener)
        settings.problemListener(area, problem);
}

SignIn storeSignIn(const MailSettings &settings)
{
    return parseSignIn(settings.auth).value_or(SignIn::Password);
}

SignIn transportSignIn(const MailSettings &settings)
{
    return settings.transportAuth.isEmpty() ? storeSignIn(settings)
                                            : parseSignIn(settings.transportAuth).value_or(SignIn::Password);
}

ImapSettings imapSettingsFor(const MailSettings &settings, const Endpoint &endpoint, const TlsSettings &tls,
                             Passwords &passwords, const Cancellation &cancellation)
{
    ImapSettings imap;
    imap.endpoint = endpoint;
    imap.tls = tls;
    imap.commandTimeoutMs = settings.timeoutMs;
    imap.signIn = storeSignIn(settings);
    imap.password = [&passwords, &cancellation, endpoint, signIn = imap.signIn, command = settings.passwordCommand,
                     timeoutMs = settings.timeoutMs] {
        return passwords.get(endpoint, command, signIn, timeoutMs, cancellation);
    };
    return imap;
}

TransportSettings transportSettingsFor(const MailSettings &settings, const Endpoint &endpoint, const TlsSettings &tls,
                                       Passwords &passwords, const Cancellation &cancellation)
{
    TransportSettings transport;
    transport.endpoint = endpoint;
    transport.tls = tls;
    transport.commandTimeoutMs = settings.timeoutMs;
    transport.messageTimeoutMs = settings.messageTimeoutMs;
    transport.heloName = QSysInfo::machineHostName().toUtf8();
    transport.signIn = transportSignIn(settings);
    transport.password = [&passwords, &cancellation, endpoint, signIn = transport.signIn,
                          command = settings.passwordCommand, timeoutMs = settings.timeoutMs] {
        return passwords.get(endpoint, command, signIn, timeoutMs, cancellation);
    };
    return transport;
}

bool ClientState::outboxIsEmpty() const
{
    if (!held.empty())
        return false;
    const QStringList pending = outbox.pending();
    return std::all_of(pending.begin(), pending.end(), [this](const QString &name) { return accepted.count(name); });
}

MailClient::MailClient(MailSettings settings, InboxSourceFactory sources) : m_shared(std::make_shared<ClientState>())
{
    ClientState &s = *m_shared;
    s.settings = std::move(settings);
    s.sources = std::move(sources);
    s.refreshSchedule = RefreshSchedule(s.settings.tickMs);
    s.clock.start();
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
    error.clear();
    s.tls = tlsSettingsFor(s.settings.caFile, &error);
    if (!error.isEmpty())
        qCWarning(lcMail).noquote() << error;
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
    s.outbox = Outbox(outbox);

    m_inboxWorker = std::make_unique<InboxWorker>(m_shared);
    m_outboxWorker = std::make_unique<OutboxWorker>(m_shared);
    m_inboxWorker->start();
    m_outboxWorker->start();
}

MailClient::~MailClient()
{
    // Give what was just sent a moment to leave, unless the server is
    // failing anyway; the rest waits in the outbox for the next run.
    bool failing = false;
    {
        const QMutexLocker lock(&m_shared->mutex);
        failing = m_shared->outboxFailing;
    }
    if (!failing)
        waitForOutboxEmpty(1000);
    stop();
}

void MailClient::stop()
{
    ClientState &s = *m_shared;
    {
        const QMutexLocker lock(&s.mutex);
        s.stopping = true;
        s.outboxWake.wakeAll();
    }
    s.inboxCancellation.cancel();
    s.outboxCancellation.cancel();
    s.inboxWake.signal();
    m_inboxWorker->wait();
    m_outboxWorker->wait();
    const QMutexLocker lock(&s.mutex);
    s.session = 0;
    s.changed.wakeAll();
}

QString MailClient::ownAddress() const
{
    return m_shared->ownAddress;
}

void MailClient::signOn()
{
    ClientState &s = *m_shared;
    QMutexLocker lock(&s.mutex);
    if (s.stopping)
        return;
    s.signedOn = true;
    s.attempted = false;
    s.inboxWake.signal();
    // The window is still loading: wait, bounded, for the first message.
    const QDeadlineTimer deadline(s.settings.startupWaitMs);
    while (!deadline.hasExpired() && s.store) {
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
    const QMutexLocker lock(&m_shared->mutex);
    return m_shared->session;
}

void MailClient::signOff()
{
    const QMutexLocker lock(&m_shared->mutex);
    m_shared->signedOn = false;
    m_shared->session = 0;
    m_shared->inboxWake.signal();
}

void MailClient::fetch()
{
    ClientState &s = *m_shared;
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
    // One refresh per fetch, timed for the next tick. A refresh still
    // waiting means this tick came before it: it runs now.
    s.refreshOverdue = s.refreshRequested;
    s.refreshAt.setRemainingTime(s.refreshSchedule.delayAfterFetch(s.clock.elapsed(), s.lastRefreshMs));
    s.refreshRequested = true;
    s.inboxWake.signal();
}

void MailClient::select(int index)
{
    ClientState &s = *m_shared;
    const QMutexLocker lock(&s.mutex);
    std::string key;
    const int at = s.walk + index - s.shownCount; // the inbox's index
    if (const auto ready = m_ready.find(index); ready != m_ready.end()) {
        m_current = ready->second.fields;
        key = ready->second.key;
    } else if (const auto cached = s.cache.find(at); cached != s.cache.end()) {
        m_current = cached->second.fields;
        key = cached->second.key;
    } else {
        qCWarning(lcMail) << "message" << index + 1 << "is not here yet";
        m_current = {};
    }
    // The walk goes on after this one, by its place when the fetch counted it.
    s.walk = std::max(0, at + 1);
    s.shownCount = index + 1;
    s.shown.push_back(std::move(key));
    if (s.shown.size() > kShownKept) {
        s.shown.pop_front();
        s.shownAll = false;
    }
    s.inboxWake.signal();
}

int MailClient::walkPastPresent()
{
    ClientState &s = *m_shared;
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
    s.inboxWake.signal();
    return s.walk;
}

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
    QByteArray generated;
    try {
        vmime::messageBuilder builder;
        builder.setExpeditor(vmime::mailbox(utf8(m_shared->ownAddress)));
        builder.getRecipients().appendAddress(vmime::make_shared<vmime::mailbox>(utf8(m_outgoing.recipient)));
        builder.setSubject(vmime::text(utf8(m_outgoing.subject), vmime::charsets::UTF_8));
        builder.getTextPart()->setCharset(vmime::charsets::UTF_8);
        builder.getTextPart()->setText(vmime::make_shared<vmime::stringContentHandler>(utf8(m_outgoing.body)));
        const auto message = builder.construct();
        message->getHeader()->MessageId()->setValue(vmime::messageId::generateId());
        generated = QByteArray::fromStdString(message->generate());
    } catch (const std::exception &e) {
        qCWarning(lcMail).noquote() << "not sent: message not built:" << e.what();
        return;
    }
    ClientState &s = *m_shared;
    const QMutexLocker writing(&s.outboxWriting);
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
    s.outboxWaiting = true;
    s.outboxWake.wakeAll();
}

bool MailClient::waitForOutboxEmpty(int ms)
{
    const QDeadlineTimer deadline(ms);
    QMutexLocker lock(&m_shared->mutex);
    while (!m_shared->outboxIsEmpty()) {
        if (deadline.hasExpired() || !m_shared->transport || m_shared->stopping)
            return false;
        m_shared->changed.wait(&m_shared->mutex, deadline);
    }
    return true;
}

} // namespace mail
