#include "util/signer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

namespace testutil {

namespace {

QString fakedTime(qint64 agoSeconds)
{
    return QString::number(QDateTime::currentSecsSinceEpoch() - agoSeconds);
}

QStringList timeArguments(qint64 agoSeconds)
{
    return agoSeconds ? QStringList{QStringLiteral("--faked-system-time"), fakedTime(agoSeconds) + QLatin1Char('!')}
                      : QStringList();
}

} // namespace

Signer::Signer()
{
    QFile::setPermissions(m_home.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile agent(m_home.path() + QStringLiteral("/gpg-agent.conf"));
    m_valid = m_home.isValid() && agent.open(QIODevice::WriteOnly) && agent.write("allow-loopback-pinentry\n") > 0;
}

Signer::~Signer()
{
    // The agent that made the keys ends with the test.
    QProcess::execute(QStringLiteral("gpgconf"), {QStringLiteral("--homedir"), m_home.path(), QStringLiteral("--kill"),
                                                  QStringLiteral("all")});
}

QByteArray Signer::run(bool smime, const QStringList &arguments, const QByteArray &input) const
{
    QProcess process;
    process.start(smime ? QStringLiteral("gpgsm") : QStringLiteral("gpg"),
                  QStringList{QStringLiteral("--homedir"), m_home.path(), QStringLiteral("--batch")}
                      + (smime ? QStringList()
                               : QStringList{QStringLiteral("--pinentry-mode"), QStringLiteral("loopback"),
                                             QStringLiteral("--passphrase"), QString()})
                      + arguments);
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning("%s", process.readAllStandardError().constData());
        return {};
    }
    return process.readAllStandardOutput();
}

QString Signer::makeOpenPgpKey(const QString &userId, const QString &expiry, qint64 madeAgoSeconds)
{
    run(false, timeArguments(madeAgoSeconds)
                   + QStringList{QStringLiteral("--quick-gen-key"), userId, QStringLiteral("ed25519"), QStringLiteral("sign"),
                                 expiry});
    const QByteArray listing = run(false, {QStringLiteral("--with-colons"), QStringLiteral("--list-keys"), userId});
    QString fingerprint;
    for (const QByteArray &line : listing.split('\n'))
        if (line.startsWith("fpr:"))
            fingerprint = QString::fromLatin1(line.split(':').value(9)); // the last key of that user id
    return fingerprint;
}

bool Signer::revoke(const QString &fingerprint)
{
    QFile certificate(m_home.path() + QStringLiteral("/openpgp-revocs.d/") + fingerprint + QStringLiteral(".rev"));
    if (!certificate.open(QIODevice::ReadOnly))
        return false;
    // The stored certificate is guarded against a careless import by a ':'.
    QByteArray text = certificate.readAll();
    text.replace(":-----BEGIN", "-----BEGIN");
    run(false, {QStringLiteral("--import")}, text);
    return run(false, {QStringLiteral("--with-colons"), QStringLiteral("--list-keys"), fingerprint}).contains("\npub:r:");
}

QString Signer::makeCertificate(const QString &subject, const QString &email, QString *sha256, const QString &notAfter)
{
    // gpgsm makes the certificate over a key that gpg-agent holds.
    const QString name = QStringLiteral("smime-%1").arg(QRandomGenerator::global()->generate());
    run(false, {QStringLiteral("--quick-gen-key"), name, QStringLiteral("rsa2048"), QStringLiteral("sign"),
                QStringLiteral("never")});
    QString grip;
    for (const QByteArray &line :
         run(false, {QStringLiteral("--with-colons"), QStringLiteral("--with-keygrip"), QStringLiteral("--list-keys"), name})
             .split('\n'))
        if (line.startsWith("grp:") && grip.isEmpty())
            grip = QString::fromLatin1(line.split(':').value(9));
    const QString parameters = QStringLiteral("Key-Type: RSA\nKey-Grip: %1\nKey-Usage: sign\nSerial: random\n"
                                              "Name-DN: %2\nName-Email: %3\nNot-Before: 2020-01-01 00:00:00\n"
                                              "Not-After: %4\n%commit\n")
                                   .arg(grip, subject, email, notAfter);
    const QByteArray pem = run(true, {QStringLiteral("--armor"), QStringLiteral("--gen-key")}, parameters.toUtf8());
    run(true, {QStringLiteral("--import")}, pem);
    QString fingerprint;
    const QByteArray listing = run(true, {QStringLiteral("--with-colons"), QStringLiteral("--list-keys"), email});
    for (const QByteArray &line : listing.split('\n'))
        if (line.startsWith("fpr:"))
            fingerprint = QString::fromLatin1(line.split(':').value(9));
    // Signing with it needs it trusted here; the panel trusts it by its pin alone.
    QFile trust(m_home.path() + QStringLiteral("/trustlist.txt"));
    if (trust.open(QIODevice::Append))
        trust.write(fingerprint.toLatin1() + " S relax\n");
    QProcess::execute(QStringLiteral("gpgconf"), {QStringLiteral("--homedir"), m_home.path(), QStringLiteral("--reload"),
                                                  QStringLiteral("gpg-agent")});
    const QByteArray der = run(true, {QStringLiteral("--export"), fingerprint});
    if (sha256)
        *sha256 = QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex()).toUpper();
    return fingerprint;
}

