#pragma once

// The settings of signed commands: commands/signed_by, commands/keyring
// and commands/signature_max_age.

#include <QList>
#include <QString>
#include <QStringList>

class QSettings;

namespace app {

struct SettingsProblem;

struct SignatureSettings {
    // Set whenever commands/signed_by holds anything: a list that names no
    // usable key lets no mail command, never the senders' addresses again.
    bool required = false;
    QStringList signedBy;
    QString keyring;      // the panel's own GnuPG home
    qint64 maxAgeSeconds = 3600; // 0: no limit
};

SignatureSettings readSignatureSettings(const QSettings &store, QList<SettingsProblem> *problems);

// Where the newest signed command's time is kept: beside the outbox of
// the settings file (empty: the usual one).
QString newestSignatureFile(const QString &configFile);

} // namespace app
