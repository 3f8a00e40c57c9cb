#include "mail/signed/signedparts.h"

#include "mail/message/reducedheader.h"
#include "mail/message/textpart.h"

#include <QByteArray>

#include <vector>

namespace mail {

namespace {

using Format = SignatureFacts::Format;

struct Line {
    std::string_view text; // without its line end
    size_t start = 0;      // where it begins in the whole
    size_t end = 0;        // past its line end
};

// The line that begins at `at`, split at LF (a CR before it belongs to the
// line end); the last line may have none. Lines are read one at a time:
// nothing is kept of a text but what is made of it.
Line lineAt(std::string_view text, size_t at)
{
    const size_t lf = text.find('\n', at);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    size_t textEnd = lf == std::string_view::npos ? text.size() : lf;
    if (textEnd > at && text[textEnd - 1] == '\r')
        --textEnd;
    return {text.substr(at, textEnd - at), at, end};
}

// The text's lines joined with CRLF, as the signer's program hashed them.
std::string canonical(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t at = 0; at < text.size();) {
        const Line line = lineAt(text, at);
        if (at > 0)
            out += "\r\n";
        out.append(line.text);
        at = line.end;
    }
    if (text.ends_with('\n'))
        out += "\r\n";
    return out;
}

// Where the line end before `lineStart` begins: it belongs to the delimiter that follows.
size_t beforeLineEnd(std::string_view text, size_t lineStart)
{
    size_t end = lineStart;
    if (end > 0 && text[end - 1] == '\n')
        --end;
    if (end > 0 && text[end - 1] == '\r')
        --end;
    return end;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::string trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// An entity's header: the fields this reader needs, unfolded, and where the body begins.
struct EntityHeader {
    std::string type = "text/plain"; // lower case, without parameters
    std::string parameters;          // what follows the type's ';'
    std::string encoding;            // Content-Transfer-Encoding, lower case
    bool hasSubject = false;
    size_t bodyStart = 0;            // where the body begins
    bool complete = false;           // a blank line ended it within the bounds
};

EntityHeader readHeader(std::string_view text)
{
    EntityHeader header;
    std::string field;
    const auto take = [&header](const std::string &whole) {
        const size_t colon = whole.find(':');
        if (colon == std::string::npos)
            return;
        const std::string name = lower(trimmed(std::string_view(whole).substr(0, colon)));
        const std::string value = trimmed(std::string_view(whole).substr(colon + 1));
        if (name == "content-type") {
            const size_t semicolon = value.find(';');
            header.type = lower(trimmed(std::string_view(value).substr(0, semicolon)));
            header.parameters = semicolon == std::string::npos ? std::string() : value.substr(semicolon + 1);
        } else if (name == "content-transfer-encoding") {
            header.encoding = lower(value);
        } else if (name == "subject") {
            header.hasSubject = true;
        }
    };
    size_t at = 0;
    for (int lines = 0; at < text.size() && lines < kHeaderLines; ++lines) {
        const Line line = lineAt(text, at);
        at = line.end;
        if (at > size_t(kHeaderLimit)) {
            header.bodyStart = text.size();
            return header;
        }
        if (!line.text.empty() && (line.text[0] == ' ' || line.text[0] == '\t')) {
            field.append(line.text);
            continue;
        }
        take(field);
        field.clear();
        if (line.text.empty()) {
            header.bodyStart = at;
            header.complete = true;
            return header;
        }
        field.assign(line.text);
    }
    take(field);
    header.bodyStart = text.size();
    return header;
}

// One parameter's value (RFC 2045), quotes and backslashes undone; empty when absent.
std::string parameter(std::string_view parameters, std::string_view wanted)
{
    size_t at = 0;
    while (at < parameters.size()) {
        const size_t equals = parameters.find('=', at);
        if (equals == std::string_view::npos)
            return {};
        std::string name = lower(trimmed(parameters.substr(at, equals - at)));
        if (const size_t semicolon = name.rfind(';'); semicolon != std::string::npos)
            name = trimmed(std::string_view(name).substr(semicolon + 1));
        size_t i = equals + 1;
        while (i < parameters.size() && (parameters[i] == ' ' || parameters[i] == '\t'))
            ++i;
        std::string value;
        if (i < parameters.size() && parameters[i] == '"') {
            for (++i; i < parameters.size() && parameters[i] != '"'; ++i) {
                if (parameters[i] == '\\' && i + 1 < parameters.size())
                    ++i;
                value += parameters[i];
            }
            ++i;
        } else {
            while (i < parameters.size() && parameters[i] != ';')
                value += parameters[i++];
            value = trimmed(value);
        }
        while (i < parameters.size() && parameters[i] != ';')
            ++i;
        if (name == wanted)
            return value;
        at = i + 1;
    }
    return {};
}

std::string quotedPrintableDecoded(std::string_view text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const Line line = lineAt(text, at);
        at = line.end;
        std::string_view rest = line.text;
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
            rest.remove_suffix(1);
        bool soft = false;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '=') {
                out += rest[i];
            } else if (i + 1 == rest.size()) {
                soft = true;
            } else if (i + 2 < rest.size() && isxdigit(uchar(rest[i + 1])) && isxdigit(uchar(rest[i + 2]))) {
                out += char(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += '=';
            }
        }
        if (!soft && line.end > line.start + line.text.size())
            out += "\r\n";
    }
    return out;
}

