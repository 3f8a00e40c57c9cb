#pragma once

// The transfer encodings a text part may come in, decoded in one pass.
// Whatever the input, the output is no longer than it; characters that
// belong to no encoding are taken as mail readers have always taken them,
// so that a damaged text still shows what can be shown.

#include <string>
#include <string_view>

namespace mail {

enum class TransferEncoding { Identity, QuotedPrintable, Base64, Unknown };

// From a Content-Transfer-Encoding value; none or blank: Identity.
TransferEncoding transferEncodingOf(std::string_view value);

// Blanks and line ends are passed over; a character outside the alphabet
// counts as all bits set; a padding '=' ends its group; a group left short
// at the end is dropped.
std::string decodeBase64(std::string_view encoded);

// "=XX" is one byte (a digit that is not hexadecimal counts as 0); "=" at
// a line's end joins the lines; "=" at the very end goes.
std::string decodeQuotedPrintable(std::string_view encoded);

} // namespace mail
