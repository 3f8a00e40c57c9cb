#include "mail/net/endpoint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>

#include <pwd.h>
#include <unistd.h>

namespace mail {

namespace {

struct Scheme {
    const char *name;
    Endpoint::Kind kind;
};

constexpr Scheme kStoreSchemes[] = {
    {"maildir", Endpoint::Kind::Maildir},
    {"mbox", Endpoint::Kind::Mbox},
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
    for (const Scheme &scheme : kStoreSchemes)
        if (scheme.kind == kind)
            return scheme.name;
    for (const Scheme &scheme : kTransportSchemes)
        if (scheme.kind == kind)
            return scheme.name;
    return "";
}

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
        if (last > start + 3)
            text.replace(start + 3, last - start - 3,
                         text.mid(start + 3, last - start - 3).replace(QLatin1Char('@'), QLatin1String("%40")));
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
    endpoint.user = url.userName();
    // It goes into a command line: a line break would start a command of its own.
    if (endpoint.user.contains(QLatin1Char('\r')) || endpoint.user.contains(QLatin1Char('\n'))
        || endpoint.user.contains(QChar(0))) {
        *error = QStringLiteral("%1: the user name holds a line break or NUL").arg(key);
        return std::nullopt;
    }
    endpoint.path = url.path(QUrl::FullyDecoded);
    const bool local = endpoint.kind == Endpoint::Kind::Maildir || endpoint.kind == Endpoint::Kind::Mbox
                       || endpoint.kind == Endpoint::Kind::Sendmail;
    if (!local && endpoint.host.isEmpty()) {
        *error = QStringLiteral("%1: no host given").arg(key);
        return std::nullopt;
    }
    // mbox://var/mail/you (two slashes) names host "var": refused, not read as /mail/you.
    const bool otherHost = !endpoint.host.isEmpty() && endpoint.host != QLatin1String("localhost");
    if (endpoint.kind == Endpoint::Kind::Maildir && (!endpoint.path.startsWith(QLatin1Char('/')) || otherHost)) {
        *error = QStringLiteral("%1: the Maildir path must be absolute (maildir:///home/you/Maildir)").arg(key);
        return std::nullopt;
    }
    if (endpoint.kind == Endpoint::Kind::Mbox && (!endpoint.path.startsWith(QLatin1Char('/')) || otherHost)) {
        *error = QStringLiteral("%1: the mbox path must be absolute (mbox:///var/mail/you)").arg(key);
        return std::nullopt;
    }
    return endpoint;
}

} // namespace

quint16 Endpoint::serverPort() const
{
    if (port > 0)
        return quint16(port);
    switch (kind) {
    case Kind::Imap:
        return 143;
    case Kind::Imaps:
        return 993;
    case Kind::Smtp:
        return 25;
    case Kind::Smtps:
        return 465;
    default:
        return 0;
    }
}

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
    const bool local = kind == Kind::Sendmail || kind == Kind::Maildir || kind == Kind::Mbox;
    const QString server = local ? QStringLiteral("localhost") : host;
    QString url = QLatin1String(schemeName(kind)) + QStringLiteral("://") + server;
    if (port > 0)
        url += QLatin1Char(':') + QString::number(port);
    return url + QLatin1Char('/');
}

QString Endpoint::display() const
{
    if (kind == Kind::Maildir || kind == Kind::Mbox)
        return QLatin1String(schemeName(kind)) + QStringLiteral("://") + path;
    if (kind == Kind::Sendmail)
        return path;
    QString text = serviceUrl();
    if (!user.isEmpty())
        text.insert(text.indexOf(QStringLiteral("://")) + 3, user + QLatin1Char('@'));
    return text;
}

MailPlaces MailPlaces::ofThisUser()
{
    MailPlaces places;
    places.home = QDir::homePath();
    places.mailVariable = qEnvironmentVariable("MAIL");
    // The login name from the password database, not from $USER, which
    // the environment may set to anything.
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_name && *entry->pw_name)
        places.spool = QStringLiteral("/var/mail/") + QFile::decodeName(entry->pw_name);
    return places;
}

namespace {

// A path made a URL that parses back to it: a space, '%' or '#' in a home
// directory's name stays the path's own.
QString localUrl(const char *scheme, const QString &path)
{
    return QLatin1String(scheme) + QStringLiteral("://") + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

} // namespace

QString defaultStore(QString *why, const MailPlaces &places)
{
    const QString maildir = places.home + QStringLiteral("/Maildir");
    const auto tell = [why](const QString &text) {
        if (why)
            *why = QStringLiteral("mail/store not set: ") + text;
    };
    if (QFileInfo(maildir).isDir()) {
        tell(QStringLiteral("reading %1, which is there").arg(maildir));
        return localUrl("maildir", maildir);
    }
    // $MAIL names the mailbox the login's own tools read: a file, or a
    // Maildir (then given with a trailing slash).
    if (!places.mailVariable.isEmpty() && places.mailVariable.startsWith(QLatin1Char('/'))) {
        const QFileInfo mail(places.mailVariable);
        if (mail.isFile()) {
            tell(QStringLiteral("reading %1, the mailbox $MAIL names (no %2)").arg(places.mailVariable, maildir));
            return localUrl("mbox", places.mailVariable);
        }
        if (mail.isDir() && QFileInfo(places.mailVariable + QStringLiteral("/new")).isDir()) {
            QString path = places.mailVariable;
            while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
                path.chop(1);
            tell(QStringLiteral("reading %1, the Maildir $MAIL names (no %2)").arg(path, maildir));
            return localUrl("maildir", path);
        }
    }
    if (!places.spool.isEmpty() && QFileInfo(places.spool).isFile()) {
        tell(QStringLiteral("reading %1, where this system delivers mail (no %2)").arg(places.spool, maildir));
        return localUrl("mbox", places.spool);
    }
    tell(QStringLiteral("making %1 (no mail delivered to %2 so far)")
             .arg(maildir, places.spool.isEmpty() ? QStringLiteral("the mail spool") : places.spool));
    return localUrl("maildir", maildir);
}

std::optional<Endpoint> parseStore(const QString &setting, QString *error, QString *why)
{
    const QString value = setting.trimmed().isEmpty() ? defaultStore(why) : setting;
    return parse(QStringLiteral("mail/store"), value, kStoreSchemes, error);
}

std::optional<Endpoint> parseTransport(const QString &setting, QString *error)
{
    const QString value = setting.trimmed();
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
