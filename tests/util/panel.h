#pragma once

// The panel put together as the program does it, on the real mail client,
// with the test's serial link and timings and pauses that really block;
// the operator's address is the one acknowledgment recipient and sender.

#include "app/port.h"
#include "mail/mailclient.h"

#include <QThread>

#include <memory>

namespace testutil {

inline const QString kOperatorAddress = QStringLiteral("boss@example.org");

struct RealPanel {
    RealPanel(switching::SerialLink &link, mail::MailSettings settings, app::PortTimings timings,
              mail::StartAt startAt = mail::StartAt::First,
              std::shared_ptr<commands::SignedCommands> signedCommands = {})
        : client(withTick(std::move(settings), timings.pollMs))
    {
        app::PortParts parts;
        parts.link = &link;
        parts.mail = &client;
        parts.acknowledgmentRecipient = kOperatorAddress;
        parts.senders = commands::SenderPolicy(std::nullopt, kOperatorAddress);
        parts.pause = [](int ms) { QThread::msleep(ms); };
        parts.endProgram = [] {};
        parts.startAt = startAt;
        parts.signedCommands = std::move(signedCommands);
        port = std::make_unique<app::Port>(std::move(parts), timings);
    }
    static mail::MailSettings withTick(mail::MailSettings settings, int tickMs)
    {
        settings.tickMs = tickMs;
        return settings;
    }
    mail::MailClient client;
    std::unique_ptr<app::Port> port;
};

} // namespace testutil
