#include "mail/message/textpart.h"

#include "mail/message/contentfield.h"
#include "mail/message/messageheader.h"
#include "mail/message/reducedheader.h"

#include <QIODevice>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace mail {

namespace {

// Lines are read in pieces of at most this much; longer ones are passed
// over piece by piece, never kept whole.
constexpr size_t kPiece = 8192;
// A multipart with a longer boundary (70 is the most a sender may use) is
// not read.
constexpr size_t kMaxBoundary = 200;

// The pieces of a stream's lines.
class DeviceLines {
public:
    explicit DeviceLines(QIODevice &in) : m_in(in) {}
    // The next piece, empty at the end; valid until the next call.
    std::string_view next()
    {
        m_piece = m_in.readLine(qint64(kPiece) + 1);
        return {m_piece.constData(), size_t(m_piece.size())};
    }

private:
    QIODevice &m_in;
    QByteArray m_piece;
};

// The pieces of a text's lines, as DeviceLines gives them.
class TextLines {
public:
    explicit TextLines(std::string_view text) : m_text(text) {}
    std::string_view next()
    {
        const size_t room = std::min(kPiece, m_text.size() - m_at);
        const void *end = std::memchr(m_text.data() + m_at, '\n', room);
        const size_t size = end ? size_t(static_cast<const char *>(end) - (m_text.data() + m_at)) + 1 : room;
        const std::string_view piece = m_text.substr(m_at, size);
        m_at += size;
        return piece;
    }

private:
    std::string_view m_text;
    size_t m_at = 0;
};

struct PartInfo {
    std::string type = "text", subtype = "plain";
    bool multipart = false;
    std::string boundary; // of a multipart; empty: its first delimiter line tells
    bool attachment = false;
};

PartInfo describe(const std::string &partFields)
{
    PartInfo info;
    const MessageHeader fields(partFields);
    if (fields.has("Content-Type")) {
        ContentField type = ContentField::parse(fields.field("Content-Type"));
        info.type = std::move(type.type);
        info.subtype = std::move(type.subtype);
        info.multipart = equalsIgnoringCase(info.type, "multipart");
        if (info.multipart)
            info.boundary = std::move(type.boundary);
    }
    if (fields.has("Content-Disposition"))
        info.attachment = equalsIgnoringCase(ContentField::parse(fields.field("Content-Disposition")).type, "attachment");
    return info;
}

// Walks a message line by line, with no recursion: the open multiparts are
// a stack of their boundaries, bounded in depth, and each line's work is a
// lookup, whatever the depth.
template <class Lines>
class PartScanner {
public:
    explicit PartScanner(Lines &in) : m_in(in) {}

    MessageBytes scan()
    {
        const ReducedHeader header = readHeader();
        const PartInfo top = describe(header.partFields());
        if (!top.multipart) {
            // One part, shown when it is text; as an attachment too: there is nothing else to show.
            const bool text = textKindOf(top.type, top.subtype, false) != TextKind::None;
            std::string body;
            const bool cut = text && readBody(&body, false, false);
            return finished(
                MessageBytes(flatMessage(header.messageFields(), text ? header.partFields() : "", body), cut, {}));
        }
        if (!usable(top))
            return finished(MessageBytes(flatMessage(header.messageFields(), "", ""), false, {}));
        open(top.boundary);
        std::optional<MessageBytes> html;
        int parts = 0;
        for (;;) {
            const std::string_view line = readPiece();
            if (line.empty())
                break;
            size_t level = 0;
            bool closing = false;
            if (!isDelimiter(line, &level, &closing)) {
                if (!guessBoundary(line))
                    continue;
                level = m_boundaries.size() - 1;
            }
            closeTo(closing ? level : level + 1);
            if (m_boundaries.empty())
                break; // the message's last delimiter: the rest is epilogue
            if (closing)
                continue;
            if (++parts > kMaxParts) {
                note(QStringLiteral("more than %1 MIME parts: the rest not read").arg(kMaxParts));
                break;
            }
            const ReducedHeader partHeader = readHeader();
            const PartInfo part = describe(partHeader.partFields());
            if (part.multipart && usable(part)) {
                if (m_boundaries.size() >= size_t(kMaxDepth)) {
                    note(QStringLiteral("MIME parts nested deeper than %1 levels: the rest not read").arg(kMaxDepth));
                    break;
                }
                open(part.boundary);
                continue;
            }
            const TextKind kind = textKindOf(part.type, part.subtype, part.attachment);
            if (kind == TextKind::Plain || (kind == TextKind::Html && !html)) {
                std::string body;
                // A plain part ends the scan; after an HTML one a plain part may follow.
                const bool cut = readBody(&body, true, kind == TextKind::Html);
                MessageBytes message(flatMessage(header.messageFields(), partHeader.partFields(), body), cut, {});
                if (kind == TextKind::Plain)
                    return finished(std::move(message));
                html = std::move(message);
            }
        }
        return finished(html ? std::move(*html) : MessageBytes(flatMessage(header.messageFields(), "", ""), false, {}));
    }

