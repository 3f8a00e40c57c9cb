#include "mail/message/messagefields.h"

#include "mail/message/contentfield.h"
#include "mail/message/encodedwords.h"
#include "mail/message/firstmailbox.h"
#include "mail/message/messageheader.h"
#include "mail/message/reducedheader.h"
#include "mail/message/textcharset.h"
#include "mail/message/textpart.h"
#include "mail/message/transferencoding.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace mail {

namespace {

void note(QStringList *problems, const QString &problem)
{
    if (problems)
        problems->append(problem);
}

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString fromLatin1(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// A value unfolded: only the line breaks go.
std::string unfolded(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n')
            continue;
        if (value[i] != '\n')
            out += value[i];
    }
    return out;
}

// The subject as written. A blank after a command keeps it from commanding,
// so trailing blanks stay, also after an encoded word; each fold is the
// blank that follows its line break. The blanks after the colon go.
QString subjectText(std::string_view raw)
{
    const std::string value = unfolded(raw);
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return fromUtf8(decodeEncodedWords(std::string_view(value).substr(first)));
}

QString decodedText(std::string_view bytes, std::string_view charset, QStringList *problems)
{
    std::string utf8;
    if (toUtf8(bytes, charset, &utf8))
        return fromUtf8(utf8);
    note(problems, QStringLiteral("text in charset %1 not converted: no converter for it").arg(fromLatin1(charset)));
    return fromLatin1(bytes);
}

// The text of the one part: plain as it is, HTML without its tags; any
// other type has none the reader shows.
QString bodyText(const MessageHeader &header, QStringList *problems)
{
    const bool typed = header.has("Content-Type");
    const ContentField type = ContentField::parse(header.field("Content-Type"));
    const bool text = !typed || equalsIgnoringCase(type.type, "text");
    const bool plain = !typed || (text && equalsIgnoringCase(type.subtype, "plain"));
    const bool html = text && equalsIgnoringCase(type.subtype, "html");
    if (!plain && !html)
        return {};
    const std::string_view encodingName = header.field("Content-Transfer-Encoding");
    std::string decoded;
    switch (transferEncodingOf(encodingName)) {
    case TransferEncoding::Identity:
        decoded = header.body();
        break;
    case TransferEncoding::QuotedPrintable:
        decoded = decodeQuotedPrintable(header.body());
        break;
    case TransferEncoding::Base64:
        decoded = decodeBase64(header.body());
        break;
    case TransferEncoding::Unknown:
        note(problems, QStringLiteral("text in transfer encoding %1 not read")
                           .arg(fromLatin1(unfolded(encodingName)).simplified()));
        return {};
    }
    const QString shown = decodedText(decoded, type.charset, problems);
    return html ? textOfHtml(shown) : shown;
}

} // namespace

MessageFields readMessageFields(const std::string &raw, QStringList *problems)
{
    const MessageBytes flat = flattenMessage(raw);
    if (problems)
        problems->append(flat.problems);
    MessageFields fields = readSinglePartMessage(flat.raw, problems);
    if (flat.textCut && !fields.body.endsWith(kBodyCutLine)) {
        fields.body += kBodyCutLine;
        note(problems, QStringLiteral("text longer than was read, cut"));
    }
    return fields;
}

MessageFields readSinglePartMessage(const std::string &raw, QStringList *problems)
{
    MessageFields fields;
    const MessageHeader header(raw);
    fields.recipient = fromUtf8(firstMailbox(header.field("To")));
    fields.subject = subjectText(header.field("Subject"));
    fields.sender = fromUtf8(firstMailbox(header.field("From")));
    // The first one is the topmost: added last, by the receiving server.
    fields.authenticationResults = fromUtf8(unfolded(header.field("Authentication-Results"))).simplified();
    fields.body = bodyText(header, problems);
    if (fields.body.size() > kBodyLimit) {
        fields.body.truncate(kBodyLimit);
        fields.body += kBodyCutLine;
        fields.body.squeeze(); // kept for a while: not with the room the whole text took
        note(problems, QStringLiteral("text longer than 1 MiB, cut"));
    }
    if (fields.sender.isEmpty())
        note(problems, QStringLiteral("no From address"));
    if (fields.recipient.isEmpty())
        note(problems, QStringLiteral("no To address"));
    const QChar replacement(QChar::ReplacementCharacter);
    if (fields.subject.contains(replacement))
        note(problems, QStringLiteral("subject is not valid UTF-8 or its charset"));
    if (fields.body.contains(replacement))
        note(problems, QStringLiteral("text is not valid in its charset"));
    if (fields.subject.contains(QChar(0)) || fields.body.contains(QChar(0)))
        note(problems, QStringLiteral("NUL characters in the text"));
    return fields;
}

