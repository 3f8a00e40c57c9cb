#include "mail/message/contentfield.h"

#include "mail/message/reducedheader.h"
#include "mail/message/textscan.h"

namespace mail {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view text)
{
    return trimmedOf(text, isBlank);
}

// A parameter's value from `at` on, quoted or not, and where it ends (at
// the ';' after it or the end). A quote never closed runs to the end.
std::string valueAt(std::string_view text, size_t *at)
{
    size_t i = *at;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size())
                ++i;
            else if (text[i] == '\r' || text[i] == '\n')
                continue; // a fold inside the quotes
            value += text[i];
        }
        while (i < text.size() && text[i] != ';')
            ++i;
    } else {
        const size_t start = i;
        while (i < text.size() && text[i] != ';')
            ++i;
        value = trimmed(text.substr(start, i - start));
    }
    *at = i;
    return value;
}

} // namespace

ContentField ContentField::parse(std::string_view value)
{
    ContentField field;
    size_t i = value.find(';');
    const std::string_view media = trimmed(value.substr(0, i));
    const size_t slash = media.find('/');
    field.type = trimmed(media.substr(0, slash));
    if (slash != std::string_view::npos)
        field.subtype = trimmed(media.substr(slash + 1));
    while (i < value.size()) {
        ++i; // the ';'
        const size_t nameStart = i;
        while (i < value.size() && value[i] != '=' && value[i] != ';')
            ++i;
        if (i >= value.size() || value[i] == ';')
            continue; // a parameter without a value
        const std::string_view name = trimmed(value.substr(nameStart, i - nameStart));
        ++i; // the '='
        std::string parameter = valueAt(value, &i);
        if (equalsIgnoringCase(name, "boundary") && !field.hasBoundary) {
            field.boundary = std::move(parameter);
            field.hasBoundary = true;
        } else if (equalsIgnoringCase(name, "charset") && field.charset.empty()) {
            field.charset = std::move(parameter);
        }
    }
    return field;
}

} // namespace mail
