#pragma once

// A folder of an IMAP server (INBOX unless the user names another), opened
// read-only (EXAMINE): the panel changes nothing in it. Messages are read
// by UID, and every answer is matched to the message asked for. The count is asked for with a NOOP
// before each tick: many servers that offer IDLE look for new mail only
// when asked (once a minute otherwise), and a NOOP is one small round trip.

#include "mail/net/endpoint.h"
#include "mail/imap/imapparser.h"
#include "mail/message/inboxsource.h"
#include "mail/net/mailconnection.h"
#include "mail/net/sasl.h"

#include <functional>
#include <map>
#include <set>

namespace mail {

// The server's account of the mailbox as a whole (its count, its UIDs)
// cannot be true. `kind` names the lie without its numbers, so that each
// kind is told once however often the server repeats it.
class MailboxLie : public ConnectionError {
public:
    MailboxLie(QString kind, const std::string &what) : ConnectionError(what), m_kind(std::move(kind)) {}
    const QString &kind() const { return m_kind; }

private:
    QString m_kind;
};

struct ImapSettings {
    Endpoint endpoint;
    TlsSettings tls;
    int commandTimeoutMs = 15000;
    // The password, or for a token sign-in a fresh access token.
    std::function<std::string()> password;
    SignIn signIn = SignIn::Password;
    // As the user's mail program shows it, with / between the levels.
    QString folder = QStringLiteral("INBOX");
};

class ImapInbox final : public InboxSource {
public:
    // More messages than this in one mailbox is taken as a broken server.
    static constexpr quint32 kMaxMessages = 50'000'000;
    // Untagged answers to one command beyond what it asked for.
    static constexpr int kMaxUnsolicited = 10'000;

    ImapInbox(ImapSettings settings, const Cancellation &cancellation);
    ~ImapInbox() override;

    void open() override;
    int refresh() override;
    int count() const override { return int(m_exists); }
    std::string keyAt(int index) const override;
    std::string fetchKey(int index) override;
    // UIDs rise with the sequence: the walk is placed after the last UID shown.
    int resumeIndex(const std::deque<std::string> &shown, bool shownAll, int position) override;
    void folderCameBack() override { m_cameBack = true; }
    MessageBytes read(int index) override;
    void close() override;
    // How the last sign-in went through: a SASL mechanism, or LOGIN.
    QByteArray signedInWith() const { return m_signedInWith; }

private:
    // Literals in answers other than a message's body: flags, capabilities.
    static constexpr qsizetype kSmallLiteral = 64 * 1024;
    // A message's structure: one line, with a list for each of its parts and
    // each level of nesting (as many as the server parses).
    static constexpr qsizetype kStructureLine = 1024 * 1024;

    using Handler = std::function<void(const ImapResponse &)>;
    // The reply to a continuation.
    using Continuation = std::function<QByteArray(const ImapResponse &)>;
    enum class Answer { Untagged, Continuation, Tagged };

    ImapResponse readResponse(QDeadlineTimer deadline);
    // Every answer passes here: untagged ones are counted against
    // `allowedUntagged` and go to the inbox's bookkeeping; a tagged one must
    // be for `tag`.
    Answer dispatch(const ImapResponse &response, const QByteArray &tag, int *untagged, int allowedUntagged);
    // Sends a command and reads up to its tagged answer, which it returns;
    // untagged answers also go to `handler`.
    ImapResponse command(const QByteArray &text, const Handler &handler = {}, int expectedUntagged = 0,
                         const Continuation &continuation = {});
    void expectOk(const ImapResponse &tagged, const char *what);
    void track(const ImapResponse &untagged);
    void readCapabilities(const std::vector<ImapValue> &values);
    void authenticate();
    void authenticateWithToken(const QByteArray &user);
    void openFolder();
    // The folder's name on the server: its levels joined with the server's
    // separator, in modified UTF-7.
    QByteArray mailboxOf(const QString &folder);
    // The personal namespace's prefix ("INBOX." on courier and cyrus), as
    // the server writes it; empty where there is none or it does not say.
    QByteArray personalPrefix();
    // Why the folder could not be opened for each of the names tried: the folder is
    // missing (the server's folders named, the nearest first), or there and
    // not to be opened.
    [[noreturn]] void folderRefused(const std::vector<QByteArray> &mailboxes, const ImapResponse &refusal);
    quint32 uidOf(quint32 sequence);
    // The UID of one message, asked for alone where it is not known.
    quint32 uidAt(quint32 sequence);
    std::string keyOf(quint32 uid) const;
    // The answer's items by name (BODY[1.2], RFC822.SIZE, ...), all for the
    // message asked for; literals up to `literalLimit`.
    std::map<QByteArray, ImapValue> fetchByUid(quint32 uid, const QByteArray &items, qsizetype literalLimit,
                                               qsizetype lineLimit = ImapResponseParser::kMaxLineLength);
    QDeadlineTimer commandDeadline() const { return QDeadlineTimer(m_settings.commandTimeoutMs); }
    [[noreturn]] void violation(const QString &what);
    [[noreturn]] void lie(const QString &kind, const QString &what);
    // UIDVALIDITY as the server wrote it: a number of 1 to 2^32 - 1, else a
    // value no other connection has, so that no UID of this one is taken
    // for a message of another.
    void takeUidValidity(QByteArrayView text);

    ImapSettings m_settings;
    MailConnection m_connection;
    ImapResponseParser m_parser;
    std::set<QByteArray> m_capabilities;
    quint32 m_exists = 0;
    // The UIDVALIDITY; above 32 bits where the server gave none to trust.
    quint64 m_uidValidity = 0;
    bool m_validityTold = false; // this connection saw one, good or bad
    std::map<quint32, quint32> m_uids; // by sequence number, for the messages near the walk
    quint32 m_walk = 1;                // the sequence number last read
    int m_tag = 0;
    quint64 m_renewedFrom = 0; // the UIDVALIDITY whose renewal was logged
    bool m_cameBack = false;
    QByteArray m_signedInWith;
    // EXAMINE, but SELECT on courier, which keeps no UIDs for a read-only
    // session: there a new message whose file name sorts before the last
    // one's takes that one's UID while the walk is on it. Nothing is changed
    // all the same: bodies are read with PEEK, nothing is stored or expunged.
    QByteArray m_openWith = "EXAMINE";
};

} // namespace mail
