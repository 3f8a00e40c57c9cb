#pragma once

// A folder of a standard Maildir (cur/, new/, tmp/), in arrival order: the
// messages' base file names begin with their delivery time, so sorting them
// (numbers by value) across new/ and cur/ keeps a message in its place when
// another client moves it from new/ to cur/ and adds flags to its name.

#include <QString>

class QFile;

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

class MaildirFolder {
public:
    explicit MaildirFolder(QString root) : m_root(std::move(root)) {}

    const QString &root() const { return m_root; }

    // Creates the folder with cur/, new/ and tmp/ where they are missing.
    bool ensureLayout(QString *error);

    // Re-lists the folder only when new/ or cur/ changed since the last
    // call; returns whether the list changed.
    bool refresh();
    // Whether the last refresh found the folder (new/ or cur/) at all.
    bool isThere() const { return m_newStamp != Stamp{} || m_curStamp != Stamp{}; }
    int count() const { return int(m_entries.size()); }
    // The base name (up to the flags) of the message at index.
    std::string keyAt(int index) const;
    // The index of the first message delivered after the one named `key`,
    // whether or not that one is still there.
    int indexAfter(std::string_view key) const;
    enum class Opened { Yes, Gone, Refused };
    // Opens the message's file, found again by its base name (its key) if it
    // has moved. Only a regular file of this user's is opened: anything else
    // in its place is Refused, with `why` naming the file and what it is.
    Opened open(int index, QFile *file, std::string *key, QString *why);

private:
    // Names live in one pool: a few dozen bytes a message, also at 100,000.
    struct Entry {
        uint32_t offset;
        uint16_t length;    // of the file name
        uint16_t keyLength; // of the base name, before the flags
        bool inCur;
    };
    std::string_view nameOf(const Entry &entry) const { return {m_names.data() + entry.offset, entry.length}; }
    std::string_view keyOf(const Entry &entry) const { return {m_names.data() + entry.offset, entry.keyLength}; }
    struct Stamp {
        long long seconds = -1, nanoseconds = -1;
        bool operator==(const Stamp &) const = default;
    };

    Stamp stampOf(const char *subdirectory) const;
    void list();
    std::string pathOf(const Entry &entry) const;

    QString m_root;
    std::string m_names;
    std::vector<Entry> m_entries;
    Stamp m_newStamp, m_curStamp;
    Stamp m_listedAt; // when list() last ran
};

} // namespace mail
