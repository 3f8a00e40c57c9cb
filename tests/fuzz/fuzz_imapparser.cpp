// libFuzzer target: any bytes from a server, cut into pieces as a socket
// delivers them, must give responses or a clean error, within the bounds.

#include "mail/imap/imapparser.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// An atom holds no space or list bracket but in BODY's section.
bool atomsWellFormed(const std::vector<mail::ImapValue> &values)
{
    std::vector<const mail::ImapValue *> pending;
    for (const mail::ImapValue &value : values)
        pending.push_back(&value);
    while (!pending.empty()) {
        const mail::ImapValue *value = pending.back();
        pending.pop_back();
        for (const mail::ImapValue &item : value->items)
            pending.push_back(&item);
        if (value->kind != mail::ImapValue::Kind::Atom)
            continue;
        const bool spaced = value->text.contains(' ') || value->text.contains('(') || value->text.contains(')');
        if (spaced && !value->text.left(5).toUpper().startsWith("BODY["))
            return false;
    }
    return true;
}

} // namespace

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
            if (!atomsWellFormed(response.values))
                __builtin_trap();
        }
        // Nothing the server sends may grow the buffer past its bounds.
        if (parser.bufferedBytes() > mail::ImapResponseParser::kMaxLineLength * 2 + literalLimit
                                         + mail::ImapResponseParser::kLiteralSlack + piece)
            __builtin_trap();
    }
    return 0;
}
