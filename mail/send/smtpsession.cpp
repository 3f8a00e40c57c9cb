#include "mail/send/transportparts.h"

#include "mail/logging.h"

#include <QSysInfo>

#include <algorithm>
#include <map>

namespace mail {

namespace {

// Longer answer lines, or more lines in one answer, are a broken server.
constexpr qsizetype kMaxReplyLine = 4096;
constexpr int kMaxReplyLines = 100;
constexpr int kQuitTimeoutMs = 2000;
constexpr qsizetype kDataChunk = 64 * 1024;

struct Reply {
    int code = 0;
    QList<QByteArray> lines; // each without its code and separator

    int kind() const { return code / 100; }
    QString text() const
    {
        QByteArray all = QByteArray::number(code);
        for (const QByteArray &line : lines)
            all += ' ' + line;
        return printable(all);
    }
};

class SmtpTransport final : public Transport {
public:
    SmtpTransport(TransportSettings settings, const Cancellation &cancellation)
        : m_settings(std::move(settings)), m_cancellation(cancellation), m_connection(cancellation, m_settings.tls)
    {
    }

    DeliveryResult deliver(const QByteArray &from, const QByteArray &to, const QByteArray &message) override;
    void close() override;
    QString check() override;

private:
    DeliveryResult transaction(const QByteArray &from, const QByteArray &to, const QByteArray &message);
    void openSession();
    void hello();
    void authenticate();
    Reply command(const QByteArray &text);
    // Sends a line that already ends in CRLF, shown in the log as `shown`.
    Reply exchange(const QByteArray &line, const QByteArray &shown);
    Reply readReply(QDeadlineTimer deadline);
    bool accepted(const Reply &reply, int expectedKind, const char *step);
    DeliveryResult refused(const char *what, const Reply &reply);
    void drop();
    QByteArray heloName() const;
    QDeadlineTimer commandDeadline() const
    {
        return std::min(QDeadlineTimer(m_settings.commandTimeoutMs), m_messageDeadline);
    }
    [[noreturn]] void violation(const QString &what) const;

