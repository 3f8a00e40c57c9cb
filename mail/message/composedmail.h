#pragma once

// A mail of one text part, as the panel sends its acknowledgments: UTF-8
// text in quoted-printable, a subject in encoded words where it is not
// plain ASCII, every line within 78 characters and ending in CRLF.

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace mail {

struct ComposedMail {
    QString from, to, subject, body;
    QDateTime date;
    QString messageId; // without the angle brackets
};

// Empty when an address would break the header: a line break or another
// control character in it.
QByteArray composeMail(const ComposedMail &mail);

// The subject as a header value: as it is when it is short plain ASCII,
// else in B-encoded words of whole characters, one a line.
QByteArray encodedSubject(const QString &subject);

// UTF-8 text in quoted-printable: the text's line breaks as CRLF, longer
// lines cut with soft breaks, blanks before a break encoded.
QByteArray quotedPrintable(const QByteArray &utf8);

} // namespace mail
