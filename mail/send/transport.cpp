/*
 * Chooses the way out for a message by the endpoint's kind and holds what guards and prepares it.
 * checkEnvelope() runs at the start of a delivery, before a connection or a program is touched.
 * smtpData() shapes the message for the SMTP client alone, while the sendmail program gets it
 * without doubled dots or an end mark.
 */
#include "mail/send/transport.h"

#include "mail/send/transportparts.h"

#include <algorithm>

namespace mail {

Transport::~Transport() = default;

namespace {

DeliveryResult refusedAddress(const char *which, const QByteArray &address)
{
    return {DeliveryResult::Kind::Permanent,
            QStringLiteral("the %1 address \"%2\" cannot be used").arg(QLatin1String(which), printable(address))};
}

// What the settings parser never gives: nothing is lost, nothing is sent.
class NoTransport final : public Transport {
public:
    explicit NoTransport(QString name) : m_name(std::move(name)) {}
    DeliveryResult deliver(const QByteArray &, const QByteArray &, const QByteArray &) override
    {
        return {DeliveryResult::Kind::Temporary, QStringLiteral("%1 cannot send mail").arg(m_name)};
    }
    QString check() override
    {
        throw ConnectionError(QStringLiteral("%1 cannot send mail").arg(m_name).toStdString());
    }

private:
    QString m_name;
};

} // namespace

// The sender is tested first, so with two bad addresses only the sender is named. An empty
// optional means both can be used.
std::optional<DeliveryResult> checkEnvelope(const QByteArray &from, const QByteArray &to)
{
    if (!isUsableAddress(from))
        return refusedAddress("sender", from);
    if (!isUsableAddress(to))
        return refusedAddress("recipient", to);
    return std::nullopt;
}


bool isUsableAddress(const QByteArray &address)
{
    // A leading '-' could pass for an option on the sendmail command line.
    if (address.isEmpty() || address.size() > kMaxAddress || address.startsWith('-'))
        return false;
    // Leaves out CR and LF, which would start a new command, and the brackets that enclose the
    // path. Bytes from 0x80 up fail whether char is signed or not. An "@" is not asked for.
    return std::all_of(address.begin(), address.end(),
                       [](char c) { return c > ' ' && c < 0x7f && c != '<' && c != '>'; });
}

// "a\n.b" becomes "a\r\n..b\r\n.\r\n", and an empty message just ".\r\n".
QByteArray smtpData(const QByteArray &message)
{
    QByteArray out;
    // A guess that spares most regrowth: 3200 bytes reserve 3200 + 100 + 8. Very short lines may
    // still exceed it, and the buffer then grows.
    out.reserve(message.size() + message.size() / 32 + 8);
    bool lineStart = true;
    for (qsizetype i = 0; i < message.size(); ++i) {
        const char c = message[i];
        // A lone CR or LF ends a line too, so no bare one reaches the server. A CRLF pair is taken
        // in one step and gives a single line end.
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n')
                ++i;
            out += "\r\n";
            lineStart = true;
            continue;
        }
        // The receiver strips one leading dot. Without the second one, a line holding only "."
        // would end the message early.
        if (lineStart && c == '.')
            out += '.';
        out += c;
        lineStart = false;
    }
    if (!lineStart)
        out += "\r\n";
    out += ".\r\n";
    return out;
}

std::unique_ptr<Transport> makeTransport(TransportSettings settings, const Cancellation &cancellation)
{
    switch (settings.endpoint.kind) {
    case Endpoint::Kind::Smtp:
    case Endpoint::Kind::Smtps:
        return makeSmtpTransport(std::move(settings), cancellation);
    case Endpoint::Kind::Sendmail:
        return makeSendmailTransport(std::move(settings), cancellation);
    default:
        return std::make_unique<NoTransport>(settings.endpoint.display());
    }
}

} // namespace mail
