#pragma once

// The reader shows four fields of a message: its header's To, From and
// Subject, and the beginning of one text part. Only that is read, whatever
// else the message carries (a 50 MB attachment costs nothing): the header
// fields the reader uses, the text part's own header and the first bytes
// of its body, put together as a message of one part. The decoders never
// see more, and nothing recurses once per level of a nested structure.

#include "mail/message/messagefields.h"

#include <QStringList>
#include <QtGlobal>

class QIODevice;

#include <string>
#include <string_view>
#include <utility>

namespace mail {

// Messages up to this size are read whole; of larger ones, this much of the
// text part: enough for the 1 MiB of text shown, also base64 and not only ASCII.
inline constexpr qsizetype kWholeMessageLimit = 1792 * 1024;
inline constexpr qsizetype kTextPartPrefix = 1792 * 1024;
// A header beyond this many bytes or lines is not read further.
inline constexpr qsizetype kHeaderLimit = 256 * 1024;
inline constexpr int kHeaderLines = 10000;
// Multiparts nested deeper, or parts beyond this many, end the reading:
// the text found until then is shown.
inline constexpr int kMaxDepth = 256;
inline constexpr int kMaxParts = 1000;

// What a source read of one message.
struct MessageBytes {
    MessageBytes() = default;
    MessageBytes(std::string bytes, bool cut, std::string name)
        : raw(std::move(bytes)), textCut(cut), key(std::move(name))
    {
    }

    std::string raw;
    // The text part goes on beyond what was read.
    bool textCut = false;
    // Names the message read, as the source's keyAt() does.
    std::string key;
    // What could not be read while scanning it.
    QStringList problems;
};

// Which text the reader would show from a part: a plain part wins, else
// the first HTML part; attachments are not shown.
enum class TextKind { None, Plain, Html };
TextKind textKindOf(std::string_view type, std::string_view subtype, bool attachment);

// The message's header fields the reader uses (To, From, Subject, the
// topmost Authentication-Results; the first of each), then the part's
// Content-Type, Content-Transfer-Encoding and Content-Disposition, a blank
// line and the body.
std::string singlePartMessage(std::string_view messageHeader, std::string_view partHeader, std::string_view body);

// A message as one part, as singlePartMessage makes it: its header and
// the beginning of its text part, found by a scan of its lines that keeps
// nothing else and never recurses.
MessageBytes flattenMessage(std::string_view raw);

// Reads a message from a stream: whole up to kWholeMessageLimit, else
// flattened as it is read, scanning past the rest without keeping it.
MessageBytes readTextPart(QIODevice &in, qint64 size);

// The fields, with the cut line when the text went on beyond what was read.
MessageFields fieldsOf(const MessageBytes &message, QStringList *problems = nullptr);

} // namespace mail
