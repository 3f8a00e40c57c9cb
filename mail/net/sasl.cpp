/*
 * Maps the configured sign-in method to a SASL mechanism and builds the client messages that go
 * with it. The value from parseSignIn picks the mechanism name, the layout of the first message
 * and the reply to an error challenge, so all three must be given the same one. No state is kept
 * between calls; buffers that hold secrets belong to the caller.
 */
#include "mail/net/sasl.h"

#include <algorithm>

namespace mail {

std::optional<SignIn> parseSignIn(const QString &setting)
{
    // Case and outer spaces don't matter, so " XOAuth2 " selects XOAuth2, and an empty setting
    // means a password.
    const QString name = setting.trimmed().toLower();
    if (name.isEmpty() || name == QLatin1String("password"))
        return SignIn::Password;
    if (name == QLatin1String("xoauth2"))
        return SignIn::XOAuth2;
    if (name == QLatin1String("oauthbearer"))
        return SignIn::OAuthBearer;
    return std::nullopt;
}

QByteArray mechanismName(SignIn signIn)
{
    switch (signIn) {
    case SignIn::XOAuth2:
        return "XOAUTH2";
    case SignIn::OAuthBearer:
        return "OAUTHBEARER";
    case SignIn::Password:
        break;
    }
    return "PLAIN";
}

QByteArray tokenResponse(SignIn signIn, const QByteArray &user, const QString &host, int port, const QByteArray &token)
{
    QByteArray message;
    // The 64 spare bytes are for the fixed text and the port. If the buffer grew after the token
    // went in, a copy would stay in freed memory, where the fill below can't reach it.
    message.reserve(user.size() + host.size() + token.size() + 64);
    if (signIn == SignIn::XOAuth2) {
        // The literal is split after \x01 because a hex escape takes in all hex digits that
        // follow, and the a of "auth" is one.
        message.append("user=").append(user).append("\x01" "auth=Bearer ").append(token).append("\x01\x01");
    } else {
        // GS2 header with the authorization identity; ',' and '=' in it are escaped.
        QByteArray identity = user;
        // '=' must be escaped first, since the escapes themselves contain it: "a,b=c" becomes
        // "a,b=3Dc", then "a=2Cb=3Dc".
        identity.replace("=", "=3D").replace(",", "=2C");
        message.append("n,a=").append(identity).append(",\x01" "host=").append(host.toUtf8());
        message.append("\x01" "port=").append(QByteArray::number(port));
        message.append("\x01" "auth=Bearer ").append(token).append("\x01\x01");
    }
    QByteArray encoded = message.toBase64();
    message.fill('\0');
    return encoded;
}

void wipe(QByteArray &bytes)
{
    // The zeros go in before clear(), which only gives the memory up.
    bytes.fill('\0');
    bytes.clear();
}

QByteArray takeSecret(const std::function<std::string()> &source)
{
    std::string secret = source ? source() : std::string();
    QByteArray bytes(secret.data(), qsizetype(secret.size()));
    std::fill(secret.begin(), secret.end(), '\0');
    return bytes;
}

bool holdsControlCharacters(const QByteArray &token)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // below 0x20.
    return std::any_of(token.begin(), token.end(), [](char c) { return uchar(c) < 0x20 || c == 0x7f; });
}

QByteArray errorChallengeReply(SignIn signIn)
{
    // XOAUTH2 wants an empty line; OAUTHBEARER a single %x01, base64.
    return signIn == SignIn::OAuthBearer ? QByteArray("AQ==") : QByteArray();
}

} // namespace mail
