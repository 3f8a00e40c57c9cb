#pragma once

// The inbox as an mbox file on this machine, as local delivery agents
// write the system's mail spool (/var/mail/USER): messages one after the
// other, each begun by a "From " line at the file's start or after a blank
// line. Only a regular file of this user's is read, and only read: nothing
// is written, locked or created next to it.
//
// When the last message counts: a delivery agent may be appending it right
// now. A message followed by another "From " line is complete. The last one
// counts once
//  - the file ends with the blank line written after every message ("\n\n"),
//    or with that and the first bytes of the next "From " line,
//  - no delivery lock is held: an fcntl lock on the file, or a dot-lock
//    FILE.lock younger than a few minutes (exim4, postfix, procmail and mail
//    readers take one or both while writing),
//  - the file stayed the same from before that lock check to after it,
//  - and it has not changed for a second (a writer that takes no lock may
//    have stopped just after a blank line inside the message), unless it
//    is a message that counted before the file was rewritten.
// Once counted it stays counted while only its blank line and the next
// "From " line follow it, whatever locks are taken. Should it grow instead,
// it no longer counts until the grown message does as above; its key
// changes with its length, so the worker reads it again.

#include "mail/local/mboxscan.h"
#include "mail/message/inboxsource.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

struct stat;

namespace mail {

class MboxInbox final : public InboxSource {
public:
    explicit MboxInbox(QString path);
    ~MboxInbox() override;
    MboxInbox(const MboxInbox &) = delete;
    MboxInbox &operator=(const MboxInbox &) = delete;

    void open() override;
    int refresh() override;
    int count() const override { return int(m_scan.messages().size()) + (m_tailCounts ? 1 : 0); }
    std::string keyAt(int index) const override;
    // Messages have no order of their own beyond where they lie: the walk
    // goes on after the latest one shown that is still there.
    int resumeIndex(const std::deque<std::string> &shown, bool shownAll, int position) override;
    MessageBytes read(int index) override;
    void close() override;
    std::string notThereYet() const override;

private:
    using Message = MboxScan::Message;
    struct Stamp {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t seconds = 0, nanoseconds = 0;
        bool operator==(const Stamp &) const = default;
    };

    static Stamp stampOf(const struct stat &info);
    void rescan(int fd, const Stamp &stamp);
    // Scans the file from where the scan stopped up to `size`.
    void scanTo(uint64_t size);
    bool deliveryLocked() const;
    // Whether the last message counts; `known` holds what counted before a rescan.
    void decideTail(const Stamp &scanned, const std::vector<Message> *known);
    void reset();
    const Message *messageAt(int index) const;
    // The index of the message keyAt() names so, -1 when none.
    int indexOfKey(const std::string &key) const;

    QString m_path;
    int m_fd = -1;
    Stamp m_stamp;             // of the file as scanned
    QElapsedTimer m_stampSeen; // since the file was first seen so
    MboxScan m_scan;           // the messages complete, each followed by another
    Message m_tail{};          // the last one, when it counts
    bool m_tailCounts = false;
};

} // namespace mail