    // Header lines up to and with the blank line, reduced.
    ReducedHeader readHeader()
    {
        ReducedHeader header;
        for (;;) {
            const std::string_view piece = readPiece();
            if (piece.empty() || (m_pieceStartsLine && (piece == "\r\n" || piece == "\n")))
                break;
            header.add(piece, m_pieceStartsLine);
        }
        header.finish();
        for (const QString &problem : header.leftOut())
            note(problem);
        if (header.cut())
            note(QStringLiteral("a header longer than %1 KiB or %2 lines: the rest of it not read")
                     .arg(kHeaderLimit / 1024)
                     .arg(kHeaderLines));
        return header;
    }

private:
    std::string_view readPiece()
    {
        const std::string_view piece = m_hasPending ? std::string_view(m_pending) : m_in.next();
        m_pieceStartsLine = m_hasPending || m_atLineStart;
        m_hasPending = false;
        m_atLineStart = !piece.empty() && piece.back() == '\n';
        return piece;
    }

    // Each once: a thousand parts may each have the same fault.
    void note(const QString &problem)
    {
        if (!m_problems.contains(problem))
            m_problems.append(problem);
    }

    MessageBytes finished(MessageBytes message)
    {
        message.problems = m_problems;
        return message;
    }

    bool usable(const PartInfo &part)
    {
        if (part.boundary.size() <= kMaxBoundary)
            return true;
        note(QStringLiteral("a multipart boundary longer than %1 characters: its parts not read").arg(kMaxBoundary));
        return false;
    }

    // Opens a multipart; without a boundary, until its first delimiter line says it.
    void open(const std::string &boundary)
    {
        m_boundaries.push_back(boundary);
        m_hidden.push_back(kNone);
        if (!boundary.empty())
            remember(m_boundaries.size() - 1);
    }

    void remember(size_t level)
    {
        const auto [at, fresh] = m_innermost.try_emplace(m_boundaries[level], level);
        if (!fresh)
            m_hidden[level] = std::exchange(at->second, level);
    }

    // Closes the multiparts from `depth` inwards.
    void closeTo(size_t depth)
    {
        while (m_boundaries.size() > depth) {
            if (!m_boundaries.back().empty()) {
                const auto at = m_innermost.find(m_boundaries.back());
                if (m_hidden.back() == kNone)
                    m_innermost.erase(at);
                else
                    at->second = m_hidden.back();
            }
            m_boundaries.pop_back();
            m_hidden.pop_back();
        }
    }

    // The first line beginning with "--" in a multipart that named no
    // boundary gives it.
    bool guessBoundary(std::string_view line)
    {
        if (m_boundaries.empty() || !m_boundaries.back().empty())
            return false;
        const std::string_view text = delimiterText(line);
        if (text.empty() || text.size() > kMaxBoundary)
            return false;
        m_boundaries.back() = text;
        remember(m_boundaries.size() - 1);
        return true;
    }

    // What follows the "--" of a line that begins with it, without the
    // blanks after it; empty for any other line.
    std::string_view delimiterText(std::string_view line) const
    {
        if (!m_pieceStartsLine || !line.starts_with("--"))
            return {};
        std::string_view text = line.substr(2);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        return text;
    }

