#pragma once

// The panel's own keyring: a GnuPG home holding only the public keys and
// certificates the user imported for commands/signed_by. No agent, no
// dirmngr and no key server is ever started for it.

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace mail {

// $XDG_DATA_HOME/dovrask/keyring
QString defaultKeyring();

// Makes the keyring's directory (only the user may enter it) and its
// helpers' settings where missing; false with `error` set when it cannot.
bool prepareKeyring(const QString &keyring, QString *error);

struct ImportedKey {
    QStringList fingerprints; // as commands/signed_by takes them
    QStringList names;        // user ids or certificate subjects
    QString error;            // set: nothing was imported
};
// An OpenPGP key (armoured or binary) or an S/MIME certificate (PEM or DER).
ImportedKey importKey(const QString &keyring, const QString &file);

struct KeyDescription {
    bool found = false;
    QString name;     // user id or certificate subject
    QDateTime expires; // invalid: never
    bool expired = false;
    bool revoked = false;
};
// The key a signed_by fingerprint names: an OpenPGP (sub)key, or an
// S/MIME certificate by its SHA-256 fingerprint.
KeyDescription describeKey(const QString &keyring, const QString &fingerprint);

} // namespace mail
