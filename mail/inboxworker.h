#pragma once

// Keeps the inbox connection, follows the count, and fetches ahead the
// messages the reader shows next.

#include "mail/message/inboxsource.h"

#include <QThread>

#include <memory>

namespace mail {

struct InboxState;
struct SharedState;
class Backoff;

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
    void waitForWork(QDeadlineTimer until);

    std::shared_ptr<SharedState> m_shared;
    std::shared_ptr<InboxState> m_s;
    std::unique_ptr<InboxSource> m_inbox;
    std::unique_ptr<Backoff> m_retry;
    qint32 m_lastSession = 0;
    QString m_problem;
    bool m_toldUser = false; // a problem went to the problem listener
    bool m_folderMissing = false; // since the walk last saw its folder
    bool m_unreadable = false;    // the store, by the last look at it
    int m_goneIndex = -1, m_goneCount = 0; // a message the server keeps losing
    int m_breakIndex = -1, m_breaks = 0;   // one the connection keeps breaking at
};

} // namespace mail
