#include "mail/imap/imapinbox.h"

#include "mail/logging.h"

#include <QDebug>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <utility>

namespace mail {

namespace {

// UIDs are asked for this many messages at a time, from the walk onwards.
constexpr quint32 kUidWindow = 16;

} // namespace

ImapInbox::ImapInbox(ImapSettings settings, const Cancellation &cancellation)
    : m_settings(std::move(settings)), m_connection(cancellation, m_settings.tls)
{
}

ImapInbox::~ImapInbox()
{
    // Drops the connection without a LOGOUT; close() is the polite way out.
    m_connection.close();
}

void ImapInbox::violation(const QString &what)
{
    throw ConnectionError(QStringLiteral("%1 broke the protocol: %2").arg(m_settings.endpoint.host, what).toStdString());
}

void ImapInbox::lie(const QString &kind, const QString &what)
{
    throw MailboxLie(kind, QStringLiteral("%1 broke the protocol: %2").arg(m_settings.endpoint.host, what).toStdString());
}

void ImapInbox::takeUidValidity(QByteArrayView text)
{
    // Digits only: toUInt would take a sign or spaces, and 2^32 as 0.
    quint64 value = 0;
    bool valid = !text.isEmpty() && text.size() <= 10;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        value = value * 10 + quint64(c - '0');
    }
    valid = valid && value >= 1 && value <= 0xFFFFFFFFu;
    m_validityTold = true;
    const bool untrustedAlready = m_uidValidity > 0xFFFFFFFFu;
    if ((valid && value == m_uidValidity) || (!valid && untrustedAlready))
        return;
    if (!valid) {
        // Each connection's own: its UIDs say nothing of another's.
        static std::atomic<quint64> untrusted{0};
        value = (quint64(1) << 32) + ++untrusted;
        const QString given = text.isEmpty() ? QStringLiteral("none") : QString::fromLatin1(text.first(std::min<qsizetype>(40, text.size())));
        qCWarning(lcMail).noquote() << QStringLiteral("%1 gave %2 no UIDVALIDITY to trust (%3): its UIDs are believed "
                                                      "for this connection only")
                                           .arg(m_settings.endpoint.host, m_settings.folder, given);
    }
    // New identities: the UIDs known so far name other messages now.
    m_uidValidity = value;
    m_uids.clear();
}

// Parses what is already buffered before reading more, as one read may bring several answers. The
// deadline is a fixed point in time, so a server that trickles bytes does not extend it.
ImapResponse ImapInbox::readResponse(QDeadlineTimer deadline)
{
    ImapResponse response;
    QString error;
    for (;;) {
        switch (m_parser.next(&response, &error)) {
        case ImapResponseParser::Status::Response:
            return response;
        case ImapResponseParser::Status::Error:
            violation(error);
        case ImapResponseParser::Status::NeedMore:
            m_parser.feed(m_connection.readSome(64 * 1024, deadline));
            break;
        }
    }
}

void ImapInbox::readCapabilities(const std::vector<ImapValue> &values)
{
    // Each list replaces the one before, so what a server announced before STARTTLS does not
    // linger beside what it announces afterwards. An empty list simply clears the set.
    m_capabilities.clear();
    for (const ImapValue &value : values)
        if (value.kind == ImapValue::Kind::Atom)
            m_capabilities.insert(value.text.toUpper());
}

