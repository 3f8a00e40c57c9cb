#pragma once

// A message's header reduced, as it is read, to the fields the reader
// uses, and the flat message made of what was kept; the text part's
// reader is built on it.

#include <QString>
#include <QStringList>

#include <string>
#include <string_view>

namespace mail {

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// A header reduced, as it is read, to the fields the reader uses, each with
// its folded lines ending in CRLF; of the rest nothing is kept. Only so much
// of it is looked at: a header of 200,000 fields costs no more than one of ten.
class ReducedHeader {
public:
    // A piece of one of its lines (not the blank line that ends it).
    void add(std::string_view piece, bool startsLine);
    void finish();

    // To, From, Subject, Authentication-Results.
    const std::string &messageFields() const { return m_message; }
    // Content-Type, Content-Transfer-Encoding, Content-Disposition.
    const std::string &partFields() const { return m_part; }
    // It went on beyond what was looked at.
    bool cut() const { return m_cut; }
    // Which fields were left out, and why.
    const QStringList &leftOut() const { return m_leftOut; }

private:
    void startField(int field);
    void endLine();
    bool tooLong() const;
    QString longerThanItsLimit() const;
    void leaveOut(const QString &why);

    std::string m_message, m_part;
    std::string *m_target = nullptr; // where the current field goes; none: left out
    int m_field = 0;
    size_t m_fieldStart = 0;
    bool m_lineOpen = false;
    unsigned m_seen = 0;
    int m_lines = 0;
    qsizetype m_bytes = 0;
    bool m_cut = false;
    QStringList m_leftOut;
};

// The message header's fields, the part's, and the body, as one message.
std::string flatMessage(std::string_view messageFields, std::string_view partFields, std::string_view body);

} // namespace mail
