#pragma once

// The panel's settings, read from ~/.config/dovrask/dovrask.conf (or the
// file given with --config). Reading never fails: what is wrong is named
// by key, and that setting keeps its default; a file that is not read
// (see SettingsFile) is one problem, and every setting has its default.

#include "app/signaturesettings.h"
#include "mail/inboxreader.h"
#include "mail/mailclient.h"

#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

class SettingsFile;

struct SettingsProblem {
    QString key; // the setting's key, a [section], or "line N"
    QString text; // what is wrong and what is done about it
};

struct Settings {
    static inline const QString kDefaultSerialPort = QStringLiteral("/dev/ttyS7");
    static constexpr int kDefaultPollMs = 5000;
    static constexpr int kShortestPollMs = 200;

    QString serialPort = kDefaultSerialPort;
    QString acknowledgmentRecipient;
    std::optional<QString> allowedSenders;
    QString trustedAuthservId;
    SignatureSettings signatures;
    mail::MailSettings mail;
    mail::StartAt startAt = mail::StartAt::First;
    int pollMs = kDefaultPollMs;
    bool notifications = true;

    static Settings read(const SettingsFile &file, QList<SettingsProblem> *problems = nullptr);
    // The file the store was made on, looked at again.
    static Settings read(const QSettings &store, QList<SettingsProblem> *problems = nullptr);
    // Every key the panel reads; keys of [General] have no section.
    static QStringList knownKeys();
};

} // namespace app