void ImapInbox::track(const ImapResponse &untagged)
{
    const QByteArray &name = untagged.name;
    if (name == "BYE")
        throw ConnectionError(QStringLiteral("%1 ended the session: %2")
                                  .arg(m_settings.endpoint.host, QString::fromUtf8(untagged.text.left(200)))
                                  .toStdString());
    if (untagged.number) {
        const quint32 n = *untagged.number;
        if (name == "EXISTS") {
            if (n > kMaxMessages)
                lie(QStringLiteral("too many messages"), QStringLiteral("announced %1 messages").arg(n));
            // Only EXPUNGE takes messages away: fewer without it would let an
            // old message come back as new.
            if (n < m_exists)
                lie(QStringLiteral("fewer messages without EXPUNGE"),
                    QStringLiteral("%1 messages after %2, without EXPUNGE").arg(n).arg(m_exists));
            m_exists = n;
        } else if (name == "EXPUNGE") {
            if (n == 0 || n > m_exists)
                lie(QStringLiteral("an expunge of a message it does not have"),
                    QStringLiteral("expunged message %1 of %2").arg(n).arg(m_exists));
            --m_exists;
            if (n < m_walk)
                --m_walk;
            std::map<quint32, quint32> shifted;
            for (const auto &[sequence, uid] : m_uids)
                if (sequence != n)
                    shifted.emplace(sequence > n ? sequence - 1 : sequence, uid);
            m_uids.swap(shifted);
        } else if (name == "FETCH") {
            if (n == 0 || n > m_exists)
                lie(QStringLiteral("an answer for a message it does not have"),
                    QStringLiteral("answered for message %1 of %2").arg(n).arg(m_exists));
            if (const ImapValue *uid = untagged.fetchItem("UID")) {
                const auto value = uid->number();
                if (!value || *value == 0)
                    lie(QStringLiteral("a malformed UID"), QStringLiteral("a malformed UID"));
                if (const auto known = m_uids.find(n); known != m_uids.end() && known->second != *value)
                    lie(QStringLiteral("a message that changed its UID"), QStringLiteral("message %1 changed its UID").arg(n));
                // UIDs rise with the sequence: one given twice, or out of order, would show a message twice.
                const auto at = m_uids.lower_bound(n);
                const auto later = at != m_uids.end() && at->first == n ? std::next(at) : at;
                if ((later != m_uids.end() && later->second <= *value)
                    || (at != m_uids.begin() && std::prev(at)->second >= *value))
                    lie(QStringLiteral("UIDs out of order"),
                        QStringLiteral("UID %1 for message %2 is out of order").arg(*value).arg(n));
                // Only those near the walk are kept: whatever the server sends, few.
                if (n + kUidWindow >= m_walk && n < m_walk + kUidWindow)
                    m_uids.emplace(n, *value);
            }
        }
        return;
    }
    if (name == "CAPABILITY")
        readCapabilities(untagged.values);
    else if (untagged.isStatus() && (untagged.code == "UIDVALIDITY" || untagged.code.startsWith("UIDVALIDITY ")))
        takeUidValidity(QByteArrayView(untagged.code).sliced(std::min<qsizetype>(12, untagged.code.size())));
    else if (untagged.isStatus() && untagged.code.startsWith("CAPABILITY "))
        readCapabilities({});
}

ImapInbox::Answer ImapInbox::dispatch(const ImapResponse &response, const QByteArray &tag, int *untagged,
                                     int allowedUntagged)
{
    switch (response.kind) {
    case ImapResponse::Kind::Continuation:
        return Answer::Continuation;
    case ImapResponse::Kind::Untagged:
        // Counts every untagged answer, wanted or not, so that a server cannot keep one command
        // going with an endless stream of them.
        if (++*untagged > allowedUntagged)
            violation(QStringLiteral("more than %1 untagged answers to one command").arg(allowedUntagged));
        // Runs before command() calls its handler, so a handler sees only answers that passed
        // these checks.
        track(response);
        return Answer::Untagged;
    case ImapResponse::Kind::Tagged:
        if (response.tag != tag)
            violation(QStringLiteral("an answer to a command never sent"));
        if (response.code.startsWith("CAPABILITY "))
            readCapabilities({});
        return Answer::Tagged;
    }
    return Answer::Untagged;
}

ImapResponse ImapInbox::command(const QByteArray &text, const Handler &handler, int expectedUntagged,
                                const Continuation &continuation)
{
    // Tags run d1, d2, ... and do not restart on a new connection. One command is outstanding at a
    // time, so a tagged answer with another tag is a violation.
    const QByteArray tag = "d" + QByteArray::number(++m_tag);
    // One deadline covers the write, every answer and any continuation, not each step anew.
    const QDeadlineTimer deadline = commandDeadline();
    m_connection.write(tag + ' ' + text + "\r\n", deadline);
    int untagged = 0;
    for (;;) {
        ImapResponse response = readResponse(deadline);
        switch (dispatch(response, tag, &untagged, expectedUntagged + kMaxUnsolicited)) {
        case Answer::Continuation:
            if (!continuation)
                violation(QStringLiteral("a continuation that nothing asked for"));
            m_connection.write(continuation(response) + "\r\n", deadline);
            break;
        case Answer::Untagged:
            if (handler)
                handler(response);
            break;
        case Answer::Tagged:
            return response;
        }
    }
}

// For commands whose refusal ends the work. Where NO has another meaning, as for EXAMINE,
// NAMESPACE and UID FETCH, the caller looks at the answer's name itself.
void ImapInbox::expectOk(const ImapResponse &tagged, const char *what)
{
    if (tagged.name != "OK")
        throw ConnectionError(QStringLiteral("%1 refused %2: %3")
                                  .arg(m_settings.endpoint.host, QLatin1String(what),
                                       QString::fromUtf8(tagged.text.left(200)))
                                  .toStdString());
}

