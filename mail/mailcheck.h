#pragma once

// A one-off look at the mail settings, for `dovrask --check`: signs in to
// the store and counts the inbox, connects to the transport and signs in
// without sending. Nothing is changed on either side.

#include "mail/mailsettings.h"

#include <QString>

namespace mail {

struct CheckOutcome {
    bool ok = false;
    QString text; // what was found, or the fault and what to do
};

CheckOutcome checkStore(const MailSettings &settings);
CheckOutcome checkTransport(const MailSettings &settings);
// Whether the system has CA certificates at all, for stores and
// transports that need them.
CheckOutcome checkCertificates(const MailSettings &settings);
// When INBOX of the local store read holds no mail while another of this
// user's mailboxes does: which, and what to do (see mailElsewhere). Empty
// otherwise, and where a subfolder is read: a filter fills it, not INBOX.
QString mailBesideTheStore(const MailSettings &settings);

} // namespace mail
