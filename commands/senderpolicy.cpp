/*
 * Decides whether a sender may command, first by the address list and then, if a server is named,
 * by that server's authentication result. The constructor sorts the list's entries once into
 * addresses, the wildcard and rejects. check() runs its tests in order, and the first that fails
 * supplies the reason.
 */
#include "commands/senderpolicy.h"

#include "commands/authenticationresults.h"
#include "commands/mailaddress.h"

namespace commands {

SenderPolicy::SenderPolicy(const std::optional<QString> &allowedSenders,
                           const QString &operatorAddress, const QString &trustedAuthservId)
    : m_trustedAuthservId(trustedAuthservId.trimmed())
{
    // Only an unset list falls back to the operator's address; a list set but empty admits no one.
    const QString list = allowedSenders ? *allowedSenders : operatorAddress;
    for (const QString &entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString address = entry.trimmed().toLower();
        if (address == QLatin1String("*"))
            m_anyone = true;
        else if (isMailAddress(address))
            m_addresses.append(address);
        else if (!address.isEmpty())
            m_rejected.append(entry.trimmed());
    }
}

bool SenderPolicy::allows(const QString &senderAddress) const
{
    if (m_anyone)
        return true;
    // Stored addresses are lower case, so the sender must be lowered too before the exact
    // comparison.
    const QString address = senderAddress.trimmed().toLower();
    return !address.isEmpty() && m_addresses.contains(address);
}

SenderCheck SenderPolicy::check(const QString &senderAddress, const QString &authenticationResults) const
{
    if (allowsNoOne())
        return {false, kCommandsOff};
    if (senderAddress.isEmpty())
        return {false, QStringLiteral("the message names no sender")};
    if (!allows(senderAddress))
        return {false, QStringLiteral("%1 is not in commands/allowed_senders").arg(senderAddress)};
    // Without a named server, passing the list is enough.
    if (m_trustedAuthservId.isEmpty())
        return {true, {}};
    const AuthenticationVerdict verdict =
        checkAuthenticationResults(authenticationResults, m_trustedAuthservId, senderAddress);
    if (!verdict.authenticated)
        return {false, QStringLiteral("%1 is not authenticated: %2").arg(senderAddress, verdict.reason)};
    return {true, {}};
}

} // namespace commands
