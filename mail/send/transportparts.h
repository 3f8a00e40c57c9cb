#pragma once

// What the SMTP client and the sendmail program share.

#include "mail/send/transport.h"

#include <optional>

namespace mail {

// RFC 5321's limit on a path, less the angle brackets.
constexpr qsizetype kMaxAddress = 254;

// A refusal for good when an envelope address cannot be used.
std::optional<DeliveryResult> checkEnvelope(const QByteArray &from, const QByteArray &to);

std::unique_ptr<Transport> makeSmtpTransport(TransportSettings settings, const Cancellation &cancellation);
std::unique_ptr<Transport> makeSendmailTransport(TransportSettings settings, const Cancellation &cancellation);

} // namespace mail
