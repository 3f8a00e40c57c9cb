#include "mail/sharedstate.h"

#include "mail/logging.h"
#include "mail/message/foldername.h"
#include "mail/net/childprocess.h"

#include <QProcessEnvironment>
#include <QSysInfo>

namespace mail {

namespace {

// A password is one line; anything longer is not one.
constexpr qsizetype kMaxPasswordOutput = 64 * 1024;

// Asks the cache, or the settings' password command, at each sign-in.
std::function<std::string()> passwordFor(const MailSettings &settings, const Endpoint &endpoint, SignIn signIn,
                                         Passwords &passwords, const Cancellation &cancellation)
{
    // The endpoint, command and timeout are copied, so later changes to the settings do not reach
    // the callback. The password cache and the cancellation are references and must outlive every
    // copy of it.
    return [&passwords, &cancellation, endpoint, signIn, command = settings.passwordCommand,
            timeoutMs = settings.timeoutMs] { return passwords.get(endpoint, command, signIn, timeoutMs, cancellation); };
}

} // namespace

std::string Passwords::get(const Endpoint &endpoint, const QString &command, SignIn signIn, int timeoutMs,
                           const Cancellation &cancellation)
{
    const QString login = endpoint.login();
    const bool token = signIn != SignIn::Password;
    // An access token expires, so it is neither looked up nor stored, and each sign-in runs the
    // command afresh.
    if (!token) {
        // Released before the command starts, so that a slow one does not block other logins. Two
        // threads that both find nothing will both run the command.
        const QMutexLocker lock(&m_mutex);
        if (const auto known = m_known.find(login); known != m_known.end())
            return known->second;
    }
    if (command.isEmpty())
        throw AuthenticationError(QStringLiteral("%1 is needed for %2 - set mail/password_command to a command that "
                                                 "prints it")
                                      .arg(QLatin1String(token ? "an access token" : "a password"), login)
                                      .toStdString());
    // The additions go into a copy of the environment, not into this process's own. With them one
    // command can serve several accounts.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DOVRASK_MAIL_USER"), endpoint.user);
    environment.insert(QStringLiteral("DOVRASK_MAIL_HOST"), endpoint.host);
    ChildResult result = runChild(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, {}, environment,
                                  kMaxPasswordOutput, QDeadlineTimer(timeoutMs), cancellation);
    // Even a failed command may have printed the secret, so its output is overwritten and kept out
    // of the message. Only its error text is quoted, as in "exit code 1: token expired".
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
    // From "pw\r\nnote" the LF at index 3 leaves "pw\r", and the CR is taken off below. Output
    // without any LF is used whole.
    std::string password(result.output.constData(), size_t(end < 0 ? result.output.size() : end));
    result.output.fill('\0');
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (token)
        return password;
    const QMutexLocker lock(&m_mutex);
    // Replaces what another thread may have stored in the meantime. The caller gets a copy, so a
    // later forget() does not change the password under its hands.
    return m_known[login] = password;
}

void Passwords::forget(const Endpoint &endpoint)
{
    const QMutexLocker lock(&m_mutex);
    if (const auto known = m_known.find(endpoint.login()); known != m_known.end()) {
        // Erasing alone would free the memory with the password still in it.
        std::fill(known->second.begin(), known->second.end(), '\0');
        m_known.erase(known);
    }
}

// Runs the listener on the calling thread; without one the problem is passed over here.
void SharedState::tellUser(MailArea area, const QString &problem) const
{
    if (settings.problemListener)
        settings.problemListener(area, problem);
}

TlsSettings SharedState::tlsFor(const Endpoint &endpoint)
{
    if (endpoint.kind == Endpoint::Kind::Maildir || endpoint.kind == Endpoint::Kind::Mbox
        || endpoint.kind == Endpoint::Kind::Sendmail)
        return {};
    const QMutexLocker lock(&m_tlsMutex);
    if (!m_tls) {
        QString problem;
        m_tls = tlsSettingsFor(settings.caFile, &problem);
        if (!problem.isEmpty())
            qCWarning(lcMail).noquote() << problem;
    }
    return *m_tls;
}

// The folder is named only where it adds something: an mbox store and the inbox are shown by the
// store alone.
QString storeDisplay(const Endpoint &store, const QString &folder)
{
    if (store.kind == Endpoint::Kind::Mbox || isInbox(folder))
        return store.display();
    return QStringLiteral("%1 folder \"%2\"").arg(store.display(), folder);
}

ImapSettings imapSettingsFor(const MailSettings &settings, const Endpoint &endpoint, const TlsSettings &tls,
                             Passwords &passwords, const Cancellation &cancellation)
{
    ImapSettings imap;
    imap.endpoint = endpoint;
    imap.tls = tls;
    imap.tls.settingNaming = [endpoint](const QString &name) {
        Endpoint renamed = endpoint;
        renamed.host = name;
        return QStringLiteral("mail/store=") + renamed.display();
    };
    imap.commandTimeoutMs = settings.timeoutMs;
    imap.signIn = storeSignIn(settings);
    imap.folder = settings.folder;
    imap.password = passwordFor(settings, endpoint, imap.signIn, passwords, cancellation);
    return imap;
}

TransportSettings transportSettingsFor(const MailSettings &settings, const Endpoint &endpoint, const TlsSettings &tls,
                                       Passwords &passwords, const Cancellation &cancellation)
{
    TransportSettings transport;
    transport.endpoint = endpoint;
    transport.tls = tls;
    transport.tls.settingNaming = [endpoint](const QString &name) {
        Endpoint renamed = endpoint;
        renamed.host = name;
        return QStringLiteral("mail/transport=") + renamed.display();
    };
    transport.commandTimeoutMs = settings.timeoutMs;
    transport.messageTimeoutMs = settings.messageTimeoutMs;
    transport.heloName = QSysInfo::machineHostName().toUtf8();
    transport.signIn = transportSignIn(settings);
    transport.password = passwordFor(settings, endpoint, transport.signIn, passwords, cancellation);
    return transport;
}

} // namespace mail
