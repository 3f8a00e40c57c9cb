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

#include "mail/message/inboxsource.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct stat;

namespace mail {

class MboxInbox final : public InboxSource {
public:
    // A mailbox with more is read up to here, and said so once.
    static constexpr size_t kMaxMessages = 1'000'000;

    explicit MboxInbox(QString path);
    ~MboxInbox() override;
    MboxInbox(const MboxInbox &) = delete;
    MboxInbox &operator=(const MboxInbox &) = delete;

    void open() override;
    int refresh() override;
    int count() const override { return int(m_messages.size()) + (m_tailCounts ? 1 : 0); }
    std::string keyAt(int index) const override;
    // Messages have no order of their own beyond where they lie: the walk
    // goes on after the latest one shown that is still there.
    int resumeIndex(const std::deque<std::string> &shown, bool shownAll, int position) override;
    MessageBytes read(int index) override;
    void close() override;
    std::string notThereYet() const override;

    // Where the scan of the file stands, for tests.
    struct Message {
        uint64_t start;     // of its "From " line
        uint64_t bodyStart; // of its header, after the "From " line
        uint64_t end;       // of its last line, before the blank line that ends it
        uint64_t print;     // a hash of its first bytes
    };

private:
    // The scan's state between refreshes: it goes on where it stopped.
    struct Scan {
        uint64_t position = 0;  // bytes read
        uint64_t lineStart = 0; // where the current line began
        bool atLineStart = true;
        int fromMatched = -1;              // bytes of "From " matched at the line's start; -1: not a separator
        uint8_t lineBytes = 0;             // the current line's length so far, up to 2
        bool lineIsCr = false;             // its one byte so far is '\r'
        uint8_t blankBefore = 0;           // length of the line before, when blank (1 or 2)
        bool open = false;                 // a message began and has not ended
        uint64_t start = 0, bodyStart = 0; // of that message; bodyStart 0 while in its "From " line
    };
    struct Stamp {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t seconds = 0, nanoseconds = 0;
        bool operator==(const Stamp &) const = default;
    };

    static Stamp stampOf(const struct stat &info);
    void rescan(int fd, const Stamp &stamp);
    // Scans the file from the scan's position up to `size`.
    void scanTo(uint64_t size);
    void scanBytes(const char *data, size_t size);
    void messageEnds(uint64_t end);
    uint64_t printOf(uint64_t start, uint64_t end) const;
    bool stillMatches(const Message &message) const;
    bool deliveryLocked() const;
    // Where the last message ends, when the file shows it complete.
    std::optional<uint64_t> tailEnd(const Stamp &scanned) const;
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
    Scan m_scan;
    std::vector<Message> m_messages; // complete, followed by another
    Message m_tail{};                // the last one, when it counts
    bool m_tailCounts = false;
    bool m_full = false; // kMaxMessages reached: no further scan
    std::vector<char> m_buffer;
    // The chunk being scanned, where the prints of messages in it are taken.
    const char *m_chunk = nullptr;
    uint64_t m_chunkOffset = 0;
    size_t m_chunkSize = 0;
};

} // namespace mail
