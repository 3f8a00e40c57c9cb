/*
 * Signs an open session in, with a token mechanism or with a password by PLAIN, or by LOGIN where
 * PLAIN is not offered. It reads the extensions that hello() gathered, so it has to run after the
 * last EHLO. What the server offers is compared with the settings before the secret is asked for.
 * Each path leaves its last answer in one variable, which the end of the method judges: 235 is
 * success, and the rest throws.
 */
#include "mail/send/smtpsession.h"

namespace mail {

void SmtpSession::authenticate()
{
    const QString host = m_settings.endpoint.host;
    const auto offered = m_extensions.find("AUTH");
    if (offered == m_extensions.end())
        throw ConnectionError(
            QStringLiteral("%1 offers no login, but mail/transport names a user").arg(host).toStdString());
    const bool token = m_settings.signIn != SignIn::Password;
    const QByteArray mechanism = mechanismName(m_settings.signIn);
    // Tested before takeSecret(), so that no token is fetched for a server that could not take it.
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
    // Set up ahead of the checks below, so that their throws pass through it as well.
    Wiper passwordWiper(password);
    if (password.isEmpty())
        throw AuthenticationError(QStringLiteral("no password for %1").arg(m_settings.endpoint.login()).toStdString());
    // PLAIN separates its fields with NUL bytes, so one inside the password would shift the
    // fields.
    if (password.contains('\0'))
        throw AuthenticationError("the password holds a NUL byte");
    // The OAuth mechanisms separate their fields with a control character, so one inside the token
    // could end its field early.
    if (token && holdsControlCharacters(password))
        throw AuthenticationError("the access token holds control characters");

    // Every buffer the secret passes through is made at its full size and
    // wiped; what the socket's own buffers held is beyond reach.
    QByteArray encoded, line;
    Wiper encodedWiper(encoded), lineWiper(line);
    const auto sendSecret = [&](const QByteArray &prefix, const QByteArray &shown) {
        // Growing while appending would leave a copy of the secret in freed memory. The 2 is for
        // the CRLF.
        line.reserve(prefix.size() + encoded.size() + 2);
        line.append(prefix).append(encoded).append("\r\n");
        const SmtpReply reply = exchange(line, shown);
        // LOGIN comes through here twice, and the second append needs an empty line to start from.
        // When exchange() throws, the wipers above take over.
        wipe(encoded);
        wipe(line);
        return reply;
    };
    SmtpReply reply;
    if (token) {
        encoded = tokenResponse(m_settings.signIn, user, host, m_settings.endpoint.serverPort(), password);
        reply = sendSecret("AUTH " + mechanism + ' ', "AUTH " + mechanism + " ***");
        // A refused token comes back as a challenge with the server's reasons.
        if (reply.code == 334)
            reply = command(errorChallengeReply(m_settings.signIn));
    } else if (plain) {
        QByteArray credentials;
        Wiper credentialsWiper(credentials);
        // An empty authorization identity, the user and the password, with two NULs between them:
        // "ann" and "secret" take 3 + 6 + 2 = 11 bytes.
        credentials.reserve(user.size() + password.size() + 2);
        credentials.append('\0').append(user).append('\0').append(password);
        encoded = credentials.toBase64();
        reply = sendSecret("AUTH PLAIN ", "AUTH PLAIN ***");
        if (reply.code == 334) // a challenge after the initial response: give up the exchange
            reply = command("*");
    } else {
        // The user name and the password each go out only after a 334. A refusal at either step
        // skips the rest and is judged below.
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
    // The two error types matter to the caller: this one marks the login itself as refused, while
    // a 4xx below counts as an ordinary failure that the same password may get past later.
    if (reply.kind() == 5)
        throw AuthenticationError(QStringLiteral("%1 refused the login of %2: %3")
                                      .arg(host, m_settings.endpoint.user, reply.text())
                                      .toStdString());
    if (reply.kind() == 4)
        throw ConnectionError(QStringLiteral("%1 put off the login: %2").arg(host, reply.text()).toStdString());
    // Reached by a 334 left over or by a 2xx other than 235; violation() does not return.
    violation(QStringLiteral("answered the login with %1").arg(reply.text()));
}

} // namespace mail
