#pragma once

// Turns one raw RFC 5322 message into the four texts the panel shows.
// Whatever can be read is returned; what could not is listed in problems.

#include <QString>
#include <QStringList>

#include <string>

namespace mail {

struct MessageFields {
    QString recipient; // first To address, bare
    QString subject;   // encoded words decoded
    QString sender;    // From address, bare
    QString body;      // text/plain part decoded; HTML-only mail without tags
    QString authenticationResults; // the topmost such header, unfolded

    friend bool operator==(const MessageFields &, const MessageFields &) = default;
};

// Bodies longer than this are cut there, followed by kBodyCutLine.
inline constexpr qsizetype kBodyLimit = 1024 * 1024;
inline const QString kBodyCutLine = QStringLiteral("\r\n[message cut: its text is longer than 1 MiB]\r\n");

// Whatever the message, only its header fields that are shown and one
// text part are read, put together as a message of one part.
MessageFields readMessageFields(const std::string &raw, QStringList *problems = nullptr);

// The fields of a message that is one part, as readMessageFields makes it
// of any message; of a multipart, only what its own header says is read.
MessageFields readSinglePartMessage(const std::string &message, QStringList *problems = nullptr);

// The text of an HTML part: tags dropped, script, style and head elements
// with what they hold, block ends as line breaks, character references
// decoded. One pass, whatever the HTML.
QString textOfHtml(const QString &html);

} // namespace mail
