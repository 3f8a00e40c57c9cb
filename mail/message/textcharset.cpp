#include "mail/message/textcharset.h"

#include "mail/message/reducedheader.h"

#include <QStringDecoder>

namespace mail {

namespace {

bool takenAsItIs(std::string_view charset)
{
    return charset.empty() || equalsIgnoringCase(charset, "utf-8") || equalsIgnoringCase(charset, "us-ascii");
}

} // namespace

bool toUtf8(std::string_view bytes, std::string_view charset, std::string *out)
{
    if (takenAsItIs(charset)) {
        out->assign(bytes);
        return true;
    }
    // Qt takes UTF-16 without a mark as the machine's order; mail is big-endian.
    const bool utf16 = equalsIgnoringCase(charset, "utf-16");
    const bool marked = bytes.size() >= 2
                        && ((bytes[0] == '\xfe' && bytes[1] == '\xff') || (bytes[0] == '\xff' && bytes[1] == '\xfe'));
    const std::string name(utf16 && !marked ? std::string_view("utf-16be") : charset);
    QStringDecoder decoder(name.c_str());
    if (!decoder.isValid())
        return false;
    QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    // A character cut short at the end still shows that something was there.
    if (utf16 && bytes.size() % 2 != 0)
        text += QChar(QChar::ReplacementCharacter);
    *out = text.toStdString();
    return true;
}

} // namespace mail
