#include "app/settings.h"

namespace app {

namespace {

QString text(const QSettings &store, const char *key)
{
    return store.value(QLatin1String(key)).toString().trimmed();
}

} // namespace

Settings Settings::read(const QSettings &store)
{
    Settings settings;
    settings.serialPort = store.value(QStringLiteral("serial/port"), kDefaultSerialPort).toString();
    settings.acknowledgmentRecipient = text(store, "acknowledgment/recipient");
    // QSettings splits an unquoted comma list into a string list.
    if (store.contains(QStringLiteral("commands/allowed_senders")))
        settings.allowedSenders = store.value(QStringLiteral("commands/allowed_senders"))
                                      .toStringList()
                                      .join(QLatin1Char(','));
    settings.trustedAuthservId = text(store, "commands/trusted_authserv_id");
    settings.mail.store = text(store, "mail/store");
    settings.mail.transport = text(store, "mail/transport");
    settings.mail.passwordCommand = store.value(QStringLiteral("mail/password_command")).toString();
    settings.mail.auth = text(store, "mail/auth");
    settings.mail.transportAuth = text(store, "mail/transport_auth");
    settings.mail.address = text(store, "mail/address");
    settings.mail.caFile = text(store, "mail/ca_file");
    return settings;
}

} // namespace app
