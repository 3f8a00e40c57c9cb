// libFuzzer target: any bytes through each decoder under the message
// reader give a bounded result and never crash, hang or leak; the same
// bytes as an acknowledgment's subject and text read back as they went in.

#include "mail/message/composedmail.h"
#include "mail/message/contentfield.h"
#include "mail/message/encodedwords.h"
#include "mail/message/firstmailbox.h"
#include "mail/message/messagefields.h"
#include "mail/message/transferencoding.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // No decoding makes more bytes than it reads, but a charset's: a byte
    // that is no character in its charset becomes U+FFFD, 3 bytes of UTF-8.
    if (mail::decodeBase64(bytes).size() > size || mail::decodeQuotedPrintable(bytes).size() > size
        || mail::decodeEncodedWords(bytes).size() > 3 * size)
        __builtin_trap();
    const std::string address = mail::firstMailbox(bytes);
    if (address.size() > size || (!address.empty() && address.find('@') == std::string::npos))
        __builtin_trap();
    const mail::ContentField field = mail::ContentField::parse(bytes);
    if (field.type.size() + field.subtype.size() + field.boundary.size() + field.charset.size() > size)
        __builtin_trap();

    // Split in two at the first NUL: a subject and a text.
    const size_t split = std::min(bytes.find('\0'), size);
    const QString subject = QString::fromUtf8(bytes.substr(0, split)).left(1000);
    const QString body = QString::fromUtf8(bytes.substr(std::min(split + 1, size)));
    const QByteArray mail = mail::composeMail({QStringLiteral("panel@example.org"), QStringLiteral("boss@example.org"),
                                               subject, body, QDateTime::currentDateTimeUtc(),
                                               QStringLiteral("x@example.org")});
    const mail::MessageFields read = mail::readMessageFields(mail.toStdString());
    QString expected = body;
    expected.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    if (read.subject != subject || (expected.size() <= mail::kBodyLimit && read.body != expected)
        || read.sender != QLatin1String("panel@example.org") || read.recipient != QLatin1String("boss@example.org"))
        __builtin_trap();
    return 0;
}
