#pragma once

// The bare address of the first mailbox in a To or From value: display
// names, comments, groups and angle brackets taken off, quoted local parts
// unquoted, in one pass with no recursion.

#include <string>
#include <string_view>

namespace mail {

// Empty when the first address is no mailbox ("local@domain") or a group
// without members. Empty entries of the list are passed over.
std::string firstMailbox(std::string_view value);

} // namespace mail
