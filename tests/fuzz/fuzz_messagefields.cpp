// libFuzzer target: any bytes, read as a mail message, must give fields
// and never crash, hang or leak.

#include "mail/messagefields.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QStringList problems;
    const mail::MessageFields fields =
        mail::readMessageFields(std::string(reinterpret_cast<const char *>(data), size), &problems);
    // Touch the results so that nothing is optimised away.
    return fields.body.size() > mail::kBodyLimit + mail::kBodyCutLine.size() ? 1 : 0;
}
