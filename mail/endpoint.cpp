/*
 * Turns the mail/store and mail/transport settings into Endpoint values, and Endpoints back into
 * text. parseStore() and parseTransport() supply a default for an empty setting and hand other
 * values to the shared parse(), telling it which table of schemes to accept. schemeName() reads
 * the same tables the other way, for serviceUrl() and, through it, display(). Nothing is kept
 * between calls; a refusal comes back as nullopt with its reason in *error.
 */
#include "mail/endpoint.h"

#include <QDir>
#include <QHostAddress>
#include <QUrl>

namespace mail {

namespace {

struct Scheme {
    const char *name;
    Endpoint::Kind kind;
};

constexpr Scheme kStoreSchemes[] = {
    {"maildir", Endpoint::Kind::Maildir},
    {"imap", Endpoint::Kind::Imap},
    {"imaps", Endpoint::Kind::Imaps},
};
constexpr Scheme kTransportSchemes[] = {
    {"sendmail", Endpoint::Kind::Sendmail},
    {"smtp", Endpoint::Kind::Smtp},
    {"smtps", Endpoint::Kind::Smtps},
};

const char *schemeName(Endpoint::Kind kind)
{
    // Both tables must have the same length: the braced list needs one pointer type, and the array
    // size is part of it. A scheme added to one table alone does not compile here.
    for (const auto *table : {&kStoreSchemes, &kTransportSchemes})
        for (const Scheme &scheme : *table)
            if (scheme.kind == kind)
                return scheme.name;
    return "";
}

// N comes from the table passed in. `key` is the setting's name, put at the start of each message;
// `error` must not be null, since it is written without a check on refusal.
template <size_t N>
std::optional<Endpoint> parse(const QString &key, const QString &setting, const Scheme (&schemes)[N],
                              QString *error)
{
    // A user that is a whole address (panel@example.com@mail.example.com),
    // as the big providers want it: every '@' but the last is the user's.
    QString text = setting.trimmed();
    if (const qsizetype start = text.indexOf(QLatin1String("://")); start >= 0) {
        qsizetype end = text.indexOf(QLatin1Char('/'), start + 3);
        if (end < 0)
            end = text.size();
        const qsizetype last = text.lastIndexOf(QLatin1Char('@'), end - 1);
        for (qsizetype at = text.indexOf(QLatin1Char('@'), start + 3); at >= 0 && at < last;
             at = text.indexOf(QLatin1Char('@'), at + 3))
            text.replace(at, 1, QStringLiteral("%40"));
    }
    const QUrl url(text, QUrl::StrictMode);
    const auto scheme = std::find_if(std::begin(schemes), std::end(schemes), [&url](const Scheme &s) {
        return url.scheme() == QLatin1String(s.name);
    });
    if (!url.isValid() || scheme == std::end(schemes)) {
        QStringList names;
        for (const Scheme &s : schemes)
            names << QLatin1String(s.name);
        *error = QStringLiteral("%1: not understood (use %2)").arg(key, names.join(QStringLiteral(", ")));
        return std::nullopt;
    }
    if (!url.password().isEmpty()) {
        *error = QStringLiteral("%1: a password written in the URL is refused; give a command that "
                                "prints it in mail/password_command")
                     .arg(key);
        return std::nullopt;
    }
    Endpoint endpoint;
    endpoint.kind = scheme->kind;
    endpoint.host = url.host();
    endpoint.port = url.port(-1);
    // userName() decodes, so a %40 put in above is an '@' again here.
    endpoint.user = url.userName();
    endpoint.path = url.path();
    const bool local = endpoint.kind == Endpoint::Kind::Maildir || endpoint.kind == Endpoint::Kind::Sendmail;
    if (!local && endpoint.host.isEmpty()) {
        *error = QStringLiteral("%1: no host given").arg(key);
        return std::nullopt;
    }
    if (endpoint.kind == Endpoint::Kind::Maildir && !endpoint.path.startsWith(QLatin1Char('/'))) {
        *error = QStringLiteral("%1: the Maildir path must be absolute (maildir:///home/you/Maildir)").arg(key);
        return std::nullopt;
    }
    return endpoint;
}

} // namespace

bool Endpoint::isLoopback() const
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString Endpoint::serviceUrl() const
{
    // VMime's URLs need a host, also for the local sendmail program.
    const QString server = kind == Kind::Sendmail || kind == Kind::Maildir ? QStringLiteral("localhost") : host;
    QString url = QLatin1String(schemeName(kind)) + QStringLiteral("://") + server;
    if (port > 0)
        url += QLatin1Char(':') + QString::number(port);
    return url + QLatin1Char('/');
}

QString Endpoint::display() const
{
    if (kind == Kind::Maildir)
        return QStringLiteral("maildir://") + path;
    if (kind == Kind::Sendmail)
        return path;
    QString text = serviceUrl();
    if (!user.isEmpty())
        text.insert(text.indexOf(QStringLiteral("://")) + 3, user + QLatin1Char('@'));
    return text;
}

std::optional<Endpoint> parseStore(const QString &setting, QString *error)
{
    // Blank means the Maildir in the home directory; its absolute path makes the three slashes
    // that parse() asks for.
    const QString value = setting.trimmed().isEmpty()
                              ? QStringLiteral("maildir://") + QDir::homePath() + QStringLiteral("/Maildir")
                              : setting;
    return parse(QStringLiteral("mail/store"), value, kStoreSchemes, error);
}

std::optional<Endpoint> parseTransport(const QString &setting, QString *error)
{
    const QString value = setting.trimmed();
    // The bare word has no scheme and would fail in parse(), so it is taken here together with the
    // empty setting.
    if (value.isEmpty() || value == QLatin1String("sendmail")) {
        Endpoint endpoint;
        endpoint.kind = Endpoint::Kind::Sendmail;
        endpoint.path = QStringLiteral("/usr/sbin/sendmail");
        return endpoint;
    }
    // sendmail:///path/to/program names another program.
    return parse(QStringLiteral("mail/transport"), value, kTransportSchemes, error);
}

} // namespace mail
