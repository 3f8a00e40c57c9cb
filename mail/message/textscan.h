#pragma once

// Small scans the header and body decoders share; what counts as a blank
// differs between them and is theirs to say.

#include <string_view>

namespace mail {

// A hexadecimal digit's value (either case), -1 for any other byte.
inline int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The text without the bytes `isBlank` names at either end.
template <typename Blank>
std::string_view trimmedOf(std::string_view text, Blank isBlank)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace mail
