#include "mail/imap/imapparser.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace mail {

namespace {

// ATOM-CHAR and resp-specials: what an astring's atom is made of.
bool isAstringChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '(' && c != ')' && c != '{' && c != '"' && c != '%';
}

bool isStatusName(const QByteArray &name)
{
    return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
}

bool fail(QString *error, const QString &what)
{
    *error = what;
    return false;
}

// An atom of the line from *at on, read as an astring's: '[' (an
// ATOM-CHAR) and ']' (resp-specials) belong to it (folders listed as Work]
// or [Work). Only a FETCH answer's BODY has a section
// (BODY[HEADER.FIELDS (A B)]<0>), which belongs to the atom, spaces and
// all: the atom goes on past the section's ']'. The line holds no ']' from
// *noCloseFrom on once a search found none, so that each byte is searched
// at most once and scanned at most once. A response code is no atom: its
// first ']' ends it (parseStart).
QByteArrayView atom(QByteArrayView line, qsizetype *at, qsizetype *noCloseFrom)
{
    const qsizetype start = *at;
    while (*at < line.size()) {
        const char c = line[*at];
        if (c == '[' && *at - start == 4 && *at < *noCloseFrom
            && line.sliced(start, 4).compare("BODY", Qt::CaseInsensitive) == 0) {
            const qsizetype close = line.indexOf(']', *at + 1);
            if (close >= 0) {
                *at = close + 1;
                continue;
            }
            *noCloseFrom = *at;
        }
        if (!isAstringChar(c))
            break;
        ++*at;
    }
    return line.sliced(start, *at - start);
}

} // namespace

// Copies the tree with a work list: a node's children are first made with kind and text only, and
// those that have items of their own are queued to be filled later.
ImapValue::ImapValue(const ImapValue &other) : kind(other.kind), text(other.text)
{
    std::vector<std::pair<ImapValue *, const ImapValue *>> pending;
    if (!other.items.empty())
        pending.emplace_back(this, &other);
    while (!pending.empty()) {
        const auto [to, from] = pending.back();
        pending.pop_back();
        to->items.reserve(from->items.size());
        for (const ImapValue &child : from->items)
            to->items.emplace_back(child.kind, child.text);
        // Pointers into to->items are taken only now that the vector has its full size; nothing is
        // added to it afterwards, so they stay valid while queued.
        for (size_t i = 0; i < from->items.size(); ++i)
            if (!from->items[i].items.empty())
                pending.emplace_back(&to->items[i], &from->items[i]);
    }
}

ImapValue &ImapValue::operator=(const ImapValue &other)
{
    // The copy is complete before anything here changes, so a failed allocation leaves the old
    // value, and other may be a part of this very tree.
    if (this != &other)
        *this = ImapValue(other);
    return *this;
}

// The old content moves into a local that is destroyed last. That keeps other alive even if it is
// one of this value's own descendants, as in v = std::move(v.items[0]).
ImapValue &ImapValue::operator=(ImapValue &&other) noexcept
{
    if (this != &other) {
        const ImapValue old(std::move(*this)); // freed without recursion below
        kind = other.kind;
        text = std::move(other.text);
        items = std::move(other.items);
    }
    return *this;
}

// Flattens the tree: children are moved to the pending list before their parent dies, so a value
// destroyed here has no items left and its own destructor returns at once.
ImapValue::~ImapValue()
{
    if (items.empty())
        return;
    std::vector<ImapValue> pending = std::move(items);
    while (!pending.empty()) {
        // Moved out before pop_back(), since the push_back() calls below may reuse or reallocate
        // that slot.
        ImapValue last = std::move(pending.back());
        pending.pop_back();
        for (ImapValue &child : last.items)
            pending.push_back(std::move(child));
        last.items.clear();
    }
}

