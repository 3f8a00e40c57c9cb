#pragma once

// The panel's settings, read from ~/.config/dovrask/dovrask.conf.

#include "mail/mailclient.h"

#include <QSettings>
#include <QString>

#include <optional>

namespace app {

struct Settings {
    static inline const QString kDefaultSerialPort = QStringLiteral("/dev/ttyS7");

    QString serialPort = kDefaultSerialPort;
    QString acknowledgmentRecipient;
    std::optional<QString> allowedSenders;
    QString trustedAuthservId;
    mail::MailSettings mail;

    static Settings read(const QSettings &settings);
};

} // namespace app
