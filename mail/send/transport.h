#pragma once

// Hands outgoing messages to the mail system: an SMTP server spoken to
// directly, or the local sendmail program. Each delivery says whether the
// message went, may be tried again later, or was refused for good, and a
// delivery never throws.

#include "mail/net/endpoint.h"
#include "mail/net/mailconnection.h"
#include "mail/net/sasl.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace mail {

struct DeliveryResult {
    enum class Kind { Sent, Temporary, Permanent };

    Kind kind = Kind::Temporary;
    // The server's answer or the cause, for the log; never holds a password.
    QString detail;
    // The login was refused: trying again with the same password is pointless.
    bool authenticationFailed = false;
};

class Transport {
public:
    virtual ~Transport();
    // `from` and `to` are bare addresses (user@host), `message` a whole
    // RFC 5322 message with CRLF or LF line ends.
    virtual DeliveryResult deliver(const QByteArray &from, const QByteArray &to, const QByteArray &message) = 0;
    // Ends the session politely; the next delivery opens a new one.
    virtual void close() {}
    // Connects and signs in as a delivery would, but sends nothing; says
    // how it went. Throws ConnectionError when the transport is not usable.
    virtual QString check() = 0;
};

struct TransportSettings {
    Endpoint endpoint;
    TlsSettings tls;
    // Each SMTP command's answer.
    int commandTimeoutMs = 15000;
    // One message from start to end, connecting included, and the sendmail program's run.
    int messageTimeoutMs = 60000;
    // Asked for when the server wants a login; the text is wiped after use.
    // For a token sign-in it is a fresh access token.
    std::function<std::string()> password;
    SignIn signIn = SignIn::Password;
    // Our name in EHLO; empty: this machine's host name.
    QByteArray heloName;
};

// An SMTP client (smtp://, smtps://) or the sendmail program, after the
// endpoint's kind. The cancellation ends any delivery at once.
std::unique_ptr<Transport> makeTransport(TransportSettings settings, const Cancellation &cancellation);

// Whether an envelope address can be given to a server or on a command
// line: printable ASCII without spaces or angle brackets.
bool isUsableAddress(const QByteArray &address);

// Line ends made CRLF, lines opening with '.' doubled, ended with CRLF.CRLF.
QByteArray smtpData(const QByteArray &message);

} // namespace mail
