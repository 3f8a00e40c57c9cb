#include "mail/net/endpoint.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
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

// The reverse of the lookup in parse(), over both tables. A kind found in neither gives an empty
// string, not null.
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

// Taking the table by reference keeps its size N, which std::end needs. Each refusal writes to
// *error without a check, so error must not be null; on success it is left alone.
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
    // The message names the setting's key but does not repeat its value, which would show the
    // password.
    if (!url.password().isEmpty()) {
        *error = QStringLiteral("%1: a password written in the URL is refused; give a command that "
                                "prints it in mail/password_command")
                     .arg(key);
        return std::nullopt;
    }
    Endpoint endpoint;
    endpoint.kind = scheme->kind;
    endpoint.host = url.host();
    // -1 stands for no port given; serverPort() then supplies the protocol's usual one.
    endpoint.port = url.port(-1);
    // userName() decodes: the %40 put in above is an '@' again, and a %0A has become a real line
    // break. The check below therefore has to look at this value and not at the setting's text.
    endpoint.user = url.userName();
    // It goes into a command line: a line break would start a command of its own.
    if (endpoint.user.contains(QLatin1Char('\r')) || endpoint.user.contains(QLatin1Char('\n'))
        || endpoint.user.contains(QChar(0))) {
        *error = QStringLiteral("%1: the user name holds a line break or NUL").arg(key);
        return std::nullopt;
    }
    // Decoded in full, because it is used as a file name: %20 is a blank here.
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

// Meant for reading, not for parsing back: the path and the user appear decoded, so a blank in a
// path is shown as a blank. Callers that need a setting's text use localUrl instead.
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
    if (const passwd *entry = ::getpwuid(::getuid()); entry && entry->pw_name && *entry->pw_name) {
        places.login = QFile::decodeName(entry->pw_name);
        places.spool = QStringLiteral("/var/mail/") + places.login;
    }
    places.serverMaildir = mail::serverMaildir(places.home);
    // Every mail server Debian has gives this; without one nothing comes.
    places.mailServer = QFileInfo(QStringLiteral("/usr/sbin/sendmail")).isExecutable();
    return places;
}

