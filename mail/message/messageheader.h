#pragma once

// The header fields and the body of a message of one part, as the reader
// flattens it: read in one pass, nothing copied.

#include <string_view>
#include <utility>
#include <vector>

namespace mail {

class MessageHeader {
public:
    explicit MessageHeader(std::string_view message);

    // The first field of that name (in any case): its value as written
    // after the colon, folds and all; empty when there is none.
    std::string_view field(std::string_view name) const;
    bool has(std::string_view name) const;
    // What follows the blank line; empty without one.
    std::string_view body() const { return m_body; }

private:
    const std::pair<std::string_view, std::string_view> *find(std::string_view name) const;

    std::vector<std::pair<std::string_view, std::string_view>> m_fields;
    std::string_view m_body;
};

} // namespace mail
