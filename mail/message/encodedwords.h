#pragma once

// Header text with its encoded words ("=?charset?Q?...?=" and
// "=?charset?B?...?=") decoded, as UTF-8, in one pass.

#include <string>
#include <string_view>

namespace mail {

// Blanks between two encoded words go; all other text stays as written,
// including blanks at either end. A word in a charset no converter knows
// keeps its bytes; one that does not parse stays as written.
std::string decodeEncodedWords(std::string_view text);

} // namespace mail