    TransportSettings m_settings;
    const Cancellation &m_cancellation;
    MailConnection m_connection;
    QByteArray m_in;
    bool m_ready = false;
    QByteArray m_signedInWith; // the SASL mechanism of the last login
    // EHLO keywords, upper case, with their parameters.
    std::map<QByteArray, QList<QByteArray>> m_extensions;
    QDeadlineTimer m_messageDeadline;
};

void SmtpTransport::violation(const QString &what) const
{
    throw ConnectionError(
        QStringLiteral("%1 broke the protocol: %2").arg(m_settings.endpoint.host, what).toStdString());
}

DeliveryResult SmtpTransport::deliver(const QByteArray &from, const QByteArray &to, const QByteArray &message)
{
    if (const auto bad = checkEnvelope(from, to))
        return *bad;
    m_messageDeadline.setRemainingTime(m_settings.messageTimeoutMs);
    const auto temporary = [this](const std::exception &error, bool authentication) {
        drop();
        QString detail = QString::fromStdString(error.what());
        if (m_messageDeadline.hasExpired() && !m_cancellation.isCancelled())
            detail =
                QStringLiteral("the message took longer than %1 ms: %2").arg(m_settings.messageTimeoutMs).arg(detail);
        return DeliveryResult{DeliveryResult::Kind::Temporary, detail, authentication};
    };
    try {
        return transaction(from, to, message);
    } catch (const AuthenticationError &error) {
        return temporary(error, true);
    } catch (const std::exception &error) {
        return temporary(error, false);
    } catch (...) {
        return temporary(std::runtime_error("an unknown failure"), false);
    }
}

DeliveryResult SmtpTransport::transaction(const QByteArray &from, const QByteArray &to, const QByteArray &message)
{
    const bool reused = m_ready && m_connection.isOpen();
    if (!reused)
        openSession();
    const QByteArray data = smtpData(message);
    QByteArray mailFrom = "MAIL FROM:<" + from + '>';
    if (m_extensions.count("SIZE"))
        mailFrom += " SIZE=" + QByteArray::number(data.size());
    if (m_extensions.count("8BITMIME") && std::any_of(data.begin(), data.end(), [](char c) { return c & 0x80; }))
        mailFrom += " BODY=8BITMIME";

    Reply reply;
    try {
        reply = command(mailFrom);
        accepted(reply, 2, "MAIL FROM");
    } catch (const ConnectionError &error) {
        // A kept connection the server has since closed: nothing was
        // committed yet, so one fresh session may try again.
        if (!reused || m_cancellation.isCancelled() || m_messageDeadline.hasExpired())
            throw;
        qCDebug(lcMail).noquote() << "SMTP: the kept connection is gone, connecting again:" << error.what();
        openSession();
        reply = command(mailFrom);
    }
    if (!accepted(reply, 2, "MAIL FROM"))
        return refused("the sender", reply);
    reply = command("RCPT TO:<" + to + '>');
    if (!accepted(reply, 2, "RCPT TO"))
        return refused("the recipient", reply);
    reply = command("DATA");
    if (!accepted(reply, 3, "DATA"))
        return refused("the message", reply);
    for (qsizetype at = 0; at < data.size(); at += kDataChunk)
        m_connection.write(data.mid(at, kDataChunk), commandDeadline());
    reply = readReply(commandDeadline());
    if (!accepted(reply, 2, "the message"))
        return refused("the message", reply);
    return {DeliveryResult::Kind::Sent, reply.text()};
}

bool SmtpTransport::accepted(const Reply &reply, int expectedKind, const char *step)
{
    if (reply.kind() == expectedKind)
        return true;
    // The server wants a login (or TLS) first: the settings are at fault, not the message.
    if (reply.code == 530)
        throw AuthenticationError(QStringLiteral("%1 refused %2 without a login: %3")
                                      .arg(m_settings.endpoint.host, QLatin1String(step), reply.text())
                                      .toStdString());
    if (reply.kind() == 5)
        return false;
    if (reply.kind() == 4)
        throw ConnectionError(QStringLiteral("%1 put off %2: %3")
                                  .arg(m_settings.endpoint.host, QLatin1String(step), reply.text())
                                  .toStdString());
    violation(QStringLiteral("answered %1 with %2").arg(QLatin1String(step), reply.text()));
}

DeliveryResult SmtpTransport::refused(const char *what, const Reply &reply)
{
    // The session stays for the next message once the transaction is reset.
    try {
        if (command("RSET").kind() != 2)
            drop();
    } catch (const std::exception &) {
        drop();
    }
    return {DeliveryResult::Kind::Permanent,
            QStringLiteral("%1 refused %2: %3").arg(m_settings.endpoint.host, QLatin1String(what), reply.text())};
}

void SmtpTransport::openSession()
{
    drop();
    const Endpoint &endpoint = m_settings.endpoint;
    const bool implicitTls = endpoint.kind == Endpoint::Kind::Smtps;
    const quint16 port = endpoint.serverPort();
    m_connection.open(endpoint.host, port, implicitTls, commandDeadline());
    const Reply greeting = readReply(commandDeadline());
    if (greeting.code != 220)
        throw ConnectionError(
            QStringLiteral("%1 turned the connection away: %2").arg(endpoint.host, greeting.text()).toStdString());
    hello();
    if (endpoint.kind == Endpoint::Kind::Smtp) {
        if (m_extensions.count("STARTTLS")) {
            const Reply answer = command("STARTTLS");
            if (answer.code != 220)
                throw ConnectionError(
                    QStringLiteral("%1 refused STARTTLS: %2").arg(endpoint.host, answer.text()).toStdString());
            m_connection.startTls(commandDeadline(), m_in.size());
            hello();
        } else if (endpoint.requiresStartTls()) {
            throw ConnectionError(QStringLiteral("%1 offers no STARTTLS; use smtps:// or a server that does")
                                      .arg(endpoint.host)
                                      .toStdString());
        }
    }
    if (!endpoint.user.isEmpty())
        authenticate();
    m_ready = true;
}

void SmtpTransport::hello()
{
    m_extensions.clear();
    const QByteArray name = heloName();
    Reply reply = command("EHLO " + name);
    if (reply.kind() == 5) {
        reply = command("HELO " + name);
        if (reply.kind() != 2)
            throw ConnectionError(
                QStringLiteral("%1 refused HELO: %2").arg(m_settings.endpoint.host, reply.text()).toStdString());
        return;
    }
    if (reply.kind() != 2)
        throw ConnectionError(
            QStringLiteral("%1 refused EHLO: %2").arg(m_settings.endpoint.host, reply.text()).toStdString());
    for (qsizetype i = 1; i < reply.lines.size(); ++i) {
        QList<QByteArray> words = reply.lines[i].toUpper().simplified().split(' ');
        if (words.isEmpty() || words.front().isEmpty())
            continue;
        QByteArray keyword = words.takeFirst();
        if (keyword.startsWith("AUTH=")) { // an old form, still around
            words.prepend(keyword.mid(5));
            keyword = "AUTH";
        }
        m_extensions[keyword] += words;
    }
}

void SmtpTransport::authenticate()
{
    const QString host = m_settings.endpoint.host;
    const auto offered = m_extensions.find("AUTH");
    if (offered == m_extensions.end())
        throw ConnectionError(
            QStringLiteral("%1 offers no login, but mail/transport names a user").arg(host).toStdString());
    const bool token = m_settings.signIn != SignIn::Password;
    const QByteArray mechanism = mechanismName(m_settings.signIn);
    if (token && !offered->second.contains(mechanism))
        throw AuthenticationError(QStringLiteral("%1 offers no %2 sign-in (see mail/transport_auth)")
                                  .arg(host, QLatin1String(mechanism))
                                  .toStdString());
    const bool plain = offered->second.contains("PLAIN");
    if (!token && !plain && !offered->second.contains("LOGIN"))
        throw AuthenticationError(QStringLiteral("%1 takes no password (no AUTH PLAIN or LOGIN): if it signs in with "
                                             "OAuth, set mail/transport_auth to xoauth2 or oauthbearer")
                                  .arg(host)
                                  .toStdString());

    const QByteArray user = m_settings.endpoint.user.toUtf8();
    QByteArray password = takeSecret(m_settings.password);
    Wiper passwordWiper(password);
    if (password.isEmpty())
        throw AuthenticationError(QStringLiteral("no password for %1").arg(m_settings.endpoint.login()).toStdString());
    if (password.contains('\0'))
        throw AuthenticationError("the password holds a NUL byte");
    if (token && holdsControlCharacters(password))
        throw AuthenticationError("the access token holds control characters");

    // Every buffer the secret passes through is made at its full size and
    // wiped; what the socket's own buffers held is beyond reach.
    QByteArray encoded, line;
    Wiper encodedWiper(encoded), lineWiper(line);
    const auto sendSecret = [&](const QByteArray &prefix, const QByteArray &shown) {
        line.reserve(prefix.size() + encoded.size() + 2);
        line.append(prefix).append(encoded).append("\r\n");
        const Reply reply = exchange(line, shown);
        wipe(encoded);
        wipe(line);
        return reply;
    };
    Reply reply;
    if (token) {
        encoded = tokenResponse(m_settings.signIn, user, host, m_settings.endpoint.serverPort(), password);
        reply = sendSecret("AUTH " + mechanism + ' ', "AUTH " + mechanism + " ***");
        // A refused token comes back as a challenge with the server's reasons.
        if (reply.code == 334)
            reply = command(errorChallengeReply(m_settings.signIn));
    } else if (plain) {
        QByteArray credentials;
        Wiper credentialsWiper(credentials);
        credentials.reserve(user.size() + password.size() + 2);
        credentials.append('\0').append(user).append('\0').append(password);
        encoded = credentials.toBase64();
        reply = sendSecret("AUTH PLAIN ", "AUTH PLAIN ***");
        if (reply.code == 334) // a challenge after the initial response: give up the exchange
            reply = command("*");
    } else {
        reply = command("AUTH LOGIN");
        if (reply.code == 334) {
            encoded = user.toBase64();
            reply = sendSecret({}, "(user name)");
        }
        if (reply.code == 334) {
            encoded = password.toBase64();
            reply = sendSecret({}, "***");
        }
    }
    if (reply.code == 235) {
        m_signedInWith = token ? mechanism : plain ? QByteArray("PLAIN") : QByteArray("LOGIN");
        return;
    }
    if (reply.kind() == 5)
        throw AuthenticationError(QStringLiteral("%1 refused the login of %2: %3")
                                      .arg(host, m_settings.endpoint.user, reply.text())
                                      .toStdString());
    if (reply.kind() == 4)
        throw ConnectionError(QStringLiteral("%1 put off the login: %2").arg(host, reply.text()).toStdString());
    violation(QStringLiteral("answered the login with %1").arg(reply.text()));
}

Reply SmtpTransport::command(const QByteArray &text)
{
    return exchange(text + "\r\n", text);
}

Reply SmtpTransport::exchange(const QByteArray &line, const QByteArray &shown)
{
    // Without pipelining the server speaks only when spoken to.
    if (!m_in.isEmpty())
        violation(QStringLiteral("an answer to nothing: %1").arg(printable(m_in.left(200))));
    qCDebug(lcMail).noquote() << "SMTP >" << shown;
    const QDeadlineTimer deadline = commandDeadline();
    m_connection.write(line, deadline);
    return readReply(deadline);
}

Reply SmtpTransport::readReply(QDeadlineTimer deadline)
{
    Reply reply;
    for (;;) {
        const qsizetype lf = m_in.indexOf('\n');
        if (lf < 0) {
            if (m_in.size() >= kMaxReplyLine)
                violation(QStringLiteral("an answer line longer than %1 bytes").arg(kMaxReplyLine));
            m_in += m_connection.readSome(kMaxReplyLine, deadline);
            continue;
        }
        if (lf + 1 > kMaxReplyLine)
            violation(QStringLiteral("an answer line longer than %1 bytes").arg(kMaxReplyLine));
        if (lf == 0 || m_in[lf - 1] != '\r')
            violation(QStringLiteral("an answer line not ended by CRLF"));
        const QByteArray line = m_in.left(lf - 1);
        m_in.remove(0, lf + 1);

        const bool wellFormed = line.size() >= 3 && line[0] >= '2' && line[0] <= '5' && line[1] >= '0' && line[1] <= '5'
                                && line[2] >= '0' && line[2] <= '9'
                                && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        if (!wellFormed)
            violation(QStringLiteral("a malformed answer: %1").arg(printable(line.left(200))));
        const int code = line.left(3).toInt();
        if (!reply.lines.isEmpty() && code != reply.code)
            violation(QStringLiteral("an answer whose lines have different codes"));
        reply.code = code;
        reply.lines.append(line.mid(4));
        if (reply.lines.size() > kMaxReplyLines)
            violation(QStringLiteral("an answer of more than %1 lines").arg(kMaxReplyLines));
        if (line.size() == 3 || line[3] == ' ') {
            qCDebug(lcMail).noquote() << "SMTP <" << printable(line.left(200));
            return reply;
        }
    }
}

void SmtpTransport::close()
{
    if (m_ready && m_connection.isOpen() && !m_cancellation.isCancelled()) {
        m_messageDeadline.setRemainingTime(kQuitTimeoutMs);
        try {
            command("QUIT");
        } catch (const std::exception &) {
            // Going away anyway.
        }
    }
    drop();
}

void SmtpTransport::drop()
{
    m_connection.close();
    m_in.clear();
    m_ready = false;
    m_extensions.clear();
}

QByteArray SmtpTransport::heloName() const
{
    const auto usable = [](const QByteArray &name) {
        return !name.isEmpty() && name.size() <= 255 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
                   || c == '[' || c == ']' || c == ':';
        });
    };
    if (usable(m_settings.heloName))
        return m_settings.heloName;
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    return usable(host) ? host : QByteArray("localhost");
}

QString SmtpTransport::check()
{
    m_messageDeadline.setRemainingTime(m_settings.messageTimeoutMs);
    openSession();
    const QString how = m_settings.endpoint.user.isEmpty()
                            ? QStringLiteral("connected; no login, as mail/transport names no user")
                            : QStringLiteral("signed in as %1 with %2")
                                  .arg(m_settings.endpoint.user, QString::fromLatin1(m_signedInWith));
    close();
    return how;
}

} // namespace

std::unique_ptr<Transport> makeSmtpTransport(TransportSettings settings, const Cancellation &cancellation)
{
    return std::make_unique<SmtpTransport>(std::move(settings), cancellation);
}

} // namespace mail
