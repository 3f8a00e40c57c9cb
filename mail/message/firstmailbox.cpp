#include "mail/message/firstmailbox.h"

namespace mail {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One entry of the list as it is read: the text outside angle brackets and
// what is inside them, each without comments and blanks outside quotes.
struct Entry {
    std::string plain, angle;
    bool angled = false; // an angle bracket opened: its content is the address
    size_t plainAt = std::string::npos, angleAt = std::string::npos; // the '@' outside quotes

    bool empty() const { return plain.empty() && !angled; }
    void append(char c, bool inAngle, bool quoted)
    {
        std::string &to = inAngle ? angle : plain;
        if (c == '@' && !quoted)
            (inAngle ? angleAt : plainAt) = to.size();
        to += c;
    }

    // The address it names; empty when it names none.
    std::string address() const
    {
        const std::string &text = angled ? angle : plain;
        const size_t at = angled ? angleAt : plainAt;
        if (at == std::string::npos || at == 0 || at + 1 == text.size()
            || text.find_first_of("<>") != std::string::npos)
            return {};
        return text;
    }
};

} // namespace

std::string firstMailbox(std::string_view value)
{
    Entry entry;
    int commentDepth = 0;
    bool inQuote = false, inAngle = false, inGroup = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (inQuote) {
            if (c == '"') {
                inQuote = false;
            } else if (c == '\\' && i + 1 < value.size()) {
                entry.append(value[++i], inAngle, true);
            } else if (c != '\r' && c != '\n') {
                entry.append(c, inAngle, true);
            }
            continue;
        }
        if (commentDepth > 0) {
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++commentDepth; // an int: a value is at most a few KiB
            else if (c == ')')
                --commentDepth;
            continue;
        }
        switch (c) {
        case '(':
            commentDepth = 1;
            break;
        case '"':
            inQuote = true;
            break;
        case '<':
            if (inAngle) {
                entry.append(c, true, false); // no address holds one: it is refused
            } else {
                inAngle = true;
                entry.angled = true;
                entry.angle.clear();
                entry.angleAt = std::string::npos;
            }
            break;
        case '>':
            if (inAngle)
                inAngle = false;
            else
                entry.append(c, false, false);
            break;
        case ':':
            if (!inAngle && !inGroup) {
                // What came before named a group: its first member is meant.
                inGroup = true;
                entry = Entry();
            } else {
                entry.append(c, inAngle, false);
            }
            break;
        case ',':
        case ';':
            if (inAngle) {
                entry.append(c, true, false);
                break;
            }
            if (!entry.empty())
                return entry.address();
            if (c == ';' && inGroup)
                return {}; // a group without members
            break;
        default:
            if (!isBlank(c))
                entry.append(c, inAngle, false);
        }
    }
    return entry.address();
}

} // namespace mail