void ImapInbox::open()
{
    const Endpoint &endpoint = m_settings.endpoint;
    const bool implicitTls = endpoint.kind == Endpoint::Kind::Imaps;
    const quint16 port = endpoint.serverPort();
    m_parser.reset();
    m_parser.setLiteralLimit(kSmallLiteral);
    m_parser.setLineLimit(ImapResponseParser::kMaxLineLength);
    m_uids.clear();
    m_uidValidity = 0;
    m_validityTold = false;
    m_walk = 1;
    m_exists = 0;
    m_connection.open(endpoint.host, port, implicitTls, commandDeadline());
    const ImapResponse greeting = readResponse(commandDeadline());
    if (greeting.kind != ImapResponse::Kind::Untagged || !greeting.isStatus())
        violation(QStringLiteral("no greeting"));
    m_openWith = greeting.text.contains("Courier-IMAP") ? "SELECT" : "EXAMINE";
    if (greeting.name == "BYE" || greeting.name == "NO" || greeting.name == "BAD")
        throw ConnectionError(QStringLiteral("%1 turned the connection away: %2")
                                  .arg(endpoint.host, QString::fromUtf8(greeting.text.left(200)))
                                  .toStdString());
    command("CAPABILITY");
    if (endpoint.kind == Endpoint::Kind::Imap) {
        if (m_capabilities.count("STARTTLS")) {
            expectOk(command("STARTTLS"), "STARTTLS");
            m_connection.startTls(commandDeadline(), m_parser.bufferedBytes());
            command("CAPABILITY");
        } else if (endpoint.requiresStartTls()) {
            throw ConnectionError(QStringLiteral("%1 offers no STARTTLS; use imaps:// or a server that does")
                                      .arg(endpoint.host)
                                      .toStdString());
        }
    }
    if (greeting.name != "PREAUTH")
        authenticate();
    openFolder();
    if (!m_validityTold)
        takeUidValidity({});
}

int ImapInbox::refresh()
{
    // NOOP has no result of its own: new EXISTS and EXPUNGE answers reach m_exists through track()
    // before the tagged OK arrives.
    expectOk(command("NOOP"), "NOOP");
    return int(m_exists);
}

std::string ImapInbox::keyOf(quint32 uid) const
{
    // UIDVALIDITY 77 and UID 42 give "77:42"; resumeIndex() splits it at the colon, so the two
    // must change together.
    return std::to_string(m_uidValidity) + ':' + std::to_string(uid);
}

// Answers from the known UIDs alone and never asks the server; an empty string means not known,
// and resumeIndex() skips such keys. Indexes start at 0, sequence numbers at 1.
std::string ImapInbox::keyAt(int index) const
{
    const auto found = m_uids.find(quint32(index) + 1);
    return found == m_uids.end() ? std::string() : keyOf(found->second);
}

std::string ImapInbox::fetchKey(int index)
{
    if (index < 0 || quint32(index) >= m_exists)
        throw MessageGone("it is no longer in the inbox");
    return keyOf(uidAt(quint32(index) + 1));
}

// Leaves m_walk where it is, unlike uidOf(), so it can probe any message.
quint32 ImapInbox::uidAt(quint32 sequence)
{
    if (const auto found = m_uids.find(sequence); found != m_uids.end())
        return found->second;
    std::optional<quint32> uid;
    // The UID is taken from the answer itself, because track() does not store one that lies far
    // from the walk.
    const auto collect = [&](const ImapResponse &response) {
        if (response.name == "FETCH" && response.number == sequence)
            if (const ImapValue *value = response.fetchItem("UID"))
                uid = value->number();
    };
    expectOk(command("FETCH " + QByteArray::number(sequence) + " (UID)", collect, 1), "FETCH");
    if (!uid || *uid == 0)
        throw MessageGone("the server gave no UID for it");
    return *uid;
}

int ImapInbox::resumeIndex(const std::deque<std::string> &shown, bool, int position)
{
    // "Made anew" places the walk once, at the first placement after the
    // folder came back; a later renewal of its UIDs is a renewal.
    const bool cameBack = std::exchange(m_cameBack, false);
    position = std::min(position, int(m_exists));
    const auto last = std::find_if(shown.rbegin(), shown.rend(), [](const std::string &key) { return !key.empty(); });
    if (last == shown.rend())
        return position;
    // Keys are this client's own: "validity:uid".
    quint64 validity = 0;
    quint32 lastUid = 0;
    const char *end = last->data() + last->size();
    const auto [colon, badValidity] = std::from_chars(last->data(), end, validity);
    if (badValidity != std::errc() || colon == end || *colon != ':'
        || std::from_chars(colon + 1, end, lastUid).ec != std::errc())
        return position;
    if (validity != m_uidValidity) {
        // A folder made anew since: all it holds came after the walk.
        if (cameBack) {
            qCInfo(lcMail).noquote() << "folder" << m_settings.folder << "on" << m_settings.endpoint.host
                                     << "was made anew: the walk goes on at its first message";
            return 0;
        }
        // The server renewed its UIDs, or gave none to trust: none tells
        // what was shown. The walk goes on where it stood, so that no old
        // command is carried out again.
        if (std::exchange(m_renewedFrom, validity) != validity && validity <= 0xFFFFFFFFu
            && m_uidValidity <= 0xFFFFFFFFu)
            qCWarning(lcMail).noquote() << m_settings.endpoint.host << "renewed the UIDs of" << m_settings.folder
                                        << "(UIDVALIDITY" << validity << "to" << m_uidValidity
                                        << "): the walk goes on at message" << position + 1;
        return position;
    }
    // UIDs rise with the sequence: the first message above the last one
    // shown, found in a few questions, the first of them where it stood.
    if (position >= 1 && position <= int(m_exists) && uidAt(quint32(position)) == lastUid)
        return position;
    quint32 low = 1, high = m_exists + 1;
    while (low < high) {
        const quint32 middle = low + (high - low) / 2;
        if (uidAt(middle) > lastUid)
            high = middle;
        else
            low = middle + 1;
    }
    return int(low - 1);
}

