#include "mail/local/maildirfolder.h"

#include "mail/local/privatefiles.h"
#include "mail/message/inboxsource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace mail {

namespace {

// Delivery agents write "seconds.M<microseconds>P<pid>..." without padding
// the numbers: compare runs of digits by value, the rest byte by byte.
bool arrivedBefore(std::string_view a, std::string_view b)
{
    size_t i = 0, j = 0;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t endA = i, endB = j;
            while (endA < a.size() && a[endA] == '0')
                ++endA;
            while (endB < b.size() && b[endB] == '0')
                ++endB;
            const size_t startA = endA, startB = endB;
            while (endA < a.size() && isDigit(a[endA]))
                ++endA;
            while (endB < b.size() && isDigit(b[endB]))
                ++endB;
            const std::string_view numberA = a.substr(startA, endA - startA);
            const std::string_view numberB = b.substr(startB, endB - startB);
            if (numberA.size() != numberB.size())
                return numberA.size() < numberB.size();
            if (numberA != numberB)
                return numberA < numberB;
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

} // namespace

bool MaildirFolder::ensureLayout(QString *error)
{
    QString problem;
    // Private, as a delivery agent makes it: it holds the user's mail.
    if (!QFileInfo(m_root).isDir() && !makePrivateDirectory(m_root, &problem)) {
        if (error)
            *error = problem;
        return false;
    }
    for (const char *sub : {"cur", "new", "tmp"}) {
        const QString path = m_root + QLatin1Char('/') + QLatin1String(sub);
        if (!QFileInfo(path).isDir() && !makePrivateDirectory(path, &problem)) {
            if (error)
                *error = problem;
            return false;
        }
    }
    return true;
}

namespace {

// A directory of the folder, opened for the time of one look.
class Directory {
public:
    // `flags`: O_RDONLY to list it, O_PATH to open what is in it.
    Directory(int at, const char *name, const QString &path, int flags)
    {
        do
            m_fd = ::openat(at, name, flags | O_DIRECTORY | O_CLOEXEC);
        while (m_fd < 0 && errno == EINTR);
        if (m_fd < 0)
            unreadable(path, errno);
    }
    ~Directory()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    int fd() const { return m_fd; }
    // The descriptor is the caller's from now on.
    int release() { return std::exchange(m_fd, -1); }

    [[noreturn]] static void unreadable(const QString &path, int error)
    {
        throw StoreUnreadable(QStringLiteral("cannot read %1: %2")
                                  .arg(path, QString::fromLocal8Bit(std::strerror(error)))
                                  .toStdString());
    }

private:
    int m_fd = -1;
};

} // namespace

bool MaildirFolder::refresh()
{
    // Each directory is opened anew: one renamed, unmounted or made
    // unreadable since the last look is seen now, whatever its stamps.
    const QByteArray root = QFile::encodeName(m_root);
    const Directory folder(AT_FDCWD, root.constData(), m_root, O_PATH);
    Directory fresh(folder.fd(), "new", m_root + QStringLiteral("/new"), O_RDONLY);
    Directory cur(folder.fd(), "cur", m_root + QStringLiteral("/cur"), O_RDONLY);
    const auto stampOf = [](const Directory &directory, const QString &path) {
        struct stat info {};
        if (::fstat(directory.fd(), &info) != 0)
            Directory::unreadable(path, errno);
        return Stamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    };
    // Stamps taken before listing: a change while listing shows next time.
    const Stamp newStamp = stampOf(fresh, m_root + QStringLiteral("/new"));
    const Stamp curStamp = stampOf(cur, m_root + QStringLiteral("/cur"));
    // A directory's mtime changes with every file added, removed or renamed
    // in it, but only as finely as the file system's clock: a change soon
    // after the one we listed may leave it as it was. So the folder is
    // listed once more when the last listing came within a second of a change.
    const auto soonAfter = [this](const Stamp &stamp) {
        return m_listedAt.seconds - stamp.seconds < 1
               || (m_listedAt.seconds - stamp.seconds == 1 && m_listedAt.nanoseconds < stamp.nanoseconds);
    };
    if (newStamp == m_newStamp && curStamp == m_curStamp && !soonAfter(newStamp) && !soonAfter(curStamp))
        return false;
    list(fresh.release(), cur.release());
    m_newStamp = newStamp;
    m_curStamp = curStamp;
    return true;
}

void MaildirFolder::relist()
{
    m_newStamp = m_curStamp = Stamp{};
    refresh();
}

void MaildirFolder::list(int newDirectory, int curDirectory)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Sized as last time: growing by doubling would briefly need twice the room.
    std::string names;
    names.reserve(m_names.size() + 4096);
    std::vector<Entry> listed;
    listed.reserve(m_entries.size() + 64);
    const int directories[2] = {newDirectory, curDirectory};
    int error = 0;
    QString failed;
    for (const bool inCur : {false, true}) {
        const int fd = directories[inCur];
        if (error != 0) {
            ::close(fd);
            continue;
        }
        const QString path = m_root + (inCur ? QLatin1String("/cur") : QLatin1String("/new"));
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            error = errno;
            failed = path;
            ::close(fd);
            continue;
        }
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(dir);
            if (!entry) {
                error = errno;
                break;
            }
            const std::string_view name(entry->d_name);
            if (name.empty() || name[0] == '.' || name.size() > 0xFFFF || names.size() + name.size() > 0xFFFFFFFFu)
                continue;
            const size_t colon = name.find(':');
            listed.push_back({uint32_t(names.size()), uint16_t(name.size()),
                              uint16_t(colon == std::string_view::npos ? name.size() : colon), kUnseen, inCur});
            names += name;
        }
        if (error != 0)
            failed = path;
        ::closedir(dir);
    }
    // Half a listing would lose messages: the last one stays.
    if (error != 0)
        Directory::unreadable(failed, error);
    // By key, to find each one seen before; a message moved from new/ to
    // cur/ while the two were read is seen in both: it is one message, now
    // in cur/.
    std::sort(listed.begin(), listed.end(), [&names](const Entry &a, const Entry &b) {
        const std::string_view keyA = keyIn(names, a), keyB = keyIn(names, b);
        return keyA != keyB ? keyA < keyB : a.inCur < b.inCur;
    });
    const auto moved = std::unique(listed.rbegin(), listed.rend(), [&names](const Entry &a, const Entry &b) {
        return keyIn(names, a) == keyIn(names, b);
    });
    listed.erase(listed.begin(), moved.base());
    const auto find = [&](std::string_view key) -> Entry * {
        const auto found = std::lower_bound(listed.begin(), listed.end(), key, [&names](const Entry &e, std::string_view k) {
            return keyIn(names, e) < k;
        });
        return found != listed.end() && keyIn(names, *found) == key ? &*found : nullptr;
    };
    // Those seen before keep their ordinals, and their order.
    std::vector<Entry> entries;
    entries.reserve(listed.size());
    for (const Entry &before : m_entries) {
        if (Entry *again = find(keyOf(before))) {
            again->ordinal = before.ordinal;
            entries.push_back(*again);
        }
    }
    // Those first seen now come after them, in the order of their names;
    // one read lately that is back (moved out and in again) takes its place.
    const size_t seen = entries.size();
    bool back = false;
    for (const Entry &entry : listed) {
        if (entry.ordinal != kUnseen)
            continue;
        entries.push_back(entry);
        if (const auto remembered = m_remembered.find(keyIn(names, entry)); remembered != m_remembered.end()) {
            entries.back().ordinal = remembered->second;
            back = true;
        }
    }
    std::sort(entries.begin() + std::ptrdiff_t(seen), entries.end(), [&names](const Entry &a, const Entry &b) {
        return arrivedBefore(keyIn(names, a), keyIn(names, b));
    });
    for (auto entry = entries.begin() + std::ptrdiff_t(seen); entry != entries.end(); ++entry)
        if (entry->ordinal == kUnseen)
            entry->ordinal = m_nextOrdinal++;
    if (back)
        std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.ordinal < b.ordinal; });
    m_names = std::move(names);
    m_entries = std::move(entries);
    m_listedAt = {now.tv_sec, now.tv_nsec};
}

