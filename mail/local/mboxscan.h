#pragma once

// Where an mbox file's messages lie: each begun by a "From " line at the
// file's start or after a blank line. The scan reads the file in pieces,
// keeps no line, and goes on where it stopped when the file grew.

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace mail {

class MboxScan {
public:
    // A mailbox with more is read up to here, and said so once.
    static constexpr size_t kMaxMessages = 1'000'000;

    struct Message {
        uint64_t start;     // of its "From " line
        uint64_t bodyStart; // of its header, after the "From " line
        uint64_t end;       // of its last line, before the blank line that ends it
        uint64_t print;     // a hash of its first bytes
    };

    // Where the walk stands between two scans.
    struct State {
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

    // `path` names the file in the log.
    explicit MboxScan(QString path) : m_path(std::move(path)) {}

    // Starts again from the beginning of the file `fd` reads (not owned);
    // gives back the messages found before.
    std::vector<Message> restart(int fd);
    void clear();
    // Scans the file from where it stopped up to `size`; errno when it
    // could not be read, else 0.
    int scanTo(uint64_t size);

    const State &state() const { return m_state; }
    // Complete, each followed by another.
    const std::vector<Message> &messages() const { return m_messages; }
    // kMaxMessages reached: no further scan.
    bool full() const { return m_full; }
    // Where the message being read ends, when the file as scanned up to
    // `size` shows it complete.
    std::optional<uint64_t> tailEnd(uint64_t size) const;
    // A hash of the first bytes of [start, end) as the file holds them now.
    uint64_t printOf(uint64_t start, uint64_t end) const;
    bool stillMatches(const Message &message) const { return printOf(message.start, message.end) == message.print; }
    // The print of "From ", which every message begins with.
    static uint64_t fromPrint();

private:
    void scanBytes(const char *data, size_t size);
    void messageEnds(uint64_t end);

    QString m_path;
    int m_fd = -1;
    State m_state;
    std::vector<Message> m_messages;
    bool m_full = false;
    std::vector<char> m_buffer;
    // The chunk being scanned, where the prints of messages in it are taken.
    const char *m_chunk = nullptr;
    uint64_t m_chunkOffset = 0;
    size_t m_chunkSize = 0;
};

} // namespace mail
