#pragma once

// Text in a named charset, as UTF-8, through Qt's converters.

#include <string>
#include <string_view>

namespace mail {

// UTF-8 and US-ASCII (and no name at all) are taken as they are, invalid
// sequences and all; UTF-16 without a byte order mark is big-endian. A
// charset no converter knows gives false and leaves `out` alone.
bool toUtf8(std::string_view bytes, std::string_view charset, std::string *out);

} // namespace mail
