#include "mail/message/messagefields.h"

#include "mail/message/textpart.h"

#include <vmime/vmime.hpp>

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

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QString bareAddress(const vmime::address &address)
{
    if (address.isGroup()) {
        const auto &group = static_cast<const vmime::mailboxGroup &>(address);
        return group.getMailboxCount() > 0 ? bareAddress(*group.getMailboxAt(0)) : QString();
    }
    const auto &email = static_cast<const vmime::mailbox &>(address).getEmail();
    if (email.isEmpty())
        return {};
    const vmime::charset utf8(vmime::charsets::UTF_8);
    return fromUtf8(email.getLocalName().getConvertedText(utf8) + '@'
                    + email.getDomainName().getConvertedText(utf8));
}

QString firstAddress(const vmime::header &header, const char *name)
{
    const auto field = header.findField(name);
    if (!field)
        return {};
    if (const auto list = field->getValue<vmime::addressList>())
        return list->getAddressCount() > 0 ? bareAddress(*list->getAddressAt(0)) : QString();
    if (const auto box = field->getValue<vmime::mailbox>())
        return bareAddress(*box);
    if (const auto boxes = field->getValue<vmime::mailboxList>())
        return boxes->getMailboxCount() > 0 ? bareAddress(*boxes->getMailboxAt(0)) : QString();
    return {};
}

// The subject as written. The parser drops trailing blanks and turns each
// fold into one space, but a blank after a command keeps it from commanding.
// Unfolding removes only the line breaks; the blanks after the colon go.
QString subjectText(const std::string &raw, const vmime::parsingContext &context,
                    const vmime::headerField &field, const vmime::text &parsed)
{
    const size_t fieldStart = field.getParsedOffset();
    const size_t start = parsed.getParsedOffset();
    const size_t end = fieldStart + field.getParsedLength();
    const std::string name = field.getName();
    if (end > raw.size() || start < fieldStart || start > end || raw.compare(fieldStart, name.size(), name) != 0)
        return fromUtf8(parsed.getConvertedText(vmime::charsets::UTF_8));
    std::string value;
    value.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
        if (raw[i] == '\r' && i + 1 < end && raw[i + 1] == '\n')
            continue;
        if (raw[i] != '\n')
            value += raw[i];
    }
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // Trailing blanks are added as written: after an encoded word the decoder would drop them.
    const size_t last = value.find_last_not_of(" \t");
    vmime::text decoded;
    decoded.parse(context, value.substr(first, last + 1 - first));
    return fromUtf8(decoded.getConvertedText(vmime::charsets::UTF_8) + value.substr(last + 1));
}

QString decodedText(const vmime::contentHandler &content, const vmime::charset &charset,
                    QStringList *problems)
{
    std::string raw;
    vmime::utility::outputStreamStringAdapter out(raw);
    content.extract(out);
    if (charset == vmime::charsets::UTF_8 || charset == vmime::charsets::US_ASCII)
        return fromUtf8(raw);
    try {
        std::string utf8;
        vmime::charset::convert(raw, utf8, charset, vmime::charset(vmime::charsets::UTF_8));
        return fromUtf8(utf8);
    } catch (const vmime::exception &e) {
        note(problems, QStringLiteral("text in charset %1 not converted: %2")
                           .arg(fromUtf8(charset.getName()), QString::fromUtf8(e.what())));
        return QString::fromLatin1(raw.data(), qsizetype(raw.size()));
    }
}

QString bodyText(const vmime::shared_ptr<vmime::message> &message, QStringList *problems)
{
    const vmime::messageParser parser(message);
    QString html;
    for (size_t i = 0; i < parser.getTextPartCount(); ++i) {
        const auto part = parser.getTextPartAt(i);
        const vmime::mediaType type = part->getType();
        if (type.getSubType() == vmime::mediaTypes::TEXT_PLAIN)
            return decodedText(*part->getText(), part->getCharset(), problems);
        if (type.getSubType() == vmime::mediaTypes::TEXT_HTML && html.isNull()) {
            const auto htmlPart = vmime::dynamicCast<const vmime::htmlTextPart>(part);
            if (htmlPart && htmlPart->getPlainText() && !htmlPart->getPlainText()->isEmpty())
                return decodedText(*htmlPart->getPlainText(), part->getCharset(), problems);
            html = textOfHtml(decodedText(*part->getText(), part->getCharset(), problems));
        }
    }
    return html;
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
    vmime::parsingContext context;
    context.setInternationalizedEmailSupport(true);
    auto message = vmime::make_shared<vmime::message>();
    try {
        message->parse(context, raw);
    } catch (const std::exception &e) {
        note(problems, QStringLiteral("message not parsed: %1").arg(QString::fromUtf8(e.what())));
        return fields;
    }
    const auto header = message->getHeader();
    // Each field on its own: one that cannot be read leaves the others.
    const auto guarded = [problems](const char *what, auto &&read) {
        try {
            read();
        } catch (const std::exception &e) {
            note(problems, QStringLiteral("%1 not read: %2").arg(QLatin1String(what), QString::fromUtf8(e.what())));
        }
    };
    guarded("To", [&] { fields.recipient = firstAddress(*header, vmime::fields::TO); });
    guarded("Subject", [&] {
        if (const auto field = header->findField(vmime::fields::SUBJECT))
            if (const auto text = field->getValue<vmime::text>())
                fields.subject = subjectText(raw, context, *field, *text);
    });
    guarded("From", [&] { fields.sender = firstAddress(*header, vmime::fields::FROM); });
    guarded("Authentication-Results", [&] {
        // The first one is the topmost: added last, by the receiving server.
        if (const auto field = header->findField("Authentication-Results"))
            fields.authenticationResults = fromUtf8(field->getValue()->generate()).simplified();
    });
    guarded("body", [&] { fields.body = bodyText(message, problems); });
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
