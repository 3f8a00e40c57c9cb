#include "mail/message/composedmail.h"

#include <algorithm>

namespace mail {

namespace {

// A header or body line of at most this many characters before its CRLF.
constexpr qsizetype kLineLimit = 76;
// So many bytes of UTF-8 in one encoded word keep it within the line, also
// after "Subject: ": "=?utf-8?B?" + 52 characters of base64 + "?=".
constexpr qsizetype kWordBytes = 39;

bool isPlainHeaderText(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u' ' && c < u'\x7f'; });
}

bool breaksHeader(const QString &address)
{
    return address.isEmpty()
           || std::any_of(address.begin(), address.end(), [](QChar c) { return c < u' ' || c == u'\x7f'; });
}

bool startsCharacter(char byte)
{
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

} // namespace

QByteArray encodedSubject(const QString &subject)
{
    // "Subject: " comes before the value on its line.
    // Blanks after the colon are not part of the value: leading ones are encoded.
    if (isPlainHeaderText(subject) && subject.size() <= kLineLimit - 9 && !subject.contains(QLatin1String("=?"))
        && !subject.startsWith(u' '))
        return subject.toLatin1();
    const QByteArray utf8 = subject.toUtf8();
    QByteArray out;
    for (qsizetype at = 0; at < utf8.size();) {
        qsizetype size = std::min(kWordBytes, utf8.size() - at);
        // Whole characters in each word: a reader decodes each on its own.
        while (size > 1 && at + size < utf8.size() && !startsCharacter(utf8[at + size]))
            --size;
        if (!out.isEmpty())
            out += "\r\n ";
        out += "=?utf-8?B?" + utf8.mid(at, size).toBase64() + "?=";
        at += size;
    }
    return out;
}

QByteArray quotedPrintable(const QByteArray &utf8)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(utf8.size() + utf8.size() / 8);
    qsizetype lineLength = 0;
    const auto put = [&](const QByteArray &piece) {
        // A soft break leaves room for the '=' that ends the line.
        if (lineLength + piece.size() > kLineLimit - 1) {
            out += "=\r\n";
            lineLength = 0;
        }
        out += piece;
        lineLength += piece.size();
    };
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c == '\n' || (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')) {
            if (c == '\r')
                ++i;
            out += "\r\n";
            lineLength = 0;
            continue;
        }
        const bool beforeBreak = i + 1 == utf8.size() || utf8[i + 1] == '\n' || utf8[i + 1] == '\r';
        const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !beforeBreak);
        // A line starting "From " or "." may be changed on its way: those are encoded too.
        const bool risky = lineLength == 0 && (c == '.' || (c == 'F' && utf8.mid(i, 5) == "From "));
        if (literal && !risky)
            put(QByteArray(1, char(c)));
        else
            put(QByteArray("=") + kHex[c >> 4] + kHex[c & 15]);
    }
    return out;
}

QByteArray composeMail(const ComposedMail &mail)
{
    if (breaksHeader(mail.from) || breaksHeader(mail.to) || mail.messageId.contains(QLatin1Char('\n'))
        || mail.messageId.contains(QLatin1Char('\r')))
        return {};
    QByteArray out;
    out += "From: <" + mail.from.toUtf8() + ">\r\n";
    out += "To: <" + mail.to.toUtf8() + ">\r\n";
    out += "Subject: " + encodedSubject(mail.subject) + "\r\n";
    out += "Date: " + mail.date.toString(Qt::RFC2822Date).toLatin1() + "\r\n";
    out += "Message-ID: <" + mail.messageId.toUtf8() + ">\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n";
    out += "\r\n";
    out += quotedPrintable(mail.body.toUtf8());
    return out;
}

} // namespace mail
