#include "app/settings.h"

#include "app/logging.h"
#include "app/settingsfile.h"

#include "commands/mailaddress.h"
#include "mail/message/foldername.h"
#include "mail/net/endpoint.h"
#include "mail/net/sasl.h"

#include <QFile>
#include <QSet>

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
    // The first test catches "#notifications" at the top of the file, the second "mail/#store", a
    // commented line inside a section.
    return key.startsWith(QLatin1Char('#')) || key.section(QLatin1Char('/'), 1).startsWith(QLatin1Char('#'));
}

QString sectionOf(const QString &key)
{
    // QSettings gives keys of [General] without a prefix, so "notifications" yields "General" and
    // "mail/store" yields "mail".
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral("General") : key.left(slash);
}

// The known name nearest to `name`, when it is near enough to be a typing error.
QString nearest(const QString &name, const QStringList &known)
{
    QString best;
    int bestDistance = std::max<int>(2, int(name.size()) / 3) + 1;
    for (const QString &candidate : known) {
        const int distance = mail::nameDistance(name, candidate);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

QString didYouMean(const QString &suggestion, const QString &form)
{
    // The form wraps the suggestion: for section "mial" the form "[%1]" gives " - did you mean
    // [mail]?".
    return suggestion.isEmpty() ? QString() : QStringLiteral(" - did you mean %1?").arg(form.arg(suggestion));
}

class Reader {
public:
    Reader(const QSettings &store, const QByteArray &text, QList<SettingsProblem> *problems)
        : m_store(store), m_text(text), m_problems(problems)
    {
    }

    QString text(const char *key) const { return raw(key).trimmed(); }

    // A control byte (a NUL, an escape) is in no value a user wrote: the
    // entry is refused whole, and the key keeps its default.
    bool contains(const char *key) const { return m_store.contains(QLatin1String(key)) && !refused(key); }
    const QSettings &store() const { return m_store; }
    QVariant value(const char *key) const { return refused(key) ? QVariant() : m_store.value(QLatin1String(key)); }

    // QSettings splits an unquoted value at its commas into a list.
    QString raw(const char *key) const
    {
        const QVariant value = this->value(key);
        if (value.typeId() != QMetaType::QStringList)
            return value.toString();
        problem(QLatin1String(key), QStringLiteral("%1: the value holds a comma: write it in double quotes "
                                                   "(%2=\"...\")")
                                        .arg(QLatin1String(key), QLatin1String(key).mid(QLatin1String(key).indexOf('/') + 1)));
        return value.toStringList().join(QLatin1Char(','));
    }

    void signIn(const char *key) const
    {
        // Only reports; the setting itself keeps the text as written.
        const QString value = text(key);
        if (!mail::parseSignIn(value))
            problem(QLatin1String(key), QStringLiteral("%1: \"%2\" is not password, xoauth2 or oauthbearer - "
                                                       "signing in with a password")
                                            .arg(QLatin1String(key), value));
    }

    // The store, the transport, the folder and the senders are refused by
    // their own checks, which read no other store and let no other sender
    // command in their place.
    bool refused(const char *key) const
    {
        static const QStringList ownChecks{"mail/store", "mail/transport", "mail/folder", "commands/allowed_senders"};
        if (ownChecks.contains(QLatin1String(key)))
            return false;
        const QVariant value = m_store.value(QLatin1String(key));
        const QString text = value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                                      : value.toString();
        const bool control = std::any_of(text.begin(), text.end(), [](QChar c) {
            return c != QLatin1Char('\t') && c.category() == QChar::Other_Control;
        });
        if (control)
            problem(QLatin1String(key), QStringLiteral("%1: \"%2\" holds a control character - the setting keeps "
                                                       "its default")
                                            .arg(QLatin1String(key), text));
        return control;
    }

    // Shown whole in the log and the check: control bytes escaped. Each
    // told once, looked up in a set: the file's size bounds the work.
    void problem(const QString &key, const QString &text) const
    {
        if (!m_problems)
            return;
        SettingsProblem problem{escaped(key), escaped(text)};
        const QString told = problem.key + QLatin1Char('\n') + problem.text;
        if (m_told.contains(told))
            return;
        m_told.insert(told);
        if (m_problems->size() < kMaxProblems)
            m_problems->append(std::move(problem));
        else
            ++m_untold;
    }

    void tellUntold() const
    {
        if (m_problems && m_untold > 0)
            m_problems->append({QStringLiteral("settings"),
                                QStringLiteral("%1 more problems not listed - mend the ones above first").arg(m_untold)});
    }

    // A single address, or empty.
    QString address(const char *key, const QString &consequence) const
    {
        // A value that is not an address is reported but still returned as written, so callers
        // must not take the result for a valid address.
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
        // Derives the sections from the known keys, so a new key brings its section along.
        // "General" is among them through "notifications".
        for (const QString &key : known)
            if (!sections.contains(sectionOf(key)))
                sections << sectionOf(key);
        QStringList unknownSections;
        for (const QString &key : m_store.allKeys()) {
            if (known.contains(key) || isCommentedOut(key))
                continue;
            const QString section = sectionOf(key);
            if (!sections.contains(section)) {
                // An unknown section is reported once, however many keys it holds, and its keys
                // are not judged singly.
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
            // These two hints replace the spelling suggestion, being more exact. With
            // "notifications" under [mail] the key is "mail/notifications" and its last part is
            // itself a known key, so the user is told to move it to the top.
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
        int number = 0;
        for (qsizetype start = 0; start < m_text.size();) {
            qsizetype end = m_text.indexOf('\n', start);
            if (end < 0)
                end = m_text.size();
            const QByteArray line = m_text.sliced(start, end - start).trimmed();
            start = end + 1;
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
    // More than a screenful tells no more.
    static constexpr qsizetype kMaxProblems = 30;

    const QSettings &m_store;
    const QByteArray &m_text;
    QList<SettingsProblem> *m_problems;
    mutable QSet<QString> m_told;
    mutable int m_untold = 0;
};

Settings readStore(const Reader &reader);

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
    const SettingsFile file(store.fileName());
    return read(file, problems);
}

Settings Settings::read(const SettingsFile &file, QList<SettingsProblem> *problems)
{
    if (file.state() == SettingsFile::State::Refused) {
        if (problems)
            problems->append({QStringLiteral("settings"), escaped(file.refusal())});
        return {};
    }
    if (!file.store())
        return {};
    const Reader reader(*file.store(), file.text(), problems);
    reader.checkLines();
    reader.checkKeys();
    Settings settings = readStore(reader);
    reader.tellUntold();
    return settings;
}

namespace {

Settings readStore(const Reader &reader)
{
    Settings settings;
    if (reader.contains("serial/port"))
        settings.serialPort = reader.value("serial/port").toString();
    settings.acknowledgmentRecipient =
        reader.address("acknowledgment/recipient", QStringLiteral("status cannot be mailed to it"));
    // QSettings splits an unquoted comma list into a string list.
    if (reader.contains("commands/allowed_senders")) {
        settings.allowedSenders = reader.value("commands/allowed_senders").toStringList().join(QLatin1Char(','));
        for (const QString &entry : settings.allowedSenders->split(QLatin1Char(','))) {
            const QString address = entry.trimmed();
            if (!address.isEmpty() && address != QLatin1String("*") && !commands::isMailAddress(address))
                reader.problem(QStringLiteral("commands/allowed_senders"),
                               QStringLiteral("commands/allowed_senders: \"%1\" is not a mail address, left out")
                                   .arg(address));
        }
    }
    settings.trustedAuthservId = reader.text("commands/trusted_authserv_id");
    QList<SettingsProblem> signatureProblems;
    settings.signatures = readSignatureSettings(reader.store(), &signatureProblems);
    for (const SettingsProblem &problem : signatureProblems)
        reader.problem(problem.key, problem.text);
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

    if (reader.contains("mail/poll_ms")) {
        bool number = false;
        const int pollMs = reader.text("mail/poll_ms").toInt(&number);
        if (!number)
            reader.problem(QStringLiteral("mail/poll_ms"),
                           QStringLiteral("mail/poll_ms: \"%1\" is not a number of milliseconds - %2 ms it is")
                               .arg(reader.text("mail/poll_ms"))
                               .arg(Settings::kDefaultPollMs));
        else if (pollMs < Settings::kShortestPollMs)
            reader.problem(QStringLiteral("mail/poll_ms"),
                           QStringLiteral("mail/poll_ms: %1 ms is too short - %2 ms it is").arg(pollMs).arg(Settings::kShortestPollMs));
        settings.pollMs = !number ? Settings::kDefaultPollMs : std::max(pollMs, Settings::kShortestPollMs);
    }

    if (reader.contains("notifications")) {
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

} // namespace

} // namespace app