std::optional<quint32> ImapValue::number() const
{
    // 4294967295, the largest value accepted, has ten digits. Ten digits fit in 64 bits, so
    // 9999999999 is read without overflow and then refused by the range check below; "12a" is
    // refused because reading stops before the end. A quoted "12" is no number.
    if (kind != Kind::Atom || text.isEmpty() || text.size() > 10)
        return std::nullopt;
    quint64 n = 0;
    const auto [end, ec] = std::from_chars(text.constData(), text.constData() + text.size(), n);
    if (ec != std::errc() || end != text.constData() + text.size() || n > 0xffffffffu)
        return std::nullopt;
    return quint32(n);
}

bool ImapValue::isAtom(const char *name) const
{
    return kind == Kind::Atom && text.compare(name, Qt::CaseInsensitive) == 0;
}

bool ImapResponse::isStatus() const
{
    // The comparison is case-sensitive; it works because parseStart() stores the name in upper
    // case.
    return isStatusName(name);
}

// Names stand at even positions, each followed by its value; a last name without a value is
// skipped. The first match wins, and the pointer is good only while this response's values are
// unchanged.
const ImapValue *ImapResponse::fetchItem(const char *itemName) const
{
    if (values.empty() || values.front().kind != ImapValue::Kind::List)
        return nullptr;
    const auto &items = values.front().items;
    for (size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i].isAtom(itemName))
            return &items[i + 1];
    return nullptr;
}

void ImapResponseParser::feed(QByteArrayView bytes)
{
    // What was given out goes at once, so a burst of short answers costs
    // one move of the rest, not one per answer.
    if (m_start > 0) {
        // m_scanned and the byte counts are relative to m_start, so they stay right when the front
        // is cut off.
        m_buffer.remove(0, m_start);
        m_start = 0;
    }
    m_buffer.append(bytes);
}

void ImapResponseParser::reset()
{
    // The literal and line limits are kept as set.
    m_buffer.clear();
    m_start = m_scanned = 0;
    finishResponse();
}

// Clears the response in hand but not m_start: next() must first advance it by the line and
// literal counts that are zeroed here.
void ImapResponseParser::finishResponse()
{
    m_stage = Stage::Start;
    m_complete = false;
    // Needed even after the response was moved out: a moved-from std::optional still holds a
    // value, and a leftover number would keep parseStart() from treating the following "* OK" as a
    // status.
    m_response = {};
    m_open.clear();
    m_literal = 0;
    m_lineBytes = 0;
    m_literals = 0;
    m_literalBytes = 0;
}

// The list new values go into. Only the innermost open list grows, so the vectors that hold the
// open lists do not reallocate and the pointers in m_open stay valid.
std::vector<ImapValue> &ImapResponseParser::container()
{
    return m_open.empty() ? m_response.values : m_open.back()->items;
}

// The start of a response: "+ text", or a tag, an optional number and a
// name; a status response's code and text end the line.
bool ImapResponseParser::parseStart(QByteArrayView line, qsizetype *at, QString *error)
{
    if (line.startsWith('+')) {
        m_response.kind = ImapResponse::Kind::Continuation;
        QByteArrayView text = line.sliced(1);
        while (text.startsWith(' '))
            text = text.sliced(1);
        m_response.text = text.toByteArray();
        m_complete = true;
        return true;
    }
    const QByteArrayView tag = atom(line, at, &m_noCloseFrom);
    if (tag.isEmpty() || *at >= line.size() || line[*at] != ' ')
        return fail(error, QStringLiteral("response without a tag"));
    while (*at < line.size() && line[*at] == ' ')
        ++*at;
    if (tag == "*") {
        m_response.kind = ImapResponse::Kind::Untagged;
    } else {
        m_response.kind = ImapResponse::Kind::Tagged;
        m_response.tag = tag.toByteArray();
    }
    QByteArray word = atom(line, at, &m_noCloseFrom).toByteArray().toUpper();
    if (m_response.kind == ImapResponse::Kind::Untagged) {
        if (const auto n = ImapValue(ImapValue::Kind::Atom, word).number()) {
            m_response.number = n;
            while (*at < line.size() && line[*at] == ' ')
                ++*at;
            word = atom(line, at, &m_noCloseFrom).toByteArray().toUpper();
        }
    }
    if (word.isEmpty())
        return fail(error, QStringLiteral("response without a name"));
    m_response.name = word;
    if (m_response.kind == ImapResponse::Kind::Tagged && !m_response.isStatus())
        return fail(error, QStringLiteral("tagged response %1 is not OK, NO or BAD").arg(QString::fromLatin1(word.left(40))));
    while (*at < line.size() && line[*at] == ' ')
        ++*at;
    if (m_response.isStatus() && !m_response.number) {
        // resp-text: free text to the line's end, never a literal.
        QByteArrayView rest = line.sliced(*at);
        if (rest.startsWith('[')) {
            const qsizetype close = rest.indexOf(']');
            if (close < 0)
                return fail(error, QStringLiteral("response code not closed"));
            m_response.code = rest.sliced(1, close - 1).toByteArray();
            rest = rest.sliced(close + 1).trimmed();
        }
        m_response.text = rest.toByteArray();
        m_complete = true;
    }
    return true;
}