namespace {

// The value of the last "name = value" line of a settings file, unquoted.
QString settingIn(const QString &file, const QString &name)
{
    QFile text(file);
    if (!text.open(QIODevice::ReadOnly))
        return {};
    QString value;
    // The loop runs to the end of the file, so a later line replaces an earlier one. A file that
    // cannot be opened gives the same empty value as a missing setting.
    while (!text.atEnd()) {
        const QString line = QString::fromUtf8(text.readLine(4096)).trimmed();
        // The whole text before the first '=' has to equal the name, so a longer name that begins
        // alike does not match.
        if (line.startsWith(QLatin1Char('#')) || line.section(QLatin1Char('='), 0, 0).trimmed() != name)
            continue;
        value = line.section(QLatin1Char('='), 1).trimmed();
        // Quotes go only as a pair: 'maildir_home' loses both. The length test keeps a single
        // quote character from counting as its own partner.
        if (value.size() >= 2 && (value.front() == QLatin1Char('\'') || value.front() == QLatin1Char('"'))
            && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
    }
    return value;
}

// A path made a URL that parses back to it: a space, '%' or '#' in a home
// directory's name stays the path's own.
QString localUrl(const char *scheme, const QString &path)
{
    return QLatin1String(scheme) + QStringLiteral("://") + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}

// Stops at the first file found, so a full mailbox costs no more than a small one. Hidden files do
// not count, and a missing directory is simply empty.
bool maildirHoldsMail(const QString &path)
{
    for (const char *sub : {"/new", "/cur"}) {
        QDirIterator entries(path + QLatin1String(sub), QDir::Files);
        if (entries.hasNext())
            return true;
    }
    return false;
}

// Asks for the structure, not for mail: an empty Maildir qualifies, which maildirHoldsMail would
// turn down.
bool isMaildir(const QString &path)
{
    return QFileInfo(path + QStringLiteral("/new")).isDir();
}

// A spool file can exist with nothing in it, so its size decides.
bool mboxHoldsMail(const QString &path)
{
    const QFileInfo file(path);
    return file.isFile() && file.size() > 0;
}

// A path that does not exist goes to the mbox test, which says no.
bool holdsMail(const QString &path)
{
    return QFileInfo(path).isDir() ? maildirHoldsMail(path) : mboxHoldsMail(path);
}

// "/home/you/Maildir/" and "/home/you/Maildir" become the same text, and "/" by itself stays.
QString withoutTrailingSlashes(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// A leading ~, $USER and $HOME, as a shell reads them in the README's examples.
std::optional<QString> expandPath(const QString &setting, const MailPlaces &places, QString *error)
{
    QString text = setting;
    const qsizetype pathStart = text.indexOf(QLatin1String("://")) + 3;
    if (const QString path = text.mid(pathStart); path == QLatin1String("~") || path.startsWith(QLatin1String("~/"))) {
        text.replace(pathStart, 1, QString::fromLatin1(QUrl::toPercentEncoding(places.home, "/")));
    } else if (path.startsWith(QLatin1Char('~'))) {
        *error = QStringLiteral("mail/store: %1 is not expanded (only ~ alone, your own home, is): write the path "
                                "itself")
                     .arg(path.section(QLatin1Char('/'), 0, 0));
        return std::nullopt;
    }
    // Each brace is optional by itself, so that a half-open ${USER is matched too and then refused
    // as unbalanced.
    static const QRegularExpression variable(QStringLiteral(R"(\$(\{)?([A-Za-z_][A-Za-z0-9_]*)(\})?)"));
    QString expanded;
    qsizetype done = 0;
    for (auto it = variable.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString name = match.captured(2);
        const QString value = name == QLatin1String("USER")   ? places.login
                              : name == QLatin1String("HOME") ? places.home
                                                              : QString();
        // An unknown variable and a login that is not known both arrive here as an empty value.
        // Refusing them avoids reading some other path, such as /var/mail/ itself.
        if (value.isEmpty() || match.captured(1).isEmpty() != match.captured(3).isEmpty()) {
            *error = QStringLiteral("mail/store: %1 is not expanded (only ~, $USER and $HOME are): write the path "
                                    "itself (a $ of its own as %24)")
                         .arg(match.captured(0));
            return std::nullopt;
        }
        expanded += text.mid(done, match.capturedStart() - done)
                    + QString::fromLatin1(QUrl::toPercentEncoding(value, "/"));
        done = match.capturedEnd();
    }
    return expanded + text.mid(done);
}

} // namespace

// Returns the Maildir the installed mail server delivers to, or an empty string if its settings
// name none. The programs and settings are looked for below root, while home is used as given.
QString serverMaildir(const QString &home, const QString &root)
{
    const QString base = withoutTrailingSlashes(root);
    const auto installed = [&base](const char *program) {
        return QFileInfo(base + QLatin1String(program)).isExecutable();
    };
    // Settings of a mail server removed but not purged stay behind: only
    // the installed one's count.
    if (installed("/usr/sbin/postfix")) {
        // Postfix marks a Maildir by a trailing slash and takes the value relative to the home:
        // "Maildir/" gives /home/you/Maildir. Without the slash it is an mbox file, which is not
        // reported here.
        const QString mailbox = settingIn(base + QStringLiteral("/etc/postfix/main.cf"), QStringLiteral("home_mailbox"));
        if (mailbox.endsWith(QLatin1Char('/')) && !mailbox.startsWith(QLatin1Char('/')))
            return home + QLatin1Char('/') + withoutTrailingSlashes(mailbox);
        // With Postfix installed its settings decide, and Exim's are not looked at.
        return {};
    }
    if (installed("/usr/sbin/exim4")
        && settingIn(base + QStringLiteral("/etc/exim4/update-exim4.conf.conf"), QStringLiteral("dc_localdelivery"))
               == QLatin1String("maildir_home"))
        return home + QStringLiteral("/Maildir");
    return {};
}

QString defaultStore(QString *why, const MailPlaces &places)
{
    const QString maildir = places.home + QStringLiteral("/Maildir");
    const auto tell = [why](const QString &text) {
        if (why)
            *why = QStringLiteral("mail/store not set: ") + text;
    };
    // $MAIL names the mailbox the login's own tools read: a file, or a
    // Maildir (then given with a trailing slash).
    const QString mail = places.mailVariable.startsWith(QLatin1Char('/'))
                             ? withoutTrailingSlashes(places.mailVariable)
                             : QString();
    const bool mailIsMaildir = !mail.isEmpty() && isMaildir(mail);
    const bool mailIsFile = !mail.isEmpty() && QFileInfo(mail).isFile();
    const auto mailUrl = [&] { return localUrl(mailIsMaildir ? "maildir" : "mbox", mail); };

    if (maildirHoldsMail(maildir)) {
        tell(QStringLiteral("reading %1, which holds mail").arg(maildir));
        return localUrl("maildir", maildir);
    }
    if (!places.serverMaildir.isEmpty()) {
        tell(QStringLiteral("reading %1, where the mail server delivers (its settings say so)")
                 .arg(places.serverMaildir));
        return localUrl("maildir", places.serverMaildir);
    }
    if ((mailIsMaildir || mailIsFile) && holdsMail(mail)) {
        tell(QStringLiteral("reading %1, the mailbox $MAIL names, which holds mail").arg(mail));
        return mailUrl();
    }
    const QString noServer = QStringLiteral("no mail server is installed (no /usr/sbin/sendmail)");
    if (!places.spool.isEmpty() && mboxHoldsMail(places.spool)) {
        tell(places.mailServer
                 ? QStringLiteral("reading %1, where this system delivers mail").arg(places.spool)
                 : QStringLiteral("reading %1, the mail spool, which holds mail (%2: no more is delivered there)")
                       .arg(places.spool, noServer));
        return localUrl("mbox", places.spool);
    }
    // Nothing delivered anywhere yet: where it will be, and no Maildir of our own.
    const QString emptyMaildir = QFileInfo(maildir).isDir()
                                     ? QStringLiteral("; %1 holds no mail and is not read").arg(maildir)
                                     : QString();
    if (mailIsMaildir || mailIsFile) {
        tell(QStringLiteral("reading %1, the mailbox $MAIL names (no mail there yet%2)").arg(mail, emptyMaildir));
        return mailUrl();
    }
    if (!places.spool.isEmpty()) {
        tell(places.mailServer
                 ? QStringLiteral("reading %1, where this system delivers mail (nothing delivered so far%2)")
                       .arg(places.spool, emptyMaildir)
                 : QStringLiteral("reading %1, the mail spool, but %2, so nothing is delivered there: install "
                                  "one, or set mail/store%3")
                       .arg(places.spool, noServer, emptyMaildir));
        return localUrl("mbox", places.spool);
    }
    tell(QStringLiteral("reading %1 (no mail spool known for this user)").arg(maildir));
    return localUrl("maildir", maildir);
}

// why is written only when the setting is empty and a default is chosen. Values with other schemes
// go to parse() unexpanded, so a '$' or '~' in an IMAP user name stays as it is.
std::optional<Endpoint> parseStore(const QString &setting, QString *error, QString *why, const MailPlaces &places)
{
    QString value = setting.trimmed();
    if (value.isEmpty())
        value = defaultStore(why, places);
    else if (value.startsWith(QLatin1String("maildir://")) || value.startsWith(QLatin1String("mbox://"))) {
        const std::optional<QString> expanded = expandPath(value, places, error);
        if (!expanded)
            return std::nullopt;
        value = *expanded;
    }
    return parse(QStringLiteral("mail/store"), value, kStoreSchemes, error);
}

// Gives advice to show, or an empty string when there is none: for a store on a server, for one
// that holds mail, and for the server's own delivery place.
QString mailElsewhere(const Endpoint &store, const MailPlaces &places)
{
    if ((store.kind != Endpoint::Kind::Maildir && store.kind != Endpoint::Kind::Mbox) || holdsMail(store.path))
        return {};
    const QString own = QFileInfo(store.path).absoluteFilePath();
    // Where the mail server delivers is right, even with older mail elsewhere.
    if (!places.serverMaildir.isEmpty() && QFileInfo(places.serverMaildir).absoluteFilePath() == own)
        return {};
    for (const QString &candidate : {places.home + QStringLiteral("/Maildir"), places.serverMaildir,
                                     withoutTrailingSlashes(places.mailVariable), places.spool}) {
        // Skips places that are not known, whose text is empty. The store itself cannot be
        // suggested, since it was found above to hold no mail.
        if (!candidate.startsWith(QLatin1Char('/')) || !holdsMail(candidate))
            continue;
        // Encoded, so that the advice can be copied into the setting and parses back to the same
        // path.
        const QString url = localUrl(QFileInfo(candidate).isDir() ? "maildir" : "mbox", candidate);
        return QStringLiteral("%1 holds no mail, but %2 does: set mail/store=%3 to read it")
            .arg(store.display(), candidate, url);
    }
    return {};
}

std::optional<Endpoint> parseTransport(const QString &setting, QString *error)
{
    const QString value = setting.trimmed();
    // An empty setting and the bare word, which is no URL and would fail in parse(), both mean the
    // usual program.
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
