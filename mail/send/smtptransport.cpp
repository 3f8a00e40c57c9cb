#include "mail/send/smtpsession.h"
#include "mail/send/transportparts.h"

#include "mail/logging.h"

#include <algorithm>

namespace mail {

namespace {

// Saying goodbye must not hold up a shutdown for a full command timeout.
constexpr int kQuitTimeoutMs = 2000;

// Runs deliveries over a session kept between them: the envelope, the
// data, and what a refusal or a failure makes of the session.
class SmtpTransport final : public Transport {
public:
    // The session keeps a reference to the member m_settings, not to the parameter that was moved
    // from. m_settings must therefore stay declared ahead of m_session.
    SmtpTransport(TransportSettings settings, const Cancellation &cancellation)
        : m_settings(std::move(settings)), m_cancellation(cancellation), m_session(m_settings, cancellation)
    {
    }

    DeliveryResult deliver(const QByteArray &from, const QByteArray &to, const QByteArray &message) override;
    void close() override;
    QString check() override;

private:
    DeliveryResult transaction(const QByteArray &from, const QByteArray &to, const QByteArray &message);
    bool accepted(const SmtpReply &reply, int expectedKind, const char *step);
    DeliveryResult refused(const char *what, const SmtpReply &reply);

    TransportSettings m_settings;
    const Cancellation &m_cancellation;
    SmtpSession m_session;
};

DeliveryResult SmtpTransport::deliver(const QByteArray &from, const QByteArray &to, const QByteArray &message)
{
    if (const auto bad = checkEnvelope(from, to))
        return *bad;
    // Started before the session is opened, so that connecting and signing in count against the
    // message's time.
    m_session.startMessage(m_settings.messageTimeoutMs);
    // After an exception nobody knows where the conversation stands, so the session is dropped and
    // the next delivery connects anew. A cancelled delivery is not reported as a slow one, even if
    // its time has run out too.
    const auto temporary = [this](const std::exception &error, bool authentication) {
        m_session.drop();
        QString detail = QString::fromStdString(error.what());
        if (m_session.messageTimeUp() && !m_cancellation.isCancelled())
            detail =
                QStringLiteral("the message took longer than %1 ms: %2").arg(m_settings.messageTimeoutMs).arg(detail);
        return DeliveryResult{DeliveryResult::Kind::Temporary, detail, authentication};
    };
    try {
        // The order of the handlers matters: the one for std::exception would also take an
        // AuthenticationError and lose the flag that tells the caller about the login.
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
    const bool reused = m_session.isReady();
    if (!reused)
        m_session.open();
    const QByteArray data = smtpData(message);
    QByteArray mailFrom = "MAIL FROM:<" + from + '>';
    if (m_session.offers("SIZE"))
        mailFrom += " SIZE=" + QByteArray::number(data.size());
    if (m_session.offers("8BITMIME") && std::any_of(data.begin(), data.end(), [](char c) { return c & 0x80; }))
        mailFrom += " BODY=8BITMIME";

    SmtpReply reply;
    try {
        reply = m_session.command(mailFrom);
        accepted(reply, 2, "MAIL FROM");
    } catch (const ConnectionError &error) {
        // A kept connection the server has since closed: nothing was
        // committed yet, so one fresh session may try again.
        if (!reused || m_cancellation.isCancelled() || m_session.messageTimeUp())
            throw;
        qCDebug(lcMail).noquote() << "SMTP: the kept connection is gone, connecting again:" << error.what();
        m_session.open();
        reply = m_session.command(mailFrom);
    }
    if (!accepted(reply, 2, "MAIL FROM"))
        return refused("the sender", reply);
    reply = m_session.command("RCPT TO:<" + to + '>');
    if (!accepted(reply, 2, "RCPT TO"))
        return refused("the recipient", reply);
    reply = m_session.command("DATA");
    if (!accepted(reply, 3, "DATA"))
        return refused("the message", reply);
    reply = m_session.sendData(data);
    if (!accepted(reply, 2, "the message"))
        return refused("the message", reply);
    // Taken is taken: sending it again would deliver it twice.
    if (!reply.brokenOff.isEmpty())
        qCWarning(lcMail).noquote() << QStringLiteral("%1 took the message (%2 %3) but its answer broke off: %4 - "
                                                      "it is not sent again; the connection is dropped")
                                           .arg(m_settings.endpoint.host)
                                           .arg(reply.code)
                                           .arg(printable(reply.lines.front().left(200)), reply.brokenOff);
    return {DeliveryResult::Kind::Sent, reply.text()};
}

// True means go on and false means refused for good; anything else throws. At MAIL FROM, 250 gives
// true, 550 gives false, 451 throws as put off, and 354 breaks the protocol.
bool SmtpTransport::accepted(const SmtpReply &reply, int expectedKind, const char *step)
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
    // Does not return, so the function needs no value here.
    m_session.violation(QStringLiteral("answered %1 with %2").arg(QLatin1String(step), reply.text()));
}

// The verdict is already settled when this is called. If RSET fails or is refused, that costs only
// the session, and the result stays permanent.
DeliveryResult SmtpTransport::refused(const char *what, const SmtpReply &reply)
{
    // The session stays for the next message once the transaction is reset.
    try {
        if (m_session.command("RSET").kind() != 2)
            m_session.drop();
    } catch (const std::exception &) {
        m_session.drop();
    }
    return {DeliveryResult::Kind::Permanent,
            QStringLiteral("%1 refused %2: %3").arg(m_settings.endpoint.host, QLatin1String(what), reply.text())};
}

void SmtpTransport::close()
{
    if (m_session.isReady() && !m_cancellation.isCancelled()) {
        // The last message's deadline may have passed already, and QUIT would then fail at once.
        m_session.startMessage(kQuitTimeoutMs);
        try {
            m_session.command("QUIT");
        } catch (const std::exception &) {
            // Going away anyway.
        }
    }
    // Done in every case, also after a cancellation, when no QUIT is sent.
    m_session.drop();
}

// Unlike deliver(), this lets exceptions through to the caller. It opens a new session even if one
// is ready, so that the present settings are what gets tested.
QString SmtpTransport::check()
{
    m_session.startMessage(m_settings.messageTimeoutMs);
    m_session.open();
    const QString how = m_settings.endpoint.user.isEmpty()
                            ? QStringLiteral("connected; no login, as mail/transport names no user")
                            : QStringLiteral("signed in as %1 with %2")
                                  .arg(m_settings.endpoint.user, QString::fromLatin1(m_session.signedInWith()));
    close();
    return how;
}

} // namespace

std::unique_ptr<Transport> makeSmtpTransport(TransportSettings settings, const Cancellation &cancellation)
{
    return std::make_unique<SmtpTransport>(std::move(settings), cancellation);
}

} // namespace mail
