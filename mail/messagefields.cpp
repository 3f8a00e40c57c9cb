/*
 * Turns the raw bytes of a message into decoded fields. readMessageFields first has flattenMessage
 * reduce the message to one part, then readSinglePartMessage parses that with VMime and reads the
 * fields from the result. The body goes through bodyText, which picks the text part, and
 * decodedText, which undoes its encoding and charset; HTML is then made plain by textOfHtml. Parse
 * and read errors derived from std::exception do not leave readSinglePartMessage: they become
 * lines in the caller's problem list, and the fields concerned stay empty.
 */
#include "mail/messagefields.h"

#include "mail/textpart.h"

#include <vmime/vmime.hpp>

#include <QRegularExpression>

namespace mail {

namespace {

// The list is optional: callers report without checking for null, and without a list the problem
// is dropped.
void note(QStringList *problems, const QString &problem)
{
    if (problems)
        problems->append(problem);
}

// Bytes that are not valid UTF-8 become U+FFFD, which readSinglePartMessage looks for afterwards
// to report a wrong charset. The length is passed along, so a NUL does not end the text.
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

// The parser chose the value's type by the field's name, so the types are tried in turn: getValue
// gives null for one that does not match. A missing field, an empty list or another type gives an
// empty string.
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
    // The offsets are good only for the very string that was parsed. If they do not fit it, or the
    // field's name is not found at its start, the parsed value is used instead of a slice from the
    // wrong place.
    if (end > raw.size() || start < fieldStart || start > end || raw.compare(fieldStart, name.size(), name) != 0)
        return fromUtf8(parsed.getConvertedText(vmime::charsets::UTF_8));
    std::string value;
    value.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
        // A CR goes only together with the LF after it, and the blank that begins the next line
        // stays: "a\r\n b" becomes "a b".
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
    // For "Hello" with two blanks after it, first is 0 and last is 4: five characters are decoded
    // and the two blanks are put back behind them.
    decoded.parse(context, value.substr(first, last + 1 - first));
    return fromUtf8(decoded.getConvertedText(vmime::charsets::UTF_8) + value.substr(last + 1));
}

// extract() undoes the transfer encoding and leaves bytes in the part's charset. UTF-8 and
// US-ASCII skip the converter, so a stray byte there costs one replacement character and raises no
// exception.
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
        // Latin-1 gives every byte a character, so this cannot fail: the ASCII letters stay
        // readable even when the charset is unknown.
        return QString::fromLatin1(raw.data(), qsizetype(raw.size()));
    }
}

// A plain part ends the search wherever it stands, while converted HTML is held back until the
// loop is over. The isNull() test keeps a later HTML part from replacing text already found.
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
            // VMime can keep the plain alternative inside the HTML part, so it is asked for here,
            // before the HTML is converted.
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
    // Both cuts can meet: 1792 KiB of base64 decode to about 1.3 MiB, which readSinglePartMessage
    // has then cut already. The test keeps the line from appearing twice.
    if (flat.textCut && !fields.body.endsWith(kBodyCutLine)) {
        fields.body += kBodyCutLine;
        note(problems, QStringLiteral("text longer than was read, cut"));
    }
    return fields;
}

// Expects the one-part form that flattenMessage makes. If the parse fails, the fields come back
// empty with one note; otherwise what could be read is returned, and the checks at the end only
// add notes.
MessageFields readSinglePartMessage(const std::string &raw, QStringList *problems)
{
    MessageFields fields;
    vmime::parsingContext context;
    // Admits UTF-8 written directly in header fields. subjectText parses with the same context, so
    // both readings follow the same rules.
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
        // VMime's exceptions derive from std::exception. When read() throws, its assignment has
        // not happened and the field keeps its empty default.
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
    // The limit counts UTF-16 units and the cut line comes on top of it. Cutting before the checks
    // below means they judge only text that is kept.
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

// The order matters. Hidden elements go with their contents, line-ending tags become newlines
// before the other tags are removed, and references come last, so that "&lt;b&gt;" ends as a
// visible "<b>" and is not dropped as a tag.
QString textOfHtml(const QString &html)
{
    // The back reference makes the closing tag match the opening one, and \b keeps <header> from
    // being taken for <head>.
    static const QRegularExpression hidden(
        QStringLiteral("<(script|style|head)\\b.*?</\\1\\s*>"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression breaks(QStringLiteral("<(br|/p|/div|/tr|/li|/h[1-6])\\b[^>]*>"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    static const QRegularExpression references(QStringLiteral("&(#[0-9]+|#[xX][0-9a-fA-F]+|[a-zA-Z]+);"));
    static const QHash<QString, QString> named{
        {QStringLiteral("amp"), QStringLiteral("&")},  {QStringLiteral("lt"), QStringLiteral("<")},
        {QStringLiteral("gt"), QStringLiteral(">")},   {QStringLiteral("quot"), QStringLiteral("\"")},
        {QStringLiteral("apos"), QStringLiteral("'")}, {QStringLiteral("nbsp"), QString(QChar(0xA0))},
    };

    QString text = html;
    text.remove(hidden);
    text.replace(breaks, QStringLiteral("\n"));
    text.remove(tags);
    QString decoded;
    qsizetype last = 0;
    for (auto it = references.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        // One pass from left to right, and replacements are not scanned again: "&amp;lt;" gives
        // "&lt;", not "<".
        decoded += QStringView(text).mid(last, match.capturedStart() - last);
        const QString name = match.captured(1);
        // Unknown names and numbers that do not pass the checks below stay as written.
        QString replacement = match.captured(0);
        if (name.startsWith(QLatin1Char('#'))) {
            bool ok = false;
            const bool hex = name.size() > 1 && (name[1] == QLatin1Char('x') || name[1] == QLatin1Char('X'));
            const uint code = name.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
            // "#x41" and "#65" both give 65, an "A". Zero, surrogates and values past the last
            // code point are no characters, and a number too large for uint clears ok.
            if (ok && code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
                const char32_t c = code;
                replacement = QString::fromUcs4(&c, 1);
            }
        } else if (named.contains(name)) {
            replacement = named.value(name);
        }
        decoded += replacement;
        last = match.capturedEnd();
    }
    decoded += QStringView(text).mid(last);
    return decoded.trimmed();
}

} // namespace mail
