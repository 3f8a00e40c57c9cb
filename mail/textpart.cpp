#include "mail/textpart.h"

#include <vmime/contentTypeField.hpp>
#include <vmime/vmime.hpp>

#include <QIODevice>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace mail {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                  return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
              });
}

bool describesStructure(std::string_view line)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    return (name.size() >= 8 && equalsIgnoringCase(name.substr(0, 8), "content-"))
           || equalsIgnoringCase(name, "mime-version");
}

// The header's fields that describe the structure (or all others), each
// with its folded lines, without the header's end.
std::string fieldsOfHeader(std::string_view header, bool structure)
{
    std::string kept;
    bool dropping = false;
    for (size_t at = 0; at < header.size();) {
        size_t end = header.find('\n', at);
        end = end == std::string_view::npos ? header.size() : end + 1;
        const std::string_view line = header.substr(at, end - at);
        at = end;
        const std::string_view bare = line.substr(0, line.find_last_not_of("\r\n") + 1);
        if (bare.empty())
            break; // the end of the header
        const bool continued = line.front() == ' ' || line.front() == '\t';
        if (!continued)
            dropping = describesStructure(line) != structure;
        if (!dropping) {
            kept += bare;
            kept += "\r\n";
        }
    }
    return kept;
}

// Lines are read in pieces of at most this much; longer ones are passed
// over piece by piece, never kept whole.
constexpr qint64 kPiece = 8192;
// Multiparts nested deeper, or with longer boundaries (70 is the most a
// sender may use), are passed over.
constexpr size_t kMaxDepth = 256;
constexpr size_t kMaxBoundary = 200;

struct PartInfo {
    std::string type = "text", subtype = "plain";
    std::string boundary; // non-empty for a multipart
    bool attachment = false;
};

PartInfo describe(const std::string &header)
{
    PartInfo info;
    try {
        vmime::header parsed;
        parsed.parse(header);
        if (const auto field = parsed.findField(vmime::fields::CONTENT_TYPE)) {
            if (const auto type = field->getValue<vmime::mediaType>()) {
                info.type = type->getType();
                info.subtype = type->getSubType();
            }
            if (equalsIgnoringCase(info.type, "multipart"))
                if (const auto content = vmime::dynamicCast<vmime::contentTypeField>(field))
                    if (content->hasBoundary() && content->getBoundary().size() <= kMaxBoundary)
                        info.boundary = content->getBoundary();
        }
        if (const auto field = parsed.findField(vmime::fields::CONTENT_DISPOSITION))
            if (const auto disposition = field->getValue<vmime::contentDisposition>())
                info.attachment = equalsIgnoringCase(disposition->getName(), "attachment");
    } catch (const std::exception &) {
        // Unreadable: taken as plain text, as a reader of the whole would.
    }
    return info;
}

class PartScanner {
public:
    explicit PartScanner(QIODevice &in) : m_in(in) {}

    MessageBytes scan()
    {
        const std::string header = readHeader();
        const PartInfo top = describe(header);
        if (top.boundary.empty()) {
            MessageBytes message;
            message.raw = header;
            message.textCut = readBody(&message.raw, kTextPartPrefix, false, false);
            return message;
        }
        m_boundaries.push_back(top.boundary);
        std::optional<MessageBytes> html;
        for (;;) {
            const std::string line = m_pending.empty() ? readPiece() : std::exchange(m_pending, {});
            if (line.empty())
                break;
            size_t level = 0;
            bool closing = false;
            if (!isDelimiter(line, &level, &closing))
                continue;
            m_boundaries.resize(closing ? level : level + 1);
            if (m_boundaries.empty())
                break; // the message's last delimiter: the rest is epilogue
            if (closing)
                continue;
            const std::string partHeader = readHeader();
            const PartInfo part = describe(partHeader);
            if (!part.boundary.empty()) {
                if (m_boundaries.size() < kMaxDepth)
                    m_boundaries.push_back(part.boundary);
                continue;
            }
            const TextKind kind = textKindOf(part.type, part.subtype, part.attachment);
            if (kind == TextKind::Plain || (kind == TextKind::Html && !html)) {
                std::string body;
                // A plain part ends the scan; after an HTML one a plain part may follow.
                const bool cut = readBody(&body, kTextPartPrefix, true, kind == TextKind::Html);
                MessageBytes message{singlePartMessage(header, partHeader, body), cut, {}};
                if (kind == TextKind::Plain)
                    return message;
                html = std::move(message);
            }
        }
        if (html)
            return *html;
        return {singlePartMessage(header, {}, {}), false, {}};
    }

private:
    std::string readPiece()
    {
        QByteArray piece = m_in.readLine(kPiece + 1);
        const bool lineStart = m_atLineStart;
        m_atLineStart = piece.endsWith('\n');
        m_pieceStartsLine = lineStart;
        return piece.toStdString();
    }

