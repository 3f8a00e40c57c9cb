#include "commands/signedcommands.h"

#include <QDateTime>

#include <utility>

namespace commands {

namespace {

using Status = mail::SignatureFacts::Status;

QString when(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

QString keyOf(const mail::SignatureFacts &facts)
{
    const QString key = facts.fingerprints.isEmpty() ? QStringLiteral("an unnamed key") : facts.fingerprints.first();
    return facts.signer.isEmpty() ? key : QStringLiteral("%1 (%2)").arg(key, facts.signer.left(80));
}

} // namespace

SignedCommands::SignedCommands(const QStringList &signedBy, qint64 maxAgeSeconds, QString stateFile,
                               std::function<qint64()> now)
    : m_maxAge(maxAgeSeconds), m_newest(std::move(stateFile)), m_now(std::move(now))
{
    for (const QString &entry : signedBy)
        if (const QString fingerprint = normalized(entry); !fingerprint.isEmpty())
            m_signedBy << fingerprint;
    if (!m_now)
        m_now = [] { return QDateTime::currentSecsSinceEpoch(); };
}

QString SignedCommands::normalized(const QString &fingerprint)
{
    QString out;
    for (const QChar c : fingerprint)
        if (c != QLatin1Char(' ') && c != QLatin1Char(':'))
            out += c.toUpper();
    return out;
}

SignedVerdict SignedCommands::judge(const mail::SignatureFacts *facts) const
{
    SignedVerdict verdict;
    if (!facts || facts->status == Status::Unsigned) {
        verdict.reason = QStringLiteral("no signature, and commands/signed_by asks for one");
        return verdict;
    }
    switch (facts->status) {
    case Status::Unsigned:
    case Status::Good:
        break;
    case Status::Bad:
        verdict.reason = QStringLiteral("bad signature: %1").arg(facts->detail);
        return verdict;
    case Status::UnknownKey:
        verdict.reason = QStringLiteral("signed by an unknown key %1, not in the panel's keyring").arg(keyOf(*facts));
        return verdict;
    case Status::ExpiredKey:
        verdict.reason = QStringLiteral("signed with the expired key %1").arg(keyOf(*facts));
        return verdict;
    case Status::RevokedKey:
        verdict.reason = QStringLiteral("signed with the revoked key %1").arg(keyOf(*facts));
        return verdict;
    case Status::Unreadable:
        verdict.reason = QStringLiteral("its signature cannot be checked: %1").arg(facts->detail);
        return verdict;
    }
    bool pinned = false;
    for (const QString &fingerprint : facts->fingerprints)
        pinned = pinned || m_signedBy.contains(normalized(fingerprint));
    if (!pinned) {
        verdict.reason = QStringLiteral("signed by an unknown key %1, not in commands/signed_by").arg(keyOf(*facts));
        return verdict;
    }
    const qint64 now = m_now();
    // One made later than now would make every true command a replay until then.
    if (facts->created > now + kClockSkewSeconds) {
        verdict.reason = QStringLiteral("signed at %1, in the future: the signer's clock or ours is wrong")
                             .arg(when(facts->created));
        return verdict;
    }
    if (m_maxAge > 0 && facts->created < now - m_maxAge) {
        verdict.reason = QStringLiteral("too old: signed at %1, more than commands/signature_max_age (%2 s) ago")
                             .arg(when(facts->created))
                             .arg(m_maxAge);
        return verdict;
    }
    if (facts->created <= m_newest.newest()) {
        verdict.reason = QStringLiteral("replayed: signed at %1, not after the newest signed command carried out (%2)")
                             .arg(when(facts->created), when(m_newest.newest()));
        return verdict;
    }
    verdict.mayCommand = true;
    verdict.created = facts->created;
    verdict.subject = facts->subject;
    verdict.body = facts->body;
    return verdict;
}

} // namespace commands
