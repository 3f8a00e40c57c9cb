#pragma once

// Checks signatures with GnuPG through GPGME: gpg for OpenPGP, gpgsm for
// S/MIME, both on the panel's own keyring, never the user's. Every call
// into GnuPG is bounded by the time given and ends at the panel's stop.

#include "mail/signed/messageverifier.h"

#include <QDeadlineTimer>
#include <QSslCertificate>
#include <QString>

#include <map>
#include <string>

namespace GpgME {
class Context;
}

namespace mail {

struct SignedParts;

class GpgmeVerifier final : public MessageVerifier {
public:
    // A signature part longer than any signature needs is not handed on.
    static constexpr size_t kSignatureLimit = 256 * 1024;

    // keyring: a GnuPG home of the panel's own; timeoutMs: all of one message.
    GpgmeVerifier(const QString &keyring, int timeoutMs);
    ~GpgmeVerifier() override;

    SignatureFacts verify(const std::string &raw, const Cancellation &stop) override;

    // Where the helpers are found (tests put a hung one in place).
    void setEnginePrograms(const QString &gpg, const QString &gpgsm);

private:
    SignatureFacts check(const SignedParts &parts, QDeadlineTimer deadline, const Cancellation &stop);
    // Fills in the signing key's fingerprints, signer and key state.
    void describeKey(SignatureFacts &facts, bool smime, const std::string &fingerprint, QDeadlineTimer deadline,
                     const Cancellation &stop);
    void describeCertificate(SignatureFacts &facts, const std::string &fingerprint, QDeadlineTimer deadline,
                             const Cancellation &stop);
    GpgME::Context *context(bool smime) const;

    QString m_keyring;
    int m_timeoutMs;
    QString m_gpg, m_gpgsm;
    // Certificates by their SHA-1 fingerprints, as gpgsm names them.
    std::map<std::string, QSslCertificate> m_certificates;
};

} // namespace mail
