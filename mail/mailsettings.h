#pragma once

// What the mail client is started with: the settings, and where it tells
// of problems; below the client and its workers, which all read them.

#include "mail/message/messagefields.h"
#include "mail/net/sasl.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace mail {

class InboxSource;
class MessageVerifier;
struct SignatureFacts;

// What the user has to act on (a sign-in refused, a setting that cannot be
// used), told as it begins and, with an empty text, as it ends. Called from
// the mail workers' threads.
enum class MailArea { Store, Transport };
using ProblemListener = std::function<void(MailArea area, const QString &problem)>;

// Makes the inbox the worker reads, in place of the one mail/store names
// (tests give their own).
using InboxSourceFactory = std::function<std::unique_ptr<InboxSource>()>;

struct MailSettings {
    QString store;     // mail/store
    // mail/folder: the folder of an IMAP store or a Maildir read, as the
    // user's mail program names it; an mbox is one folder.
    QString folder = QStringLiteral("INBOX");
    QString transport; // mail/transport
    QString passwordCommand; // prints the password, or an access token
    QString auth; // mail/auth: password, xoauth2 or oauthbearer
    QString transportAuth; // empty: as auth
    QString address; // From of what is sent; empty: derived from the store
    QString caFile;
    QString outboxDirectory; // empty: ~/.local/share/dovrask/outbox
    int timeoutMs = 15000; // per command
    int messageTimeoutMs = 60000; // all of one message's sending
    // The reader's tick, which the refreshes are timed for; 0 when not
    // known: each fetch refreshes at once.
    int tickMs = 0;
    // How long sign-on may wait for the first message (the window is still loading).
    int startupWaitMs = 4000;
    int firstRetryMs = 1000;
    int longestRetryMs = 60000;
    int prefetch = 4;
    // commands/signed_by is set: each message's signature is checked as it is read.
    std::shared_ptr<MessageVerifier> verifier;
    ProblemListener problemListener;
};

// How the store and the transport sign in; a value that is none of the
// mechanisms signs in with a password (the settings reader names it).
SignIn storeSignIn(const MailSettings &settings);
SignIn transportSignIn(const MailSettings &settings);

// A message as the inbox worker read it ahead, for the client's reads.
struct CachedMessage {
    std::string key;
    MessageFields fields;
    std::shared_ptr<const SignatureFacts> signature; // checked: a verifier is set
};

} // namespace mail
