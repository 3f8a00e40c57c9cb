#include "mail/signed/gpgmeverifier.h"

#include "mail/net/mailconnection.h"
#include "mail/signed/logging.h"
#include "mail/signed/operationguard.h"
#include "mail/signed/signedparts.h"

#include <QCryptographicHash>

#include <gpgme++/context.h>
#include <gpgme++/data.h>
#include <gpgme++/global.h>
#include <gpgme++/key.h>
#include <gpgme++/verificationresult.h>

#include <memory>
#include <mutex>

namespace mail {

namespace {

using Status = SignatureFacts::Status;
using Format = SignatureFacts::Format;

constexpr size_t kSha256Kept = 256;

QString fromGpg(const char *text)
{
    return text ? QString::fromUtf8(text) : QString();
}

QString upper(const char *fingerprint)
{
    return fromGpg(fingerprint).toUpper();
}

// What a signature's status says, when it does not hold.
Status statusOf(const GpgME::Signature &signature)
{
    const unsigned summary = signature.summary();
    switch (signature.status().code()) {
    case GPG_ERR_NO_ERROR:
        break;
    case GPG_ERR_NO_PUBKEY:
        return Status::UnknownKey;
    case GPG_ERR_KEY_EXPIRED:
    case GPG_ERR_CERT_EXPIRED:
        return Status::ExpiredKey;
    case GPG_ERR_CERT_REVOKED:
        return Status::RevokedKey;
    default:
        return Status::Bad;
    }
    if (summary & GpgME::Signature::KeyRevoked)
        return Status::RevokedKey;
    if (summary & GpgME::Signature::KeyExpired)
        return Status::ExpiredKey;
    if (summary & GpgME::Signature::KeyMissing)
        return Status::UnknownKey;
    return Status::Good;
}

} // namespace

GpgmeVerifier::GpgmeVerifier(const QString &keyring, int timeoutMs) : m_keyring(keyring), m_timeoutMs(timeoutMs)
{
    static std::once_flag initialized;
    std::call_once(initialized, [] { GpgME::initializeLibrary(); });
}

GpgmeVerifier::~GpgmeVerifier() = default;

void GpgmeVerifier::setEnginePrograms(const QString &gpg, const QString &gpgsm)
{
    m_gpg = gpg;
    m_gpgsm = gpgsm;
}

GpgME::Context *GpgmeVerifier::context(bool smime) const
{
    std::unique_ptr<GpgME::Context> context(GpgME::Context::createForProtocol(smime ? GpgME::CMS : GpgME::OpenPGP));
    if (!context)
        return nullptr;
    const QString program = smime ? m_gpgsm : m_gpg;
    if (!program.isEmpty())
        context->setEngineFileName(program.toLocal8Bit().constData());
    context->setEngineHomeDirectory(m_keyring.toLocal8Bit().constData());
    // No certificate revocation lists or key servers: pinning is the trust,
    // and nothing a mail says makes the panel go on the network.
    context->setOffline(true);
    return context.release();
}

SignatureFacts GpgmeVerifier::verify(const std::string &raw, const Cancellation &stop)
{
    const SignedParts parts = findSignedParts(raw);
    SignatureFacts facts;
    facts.format = parts.format;
    if (parts.format == Format::None) {
        facts.detail = QStringLiteral("no signature");
        return facts;
    }
    if (!parts.problem.isEmpty()) {
        facts.status = Status::Unreadable;
        facts.detail = parts.problem;
        return facts;
    }
    if (parts.signature.size() > kSignatureLimit) {
        facts.status = Status::Unreadable;
        facts.detail = QStringLiteral("a signature of %1 bytes, more than any signature needs").arg(parts.signature.size());
        return facts;
    }
    return check(parts, QDeadlineTimer(m_timeoutMs), stop);
}

SignatureFacts GpgmeVerifier::check(const SignedParts &parts, QDeadlineTimer deadline, const Cancellation &stop)
{
    SignatureFacts facts;
    facts.format = parts.format;
    facts.status = Status::Unreadable;
    // Shown without its armour whatever the signature: the field shows text.
    if (parts.format == Format::Clearsigned)
        facts.body = parts.clearsignedText;
    const bool smime = parts.format == Format::Smime || parts.format == Format::SmimeOpaque;
    const std::unique_ptr<GpgME::Context> context(this->context(smime));
    if (!context) {
        facts.detail = QStringLiteral("%1 cannot be used").arg(smime ? QStringLiteral("gpgsm") : QStringLiteral("gpg"));
        return facts;
    }
    const GpgME::Data signedData(parts.signedData.data(), parts.signedData.size(), false);
    GpgME::Data plain;
    GpgME::VerificationResult result;
    bool fired = false;
    {
        const OperationGuard guard(*context, deadline, stop);
        if (parts.format == Format::PgpMime || parts.format == Format::Smime) {
            const GpgME::Data signature(parts.signature.data(), parts.signature.size(), false);
            result = context->verifyDetachedSignature(signature, signedData);
        } else {
            result = context->verifyOpaqueSignature(signedData, plain);
        }
        fired = guard.fired();
    }
    if (fired) {
        facts.detail = stop.isCancelled() ? QStringLiteral("the panel stops")
                                          : QStringLiteral("its check took longer than %1 s").arg(m_timeoutMs / 1000.0);
        return facts;
    }
    if (result.numSignatures() == 0) {
        facts.status = Status::Bad;
        facts.detail = QStringLiteral("no signature could be read from it%1")
                           .arg(result.error() ? QStringLiteral(" (%1)").arg(fromGpg(result.error().asString()))
                                               : QString());
        return facts;
    }
    // One signature is judged: the first, which mail programs write alone.
    const GpgME::Signature signature = result.signature(0);
    facts.status = statusOf(signature);
    facts.created = qint64(signature.creationTime());
    const std::string fingerprint = signature.fingerprint() ? signature.fingerprint() : "";
    facts.detail = fromGpg(signature.status().asString());
    if (!fingerprint.empty() && facts.status != Status::UnknownKey && facts.status != Status::Bad)
        describeKey(facts, smime, fingerprint, deadline, stop);
    if (facts.fingerprints.isEmpty() && !fingerprint.empty())
        facts.fingerprints << QString::fromStdString(fingerprint).toUpper();
    if (facts.status != Status::Good)
        return facts;
    if (parts.format == Format::Clearsigned)
        return facts;
    const std::string entity = parts.format == Format::SmimeOpaque ? plain.toString() : parts.signedData;
    SignedTexts texts = readSignedEntity(entity);
    if (!texts.problem.isEmpty()) {
        facts.status = Status::Unreadable;
        facts.detail = texts.problem;
        return facts;
    }
    facts.subject = std::move(texts.subject);
    facts.body = std::move(texts.body);
    return facts;
}

void GpgmeVerifier::describeKey(SignatureFacts &facts, bool smime, const std::string &fingerprint,
                                QDeadlineTimer deadline, const Cancellation &stop)
{
    const std::unique_ptr<GpgME::Context> context(this->context(smime));
    if (!context)
        return;
    GpgME::Error error;
    GpgME::Key key;
    {
        const OperationGuard guard(*context, deadline, stop);
        key = context->key(fingerprint.c_str(), error, false);
    }
    if (error || key.isNull())
        return;
    facts.signer = key.numUserIDs() ? fromGpg(key.userID(0).id()) : QString();
    if (key.isRevoked())
        facts.status = Status::RevokedKey;
    else if (key.isExpired())
        facts.status = Status::ExpiredKey;
    if (!smime) {
        for (const GpgME::Subkey &subkey : key.subkeys()) {
            if (upper(subkey.fingerprint()) != QString::fromStdString(fingerprint).toUpper())
                continue;
            facts.fingerprints << upper(subkey.fingerprint());
            if (subkey.isRevoked())
                facts.status = Status::RevokedKey;
            else if (subkey.isExpired() && facts.status == Status::Good)
                facts.status = Status::ExpiredKey;
        }
        if (!facts.fingerprints.contains(upper(key.primaryFingerprint())))
            facts.fingerprints << upper(key.primaryFingerprint());
        return;
    }
    // gpgsm names a certificate by its SHA-1 fingerprint; the panel pins SHA-256.
    auto known = m_sha256.find(fingerprint);
    if (known == m_sha256.end()) {
        GpgME::Data der;
        const std::unique_ptr<GpgME::Context> exporter(this->context(true));
        {
            const OperationGuard guard(*exporter, deadline, stop);
            error = exporter->exportPublicKeys(fingerprint.c_str(), der);
        }
        const std::string bytes = der.toString();
        if (error || bytes.empty())
            return;
        if (m_sha256.size() >= kSha256Kept)
            m_sha256.clear();
        const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256);
        known = m_sha256.emplace(fingerprint, QString::fromLatin1(hash.toHex()).toUpper()).first;
    }
    facts.fingerprints << known->second;
}

} // namespace mail
