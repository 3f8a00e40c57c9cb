/*
 * Tries the mail settings once and turns each result into a verdict with a line of text. The store
 * and transport checks parse their endpoint first and return the parser's error when that fails;
 * then they open the inbox or let the transport check itself. Faults met there arrive as
 * exceptions and come back as ok = false with the endpoint's name in front. The checks share no
 * state, so they can run in any order.
 */
#include "mail/mailcheck.h"

#include "mail/imap/imapinbox.h"
#include "mail/local/maildirinbox.h"
#include "mail/local/mboxinbox.h"
#include "mail/logging.h"
#include "mail/message/foldername.h"
#include "mail/send/transport.h"
#include "mail/sharedstate.h"

#include <QFileInfo>

#include <memory>

namespace mail {

CheckOutcome checkStore(const MailSettings &settings)
{
    QString error, why;
    const std::optional<Endpoint> endpoint = parseStore(settings.store, &error, &why);
    if (!endpoint)
        return {false, error};
    // Puts the parser's `why` in front when there is one: "A" and store "B" give "A; B", an empty
    // `why` gives just "B".
    const auto afterWhy = [&why](const QString &store) {
        return why.isEmpty() ? store : why + QStringLiteral("; ") + store;
    };
    // What went wrong names the folder where it matters.
    const QString where = afterWhy(endpoint->display());
    const QString shown = afterWhy(storeDisplay(*endpoint, settings.folder));
    try {
        const bool maildir = endpoint->kind == Endpoint::Kind::Maildir;
        // A missing inbox is no fault and returns ok = true before anything is opened. A missing
        // Maildir with a subfolder set is left to open() below.
        if (maildir || endpoint->kind == Endpoint::Kind::Mbox) {
            // A subfolder is the user's to make, in a Maildir that is there.
            if (!QFileInfo::exists(endpoint->path) && (!maildir || isInbox(settings.folder)))
                return {true, where + (maildir ? QStringLiteral(" does not exist yet; the panel makes it at start")
                                               : QStringLiteral(" does not exist yet; the panel reads it once mail "
                                                                "is delivered there"))};
            const std::unique_ptr<InboxSource> inbox =
                maildir ? std::unique_ptr<InboxSource>(new MaildirInbox(endpoint->path, settings.folder))
                        : std::unique_ptr<InboxSource>(new MboxInbox(endpoint->path));
            inbox->open();
            return {true, QStringLiteral("%1: %2").arg(shown, messages(inbox->count()))};
        }
        // Declared before the inbox that is built from them, so they are destroyed after it.
        Cancellation cancellation;
        Passwords passwords;
        ImapInbox inbox(imapSettingsFor(settings, *endpoint, tlsSettingsFor(settings.caFile), passwords, cancellation),
                        cancellation);
        inbox.open();
        const QString how = inbox.signedInWith().isEmpty()
                                ? QStringLiteral("signed in by the server itself")
                                : QStringLiteral("signed in as %1 with %2")
                                      .arg(endpoint->user, QString::fromLatin1(inbox.signedInWith()));
        const int count = inbox.count();
        inbox.close();
        return {true, QStringLiteral("%1: %2, %3").arg(shown, how, messages(count))};
    } catch (const std::exception &e) {
        return {false, QStringLiteral("%1: %2").arg(where, QString::fromStdString(e.what()))};
    }
}

// Looks only where the store parses and the folder is INBOX. The parser's error is dropped here,
// as checkStore returns it.
QString mailBesideTheStore(const MailSettings &settings)
{
    QString error;
    const std::optional<Endpoint> endpoint = parseStore(settings.store, &error);
    return endpoint && isInbox(settings.folder) ? mailElsewhere(*endpoint) : QString();
}

CheckOutcome checkTransport(const MailSettings &settings)
{
    QString error;
    const std::optional<Endpoint> endpoint = parseTransport(settings.transport, &error);
    if (!endpoint)
        return {false, error};
    Cancellation cancellation;
    Passwords passwords;
    // Building the transport and checking it both stand inside the try, so a throw from either
    // becomes text.
    try {
        const auto transport = makeTransport(
            transportSettingsFor(settings, *endpoint, tlsSettingsFor(settings.caFile), passwords, cancellation),
            cancellation);
        return {true, QStringLiteral("%1: %2").arg(endpoint->display(), transport->check())};
    } catch (const std::exception &e) {
        return {false, QStringLiteral("%1: %2").arg(endpoint->display(), QString::fromStdString(e.what()))};
    }
}

// A problem with caFile is reported first. Missing system certificates fail the check only when
// the store or the transport uses TLS; an endpoint that does not parse counts as using none, and
// its own check reports the error.
CheckOutcome checkCertificates(const MailSettings &settings)
{
    QString problem;
    tlsSettingsFor(settings.caFile, &problem);
    if (!problem.isEmpty())
        return {false, problem};
    if (const QString missing = missingSystemCertificates(); !missing.isEmpty()) {
        QString error;
        const auto store = parseStore(settings.store, &error);
        const auto transport = parseTransport(settings.transport, &error);
        if ((store && store->usesTls()) || (transport && transport->usesTls()))
            return {false, missing};
        return {true, QStringLiteral("none on this system, and none needed by the mail settings")};
    }
    return {true, settings.caFile.isEmpty() ? QStringLiteral("the system's") : QStringLiteral("the system's and ") + settings.caFile};
}

} // namespace mail
