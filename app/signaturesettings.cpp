#include "app/signaturesettings.h"

#include "app/settings.h"
#include "commands/signedcommands.h"
#include "mail/signed/keyring.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

namespace app {

SignatureSettings readSignatureSettings(const QSettings &store, QList<SettingsProblem> *problems)
{
    SignatureSettings settings;
    const auto problem = [problems](const QString &key, const QString &text) {
        if (problems)
            problems->append({key, text});
    };
    const QString signedByKey = QStringLiteral("commands/signed_by");
    // QSettings splits an unquoted comma list into a string list.
    const QString list = store.value(signedByKey).toStringList().join(QLatin1Char(','));
    static const QRegularExpression hex(QStringLiteral("^([0-9A-F]{40}|[0-9A-F]{64})$"));
    for (const QString &entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString fingerprint = commands::SignedCommands::normalized(entry.trimmed());
        if (hex.match(fingerprint).hasMatch())
            settings.signedBy << fingerprint;
        else if (!fingerprint.isEmpty())
            problem(signedByKey, QStringLiteral("commands/signed_by: \"%1\" is no key fingerprint (40 hex digits for "
                                                "OpenPGP, 64 for an S/MIME certificate's SHA-256), left out")
                                     .arg(entry.trimmed().left(80)));
    }
    settings.required = !list.trimmed().isEmpty();
    if (settings.required && settings.signedBy.isEmpty())
        problem(signedByKey, QStringLiteral("commands/signed_by names no usable fingerprint - no mail commands"));
    settings.keyring = store.value(QStringLiteral("commands/keyring")).toString().trimmed();
    if (settings.keyring.isEmpty())
        settings.keyring = mail::defaultKeyring();
    const QString maxAgeKey = QStringLiteral("commands/signature_max_age");
    if (store.contains(maxAgeKey)) {
        const QString value = store.value(maxAgeKey).toString().trimmed();
        bool number = false;
        const qint64 seconds = value.toLongLong(&number);
        if (!number || seconds < 0)
            problem(maxAgeKey, QStringLiteral("commands/signature_max_age: \"%1\" is not a number of seconds - "
                                              "%2 s it is")
                                   .arg(value.left(80))
                                   .arg(settings.maxAgeSeconds));
        else
            settings.maxAgeSeconds = seconds;
    }
    return settings;
}

QString newestSignatureFile(const QString &configFile)
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/dovrask/");
    return configFile.isEmpty() ? data + QStringLiteral("newest-signed-command")
                                : data + QFileInfo(configFile).completeBaseName() + QStringLiteral("/newest-signed-command");
}

} // namespace app
