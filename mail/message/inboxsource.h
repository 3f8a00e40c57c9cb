#pragma once

// Where the inbox worker reads messages from: a Maildir, an mbox file or an
// IMAP server.
// Indexes are 0-based positions in the inbox as of the last refresh; keys
// name a message across refreshes, so the worker can tell when an index has
// come to mean another message.

#include "mail/message/textpart.h"

#include <deque>
#include <stdexcept>
#include <string>

namespace mail {

// The message asked for is not there (any more); the count may be stale.
class MessageGone : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The store on this machine cannot be read now (renamed, its disk
// unmounted, a directory this user may not read): what the source read of
// it before stays as it was, so the walk goes on where it stood once the
// store can be read again.
class StoreUnreadable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder the panel reads is not in the store (never made, deleted or
// renamed): the user must make it or name another. What it says names the
// folders that are there, the nearest first.
class FolderMissing : public std::runtime_error {
public:
    // `where`: "on host", "in /path/to/Maildir".
    FolderMissing(const QString &folder, const QString &where, const QStringList &nearest)
        : std::runtime_error((nearest.isEmpty()
                                  ? QStringLiteral("folder \"%1\" is not %2, which lists no folders").arg(folder, where)
                                  : QStringLiteral("folder \"%1\" is not %2; its folders, the nearest first: \"%3\"")
                                        .arg(folder, where, nearest.join(QStringLiteral("\", \""))))
                                 .toStdString())
    {
    }
};

class InboxSource {
public:
    virtual ~InboxSource() = default;

    // Throws on failure; a ConnectionError means the source is unusable.
    virtual void open() = 0;
    // Brings the count up to date and returns it.
    virtual int refresh() = 0;
    virtual int count() const = 0;
    // Empty when not known.
    virtual std::string keyAt(int index) const = 0;
    // The key, asking the store where it is not known; throws as read().
    virtual std::string fetchKey(int index) { return keyAt(index); }
    // Where the walk goes on when the inbox changed under it (another mail
    // program deleted or moved messages): the index of the first message
    // that comes after those shown, in inbox order. `shown` holds the keys
    // of the last messages shown, the latest last; `shownAll` says that it
    // holds every one shown. `position` is where the walk stood; a source
    // that cannot place the messages shown keeps it.
    virtual int resumeIndex(const std::deque<std::string> &shown, bool shownAll, int position) = 0;
    // The folder was missing since the walk's last message was shown: a
    // folder of its name now is made anew, and whatever it holds that the
    // store cannot place came after.
    virtual void folderCameBack() {}
    // What the reader needs of the message (see textpart.h). Throws
    // MessageGone when it is no longer there.
    virtual MessageBytes read(int index) = 0;
    virtual void close() {}
    // After the open: why the store is not there yet (a mailbox nothing was
    // delivered to), for the log; empty when it is there.
    virtual std::string notThereYet() const { return {}; }
};

} // namespace mail
