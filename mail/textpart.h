#pragma once

// The reader shows four fields of a message: its header's To, From and
// Subject, and the beginning of one text part. Of a large message only
// that is read, whatever else it carries (a 50 MB attachment costs
// nothing): the header, the text part's own header and the first bytes of
// its body, put together as a message of one part.

#include "mail/messagefields.h"

#include <QtGlobal>

class QIODevice;

#include <string>
#include <string_view>

namespace mail {

// Messages up to this size are read whole; of larger ones, this much of the
// text part: enough for the 1 MiB of text shown, also base64 and not only ASCII.
inline constexpr qsizetype kWholeMessageLimit = 1792 * 1024;
inline constexpr qsizetype kTextPartPrefix = 1792 * 1024;
// A header beyond this is not read further.
inline constexpr qsizetype kHeaderLimit = 256 * 1024;

// What a source read of one message.
struct MessageBytes {
    std::string raw;
    // The text part goes on beyond what was read.
    bool textCut = false;
    // Names the message read, as the source's keyAt() does.
    std::string key;
};

// Which text the reader would show from a part: a plain part wins, else
// the first HTML part; attachments are not shown.
enum class TextKind { None, Plain, Html };
TextKind textKindOf(std::string_view type, std::string_view subtype, bool attachment);

// The message's header without the fields that describe its MIME
// structure, then the part's header, a blank line and the body.
std::string singlePartMessage(std::string_view messageHeader, std::string_view partHeader, std::string_view body);

// Reads a message from a stream: whole up to kWholeMessageLimit, else its
// header and the beginning of its text part, scanning past the rest
// without keeping it.
MessageBytes readTextPart(QIODevice &in, qint64 size);

// The fields, with the cut line when the text went on beyond what was read.
MessageFields fieldsOf(const MessageBytes &message, QStringList *problems = nullptr);

} // namespace mail
