#include "mail/signed/gpgmeverifier.h"

#include "mail/net/mailconnection.h"
#include "mail/signed/logging.h"
#include "mail/signed/operationguard.h"
#include "mail/signed/signedparts.h"

#include <QCryptographicHash>
#include <QDateTime>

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

constexpr size_t kCertificatesKept = 256;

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
    GpgME::Data signedData(parts.signedData.data(), parts.signedData.size(), false);
    const GpgME::Data signature(parts.signature.data(), parts.signature.size(), false);
    GpgME::Data plain;
    QString why;
    bool ran = true;
    if (!smime) {
        ran = runBounded(*context, m_keyring, deadline, stop, [&]() {
            if (parts.format == Format::PgpMime)
                return context->startDetachedSignatureVerification(signature, signedData);
            return context->startOpaqueSignatureVerification(signedData, plain);
        }, [&signedData]() { return qint64(signedData.seek(0, SEEK_CUR)); }, &why);
    } else {
        // gpgsm's engine is not driven from outside (GPGME 1.18 fails at
        // it): its operation is cancelled from the guard's thread.
        const OperationGuard guard(*context, m_keyring, deadline, stop);
        if (parts.format == Format::Smime)
            context->verifyDetachedSignature(signature, signedData);
        else
            context->verifyOpaqueSignature(signedData, plain);
        ran = !guard.fired();
        why = stop.isCancelled() ? QStringLiteral("the panel stops") : QStringLiteral("took too long");
    }
    if (!ran) {
        facts.detail = why == QLatin1String("took too long")
                           ? QStringLiteral("its check took longer than %1 s").arg(m_timeoutMs / 1000.0)
                           : why;
        return facts;
    }
    const GpgME::VerificationResult result = context->verificationResult();
    if (result.numSignatures() == 0) {
        // gpg that cannot run is no fault of the mail's.
        const auto code = result.error().code();
        facts.status = code == GPG_ERR_INV_ENGINE || code == GPG_ERR_ENOENT ? Status::Unreadable : Status::Bad;
        facts.detail = QStringLiteral("no signature could be read from it%1")
                           .arg(result.error() ? QStringLiteral(" (%1)").arg(fromGpg(result.error().asString()))
                                               : QString());
        return facts;
    }
    // One signature is judged: the first, which mail programs write alone.
    const GpgME::Signature made = result.signature(0);
    facts.status = statusOf(made);
    facts.created = qint64(made.creationTime());
    const std::string fingerprint = made.fingerprint() ? made.fingerprint() : "";
    facts.detail = fromGpg(made.status().asString());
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
    if (smime) {
        describeCertificate(facts, fingerprint, deadline, stop);
        return;
    }
    const std::unique_ptr<GpgME::Context> context(this->context(false));
    if (!context)
        return;
    GpgME::Error error;
    GpgME::Key key;
    {
        const OperationGuard guard(*context, m_keyring, deadline, stop);
        key = context->key(fingerprint.c_str(), error, false);
    }
    if (error || key.isNull()) {
        qCDebug(lcSignatures).noquote() << "the key" << QString::fromStdString(fingerprint) << "is not listed:"
                                        << fromGpg(error.asString());
        return;
    }
    facts.signer = key.numUserIDs() ? fromGpg(key.userID(0).id()) : QString();
    if (key.isRevoked())
        facts.status = Status::RevokedKey;
    else if (key.isExpired() && facts.status == Status::Good)
        facts.status = Status::ExpiredKey;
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
}

void GpgmeVerifier::describeCertificate(SignatureFacts &facts, const std::string &fingerprint, QDeadlineTimer deadline,
                                        const Cancellation &stop)
{
    // gpgsm names a certificate by its SHA-1 fingerprint; the panel pins
    // SHA-256. Exported, the certificate says it all, without gpgsm's key
    // listing (which asks an agent the panel never starts).
    auto known = m_certificates.find(fingerprint);
    if (known == m_certificates.end()) {
        const std::unique_ptr<GpgME::Context> exporter(this->context(true));
        if (!exporter)
            return;
        exporter->setArmor(true);
        GpgME::Data pem;
        GpgME::Error error;
        {
            const OperationGuard guard(*exporter, m_keyring, deadline, stop);
            error = exporter->exportPublicKeys(fingerprint.c_str(), pem);
        }
        const QList<QSslCertificate> certificates =
            QSslCertificate::fromData(QByteArray::fromStdString(pem.toString()), QSsl::Pem);
        if (error || certificates.isEmpty())
            return;
        if (m_certificates.size() >= kCertificatesKept)
            m_certificates.clear();
        known = m_certificates.emplace(fingerprint, certificates.first()).first;
    }
    const QSslCertificate &certificate = known->second;
    facts.fingerprints << QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex()).toUpper();
    facts.signer = certificate.subjectDisplayName();
    if (facts.status == Status::Good && certificate.expiryDate() < QDateTime::currentDateTimeUtc())
        facts.status = Status::ExpiredKey;
}

} // namespace mail
