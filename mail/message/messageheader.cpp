#include "mail/message/messageheader.h"

#include "mail/message/reducedheader.h"

namespace mail {

MessageHeader::MessageHeader(std::string_view message)
{
    size_t at = 0;
    bool open = false; // the last field may go on in a folded line
    while (at < message.size()) {
        const size_t newline = message.find('\n', at);
        const size_t end = newline == std::string_view::npos ? message.size() : newline + 1;
        std::string_view line = message.substr(at, end - at);
        const size_t next = end;
        std::string_view content = line;
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
            content.remove_suffix(1);
        if (content.empty()) {
            if (line.back() == '\n')
                m_body = message.substr(next);
            return;
        }
        if (content.front() == ' ' || content.front() == '\t') {
            if (open) {
                auto &value = m_fields.back().second;
                value = std::string_view(value.data(), size_t(content.data() + content.size() - value.data()));
            }
        } else if (const size_t colon = content.find(':'); colon != std::string_view::npos) {
            std::string_view name = content.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            m_fields.emplace_back(name, content.substr(colon + 1));
            open = true;
        } else {
            open = false; // no field: what is folded under it belongs to none
        }
        at = next;
    }
}

const std::pair<std::string_view, std::string_view> *MessageHeader::find(std::string_view name) const
{
    for (const auto &field : m_fields)
        if (equalsIgnoringCase(field.first, name))
            return &field;
    return nullptr;
}

std::string_view MessageHeader::field(std::string_view name) const
{
    const auto *found = find(name);
    return found ? found->second : std::string_view();
}

bool MessageHeader::has(std::string_view name) const
{
    return find(name) != nullptr;
}

} // namespace mail
