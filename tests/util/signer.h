#pragma once

// A mail program's signing side for the tests: a throwaway GnuPG home with
// OpenPGP keys made by gpg and a self-made S/MIME certificate made by
// gpgsm, and mails signed as mail programs write them (PGP/MIME and S/MIME
// multipart/signed over the exact CRLF bytes of the signed part, opaque
// signed-data, clearsigned text). Signatures can be made at a chosen time.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace testutil {

class Signer {
public:
    Signer();
    ~Signer();

    bool isValid() const { return m_valid; }
    QString home() const { return m_home.path(); }

    // An OpenPGP signing key; made `madeAgoSeconds` ago and expiring
    // `expiry` ("1y", "1d", ...) after that. Returns its fingerprint.
    QString makeOpenPgpKey(const QString &userId, const QString &expiry = QStringLiteral("1y"),
                           qint64 madeAgoSeconds = 0);
    // Revokes it, as its revocation certificate does.
    bool revoke(const QString &fingerprint);
    // A self-signed S/MIME certificate; returns its SHA-1 fingerprint
    // (gpgsm's name for it), and its SHA-256 in `sha256`.
    QString makeCertificate(const QString &subject, const QString &email, QString *sha256,
                            const QString &notAfter = QStringLiteral("2099-01-01 00:00:00"));
    // The public key or certificate, armoured (PEM).
    QByteArray exportKey(const QString &fingerprint, bool smime) const;

    // Detached signatures over `data` (armoured for OpenPGP, DER for S/MIME),
    // opaque signed-data (DER) and a clearsigned text; made `agoSeconds`
    // before now.
    QByteArray detachSign(const QString &fingerprint, const QByteArray &data, bool smime, qint64 agoSeconds = 0) const;
    QByteArray opaqueSign(const QString &fingerprint, const QByteArray &entity, qint64 agoSeconds = 0) const;
    QByteArray clearsign(const QString &fingerprint, const QByteArray &text, qint64 agoSeconds = 0) const;

    // gpg or gpgsm with this home; its standard output, empty on failure.
    QByteArray run(bool smime, const QStringList &arguments, const QByteArray &input = {}) const;

private:
    QTemporaryDir m_home;
    bool m_valid = false;
};

// The header every test mail starts with.
QByteArray mailHeader(const QString &from, const QString &subject);
// A PGP/MIME (or S/MIME) multipart/signed mail, as Thunderbird writes it:
// `entity` is the signed part, `signature` its detached signature.
QByteArray multipartSignedMail(const QString &from, const QString &subject, const QByteArray &entity,
                               const QByteArray &signature, bool smime);
// An opaque S/MIME signed-data mail.
QByteArray opaqueSignedMail(const QString &from, const QString &subject, const QByteArray &signedData);
// A text/plain mail whose body is `body`.
QByteArray textMail(const QString &from, const QString &subject, const QByteArray &body);
// A signed part of one text: `text` with CRLF line ends, and a Subject
// inside it where `protectedSubject` is set.
QByteArray textEntity(const QByteArray &text, const QString &protectedSubject = {});

} // namespace testutil
