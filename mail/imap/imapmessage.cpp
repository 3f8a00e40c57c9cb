// Reading one message: its size, its structure, and the header and text
// part the reader needs of it.

#include "mail/imap/imapinbox.h"

#include <algorithm>
#include <vector>
#include <utility>

namespace mail {

namespace {

struct TextSection {
    QByteArray section; // empty: none
    quint32 octets = 0;
};

// The text part the reader shows, from a BODYSTRUCTURE: the first plain
// part, else the first HTML part; message/rfc822 parts are not entered.
// Walked with a stack of its own: a structure may nest as deep as a line.
void findText(const ImapValue &structure, TextSection *plain, TextSection *html)
{
    struct Pending {
        const ImapValue *body;
        QByteArray section;
    };
    std::vector<Pending> pending{{&structure, {}}};
    while (!pending.empty()) {
        const Pending next = std::move(pending.back());
        pending.pop_back();
        const ImapValue &body = *next.body;
        if (body.kind != ImapValue::Kind::List || body.items.empty())
            continue;
        const auto &items = body.items;
        if (items.front().kind == ImapValue::Kind::List) {
            // The parts, then the multipart's subtype and extensions; the first part is looked at first.
            const auto parts = std::find_if(items.begin(), items.end(),
                                            [](const ImapValue &item) { return item.kind != ImapValue::Kind::List; });
            for (auto part = parts; part != items.begin();) {
                --part;
                const QByteArray number = QByteArray::number(qsizetype(part - items.begin()) + 1);
                pending.push_back({&*part, next.section.isEmpty() ? number : next.section + '.' + number});
            }
            continue;
        }
        if (items.size() < 7)
            continue;
        const bool isText = items[0].text.compare("TEXT", Qt::CaseInsensitive) == 0;
        // text parts carry their line count before the extensions
        const size_t dispositionAt = isText ? 9 : 8;
        const bool attachment = items.size() > dispositionAt && items[dispositionAt].kind == ImapValue::Kind::List
                                && !items[dispositionAt].items.empty()
                                && items[dispositionAt].items.front().text.compare("ATTACHMENT", Qt::CaseInsensitive) == 0;
        const TextKind kind = textKindOf(items[0].text.toStdString(), items[1].text.toStdString(), attachment);
        const TextSection found{next.section.isEmpty() ? QByteArray("TEXT") : next.section, items[6].number().value_or(0)};
        if (kind == TextKind::Plain) {
            *plain = found;
            return;
        }
        if (kind == TextKind::Html && html->section.isEmpty())
            *html = found;
    }
}

} // namespace

MessageBytes ImapInbox::read(int index)
{
    const quint32 sequence = quint32(index) + 1;
    if (index < 0 || sequence > m_exists)
        throw MessageGone("it is no longer in the inbox");
    const quint32 uid = uidOf(sequence);
    const std::string key = keyOf(uid);
    const auto size = fetchByUid(uid, "RFC822.SIZE", kSmallLiteral)["RFC822.SIZE"].number();
    if (!size)
        violation(QStringLiteral("no size for UID %1").arg(uid));
    if (*size <= kWholeMessageLimit) {
        auto whole = fetchByUid(uid, "BODY.PEEK[]<0." + QByteArray::number(kWholeMessageLimit) + '>', kWholeMessageLimit);
        return {whole["BODY[]"].text.toStdString(), false, key};
    }
    // Large: the header and the beginning of the text part, nothing else.
    TextSection plain, html;
    findText(fetchByUid(uid, "BODYSTRUCTURE", kSmallLiteral, kStructureLine)["BODYSTRUCTURE"], &plain, &html);
    const TextSection &text = plain.section.isEmpty() ? html : plain;
    const QByteArray header = "BODY.PEEK[HEADER]<0." + QByteArray::number(kHeaderLimit) + '>';
    if (text.section.isEmpty()) {
        auto parts = fetchByUid(uid, header, kHeaderLimit);
        return {singlePartMessage(parts["BODY[HEADER]"].text.toStdString(), {}, {}), false, key};
    }
    const QByteArray body = "BODY.PEEK[" + text.section + "]<0." + QByteArray::number(kTextPartPrefix) + '>';
    const bool cut = text.octets > kTextPartPrefix;
    const auto view = [](const ImapValue &value) { return std::string_view(value.text.constData(), size_t(value.text.size())); };
    if (text.section == "TEXT") {
        auto parts = fetchByUid(uid, header + ' ' + body, kTextPartPrefix);
        std::string raw;
        raw.reserve(size_t(parts["BODY[HEADER]"].text.size() + parts["BODY[TEXT]"].text.size()));
        raw.append(view(parts["BODY[HEADER]"])).append(view(parts["BODY[TEXT]"]));
        return {std::move(raw), cut, key};
    }
    const QByteArray mime = "BODY.PEEK[" + text.section + ".MIME]<0." + QByteArray::number(kHeaderLimit) + '>';
    auto parts = fetchByUid(uid, header + ' ' + mime + ' ' + body, kTextPartPrefix);
    return {singlePartMessage(view(parts["BODY[HEADER]"]), view(parts["BODY[" + text.section + ".MIME]"]),
                              view(parts["BODY[" + text.section + ']'])),
            cut, key};
}

} // namespace mail
