#pragma once

// Reads IMAP server responses (RFC 3501) from the bytes of a connection, in
// one pass: each line is scanned once, as its bytes arrive, and values go
// straight into the response in hand, lists through a chain of open parents.
// Everything the server decides is bounded before memory is reserved for
// it: the length of a line, the size of a literal (never more than the
// client asked for) and the number of literals; nesting is bounded by the
// line. A response that breaks a bound is an error: the caller drops the
// connection.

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

    ImapValue() = default;
    ImapValue(Kind k, QByteArray t) : kind(k), text(std::move(t)) {}
    // Lists may nest as deep as a line allows: copied and freed without
    // recursion, so that no depth can exhaust the stack.
    ImapValue(const ImapValue &other);
    ImapValue &operator=(const ImapValue &other);
    ImapValue(ImapValue &&) noexcept = default;
    ImapValue &operator=(ImapValue &&other) noexcept;
    ~ImapValue();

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

    // The largest literal the next responses may carry.
    void setLiteralLimit(qsizetype bytes) { m_literalLimit = bytes; }
    qsizetype literalLimit() const { return m_literalLimit; }
    // The longest line (literals aside) the next responses may carry; a
    // message's structure asked for may take more than other answers.
    void setLineLimit(qsizetype bytes) { m_lineLimit = bytes; }

    void feed(QByteArrayView bytes);
    // Bytes received and not yet given out as a response.
    qsizetype bufferedBytes() const { return m_buffer.size() - m_start; }

    enum class Status { NeedMore, Response, Error };
    Status next(ImapResponse *response, QString *error);
    void reset();

private:
    enum class Stage { Start, Values, Literal };
    bool parseLine(QByteArrayView line, QString *error);
    bool parseStart(QByteArrayView line, qsizetype *at, QString *error);
    bool parseValues(QByteArrayView line, qsizetype at, QString *error);
    std::vector<ImapValue> &container();
    void finishResponse();

    QByteArray m_buffer;
    qsizetype m_start = 0;   // where the response in hand begins in m_buffer
    qsizetype m_scanned = 0; // bytes of the line in hand already searched for its end
    qsizetype m_literalLimit = 0;
    qsizetype m_lineLimit = kMaxLineLength;
    qsizetype m_noCloseFrom = 0; // the line in hand holds no ']' from here on

    // The response in hand.
    Stage m_stage = Stage::Start;
    bool m_complete = false;
    ImapResponse m_response;
    std::vector<ImapValue *> m_open; // lists not yet closed, innermost last
    qsizetype m_literal = 0;         // bytes of literal data awaited
    qsizetype m_lineBytes = 0;       // line bytes so far (literal data excluded)
    int m_literals = 0;
    qsizetype m_literalBytes = 0;
};

// Parses one whole response (line and literals); used by its tests.
// Returns false with *error set when it is malformed.
bool parseImapResponse(QByteArrayView bytes, ImapResponse *response, QString *error);

} // namespace mail