// Values up to the line's end, which either ends the response or announces
// a literal that the next bytes carry.
bool ImapResponseParser::parseValues(QByteArrayView line, qsizetype at, QString *error)
{
    for (;;) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        if (at >= line.size()) {
            if (!m_open.empty())
                return fail(error, QStringLiteral("list not closed"));
            m_complete = true;
            return true;
        }
        const char c = line[at];
        if (c == '(') {
            ++at;
            container().emplace_back(ImapValue::Kind::List, QByteArray());
            m_open.push_back(&container().back());
            continue;
        }
        if (c == ')') {
            if (m_open.empty())
                return fail(error, QStringLiteral("a list closed that was never opened"));
            ++at;
            m_open.pop_back();
            continue;
        }
        if (c == '"') {
            QByteArray text;
            for (++at; at < line.size() && line[at] != '"'; ++at) {
                if (line[at] == '\\' && at + 1 < line.size())
                    ++at;
                text += line[at];
            }
            if (at >= line.size())
                return fail(error, QStringLiteral("quoted string not closed"));
            ++at;
            container().emplace_back(ImapValue::Kind::String, std::move(text));
            continue;
        }
        if (c == '{' || (c == '~' && at + 1 < line.size() && line[at + 1] == '{')) {
            // {N}, {N+} or ~{N}: only as the line's last token.
            QByteArrayView digits = line.sliced(at + (c == '~' ? 2 : 1));
            if (!digits.endsWith('}'))
                return fail(error, QStringLiteral("malformed literal"));
            digits.chop(1);
            if (digits.endsWith('+'))
                digits.chop(1);
            qsizetype n = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (digits.isEmpty() || digits.size() > 12 || ec != std::errc() || end != digits.data() + digits.size()
                || !std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; }))
                return fail(error, QStringLiteral("malformed literal"));
            if (n > m_literalLimit)
                return fail(error, QStringLiteral("a literal of %1 bytes, more than the %2 asked for").arg(n).arg(m_literalLimit));
            if (++m_literals > kMaxLiterals)
                return fail(error, QStringLiteral("more than %1 literals in one response").arg(kMaxLiterals));
            m_literalBytes += n;
            if (m_literalBytes > m_literalLimit + kLiteralSlack)
                return fail(error, QStringLiteral("literals of %1 bytes in one response").arg(m_literalBytes));
            m_literal = n;
            m_stage = Stage::Literal;
            return true;
        }
        const QByteArrayView text = atom(line, &at, &m_noCloseFrom);
        if (text.isEmpty())
            return fail(error, QStringLiteral("unexpected character 0x%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0')));
        if (text.compare("NIL", Qt::CaseInsensitive) == 0)
            container().emplace_back(ImapValue::Kind::Nil, QByteArray());
        else
            container().emplace_back(ImapValue::Kind::Atom, text.toByteArray());
    }
}

bool ImapResponseParser::parseLine(QByteArrayView line, QString *error)
{
    qsizetype at = 0;
    m_noCloseFrom = line.size();
    if (m_stage == Stage::Start) {
        if (!parseStart(line, &at, error))
            return false;
        if (m_complete)
            return true;
        m_stage = Stage::Values;
    }
    return parseValues(line, at, error);
}

