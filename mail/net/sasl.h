#pragma once

// How the panel signs in: with a password, or with an OAuth 2 access token
// that a helper program prints (XOAUTH2, as Google and Microsoft document
// it, or OAUTHBEARER, RFC 7628).

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace mail {

enum class SignIn { Password, XOAuth2, OAuthBearer };

// From mail/auth: "password", "xoauth2" or "oauthbearer"; nullopt otherwise.
std::optional<SignIn> parseSignIn(const QString &setting);
// The SASL mechanism's name, as servers list it.
QByteArray mechanismName(SignIn signIn);

// The client's first message for a token mechanism, base64. It holds the
// token: callers wipe it.
QByteArray tokenResponse(SignIn signIn, const QByteArray &user, const QString &host, int port, const QByteArray &token);
// What a client sends back to the server's error challenge after a refused
// token, so that the exchange ends with the server's refusal.
QByteArray errorChallengeReply(SignIn signIn);

void wipe(QByteArray &bytes);
// The secret the source gives, in a buffer of its own; the source's copy is
// wiped. Callers wipe the buffer.
QByteArray takeSecret(const std::function<std::string()> &source);
// What no access token may hold: it would end or break the command line.
bool holdsControlCharacters(const QByteArray &token);

// Wipes a buffer holding a secret on every way out of a scope.
class Wiper {
public:
    explicit Wiper(QByteArray &bytes) : m_bytes(bytes) {}
    ~Wiper() { wipe(m_bytes); }
    Wiper(const Wiper &) = delete;
    Wiper &operator=(const Wiper &) = delete;

private:
    QByteArray &m_bytes;
};

} // namespace mail