namespace {

bool isAsciiWordCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Whether `name` (lower case) stands at `at` in any case, as a whole word.
bool nameAt(QStringView text, qsizetype at, QLatin1StringView name)
{
    if (text.size() - at < name.size())
        return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = text[at + i].unicode();
        if ((c >= u'A' && c <= u'Z' ? c + 32 : c) != char16_t(name[i].unicode()))
            return false;
    }
    return at + name.size() == text.size() || !isAsciiWordCharacter(text[at + name.size()]);
}

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// The first close tag of `name` at or after `from` (`</name>`, blanks
// allowed before the '>'), and where it ends; -1: none.
qsizetype closeTagOf(QStringView text, qsizetype from, QLatin1StringView name, qsizetype *end)
{
    for (qsizetype at = text.indexOf(u"</", from); at >= 0; at = text.indexOf(u"</", at + 2)) {
        if (!nameAt(text, at + 2, name))
            continue;
        qsizetype i = at + 2 + name.size();
        while (i < text.size() && isBlank(text[i]))
            ++i;
        if (i < text.size() && text[i] == u'>') {
            *end = i + 1;
            return at;
        }
    }
    return -1;
}

int digitOf(QChar c, bool hex)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (hex && u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (hex && u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

QString namedCharacter(QStringView name)
{
    static const std::pair<QLatin1StringView, char16_t> kNamed[] = {
        {QLatin1StringView("amp"), u'&'},   {QLatin1StringView("lt"), u'<'},    {QLatin1StringView("gt"), u'>'},
        {QLatin1StringView("quot"), u'"'},  {QLatin1StringView("apos"), u'\''}, {QLatin1StringView("nbsp"), 0xA0},
    };
    for (const auto &[known, c] : kNamed)
        if (name == known)
            return QString(QChar(c));
    return {};
}

// A character reference at `at` (its '&'): appends the character it names,
// or the reference as written when it names none, and gives where it ends;
// `at` when no reference stands there.
qsizetype appendReference(QStringView text, qsizetype at, QString *out)
{
    qsizetype i = at + 1;
    QString character;
    if (i < text.size() && text[i] == u'#') {
        const bool hex = i + 1 < text.size() && (text[i + 1] == u'x' || text[i + 1] == u'X');
        i += hex ? 2 : 1;
        const qsizetype digits = i;
        char32_t code = 0;
        for (int digit; i < text.size() && (digit = digitOf(text[i], hex)) >= 0; ++i)
            code = std::min<char32_t>(code * (hex ? 16 : 10) + char32_t(digit), 0x110000); // past the last code point
        if (i == digits || i == text.size() || text[i] != u';')
            return at;
        if (code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF))
            character = QString::fromUcs4(&code, 1);
    } else {
        while (i < text.size() && ((text[i] >= u'a' && text[i] <= u'z') || (text[i] >= u'A' && text[i] <= u'Z')))
            ++i;
        if (i == at + 1 || i == text.size() || text[i] != u';')
            return at;
        character = namedCharacter(text.sliced(at + 1, i - at - 1));
    }
    ++i; // the ';'
    *out += character.isNull() ? text.sliced(at, i - at).toString() : character;
    return i;
}

} // namespace

QString textOfHtml(const QString &html)
{
    static constexpr QLatin1StringView kHidden[] = {QLatin1StringView("script"), QLatin1StringView("style"),
                                                    QLatin1StringView("head")};
    static constexpr QLatin1StringView kBreaks[] = {
        QLatin1StringView("br"),  QLatin1StringView("/p"),  QLatin1StringView("/div"), QLatin1StringView("/tr"),
        QLatin1StringView("/li"), QLatin1StringView("/h1"), QLatin1StringView("/h2"),  QLatin1StringView("/h3"),
        QLatin1StringView("/h4"), QLatin1StringView("/h5"), QLatin1StringView("/h6"),
    };
    const QStringView text(html);
    QString out;
    out.reserve(text.size());
    // One pass forward. Where the next '>' lies, and the next close tag of
    // each hidden element, is kept until the pass goes beyond it: each is
    // looked for again only from there, so that no character is looked at
    // more than a few times. -1: none further on; -2: not looked for yet.
    qsizetype tagEnd = -2;
    qsizetype closeAt[std::size(kHidden)] = {-2, -2, -2};
    qsizetype closeEnd[std::size(kHidden)] = {};
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text[i];
        if (c == u'<') {
            // A script, style or head element goes, with what it holds, up
            // to its close tag; without one it is a tag like any other.
            std::optional<qsizetype> hiddenEnd;
            for (size_t k = 0; k < std::size(kHidden) && !hiddenEnd; ++k) {
                if (!nameAt(text, i + 1, kHidden[k]))
                    continue;
                if (closeAt[k] != -1 && closeAt[k] < i)
                    closeAt[k] = closeTagOf(text, i + 1 + kHidden[k].size(), kHidden[k], &closeEnd[k]);
                if (closeAt[k] >= 0)
                    hiddenEnd = closeEnd[k];
            }
            if (hiddenEnd) {
                i = *hiddenEnd;
                continue;
            }
            if (tagEnd != -1 && tagEnd <= i)
                tagEnd = text.indexOf(u'>', i + 1);
            if (tagEnd >= 0) {
                // A tag goes; one that ends a line or a block leaves a line break.
                if (std::any_of(std::begin(kBreaks), std::end(kBreaks),
                                [&](QLatin1StringView name) { return nameAt(text, i + 1, name); }))
                    out += u'\n';
                i = tagEnd + 1;
                continue;
            }
            // No '>' further on: no tag, text.
        } else if (c == u'&') {
            if (const qsizetype end = appendReference(text, i, &out); end > i) {
                i = end;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out.trimmed();
}

} // namespace mail