// Gives out at most one response per call, so the caller repeats it until NeedMore. *response is
// written only with Status::Response, *error only with Status::Error.
ImapResponseParser::Status ImapResponseParser::next(ImapResponse *response, QString *error)
{
    for (;;) {
        if (m_stage == Stage::Literal) {
            // For "* 1 FETCH (BODY[] {5}" at the buffer's front, m_lineBytes is 23 with its CRLF
            // and both literal counts are 5: the data starts at 23 and the next line at 28.
            qsizetype at = m_start + m_lineBytes + m_literalBytes - m_literal;
            if (m_buffer.size() - at < m_literal) {
                if (m_start > 0) {
                    // Bytes already given out go first, so the room reserved below covers only
                    // this response and a line after the literal.
                    m_buffer.remove(0, m_start);
                    at -= m_start;
                    m_start = 0;
                }
                // Room for all of it at once, not twice that from growing.
                if (m_buffer.capacity() < at + m_literal + kMaxLineLength)
                    m_buffer.reserve(at + m_literal + kMaxLineLength);
                return Status::NeedMore;
            }
            // m_literalBytes keeps its count, because the offsets of later lines include this
            // data.
            container().emplace_back(ImapValue::Kind::String, m_buffer.sliced(at, m_literal));
            m_literal = 0;
            m_stage = Stage::Values;
        }
        // The line in hand starts after the response's lines and literals so far.
        const qsizetype lineStart = m_start + m_lineBytes + m_literalBytes;
        // Steps back one byte, since the last one searched may be a '\r' whose '\n' has only now
        // arrived: after 10 bytes the search resumes at the tenth. With nothing scanned yet, max()
        // keeps it from starting before the line.
        const qsizetype lineEnd = m_buffer.indexOf("\r\n", std::max(lineStart, lineStart + m_scanned - 1));
        if (lineEnd < 0) {
            m_scanned = m_buffer.size() - lineStart;
            // Checked while the line is still open, so a line that never ends cannot fill the
            // buffer. The limit covers all lines of the response together.
            if (m_lineBytes + m_scanned > m_lineLimit) {
                *error = QStringLiteral("a line longer than %1 bytes").arg(m_lineLimit);
                return Status::Error;
            }
            return Status::NeedMore;
        }
        m_scanned = 0;
        // Added before parsing, so that the offset of an announced literal already lies past this
        // line and its CRLF.
        m_lineBytes += lineEnd + 2 - lineStart;
        if (m_lineBytes > m_lineLimit) {
            *error = QStringLiteral("a line longer than %1 bytes").arg(m_lineLimit);
            return Status::Error;
        }
        if (!parseLine(QByteArrayView(m_buffer).sliced(lineStart, lineEnd - lineStart), error))
            return Status::Error;
        if (m_complete) {
            *response = std::move(m_response);
            // Must come before finishResponse(), which zeroes both counts.
            m_start += m_lineBytes + m_literalBytes;
            // A message's body passed through: its room is not kept for the idle hours.
            if (m_buffer.capacity() > kMaxLineLength * 4 && bufferedBytes() < kMaxLineLength) {
                // squeeze() gives back only unused room, so the bytes already given out are
                // removed first.
                m_buffer.remove(0, m_start);
                m_start = 0;
                m_buffer.squeeze();
            }
            finishResponse();
            return Status::Response;
        }
    }
}

// A literal may be as large as the whole input; the line limit stays at its default. Bytes after
// the first response are ignored.
bool parseImapResponse(QByteArrayView bytes, ImapResponse *response, QString *error)
{
    ImapResponseParser parser;
    parser.setLiteralLimit(bytes.size());
    parser.feed(bytes);
    switch (parser.next(response, error)) {
    case ImapResponseParser::Status::Response:
        return true;
    // next() sets no error in this case, so it is set here.
    case ImapResponseParser::Status::NeedMore:
        *error = QStringLiteral("response not complete");
        return false;
    case ImapResponseParser::Status::Error:
        return false;
    }
    return false;
}

} // namespace mail