    // A delimiter line of one of the open multiparts: its level (0 the
    // outermost) and whether it closes that multipart. The innermost
    // multipart of that boundary is meant.
    bool isDelimiter(std::string_view line, size_t *level, bool *closing) const
    {
        const std::string_view text = delimiterText(line);
        if (text.empty() || text.size() > kMaxBoundary + 2)
            return false;
        std::optional<size_t> found;
        if (const auto at = m_innermost.find(text); at != m_innermost.end()) {
            found = at->second;
            *closing = false;
        }
        if (text.size() >= 2 && text.substr(text.size() - 2) == "--")
            if (const auto at = m_innermost.find(text.substr(0, text.size() - 2));
                at != m_innermost.end() && (!found || at->second > *found)) {
                found = at->second;
                *closing = true;
            }
        if (found)
            *level = *found;
        return found.has_value();
    }

    // Appends at most kTextPartPrefix bytes of the body; within a multipart
    // it ends at the next delimiter, which is left for the caller, and a body
    // beyond the limit is passed over up to there when asked to. Returns
    // whether the body went on beyond the limit.
    bool readBody(std::string *body, bool inMultipart, bool passOverRest)
    {
        bool cut = false;
        for (;;) {
            const std::string_view piece = readPiece();
            if (piece.empty())
                return cut;
            size_t level = 0;
            bool closing = false;
            if (inMultipart && isDelimiter(piece, &level, &closing)) {
                // The line end before a delimiter belongs to it.
                if (!body->empty() && body->back() == '\n')
                    body->pop_back();
                if (!body->empty() && body->back() == '\r')
                    body->pop_back();
                m_pending.assign(piece);
                m_hasPending = true;
                return cut;
            }
            const size_t room = size_t(kTextPartPrefix) - std::min(size_t(kTextPartPrefix), body->size());
            if (piece.size() > room) {
                body->append(piece.substr(0, room));
                cut = true;
                if (!passOverRest)
                    return true;
                continue;
            }
            body->append(piece);
        }
    }

    static constexpr size_t kNone = size_t(-1);

    Lines &m_in;
    // The open multiparts' boundaries, outermost first; for each boundary
    // the innermost level open with it, and for each level the level of
    // the same boundary it hides, if any.
    std::vector<std::string> m_boundaries;
    std::map<std::string, size_t, std::less<>> m_innermost;
    std::vector<size_t> m_hidden;
    std::string m_pending;
    bool m_hasPending = false;
    bool m_atLineStart = true, m_pieceStartsLine = true;
    QStringList m_problems;
};

ReducedHeader reducedHeader(std::string_view header)
{
    TextLines lines(header);
    return PartScanner<TextLines>(lines).readHeader();
}

} // namespace

MessageBytes flattenMessage(std::string_view raw)
{
    TextLines lines(raw);
    return PartScanner<TextLines>(lines).scan();
}

MessageBytes readTextPart(QIODevice &in, qint64 size)
{
    if (size <= kWholeMessageLimit) {
        const QByteArray all = in.read(kWholeMessageLimit + 1);
        return {all.toStdString(), false, {}};
    }
    DeviceLines lines(in);
    return PartScanner<DeviceLines>(lines).scan();
}

TextKind textKindOf(std::string_view type, std::string_view subtype, bool attachment)
{
    if (attachment || !equalsIgnoringCase(type, "text"))
        return TextKind::None;
    if (equalsIgnoringCase(subtype, "plain"))
        return TextKind::Plain;
    if (equalsIgnoringCase(subtype, "html"))
        return TextKind::Html;
    return TextKind::None;
}

std::string singlePartMessage(std::string_view messageHeader, std::string_view partHeader, std::string_view body)
{
    return flatMessage(reducedHeader(messageHeader).messageFields(), reducedHeader(partHeader).partFields(), body);
}

MessageFields fieldsOf(const MessageBytes &message, QStringList *problems)
{
    if (problems)
        problems->append(message.problems);
    MessageFields fields = readMessageFields(message.raw, problems);
    if (message.textCut && !fields.body.endsWith(kBodyCutLine)) {
        fields.body += kBodyCutLine;
        if (problems)
            problems->append(QStringLiteral("text longer than was read, cut"));
    }
    return fields;
}

} // namespace mail