std::string decoded(std::string_view body, const std::string &encoding)
{
    if (encoding == "base64") {
        const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromRawData(body.data(), qsizetype(body.size())));
        return bytes.toStdString();
    }
    if (encoding == "quoted-printable")
        return quotedPrintableDecoded(body);
    return std::string(body);
}

SignedParts multipartSigned(const EntityHeader &header, std::string_view raw)
{
    SignedParts parts;
    const std::string protocol = lower(parameter(header.parameters, "protocol"));
    if (protocol == "application/pgp-signature")
        parts.format = Format::PgpMime;
    else if (protocol == "application/pkcs7-signature" || protocol == "application/x-pkcs7-signature")
        parts.format = Format::Smime;
    else {
        parts.problem = QStringLiteral("multipart/signed of protocol \"%1\", which the panel does not read")
                            .arg(QString::fromStdString(protocol).left(80));
        return parts;
    }
    const std::string boundary = parameter(header.parameters, "boundary");
    if (boundary.empty() || boundary.size() > 70) {
        parts.problem = QStringLiteral("multipart/signed without a usable boundary");
        return parts;
    }
    const std::string delimiter = "--" + boundary;
    // The delimiters' lines, by where they begin and end; a third one is
    // never looked for: the count is all the message that it is wrong.
    std::vector<Line> at;
    size_t opened = 0;
    std::optional<Line> close;
    for (size_t next = header.bodyStart; next < raw.size() && !close;) {
        const Line line = lineAt(raw, next);
        next = line.end;
        if (line.text.substr(0, delimiter.size()) != delimiter)
            continue;
        const std::string rest = trimmed(line.text.substr(delimiter.size()));
        if (rest.empty() && ++opened <= 2)
            at.push_back(line);
        else if (rest == "--")
            close = line;
    }
    if (opened != 2 || !close) {
        parts.problem = QStringLiteral("multipart/signed holds %1 parts%2, not a signed part and its signature")
                            .arg(opened)
                            .arg(close ? QString() : QStringLiteral(" and no closing delimiter"));
        return parts;
    }
    // The line end before each delimiter belongs to it.
    parts.signedData = canonical(raw.substr(at[0].end, beforeLineEnd(raw, at[1].start) - at[0].end));
    const std::string_view signaturePart = raw.substr(at[1].end, beforeLineEnd(raw, close->start) - at[1].end);
    const EntityHeader signatureHeader = readHeader(signaturePart);
    const std::string expected = parts.format == Format::PgpMime ? "application/pgp-signature" : protocol;
    if (signatureHeader.type != expected && !(parts.format == Format::Smime && signatureHeader.type.find("pkcs7-signature") != std::string::npos)) {
        parts.problem = QStringLiteral("the second part of multipart/signed is %1, not its signature")
                            .arg(QString::fromStdString(signatureHeader.type).left(80));
        return parts;
    }
    parts.signature = decoded(signaturePart.substr(signatureHeader.bodyStart), signatureHeader.encoding);
    return parts;
}

