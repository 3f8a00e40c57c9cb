#include "app/settings.h"

#include "commands/mailaddress.h"
#include "mail/message/foldername.h"
#include "mail/net/endpoint.h"
#include "mail/net/sasl.h"

#include <QFile>

#include <algorithm>
#include <array>

namespace app {

namespace {

// Every key the panel reads; keys of [General] have no section.
constexpr std::array kKnownKeys{
    "serial/port",
    "mail/store",
    "mail/folder",
    "mail/transport",
    "mail/password_command",
    "mail/auth",
    "mail/transport_auth",
    "mail/address",
    "mail/ca_file",
    "mail/start_at",
    "mail/poll_ms",
    "acknowledgment/recipient",
    "commands/allowed_senders",
    "commands/trusted_authserv_id",
    "commands/signed_by",
    "commands/keyring",
    "commands/signature_max_age",
    "notifications",
};

// QSettings reads "#key=value" as a key named "#key"; every INI reader a
// user knows takes the line for a comment (";" lines QSettings passes over).
bool isCommentedOut(const QString &key)
{
    return key.startsWith(QLatin1Char('#')) || key.section(QLatin1Char('/'), 1).startsWith(QLatin1Char('#'));
}

QString sectionOf(const QString &key)
{
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral("General") : key.left(slash);
}

int editDistance(const QString &a, const QString &b)
{
    std::vector<int> row(size_t(b.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int above = row[size_t(j)];
            row[size_t(j)] = std::min({above + 1, row[size_t(j - 1)] + 1,
                                       diagonal + (a[i - 1].toLower() == b[j - 1].toLower() ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

// The known name nearest to `name`, when it is near enough to be a typing error.
QString nearest(const QString &name, const QStringList &known)
{
    QString best;
    int bestDistance = std::max<int>(2, int(name.size()) / 3) + 1;
    for (const QString &candidate : known) {
        const int distance = editDistance(name, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

QString didYouMean(const QString &suggestion, const QString &form)
{
    return suggestion.isEmpty() ? QString() : QStringLiteral(" - did you mean %1?").arg(form.arg(suggestion));
}

class Reader {
public:
    Reader(const QSettings &store, QList<SettingsProblem> *problems) : m_store(store), m_problems(problems) {}

    QString text(const char *key) const { return raw(key).trimmed(); }

    // QSettings splits an unquoted value at its commas into a list.
    QString raw(const char *key) const
    {
        const QVariant value = m_store.value(QLatin1String(key));
        if (value.typeId() != QMetaType::QStringList)
            return value.toString();
        problem(QLatin1String(key), QStringLiteral("%1: the value holds a comma: write it in double quotes "
                                                   "(%2=\"...\")")
                                        .arg(QLatin1String(key), QLatin1String(key).mid(QLatin1String(key).indexOf('/') + 1)));
        return value.toStringList().join(QLatin1Char(','));
    }

    void signIn(const char *key) const
    {
        const QString value = text(key);
        if (!mail::parseSignIn(value))
            problem(QLatin1String(key), QStringLiteral("%1: \"%2\" is not password, xoauth2 or oauthbearer - "
                                                       "signing in with a password")
                                            .arg(QLatin1String(key), value));
    }

    void problem(const QString &key, const QString &text) const
    {
        const bool known = m_problems && std::any_of(m_problems->begin(), m_problems->end(), [&](const SettingsProblem &p) {
                               return p.key == key && p.text == text;
                           });
        if (m_problems && !known)
            m_problems->append({key, text});
    }

    // A single address, or empty.
    QString address(const char *key, const QString &consequence) const
    {
        const QString value = text(key);
        if (!value.isEmpty() && !commands::isMailAddress(value))
            problem(QLatin1String(key), QStringLiteral("%1: \"%2\" is not a mail address (user@example.org) - %3")
                                            .arg(QLatin1String(key), value, consequence));
        return value;
    }

    void checkKeys() const
    {
        const QStringList known = Settings::knownKeys();
        QStringList sections;
        for (const QString &key : known)
            if (!sections.contains(sectionOf(key)))
                sections << sectionOf(key);
        QStringList unknownSections;
        for (const QString &key : m_store.allKeys()) {
            if (known.contains(key) || isCommentedOut(key))
                continue;
            const QString section = sectionOf(key);
            if (!sections.contains(section)) {
                if (!unknownSections.contains(section)) {
                    unknownSections << section;
                    problem(QLatin1Char('[') + section + QLatin1Char(']'),
                            QStringLiteral("[%1]: not a section the panel reads, its keys are ignored%2")
                                .arg(section, didYouMean(nearest(section, sections), QStringLiteral("[%1]"))));
                }
                continue;
            }
            QString hint = didYouMean(nearest(key, known), QStringLiteral("%1"));
            const QString name = key.mid(key.indexOf(QLatin1Char('/')) + 1);
            if (known.contains(name))
                hint = QStringLiteral(" - %1 goes at the top of the file, before any [section]").arg(name);
            else if (key.endsWith(QLatin1String("password")))
                hint = QStringLiteral(" - a password is never read from this file: set mail/password_command");
            problem(key, QStringLiteral("%1: not a setting the panel reads, ignored%2").arg(key, hint));
        }
    }

    // Lines QSettings passes over without a word. Their text is not
    // repeated: it could be a secret pasted into the wrong place.
    void checkLines() const
    {
        QFile file(m_store.fileName());
        if (!file.open(QIODevice::ReadOnly))
            return;
        int number = 0;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine(64 * 1024).trimmed();
            ++number;
            if (line.isEmpty() || line.startsWith(';') || line.startsWith('#')
                || (line.startsWith('[') && line.endsWith(']')) || line.contains('='))
                continue;
            problem(QStringLiteral("line %1").arg(number),
                    QStringLiteral("%1 line %2: neither key=value nor [section], ignored")
                        .arg(m_store.fileName())
                        .arg(number));
        }
    }

private:
    const QSettings &m_store;
    QList<SettingsProblem> *m_problems;
};

} // namespace

QStringList Settings::knownKeys()
{
    QStringList keys;
    for (const char *key : kKnownKeys)
        keys << QLatin1String(key);
    return keys;
}

Settings Settings::read(const QSettings &store, QList<SettingsProblem> *problems)
{
    const Reader reader(store, problems);
    reader.checkLines();
    reader.checkKeys();

    Settings settings;
    settings.serialPort = store.value(QStringLiteral("serial/port"), kDefaultSerialPort).toString();
    settings.acknowledgmentRecipient =
        reader.address("acknowledgment/recipient", QStringLiteral("status cannot be mailed to it"));
    // QSettings splits an unquoted comma list into a string list.
    if (store.contains(QStringLiteral("commands/allowed_senders"))) {
        settings.allowedSenders =
            store.value(QStringLiteral("commands/allowed_senders")).toStringList().join(QLatin1Char(','));
        for (const QString &entry : settings.allowedSenders->split(QLatin1Char(','))) {
            const QString address = entry.trimmed();
            if (!address.isEmpty() && address != QLatin1String("*") && !commands::isMailAddress(address))
                reader.problem(QStringLiteral("commands/allowed_senders"),
                               QStringLiteral("commands/allowed_senders: \"%1\" is not a mail address, left out")
                                   .arg(address));
        }
    }
    settings.trustedAuthservId = reader.text("commands/trusted_authserv_id");
    settings.signatures = readSignatureSettings(store, problems);
    settings.mail.store = reader.text("mail/store");
    if (const QString folder = reader.text("mail/folder"); !folder.isEmpty()) {
        settings.mail.folder = folder;
        QString error;
        const auto endpoint = mail::parseStore(settings.mail.store, &error);
        if (const QString problem = mail::folderNameProblem(folder); !problem.isEmpty())
            reader.problem(QStringLiteral("mail/folder"),
                           QStringLiteral("mail/folder: \"%1\" %2 - no mail is read until it is mended").arg(folder, problem));
        else if (endpoint && endpoint->kind == mail::Endpoint::Kind::Mbox && !mail::isInbox(folder))
            reader.problem(QStringLiteral("mail/folder"),
                           QStringLiteral("mail/folder: an mbox is one folder, \"%1\" does not apply to %2 - the "
                                          "mbox is read")
                               .arg(folder, endpoint->display()));
    }
    settings.mail.transport = reader.text("mail/transport");
    settings.mail.passwordCommand = reader.raw("mail/password_command");
    settings.mail.auth = reader.text("mail/auth");
    settings.mail.transportAuth = reader.text("mail/transport_auth");
    reader.signIn("mail/auth");
    if (!settings.mail.transportAuth.isEmpty())
        reader.signIn("mail/transport_auth");
    settings.mail.address =
        reader.address("mail/address", QStringLiteral("acknowledgments from it may not be accepted"));
    settings.mail.caFile = reader.text("mail/ca_file");
    if (!settings.mail.caFile.isEmpty() && !QFile::exists(settings.mail.caFile))
        reader.problem(QStringLiteral("mail/ca_file"),
                       QStringLiteral("mail/ca_file: %1 does not exist - only the system's CA certificates are trusted")
                           .arg(settings.mail.caFile));

    const QString startAt = reader.text("mail/start_at");
    if (startAt == QLatin1String("new"))
        settings.startAt = mail::StartAt::New;
    else if (!startAt.isEmpty() && startAt != QLatin1String("first"))
        reader.problem(QStringLiteral("mail/start_at"),
                       QStringLiteral("mail/start_at: \"%1\" is neither first nor new - the walk starts at the "
                                      "first message")
                           .arg(startAt));

    if (store.contains(QStringLiteral("mail/poll_ms"))) {
        bool number = false;
        const int pollMs = reader.text("mail/poll_ms").toInt(&number);
        if (!number)
            reader.problem(QStringLiteral("mail/poll_ms"),
                           QStringLiteral("mail/poll_ms: \"%1\" is not a number of milliseconds - %2 ms it is")
                               .arg(reader.text("mail/poll_ms"))
                               .arg(kDefaultPollMs));
        else if (pollMs < kShortestPollMs)
            reader.problem(QStringLiteral("mail/poll_ms"),
                           QStringLiteral("mail/poll_ms: %1 ms is too short - %2 ms it is").arg(pollMs).arg(kShortestPollMs));
        settings.pollMs = !number ? kDefaultPollMs : std::max(pollMs, kShortestPollMs);
    }

    if (store.contains(QStringLiteral("notifications"))) {
        const QString value = reader.text("notifications").toLower();
        static const QStringList yes{"true", "yes", "on", "1"}, no{"false", "no", "off", "0"};
        if (no.contains(value))
            settings.notifications = false;
        else if (!yes.contains(value))
            reader.problem(QStringLiteral("notifications"),
                           QStringLiteral("notifications: \"%1\" is neither true nor false - they stay on").arg(value));
    }
    return settings;
}

} // namespace app
