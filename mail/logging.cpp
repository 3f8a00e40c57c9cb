/*
 * Defines the mail log category and words a message count for display.
 */
#include "mail/logging.h"

Q_LOGGING_CATEGORY(lcMail, "dovrask.mail")

namespace mail {

QString messages(int count)
{
    return count == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(count);
}

} // namespace mail
