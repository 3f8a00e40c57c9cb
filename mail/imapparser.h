#pragma once

// Reads IMAP server responses (RFC 3501) from the bytes of a connection.
// Everything the server decides is bounded before memory is reserved for
// it: the length of a line, the size of a literal (never more than the
// client asked for), the number of literals and the nesting of lists. A
// response that breaks a bound is an error: the caller drops the connection.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace mail {

struct ImapValue {
    enum class Kind { Atom, String, Nil, List };
    Kind kind = Kind::Atom;
    QByteArray text; // atom or string
    std::vector<ImapValue> items;

    std::optional<quint32> number() const;
    bool isAtom(const char *name) const;
};

struct ImapResponse {
    enum class Kind { Untagged, Tagged, Continuation };
    Kind kind = Kind::Untagged;
    QByteArray tag;
    // `* 12 FETCH (...)`: number 12, name FETCH. `a1 OK [...] text`: name OK.
    std::optional<quint32> number;
    QByteArray name; // upper case
    QByteArray code; // the response code in brackets, if any
    QByteArray text; // the human-readable rest of a status response
    std::vector<ImapValue> values;

    bool isStatus() const;
    // The value that follows the item `name` in the first list (FETCH items).
    const ImapValue *fetchItem(const char *name) const;
};

class ImapResponseParser {
public:
    static constexpr qsizetype kMaxLineLength = 64 * 1024;
    static constexpr int kMaxLiterals = 256;
    // All literals of one response together: the largest one asked for,
    // and this much besides (a structure's strings, a part's header).
    static constexpr qsizetype kLiteralSlack = 1024 * 1024;
    static constexpr int kMaxDepth = 32;

    // The largest literal the next responses may carry.
    void setLiteralLimit(qsizetype bytes) { m_literalLimit = bytes; }
    qsizetype literalLimit() const { return m_literalLimit; }

    void feed(QByteArrayView bytes) { m_buffer.append(bytes); }
    // Bytes the parser still wants before the response in hand is whole.
    qsizetype bufferedBytes() const { return m_buffer.size(); }

    enum class Status { NeedMore, Response, Error };
    Status next(ImapResponse *response, QString *error);
    void reset();

private:
    QByteArray m_buffer;
    qsizetype m_literalLimit = 0;
    // Framing of the response in hand: how far it has been checked.
    qsizetype m_scanned = 0;     // bytes of m_buffer known to belong to it
    qsizetype m_lineBytes = 0;   // of those, line bytes (literal data excluded)
    int m_literals = 0;
    qsizetype m_literalBytes = 0;
};

// Parses one whole response (line and literals); used by the parser and
// by its tests. Returns false with *error set when it is malformed.
bool parseImapResponse(QByteArrayView bytes, ImapResponse *response, QString *error);

} // namespace mail
