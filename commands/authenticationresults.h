#pragma once

// Whether a message's sender was authenticated by the receiving server we
// trust, as its topmost Authentication-Results header (RFC 8601) reports:
// dmarc=pass, or dkim=pass / spf=pass for a domain aligned with From.

#include <QString>

namespace commands {

struct AuthenticationVerdict {
    bool authenticated = false;
    QString reason; // why not, or which result passed
};

// topmostHeader: the value of the first Authentication-Results header,
// empty when the message has none.
AuthenticationVerdict checkAuthenticationResults(const QString &topmostHeader, const QString &trustedAuthservId,
                                                 const QString &fromAddress);

} // namespace commands
