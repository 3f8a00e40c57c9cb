#include "mail/mailclient.h"

#include "mail/logging.h"
#include "mail/maildirfolder.h"
#include "mail/outbox.h"

#include <vmime/net/imap/IMAPFolder.hpp>
#include <vmime/vmime.hpp>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <map>

#include <pwd.h>
#include <unistd.h>

namespace mail {

namespace {

std::string utf8(const QString &text)
{
    return text.toStdString();
}

QString describe(const std::exception &e)
{
    QString text = QString::fromUtf8(e.what());
    if (const auto *vm = dynamic_cast<const vmime::exception *>(&e)) {
        if (const auto *command = dynamic_cast<const vmime::exceptions::command_error *>(vm))
            if (!command->response().empty())
                text += QStringLiteral(" (server said: %1)").arg(QString::fromStdString(command->response()).trimmed());
        if (vm->other())
            text += QStringLiteral(": ") + QString::fromUtf8(vm->other()->what());
    }
    return text;
}

QString loginName()
{
    if (const passwd *entry = ::getpwuid(::getuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER", QStringLiteral("dovrask"));
}

// Gives up a blocking network call after a quiet spell, or at once when
// the client is shutting down.
class DeadlineTimeoutHandler final : public vmime::net::timeoutHandler {
public:
    DeadlineTimeoutHandler(int ms, const std::atomic<bool> &abort) : m_ms(ms), m_abort(abort) { resetTimeOut(); }
    bool isTimeOut() override { return m_abort.load() || m_deadline.hasExpired(); }
    void resetTimeOut() override { m_deadline.setRemainingTime(m_ms); }
    bool handleTimeOut() override { return false; }

private:
    int m_ms;
    const std::atomic<bool> &m_abort;
    QDeadlineTimer m_deadline;
};

class DeadlineTimeoutFactory final : public vmime::net::timeoutHandlerFactory {
public:
    DeadlineTimeoutFactory(int ms, const std::atomic<bool> &abort) : m_ms(ms), m_abort(abort) {}
    vmime::shared_ptr<vmime::net::timeoutHandler> create() override
    {
        return vmime::make_shared<DeadlineTimeoutHandler>(m_ms, m_abort);
    }

private:
    int m_ms;
    const std::atomic<bool> &m_abort;
};

// Login from the URL's user and the password command's output.
class CommandAuthenticator final : public vmime::security::sasl::defaultSASLAuthenticator {
public:
    CommandAuthenticator(std::string user, std::function<std::string()> password)
        : m_user(std::move(user)), m_password(std::move(password))
    {
    }
    const vmime::string getUsername() const override { return m_user; }
    const vmime::string getPassword() const override { return m_password(); }

private:
    std::string m_user;
    std::function<std::string()> m_password;
};

// Where the worker reads the inbox from.
class InboxSource {
public:
    virtual ~InboxSource() = default;
    virtual void open() = 0;
    // Returns the count; *renumbered when indexes may now name other messages.
    virtual int refresh(bool *renumbered) = 0;
    // Identifies the message at index across refreshes; empty when unknown.
    virtual std::string keyAt(int index) const = 0;
    virtual std::string read(int index) = 0;
    virtual void close() = 0;
};

class MaildirInbox final : public InboxSource {
public:
    explicit MaildirInbox(const QString &root) : m_folder(root) {}
    void open() override
    {
        QString error;
        if (!m_folder.ensureLayout(&error))
            throw std::runtime_error(error.toStdString());
    }
    int refresh(bool *renumbered) override
    {
        *renumbered = false; // keys tell
        m_folder.refresh();
        return m_folder.count();
    }
    std::string keyAt(int index) const override { return m_folder.keyAt(index); }
    std::string read(int index) override
    {
        std::string data;
        if (!m_folder.read(index, &data))
            throw std::runtime_error("message file vanished or unreadable");
        return data;
    }
    void close() override {}

private:
    MaildirFolder m_folder;
};

class ImapInbox final : public InboxSource, private vmime::net::events::messageCountListener {
public:
    explicit ImapInbox(vmime::shared_ptr<vmime::net::store> store) : m_store(std::move(store)) {}
    ~ImapInbox() override { close(); }

    void open() override
    {
        m_store->connect();
        m_folder = m_store->getFolder(vmime::net::folder::path("INBOX"));
        m_folder->addMessageCountListener(this);
        // Read-only (EXAMINE): the panel changes nothing in the mailbox.
        m_folder->open(vmime::net::folder::MODE_READ_ONLY, true);
        m_imapFolder = vmime::dynamicCast<vmime::net::imap::IMAPFolder>(m_folder);
    }
    int refresh(bool *renumbered) override
    {
        // One NOOP: the server answers with EXISTS / EXPUNGE when the inbox changed.
        m_imapFolder->noop();
        *renumbered = m_removed;
        m_removed = false;
        return int(m_folder->getMessageCount());
    }
    std::string keyAt(int) const override { return {}; }
    std::string read(int index) override
    {
        std::string data;
        vmime::utility::outputStreamStringAdapter out(data);
        m_folder->getMessage(size_t(index) + 1)->extract(out, nullptr, 0, -1, true);
        return data;
    }
    void close() override
    {
        try {
            if (m_folder) {
                m_folder->removeMessageCountListener(this);
                if (m_folder->isOpen())
                    m_folder->close(false);
            }
            if (m_store && m_store->isConnected())
                m_store->disconnect();
        } catch (const std::exception &) {
            // The connection is going away anyway.
        }
        m_folder.reset();
        m_imapFolder.reset();
    }

private:
    void messagesAdded(vmime::shared_ptr<vmime::net::events::messageCountEvent>) override {}
    void messagesRemoved(vmime::shared_ptr<vmime::net::events::messageCountEvent>) override { m_removed = true; }

    vmime::shared_ptr<vmime::net::store> m_store;
    vmime::shared_ptr<vmime::net::folder> m_folder;
    vmime::shared_ptr<vmime::net::imap::IMAPFolder> m_imapFolder;
    bool m_removed = false;
};

std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>> loadCertificates(const QString &path)
{
    std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>> certificates;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return certificates;
    const QByteArray pem = file.readAll();
    static const QByteArray begin("-----BEGIN CERTIFICATE-----");
    for (qsizetype at = pem.indexOf(begin); at >= 0;) {
        const qsizetype next = pem.indexOf(begin, at + begin.size());
        const QByteArray one = pem.mid(at, next < 0 ? -1 : next - at);
        if (auto certificate = vmime::security::cert::X509Certificate::import(
                reinterpret_cast<const vmime::byte_t *>(one.constData()), size_t(one.size())))
            certificates.push_back(certificate);
        at = next;
    }
    return certificates;
}

struct Cached {
    std::string key;
    MessageFields fields;
};

} // namespace

struct MailClient::Shared {
    MailSettings settings;
    std::optional<Endpoint> store, transport;
    QString ownAddress;
    Outbox outbox{QString()};

    QMutex mutex;
    QWaitCondition wake;    // the worker waits on it
    QWaitCondition changed; // the window's bounded waits
    bool stopping = false;
    bool signedOn = false;
    bool refreshRequested = false;
    bool refreshOverdue = false; // the tick came before its refresh ran
    // When the requested refresh runs: just before the reader's next tick,
    // so that the count it sees then is fresh.
    QDeadlineTimer refreshAt{0};
    QElapsedTimer sinceLastFetch;
    qint64 lastRefreshMs = 0; // how long the last refresh took: a round trip
    qint64 lastIntervalMs = -1;
    bool outboxWaiting = true; // deliver what an earlier run left
    bool attempted = false;    // a sign-on attempt ended since sign on
    qint32 session = 0;
    int serverCount = 0;
    int wanted = 0; // the index the reader shows next
    quint64 generation = 0;
    std::map<int, Cached> cache;
    std::atomic<bool> abort{false};
};

class MailClient::Worker final : public QThread {
public:
    explicit Worker(std::shared_ptr<Shared> shared) : m_s(std::move(shared))
    {
        m_timeouts = vmime::make_shared<DeadlineTimeoutFactory>(m_s->settings.timeoutMs, m_s->abort);
        m_inboxRetryMs = m_outboxRetryMs = m_s->settings.firstRetryMs;
    }

protected:
    void run() override;

private:
    void connectInbox();
    void dropInbox(const QString &why);
    void refreshInbox();
    bool nextToFetch(int *index, quint64 *generation);
    void fetchOne(int index, quint64 generation);
    void deliverOutbox();

    vmime::shared_ptr<vmime::net::session> session();
    vmime::shared_ptr<vmime::security::cert::certificateVerifier> verifier();
    void configure(const vmime::shared_ptr<vmime::net::service> &service, const Endpoint &endpoint);
    std::string password(const Endpoint &endpoint);
    void later(QDeadlineTimer *when, int *retryMs);

    std::shared_ptr<Shared> m_s;
    vmime::shared_ptr<vmime::net::session> m_session;
    vmime::shared_ptr<vmime::security::cert::defaultCertificateVerifier> m_verifier;
    vmime::shared_ptr<vmime::net::timeoutHandlerFactory> m_timeouts;
    std::unique_ptr<InboxSource> m_inbox;
    qint32 m_lastSession = 0;
    QString m_inboxProblem, m_outboxProblem;
    std::map<QString, std::string> m_passwords; // by user@host, in memory only
    int m_inboxRetryMs, m_outboxRetryMs;
    QDeadlineTimer m_nextInboxAttempt{0}, m_nextDelivery{0};
};

void MailClient::Worker::run()
{
    QMutexLocker lock(&m_s->mutex);
    // Network and disk work runs with the lock released.
    const auto unlocked = [&lock](auto &&work) {
        lock.unlock();
        work();
        lock.relock();
    };
    while (!m_s->stopping) {
        const bool wantInbox = m_s->signedOn && m_s->store;
        if (wantInbox && !m_inbox && m_nextInboxAttempt.hasExpired()) {
            unlocked([&] { connectInbox(); });
            continue;
        }
        if (!m_s->signedOn && m_inbox) {
            unlocked([&] { m_inbox.reset(); });
            m_s->session = 0;
            continue;
        }
        // The message the reader shows next comes before a refresh, so that
        // a fast or slow pace of refreshes never starves the walk.
        int index = 0;
        quint64 generation = 0;
        const bool fetchable = m_inbox && nextToFetch(&index, &generation);
        const bool refreshDue =
            m_inbox && (m_s->refreshOverdue || (m_s->refreshRequested && m_s->refreshAt.hasExpired()));
        if (fetchable && (index == m_s->wanted || !refreshDue)) {
            unlocked([&] { fetchOne(index, generation); });
            continue;
        }
        if (refreshDue) {
            // An overdue refresh runs now and leaves the scheduled one in place.
            if (!m_s->refreshOverdue)
                m_s->refreshRequested = false;
            m_s->refreshOverdue = false;
            unlocked([&] { refreshInbox(); });
            continue;
        }
        if (m_s->outboxWaiting && m_nextDelivery.hasExpired()) {
            m_s->outboxWaiting = false;
            unlocked([&] { deliverOutbox(); });
            continue;
        }
        QDeadlineTimer until = QDeadlineTimer::Forever;
        if (wantInbox && !m_inbox)
            until = m_nextInboxAttempt;
        if (m_inbox && m_s->refreshRequested)
            until = m_s->refreshOverdue ? QDeadlineTimer(0) : m_s->refreshAt;
        if (m_s->outboxWaiting && m_nextDelivery.deadlineNSecs() < until.deadlineNSecs())
            until = m_nextDelivery;
        m_s->wake.wait(&m_s->mutex, until);
    }
    lock.unlock();
    m_inbox.reset();
}

vmime::shared_ptr<vmime::net::session> MailClient::Worker::session()
{
    if (!m_session)
        m_session = vmime::net::session::create();
    return m_session;
}

vmime::shared_ptr<vmime::security::cert::certificateVerifier> MailClient::Worker::verifier()
{
    if (!m_verifier) {
        auto roots = loadCertificates(QStringLiteral("/etc/ssl/certs/ca-certificates.crt"));
        if (!m_s->settings.caFile.isEmpty()) {
            const auto extra = loadCertificates(m_s->settings.caFile);
            if (extra.empty())
                qCWarning(lcMail).noquote() << "mail/ca_file: no certificate read from" << m_s->settings.caFile;
            roots.insert(roots.end(), extra.begin(), extra.end());
        }
        m_verifier = vmime::make_shared<vmime::security::cert::defaultCertificateVerifier>();
        m_verifier->setX509RootCAs(roots);
    }
    return m_verifier;
}

std::string MailClient::Worker::password(const Endpoint &endpoint)
{
    const QString login = endpoint.login();
    if (const auto known = m_passwords.find(login); known != m_passwords.end())
        return known->second;
    const QString command = m_s->settings.passwordCommand;
    if (command.isEmpty()) {
        qCWarning(lcMail).noquote() << "a password is needed for" << login
                                    << "- set mail/password_command to a command that prints it";
        return {};
    }
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    // One command can serve the store and the transport.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DOVRASK_MAIL_USER"), endpoint.user);
    environment.insert(QStringLiteral("DOVRASK_MAIL_HOST"), endpoint.host);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    if (!process.waitForFinished(m_s->settings.timeoutMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(1000);
        qCWarning(lcMail).noquote() << "mail/password_command failed for" << login << "with exit code"
                                    << process.exitCode();
        return {};
    }
    QByteArray output = process.readAllStandardOutput();
    // The first line is the password, as other mail tools read it.
    const qsizetype end = output.indexOf('\n');
    std::string password(output.constData(), size_t(end < 0 ? output.size() : end));
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    output.fill('\0');
    return m_passwords[login] = password;
}

void MailClient::Worker::configure(const vmime::shared_ptr<vmime::net::service> &service, const Endpoint &endpoint)
{
    service->setTimeoutHandlerFactory(m_timeouts);
    service->setCertificateVerifier(verifier());
    if (endpoint.kind == Endpoint::Kind::Imap || endpoint.kind == Endpoint::Kind::Smtp) {
        // STARTTLS whenever offered; only this machine may be spoken to in plain text.
        service->setProperty("connection.tls", true);
        service->setProperty("connection.tls.required", endpoint.requiresStartTls());
    }
    if (endpoint.kind == Endpoint::Kind::Smtp || endpoint.kind == Endpoint::Kind::Smtps)
        service->setProperty("options.need-authentication", !endpoint.user.isEmpty());
    if (endpoint.kind == Endpoint::Kind::Sendmail)
        service->setProperty("binpath", utf8(endpoint.path));
}

void MailClient::Worker::later(QDeadlineTimer *when, int *retryMs)
{
    when->setRemainingTime(*retryMs);
    *retryMs = std::min(*retryMs * 2, m_s->settings.longestRetryMs);
}

void MailClient::Worker::connectInbox()
{
    const Endpoint endpoint = *m_s->store;
    std::unique_ptr<InboxSource> source;
    int count = 0;
    try {
        if (endpoint.kind == Endpoint::Kind::Maildir) {
            source = std::make_unique<MaildirInbox>(endpoint.path);
        } else {
            if (endpoint.user.isEmpty())
                throw std::runtime_error("no user in mail/store (imap://user@host)");
            const auto authenticator = vmime::make_shared<CommandAuthenticator>(
                utf8(endpoint.user), [this, endpoint] { return password(endpoint); });
            auto store = session()->getStore(vmime::utility::url(utf8(endpoint.serviceUrl())), authenticator);
            configure(store, endpoint);
            source = std::make_unique<ImapInbox>(store);
        }
        source->open();
        bool renumbered = false;
        count = source->refresh(&renumbered);
    } catch (const std::exception &e) {
        if (dynamic_cast<const vmime::exceptions::authentication_error *>(&e))
            m_passwords.erase(endpoint.login()); // ask again next time
        const QString problem = describe(e);
        if (problem != m_inboxProblem)
            qCWarning(lcMail).noquote() << "mail store" << endpoint.display() << "not reachable:" << problem
                                        << "- retrying";
        m_inboxProblem = problem;
        later(&m_nextInboxAttempt, &m_inboxRetryMs);
        const QMutexLocker lock(&m_s->mutex);
        m_s->attempted = true;
        m_s->changed.wakeAll();
        return;
    }
    qCInfo(lcMail).noquote() << "mail store" << endpoint.display() << "open," << count << "messages";
    m_inboxProblem.clear();
    m_inboxRetryMs = m_s->settings.firstRetryMs;
    m_inbox = std::move(source);
    const QMutexLocker lock(&m_s->mutex);
    m_lastSession = m_lastSession == std::numeric_limits<qint32>::max() ? 1 : m_lastSession + 1;
    m_s->session = m_lastSession;
    m_s->serverCount = count;
    // Indexes may have shifted while we were away.
    m_s->cache.clear();
    ++m_s->generation;
    m_s->attempted = true;
    m_s->changed.wakeAll();
}

void MailClient::Worker::dropInbox(const QString &why)
{
    qCWarning(lcMail).noquote() << "mail store connection lost:" << why << "- reconnecting";
    m_inboxProblem = why;
    m_inbox.reset();
    later(&m_nextInboxAttempt, &m_inboxRetryMs);
    const QMutexLocker lock(&m_s->mutex);
    m_s->session = 0;
}

void MailClient::Worker::refreshInbox()
{
    try {
        bool renumbered = false;
        QElapsedTimer took;
        took.start();
        const int count = m_inbox->refresh(&renumbered);
        const qint64 refreshMs = (took.nsecsElapsed() + 999999) / 1000000;
        std::vector<std::pair<int, std::string>> keys;
        {
            const QMutexLocker lock(&m_s->mutex);
            for (const auto &[index, cached] : m_s->cache)
                keys.emplace_back(index, cached.key);
        }
        std::vector<int> stale;
        for (const auto &[index, key] : keys)
            if (!key.empty() && m_inbox->keyAt(index) != key)
                stale.push_back(index);
        const QMutexLocker lock(&m_s->mutex);
        if (renumbered || count < m_s->serverCount) {
            m_s->cache.clear();
            ++m_s->generation;
        } else if (!stale.empty()) {
            for (int index : stale)
                m_s->cache.erase(index);
            ++m_s->generation;
        }
        m_s->serverCount = count;
        m_s->lastRefreshMs = refreshMs;
    } catch (const std::exception &e) {
        dropInbox(describe(e));
    }
}

bool MailClient::Worker::nextToFetch(int *index, quint64 *generation)
{
    // Called with the mutex held. Forget what the reader has passed.
    auto &cache = m_s->cache;
    cache.erase(cache.begin(), cache.lower_bound(m_s->wanted));
    const int end = std::min(m_s->serverCount, m_s->wanted + m_s->settings.prefetch);
    for (int i = m_s->wanted; i < end; ++i) {
        if (!cache.count(i)) {
            *index = i;
            *generation = m_s->generation;
            return true;
        }
    }
    return false;
}

void MailClient::Worker::fetchOne(int index, quint64 generation)
{
    Cached entry;
    try {
        entry.key = m_inbox->keyAt(index);
        const std::string raw = m_inbox->read(index);
        QStringList problems;
        entry.fields = readMessageFields(raw, &problems);
        for (const QString &problem : problems)
            qCWarning(lcMail).noquote() << "message" << index + 1 << ":" << problem;
    } catch (const vmime::exceptions::net_exception &e) {
        // Timeouts, a server gone mid-session: the connection is unusable.
        dropInbox(describe(e));
        return;
    } catch (const std::exception &e) {
        // This one message cannot be read; show it empty and go on.
        qCWarning(lcMail).noquote() << "message" << index + 1 << "not read:" << describe(e);
    }
    const QMutexLocker lock(&m_s->mutex);
    if (generation == m_s->generation)
        m_s->cache[index] = std::move(entry);
    m_s->changed.wakeAll(); // sign-on may be waiting for this one
}

void MailClient::Worker::deliverOutbox()
{
    const QStringList names = m_s->outbox.pending();
    if (names.isEmpty())
        return;
    if (!m_s->transport) {
        if (m_outboxProblem.isEmpty())
            qCWarning(lcMail).noquote() << names.size() << "message(s) wait in" << m_s->outbox.directory()
                                        << "until mail/transport is usable";
        m_outboxProblem = QStringLiteral("no transport");
        return;
    }
    const Endpoint endpoint = *m_s->transport;
    try {
        vmime::shared_ptr<vmime::security::authenticator> authenticator;
        if (!endpoint.user.isEmpty())
            authenticator = vmime::make_shared<CommandAuthenticator>(
                utf8(endpoint.user), [this, endpoint] { return password(endpoint); });
        auto transport = session()->getTransport(vmime::utility::url(utf8(endpoint.serviceUrl())), authenticator);
        configure(transport, endpoint);
        transport->connect();
        for (const QString &name : names) {
            const std::string data = m_s->outbox.read(name).toStdString();
            vmime::message message;
            message.parse(data);
            const auto from = message.getHeader()->findField(vmime::fields::FROM);
            const auto to = message.getHeader()->findField(vmime::fields::TO);
            if (!from || !to) {
                qCWarning(lcMail).noquote() << "outbox" << name << "has no From or To; moved aside";
                m_s->outbox.setAside(name);
                continue;
            }
            const auto expeditor = from->getValue<vmime::mailbox>();
            const auto recipients = to->getValue<vmime::addressList>()->toMailboxList();
            vmime::utility::inputStreamStringAdapter in(data);
            transport->send(*expeditor, *recipients, in, data.size(), nullptr, *expeditor);
            m_s->outbox.remove(name);
            qCInfo(lcMail).noquote() << "sent" << name << "to"
                                     << QString::fromStdString(recipients->getMailboxAt(0)->getEmail().toString());
            const QMutexLocker lock(&m_s->mutex);
            m_s->changed.wakeAll();
        }
        transport->disconnect();
        m_outboxProblem.clear();
        m_outboxRetryMs = m_s->settings.firstRetryMs;
    } catch (const std::exception &e) {
        if (dynamic_cast<const vmime::exceptions::authentication_error *>(&e))
            m_passwords.erase(endpoint.login());
        const QString problem = describe(e);
        if (problem != m_outboxProblem)
            qCWarning(lcMail).noquote() << "sending through" << endpoint.display() << "failed:" << problem
                                        << "- the outbox keeps" << m_s->outbox.pending().size()
                                        << "message(s) and retries";
        m_outboxProblem = problem;
        later(&m_nextDelivery, &m_outboxRetryMs);
        const QMutexLocker lock(&m_s->mutex);
        m_s->outboxWaiting = true;
    }
}

MailClient::MailClient(MailSettings settings) : m_shared(std::make_shared<Shared>())
{
    Shared &s = *m_shared;
    s.settings = std::move(settings);
    QString error;
    s.store = parseStore(s.settings.store, &error);
    if (!s.store)
        qCWarning(lcMail).noquote() << error;
    error.clear();
    s.transport = parseTransport(s.settings.transport, &error);
    if (!s.transport)
        qCWarning(lcMail).noquote() << error;
    else if (s.transport->kind == Endpoint::Kind::Sendmail && !QFile::exists(s.transport->path))
        qCWarning(lcMail).noquote() << "no" << s.transport->path << "- set mail/transport to an SMTP server";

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

    m_worker = std::make_unique<Worker>(m_shared);
    m_worker->start();
}

MailClient::~MailClient()
{
    // Give what was just sent a moment to leave; the rest waits for the next run.
    waitForOutboxEmpty(2000);
    {
        const QMutexLocker lock(&m_shared->mutex);
        m_shared->stopping = true;
        m_shared->wake.wakeAll();
    }
    if (!m_worker->wait(1000)) {
        m_shared->abort = true;
        m_worker->wait();
    }
}

QString MailClient::ownAddress() const
{
    return m_shared->ownAddress;
}

void MailClient::signOn()
{
    Shared &s = *m_shared;
    QMutexLocker lock(&s.mutex);
    s.signedOn = true;
    s.attempted = false;
    s.wake.wakeAll();
    // The window is still loading: wait, bounded, for the first message.
    const QDeadlineTimer deadline(s.settings.startupWaitMs);
    while (!deadline.hasExpired() && s.store) {
        if (s.attempted && s.session == 0)
            break;
        if (s.session != 0 && (s.serverCount == 0 || s.cache.count(s.wanted)))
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
    m_shared->wake.wakeAll();
}

void MailClient::fetch()
{
    Shared &s = *m_shared;
    const QMutexLocker lock(&s.mutex);
    // The reader pulls its counter back to the count when messages have gone.
    s.wanted = std::min(s.wanted, s.serverCount);
    // Count only what can be shown now: the next message once it is here.
    int count = s.wanted;
    while (count < s.serverCount && s.cache.count(count))
        ++count;
    m_count = count;
    const auto first = s.cache.find(0);
    m_current = first != s.cache.end() ? first->second.fields : MessageFields();
    // One refresh per fetch. When fetches come at a steady pace (the
    // reader's timer) it runs just before the next one: early enough for
    // the refresh and the fetch of a new message (about three round trips)
    // and for the timer's jitter (2 % until two intervals are known), and no
    // earlier, since mail that arrives after it waits a tick. Else at once.
    const qint64 intervalMs = s.sinceLastFetch.isValid() ? s.sinceLastFetch.restart() : -1;
    if (!s.sinceLastFetch.isValid())
        s.sinceLastFetch.start();
    const qint64 jitter = s.lastIntervalMs > 0 ? std::abs(intervalMs - s.lastIntervalMs) : intervalMs / 50;
    s.lastIntervalMs = intervalMs;
    const qint64 lead = std::clamp<qint64>(3 * s.lastRefreshMs + jitter + intervalMs / 200 + 5, 5,
                                           std::max<qint64>(5, intervalMs / 10));
    // A refresh still waiting means this tick came early: run it now.
    s.refreshOverdue = s.refreshRequested;
    s.refreshAt.setRemainingTime(intervalMs >= 100 && intervalMs <= 60000 ? intervalMs - lead : 0);
    s.refreshRequested = true;
    s.wake.wakeAll();
}

void MailClient::select(int index)
{
    Shared &s = *m_shared;
    const QMutexLocker lock(&s.mutex);
    const auto found = s.cache.find(index);
    if (found == s.cache.end()) {
        qCWarning(lcMail) << "message" << index + 1 << "is not here yet";
        m_current = {};
    } else {
        m_current = found->second.fields;
    }
    s.wanted = index + 1;
    s.wake.wakeAll();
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
    std::string generated;
    try {
        vmime::messageBuilder builder;
        builder.setExpeditor(vmime::mailbox(utf8(m_shared->ownAddress)));
        builder.getRecipients().appendAddress(vmime::make_shared<vmime::mailbox>(utf8(m_outgoing.recipient)));
        builder.setSubject(vmime::text(utf8(m_outgoing.subject), vmime::charsets::UTF_8));
        builder.getTextPart()->setCharset(vmime::charsets::UTF_8);
        builder.getTextPart()->setText(vmime::make_shared<vmime::stringContentHandler>(utf8(m_outgoing.body)));
        const auto message = builder.construct();
        message->getHeader()->MessageId()->setValue(vmime::messageId::generateId());
        generated = message->generate();
    } catch (const std::exception &e) {
        qCWarning(lcMail).noquote() << "not sent: message not built:" << describe(e);
        return;
    }
    QString error;
    if (!m_shared->outbox.put(QByteArray::fromStdString(generated), &error)) {
        qCWarning(lcMail).noquote() << "not sent:" << error;
        return;
    }
    const QMutexLocker lock(&m_shared->mutex);
    m_shared->outboxWaiting = true;
    m_shared->wake.wakeAll();
}

bool MailClient::waitForOutboxEmpty(int ms)
{
    const QDeadlineTimer deadline(ms);
    QMutexLocker lock(&m_shared->mutex);
    while (!m_shared->outbox.pending().isEmpty()) {
        if (deadline.hasExpired() || !m_shared->transport)
            return false;
        m_shared->changed.wait(&m_shared->mutex, deadline);
    }
    return true;
}

} // namespace mail
