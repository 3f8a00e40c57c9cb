#include "mail/imapparser.h"

#include <algorithm>
#include <charconv>

namespace mail {

namespace {

bool isAtomChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '(' && c != ')' && c != '{' && c != '"' && c != '%' && c != ']';
}

// A literal marker at the end of a line: {N}, {N+} or ~{N}. Returns N.
std::optional<qsizetype> literalAtEnd(QByteArrayView line)
{
    if (!line.endsWith('}'))
        return std::nullopt;
    const qsizetype open = line.lastIndexOf('{');
    if (open < 0)
        return std::nullopt;
    QByteArrayView digits = line.sliced(open + 1, line.size() - open - 2);
    if (digits.endsWith('+'))
        digits.chop(1);
    if (digits.isEmpty() || digits.size() > 12
        || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    qsizetype n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

class Reader {
public:
    explicit Reader(QByteArrayView bytes) : m_bytes(bytes) {}

    bool atEnd() const { return m_at >= m_bytes.size() || atLineEnd(); }
    bool atLineEnd() const { return m_bytes.sliced(m_at).startsWith("\r\n"); }
    char peek() const { return m_at < m_bytes.size() ? m_bytes[m_at] : '\0'; }
    void skipSpaces()
    {
        while (peek() == ' ')
            ++m_at;
    }
    QByteArrayView restOfLine()
    {
        const qsizetype end = m_bytes.indexOf("\r\n", m_at);
        const QByteArrayView rest = m_bytes.sliced(m_at, (end < 0 ? m_bytes.size() : end) - m_at);
        m_at += rest.size();
        return rest;
    }

    QByteArray atom()
    {
        const qsizetype start = m_at;
        while (m_at < m_bytes.size()) {
            const char c = m_bytes[m_at];
            if (c == '[') {
                // BODY[HEADER.FIELDS (A B)]<0>: the section is part of the atom.
                const qsizetype close = m_bytes.indexOf(']', m_at);
                const qsizetype lineEnd = m_bytes.indexOf("\r\n", m_at);
                if (close < 0 || (lineEnd >= 0 && close > lineEnd))
                    break;
                m_at = close + 1;
                continue;
            }
            if (!isAtomChar(c))
                break;
            ++m_at;
        }
        return m_bytes.sliced(start, m_at - start).toByteArray();
    }

    bool value(ImapValue *out, int depth, QString *error)
    {
        if (depth > ImapResponseParser::kMaxDepth)
            return fail(error, QStringLiteral("lists nested deeper than %1").arg(ImapResponseParser::kMaxDepth));
        const char c = peek();
        if (c == '(') {
            ++m_at;
            out->kind = ImapValue::Kind::List;
            for (;;) {
                skipSpaces();
                if (peek() == ')') {
                    ++m_at;
                    return true;
                }
                if (atEnd())
                    return fail(error, QStringLiteral("list not closed"));
                ImapValue item;
                if (!value(&item, depth + 1, error))
                    return false;
                out->items.push_back(std::move(item));
            }
        }
        if (c == '"') {
            ++m_at;
            out->kind = ImapValue::Kind::String;
            while (m_at < m_bytes.size() && m_bytes[m_at] != '"') {
                if (m_bytes[m_at] == '\r' || m_bytes[m_at] == '\n')
                    return fail(error, QStringLiteral("line break in a quoted string"));
                if (m_bytes[m_at] == '\\' && m_at + 1 < m_bytes.size())
                    ++m_at;
                out->text += m_bytes[m_at++];
            }
            if (m_at >= m_bytes.size())
                return fail(error, QStringLiteral("quoted string not closed"));
            ++m_at;
            return true;
        }
        if (c == '{' || (c == '~' && m_at + 1 < m_bytes.size() && m_bytes[m_at + 1] == '{')) {
            const qsizetype lineEnd = m_bytes.indexOf("\r\n", m_at);
            const auto size = lineEnd < 0 ? std::nullopt : literalAtEnd(m_bytes.sliced(m_at, lineEnd - m_at));
            if (!size || lineEnd + 2 + *size > m_bytes.size())
                return fail(error, QStringLiteral("malformed literal"));
            out->kind = ImapValue::Kind::String;
            out->text = m_bytes.sliced(lineEnd + 2, *size).toByteArray();
            m_at = lineEnd + 2 + *size;
            return true;
        }
        const QByteArray text = atom();
        if (text.isEmpty())
            return fail(error, QStringLiteral("unexpected character 0x%1").arg(uint(uchar(c)), 2, 16, QLatin1Char('0')));
        if (text.compare("NIL", Qt::CaseInsensitive) == 0) {
            out->kind = ImapValue::Kind::Nil;
            return true;
        }
        out->kind = ImapValue::Kind::Atom;
        out->text = text;
        return true;
    }

    bool values(std::vector<ImapValue> *out, QString *error)
    {
        for (;;) {
            skipSpaces();
            if (atEnd())
                return true;
            ImapValue item;
            if (!value(&item, 0, error))
                return false;
            out->push_back(std::move(item));
        }
    }

private:
    static bool fail(QString *error, const QString &what)
    {
        *error = what;
        return false;
    }

    QByteArrayView m_bytes;
    qsizetype m_at = 0;
};

bool isStatusName(const QByteArray &name)
{
    return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
}

} // namespace

std::optional<quint32> ImapValue::number() const
{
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
    return isStatusName(name);
}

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

bool parseImapResponse(QByteArrayView bytes, ImapResponse *response, QString *error)
{
    *response = {};
    Reader reader(bytes);
    if (reader.peek() == '+') {
        response->kind = ImapResponse::Kind::Continuation;
        reader.atom();
        reader.skipSpaces();
        response->text = reader.restOfLine().toByteArray();
        return true;
    }
    const QByteArray tag = reader.atom();
    if (tag.isEmpty() || reader.peek() != ' ') {
        *error = QStringLiteral("response without a tag");
        return false;
    }
    reader.skipSpaces();
    if (tag == "*") {
        response->kind = ImapResponse::Kind::Untagged;
    } else {
        response->kind = ImapResponse::Kind::Tagged;
        response->tag = tag;
    }
    QByteArray word = reader.atom().toUpper();
    ImapValue asNumber{ImapValue::Kind::Atom, word, {}};
    if (const auto n = asNumber.number(); n && response->kind == ImapResponse::Kind::Untagged) {
        response->number = n;
        reader.skipSpaces();
        word = reader.atom().toUpper();
    }
    if (word.isEmpty()) {
        *error = QStringLiteral("response without a name");
        return false;
    }
    response->name = word;
    if (response->kind == ImapResponse::Kind::Tagged && !response->isStatus()) {
        *error = QStringLiteral("tagged response %1 is not OK, NO or BAD").arg(QString::fromLatin1(word.left(40)));
        return false;
    }
    reader.skipSpaces();
    if (response->isStatus() && !response->number) {
        if (reader.peek() == '[') {
            const QByteArrayView rest = reader.restOfLine();
            const qsizetype close = rest.indexOf(']');
            if (close < 0) {
                *error = QStringLiteral("response code not closed");
                return false;
            }
            response->code = rest.sliced(1, close - 1).toByteArray();
            response->text = rest.sliced(close + 1).trimmed().toByteArray();
        } else {
            response->text = reader.restOfLine().toByteArray();
        }
        return true;
    }
    return reader.values(&response->values, error);
}

void ImapResponseParser::reset()
{
    m_buffer.clear();
    m_scanned = m_lineBytes = 0;
    m_literals = 0;
    m_literalBytes = 0;
}

ImapResponseParser::Status ImapResponseParser::next(ImapResponse *response, QString *error)
{
    // Find where the response in hand ends: a line, or a line ending in a
    // literal marker followed by that many bytes and more line.
    for (;;) {
        const qsizetype lineEnd = m_buffer.indexOf("\r\n", m_scanned);
        if (lineEnd < 0) {
            if (m_lineBytes + (m_buffer.size() - m_scanned) > kMaxLineLength) {
                *error = QStringLiteral("a line longer than %1 bytes").arg(kMaxLineLength);
                return Status::Error;
            }
            return Status::NeedMore;
        }
        m_lineBytes += lineEnd + 2 - m_scanned;
        if (m_lineBytes > kMaxLineLength) {
            *error = QStringLiteral("a line longer than %1 bytes").arg(kMaxLineLength);
            return Status::Error;
        }
        const QByteArrayView segment = QByteArrayView(m_buffer).sliced(m_scanned, lineEnd - m_scanned);
        const auto literal = literalAtEnd(segment);
        if (!literal) {
            const qsizetype end = lineEnd + 2;
            const bool ok = parseImapResponse(QByteArrayView(m_buffer).first(end), response, error);
            m_buffer.remove(0, end);
            // A message's body passed through: its room is not kept for the idle hours.
            if (m_buffer.capacity() > kMaxLineLength * 4 && m_buffer.size() < kMaxLineLength)
                m_buffer.squeeze();
            m_scanned = m_lineBytes = 0;
            m_literals = 0;
            m_literalBytes = 0;
            return ok ? Status::Response : Status::Error;
        }
        if (*literal > m_literalLimit) {
            *error = QStringLiteral("a literal of %1 bytes, more than the %2 asked for").arg(*literal).arg(m_literalLimit);
            return Status::Error;
        }
        if (++m_literals > kMaxLiterals) {
            *error = QStringLiteral("more than %1 literals in one response").arg(kMaxLiterals);
            return Status::Error;
        }
        m_literalBytes += *literal;
        if (m_literalBytes > m_literalLimit + kLiteralSlack) {
            *error = QStringLiteral("literals of %1 bytes in one response").arg(m_literalBytes);
            return Status::Error;
        }
        if (m_buffer.size() < lineEnd + 2 + *literal) {
            // Room for all of it at once, not twice that from growing.
            if (m_buffer.capacity() < lineEnd + 2 + *literal + kMaxLineLength)
                m_buffer.reserve(lineEnd + 2 + *literal + kMaxLineLength);
            // Counted again once the bytes are here.
            m_literals -= 1;
            m_literalBytes -= *literal;
            m_lineBytes -= lineEnd + 2 - m_scanned;
            return Status::NeedMore;
        }
        m_scanned = lineEnd + 2 + *literal;
    }
}

} // namespace mail
