// Opening the folder the user named: its name as the server writes it
// (the server's separator, modified UTF-7, its personal namespace), and why
// it was refused, the folders there are named, the nearest first.

#include "mail/imap/imapinbox.h"

#include "mail/message/foldername.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace mail {

namespace {

// Folders looked at for those named when the one asked for is missing: a
// server may have very many.
constexpr int kFoldersListed = 1'000'000;

// A mailbox name in modified UTF-7 is 7-bit: a quoted string takes it.
QByteArray quoted(const QByteArray &text)
{
    QByteArray out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// A LIST answer: (flags) separator name.
struct Listed {
    bool valid = false;
    bool selectable = true;
    std::optional<QChar> separator;
    QByteArray name;
};

Listed listed(const ImapResponse &response)
{
    Listed out;
    const auto &values = response.values;
    if (response.name != "LIST" || values.size() != 3 || values[0].kind != ImapValue::Kind::List
        || values[2].kind == ImapValue::Kind::List || values[2].kind == ImapValue::Kind::Nil)
        return out;
    for (const ImapValue &flag : values[0].items)
        if (flag.isAtom("\\Noselect") || flag.isAtom("\\NonExistent"))
            out.selectable = false;
    if (values[1].kind == ImapValue::Kind::String && values[1].text.size() == 1)
        out.separator = QChar::fromLatin1(values[1].text.front());
    else if (values[1].kind != ImapValue::Kind::Nil)
        return out;
    out.name = values[2].text;
    out.valid = true;
    return out;
}

} // namespace

QByteArray ImapInbox::mailboxOf(const QString &folder)
{
    std::optional<QChar> separator;
    bool answered = false;
    expectOk(command("LIST \"\" \"\"",
                     [&](const ImapResponse &response) {
                         if (const Listed root = listed(response); root.valid && !answered) {
                             answered = true;
                             separator = root.separator;
                         }
                     }, 1),
             "to name its folder separator");
    if (!answered)
        violation(QStringLiteral("no folder separator in the answer to LIST"));
    // INBOX is one name in any letter case, also as the first level.
    QString name = folder;
    if (const qsizetype slash = name.indexOf(QLatin1Char('/')); slash > 0 && isInbox(name.left(slash)))
        name.replace(0, slash, QStringLiteral("INBOX"));
    // A flat server (no separator) takes the name whole.
    if (separator && *separator != QLatin1Char('/'))
        name.replace(QLatin1Char('/'), *separator);
    return toModifiedUtf7(name);
}

void ImapInbox::openFolder()
{
    const QString &folder = m_settings.folder;
    if (const QString problem = folderNameProblem(folder); !problem.isEmpty())
        throw std::runtime_error(QStringLiteral("mail/folder \"%1\" %2").arg(folder, problem).toStdString());
    if (isInbox(folder)) {
        expectOk(command(m_openWith + " INBOX"), "to open INBOX");
        return;
    }
    const QByteArray mailbox = mailboxOf(folder);
    const ImapResponse opened = command(m_openWith + ' ' + quoted(mailbox));
    if (opened.name == "OK")
        return;
    // Servers that keep the user's folders under INBOX (courier, cyrus) have
    // mail programs show them without it.
    const QByteArray prefix = personalPrefix();
    if (!prefix.isEmpty() && !mailbox.startsWith(prefix)) {
        const ImapResponse underPrefix = command(m_openWith + ' ' + quoted(prefix + mailbox));
        if (underPrefix.name == "OK")
            return;
        folderRefused({mailbox, prefix + mailbox}, underPrefix);
    }
    folderRefused({mailbox}, opened);
}

QByteArray ImapInbox::personalPrefix()
{
    if (!m_capabilities.count("NAMESPACE"))
        return {};
    QByteArray prefix;
    bool answered = false;
    const auto collect = [&](const ImapResponse &response) {
        if (response.name != "NAMESPACE" || std::exchange(answered, true) || response.values.empty())
            return;
        // (("INBOX." ".") ...) NIL NIL: the first personal namespace.
        const ImapValue &personal = response.values.front();
        if (personal.kind != ImapValue::Kind::List || personal.items.empty())
            return;
        const ImapValue &first = personal.items.front();
        if (first.kind == ImapValue::Kind::List && !first.items.empty()
            && first.items.front().kind == ImapValue::Kind::String && fromModifiedUtf7(first.items.front().text))
            prefix = first.items.front().text;
    };
    // Refused: the folder is missing as written, not the connection broken.
    return command("NAMESPACE", collect, 1).name == "OK" ? prefix : QByteArray();
}

void ImapInbox::folderRefused(const std::vector<QByteArray> &mailboxes, const ImapResponse &refusal)
{
    const QString &folder = m_settings.folder;
    NearestNames nearest(folder, kNearestFoldersNamed);
    bool there = false;
    const auto collect = [&](const ImapResponse &response) {
        const Listed one = listed(response);
        if (!one.valid)
            return;
        if (std::find(mailboxes.begin(), mailboxes.end(), one.name) != mailboxes.end())
            there = true;
        const std::optional<QString> name = fromModifiedUtf7(one.name);
        if (!one.selectable || !name)
            return;
        // Shown as the user's mail program shows it.
        QString shown = *name;
        if (one.separator && *one.separator != QLatin1Char('/'))
            shown.replace(*one.separator, QLatin1Char('/'));
        nearest.offer(shown);
    };
    expectOk(command("LIST \"\" \"*\"", collect, kFoldersListed), "to list its folders");
    const QString host = m_settings.endpoint.host;
    if (there)
        throw std::runtime_error(QStringLiteral("%1 refused to open folder \"%2\": %3")
                                     .arg(host, folder, QString::fromUtf8(refusal.text.left(200)))
                                     .toStdString());
    throw FolderMissing(folder, QStringLiteral("on ") + host, nearest.names());
}

} // namespace mail
