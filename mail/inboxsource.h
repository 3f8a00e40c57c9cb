#pragma once

// Where the inbox worker reads messages from: a Maildir, an mbox file or an
// IMAP server.
// Indexes are 0-based positions in the inbox as of the last refresh; keys
// name a message across refreshes, so the worker can tell when an index has
// come to mean another message.

#include "mail/textpart.h"

#include <QDeadlineTimer>

#include <stdexcept>
#include <string>

namespace mail {

class Waker;

// The message asked for is not there (any more); the count may be stale.
class MessageGone : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InboxSource {
public:
    virtual ~InboxSource() = default;

    // Throws on failure; a ConnectionError means the source is unusable.
    virtual void open() = 0;
    // Brings the count up to date and returns it.
    virtual int refresh() = 0;
    virtual int count() const = 0;
    // True when the source tells of changes by itself, so that it needs no
    // refresh per tick.
    virtual bool pushesChanges() const { return false; }
    // Waits until the source reports a change (true), `until` passes or
    // `wake` is signalled (false).
    virtual bool waitForChanges(QDeadlineTimer, const Waker &) { return false; }
    // Empty when not known.
    virtual std::string keyAt(int index) const = 0;
    // What the reader needs of the message (see textpart.h). Throws
    // MessageGone when it is no longer there.
    virtual MessageBytes read(int index) = 0;
    virtual void close() {}
};

} // namespace mail
