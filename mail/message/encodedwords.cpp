#include "mail/message/encodedwords.h"

#include "mail/message/textcharset.h"
#include "mail/message/textscan.h"
#include "mail/message/transferencoding.h"

#include <optional>

namespace mail {

namespace {

// Far beyond the 75 characters a sender may use: longer ones are text.
constexpr size_t kLongestCharset = 64;
constexpr size_t kLongestWord = 1024;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string decodeQ(std::string_view encoded)
{
    std::string out;
    out.reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < encoded.size() && hexDigitValue(encoded[i + 1]) >= 0
                   && hexDigitValue(encoded[i + 2]) >= 0) {
            out += char(hexDigitValue(encoded[i + 1]) << 4 | hexDigitValue(encoded[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

struct EncodedWord {
    size_t size = 0; // of the word as written
    std::string text; // decoded, UTF-8
};

// The encoded word at `at` (its "=?"), if one stands there. Each look is
// bounded: a text of many "=?" costs no more than a few times its size.
std::optional<EncodedWord> encodedWordAt(std::string_view text, size_t at)
{
    if (text.substr(at, 2) != "=?")
        return std::nullopt;
    const size_t charsetStart = at + 2;
    size_t i = charsetStart;
    while (i < text.size() && i - charsetStart <= kLongestCharset && text[i] != '?' && !isBlank(text[i]))
        ++i;
    if (i >= text.size() || text[i] != '?' || i == charsetStart)
        return std::nullopt;
    std::string_view charset = text.substr(charsetStart, i - charsetStart);
    // A language after '*' says nothing of the bytes.
    charset = charset.substr(0, charset.find('*'));
    if (i + 2 >= text.size() || text[i + 2] != '?')
        return std::nullopt;
    const char encoding = text[i + 1];
    const bool q = encoding == 'Q' || encoding == 'q';
    if (!q && encoding != 'B' && encoding != 'b')
        return std::nullopt;
    const size_t encodedStart = i + 3;
    size_t end = encodedStart;
    while (end + 1 < text.size() && end - at < kLongestWord && !isBlank(text[end])
           && !(text[end] == '?' && text[end + 1] == '='))
        ++end;
    if (end + 1 >= text.size() || text[end] != '?' || text[end + 1] != '=')
        return std::nullopt;
    const std::string_view encoded = text.substr(encodedStart, end - encodedStart);
    const std::string bytes = q ? decodeQ(encoded) : decodeBase64(encoded);
    EncodedWord word;
    word.size = end + 2 - at;
    if (!toUtf8(bytes, charset, &word.text))
        word.text = bytes;
    return word;
}

} // namespace

std::string decodeEncodedWords(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Blanks after an encoded word wait for what follows: another one drops them.
    bool afterWord = false;
    size_t blanksStart = 0;
    for (size_t i = 0; i < text.size();) {
        if (isBlank(text[i])) {
            if (!afterWord)
                out += text[i];
            ++i;
            continue;
        }
        if (const auto word = encodedWordAt(text, i)) {
            out += word->text;
            i += word->size;
            afterWord = true;
            blanksStart = i;
            continue;
        }
        if (afterWord)
            out.append(text.substr(blanksStart, i - blanksStart));
        afterWord = false;
        out += text[i];
        ++i;
    }
    if (afterWord)
        out.append(text.substr(blanksStart));
    return out;
}

} // namespace mail
