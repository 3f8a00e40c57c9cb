#include "mail/signed/keyring.h"

#include <QCryptographicHash>
#include <QDir>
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

QString sha256Of(GpgME::Context &context, const char *fingerprint)
{
    GpgME::Data der;
    if (context.exportPublicKeys(fingerprint, der))
        return {};
    const std::string bytes = der.toString();
    return bytes.empty() ? QString()
                         : QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromStdString(bytes),
                                                                        QCryptographicHash::Sha256)
                                                   .toHex())
                               .toUpper();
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
            GpgME::Error error;
            const GpgME::Key key = context->key(import.fingerprint(), error, false);
            imported.fingerprints << (smime ? sha256Of(*context, import.fingerprint())
                                            : QString::fromLatin1(import.fingerprint()).toUpper());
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
    const bool smime = wanted.size() == 64;
    const auto context = contextFor(keyring, smime);
    if (!context)
        return description;
    GpgME::Key key;
    if (!smime) {
        GpgME::Error error;
        key = context->key(wanted.toLatin1().constData(), error, false);
        if (error || key.isNull())
            return description;
    } else {
        std::vector<std::string> candidates;
        if (!context->startKeyListing()) {
            GpgME::Error error;
            for (GpgME::Key next = context->nextKey(error); !error && !next.isNull(); next = context->nextKey(error))
                candidates.push_back(next.primaryFingerprint() ? next.primaryFingerprint() : "");
            context->endKeyListing();
        }
        for (const std::string &candidate : candidates) {
            if (sha256Of(*context, candidate.c_str()) == wanted) {
                GpgME::Error error;
                key = context->key(candidate.c_str(), error, false);
                break;
            }
        }
        if (key.isNull())
            return description;
    }
    description.found = true;
    description.name = nameOf(key);
    description.revoked = key.isRevoked();
    description.expired = key.isExpired();
    for (const GpgME::Subkey &subkey : key.subkeys()) {
        if (smime || QString::fromLatin1(subkey.fingerprint()).toUpper() == wanted || subkey.fingerprint() == key.primaryFingerprint()) {
            description.expires = expiryOf(subkey);
            description.revoked = description.revoked || subkey.isRevoked();
            description.expired = description.expired || subkey.isExpired();
            if (QString::fromLatin1(subkey.fingerprint()).toUpper() == wanted)
                break;
        }
    }
    return description;
}

} // namespace mail
