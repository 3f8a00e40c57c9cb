// libFuzzer target: any bytes, read as a mail message, must give fields
// and never crash, hang or leak. The decoders see the message flattened to
// one part, and flattening that again changes nothing.

#include "mail/message/messagefields.h"
#include "mail/message/textpart.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string raw(reinterpret_cast<const char *>(data), size);
    const mail::MessageBytes flat = mail::flattenMessage(raw);
    // The header fields kept are bounded, and the text part read.
    if (flat.raw.size() > size_t(mail::kTextPartPrefix + 128 * 1024) || mail::flattenMessage(flat.raw).raw != flat.raw)
        __builtin_trap();
    QStringList problems;
    const mail::MessageFields fields = mail::readMessageFields(raw, &problems);
    // Touch the results so that nothing is optimised away.
    return fields.body.size() > mail::kBodyLimit + mail::kBodyCutLine.size() ? 1 : 0;
}