std::string MaildirFolder::pathOf(const Entry &entry) const
{
    return QFile::encodeName(m_root).toStdString() + (entry.inCur ? "/cur/" : "/new/") + std::string(nameIn(m_names, entry));
}

std::string MaildirFolder::keyAt(int index) const
{
    if (index < 0 || index >= count())
        return {};
    return std::string(keyOf(m_entries[size_t(index)]));
}

std::optional<uint32_t> MaildirFolder::ordinalOf(std::string_view key) const
{
    if (const auto remembered = m_remembered.find(key); remembered != m_remembered.end())
        return remembered->second;
    for (const Entry &entry : m_entries)
        if (keyOf(entry) == key)
            return entry.ordinal;
    return std::nullopt;
}

int MaildirFolder::indexAfter(uint32_t ordinal) const
{
    const auto after = std::upper_bound(m_entries.begin(), m_entries.end(), ordinal,
                                        [](uint32_t o, const Entry &e) { return o < e.ordinal; });
    return int(after - m_entries.begin());
}

void MaildirFolder::remember(int index)
{
    if (index >= 0 && index < count())
        remember(keyOf(m_entries[size_t(index)]), m_entries[size_t(index)].ordinal);
}

void MaildirFolder::remember(std::string_view key, uint32_t ordinal)
{
    const auto [where, added] = m_remembered.emplace(std::string(key), ordinal);
    if (!added)
        return;
    m_rememberedOrder.push_back(where->first);
    if (m_rememberedOrder.size() > kRemembered) {
        m_remembered.erase(m_remembered.find(m_rememberedOrder.front()));
        m_rememberedOrder.pop_front();
    }
}

MaildirFolder::Opened MaildirFolder::open(int index, QFile *file, std::string *key, QString *why)
{
    if (index < 0 || index >= count())
        return Opened::Gone;
    *key = keyAt(index);
    remember(index);
    std::string path = pathOf(m_entries[size_t(index)]);
    std::optional<OwnFile> own;
    own.emplace(QFile::decodeName(path.c_str()));
    if (own->problem() == OwnFile::Problem::Missing) {
        // Moved (new/ to cur/, or flags changed) since the listing: look it up again.
        relist();
        const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                        [this, key](const Entry &e) { return keyOf(e) == *key; });
        if (found == m_entries.end())
            return Opened::Gone;
        path = pathOf(*found);
        own.emplace(QFile::decodeName(path.c_str()));
        if (own->problem() == OwnFile::Problem::Missing)
            return Opened::Gone;
    }
    if (own->moveInto(file))
        return Opened::Yes;
    // Its directory may be what cannot be read (not a directory any more,
    // this user may not search it): that is the store's fault, not the message's.
    if (own->problem() == OwnFile::Problem::Failed)
        relist();
    const QString name = QFile::decodeName(path.c_str());
    if (own->isOpen() || own->problem() == OwnFile::Problem::Failed)
        *why = QStringLiteral("%1: %2").arg(name, own->isOpen() ? file->errorString() : own->what());
    else
        *why = QStringLiteral("%1: %2; only this user's own regular files are read as mail").arg(name, own->what());
    return Opened::Refused;
}

} // namespace mail
