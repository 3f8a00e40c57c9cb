#pragma once

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcMail)

namespace mail {

// "1 message", "2 messages": a count as the log and --check say it.
QString messages(int count);

} // namespace mail