    // A delimiter line of one of the open multiparts: its level (0 the
    // outermost) and whether it closes that multipart.
    bool isDelimiter(const std::string &line, size_t *level, bool *closing) const
    {
        if (!m_pieceStartsLine || line.size() < 3 || line[0] != '-' || line[1] != '-')
            return false;
        std::string_view text(line);
        text.remove_prefix(2);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        for (size_t i = m_boundaries.size(); i-- > 0;) {
            const std::string &boundary = m_boundaries[i];
            if (text == boundary || (text.size() == boundary.size() + 2 && text.substr(0, boundary.size()) == boundary
                                     && text.substr(boundary.size()) == "--")) {
                *level = i;
                *closing = text.size() != boundary.size();
                return true;
            }
        }
        return false;
    }

    // Header lines up to and with the blank line; beyond kHeaderLimit they
    // are passed over.
    std::string readHeader()
    {
        std::string header;
        for (;;) {
            const std::string piece = readPiece();
            if (piece.empty())
                return header;
            if (header.size() < size_t(kHeaderLimit))
                header += piece;
            if (m_pieceStartsLine && (piece == "\r\n" || piece == "\n"))
                return header;
        }
    }

    // Appends at most `limit` bytes of the body; within a multipart it ends
    // at the next delimiter, which is left for the caller, and a body beyond
    // the limit is passed over up to there when asked to. Returns whether
    // the body went on beyond the limit.
    bool readBody(std::string *body, qsizetype limit, bool inMultipart, bool passOverRest)
    {
        const size_t start = body->size();
        bool cut = false;
        for (;;) {
            const std::string piece = readPiece();
            if (piece.empty())
                return cut;
            size_t level = 0;
            bool closing = false;
            if (inMultipart && isDelimiter(piece, &level, &closing)) {
                // The line end before a delimiter belongs to it.
                if (body->size() > start && body->back() == '\n')
                    body->pop_back();
                if (body->size() > start && body->back() == '\r')
                    body->pop_back();
                m_pending = piece;
                m_atLineStart = true;
                m_pieceStartsLine = true;
                return cut;
            }
            const size_t room = size_t(limit) - std::min(size_t(limit), body->size() - start);
            if (piece.size() > room) {
                body->append(piece, 0, room);
                cut = true;
                if (!passOverRest)
                    return true;
                continue;
            }
            body->append(piece);
        }
    }

    QIODevice &m_in;
    std::vector<std::string> m_boundaries;
    std::string m_pending;
    bool m_atLineStart = true, m_pieceStartsLine = true;
};

} // namespace

MessageBytes readTextPart(QIODevice &in, qint64 size)
{
    if (size <= kWholeMessageLimit) {
        const QByteArray all = in.read(kWholeMessageLimit + 1);
        return {all.toStdString(), false, {}};
    }
    return PartScanner(in).scan();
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
    const std::string header = fieldsOfHeader(messageHeader, false) + "MIME-Version: 1.0\r\n"
                               + fieldsOfHeader(partHeader, true) + "\r\n";
    std::string message;
    message.reserve(header.size() + body.size());
    message.append(header).append(body);
    return message;
}

MessageFields fieldsOf(const MessageBytes &message, QStringList *problems)
{
    MessageFields fields = readMessageFields(message.raw, problems);
    if (message.textCut && !fields.body.endsWith(kBodyCutLine)) {
        fields.body += kBodyCutLine;
        if (problems)
            problems->append(QStringLiteral("text longer than was read, cut"));
    }
    return fields;
}

} // namespace mail