std::optional<QString> textOf(const std::string &bytes, const std::string &charset)
{
    const std::string name = lower(charset);
    if (name == "iso-8859-1" || name == "latin1" || name == "us-ascii" || name == "windows-1252")
        return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

} // namespace

std::optional<std::string> clearsignedBody(std::string_view block)
{
    // The first line is the armour's; its header ("Hash: SHA256") ends at a blank line.
    size_t at = lineAt(block, 0).end;
    while (at < block.size()) {
        const Line line = lineAt(block, at);
        at = line.end;
        if (trimmed(line.text).empty())
            break;
    }
    std::string out;
    for (bool first = true; at < block.size(); first = false) {
        const Line line = lineAt(block, at);
        at = line.end;
        std::string_view text = line.text;
        if (text.substr(0, 29) == "-----BEGIN PGP SIGNATURE-----")
            return out;
        if (text.substr(0, 2) == "- ")
            text.remove_prefix(2);
        if (!first)
            out += "\r\n";
        out.append(text);
    }
    return std::nullopt;
}

SignedParts findSignedParts(std::string_view raw)
{
    const EntityHeader header = readHeader(raw);
    SignedParts parts;
    if (header.type == "multipart/signed")
        return multipartSigned(header, raw);
    if (header.type == "application/pkcs7-mime" || header.type == "application/x-pkcs7-mime") {
        parts.format = Format::SmimeOpaque;
        if (lower(parameter(header.parameters, "smime-type")) != "signed-data") {
            parts.problem = QStringLiteral("application/pkcs7-mime that is not signed-data (an encrypted message?)");
            return parts;
        }
        parts.signedData = decoded(raw.substr(header.bodyStart), header.encoding);
        return parts;
    }
    if (header.type != "text/plain" || header.bodyStart >= raw.size())
        return parts;
    const std::string body = decoded(raw.substr(header.bodyStart), header.encoding);
    std::optional<size_t> begin;
    for (size_t at = 0; at < body.size();) {
        const Line line = lineAt(body, at);
        at = line.end;
        if (!begin && trimmed(line.text) == "-----BEGIN PGP SIGNED MESSAGE-----") {
            begin = line.start;
            parts.format = Format::Clearsigned;
        } else if (begin && trimmed(line.text) == "-----END PGP SIGNATURE-----") {
            // Only this block is verified: a second one after it is text outside it.
            parts.signedData = canonical(std::string_view(body).substr(*begin, line.start + line.text.size() - *begin))
                               + "\r\n";
            if (const auto text = clearsignedBody(parts.signedData))
                parts.clearsignedText = textOf(*text, parameter(header.parameters, "charset"));
            break;
        }
    }
    if (!begin)
        return parts;
    if (!parts.clearsignedText)
        parts.problem = QStringLiteral("a clearsigned block without its signature");
    return parts;
}

SignedTexts readSignedEntity(std::string_view entity)
{
    SignedTexts texts;
    const EntityHeader header = readHeader(entity);
    if (header.type == "multipart/signed" || header.type.find("pkcs7-mime") != std::string::npos) {
        texts.problem = QStringLiteral("the signed part is itself signed: a nest of signatures is not read");
        return texts;
    }
    // The shown text of the signed part, read as the panel reads any message.
    const MessageFields fields = fieldsOf(flattenMessage(entity));
    if (header.hasSubject)
        texts.subject = fields.subject;
    texts.body = fields.body;
    return texts;
}

} // namespace mail
