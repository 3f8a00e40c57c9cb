#pragma once

// Who may command where commands/signed_by is set: a message commands only
// with a good signature by one of the pinned keys, whatever its From says,
// made within the age limit and after the newest signed command carried
// out, and only by the texts its signature covers.

#include "commands/newestsignature.h"
#include "mail/signed/signaturefacts.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace commands {

struct SignedVerdict {
    bool mayCommand = false;
    QString reason; // why not
    qint64 created = 0;
    std::optional<QString> subject, body; // the signed texts, which alone command
};

class SignedCommands {
public:
    static constexpr qint64 kDefaultMaxAgeSeconds = 3600;
    // How far a signer's clock may be ahead of ours.
    static constexpr qint64 kClockSkewSeconds = 300;

    // signedBy: fingerprints, in any case, spaces allowed; maxAgeSeconds: 0 for no limit.
    SignedCommands(const QStringList &signedBy, qint64 maxAgeSeconds, QString stateFile,
                   std::function<qint64()> now = {});

    // facts: nullptr when the message's signature was not checked.
    SignedVerdict judge(const mail::SignatureFacts *facts) const;
    // The command of a message signed at `created` was carried out.
    void carriedOut(qint64 created) { m_newest.record(created); }

    const QStringList &fingerprints() const { return m_signedBy; }
    qint64 newest() const { return m_newest.newest(); }
    // A fingerprint as signed_by takes it: hex, upper case, no spaces or colons.
    static QString normalized(const QString &fingerprint);

private:
    QStringList m_signedBy;
    qint64 m_maxAge;
    NewestSignature m_newest;
    std::function<qint64()> m_now;
};

} // namespace commands
