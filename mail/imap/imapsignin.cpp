// Signing in to the IMAP server: a password (AUTHENTICATE PLAIN or LOGIN)
// or an OAuth 2 access token (XOAUTH2, OAUTHBEARER).

#include "mail/imap/imapinbox.h"
#include "mail/net/sasl.h"

#include <QScopeGuard>

#include <algorithm>
#include <utility>
#include <vector>

namespace mail {

namespace {

bool isSevenBit(const QByteArray &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return uchar(c) < 0x80; });
}

// A LOGIN command in the pieces it is sent in: a 7-bit argument quoted, any
// other as a literal (quoted strings are 7-bit only), whose bytes follow
// the server's "+". Each piece but the last ends with a literal's size.
std::vector<QByteArray> loginPieces(const QByteArray &user, const QByteArray &password)
{
    std::vector<QByteArray> pieces{"LOGIN"};
    for (const QByteArray *argument : {&user, &password}) {
        pieces.back() += ' ';
        if (isSevenBit(*argument)) {
            pieces.back() += '"';
            for (const char c : *argument) {
                if (c == '"' || c == '\\')
                    pieces.back() += '\\';
                pieces.back() += c;
            }
            pieces.back() += '"';
        } else {
            pieces.back() += '{' + QByteArray::number(argument->size()) + '}';
            pieces.push_back(*argument);
        }
    }
    return pieces;
}

} // namespace

void ImapInbox::authenticate()
{
    const QByteArray user = m_settings.endpoint.user.toUtf8();
    if (user.isEmpty())
        throw AuthenticationError("no user in mail/store (imap://user@host)");
    if (m_settings.signIn != SignIn::Password)
        return authenticateWithToken(user);
    QByteArray password = takeSecret(m_settings.password);
    Wiper passwordWiper(password);
    if (password.isEmpty())
        throw AuthenticationError("no password");
    if (password.contains('\r') || password.contains('\n') || password.contains('\0'))
        throw AuthenticationError("the password holds a line break or NUL");
    ImapResponse answer;
    if (m_capabilities.count("AUTH=PLAIN")) {
        QByteArray initial = (QByteArray(1, '\0') + user + QByteArray(1, '\0') + password).toBase64();
        Wiper initialWiper(initial);
        if (m_capabilities.count("SASL-IR")) {
            answer = command("AUTHENTICATE PLAIN " + initial);
        } else {
            int rounds = 0;
            // A second challenge is the server's error: cancel the exchange.
            answer = command("AUTHENTICATE PLAIN", {}, 0,
                             [&](const ImapResponse &) { return ++rounds == 1 ? initial : QByteArray("*"); });
        }
        m_signedInWith = "PLAIN";
    } else if (!m_capabilities.count("LOGINDISABLED")) {
        std::vector<QByteArray> pieces = loginPieces(user, password);
        const auto wipePieces = qScopeGuard([&pieces] {
            for (QByteArray &piece : pieces)
                wipe(piece);
        });
        size_t sent = 1;
        answer = command(pieces.front(), {}, 0, [&](const ImapResponse &) {
            if (sent == pieces.size())
                violation(QStringLiteral("a continuation that nothing asked for"));
            return pieces[sent++];
        });
        m_signedInWith = "LOGIN";
    } else if (m_capabilities.count("AUTH=LOGIN")) {
        // The user name, then the password, each after the server's prompt;
        // a third prompt is the server's error: cancel the exchange.
        QByteArray responses[] = {user.toBase64(), password.toBase64()};
        Wiper passwordResponseWiper(responses[1]);
        int rounds = 0;
        answer = command("AUTHENTICATE LOGIN", {}, 0,
                         [&](const ImapResponse &) { return rounds < 2 ? responses[rounds++] : QByteArray("*"); });
        m_signedInWith = "LOGIN";
    } else {
        throw AuthenticationError("the server takes no password (no AUTH=PLAIN or AUTH=LOGIN, LOGIN disabled): if it "
                                  "signs in with OAuth, set mail/auth to xoauth2 or oauthbearer");
    }
    if (answer.name != "OK") {
        QString problem = QStringLiteral("login refused: %1").arg(printable(answer.text.left(200)));
        if (answer.text.contains("Basic authentication is disabled"))
            problem += QStringLiteral(" - this server takes no password: set mail/auth to xoauth2 or oauthbearer "
                                      "and mail/password_command to a program that prints an access token");
        throw AuthenticationError(problem.toStdString());
    }
    if (m_capabilities.empty() || !m_capabilities.count("IMAP4REV1"))
        command("CAPABILITY");
}

void ImapInbox::authenticateWithToken(const QByteArray &user)
{
    const QByteArray mechanism = mechanismName(m_settings.signIn);
    const QString &host = m_settings.endpoint.host;
    if (!m_capabilities.count("AUTH=" + mechanism))
        throw AuthenticationError(
            QStringLiteral("%1 offers no %2 sign-in (see mail/auth)").arg(host, QLatin1String(mechanism)).toStdString());
    // A token lives about an hour: a new one for every sign-in.
    QByteArray token = takeSecret(m_settings.password);
    Wiper tokenWiper(token);
    if (token.isEmpty())
        throw AuthenticationError("no access token from mail/password_command");
    if (holdsControlCharacters(token))
        throw AuthenticationError("the access token holds control characters");
    QByteArray initial = tokenResponse(m_settings.signIn, user, host, m_settings.endpoint.serverPort(), token);
    Wiper initialWiper(initial);
    const bool inline_ = m_capabilities.count("SASL-IR") > 0;
    bool sent = inline_;
    // Without SASL-IR the first challenge asks for the response; any later
    // one is the server's error report, answered so that it can refuse.
    const auto respond = [&](const ImapResponse &) {
        if (!std::exchange(sent, true))
            return initial;
        return errorChallengeReply(m_settings.signIn);
    };
    const ImapResponse answer =
        command("AUTHENTICATE " + mechanism + (inline_ ? ' ' + initial : QByteArray()), {}, 0, respond);
    if (answer.name != "OK")
        throw AuthenticationError(QStringLiteral("%1 refused the access token (%2): %3")
                                      .arg(host, QLatin1String(mechanism), printable(answer.text.left(200)))
                                      .toStdString());
    m_signedInWith = mechanism;
    if (m_capabilities.empty() || !m_capabilities.count("IMAP4REV1"))
        command("CAPABILITY");
}

} // namespace mail
