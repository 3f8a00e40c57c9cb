#pragma once

// A Content-Type or Content-Disposition value: what comes before the first
// ';' and the parameters after it, read in one pass.

#include <string>
#include <string_view>

namespace mail {

struct ContentField {
    // Content-Type: "text" and "plain"; Content-Disposition: "attachment" and "".
    std::string type, subtype;
    std::string boundary, charset;
    bool hasBoundary = false;

    // Its value as written, unfolded or not.
    static ContentField parse(std::string_view value);
};

} // namespace mail
