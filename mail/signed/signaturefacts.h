#pragma once

// What the inbox worker found out about a message's signature, for the
// commands to judge: who signed, when, whether the signature holds, and
// the texts it covers. The worker only reports; whether the signer may
// command is decided where the commands are.

#include <QString>
#include <QStringList>

#include <optional>

namespace mail {

struct SignatureFacts {
    enum class Status {
        Unsigned,    // no signed part the panel reads
        Good,        // the signature holds over the signed part
        Bad,         // it does not: the signed part was changed, or it is no signature
        UnknownKey,  // made by a key that is not in the panel's keyring
        ExpiredKey,
        RevokedKey,
        Unreadable,  // a signed part the panel does not read (nested, malformed, too slow)
    };
    enum class Format { None, PgpMime, Smime, SmimeOpaque, Clearsigned };

    Status status = Status::Unsigned;
    Format format = Format::None;
    QString detail; // why, for the log line
    // The signing key: its fingerprint and, for OpenPGP, its primary key's;
    // an S/MIME certificate by its SHA-256 fingerprint. Upper-case hex.
    QStringList fingerprints;
    QString signer; // user id or certificate subject
    qint64 created = 0; // the signature's creation time, seconds since 1970
    // The signed texts: a Subject header inside the signed part, and its text.
    std::optional<QString> subject;
    std::optional<QString> body;
};

} // namespace mail
