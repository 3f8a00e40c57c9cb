#pragma once

// A folder of a standard Maildir (cur/, new/, tmp/), in the order its
// messages were first seen: each file is given the next ordinal the first
// time a listing finds it, and keeps it while it is there (moved from new/
// to cur/, or its flags changed, it keeps its base name, its key). Files
// first seen in the same listing are ordered by name, whose numbers (the
// delivery time, by value) give their arrival. A file named before one
// already seen (a slow delivery, a message moved in from another folder)
// comes after it all the same. Nothing is written to the Maildir.

#include <QString>

class QFile;

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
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
    // call; returns whether the list changed. Throws StoreUnreadable, naming
    // the directory, when the folder, new/ or cur/ cannot be read: the last
    // listing and the ordinals stay as they were.
    bool refresh();
    int count() const { return int(m_entries.size()); }
    // The base name (up to the flags) of the message at index.
    std::string keyAt(int index) const;
    // The ordinal of the message named `key`: listed now, or read lately.
    std::optional<uint32_t> ordinalOf(std::string_view key) const;
    // The index of the first message first seen after the one of `ordinal`.
    int indexAfter(uint32_t ordinal) const;
    // Keeps the ordinal of the message at index, so that it still places
    // the walk once it is gone.
    void remember(int index);
    enum class Opened { Yes, Gone, Refused };
    // Opens the message's file, found again by its base name (its key) if it
    // has moved. Only a regular file of this user's is opened: anything else
    // in its place is Refused, with `why` naming the file and what it is.
    // Throws StoreUnreadable when the folder cannot be read.
    Opened open(int index, QFile *file, std::string *key, QString *why);

    // The ordinals of this many messages read lately are kept.
    static constexpr size_t kRemembered = 256;

private:
    // Names live in one pool: a few dozen bytes a message, also at 100,000.
    struct Entry {
        uint32_t offset;
        uint16_t length;    // of the file name
        uint16_t keyLength; // of the base name, before the flags
        uint32_t ordinal;
        bool inCur;
    };
    static constexpr uint32_t kUnseen = UINT32_MAX;
    static std::string_view nameIn(const std::string &names, const Entry &entry)
    {
        return {names.data() + entry.offset, entry.length};
    }
    static std::string_view keyIn(const std::string &names, const Entry &entry)
    {
        return {names.data() + entry.offset, entry.keyLength};
    }
    std::string_view keyOf(const Entry &entry) const { return keyIn(m_names, entry); }
    struct Stamp {
        long long seconds = -1, nanoseconds = -1;
        bool operator==(const Stamp &) const = default;
    };

    // Lists new/ and cur/ again, whatever their stamps.
    void relist();
    void list(int newDirectory, int curDirectory);
    std::string pathOf(const Entry &entry) const;
    void remember(std::string_view key, uint32_t ordinal);

    QString m_root;
    std::string m_names;
    std::vector<Entry> m_entries; // by ordinal
    uint32_t m_nextOrdinal = 0;
    std::map<std::string, uint32_t, std::less<>> m_remembered;
    std::deque<std::string_view> m_rememberedOrder; // the keys of m_remembered, oldest first
    Stamp m_newStamp, m_curStamp;
    Stamp m_listedAt; // when list() last ran
};

} // namespace mail
