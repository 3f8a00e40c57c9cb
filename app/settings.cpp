#include "app/settings.h"

namespace app {

Settings Settings::read(const QSettings &store)
{
    Settings settings;
    settings.serialPort = store.value(QStringLiteral("serial/port"), kDefaultSerialPort).toString();
    settings.acknowledgmentRecipient =
        store.value(QStringLiteral("acknowledgment/recipient")).toString().trimmed();
    if (store.contains(QStringLiteral("commands/allowed_senders")))
        settings.allowedSenders = store.value(QStringLiteral("commands/allowed_senders"))
                                      .toStringList()
                                      .join(QLatin1Char(','));
    return settings;
}

} // namespace app
