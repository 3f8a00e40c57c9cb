#pragma once

// The mail settings the suites that run the panel on a store of their own
// start from: the panel's address, an outbox in the test's directory, and
// retries quick enough for a test to watch several (from 100 ms, growing
// to 400 ms). The store, the transport and a server's password are each
// suite's own.

#include "mail/mailsettings.h"

#include <QString>

namespace testutil {

inline mail::MailSettings quickMailSettings(const QString &outboxDirectory, int timeoutMs = 1500)
{
    mail::MailSettings settings;
    settings.address = QStringLiteral("panel@example.org");
    settings.outboxDirectory = outboxDirectory;
    settings.timeoutMs = timeoutMs;
    settings.firstRetryMs = 100;
    settings.longestRetryMs = 400;
    return settings;
}

} // namespace testutil
