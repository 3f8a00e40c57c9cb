// libFuzzer target: any bytes, scanned as a large message for its header and
// text part, must give a bounded result and fields, and never crash or hang;
// the result is a message of one part that a second flattening leaves as it is.

#include "mail/message/textpart.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // Scanned as a large message would be, whatever its size.
    const mail::MessageBytes message = mail::readTextPart(buffer, mail::kWholeMessageLimit + 1);
    if (message.raw.size() > size_t(mail::kTextPartPrefix + 128 * 1024))
        __builtin_trap();
    // The same as from memory, where small messages are flattened.
    const mail::MessageBytes fromMemory = mail::flattenMessage(std::string_view(bytes.constData(), size));
    if (fromMemory.raw != message.raw || fromMemory.textCut != message.textCut || mail::flattenMessage(message.raw).raw != message.raw)
        __builtin_trap();
    return mail::fieldsOf(message).body.size() > mail::kBodyLimit + 2 * mail::kBodyCutLine.size() ? 1 : 0;
}
