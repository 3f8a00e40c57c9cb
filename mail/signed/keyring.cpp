#include "mail/signed/keyring.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSslCertificate>
#include <QFile>
#include <QStandardPaths>

#include <gpgme++/context.h>
#include <gpgme++/data.h>
#include <gpgme++/global.h>
#include <gpgme++/importresult.h>
#include <gpgme++/key.h>
#include <gpgme++/keylistresult.h>

#include <memory>
#include <mutex>

namespace mail {

namespace {

// The helpers never go on the network nor start a daemon for this keyring.
constexpr const char *kGpgConf = "no-autostart\nno-auto-key-retrieve\nno-auto-key-locate\n";
constexpr const char *kGpgsmConf = "no-autostart\ndisable-dirmngr\ndisable-crl-checks\ndisable-policy-checks\n";

std::unique_ptr<GpgME::Context> contextFor(const QString &keyring, bool smime)
{
    static std::once_flag initialized;
    std::call_once(initialized, [] { GpgME::initializeLibrary(); });
    std::unique_ptr<GpgME::Context> context(GpgME::Context::createForProtocol(smime ? GpgME::CMS : GpgME::OpenPGP));
    if (context) {
        context->setEngineHomeDirectory(QFile::encodeName(keyring).constData());
        context->setOffline(true);
    }
    return context;
}

// The certificates gpgsm holds (all of them where `fingerprint` is null),
// read from their export: gpgsm's key listing asks an agent, which the
// panel never starts.
QList<QSslCertificate> certificatesOf(const QString &keyring, const char *fingerprint = nullptr)
{
    const auto context = contextFor(keyring, true);
    if (!context)
        return {};
    context->setArmor(true);
    GpgME::Data pem;
    if (context->exportPublicKeys(fingerprint, pem))
        return {};
    return QSslCertificate::fromData(QByteArray::fromStdString(pem.toString()), QSsl::Pem);
}

QString sha256Of(const QString &keyring, const char *fingerprint)
{
    const QList<QSslCertificate> certificates = certificatesOf(keyring, fingerprint);
    return certificates.isEmpty()
               ? QString()
               : QString::fromLatin1(certificates.first().digest(QCryptographicHash::Sha256).toHex()).toUpper();
}

QString nameOf(const GpgME::Key &key)
{
    return key.numUserIDs() ? QString::fromUtf8(key.userID(0).id()) : QString();
}

QDateTime expiryOf(const GpgME::Subkey &subkey)
{
    return subkey.neverExpires() ? QDateTime() : QDateTime::fromSecsSinceEpoch(qint64(subkey.expirationTime()), Qt::UTC);
}

} // namespace

QString defaultKeyring()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/dovrask/keyring");
}

bool prepareKeyring(const QString &keyring, QString *error)
{
    if (!QDir().mkpath(keyring)
        || !QFile::setPermissions(keyring, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        *error = QStringLiteral("cannot make the keyring %1").arg(keyring);
        return false;
    }
    for (const auto &[name, text] : {std::pair{"gpg.conf", kGpgConf}, std::pair{"gpgsm.conf", kGpgsmConf}}) {
        QFile file(keyring + QLatin1Char('/') + QLatin1String(name));
        if (file.exists())
            continue;
        if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0) {
            *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
            return false;
        }
    }
    return true;
}

ImportedKey importKey(const QString &keyring, const QString &file)
{
    ImportedKey imported;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        imported.error = QStringLiteral("cannot read %1: %2").arg(file, in.errorString());
        return imported;
    }
    const QByteArray bytes = in.read(4 * 1024 * 1024);
    if (!prepareKeyring(keyring, &imported.error))
        return imported;
    for (const bool smime : {false, true}) {
        const auto context = contextFor(keyring, smime);
        if (!context)
            continue;
        const GpgME::ImportResult result = context->importKeys(GpgME::Data(bytes.constData(), size_t(bytes.size())));
        for (const GpgME::Import &import : result.imports()) {
            if (import.error() || !import.fingerprint())
                continue;
            if (smime) {
                const QList<QSslCertificate> certificates = certificatesOf(keyring, import.fingerprint());
                if (certificates.isEmpty())
                    continue;
                imported.fingerprints << sha256Of(keyring, import.fingerprint());
                imported.names << certificates.first().subjectDisplayName();
                continue;
            }
            GpgME::Error error;
            const GpgME::Key key = context->key(import.fingerprint(), error, false);
            imported.fingerprints << QString::fromLatin1(import.fingerprint()).toUpper();
            imported.names << nameOf(key);
        }
        if (!imported.fingerprints.isEmpty())
            return imported;
    }
    imported.error = QStringLiteral("%1 holds no OpenPGP key and no S/MIME certificate that could be imported").arg(file);
    return imported;
}

KeyDescription describeKey(const QString &keyring, const QString &fingerprint)
{
    KeyDescription description;
    const QString wanted = fingerprint.toUpper();
    // 64 hex digits: a certificate's SHA-256; else an OpenPGP fingerprint.
    if (wanted.size() == 64) {
        for (const QSslCertificate &certificate : certificatesOf(keyring)) {
            if (QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex()).toUpper() != wanted)
                continue;
            description.found = true;
            description.name = certificate.subjectDisplayName();
            description.expires = certificate.expiryDate();
            description.expired = description.expires < QDateTime::currentDateTimeUtc();
            break;
        }
        return description;
    }
    const auto context = contextFor(keyring, false);
    if (!context)
        return description;
    GpgME::Error error;
    const GpgME::Key key = context->key(wanted.toLatin1().constData(), error, false);
    if (error || key.isNull())
        return description;
    description.found = true;
    description.name = nameOf(key);
    description.revoked = key.isRevoked();
    description.expired = key.isExpired();
    for (const GpgME::Subkey &subkey : key.subkeys()) {
        const QString own = QString::fromLatin1(subkey.fingerprint()).toUpper();
        if (own == wanted || own == QString::fromLatin1(key.primaryFingerprint()).toUpper()) {
            description.expires = expiryOf(subkey);
            description.revoked = description.revoked || subkey.isRevoked();
            description.expired = description.expired || subkey.isExpired();
            if (own == wanted)
                break;
        }
    }
    return description;
}

} // namespace mail