// Moves the walk to `sequence`, which must lie in 1..m_exists, and fetches UIDs ahead in one
// command, so that most following calls need no round trip.
quint32 ImapInbox::uidOf(quint32 sequence)
{
    // The walk has passed what lies well before it; the read-ahead just
    // behind keeps its UIDs, so that its keys stay known.
    m_walk = sequence;
    // At message 100 the entries below 84 go, the same lower bound track() uses; up to message 16
    // nothing is dropped.
    m_uids.erase(m_uids.begin(), m_uids.lower_bound(sequence > kUidWindow ? sequence - kUidWindow : 0));
    if (const auto found = m_uids.find(sequence); found != m_uids.end())
        return found->second;
    // At message 100 this asks for 100:115, exactly as far ahead as track() stores. It relies on
    // m_walk having been set first, or the answers could be thrown away as too distant.
    const quint32 last = std::min(m_exists, sequence + kUidWindow - 1);
    // No handler is needed: track() puts the UIDs into m_uids, where they are looked up below.
    expectOk(command("FETCH " + QByteArray::number(sequence) + ':' + QByteArray::number(last) + " (UID)", {},
                     int(last - sequence + 1)),
             "FETCH");
    const auto found = m_uids.find(sequence);
    if (found == m_uids.end())
        throw MessageGone("the server gave no UID for it");
    return found->second;
}

std::map<QByteArray, ImapValue> ImapInbox::fetchByUid(quint32 uid, const QByteArray &items, qsizetype literalLimit,
                                                      qsizetype lineLimit)
{
    std::map<QByteArray, ImapValue> answer;
    // Raised for this one command, since a body or a structure may exceed what other answers are
    // allowed.
    m_parser.setLiteralLimit(literalLimit);
    m_parser.setLineLimit(lineLimit);
    const auto collect = [&](const ImapResponse &response) {
        if (response.name != "FETCH" || response.values.empty())
            return;
        const auto &values = response.values.front().items;
        std::map<QByteArray, ImapValue> found;
        // The items alternate between name and value; a name left without a value at the end is
        // ignored.
        for (size_t i = 0; i + 1 < values.size(); i += 2) {
            QByteArray name = values[i].text.toUpper();
            // BODY[1.2]<0>: the origin only says where a partial answer starts.
            if (const qsizetype origin = name.indexOf('<'); origin > 0)
                name.truncate(origin);
            if (name.startsWith("BODY") || name == "RFC822.SIZE")
                found.emplace(name, values[i + 1]);
        }
        // Flag changes may come for any message; data only for the one asked for.
        if (found.empty())
            return;
        const ImapValue *answeredUid = response.fetchItem("UID");
        if (!answeredUid || answeredUid->number() != uid)
            violation(QStringLiteral("sent another message than UID %1").arg(uid));
        // The data may come in several FETCH answers; merge() keeps the first value where a name
        // is repeated.
        answer.merge(found);
    };
    const ImapResponse tagged = command("UID FETCH " + QByteArray::number(uid) + " (UID " + items + ')', collect, 1);
    m_parser.setLiteralLimit(kSmallLiteral);
    m_parser.setLineLimit(ImapResponseParser::kMaxLineLength);
    if (tagged.name != "OK")
        throw MessageGone(QStringLiteral("the server did not give it: %1")
                              .arg(QString::fromUtf8(tagged.text.left(200)))
                              .toStdString());
    // IMAP answers OK, with no data, to a UID that no longer exists, so an empty result is how a
    // deleted message shows.
    if (answer.empty())
        throw MessageGone("it is no longer in the inbox");
    return answer;
}

void ImapInbox::close()
{
    // A server answers LOGOUT with BYE, which track() turns into an exception, so landing in the
    // catch is the normal course here and no sign of failure.
    try {
        if (m_connection.isOpen())
            command("LOGOUT");
    } catch (const std::exception &) {
        // Going away anyway.
    }
    m_connection.close();
}

} // namespace mail
