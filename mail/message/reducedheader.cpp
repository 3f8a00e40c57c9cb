#include "mail/message/reducedheader.h"

#include "mail/message/textpart.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace mail {

namespace {

// The header fields the reader uses; of each only the first, the one that
// counts, and only when it is no longer than it needs to be. The last
// three say what a part holds.
struct FieldName {
    std::string_view name;
    size_t limit;
};
constexpr FieldName kFields[] = {
    {"To", 8192},
    {"From", 8192},
    {"Subject", 32768},
    {"Authentication-Results", 8192},
    {"Content-Type", 8192},
    {"Content-Transfer-Encoding", 8192},
    {"Content-Disposition", 8192},
};
constexpr int kFirstPartField = 4;
// No name above is longer; a colon further on ends no name of ours.
constexpr size_t kLongestName = 32;

// Which of the fields above a header line begins, or -1.
int fieldOf(std::string_view line)
{
    const size_t colon = line.substr(0, kLongestName).find(':');
    if (colon == std::string_view::npos)
        return -1;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    for (int i = 0; i < int(std::size(kFields)); ++i)
        if (equalsIgnoringCase(name, kFields[i].name))
            return i;
    return -1;
}

} // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                  return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
              });
}

void ReducedHeader::add(std::string_view piece, bool startsLine)
{
    if (m_cut)
        return;
    if (startsLine) {
        const bool folded = piece.front() == ' ' || piece.front() == '\t';
        if (++m_lines > kHeaderLines || m_bytes >= kHeaderLimit) {
            // Not looked at further: a field that may go on there is left out.
            m_cut = true;
            if (folded)
                leaveOut(QStringLiteral("goes on beyond what is read of the header"));
            return;
        }
        if (!folded)
            startField(fieldOf(piece));
    }
    m_bytes += qsizetype(piece.size());
    if (!m_target)
        return;
    m_target->append(piece);
    m_lineOpen = piece.back() != '\n';
    if (!m_lineOpen)
        endLine();
    else if (tooLong())
        leaveOut(longerThanItsLimit());
}

void ReducedHeader::finish()
{
    if (m_lineOpen)
        endLine();
}

void ReducedHeader::startField(int field)
{
    const bool first = field >= 0 && !(m_seen & (1u << field));
    m_target = !first ? nullptr : field >= kFirstPartField ? &m_part : &m_message;
    if (!first)
        return;
    m_seen |= 1u << field;
    m_field = field;
    m_fieldStart = m_target->size();
}

// Each line kept ends in CRLF, whatever it ended in, so that the
// header reads the same when it is reduced again.
void ReducedHeader::endLine()
{
    while (m_target->size() > m_fieldStart && (m_target->back() == '\n' || m_target->back() == '\r'))
        m_target->pop_back();
    m_target->append("\r\n");
    m_lineOpen = false;
    if (tooLong())
        leaveOut(longerThanItsLimit());
}

bool ReducedHeader::tooLong() const
{
    return m_target->size() - m_fieldStart > kFields[m_field].limit;
}

QString ReducedHeader::longerThanItsLimit() const
{
    return QStringLiteral("is longer than %1 KiB").arg(kFields[m_field].limit / 1024);
}

// Left out whole: a field cut short could read as another.
void ReducedHeader::leaveOut(const QString &why)
{
    if (!m_target)
        return;
    m_target->resize(m_fieldStart);
    m_target = nullptr;
    m_lineOpen = false;
    const std::string_view name = kFields[m_field].name;
    m_leftOut.append(QStringLiteral("the %1 field %2: left out")
                         .arg(QLatin1StringView(name.data(), qsizetype(name.size())), why));
}

std::string flatMessage(std::string_view messageFields, std::string_view partFields, std::string_view body)
{
    static constexpr std::string_view kVersion = "MIME-Version: 1.0\r\n";
    std::string message;
    message.reserve(messageFields.size() + kVersion.size() + partFields.size() + 2 + body.size());
    message.append(messageFields).append(kVersion).append(partFields).append("\r\n").append(body);
    return message;
}

} // namespace mail
