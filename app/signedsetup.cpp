#include "app/signedsetup.h"

#include "app/logging.h"
#include "app/settings.h"
#include "commands/signedcommands.h"
#include "mail/signed/gpgmeverifier.h"
#include "mail/signed/keyring.h"

#include <QTextStream>

namespace app {

std::shared_ptr<commands::SignedCommands> startSignedCommands(Settings &settings, const QString &configFile)
{
    const SignatureSettings &signatures = settings.signatures;
    if (!signatures.required)
        return nullptr;
    QString error;
    if (!mail::prepareKeyring(signatures.keyring, &error))
        qCWarning(lcApp).noquote() << error << "- no signature can be checked, no mail commands";
    // Each message's check is bounded as one command to the store is.
    settings.mail.verifier = std::make_shared<mail::GpgmeVerifier>(signatures.keyring, settings.mail.timeoutMs);
    qCInfo(lcApp).noquote() << "only mail signed by" << signatures.signedBy.join(QStringLiteral(", "))
                            << "commands; keyring" << signatures.keyring;
    return std::make_shared<commands::SignedCommands>(signatures.signedBy, signatures.maxAgeSeconds,
                                                      newestSignatureFile(configFile));
}

int importKey(const SignatureSettings &settings, const QString &file, QTextStream &out, QTextStream &errors)
{
    const mail::ImportedKey imported = mail::importKey(settings.keyring, file);
    if (!imported.error.isEmpty()) {
        errors << "dovrask: " << imported.error << '\n';
        return 1;
    }
    for (qsizetype i = 0; i < imported.fingerprints.size(); ++i)
        out << imported.fingerprints[i] << "  " << imported.names.value(i) << '\n';
    out << "imported into " << settings.keyring << "; add the fingerprint to commands/signed_by\n";
    return 0;
}

QList<SignedByLine> checkSignedBy(const SignatureSettings &settings)
{
    QList<SignedByLine> lines;
    for (const QString &fingerprint : settings.signedBy) {
        const mail::KeyDescription key = mail::describeKey(settings.keyring, fingerprint);
        SignedByLine line;
        line.item = QStringLiteral("commands/signed_by");
        const QString expires = key.expires.isValid() ? key.expires.toString(Qt::ISODate) : QStringLiteral("never");
        if (!key.found)
            line.text = QStringLiteral("%1: not in the keyring %2 - import it with dovrask --import-key FILE")
                            .arg(fingerprint, settings.keyring);
        else if (key.revoked)
            line.text = QStringLiteral("%1 %2: revoked - its mail does not command").arg(fingerprint, key.name);
        else if (key.expired)
            line.text = QStringLiteral("%1 %2: expired %3 - its mail does not command").arg(fingerprint, key.name, expires);
        else
            line.text = QStringLiteral("%1 %2, expires %3, in the keyring").arg(fingerprint, key.name, expires);
        line.ok = key.found && !key.revoked && !key.expired;
        lines << line;
    }
    return lines;
}

} // namespace app