QByteArray Signer::exportKey(const QString &fingerprint, bool smime) const
{
    return run(smime, {QStringLiteral("--armor"), QStringLiteral("--export"), fingerprint});
}

QByteArray Signer::detachSign(const QString &fingerprint, const QByteArray &data, bool smime, qint64 agoSeconds) const
{
    if (smime)
        return run(true, timeArguments(agoSeconds) + QStringList{QStringLiteral("--include-certs"), QStringLiteral("1"),
                                                                  QStringLiteral("-u"), fingerprint,
                                                                  QStringLiteral("--detach-sign")},
                   data);
    return run(false, timeArguments(agoSeconds) + QStringList{QStringLiteral("--digest-algo"), QStringLiteral("SHA256"),
                                                               QStringLiteral("-u"), fingerprint, QStringLiteral("--armor"),
                                                               QStringLiteral("--detach-sign")},
               data);
}

QByteArray Signer::opaqueSign(const QString &fingerprint, const QByteArray &entity, qint64 agoSeconds) const
{
    return run(true, timeArguments(agoSeconds) + QStringList{QStringLiteral("--include-certs"), QStringLiteral("1"),
                                                              QStringLiteral("-u"), fingerprint, QStringLiteral("--sign")},
               entity);
}

QByteArray Signer::clearsign(const QString &fingerprint, const QByteArray &text, qint64 agoSeconds) const
{
    return run(false, timeArguments(agoSeconds) + QStringList{QStringLiteral("--digest-algo"), QStringLiteral("SHA256"),
                                                               QStringLiteral("-u"), fingerprint,
                                                               QStringLiteral("--clearsign")},
               text);
}

QByteArray mailHeader(const QString &from, const QString &subject)
{
    return QStringLiteral("From: %1\r\nTo: panel@example.org\r\nSubject: %2\r\nMessage-ID: <%3@test>\r\n"
                          "MIME-Version: 1.0\r\n")
        .arg(from, subject)
        .arg(QRandomGenerator::global()->generate64())
        .toUtf8();
}

QByteArray multipartSignedMail(const QString &from, const QString &subject, const QByteArray &entity,
                               const QByteArray &signature, bool smime)
{
    const QByteArray boundary = "------------SIGNED" + QByteArray::number(QRandomGenerator::global()->generate());
    QByteArray mail = mailHeader(from, subject);
    mail += smime ? "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256;\r\n"
                  : "Content-Type: multipart/signed; micalg=pgp-sha256;\r\n protocol=\"application/pgp-signature\";\r\n";
    mail += " boundary=\"" + boundary + "\"\r\n\r\n";
    mail += smime ? "This is a cryptographically signed message in MIME format.\r\n\r\n"
                  : "This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\r\n";
    mail += "--" + boundary + "\r\n" + entity + "\r\n--" + boundary + "\r\n";
    if (smime)
        mail += "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n"
                + signature.toBase64() + "\r\n";
    else
        mail += "Content-Type: application/pgp-signature; name=\"OpenPGP_signature.asc\"\r\n"
                "Content-Description: OpenPGP digital signature\r\n"
                "Content-Disposition: attachment; filename=\"OpenPGP_signature.asc\"\r\n\r\n"
                + signature;
    mail += "\r\n--" + boundary + "--\r\n";
    return mail;
}

QByteArray opaqueSignedMail(const QString &from, const QString &subject, const QByteArray &signedData)
{
    return mailHeader(from, subject)
           + "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=\"smime.p7m\"\r\n"
             "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n"
           + signedData.toBase64() + "\r\n";
}

QByteArray textMail(const QString &from, const QString &subject, const QByteArray &body)
{
    return mailHeader(from, subject) + "Content-Type: text/plain; charset=UTF-8\r\n\r\n" + body;
}

QByteArray textEntity(const QByteArray &text, const QString &protectedSubject)
{
    QByteArray entity = "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n";
    if (!protectedSubject.isEmpty())
        entity += "Subject: " + protectedSubject.toUtf8() + "\r\n";
    QByteArray body = text;
    body.replace("\r\n", "\n").replace("\n", "\r\n");
    return entity + "\r\n" + body;
}

} // namespace testutil
