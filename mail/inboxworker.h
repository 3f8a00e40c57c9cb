#pragma once

// Keeps the inbox connection, follows the count, and fetches ahead the
// messages the reader shows next.

#include "mail/message/inboxsource.h"

#include <QThread>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace mail {

struct InboxState;
struct SharedState;
class Backoff;
class MailboxLie;
struct SignatureFacts;

class InboxWorker final : public QThread {
public:
    InboxWorker(std::shared_ptr<SharedState> shared, std::shared_ptr<InboxState> state);
    ~InboxWorker() override;

protected:
    void run() override;

private:
    void connectInbox();
    // The store could not be opened, or its folder went: logged once, the
    // user told where it waits for them, and tried again later.
    void openFailed(const std::exception &e);
    // No store until the next attempt, after a growing pause.
    void retryLater();
    void dropInbox(const QString &why);
    // What the user was told of the store is over: the notification ends.
    void problemOver();
    // The server lied about the mailbox as a whole: each kind of lie is
    // logged once and the user told once, and it is asked again with
    // growing pauses until it has answered a question in order.
    void refuseLie(const MailboxLie &lie);
    // The store answered a refresh or a read in order; once this connection
    // has answered both since the last lie, the pauses start afresh.
    void answeredInOrder(bool refresh);
    void closeInbox();
    // Brings the count and the read-ahead up to date.
    void refreshInbox();
    // The store on this machine cannot be read: told once, no session, and
    // looked at again before each tick with what was read of it kept.
    void storeUnreadable(const StoreUnreadable &e);
    // Told that it can be read again.
    void storeReadableAgain();
    // Places the walk after the last message shown, where other programs
    // deleted or moved mail under it.
    void placeWalk();
    bool nextToFetch(int *index);
    void fetchOne(int index);
    std::shared_ptr<const SignatureFacts> checkSignature(const MessageBytes &message, MessageFields &fields);
    void waitForWork(QDeadlineTimer until);

    std::shared_ptr<SharedState> m_shared;
    std::shared_ptr<InboxState> m_s;
    std::unique_ptr<InboxSource> m_inbox;
    std::unique_ptr<Backoff> m_retry;
    qint32 m_lastSession = 0;
    QString m_problem;
    bool m_toldUser = false; // a problem went to the problem listener
    bool m_folderMissing = false; // since the walk last saw its folder
    bool m_madeAnew = false; // the folder came back: the next placement takes it as new
    bool m_lying = false; // since the last lie, nothing the store said was in order
    bool m_refreshedInOrder = false, m_readInOrder = false; // on this connection
    std::set<QString> m_liesLogged;
    bool m_unreadable = false;    // the store, by the last look at it
    int m_goneIndex = -1, m_goneCount = 0; // a message the server keeps losing
    // Messages the connection broke at, by key, and how often in a row;
    // those passed over for good in this run, by key.
    std::map<std::string, int> m_breaks;
    std::set<std::string> m_passedOver;
};

} // namespace mail
