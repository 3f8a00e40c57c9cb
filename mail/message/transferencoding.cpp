#include "mail/message/transferencoding.h"

#include "mail/message/reducedheader.h"
#include "mail/message/textscan.h"

#include <algorithm>

namespace mail {

namespace {

constexpr unsigned char kInvalid = 0xff;

unsigned char base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return kInvalid;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A broken escape's digit counts as 0, as readers of broken mail have it.
int hexValue(char c)
{
    return std::max(0, hexDigitValue(c));
}

std::string_view trimmed(std::string_view text)
{
    return trimmedOf(text, isBlank);
}

} // namespace

TransferEncoding transferEncodingOf(std::string_view value)
{
    const std::string_view name = trimmed(value);
    if (name.empty() || equalsIgnoringCase(name, "7bit") || equalsIgnoringCase(name, "8bit")
        || equalsIgnoringCase(name, "binary"))
        return TransferEncoding::Identity;
    if (equalsIgnoringCase(name, "quoted-printable"))
        return TransferEncoding::QuotedPrintable;
    if (equalsIgnoringCase(name, "base64"))
        return TransferEncoding::Base64;
    return TransferEncoding::Unknown;
}

std::string decodeBase64(std::string_view encoded)
{
    std::string out;
    out.reserve(encoded.size() / 4 * 3 + 3);
    unsigned char group[4];
    int count = 0;
    for (const char c : encoded) {
        if (isBlank(c))
            continue;
        group[count++] = static_cast<unsigned char>(c);
        if (count < 4)
            continue;
        count = 0;
        unsigned char v[4];
        for (int i = 0; i < 4; ++i)
            v[i] = base64Value(group[i]);
        out += char((v[0] << 2) | (v[1] >> 4));
        if (group[2] == '=')
            continue;
        out += char((v[1] << 4) | (v[2] >> 2));
        if (group[3] == '=')
            continue;
        out += char((v[2] << 6) | v[3]);
    }
    return out;
}

std::string decodeQuotedPrintable(std::string_view encoded)
{
    std::string out;
    out.reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c != '=') {
            out += c;
            continue;
        }
        if (i + 1 == encoded.size())
            break;
        if (encoded[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (encoded[i + 1] == '\r') {
            i += i + 2 < encoded.size() && encoded[i + 2] == '\n' ? 2 : 1;
            continue;
        }
        if (i + 2 == encoded.size())
            break;
        out += char((hexValue(encoded[i + 1]) << 4) | hexValue(encoded[i + 2]));
        i += 2;
    }
    return out;
}

} // namespace mail
