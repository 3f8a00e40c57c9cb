#pragma once

// Who may command the panel by e-mail. The From header alone decides here;
// with no list configured, only the operator's own acknowledgment address
// may command, and with neither set, no mail commands at all.

#include <QString>
#include <QStringList>

#include <optional>

namespace commands {

struct SenderCheck {
    bool mayCommand = false;
    QString reason; // why not
};

class SenderPolicy {
public:
    static inline const QString kCommandsOff =
        QStringLiteral("mail commands are off: set commands/allowed_senders or acknowledgment/recipient");

    // allowedSenders: comma-separated addresses, "*" for anyone, nullopt when unset.
    // trustedAuthservId: when set, a sender must also be authenticated by
    // that server (see authenticationresults.h).
    SenderPolicy(const std::optional<QString> &allowedSenders, const QString &operatorAddress,
                 const QString &trustedAuthservId = QString());

    bool allows(const QString &senderAddress) const;
    // authenticationResults: the message's topmost Authentication-Results header.
    SenderCheck check(const QString &senderAddress, const QString &authenticationResults) const;
    bool allowsNoOne() const { return !m_anyone && m_addresses.isEmpty(); }
    // Entries of the list that are no mail address: left out, so that a
    // typing error never lets anyone more command.
    const QStringList &rejectedEntries() const { return m_rejected; }

private:
    bool m_anyone = false;
    QStringList m_addresses; // lower case
    QStringList m_rejected;
    QString m_trustedAuthservId;
};

} // namespace commands
