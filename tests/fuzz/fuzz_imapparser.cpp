// libFuzzer target: any bytes from a server, cut into pieces as a socket
// delivers them, must give responses or a clean error, within the bounds.

#include "mail/imap/imapparser.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first bytes choose the piece size and the literal limit.
    const qsizetype piece = 1 + data[0] % 64;
    const qsizetype literalLimit = qsizetype(data[1]) * 64;
    mail::ImapResponseParser parser;
    parser.setLiteralLimit(literalLimit);
    const QByteArrayView bytes(reinterpret_cast<const char *>(data) + 2, qsizetype(size) - 2);
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        parser.feed(bytes.sliced(at, std::min(piece, bytes.size() - at)));
        for (;;) {
            mail::ImapResponse response;
            QString error;
            const auto status = parser.next(&response, &error);
            if (status == mail::ImapResponseParser::Status::Error)
                return 0;
            if (status == mail::ImapResponseParser::Status::NeedMore)
                break;
            if (const mail::ImapValue *uid = response.fetchItem("UID"))
                (void)uid->number();
        }
        // Nothing the server sends may grow the buffer past its bounds.
        if (parser.bufferedBytes() > mail::ImapResponseParser::kMaxLineLength * 2 + literalLimit
                                         + mail::ImapResponseParser::kLiteralSlack + piece)
            __builtin_trap();
    }
    return 0;
}
