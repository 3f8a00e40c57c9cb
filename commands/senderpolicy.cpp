#include "commands/senderpolicy.h"

namespace commands {

SenderPolicy::SenderPolicy(const std::optional<QString> &allowedSenders,
                           const QString &operatorAddress)
{
    const QString list = allowedSenders ? *allowedSenders : operatorAddress;
    for (const QString &entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString address = entry.trimmed().toLower();
        if (address == QLatin1String("*"))
            m_anyone = true;
        else if (!address.isEmpty())
            m_addresses.append(address);
    }
}

bool SenderPolicy::allows(const QString &senderAddress) const
{
    if (m_anyone)
        return true;
    const QString address = senderAddress.trimmed().toLower();
    return !address.isEmpty() && m_addresses.contains(address);
}

} // namespace commands
